// Remote file service benchmark, with compression and encryption on:
//  1. 512-byte MSG_READ round trips on one connection against the sum of their parts: a raw
//     TCP ping-pong of the same sizes plus the stream's own cost for that request and reply;
//  2. the same with 32 connections at once (aggregate);
//  3. bulk reading of a 256 MiB file in 64 KiB reads against the stream's own throughput,
//     one read at a time and with two reads in flight;
//  4. resident memory per idle logged-in connection with 500 connections open, against a
//     bare thread-per-connection server measured the same way.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "client/client.h"
#include "fileio/fs.h"
#include "netio/consrv.h"
#include "netio/netio.h"
#include "netio/protocol.h"
#include "transport/socket.h"
#include "transport/znet.h"

using namespace zr;
using namespace zr::netio;
using namespace zr::bench;

namespace {

constexpr size_t kSmall = 512;
constexpr size_t kBulkChunk = 64 * 1024;
constexpr size_t kBulkFile = size_t(256) << 20;
constexpr int kConnections = 32;
constexpr int kIdle = 500;

// ---- raw TCP ping-pong and socket pairs ---------------------------------------------

// A ping-pong of the same messages the server exchanges (a 24-byte request, a 24+512-byte
// reply of table data) over TCP on 127.0.0.1, one thread per end as in a real exchange,
// with every message written, flushed, read and inflated through keyed streams, or as
// plain bytes. `pairs` run at once; returns the aggregate time per round trip.
double pingPong(int pairs, bool withStream, const std::string& data, double forSeconds) {
  int port;
  int lfd = tcpListen(&port);
  std::atomic<bool> stop{false};
  std::atomic<long> total{0};
  std::vector<std::thread> ts;
  auto open = [&] {
    if (!withStream) return static_cast<transport::ZNetStream*>(nullptr);
    transport::ZNetStream* z = transport::znetOpen(-1, 0);
    transport::znetEncryptKey(z, kPassword.data(), kPassword.size());
    return z;
  };
  auto put = [](transport::ZNetStream* z, int fd, const uint8_t* p, size_t n) {
    if (!z) return send(fd, p, n, MSG_NOSIGNAL) == ssize_t(n);
    return transport::znetWrite(z, fd, p, int64_t(n), -1) == int64_t(n) &&
           transport::znetFlush(z, fd, -1) == 0;
  };
  auto get = [](transport::ZNetStream* z, int fd, uint8_t* p, size_t n) {
    for (size_t got = 0; got < n;) {
      int64_t r = z ? transport::znetRead(z, fd, p + got, int64_t(n - got), -1)
                    : recv(fd, p + got, n - got, 0);
      if (r <= 0) return false;
      got += size_t(r);
    }
    return true;
  };
  // The server's ends are started by an accepting thread, as the server starts its
  // workers; the client's ends by this thread.
  std::vector<std::thread> serverEnds;
  std::thread acceptor([&] {
    for (int i = 0; i < pairs; ++i) {
      int s = accept(lfd, nullptr, nullptr);
      noDelay(s);
      serverEnds.emplace_back([&, fd = s, z = open()] {
        uint8_t req[HEADER_SIZE], msg[HEADER_SIZE + kSmall];
        while (get(z, fd, req, HEADER_SIZE)) {
          size_t off = size_t(Header::from(req).i64(OFF_OFFSET));
          Header rep = Header(MSG_READ).setI32(4, int32_t(kSmall));
          std::memcpy(msg, rep.data(), HEADER_SIZE);
          std::memcpy(msg + HEADER_SIZE, data.data() + off, kSmall);
          if (!put(z, fd, msg, sizeof msg)) break;
        }
        transport::znetClose(z);
        close(fd);
      });
    }
  });
  std::vector<int> clientFds;
  for (int i = 0; i < pairs; ++i) clientFds.push_back(int(client::clientConnect("127.0.0.1", port, 2000)));
  acceptor.join();
  for (int i = 0; i < pairs; ++i) {
    // The client's end.
    ts.emplace_back([&, i, fd = clientFds[size_t(i)], z = open()] {
      uint8_t in[HEADER_SIZE + kSmall];
      long n = 0;
      size_t off = size_t(i) * 4096;
      while (!stop.load(std::memory_order_relaxed)) {
        Header req = Header(MSG_READ).setI32(OFF_COUNT, int32_t(kSmall)).setI64(OFF_OFFSET, int64_t(off));
        if (!put(z, fd, req.data(), HEADER_SIZE) || !get(z, fd, in, sizeof in)) break;
        off = (off + kSmall) % (data.size() - kSmall);
        ++n;
      }
      total += n;
      transport::znetClose(z);
      shutdown(fd, SHUT_WR);
      close(fd);
    });
  }
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(forSeconds));
  stop = true;
  for (auto& t : ts) t.join();
  for (auto& t : serverEnds) t.join();
  close(lfd);
  return seconds(Clock::now() - t0) / double(total.load());
}

