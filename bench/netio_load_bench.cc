// Request rates under load, with compression and encryption on (level -1, password):
// 512-byte MSG_READ, 512-byte MSG_WRITE, lock/unlock pairs (MSG_LOCK + MSG_UNLOCK, counted
// once) and trivial procedure calls (MSG_FUNC_CALL, a short string in and out) at several
// connection counts, each connection its own client thread; the aggregate rate of each
// against two baselines measured in the same run over the same number of connection pairs:
//  - a raw TCP ping-pong (plain bytes, no-delay, one thread per end) of exactly the bytes
//    the protocol exchanges for that kind of request;
//  - the same ping-pong with every message through keyed streams, each flushed, so what the
//    server adds beyond its stream stays visible.
// Server and baselines take turns in short rounds (the best of each kept), so whatever else
// the machine does weighs on all of them alike.
//
// And bulk writing: a file written in 64 KiB MSG_WRITEs against the stream alone carrying
// the same messages one way.
//
// Usage: netio_load_bench [--kinds=read,write,lock,call|none] [--conns=1,8,32,128]
//                         [--rounds=N] [--seconds=S] [--bulk-mib=N (0: none)]
// Lines: "load KIND N conns: R /s; raw tcp R /s; raw tcp+stream R /s; ratio ..." and
// "bulk write ...". A request that fails is reported and the program exits with status 1.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "client/client.h"
#include "client/rpc_client.h"
#include "fileio/fs.h"
#include "netio/netio.h"
#include "netio/protocol.h"
#include "netio/rpc.h"
#include "serial/procs_registry.h"
#include "transport/znet.h"

using namespace zr;
using namespace zr::netio;
using namespace zr::bench;
using serial::ProcOutcome;
using serial::Value;

namespace {

constexpr size_t kSmall = 512;
constexpr size_t kReadFile = size_t(8) << 20;   // shared by every reading connection
constexpr size_t kWriteSpan = size_t(256) << 10;  // each writing connection's own region
constexpr int64_t kLockLength = 16;
constexpr size_t kBulkChunk = 64 * 1024;
const char* const kProc = "BENCH_ECHO";

enum class Kind { Read, Write, Lock, Call };
constexpr Kind kKinds[] = {Kind::Read, Kind::Write, Kind::Lock, Kind::Call};

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Read: return "read";
    case Kind::Write: return "write";
    case Kind::Lock: return "lock";
    case Kind::Call: return "call";
  }
  return "?";
}

std::atomic<long> g_failures{0};

// Reports a failed request (the first few of them; all are counted).
void failed(const char* what, int connection, int32_t error, int32_t fileError = 0) {
  if (g_failures.fetch_add(1) < 5)
    std::fprintf(stderr, "netio_load_bench: %s failed on connection %d: error %d, file error %d\n",
                 what, connection, int(error), int(fileError));
}

// ---- the messages of one operation -----------------------------------------------------

// What one operation of a kind exchanges, request and reply in turn, as the bytes the
// protocol puts on the wire. Read and write carry table data from a moving offset, as the
// server's reads and the clients' writes do.
class Messages {
 public:
  struct Step {
    std::vector<uint8_t> request, reply;
  };

  Messages(Kind kind, const std::string& data, std::vector<Step> steps)
      : kind_(kind), data_(data), steps_(std::move(steps)) {}

  const std::vector<Step>& steps() const { return steps_; }

