// The mapping of client paths under the root folder, and what the file layer then makes of
// the mapped name on this system. The property: whatever the client sends, the result
// either is refused or names something at or below the root, both as text and as the path
// the operating system is handed (after separators are turned, letter case resolved
// against the real folders, and trailing dots and blanks dropped).
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fileio/fs_posix.h"
#include "fuzz/fuzz_util.h"
#include "netio/consrv.h"

using zr::fuzz::check;

namespace {

std::string g_root;      // "/tmp/fuzz-path-XXXXXX/"
std::string g_rootPath;  // the same without its final '/'

// Folders below a path's start after resolving "." and ".." by text; -1 when the path
// climbs above its start.
long depthBelow(std::string_view rest) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = rest.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = rest.size();
    std::string_view c = rest.substr(i, j - i);
    if (c == "..") {
      if (parts.empty()) return -1;
      parts.pop_back();
    } else if (!c.empty() && c != ".") {
      parts.push_back(c);
    }
    i = j + 1;
  }
  return long(parts.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_root = zr::fuzz::makeScratchFolder("fuzz-path");
  g_rootPath = g_root.substr(0, g_root.size() - 1);
  std::string tree[] = {"Data", "Data/Sub", "Up"};
  for (const auto& d : tree) check(::mkdir((g_root + d).c_str(), 0755) == 0, "mkdir");
  std::atexit([] { zr::fuzz::removeTree(g_root); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string_view path(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> mapped = zr::netio::consrvFilePath(path, g_root);
  if (!mapped) return 0;
  check(mapped->compare(0, g_root.size(), g_root) == 0, "the mapped path lost the root");
  check(depthBelow(std::string_view(*mapped).substr(g_root.size())) >= 0,
        "the mapped path climbs above the root");

  std::string os = zr::fileio::fsOsPath(*mapped);
  check(os.compare(0, g_rootPath.size(), g_rootPath) == 0 &&
            (os.size() == g_rootPath.size() || os[g_rootPath.size()] == '/'),
        "the system path lost the root");
  check(depthBelow(std::string_view(os).substr(g_rootPath.size())) >= 0,
        "the system path climbs above the root");
  return 0;
}
