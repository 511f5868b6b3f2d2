// Shared pieces of the procedure-call tests: the procedures they call, what those
// procedures saw, and a server whose connection handles the test can reach.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/rpc_client.h"
#include "netio/rpc.h"
#include "serial/procs_registry.h"
#include "tests/netio_test_util.h"

namespace zr::netio::testing {

using serial::ProcOutcome;
using serial::Value;

// What the test procedures saw. Reset by each test.
struct Probe {
  std::mutex mutex;
  int runs = 0;                        // T_BUMP and T_NOTHING calls
  Handle streamConnection;             // the handle T_STREAM received (kept alive)
  std::vector<bool> pushResults;       // what T_STREAM's pushes during its call returned
  std::vector<int> statusDuringCall;   // NETIO_SRVSTATUS of the stream id during T_STREAM
  std::vector<std::string> failures;   // "NAME code description" from the failure observer
  void reset();
  int runCount() {
    std::lock_guard lock(mutex);
    return runs;
  }
};
Probe& probe();

// Installs the request handler and registers, once per process:
//   T_ARGS     returns its arguments as an array
//   T_COUNT    returns the number of its arguments
//   T_NOTHING  returns nothing (counts a run)
//   T_BUMP     counts a run and returns the count
//   T_FAIL     fails with code 77 "broken"
//   T_THROW    throws std::runtime_error("thrown")
//   T_CURRENT  returns whether rpcCurrentConnection() names a connection
//   T_STREAM   stream procedure: (handle, id, [items to push now], [result]) keeps the handle,
//              pushes each item (raw bytes on a kind-22 stream, values on a kind-21 one),
//              and returns the result given, or the stream id when none is given
//   T_SHUTDOWN sets the process's shutting-down flag
void setUpRpcTests();

// A server whose worker hands each connection's handle to the test before serving it.
class HandleServer {
 public:
  explicit HandleServer(Mode mode, RpcArg rpc = RpcArg::flag(true));
  // The handle of the next connection the server accepted (waits up to 3 s).
  Handle nextConnection();
  Server& server() { return *server_; }

 private:
  struct Queue {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::shared_ptr<ConSrv>> handles;
  };
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  std::unique_ptr<Server> server_;
};

// The serialized form of values, as a procedure payload carries them.
std::vector<uint8_t> argBytes(std::initializer_list<Value> args);

}  // namespace zr::netio::testing
