// Outgoing connections (the server side never connects, so the socket layer has no
// connect of its own).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/client.h"

namespace zr::client {

// Fills an IPv4 address for the port. A dotted literal is used as it is; any other text goes
// through getaddrinfo limited to IPv4 stream results, and the first result's address is taken.
// Returns false when the lookup fails or gives no result.
static bool s_resolve(const std::string& host, int port, sockaddr_in* out) {
  std::memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  out->sin_port = htons(uint16_t(port));
  if (inet_pton(AF_INET, host.c_str(), &out->sin_addr) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
  out->sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  freeaddrinfo(res);
  return true;
}

// Returns a connected TCP socket or kNoSocket. The connect runs non-blocking so that timeoutMs can
// bound it, and a negative timeout waits without limit. Once connected, the socket gets back its
// original flags and TCP_NODELAY is turned on.
transport::SocketHandle clientConnect(const std::string& host, int port, int64_t timeoutMs) {
  sockaddr_in addr;
  if (!s_resolve(host, port, &addr)) return transport::kNoSocket;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return transport::kNoSocket;
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // EINPROGRESS means the handshake goes on in the background. Writability marks its end, and
  // SO_ERROR tells whether it succeeded. Any other connect failure, a poll timeout (0) or a
  // pending error leaves rc nonzero.
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int waited;
    // An interrupted poll starts again with the full timeout, so signals can stretch the total
    // wait.
    do {
      waited = poll(&p, 1, timeoutMs < 0 ? -1 : int(timeoutMs));
    } while (waited < 0 && errno == EINTR);
    int err = 0;
    socklen_t len = sizeof err;
    if (waited == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) rc = 0;
  }
  if (rc != 0) {
    ::close(fd);
    return transport::kNoSocket;
  }
  // Restores the flags read before O_NONBLOCK was added, so the caller gets a blocking socket.
  fcntl(fd, F_SETFL, flags);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace zr::client