  // Request of step s for the operation at `offset`, in `out` (sized as the template).
  void request(size_t s, size_t offset, std::vector<uint8_t>& out) const {
    out = steps_[s].request;
    if (kind_ == Kind::Read || kind_ == Kind::Write) putI64(out.data() + OFF_OFFSET, int64_t(offset));
    if (kind_ == Kind::Write) std::memcpy(out.data() + HEADER_SIZE, data_.data() + offset, kSmall);
  }
  // Reply of step s to `request`, in `out`.
  void reply(size_t s, const uint8_t* request, std::vector<uint8_t>& out) const {
    out = steps_[s].reply;
    if (kind_ == Kind::Read) {
      size_t off = size_t(getI64(request + OFF_OFFSET)) % (data_.size() - kSmall);
      std::memcpy(out.data() + HEADER_SIZE, data_.data() + off, kSmall);
    }
  }
  // Offsets of a connection's successive operations.
  size_t firstOffset(int connection) const { return (size_t(connection) * 4096) % (data_.size() - kSmall); }
  size_t nextOffset(size_t offset) const { return (offset + kSmall) % (data_.size() - kSmall); }

  std::string describe() const {
    std::ostringstream o;
    for (size_t s = 0; s < steps_.size(); ++s)
      o << (s ? " then " : "") << "request " << steps_[s].request.size() << " B, reply "
        << steps_[s].reply.size() << " B";
    return o.str();
  }

 private:
  Kind kind_;
  const std::string& data_;
  std::vector<Step> steps_;
};

std::vector<uint8_t> bytesOf(const Header& h, std::span<const uint8_t> payload = {}) {
  std::vector<uint8_t> v(h.data(), h.data() + HEADER_SIZE);
  v.insert(v.end(), payload.begin(), payload.end());
  return v;
}

Header rangeRequest(uint32_t code, int64_t start, uint16_t mode) {
  return Header(code)
      .setI64(OFF_RANGE_START, start)
      .setI64(OFF_RANGE_LEN, kLockLength)
      .setU16(OFF_LOCKMODE, mode);
}

// The call's request payload (name, zero byte, serialized argument) and the reply payload
// the server really sends for it.
struct CallBytes {
  std::vector<uint8_t> request, reply;
};

Messages messagesFor(Kind kind, const std::string& data, const CallBytes& call) {
  std::vector<uint8_t> chunk(kSmall, 0);
  std::vector<Messages::Step> steps;
  switch (kind) {
    case Kind::Read:
      steps.push_back({bytesOf(Header(MSG_READ).setI32(OFF_COUNT, int32_t(kSmall))),
                       bytesOf(Header(MSG_READ).setI32(4, int32_t(kSmall)), chunk)});
      break;
    case Kind::Write:
      steps.push_back({bytesOf(Header(MSG_WRITE).setI32(OFF_COUNT, int32_t(kSmall)), chunk),
                       bytesOf(Header(MSG_WRITE).setI32(4, int32_t(kSmall)))});
      break;
    case Kind::Lock:
      steps.push_back({bytesOf(rangeRequest(MSG_LOCK, 0, fileio::LOCK_ACQUIRE)), bytesOf(Header(MSG_LOCK))});
      steps.push_back({bytesOf(rangeRequest(MSG_UNLOCK, 0, fileio::LOCK_RELEASE)), bytesOf(ackReply())});
      break;
    case Kind::Call:
      steps.push_back({bytesOf(Header(MSG_FUNC_CALL).setI32(OFF_PROCLEN, int32_t(call.request.size())), call.request),
                       bytesOf(Header(MSG_FUNC_CALL).setI32(4, int32_t(call.reply.size())), call.reply)});
      break;
  }
  return Messages(kind, data, std::move(steps));
}

// ---- baselines: ping-pong over TCP, plain or through keyed streams ---------------------

