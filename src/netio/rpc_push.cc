// Procedure-call operations reached through a handle from any thread: the call flag, the
// filter, pushes on push streams and the connection status query.
#include <cstring>
#include <memory>
#include <system_error>

#include "netio/rpc.h"
#include "netio/rpc_internal.h"
#include "netio/worker.h"
#include "serial/serialize.h"
#include "transport/socket.h"

namespace zr::netio {

using serial::Value;

// Turns the system_error that locking may throw into false. On success the caller's lock owns the
// mutex until it unlocks or goes out of scope.
bool rpcTakeSendLock(ConSrv& con, std::unique_lock<std::recursive_mutex>& lock) {
  try {
    lock = std::unique_lock<std::recursive_mutex>(con.sendLockMutex);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// ---- handle values ---------------------------------------------------------------------

namespace {
// Tells connection-handle values apart from other pointer values.
const char kHandleTag = 0;
}  // namespace

// The value holds a shared copy of the handle, tagged with kHandleTag's address. rpcHandleOf asks
// for that same tag.
Value rpcHandleValue(const Handle& connection) {
  return Value::pointer(std::make_shared<Handle>(connection), &kHandleTag);
}

Handle rpcHandleOf(const Value& value) {
  std::shared_ptr<Handle> h = value.asPointer<Handle>(&kHandleTag);
  // When no pointer comes back for this tag, the result is an empty Handle.
  return h ? *h : Handle();
}

// ---- call flag and filter ----------------------------------------------------------------

bool NETIO_RPC(const Handle& handle, std::optional<bool> on) {
  // A listener's flag applies to connections it accepts later, and a connection's flag to its own
  // requests. A handle of neither kind leaves flag null, which is an argument error.
  std::atomic<bool>* flag = nullptr;
  if (ListenSd* l = handle.listener())
    flag = &l->rpcEnabled;
  else if (ConSrv* c = handle.connection())
    flag = &c->rpcEnabled;
  if (!netioCheckArg(flag != nullptr)) return false;
  // exchange stores the new flag and returns the old one, so both forms report the flag as it
  // stood before the call.
  return on ? flag->exchange(*on) : flag->load();
}

void NETIO_RPCFILTER(const Handle& connection, const RpcArg& filter) {
  ConSrv* con = connection.connection();
  if (!netioCheckArg(con != nullptr)) return;
  consrvSetFilter(*con, filter);
}

// ---- pushes ------------------------------------------------------------------------------

// Checks, builds and writes one push message of `code` carrying `payload`.
static bool s_push(const Handle& connection, int32_t streamId, uint32_t code,
                   std::string_view payload) {
  ConSrv* con = connection.connection();
  if (!netioCheckArg(con != nullptr)) return false;
  // The cheap checks come before building the message and taking the lock. Without a send lock no
  // stream call ever ran here. The size cap keeps the length within the i32 field at offset 8.
  if (con->socket.load() == transport::kNoSocket || con->stopRequested.load() || streamId == 0 ||
      !con->hasSendLock() || payload.empty() || payload.size() > size_t(INT32_MAX))
    return false;
  // Push message layout: code, stream id at 4, payload length at 8, then the payload.
  std::string msg(HEADER_SIZE + payload.size(), '\0');
  Header h = Header(code).setI32(4, streamId).setI32(8, int32_t(payload.size()));
  std::memcpy(msg.data(), h.data(), HEADER_SIZE);
  std::memcpy(msg.data() + HEADER_SIZE, payload.data(), payload.size());

  std::unique_lock<std::recursive_mutex> lock;
  // The stream list is read under the send lock that a stream call holds for its whole run, so a
  // push from another thread waits for that call to end.
  if (!rpcTakeSendLock(*con, lock)) return false;
  // New streams are inserted at the front, and only the first entry with this id counts. A kind
  // mismatch fails even if a later entry would match.
  for (const PushStream& s : con->pushStreams) {
    if (s.id != streamId) continue;
    if (s.kind != int32_t(code)) return false;
    // Success needs srvSendAll to report the whole message written.
    return srvSendAll(*con, msg.data(), msg.size()) == int64_t(msg.size());
  }
  return false;
}

bool NETIO_SRVSENDITEM(const Handle& connection, int32_t streamId, const Value& value) {
  std::string bytes = serial::valueSerialize(value, true);  // empty: no byte form that fits
  return s_push(connection, streamId, MSG_PUSH_ITEM, bytes);
}

bool NETIO_SRVSENDDATA(const Handle& connection, int32_t streamId, std::string_view data) {
  return s_push(connection, streamId, MSG_PUSH_DATA, data);
}

// ---- status ------------------------------------------------------------------------------

int NETIO_SRVSTATUS(const Handle& connection, int64_t query, Value* out) {
  ConSrv* con = connection.connection();
  // The checks run in order: not a connection, socket closed, stopped. Only a running connection
  // answers queries.
  if (!netioCheckArg(con != nullptr)) return SRVSTATUS_NOT_A_CONNECTION;
  transport::SocketHandle s = con->socket.load();
  if (s == transport::kNoSocket) return SRVSTATUS_SOCKET_CLOSED;
  if (con->stopRequested.load()) return SRVSTATUS_STOPPED;

  // Positive queries are stream ids, looked up under the send lock. Any kind other than
  // MSG_PUSH_DATA reports as values.
  if (query > 0) {
    std::unique_lock<std::recursive_mutex> lock;
    if (!con->hasSendLock() || !rpcTakeSendLock(*con, lock)) return SRVSTATUS_RUNNING;
    for (const PushStream& ps : con->pushStreams) {
      if (ps.id != query) continue;
      return ps.kind == int32_t(MSG_PUSH_DATA) ? SRVSTATUS_STREAM_DATA : SRVSTATUS_STREAM_ITEM;
    }
    return SRVSTATUS_RUNNING;
  }
  // Without out, queries of 0 or below still return SRVSTATUS_RUNNING.
  if (!out) return SRVSTATUS_RUNNING;
  switch (query) {
    case SRVQUERY_OPEN_FILES:
      *out = Value::integer(con->openCount.load());
      break;
    case SRVQUERY_BYTES_SENT:
      *out = Value::integer(con->bytesSent.load());
      break;
    case SRVQUERY_BYTES_RECEIVED:
      *out = Value::integer(con->bytesReceived.load());
      break;
    case SRVQUERY_PEER_ADDRESS: {
      auto addr = transport::socketGetPeerName(s);
      // A peer name that cannot be read or converted leaves *out unchanged.
      auto item = addr ? transport::socketAddrToItem(*addr) : std::nullopt;
      if (item)
        *out = Value::array({Value::integer(item->family), Value::string(item->address),
                             Value::integer(item->port)});
      break;
    }
    // Query 0 and unlisted negative queries store nothing.
    default:
      break;
  }
  return SRVSTATUS_RUNNING;
}

}  // namespace zr::netio
