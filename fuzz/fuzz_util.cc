/*
 * Implements the fuzz helpers on POSIX: a socket pair with enlarged buffers, a write loop that
 * sends every byte, a count of open descriptors taken from /proc, and creation and removal of
 * scratch folders. A setup that cannot go on goes through fail, which prints a message and aborts.
 */
#include "fuzz/fuzz_util.h"

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace zr::fuzz {

LocalPair::LocalPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fail("socketpair");
  // 4 << 20 is 4 MiB per buffer. The setsockopt results are not checked, so the system may apply a
  // smaller size.
  int big = 4 << 20;
  for (int fd : fds) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  a = fds[0];
  b = fds[1];
}

LocalPair::~LocalPair() {
  if (a != transport::kNoSocket) ::close(int(a));
  if (b != transport::kNoSocket) ::close(int(b));
}

void LocalPair::endA() { ::shutdown(int(a), SHUT_WR); }

bool writeAll(transport::SocketHandle s, const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, so that case returns false instead.
    ssize_t w = ::send(int(s), p, length, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    length -= size_t(w);
  }
  return true;
}

// Counts the entries of /proc/self/fd, skipping names that start with '.'. When the folder cannot
// be opened, the result is -1.
int openFdCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n - 1;  // the directory stream's own descriptor
}

std::string makeScratchFolder(const char* prefix, const char* under) {
  std::error_code ec;
  // Falls back to the system's temporary folder when under is null or is not a directory.
  std::filesystem::path base = under && std::filesystem::is_directory(under, ec)
                                   ? std::filesystem::path(under)
                                   : std::filesystem::temp_directory_path();
  std::string tmpl = (base / prefix).string() + "-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so tmpl then holds the real name.
  if (!::mkdtemp(tmpl.data())) fail("mkdtemp");
  return tmpl + "/";
}

void removeTree(const std::string& path) {
  std::error_code ec;
  // Errors are dropped, so a missing or partly removed tree goes unreported.
  std::filesystem::remove_all(path, ec);
}

void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what.c_str());
  std::abort();
}

}  // namespace zr::fuzz
