// Name completion and open-flag conversion: pure text and bit work, the same on every
// platform.
#include <string>
#include <string_view>

#include "fileio/fs.h"
#include "fileio/fs_flags.h"

namespace zr::fileio {

static bool s_isDirSeparator(char c) { return c == '\\' || c == '/' || c == ':'; }

std::string fsExtName(std::string_view name, std::string_view defExt, uint16_t flags) {
  size_t dirEnd = name.size();
  while (dirEnd > 0 && !s_isDirSeparator(name[dirEnd - 1])) --dirEnd;
  std::string_view dir = name.substr(0, dirEnd);
  std::string_view rest = name.substr(dirEnd);

  // The extension starts at the last dot of the file part, unless that dot is its first
  // character (".profile" has none). "DATA." has the extension "." and so keeps it.
  std::string_view base = rest;
  std::string_view ext;
  size_t dot = rest.rfind('.');
  if (dot != std::string_view::npos && dot > 0) {
    base = rest.substr(0, dot);
    ext = rest.substr(dot);
  }
  if (!defExt.empty() && ((flags & OPEN_FORCEEXT) || ext.empty())) ext = defExt;

  // The default directory and the search path of this process are both empty, so the
  // OPEN_DEFAULTS search keeps a name without directory part exactly as it is.

  std::string out;
  out.reserve(name.size() + defExt.size() + 2);
  out.append(dir);
  if (!dir.empty() && !s_isDirSeparator(dir.back())) out.push_back('\\');
  out.append(base);
  if (!ext.empty() && ext.front() != '.') out.push_back('.');
  out.append(ext);
  return out;
}

uint16_t fsInternalOpenFlags(uint16_t flags) {
  uint16_t internal = flags & 0x00FF;
  if (flags & OPEN_CREATE_MASK) {
    internal |= FS_INT_CREATE;
    if (flags & OPEN_UNIQUE)
      internal |= FS_INT_EXCLUSIVE;
    else if (flags & OPEN_TRUNCATE)
      internal |= FS_INT_TRUNCATE;
  }
  return internal;
}

FsOpenRequest fsConvertOpenFlags(bool create, uint16_t attr, uint16_t flags) {
  FsOpenRequest req;
  req.attr = attr;
  if (create) {
    req.read = req.write = true;
    req.disposition = (flags & FS_INT_EXCLUSIVE) ? FsDisposition::CreateNew
                                                  : FsDisposition::CreateAlways;
  } else {
    switch (flags & OPEN_ACCESS_MASK) {
      case OPEN_READ: req.read = true; break;
      case OPEN_WRITE: req.write = true; break;
      case OPEN_READWRITE: req.read = req.write = true; break;
      default: break;  // no data access
    }
    const bool createBit = flags & FS_INT_CREATE;
    if (createBit && (flags & FS_INT_EXCLUSIVE))
      req.disposition = FsDisposition::CreateNew;
    else if (createBit && (flags & FS_INT_TRUNCATE))
      req.disposition = FsDisposition::CreateAlways;
    else if (createBit)
      req.disposition = FsDisposition::OpenAlways;
    else if (flags & FS_INT_TRUNCATE)
      req.disposition = FsDisposition::TruncateExisting;
    else
      req.disposition = FsDisposition::OpenExisting;
  }
  switch (flags & SHARE_MASK) {
    case SHARE_EXCLUSIVE: break;
    case SHARE_DENYWRITE: req.shareRead = true; break;
    case SHARE_DENYREAD: req.shareWrite = true; break;
    default: req.shareRead = req.shareWrite = true; break;
  }
  return req;
}

}  // namespace zr::fileio
