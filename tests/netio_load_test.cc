// Load: 500 concurrent clients, each sending 1000 mixed requests over encrypted streams;
// every reply must be right, and the server's threads must go back to their idle count
// once the clients have gone.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>

#include "fileio/fs.h"
#include "tests/netio_test_util.h"

namespace zr::netio::testing {
namespace {

using client::Client;
using namespace zr::fileio;
using namespace std::chrono_literals;

constexpr int CLIENTS = 500;
constexpr int REQUESTS = 1000;  // per client
constexpr int RECORD = 64;
constexpr int RECORDS = 50;

// One client's session of exactly REQUESTS requests; returns how many replies were right.
int session(Client& c, int id) {
  if (!c.connected()) return 0;

  int sent = 0, right = 0;
  auto check = [&](bool ok) {
    ++sent;
    right += ok;
  };
  const std::string name = "c" + std::to_string(id) + ".dbf";
  auto o = c.open(name, OPEN_READWRITE | SHARE_DENYNONE | OPEN_APPEND);
  check(o.ok());
  std::string shadow(RECORD * RECORDS, '\0');  // what the file must hold
  int64_t end = 0;                              // and its length
  std::vector<uint8_t> out;
  for (int k = 0; sent < REQUESTS - 1; ++k) {
    int rec = (k * 7 + id) % RECORDS;
    int64_t at = int64_t(rec) * RECORD;
    switch (k % 6) {
      case 0: {
        std::string data = pattern(RECORD, unsigned(id * REQUESTS + k));
        auto w = c.write(o.file, data.data(), RECORD, at);
        check(w.ok() && w.count == RECORD && w.fileError == 0);
        shadow.replace(size_t(at), RECORD, data);
        end = std::max(end, at + RECORD);
        break;
      }
      case 1: {
        auto r = c.read(o.file, RECORD, at, out);
        int64_t expect = std::clamp<int64_t>(end - at, 0, RECORD);
        check(r.ok() && r.count == expect && out.size() == size_t(expect) &&
              std::string(out.begin(), out.end()) == shadow.substr(size_t(at), size_t(expect)));
        break;
      }
      case 2: {
        int64_t lockAt = 100000 + rec;
        check(c.lock(o.file, lockAt, 1, LOCK_ACQUIRE).ok());
        check(c.lockTest(o.file, lockAt, 1, LOCK_ACQUIRE).result == 1);
        check(c.unlock(o.file, lockAt, 1, LOCK_RELEASE).ok());
        auto t = c.lockTest(o.file, lockAt, 1, LOCK_ACQUIRE);
        check(t.ok() && t.result == 0);
        break;
      }
      case 3:
        check(c.exists(name).ok());
        break;
      case 4: {
        auto sz = c.size(o.file);
        check(sz.ok() && sz.size == end && sz.fileError == 0);
        break;
      }
      case 5:
        check(c.commit(o.file).ok());
        break;
    }
  }
  check(c.closeFile(o.file).ok());
  return sent == REQUESTS ? right : -sent;
}

TEST(NetioLoad, FiveHundredClientsThousandRequestsEach) {
  Server server(Mode::Encrypted);
  int idle = threadCount();
  // Every client is connected and logged in (its worker is running) before the load starts;
  // they connect one after the other, as the listen backlog is short.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < CLIENTS; ++i) clients.push_back(server.connect());
  EXPECT_EQ(threadCount(), idle + CLIENTS);
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  std::vector<int> right(CLIENTS, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < CLIENTS; ++i)
    threads.emplace_back([&, i, started] {
      started.wait();
      right[size_t(i)] = session(*clients[size_t(i)], i);
      clients[size_t(i)]->close();
    });
  auto t0 = std::chrono::steady_clock::now();
  go.set_value();
  for (auto& t : threads) t.join();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  int wrong = 0;
  for (int i = 0; i < CLIENTS; ++i) wrong += right[size_t(i)] != REQUESTS;
  EXPECT_EQ(wrong, 0) << "clients with a wrong or missing reply";
  RecordProperty("milliseconds", int(ms.count()));
  std::printf("%d clients x %d requests in %lld ms\n", CLIENTS, REQUESTS, (long long)ms.count());
  // The workers end as their clients go: back to the idle thread count.
  EXPECT_TRUE(eventually([&] { return threadCount() == idle; }, 10s))
      << threadCount() << " threads, idle " << idle;
}

}  // namespace
}  // namespace zr::netio::testing
