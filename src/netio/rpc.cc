// The worker's side of procedure calls: procedure requests (codes 16-20) and
// MSG_STREAM_CLOSE, the name table, the current-connection record and the failure
// observer.
#include "netio/rpc.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <span>
#include <vector>

#include "netio/rpc_internal.h"
#include "runtime/runtime.h"
#include "serial/serialize.h"

namespace zr::netio {

using serial::ProcedureRef;
using serial::ProcFailure;
using serial::ProcOutcome;
using serial::Value;

// ---- name table ------------------------------------------------------------------------

void RpcTable::set(std::string name, serial::Procedure fn) {
  auto ref = std::make_shared<const serial::Procedure>(std::move(fn));
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::move(name), std::move(ref));
}

bool RpcTable::erase(std::string_view name) {
  ProcedureRef dropped;  // released outside the lock
  std::lock_guard lock(mutex_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return false;
  dropped = std::move(it->second);
  entries_.erase(it);
  return true;
}

ProcedureRef RpcTable::find(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(name);
  return it == entries_.end() || !*it->second ? nullptr : it->second;
}

size_t RpcTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// ---- current connection and failure observer ----------------------------------------------

namespace {

thread_local const Handle* t_current = nullptr;
std::atomic<RpcFailureObserver> g_failureObserver{nullptr};

// Names the connection as this thread's current one for the length of a call.
class CurrentConnection {
 public:
  explicit CurrentConnection(const Handle& h) : saved_(t_current) { t_current = &h; }
  ~CurrentConnection() { t_current = saved_; }
  CurrentConnection(const CurrentConnection&) = delete;
  CurrentConnection& operator=(const CurrentConnection&) = delete;

 private:
  const Handle* saved_;
};

}  // namespace

const Handle& rpcCurrentConnection() {
  static const Handle none;
  return t_current ? *t_current : none;
}

void setRpcFailureObserver(RpcFailureObserver observer) { g_failureObserver.store(observer); }

// ---- replies ---------------------------------------------------------------------------

namespace {

// Code 19/20 reply: the header with the result's length, then the result's bytes.
bool s_resultReply(MessageBuffer& reply, uint32_t code, const Value& result) {
  std::string bytes = serial::valueSerialize(result, true);
  if (bytes.empty() || bytes.size() > size_t(INT32_MAX)) return false;
  uint8_t* out = reply.resize(HEADER_SIZE + bytes.size());
  if (!out) return false;
  Header h = Header(code).setI32(4, int32_t(bytes.size()));
  std::memcpy(out, h.data(), HEADER_SIZE);
  std::memcpy(out + HEADER_SIZE, bytes.data(), bytes.size());
  return true;
}

// Runs the callee, turning an exception into a failure so that the worker stays in service.
ProcOutcome s_invoke(const serial::Procedure& fn, std::span<Value> args) {
  try {
    return fn(args);
  } catch (const std::exception& e) {
    return ProcOutcome::fail(PROC_THREW, e.what());
  } catch (...) {
    return ProcOutcome::fail(PROC_THREW, "unknown exception");
  }
}

// Removes the first push stream with this id; true when there was one. Under the send lock.
bool s_removeStream(ConSrv& con, int32_t id) {
  for (auto it = con.pushStreams.begin(); it != con.pushStreams.end(); ++it) {
    if (it->id == id) {
      con.pushStreams.erase(it);
      return true;
    }
  }
  return false;
}

void s_streamClose(RpcRequest& req, MessageBuffer& reply) {
  ConSrv& con = req.con;
  int32_t id = req.header.i32(4);
  std::unique_lock<std::recursive_mutex> lock;
  if (id == 0 || !con.hasSendLock() || !rpcTakeSendLock(con, lock))
    return setReply(reply, errorReply(ERR_BAD_STREAM));
  bool removed = s_removeStream(con, id);
  lock.unlock();
  setReply(reply, removed ? Header(MSG_STREAM_CLOSE) : errorReply(ERR_BAD_STREAM));
}

void s_procedureRequest(RpcRequest& req, MessageBuffer& reply) {
  ConSrv& con = req.con;
  const uint32_t code = req.header.code();
  // A run-without-waiting request is acknowledged whatever happens: its client never
  // learns of a failure.
  auto fail = [&](int32_t err) {
    setReply(reply, code == MSG_PROC_RUN ? ackReply() : errorReply(err));
  };

  const auto* zero = static_cast<const uint8_t*>(std::memchr(req.payload, 0, req.length));
  if (!zero) return fail(ERR_BAD_PARAMETER);
  std::string_view name(reinterpret_cast<const char*>(req.payload), size_t(zero - req.payload));

  // The filter is copied once: a procedure that replaces it affects the next request.
  std::shared_ptr<RpcTable> table = con.rpcTable;
  std::shared_ptr<RpcGate> gate = table ? nullptr : con.rpcGate;
  ProcedureRef callee = table ? table->find(name) : serial::procFind(name);
  if (!callee) return fail(ERR_NO_SUCH_PROCEDURE);
  if (code == MSG_PROC_EXISTS) return setReply(reply, Header(MSG_PROC_EXISTS));
  if (runtime::shuttingDown()) return fail(ERR_CANNOT_RUN);

  std::vector<Value> args;
  if (gate && gate->gate) args.push_back(Value::symbol(name));

  const bool stream = code == MSG_FUNC_STREAM;
  const int32_t streamId = req.header.i32(OFF_STREAM_ID);
  std::unique_lock<std::recursive_mutex> lock;
  if (stream) {
    int32_t kind = req.header.i32(OFF_STREAM_KIND);
    if (streamId == 0 || (kind != int32_t(MSG_PUSH_ITEM) && kind != int32_t(MSG_PUSH_DATA)))
      return fail(ERR_BAD_PARAMETER);
    con.createSendLock();
    if (!rpcTakeSendLock(con, lock)) return fail(ERR_CANNOT_RUN);
    con.pushStreams.insert(con.pushStreams.begin(), PushStream{streamId, kind});
    args.push_back(rpcHandleValue(req.connection));
    args.push_back(Value::integer(streamId));
  }

  // Every argument of one request draws on one budget, so padded strings cannot make the
  // reader build more than the budget whatever the number of values.
  serial::ReadBudget budget;
  const uint8_t* cursor = zero + 1;
  size_t remaining = req.length - size_t(cursor - req.payload);
  while (remaining > 0) {
    std::optional<Value> v;
    if (args.size() < MAX_CALL_ARGS) v = serial::valueDeserialize(cursor, remaining, &budget);
    if (!v) {
      if (stream) {
        s_removeStream(con, streamId);
        lock.unlock();
      }
      return fail(ERR_BAD_PARAMETER);
    }
    args.push_back(std::move(*v));
  }

  ProcOutcome outcome;
  {
    CurrentConnection current(req.connection);
    outcome = gate && gate->gate ? s_invoke(gate->gate, args) : s_invoke(*callee, args);
  }
  args.clear();  // the handle value and arguments go before the reply is sent

  if (stream) {
    // The result read as an integer (anything but a number reads as 0, never an id).
    bool keep = !outcome.failed() && outcome.value().asInteger() == streamId;
    if (!keep) s_removeStream(con, streamId);
    lock.unlock();
  }

  if (outcome.failed()) {
    if (RpcFailureObserver observe = g_failureObserver.load()) observe(name, *outcome.failure());
    return fail(ERR_PROC_FAILED);
  }
  switch (code) {
    case MSG_PROC_RUN:
      return setReply(reply, ackReply());
    case MSG_PROC_WAIT:
      return setReply(reply, Header(MSG_PROC_WAIT));
    default:
      if (!s_resultReply(reply, code, outcome.value())) {
        if (RpcFailureObserver observe = g_failureObserver.load())
          observe(name, ProcFailure{ERR_PROC_FAILED, "result has no byte form that fits"});
        fail(ERR_PROC_FAILED);
      }
  }
}

void s_rpcRequest(RpcRequest& req, MessageBuffer& reply) {
  if (req.header.code() == MSG_STREAM_CLOSE) return s_streamClose(req, reply);
  s_procedureRequest(req, reply);
}

}  // namespace

void rpcInstall() { setRpcHandler(&s_rpcRequest); }

}  // namespace zr::netio
