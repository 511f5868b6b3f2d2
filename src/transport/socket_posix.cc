// The socket layer on POSIX systems.
//
// Waits use poll(), which works for any descriptor number. Sends pass MSG_NOSIGNAL so that
// a peer that went away yields an error instead of killing the process with SIGPIPE.
// A call interrupted by a signal is resumed (with what is left of its time limit) unless
// the process is shutting down: signals are routine here and must not end connections.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "transport/socket.h"
#include "transport/socket_platform.h"

namespace zr::transport {

using detail::setSocketError;

namespace {

// errno to portable code, by name.
int s_mapErrno(int e) {
  switch (e) {
    case 0:
      return SOCKERR_OK;
    case EPIPE:
      return SOCKERR_EPIPE;
    case ETIMEDOUT:
      return SOCKERR_ETIMEOUT;
    case EAFNOSUPPORT:
      return SOCKERR_EAFNOSUPPORT;
    case EPFNOSUPPORT:
      return SOCKERR_EPFNOSUPPORT;
    case EPROTONOSUPPORT:
      return SOCKERR_EPROTONOSUPPORT;
    case ESOCKTNOSUPPORT:
    case EOPNOTSUPP:
      return SOCKERR_ENOSUPPORT;
    case EACCES:
      return SOCKERR_EACCESS;
    case EADDRINUSE:
      return SOCKERR_EADDRINUSE;
    case EINTR:
      return SOCKERR_EINTERRUPT;
    case EISCONN:
      return SOCKERR_EALREADYCONNECTED;
    case ECONNREFUSED:
      return SOCKERR_ECONNREFUSED;
    case ECONNABORTED:
      return SOCKERR_ECONNABORTED;
    case ECONNRESET:
      return SOCKERR_ECONNRESET;
    case ENETUNREACH:
      return SOCKERR_ENETUNREACH;
    case ENETDOWN:
      return SOCKERR_ENETDOWN;
    case ENETRESET:
      return SOCKERR_ENETRESET;
    case EINPROGRESS:
      return SOCKERR_EINPROGRESS;
    case EALREADY:
      return SOCKERR_EALREADY;
    case EADDRNOTAVAIL:
      return SOCKERR_EADDRNOTAVAIL;
    case EAGAIN:
      return SOCKERR_EAGAIN;
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
      return SOCKERR_EAGAIN;
#endif
    case EBADF:
    case ENOTSOCK:
      return SOCKERR_EINVALIDHANDLE;
    case EINVAL:
      return SOCKERR_EINVAL;
    case EPROTO:
      return SOCKERR_EPROTO;
    case EPROTOTYPE:
      return SOCKERR_EPROTOTYPE;
    case EMFILE:
    case ENFILE:
      return SOCKERR_ENOFILE;
    case ENOBUFS:
      return SOCKERR_ENOBUFS;
    case ENOMEM:
      return SOCKERR_ENOMEM;
    case EFAULT:
      return SOCKERR_EFAULT;
    case ENAMETOOLONG:
      return SOCKERR_ENAMETOOLONG;
    case ENOENT:
      return SOCKERR_ENOENT;
    case ENOTDIR:
      return SOCKERR_ENOTDIR;
    case ELOOP:
      return SOCKERR_ELOOP;
    case EMSGSIZE:
      return SOCKERR_EMSGSIZE;
    case EDESTADDRREQ:
      return SOCKERR_EDESTADDRREQ;
    case ENOPROTOOPT:
      return SOCKERR_ENOPROTOOPT;
    case ENOTCONN:
      return SOCKERR_ENOTCONN;
    case ESHUTDOWN:
      return SOCKERR_ESHUTDOWN;
    case ETOOMANYREFS:
      return SOCKERR_ETOOMANYREFS;
#ifdef ENOSR
    case ENOSR:
      return SOCKERR_ENOSR;
#endif
    case EHOSTDOWN:
      return SOCKERR_EHOSTDOWN;
    case EHOSTUNREACH:
      return SOCKERR_EHOSTUNREACH;
    case ENOTEMPTY:
      return SOCKERR_ENOTEMPTY;
    case EUSERS:
      return SOCKERR_EUSERS;
    case EDQUOT:
      return SOCKERR_EDQUOT;
    case ESTALE:
      return SOCKERR_ESTALE;
    case EREMOTE:
      return SOCKERR_EREMOTE;
    case ECANCELED:
      return SOCKERR_ECANCELLED;
    default:
      return SOCKERR_EOTHER;
  }
}

void s_recordErrno(int e) { setSocketError(s_mapErrno(e), e); }

// Resolver (h_errno) codes to portable codes.
void s_recordResolverError(int herr) {
  int code = SOCKERR_EOTHER;
  switch (herr) {
    case HOST_NOT_FOUND:
      code = SOCKERR_HOSTNOTFOUND;
      break;
    case TRY_AGAIN:
      code = SOCKERR_TRYAGAIN;
      break;
    case NO_RECOVERY:
      code = SOCKERR_NORECOVERY;
      break;
    case NO_DATA:
      code = SOCKERR_NODATA;
      break;
    case NETDB_INTERNAL:
      s_recordErrno(errno);
      return;
    default:
      break;
  }
  setSocketError(code, herr);
}

std::int64_t s_nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// What is left of a limit that started at startMs (negative limits stay negative).
std::int64_t s_remaining(std::int64_t timeoutMs, std::int64_t startMs) {
  if (timeoutMs < 0) return -1;
  return std::max<std::int64_t>(0, timeoutMs - (s_nowMs() - startMs));
}

int s_fd(SocketHandle handle) {
  return (handle < 0 || handle > INT_MAX) ? -1 : static_cast<int>(handle);
}

// Waits until the socket is readable (or writable). Returns 1 when ready, 0 when the limit
// ran out, -1 when the wait failed (thread error set).
int s_wait(SocketHandle handle, bool forWrite, std::int64_t timeoutMs) {
  pollfd pfd{};
  pfd.fd = s_fd(handle);
  pfd.events = forWrite ? POLLOUT : POLLIN;
  if (pfd.fd < 0) {
    setSocketError(SOCKERR_EINVALIDHANDLE, EBADF);
    return -1;
  }
  const std::int64_t start = s_nowMs();
  for (;;) {
    const std::int64_t left = s_remaining(timeoutMs, start);
    const int rc =
        ::poll(&pfd, 1, left < 0 ? -1 : static_cast<int>(std::min<std::int64_t>(left, INT_MAX)));
    if (rc > 0) {
      if (pfd.revents & POLLNVAL) {
        setSocketError(SOCKERR_EINVALIDHANDLE, EBADF);
        return -1;
      }
      setSocketError(SOCKERR_OK);
      return 1;  // errors and hang-ups count as ready: the following call reports them
    }
    if (rc == 0) {
      if (s_remaining(timeoutMs, start) > 0) continue;  // a slice of a very long limit
      setSocketError(SOCKERR_OK);
      return 0;
    }
    const int err = errno;
    s_recordErrno(err);
    if (err != EINTR || runtime::shuttingDown()) return -1;
    if (timeoutMs >= 0 && s_remaining(timeoutMs, start) == 0) {
      setSocketError(SOCKERR_OK);
      return 0;
    }
  }
}

bool s_setBlocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) {
    s_recordErrno(errno);
    return false;
  }
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) < 0) {
    s_recordErrno(errno);
    return false;
  }
  return true;
}

