// Folder listings for the directory search on POSIX. Hidden files are the names that begin
// with a dot; everything that is not a regular file (directories, devices, sockets, pipes,
// links that lead nowhere) counts as a system entry and is left out.
#include <dirent.h>
#include <sys/stat.h>

#include <ctime>
#include <string>

#include "fileio/fs_posix.h"
#include "procs/filesearch.h"
#include "procs/filesearch_platform.h"

namespace zr::procs {

std::vector<FoundFile> searchListFolder(std::string_view folder) {
  std::vector<FoundFile> out;
  const std::string dir = folder.empty() ? std::string() : fileio::fsOsPath(folder);
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return out;
  const int dirFd = ::dirfd(d);
  while (const struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;  // ".", ".." and hidden names
    struct stat st;
    if (::fstatat(dirFd, e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back(FoundFile{e->d_name, searchLocalDay(static_cast<int64_t>(st.st_mtime))});
  }
  ::closedir(d);
  return out;
}

int32_t searchLocalDay(int64_t secondsSinceEpoch) {
  const std::time_t t = static_cast<std::time_t>(secondsSinceEpoch);
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return 0;
  return julianDay(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

int64_t searchNow() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace zr::procs
