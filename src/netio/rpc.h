// Procedure calls of the file service: the worker's handling of the procedure requests
// (MSG_PROC_EXISTS to MSG_FUNC_STREAM) and MSG_STREAM_CLOSE, the two kinds of procedure
// filter, switching calls on and off, pushing values and raw bytes on push streams, and the
// connection status query.
//
// Procedures come from the process-wide registry (serial/procs_registry.h) unless the
// connection has a name table. They run on the connection's worker thread, which reads no
// further request until the call returns. While a procedure runs, rpcCurrentConnection()
// names its connection, so that it can push to its client or query the connection.
//
// Push streams: a MSG_FUNC_STREAM request proposes a stream id and kind; the worker
// registers the stream, creates the connection's send lock if needed, and holds that lock
// for the whole call. The procedure receives the connection handle (a value that holds it;
// it has no byte form) and the stream id in front of the client's arguments; when it returns
// the stream id the stream is kept, else it is removed. A procedure that keeps the handle
// value keeps the connection (its files and streams) alive, and may push on it later from
// any thread. Pushes from other threads wait while a MSG_FUNC_STREAM call runs; a procedure
// must therefore not wait, during its call, for another thread that pushes on the same
// connection.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "netio/consrv.h"
#include "netio/netio.h"
#include "netio/rpc_codes.h"
#include "serial/procs_registry.h"
#include "serial/value.h"

namespace zr::netio {

// A gate procedure: called instead of every requested procedure, with a reference to it
// (a symbol value naming it; serial::procInvoke calls it) in front of the call's own
// arguments. Its outcome is the call's outcome.
struct RpcGate {
  explicit RpcGate(serial::Procedure fn) : gate(std::move(fn)) {}
  const serial::Procedure gate;
};

// A table of callable names. With a table, only its names can be called, compared byte for
// byte with the name as received (no case folding, no cutting), and the call goes to the
// table's callable, not to the registry. A connection refers to the table itself, so
// entries added or removed later are seen by its next request. Safe from any thread.
class RpcTable {
 public:
  void set(std::string name, serial::Procedure fn);
  bool erase(std::string_view name);
  serial::ProcedureRef find(std::string_view name) const;
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, serial::ProcedureRef, std::less<>> entries_;
};

// Makes the connection workers answer procedure requests and MSG_STREAM_CLOSE through this
// module. Call once before the service starts; calling again does no harm.
void rpcInstall();

// The current procedure-call flag of a listener or a connection; with `on`, then sets it.
// On a listener the new flag applies to connections accepted afterwards. A handle of
// neither kind: argument error, false.
bool NETIO_RPC(const Handle& handle, std::optional<bool> on = {});

// Replaces a connection's procedure filter: a gate becomes its gate, a table its table,
// anything else (a logical too) leaves it with no filter. rpcEnabled is not changed. Meant
// for the accept thread before the worker starts, or for a procedure running on the
// connection's own worker; from any other thread it would race with the worker.
void NETIO_RPCFILTER(const Handle& connection, const RpcArg& filter);

// Pushes one value (MSG_PUSH_ITEM) or raw bytes (MSG_PUSH_DATA) on a push stream of the
// connection. False when the connection's socket is closed or it is stopped, the id is 0,
// no push stream was ever requested on it, there is nothing to send (empty bytes; a value
// too large for the byte form), the first stream with that id does not exist or is of the
// other kind, or the message was not written whole. Any thread.
bool NETIO_SRVSENDITEM(const Handle& connection, int32_t streamId, const serial::Value& value);
bool NETIO_SRVSENDDATA(const Handle& connection, int32_t streamId, std::string_view data);

// Connection status (SRVSTATUS_* results, SRVQUERY_* queries): -1 not a connection handle
// (argument error too), -2 socket closed, -3 stopped; else 0, or for a positive query the
// kind of the push stream with that id (1 raw bytes, 2 values, 0 none). Queries -1 to -4
// store into *out the open file count, bytes sent, bytes received, or the peer address as
// the array {2, "a.b.c.d", port} (nothing when it cannot be had). Any thread.
int NETIO_SRVSTATUS(const Handle& connection, int64_t query, serial::Value* out = nullptr);

// The connection whose procedure runs on this thread; an empty handle elsewhere.
const Handle& rpcCurrentConnection();

// A value that holds a connection handle (as stream procedures receive it), and the handle
// such a value holds (an empty handle for any other value).
serial::Value rpcHandleValue(const Handle& connection);
Handle rpcHandleOf(const serial::Value& value);

// Called on the worker thread after a procedure failed, with the requested name and the
// failure (a procedure that threw reports code PROC_THREW and the exception's text). The
// server's own records can keep what the client does not receive. nullptr: nobody.
inline constexpr int32_t PROC_THREW = -1;
using RpcFailureObserver = void (*)(std::string_view name, const serial::ProcFailure& failure);
void setRpcFailureObserver(RpcFailureObserver observer);

}  // namespace zr::netio
