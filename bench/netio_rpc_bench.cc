// Procedure-call benchmark, with compression and encryption on: MSG_FUNC_CALL of a trivial
// procedure that takes and returns a short string, calls per second on one connection,
// against 512-byte MSG_READ round trips on another connection of the same server, measured
// in the same run (interleaved rounds, the median of each kept). Ratio target: >= 0.8.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "client/client.h"
#include "client/rpc_client.h"
#include "fileio/fs.h"
#include "netio/netio.h"
#include "netio/rpc.h"
#include "serial/procs_registry.h"

using namespace zr;
using namespace zr::netio;
using serial::ProcOutcome;
using serial::Value;
using namespace zr::bench;

namespace {

constexpr int kRounds = 7;
constexpr int kPerRound = 4000;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double perSecond(int n, F&& once) {
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i)
    if (!once()) {
      std::fprintf(stderr, "request failed\n");
      std::exit(1);
    }
  return n / std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  rpcInstall();
  serial::procRegister("BENCH_ECHO", [](std::span<Value> a) -> ProcOutcome {
    return a.empty() ? Value::string("") : a[0];
  });

  Root root("netio-rpc-bench");
  {
    std::ofstream f(root.path + "data.bin", std::ios::binary);
    f << std::string(64 * 1024, 'r');
  }
  StreamOptions stream;
  stream.password = kPassword;
  Handle listener = NETIO_MTSERVER(0, "127.0.0.1", root.path, RpcArg::flag(true), stream);
  if (!listener) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }
  // The client library's usual 30 s limit on each reply.
  client::ClientOptions o = clientOptions(listenerPort(listener), 30000);
  client::Client calls, reads;
  if (!calls.connect(o) || !reads.connect(o)) {
    std::fprintf(stderr, "connect failed\n");
    return 1;
  }
  client::OpenResult file = reads.open("data.bin", 0);
  if (!file.ok()) {
    std::fprintf(stderr, "open failed: %d\n", file.error);
    return 1;
  }

  const std::vector<Value> arg = {Value::string("ABC123.DBF")};
  auto call = [&] {
    client::CallResult r = client::funcCall(calls, "BENCH_ECHO", arg);
    return r.ok() && r.value.asString() == "ABC123.DBF";
  };
  std::vector<uint8_t> buf;
  int64_t offset = 0;
  auto read = [&] {
    client::IoResult r = reads.read(file.file, 512, offset, buf);
    offset = (offset + 512) % (64 * 1024);
    return r.ok() && r.count == 512;
  };

  perSecond(500, call);  // warm-up
  perSecond(500, read);
  std::vector<double> callRates, readRates;
  for (int round = 0; round < kRounds; ++round) {
    callRates.push_back(perSecond(kPerRound, call));
    readRates.push_back(perSecond(kPerRound, read));
  }
  double c = median(callRates), r = median(readRates);
  std::printf("MSG_FUNC_CALL, short string in and out, one connection: %.0f calls/s\n", c);
  std::printf("baseline: MSG_READ of 512 bytes, one connection:        %.0f round trips/s\n", r);
  std::printf("ratio: %.2f (target >= 0.8)\n", c / r);
  NETIO_SERVERSTOP(listener);
  return 0;
}