class PingPong {
 public:
  // `pairs` connected socket pairs; the server's end of each answers in a thread of its
  // own for as long as the set lives.
  PingPong(int pairs, bool withStream, const Messages& m) : m_(m), stream_(withStream) {
    int port;
    lfd_ = tcpListen(&port, pairs + 8);
    for (int i = 0; i < pairs; ++i) {
      auto p = std::make_unique<Pair>();
      p->c = int(client::clientConnect("127.0.0.1", port, 2000));
      p->s = accept(lfd_, nullptr, nullptr);
      if (p->c < 0 || p->s < 0) {
        std::fprintf(stderr, "netio_load_bench: baseline connection failed\n");
        std::exit(1);
      }
      noDelay(p->s);
      p->zc = open();
      p->zs = open();
      p->offset = m_.firstOffset(i);
      pairs_.push_back(std::move(p));
    }
    for (auto& p : pairs_) servers_.emplace_back([this, q = p.get()] { serve(*q); });
  }
  ~PingPong() {
    for (auto& p : pairs_) shutdown(p->c, SHUT_WR);  // the server's end sees the end
    for (auto& t : servers_) t.join();
    for (auto& p : pairs_) {
      transport::znetClose(p->zc);
      transport::znetClose(p->zs);
      close(p->c);
      close(p->s);
    }
    close(lfd_);
  }

  double rate(double secs) {
    return timed(int(pairs_.size()), secs, [this](int i) { return once(*pairs_[size_t(i)], i); });
  }

 private:
  struct Pair {
    int c = -1, s = -1;
    transport::ZNetStream* zc = nullptr;
    transport::ZNetStream* zs = nullptr;
    size_t offset = 0;
    std::vector<uint8_t> out, in;
  };

  transport::ZNetStream* open() {
    if (!stream_) return nullptr;
    transport::ZNetStream* z = transport::znetOpen(-1, 0);
    transport::znetEncryptKey(z, kPassword.data(), kPassword.size());
    return z;
  }
  static bool put(transport::ZNetStream* z, int fd, const std::vector<uint8_t>& b) {
    if (!z) return send(fd, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size());
    return transport::znetWrite(z, fd, b.data(), int64_t(b.size()), -1) == int64_t(b.size()) &&
           transport::znetFlush(z, fd, -1) == 0;
  }
  static bool get(transport::ZNetStream* z, int fd, std::vector<uint8_t>& b, size_t n) {
    b.resize(n);
    for (size_t got = 0; got < n;) {
      int64_t r = z ? transport::znetRead(z, fd, b.data() + got, int64_t(n - got), -1)
                    : recv(fd, b.data() + got, n - got, 0);
      if (r <= 0) return false;
      got += size_t(r);
    }
    return true;
  }

  void serve(Pair& p) {
    std::vector<uint8_t> req, rep;
    for (size_t s = 0;; s = (s + 1) % m_.steps().size()) {
      if (!get(p.zs, p.s, req, m_.steps()[s].request.size())) return;
      m_.reply(s, req.data(), rep);
      if (!put(p.zs, p.s, rep)) return;
    }
  }

  bool once(Pair& p, int i) {
    for (size_t s = 0; s < m_.steps().size(); ++s) {
      m_.request(s, p.offset, p.out);
      const auto& want = m_.steps()[s].reply;
      if (!put(p.zc, p.c, p.out) || !get(p.zc, p.c, p.in, want.size()) ||
          std::memcmp(p.in.data(), want.data(), 4) != 0) {
        failed("baseline exchange", i, 0);
        return false;
      }
    }
    p.offset = m_.nextOffset(p.offset);
    return true;
  }

  const Messages& m_;
  bool stream_;
  int lfd_ = -1;
  std::vector<std::unique_ptr<Pair>> pairs_;
  std::vector<std::thread> servers_;
};

// ---- the server ------------------------------------------------------------------------

