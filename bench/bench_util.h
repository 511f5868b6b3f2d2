// What the remote file service benchmarks share: a temporary root folder, the port a
// listener got, logged-in clients, plain TCP sockets on 127.0.0.1 and table-like test data.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "netio/consrv.h"
#include "netio/netio.h"
#include "netio/protocol.h"
#include "transport/znet.h"

namespace zr::bench {

using Clock = std::chrono::steady_clock;

inline const std::string kPassword = "bench-password";

// The value of a command-line argument "KEY=VALUE" given KEY= ("--port="), else null.
inline const char* optionValue(const char* arg, const char* key) {
  const size_t n = std::strlen(key);
  return std::strncmp(arg, key, n) == 0 ? arg + n : nullptr;
}

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A fresh folder under the system's temporary folder, removed with everything in it at the
// end; `path` ends with a separator.
struct Root {
  std::string path;
  explicit Root(const char* prefix = "netio-bench") {
    std::string t = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!mkdtemp(t.data())) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    path = t + "/";
  }
  ~Root() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;
};

// The port a listener handle is bound to.
inline int listenerPort(const netio::Handle& h) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(int(h.listener()->socket.load()), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Client options for a server of this process: the benchmarks' password, level -1.
inline client::ClientOptions clientOptions(int port, int64_t timeoutMs = -1) {
  client::ClientOptions o;
  o.port = port;
  o.password = kPassword;
  o.timeoutMs = timeoutMs;
  return o;
}

// A logged-in client, or null when the connection or the login failed.
inline std::unique_ptr<client::Client> connectClient(int port, int64_t timeoutMs = -1) {
  auto c = std::make_unique<client::Client>();
  if (!c->connect(clientOptions(port, timeoutMs))) return nullptr;
  return c;
}

// A listening TCP socket on 127.0.0.1 at a port the system picks (stored in *port).
inline int tcpListen(int* port, int backlog = 64) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

inline void noDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Table-like data: fixed 128-byte records of text and number fields, as the server's
// clients store them (it compresses about as well as their files do).
inline std::string dbfRecords(size_t bytes, unsigned seed) {
  static const char* names[] = {"SILVA", "SANTOS", "OLIVEIRA", "SOUZA", "PEREIRA", "COSTA",
                                "RODRIGUES", "ALMEIDA", "NASCIMENTO", "LIMA", "ARAUJO", "FERREIRA"};
  static const char* cities[] = {"SAO PAULO", "RIO DE JANEIRO", "BELO HORIZONTE", "CURITIBA",
                                 "SALVADOR", "RECIFE", "PORTO ALEGRE", "FORTALEZA"};
  std::mt19937 rng(seed);
  std::string out;
  out.reserve(bytes + 128);
  char rec[129];
  while (out.size() < bytes) {
    std::snprintf(rec, sizeof rec, " %-30s%-20s%10u%12.2f%04u%02u%02u%-40s%06u",
                  names[rng() % 12], cities[rng() % 8], unsigned(rng() % 1000000000),
                  double(rng() % 10000000) / 100.0, unsigned(1990 + rng() % 35), unsigned(1 + rng() % 12),
                  unsigned(1 + rng() % 28), (rng() % 3) ? "" : "OBSERVACAO DO CLIENTE", unsigned(rng() % 999999));
    out.append(rec, 128);
  }
  out.resize(bytes);
  return out;
}

// Runs op(worker) in a loop on n threads that start together, for about `secs` seconds;
// returns the operations completed per second within that time, all threads together. A
// worker whose operation fails stops (its connection may be gone).
template <class Op>
double timed(int n, double secs, Op&& op) {
  std::atomic<bool> go{false}, stop{false};
  std::atomic<int> ready{0};
  std::atomic<long> total{0};
  std::vector<std::thread> ts;
  ts.reserve(size_t(n));
  for (int i = 0; i < n; ++i) {
    ts.emplace_back([&, i] {
      ++ready;
      go.wait(false);
      long done = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!op(i)) break;
        if (!stop.load(std::memory_order_relaxed)) ++done;
      }
      total += done;
    });
  }
  while (ready.load() < n) std::this_thread::yield();
  auto t0 = Clock::now();
  go = true;
  go.notify_all();
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  stop = true;
  auto t1 = Clock::now();
  for (auto& t : ts) t.join();
  return double(total.load()) / seconds(t1 - t0);
}

// The stream alone: the same bytes as bulk messages with their headers, written and
// flushed by one thread and read by another over TCP on 127.0.0.1, keyed with the
// benchmarks' password. The server's end sends read replies; the client's end sends write
// requests.
struct StreamPipe {
  enum class Direction { ReadReplies, WriteRequests };
  int lfd, c, s;
  transport::ZNetStream* w;
  transport::ZNetStream* r;
  StreamPipe() {
    int port;
    lfd = tcpListen(&port);
    c = int(client::clientConnect("127.0.0.1", port, 2000));
    s = accept(lfd, nullptr, nullptr);
    noDelay(s);
    w = transport::znetOpen(-1, 0);
    r = transport::znetOpen(-1, 0);
    transport::znetEncryptKey(w, kPassword.data(), kPassword.size());
    transport::znetEncryptKey(r, kPassword.data(), kPassword.size());
  }
  ~StreamPipe() {
    transport::znetClose(w);
    transport::znetClose(r);
    close(c);
    close(s);
    close(lfd);
  }
  StreamPipe(const StreamPipe&) = delete;
  StreamPipe& operator=(const StreamPipe&) = delete;

  // Sends data[from, to) in messages of `chunk` bytes; seconds taken until the last byte
  // was read.
  double run(const std::string& data, size_t from, size_t to, size_t chunk,
             Direction direction = Direction::ReadReplies) {
    using netio::Header;
    using netio::HEADER_SIZE;
    const bool requests = direction == Direction::WriteRequests;
    const int sender = requests ? c : s, receiver = requests ? s : c;
    auto t0 = Clock::now();
    std::thread writer([&] {
      std::vector<uint8_t> msg(HEADER_SIZE + chunk);
      for (size_t off = from; off < to; off += chunk) {
        Header h = requests ? Header(netio::MSG_WRITE)
                                  .setI32(netio::OFF_COUNT, int32_t(chunk))
                                  .setI64(netio::OFF_OFFSET, int64_t(off))
                            : Header(netio::MSG_READ).setI32(4, int32_t(chunk));
        std::memcpy(msg.data(), h.data(), HEADER_SIZE);
        std::memcpy(msg.data() + HEADER_SIZE, data.data() + off, chunk);
        transport::znetWrite(w, sender, msg.data(), int64_t(msg.size()), -1);
        transport::znetFlush(w, sender, -1);
      }
    });
    std::vector<uint8_t> in(HEADER_SIZE + chunk);
    const size_t want = (to - from) / chunk * (HEADER_SIZE + chunk);
    for (size_t total = 0; total < want;) {
      int64_t n = transport::znetRead(r, receiver, in.data(), int64_t(in.size()), -1);
      if (n <= 0) break;
      total += size_t(n);
    }
    writer.join();
    return seconds(Clock::now() - t0);
  }
};

}  // namespace zr::bench
