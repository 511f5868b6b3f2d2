/*
 * Sends one datagram to the socket named by NOTIFY_SOCKET and opens and closes a fresh socket on
 * each call. It returns true only when the whole notice went out in that single sendto.
 */
#include "app/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace zr::app {

bool serviceNotify(std::string_view state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr) return false;
  const size_t len = std::strlen(path);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // At least two characters, so an abstract name keeps one byte after the '@'; the name must also
  // be shorter than sun_path.
  if (len < 2 || len >= sizeof addr.sun_path || (path[0] != '/' && path[0] != '@')) return false;
  std::memcpy(addr.sun_path, path, len);
  if (path[0] == '@') addr.sun_path[0] = '\0';  // abstract socket name
  // The length counts only the name's bytes, with no trailing NUL, because abstract names match
  // byte for byte; "@x" gives offsetof plus 2.
  const auto addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const ssize_t n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&addr), addrLen);
  ::close(fd);
  return n == static_cast<ssize_t>(state.size());
}

}  // namespace zr::app