class ServerLoad {
 public:
  // `connections` clients, connected and logged in one after another (the listen backlog
  // is short), each with the file its kind of request needs.
  ServerLoad(int port, const std::string& root, Kind kind, int connections, const Messages& m,
             const std::string& data)
      : kind_(kind), m_(m), data_(data), arg_{Value::string("ABC123.DBF")} {
    for (int i = 0; i < connections; ++i) {
      Conn c;
      c.client = connectClient(port);
      if (!c.client) {
        std::fprintf(stderr, "netio_load_bench: connection %d of %d failed\n", i + 1, connections);
        std::exit(1);
      }
      std::string name;
      uint16_t flags = fileio::OPEN_READWRITE | fileio::SHARE_DENYNONE;
      switch (kind) {
        case Kind::Read: name = "read.dbf", flags = fileio::OPEN_READ | fileio::SHARE_DENYNONE; break;
        case Kind::Write:
          name = "write" + std::to_string(i) + ".dbf";
          std::ofstream(root + name, std::ios::binary).write(data.data(), std::streamsize(kWriteSpan));
          break;
        case Kind::Lock: name = "lock.dbf"; break;  // one file, a range of its own per connection
        case Kind::Call: break;
      }
      if (!name.empty()) {
        client::OpenResult f = c.client->open(name, flags);
        if (!f.ok()) {
          std::fprintf(stderr, "netio_load_bench: open %s failed: %d\n", name.c_str(), int(f.error));
          std::exit(1);
        }
        c.file = f.file;
      }
      c.offset = kind == Kind::Write ? (size_t(i) * 4096) % (kWriteSpan - kSmall) : m.firstOffset(i);
      conns_.push_back(std::move(c));
    }
  }

  double rate(double secs) {
    return timed(int(conns_.size()), secs, [this](int i) { return once(conns_[size_t(i)], i); });
  }

 private:
  struct Conn {
    std::unique_ptr<client::Client> client;
    uint16_t file = 0;
    size_t offset = 0;
    std::vector<uint8_t> buf;
  };

  bool once(Conn& c, int i) {
    switch (kind_) {
      case Kind::Read: {
        client::IoResult r = c.client->read(c.file, int32_t(kSmall), int64_t(c.offset), c.buf);
        if (!r.ok() || r.count != int32_t(kSmall) || r.fileError != 0 ||
            std::memcmp(c.buf.data(), data_.data() + c.offset, kSmall) != 0) {
          failed("MSG_READ", i, r.error, r.fileError);
          return false;
        }
        c.offset = m_.nextOffset(c.offset);
        return true;
      }
      case Kind::Write: {
        client::IoResult r = c.client->write(c.file, data_.data() + c.offset, int32_t(kSmall), int64_t(c.offset));
        if (!r.ok() || r.count != int32_t(kSmall) || r.fileError != 0) {
          failed("MSG_WRITE", i, r.error, r.fileError);
          return false;
        }
        c.offset = (c.offset + kSmall) % (kWriteSpan - kSmall);
        return true;
      }
      case Kind::Lock: {
        const int64_t start = int64_t(i) * 64;
        client::Status l = c.client->lock(c.file, start, kLockLength, fileio::LOCK_ACQUIRE);
        if (!l.ok()) {
          failed("MSG_LOCK", i, l.error);
          return false;
        }
        client::Status u = c.client->unlock(c.file, start, kLockLength, fileio::LOCK_RELEASE);
        if (!u.ok()) {
          failed("MSG_UNLOCK", i, u.error);
          return false;
        }
        return true;
      }
      case Kind::Call: {
        client::CallResult r = client::funcCall(*c.client, kProc, arg_);
        if (!r.ok() || r.value.asString() != "ABC123.DBF") {
          failed("MSG_FUNC_CALL", i, r.error);
          return false;
        }
        return true;
      }
    }
    return false;
  }

  Kind kind_;
  const Messages& m_;
  const std::string& data_;
  const std::vector<Value> arg_;
  std::vector<Conn> conns_;
};

// The bytes of one call as a real client sends them and the server answers them.
CallBytes callBytes(int port) {
  CallBytes b;
  const std::vector<Value> arg = {Value::string("ABC123.DBF")};
  std::vector<uint8_t> args;
  if (!client::encodeArgs(arg, args)) std::exit(1);
  b.request.assign(kProc, kProc + std::strlen(kProc));
  b.request.push_back(0);
  b.request.insert(b.request.end(), args.begin(), args.end());
  auto c = connectClient(port);
  client::ProcResult r = c ? c->procedure(MSG_FUNC_CALL, kProc, args) : client::ProcResult{{}, -1};
  if (!r.ok() || r.result.empty()) {
    std::fprintf(stderr, "netio_load_bench: the procedure call failed: %d\n", int(r.error));
    std::exit(1);
  }
  b.reply = std::move(r.result);
  return b;
}