// accept() failures that only mean the pending connection went away before it was taken.
bool s_acceptVanished(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED || err == EPROTO ||
         err == EINTR;
}

void s_toAddress(const void* sa, socklen_t len, SocketAddress& out) {
  const std::size_t n = std::min<std::size_t>(len, out.bytes.size());
  out.bytes.fill(0);
  std::memcpy(out.bytes.data(), sa, n);
  out.length = static_cast<int>(n);
}

template <typename Call>
std::optional<hostent*> s_lookup(std::vector<char>& buffer, hostent& entry, int& herr, Call call) {
  for (;;) {
    hostent* result = nullptr;
    const int rc = call(&entry, buffer.data(), buffer.size(), &result, &herr);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || result == nullptr) return std::nullopt;
    return result;
  }
}

}  // namespace

namespace detail {
// Nothing to start on POSIX systems; the count is kept all the same.
int serviceStart() { return 0; }
void serviceStop() {}
}  // namespace detail

std::optional<SocketAddress> socketInetAddr(const std::string& text, int port) {
  std::uint32_t host = INADDR_ANY;
  if (!text.empty()) {
    const auto parsed = detail::parseDottedIpv4(text);
    if (!parsed) {
      setSocketError(SOCKERR_EWRONGADDR);
      return std::nullopt;
    }
    host = *parsed;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(host);
  SocketAddress out;
  s_toAddress(&sa, sizeof sa, out);
  setSocketError(SOCKERR_OK);
  return out;
}

SocketHandle socketOpen(int family, int type, int protocol) {
  const int fd = ::socket(family, type, protocol);
  if (fd < 0) {
    s_recordErrno(errno);
    return kNoSocket;
  }
  setSocketError(SOCKERR_OK);
  return fd;
}

int socketBind(SocketHandle handle, const SocketAddress& address) {
  sockaddr_storage ss{};
  const auto len = static_cast<socklen_t>(std::clamp(address.length, 0, 16));
  std::memcpy(&ss, address.bytes.data(), len);
  // A listener must be able to bind again at once after a stop, as it can on Windows: on
  // Linux, connections the server closed first linger in TIME_WAIT on the port for a
  // minute and would block the bind. SO_REUSEADDR lets the bind pass over those lingering
  // sockets only; a second live listener on the same address and port is still refused.
  const int on = 1;
  ::setsockopt(s_fd(handle), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(s_fd(handle), reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    s_recordErrno(errno);
    return -1;
  }
  setSocketError(SOCKERR_OK);
  return 0;
}

int socketListen(SocketHandle handle, int backlog) {
  if (::listen(s_fd(handle), backlog) != 0) {
    s_recordErrno(errno);
    return -1;
  }
  setSocketError(SOCKERR_OK);
  return 0;
}

SocketHandle socketAccept(SocketHandle handle, std::int64_t timeoutMs, SocketAddress* peer) {
  const int fd = s_fd(handle);
  const std::int64_t start = s_nowMs();
  for (;;) {
    const int ready = s_wait(handle, false, s_remaining(timeoutMs, start));
    if (ready == 0) {
      setSocketError(SOCKERR_ETIMEOUT);
      return kNoSocket;
    }
    if (ready < 0) return kNoSocket;

    // With a limit, accept in non-blocking mode: a connection that vanished between the
    // wait and the accept must not hold the caller beyond its limit.
    const bool limited = timeoutMs >= 0;
    if (limited && !s_setBlocking(fd, false)) return kNoSocket;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const int conn = ::accept(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    const int acceptErr = errno;
    if (limited && !s_setBlocking(fd, true)) {
      if (conn >= 0) ::close(conn);
      return kNoSocket;
    }
    if (conn >= 0) {
      if (!s_setBlocking(conn, true)) {
        ::close(conn);
        return kNoSocket;
      }
      if (peer) s_toAddress(&ss, len, *peer);
      setSocketError(SOCKERR_OK);
      return conn;
    }
    s_recordErrno(acceptErr);
    if (!s_acceptVanished(acceptErr) || runtime::shuttingDown()) return kNoSocket;
    // Nothing to take after all: wait again for what is left of the limit.
  }
}

int socketSetKeepAlive(SocketHandle handle, bool on) {
  const int value = on ? 1 : 0;
  if (::setsockopt(s_fd(handle), SOL_SOCKET, SO_KEEPALIVE, &value, sizeof value) != 0) {
    s_recordErrno(errno);
    return -1;
  }
  setSocketError(SOCKERR_OK);
  return 0;
}

int socketSetNoDelay(SocketHandle handle, bool on) {
  const int value = on ? 1 : 0;
  if (::setsockopt(s_fd(handle), IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0) {
    s_recordErrno(errno);
    return -1;
  }
  setSocketError(SOCKERR_OK);
  return 0;
}

int socketSetReceivePeriod(SocketHandle handle, std::int64_t periodMs) {
  timeval tv{};
  if (periodMs > 0) {
    tv.tv_sec = static_cast<time_t>(periodMs / 1000);
    tv.tv_usec = static_cast<suseconds_t>(periodMs % 1000 * 1000);
  }
  if (periodMs < 0 || ::setsockopt(s_fd(handle), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    s_recordErrno(periodMs < 0 ? EINVAL : errno);
    return -1;
  }
  setSocketError(SOCKERR_OK);
  return 0;
}

// Send and receive share one shape: wait (when limited), then one system call. A limited
// call does not block inside the system call either, so the limit holds even when the peer
// stops reading with a large send pending.
template <typename Io>
static std::int64_t s_transfer(SocketHandle handle, bool forWrite, std::int64_t timeoutMs, Io io) {
  const std::int64_t start = s_nowMs();
  const bool limited = timeoutMs >= 0;
  for (;;) {
    if (limited) {
      const int ready = s_wait(handle, forWrite, s_remaining(timeoutMs, start));
      if (ready == 0) {
        setSocketError(SOCKERR_ETIMEOUT);
        return -1;
      }
      if (ready < 0) return -1;
    }
    const ssize_t n = io(limited ? MSG_DONTWAIT : 0);
    if (n >= 0) {
      setSocketError(SOCKERR_OK);
      return n;
    }
    const int err = errno;
    s_recordErrno(err);
    if (err == EINTR && !runtime::shuttingDown()) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // Limited: readiness was stale, so wait again for what is left of the limit.
      // Unlimited: sockets here block, so only the socket's receive period ran out.
      if (limited && s_remaining(timeoutMs, start) > 0) continue;
      setSocketError(SOCKERR_ETIMEOUT, err);
    }
    return -1;
  }
}

std::int64_t socketSend(SocketHandle handle, const void* data, std::int64_t length, int flags,
                        std::int64_t timeoutMs) {
  const int fd = s_fd(handle);
  const auto size = static_cast<std::size_t>(std::max<std::int64_t>(length, 0));
  return s_transfer(handle, true, timeoutMs, [&](int extra) {
    return ::send(fd, data, size, flags | extra | MSG_NOSIGNAL);
  });
}

std::int64_t socketRecv(SocketHandle handle, void* buffer, std::int64_t length, int flags,
                        std::int64_t timeoutMs) {
  const int fd = s_fd(handle);
  const auto size = static_cast<std::size_t>(std::max<std::int64_t>(length, 0));
  return s_transfer(handle, false, timeoutMs,
                    [&](int extra) { return ::recv(fd, buffer, size, flags | extra); });
}

int socketClose(SocketHandle handle) {
  // Not retried on EINTR: the descriptor is released either way on Linux.
  if (::close(s_fd(handle)) != 0) {
    s_recordErrno(errno);
    return -1;
  }
  setSocketError(SOCKERR_OK);
  return 0;
}

std::optional<SocketAddress> socketGetPeerName(SocketHandle handle) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(s_fd(handle), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    s_recordErrno(errno);
    return std::nullopt;
  }
  SocketAddress out;
  s_toAddress(&ss, len, out);
  setSocketError(SOCKERR_OK);
  return out;
}

std::optional<SocketAddressItem> socketAddrToItem(const SocketAddress& address) {
  sockaddr_in sa{};
  std::memcpy(&sa, address.bytes.data(), sizeof sa);
  if (address.length < static_cast<int>(sizeof sa) || sa.sin_family != AF_INET) {
    setSocketError(SOCKERR_EAFNOSUPPORT);
    return std::nullopt;
  }
  const std::uint32_t host = ntohl(sa.sin_addr.s_addr);
  SocketAddressItem item;
  item.family = SOCKET_AF_INET;
  item.address = std::to_string(host >> 24) + '.' + std::to_string((host >> 16) & 0xFF) + '.' +
                 std::to_string((host >> 8) & 0xFF) + '.' + std::to_string(host & 0xFF);
  item.port = ntohs(sa.sin_port);
  setSocketError(SOCKERR_OK);
  return item;
}

std::optional<std::vector<std::string>> socketGetHosts(const std::string& name, int family) {
  if (family != SOCKET_AF_INET) {
    setSocketError(SOCKERR_EAFNOSUPPORT);
    return std::nullopt;
  }
  std::vector<char> buffer(2048);
  hostent entry{};
  int herr = 0;
  std::optional<hostent*> found;
  if (const auto dotted = detail::parseDottedIpv4(name)) {
    in_addr addr{};
    addr.s_addr = htonl(*dotted);
    found =
        s_lookup(buffer, entry, herr, [&](hostent* e, char* b, std::size_t n, hostent** r, int* h) {
          return ::gethostbyaddr_r(&addr, sizeof addr, AF_INET, e, b, n, r, h);
        });
  }
  if (!found) {
    found =
        s_lookup(buffer, entry, herr, [&](hostent* e, char* b, std::size_t n, hostent** r, int* h) {
          return ::gethostbyname_r(name.c_str(), e, b, n, r, h);
        });
  }
  if (!found) {
    s_recordResolverError(herr);
    return std::nullopt;
  }
  std::vector<std::string> addresses;
  const hostent* he = *found;
  if (he->h_addrtype == AF_INET && he->h_length == 4 && he->h_addr_list) {
    for (char** a = he->h_addr_list; *a; ++a) {
      const auto* b = reinterpret_cast<const unsigned char*>(*a);
      addresses.push_back(std::to_string(b[0]) + '.' + std::to_string(b[1]) + '.' +
                          std::to_string(b[2]) + '.' + std::to_string(b[3]));
    }
  }
  if (addresses.empty()) {
    setSocketError(SOCKERR_NODATA);
    return std::nullopt;
  }
  setSocketError(SOCKERR_OK);
  return addresses;
}

}  // namespace zr::transport