// MSG_READ round trips of kSmall bytes through the server, `connections` at once;
// aggregate time per round trip. The clients connect and open the file one after another
// before the clock starts (the listen backlog is short).
double serverReads(int port, int connections, size_t fileSize, double forSeconds) {
  std::vector<std::unique_ptr<client::Client>> clients;
  std::vector<uint16_t> files;
  for (int i = 0; i < connections; ++i) {
    auto c = connectClient(port);
    if (!c) return 1e9;
    auto f = c->open("bench.dbf", fileio::OPEN_READ | fileio::SHARE_DENYNONE);
    if (!f.ok()) return 1e9;
    files.push_back(f.file);
    clients.push_back(std::move(c));
  }
  std::atomic<bool> stop{false};
  std::atomic<long> total{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  auto t0 = Clock::now();
  for (int i = 0; i < connections; ++i) {
    ts.emplace_back([&, i] {
      client::Client& c = *clients[size_t(i)];
      std::vector<uint8_t> out;
      long n = 0;
      size_t off = size_t(i) * 4096;
      while (!stop.load(std::memory_order_relaxed)) {
        auto r = c.read(files[size_t(i)], int32_t(kSmall), int64_t(off), out);
        if (!r.ok() || r.count != int32_t(kSmall)) {
          ++failures;
          break;
        }
        off = (off + kSmall) % (fileSize - kSmall);
        ++n;
      }
      total += n;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(forSeconds));
  stop = true;
  for (auto& t : ts) t.join();
  if (failures) std::printf("  (%d connections failed)\n", failures.load());
  return seconds(Clock::now() - t0) / double(total.load());
}

// ---- bulk ------------------------------------------------------------------------------

// Reads [from, to) of the bulk file through the server in 64 KiB reads, one after another
// (inFlight 1) or with several reads in flight; seconds taken.
double serverBulk(client::Client& c, uint16_t file, size_t from, size_t to, int inFlight) {
  std::vector<uint8_t> out;
  auto t0 = Clock::now();
  if (inFlight > 1) {
    auto r = c.readSpan(file, int64_t(from), int64_t(to - from), int32_t(kBulkChunk), inFlight,
                        [](const uint8_t*, size_t) { return true; });
    return r.ok() && r.bytes == int64_t(to - from) ? seconds(Clock::now() - t0) : 1e9;
  }
  for (size_t off = from; off < to; off += kBulkChunk) {
    auto r = c.read(file, int32_t(kBulkChunk), int64_t(off), out);
    if (!r.ok() || r.count != int32_t(kBulkChunk)) return 1e9;
  }
  return seconds(Clock::now() - t0);
}

// ---- memory per idle connection ------------------------------------------------------

long residentKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

struct Child {
  pid_t pid = -1;
  int port = 0;
  int control = -1;  // closing it ends the child
};

// Runs `serve` in a child process forked before this process starts any thread; serve
// returns the port it listens on, and the child lives until its control pipe closes.
std::vector<int> g_controls;  // control pipes of the children started so far

template <class F>
Child forkServer(F serve) {
  int portPipe[2], ctl[2];
  if (pipe(portPipe) != 0 || pipe(ctl) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(portPipe[0]);
    close(ctl[1]);
    for (int fd : g_controls) close(fd);  // or those children would never see their end
    int port = serve();
    (void)!write(portPipe[1], &port, sizeof port);
    char b;
    while (read(ctl[0], &b, 1) > 0) {
    }
    _exit(0);
  }
  close(portPipe[1]);
  close(ctl[0]);
  Child c;
  c.pid = pid;
  c.control = ctl[1];
  g_controls.push_back(ctl[1]);
  if (read(portPipe[0], &c.port, sizeof c.port) != sizeof c.port) c.port = 0;
  close(portPipe[0]);
  return c;
}

void endChild(Child& c) {
  close(c.control);
  waitpid(c.pid, nullptr, 0);
}

int serveNetio() {
  static Root root;
  Handle l = NETIO_MTSERVER(0, "127.0.0.1", root.path, RpcArg::flag(true), {kPassword, {}, {}});
  static Handle keep = l;
  return listenerPort(l);
}

// The least a thread-per-connection server can cost: one thread blocked in recv per
// accepted socket, nothing else.
int serveBare() {
  int port;
  int lfd = tcpListen(&port);
  std::thread([lfd] {
    for (;;) {
      int s = accept(lfd, nullptr, nullptr);
      if (s < 0) return;
      std::thread([s] {
        char b[64];
        while (recv(s, b, sizeof b, 0) > 0) {
        }
        close(s);
      }).detach();
    }
  }).detach();
  return port;
}

double kibPerConnection(Child& child, bool login) {
  long before = residentKiB(child.pid);
  std::vector<std::unique_ptr<client::Client>> clients;
  std::vector<int> bare;
  for (int i = 0; i < kIdle; ++i) {
    if (login) {
      auto c = connectClient(child.port);
      if (!c) return -1;
      clients.push_back(std::move(c));
    } else {
      bare.push_back(int(client::clientConnect("127.0.0.1", child.port, 2000)));
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long after = residentKiB(child.pid);
  for (int fd : bare) close(fd);
  return double(after - before) / kIdle;
}

}  // namespace

int main(int argc, char** argv) {
  // Items to run: all, or those named on the command line (1 to 4).
  auto wanted = [&](int item) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i)
      if (std::atoi(argv[i]) == item) return true;
    return false;
  };
  // Children first, while this process has no thread yet.
  Child netioChild = forkServer(serveNetio);
  Child bareChild = forkServer(serveBare);

  Root root;
  const size_t smallFile = size_t(8) << 20;
  const std::string small = dbfRecords(smallFile, 1);
  {
    std::ofstream(root.path + "bench.dbf", std::ios::binary).write(small.data(), std::streamsize(small.size()));
  }
  Handle server = NETIO_MTSERVER(0, "127.0.0.1", root.path, RpcArg::flag(true), {kPassword, {}, {}});
  int port = listenerPort(server);
  const double run = 0.6;

  std::printf("netio benchmark (level -1, encrypted)\n");
  // The machine may be shared: each figure is the best of five interleaved rounds.
  for (int conns : {1, kConnections}) {
    if (!wanted(conns == 1 ? 1 : 2)) continue;
    double trip = 1e9, tcp = 1e9, withStream = 1e9;
    for (int round = 0; round < 5; ++round) {
      trip = std::min(trip, serverReads(port, conns, smallFile, run));
      tcp = std::min(tcp, pingPong(conns, false, small, run));
      withStream = std::min(withStream, pingPong(conns, true, small, run));
    }
    // The stream's own cost is what the keyed ping-pong takes beyond the plain one.
    double stream = withStream - tcp;
    double parts = tcp + stream;
    std::printf("%d. 512-byte reads, %d connection%s: %.0f trips/s (%.2f us each); parts: raw tcp %.2f us + stream %.2f us = %.2f us (%.0f trips/s); ratio %.3f (target <= 1.15)\n",
                conns == 1 ? 1 : 2, conns, conns == 1 ? "" : "s, aggregate", 1 / trip, trip * 1e6,
                tcp * 1e6, stream * 1e6, parts * 1e6, 1 / parts, trip / parts);
  }
  if (wanted(3)) {
    std::string bulk = dbfRecords(kBulkFile, 2);
    {
      std::ofstream(root.path + "bulk.dbf", std::ios::binary).write(bulk.data(), std::streamsize(bulk.size()));
    }
    // Quarter by quarter, the server and the stream alone in turn, so that whatever else
    // the machine does weighs on both alike.
    client::Client c;
    auto f = c.connect(clientOptions(port))
                 ? c.open("bulk.dbf", fileio::OPEN_READ | fileio::SHARE_DENYNONE)
                 : client::OpenResult{0, -1};
    StreamPipe pipe;
    double serverTime = 0, pipelinedTime = 0, streamTime = 0;
    const size_t quarter = kBulkFile / 4;
    for (size_t from = 0; from < kBulkFile; from += quarter) {
      serverTime += f.ok() ? serverBulk(c, f.file, from, from + quarter, 1) : 1e9;
      pipelinedTime += f.ok() ? serverBulk(c, f.file, from, from + quarter, 2) : 1e9;
      streamTime += pipe.run(bulk, from, from + quarter, kBulkChunk);
    }
    double viaServer = double(kBulkFile) / serverTime / 1e6;
    double pipelined = double(kBulkFile) / pipelinedTime / 1e6;
    double streamOnly = double(kBulkFile) / streamTime / 1e6;
    // One read at a time, the client inflates a reply while the server waits for the next
    // request; the stream alone overlaps the two ends, as two reads in flight do.
    std::printf("3. bulk read of 256 MiB in 64 KiB reads: %.1f MB/s; stream alone %.1f MB/s; ratio %.3f (target >= 0.8)\n",
                viaServer, streamOnly, viaServer / streamOnly);
    std::printf("3b. bulk read, two 64 KiB reads in flight: %.1f MB/s; stream alone %.1f MB/s; ratio %.3f\n",
                pipelined, streamOnly, pipelined / streamOnly);
  }
  if (wanted(4)) {
    double netio = kibPerConnection(netioChild, true);
    double bare = kibPerConnection(bareChild, false);
    std::printf("4. resident memory per idle logged-in connection (%d open): %.1f KiB (target <= 400); bare thread-per-connection server %.1f KiB; ratio %.2f\n",
                kIdle, netio, bare, netio / bare);
  }
  endChild(netioChild);
  endChild(bareChild);
  NETIO_SERVERSTOP(server);
  return 0;
}
