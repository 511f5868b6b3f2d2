// Soak under faults. 200 client threads work against one server over encrypted streams on
// 127.0.0.1 for a set time (ZR_SOAK_SECONDS, default 30). Each runs sessions one after the
// other, chosen at random:
//   - ordinary sessions of random mixed requests (opens, reads, writes, locks, lock tests,
//     sizes, procedure calls, push streams), every reply checked against what the client
//     knows the answer must be;
//   - sessions that vanish mid-request (a header and part of its payload, then the socket
//     is closed);
//   - sessions that send garbage, before or after logging in;
//   - sessions that lock a range of the shared file and vanish holding it; the same client
//     then locks that range again, which only succeeds once the server released it.
// Afterwards every lock of the shared file can be taken at once, the server's threads and
// descriptors are back to their count before the run, the heap holds no more than 10% over
// what it held before and resident memory is back within 10% plus the allocator's slack
// (both in builds without a sanitizer, whose own bookkeeping holds freed memory), and a
// fresh client is served.
#include <dirent.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include "client/rpc_client.h"
#include "fileio/fs.h"
#include "netio/rpc.h"
#include "serial/procs_registry.h"
#include "tests/netio_test_util.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZR_SOAK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZR_SOAK_SANITIZED 1
#endif
#endif

namespace zr::netio::testing {
namespace {

using client::Client;
using serial::Value;
using namespace zr::fileio;
using namespace std::chrono_literals;

constexpr int CLIENTS = 200;
constexpr int RECORD = 32;
constexpr int RECORDS = 16;
constexpr int64_t LOCK_SPAN = 10;  // each client's own range of the shared file
constexpr char SHARED_FILE[] = "SHARED.DAT";

int soakSeconds() {
  const char* s = std::getenv("ZR_SOAK_SECONDS");
  int n = s ? std::atoi(s) : 0;
  return n > 0 ? n : 30;
}

int fdCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n - 1;  // the directory stream's own
}

struct Tally {
  std::atomic<long> requests{0};  // requests answered as they must be
  std::atomic<long> wrong{0};     // replies that were not
  std::atomic<long> sessions{0};
  std::atomic<long> vanishedMidRequest{0};
  std::atomic<long> garbage{0};
  std::atomic<long> lockAndVanish{0};
  std::atomic<long> connectRetries{0};
  std::mutex mutex;
  std::vector<std::string> firstWrong;
  void bad(int id, const std::string& what) {
    ++wrong;
    std::lock_guard lock(mutex);
    if (firstWrong.size() < 10) firstWrong.push_back("client " + std::to_string(id) + ": " + what);
  }
};

// (handle, stream id, items): pushes every item on the stream during the call and returns
// the stream id, so that the stream stays until the client closes it.
serial::ProcOutcome pushProcedure(std::span<Value> args) {
  Handle h = args.size() > 0 ? rpcHandleOf(args[0]) : Handle();
  int32_t id = args.size() > 1 ? int32_t(args[1].asInteger()) : 0;
  if (args.size() > 2)
    for (size_t i = 0; i < args[2].size(); ++i) NETIO_SRVSENDITEM(h, id, args[2].at(i));
  return Value::integer(id);
}

void registerProcedures() {
  static std::once_flag once;
  std::call_once(once, [] {
    rpcInstall();
    serial::procRegister("SOAK_ECHO", [](std::span<Value> a) -> serial::ProcOutcome {
      return Value::array(std::span<const Value>(a.data(), a.size()));
    });
    serial::procRegister("SOAK_PUSH", &pushProcedure);
  });
}

class Soaker {
 public:
  Soaker(const Server& server, int id, unsigned seed) : server_(server), id_(id), rng_(seed) {}

  void run(Tally& tally, std::chrono::steady_clock::time_point end) {
    tally_ = &tally;
    while (std::chrono::steady_clock::now() < end) {
      ++tally_->sessions;
      switch (rng_() % 10) {
        case 0:
          vanishMidRequest();
          break;
        case 1:
          sendGarbage();
          break;
        case 2:
          lockAndVanish();
          break;
        default:
          ordinarySession(1 + int(rng_() % 40));
          break;
      }
    }
  }

 private:
  void expect(bool ok, const char* what) {
    if (ok)
      ++tally_->requests;
    else
      tally_->bad(id_, what);
  }

