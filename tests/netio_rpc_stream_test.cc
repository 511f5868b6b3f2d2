// Push streams and the connection status query over 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include "tests/netio_rpc_util.h"

namespace zr::netio::testing {
namespace {

using client::Client;
using client::Push;
using client::StreamResult;
using namespace std::chrono_literals;

// Collects the pushes handed over, in order of arrival.
struct Collected {
  std::vector<Push> pushes;
  client::PushHandler handler() {
    return [this](Push&& p) { pushes.push_back(std::move(p)); };
  }
};

class RpcStreams : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override { setUpRpcTests(); }
  void TearDown() override { probe().reset(); }
};

TEST_P(RpcStreams, StreamsAreKeptRefusedAndClosed) {
  HandleServer hs(GetParam());
  auto c = hs.server().connect();
  Handle con = hs.nextConnection();
  ASSERT_TRUE(con);
  Collected got;

  // A bad kind or id registers nothing and calls nothing.
  EXPECT_EQ(client::funcStream(*c, "T_STREAM", 5, MSG_STREAM_CLOSE).error, ERR_BAD_PARAMETER);
  EXPECT_EQ(client::funcStream(*c, "T_STREAM", 0, MSG_PUSH_ITEM).error, ERR_BAD_PARAMETER);
  EXPECT_TRUE(probe().statusDuringCall.empty());
  EXPECT_EQ(c->closeStream(5).error, ERR_BAD_STREAM);
  EXPECT_FALSE(NETIO_SRVSENDDATA(con, 5, "x"));  // no push stream was ever requested

  // Kept, raw bytes: what the procedure pushes during its call arrives before the reply.
  std::vector<Value> dataArgs = {Value::array({Value::string("one"), Value::string("two")})};
  StreamResult r = client::funcStream(*c, "T_STREAM", 5, MSG_PUSH_DATA, dataArgs, got.handler());
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_TRUE(r.kept);
  ASSERT_EQ(got.pushes.size(), 2u);
  EXPECT_EQ(got.pushes[0].code, MSG_PUSH_DATA);
  EXPECT_EQ(got.pushes[0].streamId, 5);
  EXPECT_EQ(got.pushes[0].data, "one");
  EXPECT_EQ(got.pushes[1].data, "two");
  EXPECT_EQ(probe().statusDuringCall, std::vector<int>{SRVSTATUS_STREAM_DATA});
  EXPECT_EQ(NETIO_SRVSTATUS(con, 5), SRVSTATUS_STREAM_DATA);
  EXPECT_TRUE(probe().streamConnection.connection() == con.connection());

  // Kept, values.
  std::vector<Value> itemArgs = {Value::array({Value::integer(1), Value::array({Value::string("x")})})};
  got.pushes.clear();
  r = client::funcStream(*c, "T_STREAM", 6, MSG_PUSH_ITEM, itemArgs, got.handler());
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_TRUE(r.kept);
  ASSERT_EQ(got.pushes.size(), 2u);
  EXPECT_EQ(got.pushes[0].value, Value::integer(1));
  EXPECT_EQ(got.pushes[1].value, Value::array({Value::string("x")}));
  EXPECT_EQ(NETIO_SRVSTATUS(con, 6), SRVSTATUS_STREAM_ITEM);

  // Pushes later, from this thread: the kind must match, and nothing empty is sent.
  EXPECT_FALSE(NETIO_SRVSENDITEM(con, 5, Value::integer(3)));
  EXPECT_FALSE(NETIO_SRVSENDDATA(con, 6, "x"));
  EXPECT_FALSE(NETIO_SRVSENDDATA(con, 5, ""));
  EXPECT_FALSE(NETIO_SRVSENDDATA(con, 0, "x"));
  EXPECT_TRUE(NETIO_SRVSENDDATA(con, 5, "later"));
  EXPECT_TRUE(NETIO_SRVSENDITEM(con, 6, Value::string("item")));
  got.pushes.clear();
  while (got.pushes.size() < 2 && client::deliverPushes(*c, got.handler(), 2000) > 0) {
  }
  ASSERT_EQ(got.pushes.size(), 2u);
  EXPECT_EQ(got.pushes[0].data, "later");
  EXPECT_EQ(got.pushes[1].value, Value::string("item"));

  // Refused: the procedure returns something else. Its pushes during the call still went.
  got.pushes.clear();
  std::vector<Value> refuseArgs = {Value::array({Value::integer(8)}), Value::string("no")};
  r = client::funcStream(*c, "T_STREAM", 7, MSG_PUSH_ITEM, refuseArgs, got.handler());
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_FALSE(r.kept);
  EXPECT_EQ(r.value, Value::string("no"));
  EXPECT_EQ(probe().pushResults, std::vector<bool>{true});
  ASSERT_EQ(got.pushes.size(), 1u);
  EXPECT_EQ(NETIO_SRVSTATUS(con, 7), SRVSTATUS_RUNNING);
  EXPECT_FALSE(NETIO_SRVSENDITEM(con, 7, Value::integer(1)));
  EXPECT_EQ(c->closeStream(7).error, ERR_BAD_STREAM);

  // Ids need not be unique: the newest stream with an id is the one found and closed.
  r = client::funcStream(*c, "T_STREAM", 6, MSG_PUSH_DATA);
  EXPECT_TRUE(r.kept);
  EXPECT_EQ(NETIO_SRVSTATUS(con, 6), SRVSTATUS_STREAM_DATA);
  EXPECT_TRUE(c->closeStream(6).ok());
  EXPECT_EQ(NETIO_SRVSTATUS(con, 6), SRVSTATUS_STREAM_ITEM);

  // Closing twice.
  EXPECT_TRUE(c->closeStream(5).ok());
  EXPECT_EQ(c->closeStream(5).error, ERR_BAD_STREAM);
  EXPECT_EQ(c->closeStream(0).error, ERR_BAD_STREAM);
  EXPECT_EQ(NETIO_SRVSTATUS(con, 5), SRVSTATUS_RUNNING);
  EXPECT_FALSE(NETIO_SRVSENDDATA(con, 5, "gone"));
  EXPECT_TRUE(c->pushes().empty());
}

// A push from another thread while the stream's call runs waits for the call, and so sees
// whether the stream was kept.
TEST_P(RpcStreams, PushFromAnotherThreadWaitsForTheCall) {
  static std::promise<bool>* pushed = nullptr;
  static std::thread pusher;
  serial::procRegister("T_STREAM_LATE", [](std::span<Value> a) -> ProcOutcome {
    Handle h = rpcHandleOf(a[0]);
    int32_t id = int32_t(a[1].asInteger());
    pusher = std::thread([h, id] { pushed->set_value(NETIO_SRVSENDITEM(h, id, Value::string("late"))); });
    std::this_thread::sleep_for(200ms);  // the other thread reaches the lock meanwhile
    return a[2];
  });
  HandleServer hs(GetParam());
  auto c = hs.server().connect();
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "refused");
    std::promise<bool> result;
    pushed = &result;
    int32_t id = keep ? 12 : 11;
    std::vector<Value> args = {keep ? Value::integer(id) : Value()};
    StreamResult r = client::funcStream(*c, "T_STREAM_LATE", id, MSG_PUSH_ITEM, args);
    pusher.join();
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.kept, keep);
    EXPECT_EQ(result.get_future().get(), keep);
    if (keep) {
      ASSERT_TRUE(c->waitPush(2000));
      Push p = client::decodePush(c->pushes().front());
      EXPECT_EQ(p.streamId, id);
      EXPECT_EQ(p.value, Value::string("late"));
    }
  }
  serial::procUnregister("T_STREAM_LATE");
}

