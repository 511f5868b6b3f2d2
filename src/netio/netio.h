// The remote file service: listener, accept loop, connection worker and the shared handles
// through which callers hold listeners and connections.
//
// A handle is shared: the caller, the accept thread and the worker each hold it, and the
// record behind it is released by the last holder (a listener closes its socket, a
// connection closes its socket, stream and every file it opened). Every operation that takes
// a handle checks its kind; given the wrong kind (or an empty handle) it records the argument
// error 3012 for its caller (netioArgError) and does nothing else.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace zr::netio {

struct ListenSd;
struct ConSrv;
struct RpcGate;   // a gate procedure: defined by the procedure-call module
class RpcTable;  // a table of callable names: defined by the procedure-call module

// The argument error an operation reports when handed a handle of the wrong kind.
inline constexpr int NETIO_ARG_ERROR = 3012;
// Port used when none is given.
inline constexpr int NETIO_DEFAULT_PORT = 2941;
// Longest root folder text kept by a listener.
inline constexpr size_t NETIO_ROOT_MAX = 263;

class Handle {
 public:
  enum class Kind { None, Listener, Connection };

  Handle() = default;
  explicit Handle(std::shared_ptr<ListenSd> l) : rec_(std::move(l)) {}
  explicit Handle(std::shared_ptr<ConSrv> c) : rec_(std::move(c)) {}

  Kind kind() const { return Kind(rec_.index()); }
  explicit operator bool() const { return kind() != Kind::None; }
  // The record, or null when the handle is of the other kind (or empty).
  ListenSd* listener() const;
  ConSrv* connection() const;
  std::shared_ptr<ConSrv> sharedConnection() const;
  // Drops this holder's share.
  void reset() { rec_ = std::monostate{}; }

 private:
  std::variant<std::monostate, std::shared_ptr<ListenSd>, std::shared_ptr<ConSrv>> rec_;
};

// 0 after a call that took a handle of the right kind, NETIO_ARG_ERROR after one that did
// not. Per thread.
int netioArgError();

// Password, compression level and strategy of a connection stream. A password longer than
// 64 bytes keys the stream with its first 64; an empty password counts as none. Level -2
// means no stream at all (bare socket); absent it is -1 with a password, -2 without.
struct StreamOptions {
  std::optional<std::string> password;
  std::optional<int> level;
  std::optional<int> strategy;
};

// The procedure-call argument of NETIO_MTSERVER: a gate or a name table turns calls on and
// installs that filter on every connection; a logical turns them on or off with no filter;
// anything else (Kind::Other) turns them off.
struct RpcArg {
  enum class Kind { Other, Logical, Gate, Table };
  Kind kind = Kind::Other;
  bool logical = false;
  std::shared_ptr<RpcGate> gate;
  std::shared_ptr<RpcTable> table;

  static RpcArg flag(bool on) { return {Kind::Logical, on, nullptr, nullptr}; }
  static RpcArg other() { return {}; }
  static RpcArg withGate(std::shared_ptr<RpcGate> g) { return {Kind::Gate, false, std::move(g), nullptr}; }
  static RpcArg withTable(std::shared_ptr<RpcTable> t) { return {Kind::Table, false, nullptr, std::move(t)}; }
  bool empty() const { return kind == Kind::Other; }
};

// The procedure that serves one connection.
using Worker = std::function<void(const Handle& connection)>;

// Opens a listening TCP socket (backlog 10, no address reuse). port: absent means 2941, 0
// lets the system pick. address: dotted IPv4 text, empty binds every local address.
// root: absent means the folder of the executable with its trailing separator; a root that
// does not end in '\' or '/' gets a '\'. Returns an empty handle on failure (nothing left
// open).
Handle NETIO_LISTEN(std::optional<int> port = {}, const std::string& address = {},
                    const std::optional<std::string>& root = {}, bool rpc = false);

// Accepts one connection. wait: milliseconds, negative waits without limit in periods of
// 1000 ms (checking the stop flag and process shutdown after each). The new connection has
// keep-alive and no-delay set and its stream opened and keyed; nothing has been read yet.
Handle NETIO_ACCEPT(const Handle& listener, int64_t wait = -1, const StreamOptions& stream = {});

// Opens a listener and starts its detached accept thread. worker: absent means
// NETIO_SERVER.
Handle NETIO_MTSERVER(std::optional<int> port, const std::string& address,
                      const std::optional<std::string>& root, const RpcArg& rpc,
                      const StreamOptions& stream = {}, Worker worker = {});

// The accept loop: accepts until the listener is stopped or an accept fails, applies the
// procedure filter to each connection and starts its worker in a detached thread.
void NETIO_SRVLOOP(Handle listener, RpcArg rpc, Worker worker, StreamOptions stream);

// Sets (or with false clears) the stop flag of a listener or a connection. Closes nothing
// and does not wait. Returns false (argument error) for an empty handle.
bool NETIO_SERVERSTOP(const Handle& handle, bool stop = true);

// Replaces the stream of a running connection (level -2: none). Safe only on the
// connection's own worker thread or before the worker starts; both ends must switch at the
// same point of the exchange.
void NETIO_COMPRESS(const Handle& connection, const StreamOptions& stream);

// The connection worker: login check, then one request at a time until the client goes
// away, a reply cannot be written, the connection is stopped or the process shuts down.
void NETIO_SERVER(const Handle& connection);

// Runs the login check now if it has not succeeded yet; true when logged in.
bool NETIO_VERIFYCLIENT(const Handle& connection);

}  // namespace zr::netio