  // The listen backlog is short (10), so while 200 clients connect at once some
  // connection attempts time out: like a real client, try again a few times.
  bool login(Client& c) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (c.connect(server_.options())) return true;
      ++tally_->connectRetries;
    }
    tally_->bad(id_, "login failed five times");
    return false;
  }

  std::string ownFile() const { return "C" + std::to_string(id_) + ".DAT"; }

  void ordinarySession(int requests) {
    Client c;
    if (!login(c)) return;
    auto own = c.open(ownFile(), OPEN_READWRITE | SHARE_DENYNONE | OPEN_APPEND);
    expect(own.ok(), "open own file");
    if (!own.ok()) return;
    auto shared = c.open(SHARED_FILE, OPEN_READWRITE | SHARE_DENYNONE | OPEN_APPEND);
    expect(shared.ok(), "open shared file");
    if (!shared.ok()) return;
    std::vector<uint8_t> out;
    for (int k = 0; k < requests && c.connected(); ++k) {
      const int64_t at = int64_t(rng_() % RECORDS) * RECORD;
      switch (rng_() % 8) {
        case 0: {
          std::string data = pattern(RECORD, rng_());
          auto w = c.write(own.file, data.data(), RECORD, at);
          expect(w.ok() && w.count == RECORD && w.fileError == 0, "write");
          shadow_.resize(std::max(shadow_.size(), size_t(at + RECORD)), '\0');
          shadow_.replace(size_t(at), RECORD, data);
          break;
        }
        case 1: {
          auto r = c.read(own.file, RECORD, at, out);
          const int64_t expectCount = std::clamp<int64_t>(int64_t(shadow_.size()) - at, 0, RECORD);
          expect(r.ok() && r.count == expectCount &&
                     std::string(out.begin(), out.end()) ==
                         (expectCount > 0 ? shadow_.substr(size_t(at), size_t(expectCount)) : ""),
                 "read back");
          break;
        }
        case 2: {
          auto s = c.size(own.file);
          expect(s.ok() && s.size == int64_t(shadow_.size()), "size");
          break;
        }
        case 3: {
          // Its own range of the shared file: free for this client, seen as held by a
          // second open, and free again once released.
          const int64_t start = int64_t(id_) * LOCK_SPAN;
          expect(c.lock(shared.file, start, LOCK_SPAN, LOCK_ACQUIRE).ok(), "lock own range");
          expect(c.lockTest(own.file, 0, 1, LOCK_ACQUIRE).result == 0, "lock test other file");
          auto again = c.open(SHARED_FILE, OPEN_READWRITE | SHARE_DENYNONE);
          expect(again.ok(), "second open");
          if (again.ok()) {
            expect(c.lockTest(again.file, start, LOCK_SPAN, LOCK_ACQUIRE).result == 1,
                   "held range tests as held");
            expect(c.closeFile(again.file).ok(), "close second open");
          }
          expect(c.unlock(shared.file, start, LOCK_SPAN, LOCK_RELEASE).ok(), "unlock");
          break;
        }
        case 4: {
          Value args[] = {Value::integer(id_), Value::string(pattern(1 + rng_() % 200, rng_())),
                          Value::array({Value::logical(true), Value::number(2.5, 8, 2)})};
          auto r = client::funcCall(c, "SOAK_ECHO", args);
          expect(r.ok() && r.value == Value::array(args), "procedure call echo");
          break;
        }
        case 5: {
          const int32_t stream = 1 + int32_t(rng_() % 1000);
          Value items = Value::array();
          const int n = 1 + int(rng_() % 5);
          for (int i = 0; i < n; ++i) items.append(Value::string(pattern(1 + rng_() % 64, rng_())));
          Value args[] = {items};
          std::vector<client::Push> pushes;
          auto r = client::funcStream(c, "SOAK_PUSH", stream, MSG_PUSH_ITEM, args,
                                      [&](client::Push&& p) { pushes.push_back(std::move(p)); });
          bool same = r.ok() && r.kept && pushes.size() == size_t(n);
          for (size_t i = 0; same && i < pushes.size(); ++i)
            same =
                pushes[i].valid && pushes[i].streamId == stream && pushes[i].value == items.at(i);
          expect(same, "push stream items");
          expect(c.closeStream(stream).ok(), "close push stream");
          break;
        }
        case 6:
          expect(c.exists(ownFile()).ok(), "exists");
          expect(c.exists("NO-SUCH.DAT").error == ERR_FILE_OP_FAILED, "missing file");
          break;
        case 7:
          expect(c.commit(own.file).ok(), "commit");
          break;
      }
    }
    if (rng_() % 2) {  // leave tidily, or let closing the connection close the files
      expect(c.closeFile(shared.file).ok(), "close shared");
      expect(c.closeFile(own.file).ok(), "close own");
    }
  }

  void vanishMidRequest() {
    Client c;
    if (!login(c)) return;
    ++tally_->vanishedMidRequest;
    std::string part = pattern(1 + rng_() % 300, rng_());
    Header h;
    switch (rng_() % 3) {
      case 0:  // a write announcing more than is sent
        h = Header(MSG_WRITE).setU16(OFF_FILE, 0).setI32(OFF_COUNT, 5000);
        break;
      case 1:  // a procedure call cut short
        h = Header(MSG_FUNC_CALL).setI32(OFF_PROCLEN, 4000);
        part = "SOAK_ECHO" + std::string(1, '\0') + part;
        break;
      default:  // half a header
        part.clear();
        break;
    }
    std::string bytes(reinterpret_cast<const char*>(h.data()), HEADER_SIZE);
    if (part.empty()) bytes.resize(HEADER_SIZE / 2);
    c.sendRaw(bytes.data(), bytes.size());
    if (!part.empty()) c.sendRaw(part.data(), part.size());
    c.close();
  }

  void sendGarbage() {
    ++tally_->garbage;
    std::string junk = pattern(1 + rng_() % 2000, rng_());
    if (rng_() % 2) {  // before any login: bytes that are not even a stream
      transport::SocketHandle s = client::clientConnect("127.0.0.1", server_.port(), 5000);
      if (s == transport::kNoSocket) {
        ++tally_->connectRetries;  // the backlog was full; garbage for another time
        return;
      }
      ::send(int(s), junk.data(), junk.size(), MSG_NOSIGNAL);
      transport::socketClose(s);
      return;
    }
    Client c;
    if (!login(c)) return;
    c.sendRaw(junk.data(), junk.size());
    c.anythingWithin(50);
    c.close();
  }

  void lockAndVanish() {
    const int64_t start = int64_t(id_) * LOCK_SPAN;
    {
      Client c;
      if (!login(c)) return;
      auto f = c.open(SHARED_FILE, OPEN_READWRITE | SHARE_DENYNONE | OPEN_APPEND);
      expect(f.ok(), "open shared file");
      if (!f.ok()) return;
      expect(c.lock(f.file, start, LOCK_SPAN, LOCK_ACQUIRE).ok(), "lock before vanishing");
      ++tally_->lockAndVanish;
      c.close();  // no unlock, no close: the server must release it
    }
    Client c;
    if (!login(c)) return;
    auto f = c.open(SHARED_FILE, OPEN_READWRITE | SHARE_DENYNONE | OPEN_APPEND);
    expect(f.ok(), "open shared file again");
    if (!f.ok()) return;
    bool locked =
        eventually([&] { return c.lock(f.file, start, LOCK_SPAN, LOCK_ACQUIRE).ok(); }, 10s);
    expect(locked, "range released after its holder vanished");
    if (locked) expect(c.unlock(f.file, start, LOCK_SPAN, LOCK_RELEASE).ok(), "unlock");
  }

  const Server& server_;
  Tally* tally_ = nullptr;
  const int id_;
  std::mt19937 rng_;
  std::string shadow_;  // what this client's own file holds
};