// ---- bulk write ------------------------------------------------------------------------

// Writes data[from, to) through the server in 64 KiB writes at the same offsets; seconds
// taken, or a negative number when a write failed.
double serverBulkWrite(client::Client& c, uint16_t file, const std::string& data, size_t from, size_t to) {
  auto t0 = Clock::now();
  for (size_t off = from; off < to; off += kBulkChunk) {
    client::IoResult r = c.write(file, data.data() + off, int32_t(kBulkChunk), int64_t(off));
    if (!r.ok() || r.count != int32_t(kBulkChunk) || r.fileError != 0) {
      failed("bulk MSG_WRITE", 0, r.error, r.fileError);
      return -1;
    }
  }
  return seconds(Clock::now() - t0);
}

void bulkWrite(int port, const std::string& root, size_t mib) {
  const size_t total = mib << 20;
  const std::string data = dbfRecords(total, 3);
  std::ofstream(root + "bulkw.dbf", std::ios::binary).flush();
  auto c = connectClient(port);
  client::OpenResult f = c ? c->open("bulkw.dbf", fileio::OPEN_READWRITE | fileio::SHARE_DENYNONE)
                           : client::OpenResult{0, -1};
  if (!f.ok()) {
    std::fprintf(stderr, "netio_load_bench: bulk file open failed: %d\n", int(f.error));
    std::exit(1);
  }
  StreamPipe pipe;
  // Quarter by quarter, the server and the stream alone in turn.
  double serverTime = 0, streamTime = 0;
  const size_t quarter = total / 4 / kBulkChunk * kBulkChunk;
  for (size_t from = 0; from + quarter <= total; from += quarter) {
    double t = serverBulkWrite(*c, f.file, data, from, from + quarter);
    if (t < 0) return;
    serverTime += t;
    streamTime += pipe.run(data, from, from + quarter, kBulkChunk, StreamPipe::Direction::WriteRequests);
  }
  const size_t written = quarter * 4;
  // What arrived must be what was sent.
  c->closeFile(f.file);
  std::ifstream in(root + "bulkw.dbf", std::ios::binary);
  std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (back.size() != written || std::memcmp(back.data(), data.data(), written) != 0) {
    failed("bulk write (file content differs)", 0, 0);
    return;
  }
  double viaServer = double(written) / serverTime / 1e6, streamOnly = double(written) / streamTime / 1e6;
  std::printf("bulk write %zu MiB in 64 KiB writes: %.1f MB/s; stream alone %.1f MB/s; ratio %.3f\n",
              written >> 20, viaServer, streamOnly, viaServer / streamOnly);
  std::fflush(stdout);
}

// ---- command line ----------------------------------------------------------------------

struct Options {
  std::vector<Kind> kinds{std::begin(kKinds), std::end(kKinds)};
  std::vector<int> conns{1, 8, 32, 128};
  int rounds = 3;
  double seconds = 0.3;
  size_t bulkMiB = 64;
};

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

