// The INI writer: the text of the maps, and the replacement of a settings file with it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "ini/ini.h"

namespace zr::ini {

namespace {

constexpr std::string_view kLineEnd = "\r\n";

void s_line(std::string& out, std::string_view a, std::string_view sep = {},
            std::string_view b = {}) {
  out.append(a).append(sep).append(b).append(kLineEnd);
}

// Writes all of data, going on after short writes. False on the first failure.
bool s_writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The file a name finally stands for: a symbolic link is replaced by what it names, so
// that replacing the file writes where an in-place rewrite would have written.
std::string s_resolveTarget(const std::string& name) {
  struct stat st {};
  if (::lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = ::realpath(name.c_str(), nullptr)) {
      std::string out(real);
      std::free(real);
      return out;
    }
  }
  return name;
}

// Replaces the file `name` with `data`: a new file beside it takes the data, reaches the
// disk, and is renamed over the old one; a crash or a failed write at any point leaves
// either the old file or the whole new one. Any failure removes the new file.
bool s_replaceFile(std::string_view fileName, std::string_view data) {
  std::string target = s_resolveTarget(std::string(fileName));
  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  if (base.empty()) return false;

  // Only a regular file (or nothing) is replaced; a directory, device or pipe of that
  // name is left alone, and so is a file that could not have been opened for writing.
  struct stat old {};
  bool existed = ::stat(target.c_str(), &old) == 0;
  if (existed && (!S_ISREG(old.st_mode) || ::access(target.c_str(), W_OK) != 0)) return false;

  static std::atomic<unsigned> counter{0};
  std::string prefix = (slash == std::string::npos ? std::string() : dir) + "." + base + ".tmp" +
                       std::to_string(::getpid()) + ".";
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = prefix + std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
    // Mode 0666 under the umask, as for a newly created file of normal attributes.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;

  bool ok = true;
  if (existed) ok = ::fchmod(fd, old.st_mode & 07777) == 0;
  ok = ok && s_writeAll(fd, data) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(tmp.c_str(), target.c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  // Make the new name itself durable; the file is already complete, so a failure here
  // does not make the write a failure.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

}  // namespace

std::optional<std::string> iniWriteStr(const IniSections& sections, std::string_view commentBegin,
                                       std::string_view commentEnd, bool autoMain) {
  std::string out;
  if (!commentBegin.empty()) s_line(out, commentBegin);

  const IniSection* main = autoMain ? sections.find(kIniMainSection) : nullptr;
  if (main != nullptr)
    for (const auto& [key, value] : *main) s_line(out, key, " = ", value);
  for (const auto& [key, value] : sections.values) s_line(out, key, " = ", value);

  for (const auto& [name, section] : sections.sections) {
    if (main != nullptr && &section == main) continue;
    s_line(out, {});
    s_line(out, "[", name, "]");
    for (const auto& [key, value] : section) s_line(out, key, "=", value);
  }

  if (!commentEnd.empty()) s_line(out, commentEnd);
  if (out.empty()) return std::nullopt;
  return out;
}

bool iniWrite(std::string_view fileName, const IniSections& sections,
              std::string_view commentBegin, std::string_view commentEnd, bool autoMain) {
  std::optional<std::string> text = iniWriteStr(sections, commentBegin, commentEnd, autoMain);
  if (!text || fileName.empty()) return false;
  return s_replaceFile(fileName, *text);
}

bool iniWrite(int fd, const IniSections& sections, std::string_view commentBegin,
              std::string_view commentEnd, bool autoMain) {
  std::optional<std::string> text = iniWriteStr(sections, commentBegin, commentEnd, autoMain);
  if (!text || fd < 0) return false;
  return s_writeAll(fd, *text);
}

}  // namespace zr::ini
