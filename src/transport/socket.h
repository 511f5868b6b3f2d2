// Socket layer: a thin portable set of operations over the system's IPv4 TCP sockets.
//
// Every operation reports success or failure by its result (-1, false, an empty optional)
// and overwrites the calling thread's socket error (socketGetError / socketGetOsError) with
// the reason, in one portable code set. Callers that want to keep waiting test for exactly
// SOCKERR_ETIMEOUT (a time limit ran out) and treat every other code as the end.
//
// Time limits are signed millisecond counts: negative waits without end, 0 only tests,
// a positive value is the longest wait. All operations may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zr::transport {

// The system's socket descriptor; -1 means "no socket".
using SocketHandle = std::int64_t;
inline constexpr SocketHandle kNoSocket = -1;

inline constexpr int SOCKET_AF_INET = 2;
inline constexpr int SOCKET_SOCK_STREAM = 1;

// The portable error codes, numbered by their position. The text of a code is its name
// without the SOCKERR_ prefix ("OK", "ETIMEOUT", ...).
// clang-format off
#define ZR_SOCKET_ERROR_LIST(X)                                                                  \
  X(OK) X(EPIPE) X(ETIMEOUT) X(EWRONGADDR) X(EAFNOSUPPORT) X(EPFNOSUPPORT) X(EPROTONOSUPPORT)    \
  X(EPARAMVALUE) X(ENOSUPPORT) X(ENORESOURCE) X(EACCESS) X(EADDRINUSE) X(EINTERRUPT)             \
  X(EALREADYCONNECTED) X(ECONNREFUSED) X(ECONNABORTED) X(ECONNRESET) X(ENETUNREACH)              \
  X(ENETDOWN) X(ENETRESET) X(EINPROGRESS) X(EALREADY) X(EADDRNOTAVAIL) X(EREADONLY) X(EAGAIN)    \
  X(EINVALIDHANDLE) X(EINVAL) X(EPROTO) X(EPROTOTYPE) X(ENOFILE) X(ENOBUFS) X(ENOMEM)            \
  X(EFAULT) X(ENAMETOOLONG) X(ENOENT) X(ENOTDIR) X(ELOOP) X(EMSGSIZE) X(EDESTADDRREQ)            \
  X(ENOPROTOOPT) X(ENOTCONN) X(ESHUTDOWN) X(ETOOMANYREFS) X(ERESTARTSYS) X(ENOSR)                \
  X(EHOSTDOWN) X(EHOSTUNREACH) X(ENOTEMPTY) X(EUSERS) X(EDQUOT) X(ESTALE) X(EREMOTE)             \
  X(EPROCLIM) X(EDISCON) X(ENOMORE) X(ECANCELLED) X(EINVALIDPROCTABLE) X(EINVALIDPROVIDER)       \
  X(EPROVIDERFAILEDINIT) X(EREFUSED) X(ESYSNOTREADY) X(EVERNOTSUPPORTED) X(ENOTINITIALISED)      \
  X(TRYAGAIN) X(HOSTNOTFOUND) X(NORECOVERY) X(NODATA) X(ESYSCALLFAILURE) X(ESERVICENOTFOUND)     \
  X(ETYPENOTFOUND) X(EOTHER)
// clang-format on

enum SocketError : int {
#define ZR_SOCKET_ERROR_ENUM(name) SOCKERR_##name,
  ZR_SOCKET_ERROR_LIST(ZR_SOCKET_ERROR_ENUM)
#undef ZR_SOCKET_ERROR_ENUM
      SOCKERR_COUNT  // 71: not a code
};

// An IPv4 socket address in the system's own 16-byte layout (family, port and address in
// network byte order, 8 zero bytes), with its length.
struct SocketAddress {
  std::array<unsigned char, 16> bytes{};
  int length = 0;
};

// A peer address in plain terms: family number (2), dotted decimal text, port.
struct SocketAddressItem {
  int family = 0;
  std::string address;
  int port = 0;
};

// Starts the socket service on the first call of the process (start-up count 0 -> 1) and
// counts the call. Returns 0, or the system's start-up error.
int socketInit();
// Undoes one socketInit; the service stops when the count drops from 1 to 0.
void socketCleanup();
// Whether the start-up count is above 0.
bool socketServiceStarted();

// Address to bind to: empty text = 0.0.0.0; otherwise strict dotted decimal (four parts,
// 0-255, no leading zeros); host names are not looked up ("EWRONGADDR").
std::optional<SocketAddress> socketInetAddr(const std::string& text, int port);

SocketHandle socketOpen(int family, int type, int protocol);
int socketBind(SocketHandle handle, const SocketAddress& address);
int socketListen(SocketHandle handle, int backlog);
// Waits until a connection is pending (limit rules above) and accepts it; the new socket is
// in blocking mode. When peer is given it receives the peer's address. A limit that runs
// out gives -1 with "ETIMEOUT"; so does a pending connection that vanished before it could
// be taken, because for the caller nothing arrived in time.
SocketHandle socketAccept(SocketHandle handle, std::int64_t timeoutMs,
                          SocketAddress* peer = nullptr);
int socketSetKeepAlive(SocketHandle handle, bool on);
int socketSetNoDelay(SocketHandle handle, bool on);
// Lets a receive without its own limit (-1) give up after `periodMs` (> 0) with "ETIMEOUT",
// the system waiting for both data and the period in one call: a thread that only wakes now
// and then to look at a stop flag pays no separate wait per message. 0 = wait for ever again.
int socketSetReceivePeriod(SocketHandle handle, std::int64_t periodMs);
// One send: waits for writability first when the limit is not negative; returns the number
// of bytes the system took (1..length), or -1. Never raises SIGPIPE.
std::int64_t socketSend(SocketHandle handle, const void* data, std::int64_t length, int flags,
                        std::int64_t timeoutMs);
// One receive: waits for readability first when the limit is not negative; returns the
// number of bytes received (1..length), 0 when the peer closed in order ("OK"), or -1.
std::int64_t socketRecv(SocketHandle handle, void* buffer, std::int64_t length, int flags,
                        std::int64_t timeoutMs);
// Closes without a prior shutdown.
int socketClose(SocketHandle handle);

// The calling thread's portable code of its last socket operation, and the system's own
// error number of that operation (0 when the layer itself chose the code).
int socketGetError();
int socketGetOsError();
// The text of a portable code; "" for a number outside the list.
const char* socketErrorText(int code);

std::optional<SocketAddress> socketGetPeerName(SocketHandle handle);
// Accepts only an AF_INET address of length 16 or more; else "EAFNOSUPPORT" and nothing.
std::optional<SocketAddressItem> socketAddrToItem(const SocketAddress& address);
// Every IPv4 address of a host as dotted text, in resolver order; a dotted address is first
// looked up in reverse. Only AF_INET is served ("EAFNOSUPPORT" otherwise). Nothing when the
// host has no entry or no address. Blocks the caller; holds no lock of the layer.
std::optional<std::vector<std::string>> socketGetHosts(const std::string& name, int family);
// Alias lookup is not offered: always nothing, with "EAFNOSUPPORT".
std::optional<std::vector<std::string>> socketGetAliases(const std::string& name, int family);

}  // namespace zr::transport