[[noreturn]] void usage(const char* bad) {
  std::fprintf(stderr,
               "netio_load_bench: bad argument: %s\n"
               "usage: netio_load_bench [--kinds=read,write,lock,call|none] [--conns=1,8,32,128]\n"
               "                        [--rounds=N] [--seconds=S] [--bulk-mib=N]\n",
               bad);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    auto value = [&](const char* key) { return optionValue(argv[i], key); };
    char* end = nullptr;
    if (const char* v = value("--kinds=")) {
      o.kinds.clear();
      for (const std::string& k : split(v)) {
        if (k == "none") continue;
        auto it = std::find_if(std::begin(kKinds), std::end(kKinds), [&](Kind x) { return k == kindName(x); });
        if (it == std::end(kKinds)) usage(argv[i]);
        o.kinds.push_back(*it);
      }
    } else if (const char* v = value("--conns=")) {
      o.conns.clear();
      for (const std::string& n : split(v)) {
        long c = std::strtol(n.c_str(), &end, 10);
        if (*end || c < 1 || c > 1000) usage(argv[i]);
        o.conns.push_back(int(c));
      }
    } else if (const char* v = value("--rounds=")) {
      o.rounds = int(std::strtol(v, &end, 10));
      if (*end || o.rounds < 1) usage(argv[i]);
    } else if (const char* v = value("--seconds=")) {
      o.seconds = std::strtod(v, &end);
      if (*end || o.seconds <= 0) usage(argv[i]);
    } else if (const char* v = value("--bulk-mib=")) {
      o.bulkMiB = size_t(std::strtoul(v, &end, 10));
      if (*end || o.bulkMiB > 1024) usage(argv[i]);
    } else {
      usage(argv[i]);
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse(argc, argv);
  // Up to three sockets per connection pair at 128 connections and more for the sets
  // being torn down: ask for as many descriptors as allowed.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }

  rpcInstall();
  serial::procRegister(kProc, [](std::span<Value> a) -> ProcOutcome {
    return a.empty() ? Value::string("") : a[0];
  });
  Root root("netio-load-bench");
  const std::string data = dbfRecords(kReadFile, 1);
  std::ofstream(root.path + "read.dbf", std::ios::binary).write(data.data(), std::streamsize(data.size()));
  std::ofstream(root.path + "lock.dbf", std::ios::binary).write(data.data(), 64 * 1024);
  Handle server = NETIO_MTSERVER(0, "127.0.0.1", root.path, RpcArg::flag(true), {kPassword, {}, {}});
  if (!server) {
    std::fprintf(stderr, "netio_load_bench: the server did not start\n");
    return 1;
  }
  const int port = listenerPort(server);
  const CallBytes call = callBytes(port);

  std::printf("netio load benchmark (level -1, encrypted; best of %d rounds of %.2f s)\n", opt.rounds, opt.seconds);
  for (Kind kind : opt.kinds) {
    const Messages m = messagesFor(kind, data, call);
    std::printf("sizes %s: %s\n", kindName(kind), m.describe().c_str());
    for (int conns : opt.conns) {
      std::fprintf(stderr, "netio_load_bench: %s at %d connection%s\n", kindName(kind), conns, conns == 1 ? "" : "s");
      double srv = 0, tcp = 0, str = 0;
      {
        ServerLoad load(port, root.path, kind, conns, m, data);
        PingPong plain(conns, false, m);
        PingPong streamed(conns, true, m);
        for (int r = 0; r < opt.rounds && g_failures == 0; ++r) {
          srv = std::max(srv, load.rate(opt.seconds));
          tcp = std::max(tcp, plain.rate(opt.seconds));
          str = std::max(str, streamed.rate(opt.seconds));
        }
      }
      if (g_failures) {
        std::printf("load %s %d conns: failed (%ld requests failed)\n", kindName(kind), conns, g_failures.load());
        return 1;
      }
      std::printf("load %s %d conns: %.0f /s; raw tcp %.0f /s; raw tcp+stream %.0f /s; ratio %.3f (raw tcp) %.3f (raw tcp+stream)\n",
                  kindName(kind), conns, srv, tcp, str, srv / tcp, srv / str);
      std::fflush(stdout);
    }
  }
  if (opt.bulkMiB > 0) {
    std::fprintf(stderr, "netio_load_bench: bulk write of %zu MiB\n", opt.bulkMiB);
    bulkWrite(port, root.path, opt.bulkMiB);
  }
  NETIO_SERVERSTOP(server);
  if (g_failures) {
    std::printf("failed: %ld requests failed\n", g_failures.load());
    return 1;
  }
  return 0;
}