struct Memory {
  long heapKiB = 0;      // bytes the allocator has handed out and not got back
  long residentKiB = 0;  // resident anonymous pages (heap and stacks)
};

// Measured after the allocator has handed back what it can. Pages of the program's code and
// libraries count in the total resident size too, and they grow as code runs for the first
// time (a failure report, say): they say nothing about memory kept, so only anonymous pages
// are compared.
Memory memoryNow() {
  malloc_trim(0);
  Memory m;
  struct mallinfo2 mi = mallinfo2();
  m.heapKiB = long((mi.uordblks + mi.hblkhd) / 1024);
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "RssAnon: %ld", &m.residentKiB) == 1) break;
    std::fclose(f);
  }
  return m;
}

// Free pages that the allocator keeps in the arenas of the threads that have come and gone
// (it cannot hand them back while a live block sits above them), and the stacks the thread
// library keeps for reuse: 0.3 to 1.5 MiB that move from run to run whatever was served.
// Leaks show in the heap figure, which has no slack.
constexpr long ALLOCATOR_SLACK_KIB = 2048;

TEST(Soak, TwoHundredClientsUnderFaults) {
  registerProcedures();
  Server server(Mode::Encrypted, RpcArg::flag(true));
  ASSERT_TRUE(server.listener());
  const int idle = threadCount();

  // A first round of the same load, so that what the system keeps once it has served
  // 200 clients at once (thread stacks and allocator arenas it reuses, per-thread state)
  // is in the baseline; the run after it must then leave nothing more behind.
  std::vector<std::unique_ptr<Soaker>> soakers;
  for (int i = 0; i < CLIENTS; ++i)
    soakers.push_back(std::make_unique<Soaker>(server, i, 1000u + unsigned(i)));
  auto round = [&](Tally& tally, std::chrono::milliseconds length) {
    const auto end = std::chrono::steady_clock::now() + length;
    std::vector<std::thread> threads;
    for (auto& s : soakers) threads.emplace_back([&tally, &s, end] { s->run(tally, end); });
    for (auto& t : threads) t.join();
  };
  {
    Tally warm;
    round(warm, 3s);
    ASSERT_EQ(warm.wrong.load(), 0);
  }
  ASSERT_TRUE(eventually([&] { return threadCount() == idle; }, 15s)) << threadCount();
  const int fdsBefore = fdCount();
  const int threadsBefore = threadCount();
  const Memory before = memoryNow();

  Tally tally;
  round(tally, std::chrono::seconds(soakSeconds()));
  EXPECT_EQ(tally.wrong.load(), 0);
  for (const auto& w : tally.firstWrong) ADD_FAILURE() << w;

  // Every client range of the shared file, and the rest of it, can be locked at once.
  Client fresh;
  ASSERT_TRUE(fresh.connect(server.options())) << "a fresh client is not served";
  auto f = fresh.open(SHARED_FILE, OPEN_READWRITE | SHARE_DENYNONE);
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(eventually(
      [&] { return fresh.lock(f.file, 0, (CLIENTS + 1) * LOCK_SPAN, LOCK_ACQUIRE).ok(); }, 10s))
      << "a lock outlived its connection";
  EXPECT_TRUE(fresh.unlock(f.file, 0, (CLIENTS + 1) * LOCK_SPAN, LOCK_RELEASE).ok());
  Value args[] = {Value::string("still here")};
  EXPECT_EQ(client::funcCall(fresh, "SOAK_ECHO", args).value, Value::array(args));
  fresh.close();

  EXPECT_TRUE(eventually([&] { return threadCount() == threadsBefore; }, 15s))
      << threadCount() << " threads, " << threadsBefore << " before";
  EXPECT_TRUE(eventually([&] { return fdCount() == fdsBefore; }, 15s))
      << fdCount() << " descriptors, " << fdsBefore << " before";
  const Memory after = memoryNow();

  std::printf(
      "soak: %d clients, %d s: %ld requests answered right, %ld wrong; %ld sessions; faults "
      "injected: %ld vanished mid-request, %ld sent garbage, %ld vanished holding a lock; "
      "%ld connection attempts repeated\n"
      "soak: descriptors %d before, %d after; threads %d before, %d after; heap in use %ld KiB "
      "before, %ld KiB after; resident anonymous memory %ld KiB before, %ld KiB after (total "
      "resident %ld KiB)\n",
      CLIENTS, soakSeconds(), tally.requests.load(), tally.wrong.load(), tally.sessions.load(),
      tally.vanishedMidRequest.load(), tally.garbage.load(), tally.lockAndVanish.load(),
      tally.connectRetries.load(), fdsBefore, fdCount(), threadsBefore, threadCount(),
      before.heapKiB, after.heapKiB, before.residentKiB, after.residentKiB, residentKiB());
#ifndef ZR_SOAK_SANITIZED
  EXPECT_LE(after.heapKiB, before.heapKiB + before.heapKiB / 10) << "the heap kept memory";
  EXPECT_LE(after.residentKiB, before.residentKiB + before.residentKiB / 10 + ALLOCATOR_SLACK_KIB)
      << "resident memory did not come back";
#endif
  EXPECT_GT(tally.requests.load(), long(CLIENTS));
  EXPECT_GT(tally.lockAndVanish.load(), 0);
}

}  // namespace
}  // namespace zr::netio::testing