// Pushes from several threads and the worker's replies share the connection: every message
// arrives whole and in order per writer.
TEST_P(RpcStreams, ConcurrentPushesAndRepliesNeverInterleave) {
  HandleServer hs(GetParam());
  auto c = hs.server().connect();
  Handle con = hs.nextConnection();
  ASSERT_TRUE(client::funcStream(*c, "T_STREAM", 1, MSG_PUSH_ITEM).kept);
  constexpr int kThreads = 4, kEach = 150;
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Value v = Value::array({Value::integer(t), Value::integer(i), Value::string(pattern(100 + i, t))});
        if (!NETIO_SRVSENDITEM(con, 1, v)) ++failed;
      }
    });
  }
  int badReplies = 0;
  for (int i = 0; i < 100; ++i) {
    std::vector<Value> args = {Value::string(pattern(size_t(i) * 7, 99))};
    client::CallResult r = client::funcCall(*c, "T_ARGS", args);
    if (!r.ok() || r.value != Value::array({args[0]})) ++badReplies;
  }
  // Draining the pushes also unblocks pushers that filled the socket buffers.
  Collected got;
  while (got.pushes.size() < size_t(kThreads * kEach) &&
         client::deliverPushes(*c, got.handler(), 2000) > 0) {
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(badReplies, 0);
  EXPECT_EQ(failed.load(), 0);
  ASSERT_EQ(got.pushes.size(), size_t(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (const Push& p : got.pushes) {
    ASSERT_TRUE(p.valid);
    int t = int(p.value.at(0).asInteger()), i = int(p.value.at(1).asInteger());
    ASSERT_EQ(i, next[size_t(t)]++);
    ASSERT_EQ(p.value.at(2), Value::string(pattern(100 + size_t(i), unsigned(t))));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, RpcStreams,
                         ::testing::Values(Mode::Encrypted, Mode::Compressed, Mode::Plain),
                         modeName);

class RpcStatus : public ::testing::Test {
 protected:
  void SetUp() override { setUpRpcTests(); }
  void TearDown() override { probe().reset(); }
};

TEST_F(RpcStatus, QueriesOnALiveConnection) {
  HandleServer hs(Mode::Encrypted);
  auto c = hs.server().connect();
  Handle con = hs.nextConnection();
  ASSERT_TRUE(con);
  writeFile(hs.server().root().file("a.txt"), "a");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c->open("a.txt", 0).ok());
  const int64_t sentByClient = int64_t(HEADER_SIZE + LOGIN_IDENT.size()) + 3 * int64_t(HEADER_SIZE + 5);

  const Value untouched = Value::string("untouched");
  struct Case {
    int64_t query;
    Value stored;
  };
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ASSERT_EQ(getsockname(int(c->socket()), reinterpret_cast<sockaddr*>(&local), &len), 0);
  const Case cases[] = {
      {SRVQUERY_OPEN_FILES, Value::integer(3)},
      {SRVQUERY_BYTES_SENT, Value::integer(c->bytesReceived())},
      {SRVQUERY_BYTES_RECEIVED, Value::integer(sentByClient)},
      {SRVQUERY_PEER_ADDRESS,
       Value::array({Value::integer(2), Value::string("127.0.0.1"), Value::integer(ntohs(local.sin_port))})},
      {0, untouched},
      {-5, untouched},
      {42, untouched},  // a positive query names a push stream; none exists
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.query);
    Value out = untouched;
    EXPECT_EQ(NETIO_SRVSTATUS(con, k.query, &out), SRVSTATUS_RUNNING);
    EXPECT_EQ(out, k.stored);
  }
  // Outside a procedure no connection is current; inside one it is.
  EXPECT_FALSE(rpcCurrentConnection());
  EXPECT_EQ(client::funcCall(*c, "T_CURRENT").value, Value::logical(true));
}

TEST_F(RpcStatus, StoppedClosedAndWrongHandles) {
  HandleServer hs(Mode::Compressed);
  const Value untouched = Value::string("untouched");

  // A stopped connection: -3, nothing stored, pushes refused.
  auto c = hs.server().connect();
  Handle con = hs.nextConnection();
  ASSERT_TRUE(client::funcStream(*c, "T_STREAM", 2, MSG_PUSH_DATA).kept);
  NETIO_SERVERSTOP(con);
  for (int q : {SRVQUERY_OPEN_FILES, SRVQUERY_BYTES_SENT, SRVQUERY_PEER_ADDRESS, 2}) {
    Value out = untouched;
    EXPECT_EQ(NETIO_SRVSTATUS(con, q, &out), SRVSTATUS_STOPPED);
    EXPECT_EQ(out, untouched);
  }
  EXPECT_FALSE(NETIO_SRVSENDDATA(con, 2, "x"));
  NETIO_SERVERSTOP(con, false);

  // A connection whose login failed has its socket closed.
  Client bad;
  ASSERT_TRUE(bad.connectOnly(hs.server().options()));
  Header wrong = loginRequest().setU16(4, 22);
  ASSERT_TRUE(bad.sendMessage(wrong, LOGIN_IDENT.data(), 22));
  Handle badCon = hs.nextConnection();
  ASSERT_TRUE(badCon);
  EXPECT_TRUE(eventually([&] { return NETIO_SRVSTATUS(badCon, 0) == SRVSTATUS_SOCKET_CLOSED; }));

  // Not a connection.
  for (const Handle* h : {&hs.server().listener(), static_cast<const Handle*>(nullptr)}) {
    Value out = untouched;
    EXPECT_EQ(NETIO_SRVSTATUS(h ? *h : Handle(), SRVQUERY_OPEN_FILES, &out), SRVSTATUS_NOT_A_CONNECTION);
    EXPECT_EQ(netioArgError(), NETIO_ARG_ERROR);
    EXPECT_EQ(out, untouched);
  }
  EXPECT_FALSE(NETIO_SRVSENDITEM(hs.server().listener(), 2, Value()));
}

// Once the client has gone, pushes on its kept stream fail instead of blocking.
TEST_F(RpcStatus, PushesToAClientThatWentAwayFail) {
  HandleServer hs(Mode::Encrypted);
  auto c = hs.server().connect();
  Handle con = hs.nextConnection();
  ASSERT_TRUE(client::funcStream(*c, "T_STREAM", 3, MSG_PUSH_DATA).kept);
  c->close();
  EXPECT_TRUE(eventually([&] { return !NETIO_SRVSENDDATA(con, 3, pattern(4096)); }));
}

}  // namespace
}  // namespace zr::netio::testing
