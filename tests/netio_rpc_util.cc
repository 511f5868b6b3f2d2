/*
 * Shared helpers for the procedure-call tests. Test procedures record what they saw in a
 * process-wide Probe, under its mutex, and tests read it afterwards. HandleServer's worker queues
 * each accepted connection's handle before serving it, and nextConnection pops that handle for the
 * test. setUpRpcTests must run first: it registers the procedures and clears the probe.
 */
#include "tests/netio_rpc_util.h"

#include <mutex>
#include <stdexcept>

#include "runtime/runtime.h"

namespace zr::netio::testing {

void Probe::reset() {
  std::lock_guard lock(mutex);
  runs = 0;
  streamConnection.reset();
  pushResults.clear();
  statusDuringCall.clear();
  failures.clear();
}

Probe& probe() {
  // Created on first use and never deleted, so it stays valid during static destruction.
  static Probe* p = new Probe();
  return *p;
}

namespace {

void recordFailure(std::string_view name, const serial::ProcFailure& f) {
  std::lock_guard lock(probe().mutex);
  probe().failures.push_back(std::string(name) + " " + std::to_string(f.code) + " " + f.description);
}

// With too few arguments the handle is empty and the id is 0. Example: (h, 5, ["one","two"]) on a
// data stream sends two raw pushes and returns integer 5.
ProcOutcome streamProcedure(std::span<Value> args) {
  Handle h = args.size() > 0 ? rpcHandleOf(args[0]) : Handle();
  int32_t id = args.size() > 1 ? int32_t(args[1].asInteger()) : 0;
  std::vector<bool> results;
  // Status is read once, before pushing, and decides for every item whether it goes as raw bytes
  // (data stream) or as a value.
  int status = NETIO_SRVSTATUS(h, id);
  if (args.size() > 2) {
    for (size_t i = 0; i < args[2].size(); ++i) {
      Value item = args[2].at(i);
      results.push_back(status == SRVSTATUS_STREAM_DATA ? NETIO_SRVSENDDATA(h, id, item.asString())
                                                        : NETIO_SRVSENDITEM(h, id, item));
    }
  }
  {
    std::lock_guard lock(probe().mutex);
    probe().streamConnection = h;
    // pushResults holds only the latest call, while statusDuringCall accumulates across calls.
    probe().pushResults = results;
    probe().statusDuringCall.push_back(status);
  }
  if (args.size() > 3) return args[3];
  return Value::integer(id);
}

void registerAll() {
  rpcInstall();
  setRpcFailureObserver(&recordFailure);
  serial::procRegister("T_ARGS", [](std::span<Value> a) -> ProcOutcome {
    return Value::array(std::span<const Value>(a.data(), a.size()));
  });
  serial::procRegister("T_COUNT", [](std::span<Value> a) -> ProcOutcome {
    return Value::integer(int64_t(a.size()));
  });
  serial::procRegister("T_NOTHING", [](std::span<Value>) -> ProcOutcome {
    std::lock_guard lock(probe().mutex);
    ++probe().runs;
    return {};
  });
  serial::procRegister("T_BUMP", [](std::span<Value>) -> ProcOutcome {
    std::lock_guard lock(probe().mutex);
    return Value::integer(++probe().runs);
  });
  serial::procRegister("T_FAIL", [](std::span<Value>) -> ProcOutcome {
    return ProcOutcome::fail(77, "broken");
  });
  serial::procRegister("T_THROW", [](std::span<Value>) -> ProcOutcome {
    throw std::runtime_error("thrown");
  });
  serial::procRegister("T_CURRENT", [](std::span<Value>) -> ProcOutcome {
    return Value::logical(rpcCurrentConnection().connection() != nullptr);
  });
  serial::procRegister("T_STREAM", &streamProcedure);
  serial::procRegister("T_SHUTDOWN", [](std::span<Value>) -> ProcOutcome {
    runtime::setShuttingDown(true);
    return {};
  });
}

}  // namespace

void setUpRpcTests() {
  static std::once_flag once;
  // call_once registers the procedures once per process, while the probe is cleared on every call.
  std::call_once(once, registerAll);
  probe().reset();
}

HandleServer::HandleServer(Mode mode, RpcArg rpc) {
  // The lambda captures its own copy of the queue pointer, so the queue outlives the HandleServer
  // for as long as the server holds the lambda.
  auto q = queue_;
  server_ = std::make_unique<Server>(mode, std::move(rpc), [q](const Handle& con) {
    {
      std::lock_guard lock(q->mutex);
      q->handles.push_back(con.sharedConnection());
    }
    // The handle is queued and waiters are woken before serving starts, so the test can hold it
    // while the connection is live.
    q->cv.notify_all();
    NETIO_SERVER(con);
  });
}

Handle HandleServer::nextConnection() {
  std::unique_lock lock(queue_->mutex);
  if (!queue_->cv.wait_for(lock, std::chrono::seconds(3), [&] { return !queue_->handles.empty(); }))
    return {};
  std::shared_ptr<ConSrv> con = std::move(queue_->handles.front());
  queue_->handles.pop_front();
  return Handle(std::move(con));
}

std::vector<uint8_t> argBytes(std::initializer_list<Value> args) {
  std::vector<uint8_t> out;
  // An encoding failure fails the test but still returns whatever was written.
  EXPECT_TRUE(client::encodeArgs(std::span<const Value>(args.begin(), args.size()), out));
  return out;
}

}  // namespace zr::netio::testing
