// Procedure requests over 127.0.0.1: name lookup, filters, payload decoding, results,
// failures, limits and the acknowledgement of runs without waiting.
#include <algorithm>
#include <cstring>

#include "runtime/runtime.h"
#include "serial/serialize.h"
#include "tests/netio_rpc_util.h"

namespace zr::netio::testing {
namespace {

using client::CallResult;
using client::Client;
using client::Message;

class RpcCalls : public ::testing::Test {
 protected:
  void SetUp() override { setUpRpcTests(); }
  void TearDown() override { probe().reset(); }

  // Sends a procedure request with a payload of raw bytes; the reply's MSG_ERROR code, or
  // 0 for any other reply (kept in `reply`).
  static int32_t raw(Client& c, uint32_t code, const std::string& payload, Message* reply = nullptr) {
    Message m;
    EXPECT_TRUE(c.sendMessage(Header(code).setI32(OFF_PROCLEN, int32_t(payload.size())),
                              payload.data(), payload.size()));
    EXPECT_TRUE(c.receiveReply(m));
    if (reply) *reply = m;
    return m.code() == MSG_ERROR ? m.header.i32(4) : 0;
  }
  static std::string bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }
};

TEST_F(RpcCalls, RegistryNamesAreFoundLikeTheServerNormalisesThem) {
  Server server(Mode::Encrypted, RpcArg::flag(true));
  auto c = server.connect();
  struct Case {
    std::string name;
    int32_t error;
  };
  const Case cases[] = {
      {"T_COUNT", 0},
      {"t_count", 0},
      {"T_Count with more text after a space", 0},
      {"t_count\tand a tab", 0},
      {"T_COUNTX", ERR_NO_SUCH_PROCEDURE},
      {"T_COUN", ERR_NO_SUCH_PROCEDURE},
      {" T_COUNT", ERR_NO_SUCH_PROCEDURE},
      {std::string(200, 'Z'), ERR_NO_SUCH_PROCEDURE},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("name '" + k.name + "'");
    EXPECT_EQ(client::procExists(*c, k.name), k.error);
    // The same lookup decides a call; a call that is refused runs nothing.
    CallResult r = client::funcCall(*c, k.name, std::vector<Value>{Value::integer(1)});
    EXPECT_EQ(r.error, k.error);
    EXPECT_EQ(r.value, k.error == 0 ? Value::integer(1) : Value());
  }
}

TEST_F(RpcCalls, PayloadsAreDecodedIntoArgumentsOrRefused) {
  Server server(Mode::Compressed, RpcArg::flag(true));
  auto c = server.connect();
  const std::string name = std::string("T_ARGS") + '\0';
  const std::string two = bytes(argBytes({Value::string("ab"), Value::integer(7, 3)}));
  struct Case {
    const char* what;
    std::string payload;
    int32_t error;
    Value result;
  };
  const Case cases[] = {
      {"name and zero byte only", name, 0, Value::array()},
      {"two values", name + two, 0, Value::array({Value::string("ab"), Value::integer(7, 3)})},
      {"no zero byte", "T_ARGS", ERR_BAD_PARAMETER, {}},
      {"truncated value", name + two.substr(0, two.size() - 1), ERR_BAD_PARAMETER, {}},
      {"string past the end", name + std::string("\x0B\x09xy", 4), ERR_BAD_PARAMETER, {}},
      {"bad back-reference", name + std::string("\x1B\x05\x00\x00\x00", 5), ERR_BAD_PARAMETER, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Message reply;
    EXPECT_EQ(raw(*c, MSG_FUNC_CALL, k.payload, &reply), k.error);
    if (k.error == 0) {
      ASSERT_EQ(reply.code(), MSG_FUNC_CALL);
      std::string_view view(reinterpret_cast<const char*>(reply.payload.data()), reply.payload.size());
      EXPECT_EQ(reply.header.i32(4), int32_t(reply.payload.size()));
      auto v = serial::valueDeserialize(view);
      ASSERT_TRUE(v);
      EXPECT_TRUE(view.empty());
      EXPECT_EQ(*v, k.result);
    }
    // A run-without-waiting request is acknowledged, refused or not.
    EXPECT_EQ(raw(*c, MSG_PROC_RUN, k.payload, &reply), 0);
    EXPECT_EQ(reply.code(), MSG_ACK);
  }
  // The connection stayed in step through every refusal.
  EXPECT_EQ(client::funcCall(*c, "T_COUNT").value, Value::integer(0));
}

TEST_F(RpcCalls, RepliesPerRequestCode) {
  Server server(Mode::Plain, RpcArg::flag(true));
  auto c = server.connect();
  // A procedure that returns nothing: the result is the serialized empty value.
  Message reply;
  EXPECT_EQ(raw(*c, MSG_FUNC_CALL, std::string("T_NOTHING") + '\0', &reply), 0);
  EXPECT_EQ(reply.code(), MSG_FUNC_CALL);
  EXPECT_EQ(bytes(reply.payload), serial::valueSerialize(Value()));
  EXPECT_EQ(reply.header.i32(4), 1);
  // Waiting and existence replies carry nothing.
  for (uint32_t code : {MSG_PROC_WAIT, MSG_PROC_EXISTS}) {
    EXPECT_EQ(raw(*c, code, std::string("T_BUMP") + '\0', &reply), 0);
    EXPECT_EQ(reply.code(), code);
    EXPECT_EQ(reply.header.i32(4), 0);
    EXPECT_TRUE(reply.payload.empty());
  }
  EXPECT_EQ(probe().runCount(), 2);  // T_NOTHING and the waited T_BUMP; existence runs nothing
  // A result keeps the widths of numbers.
  CallResult r = client::funcCall(*c, "T_ARGS", std::vector<Value>{Value::number(2.5, 10, 3)});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.at(0).width(), 10);
  EXPECT_EQ(r.value.at(0).decimals(), 3);
}

TEST_F(RpcCalls, UnknownOrRefusedRunsAreAcknowledgedAndRunsAreAckedWhenDone) {
  Server server(Mode::Encrypted, RpcArg::flag(true));
  auto c = server.connect();
  EXPECT_EQ(client::procRun(*c, "NO_SUCH_THING"), 0);
  EXPECT_EQ(client::procRun(*c, "T_FAIL"), 0);
  EXPECT_EQ(client::procRun(*c, "T_BUMP"), 0);
  // Without waiting: three runs go out back to back; their acknowledgements are taken off
  // before the next reply, and each arrives only after its procedure has run.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client::procRunNoWait(*c, "T_BUMP"));
  EXPECT_EQ(c->pendingAcks(), 3u);
  CallResult r = client::funcCall(*c, "T_BUMP");
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.value, Value::integer(5));
  EXPECT_EQ(c->pendingAcks(), 0u);
  ASSERT_TRUE(client::procRunNoWait(*c, "T_BUMP"));
  EXPECT_TRUE(c->collectAcks());
  EXPECT_EQ(probe().runCount(), 6);
}

TEST_F(RpcCalls, FailingProceduresAnswerAnErrorAndTheWorkerGoesOn) {
  Server server(Mode::Encrypted, RpcArg::flag(true));
  auto c = server.connect();
  for (const char* name : {"T_FAIL", "T_THROW"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(client::procWait(*c, name), ERR_PROC_FAILED);
    EXPECT_EQ(client::funcCall(*c, name).error, ERR_PROC_FAILED);
    EXPECT_EQ(client::funcStream(*c, name, 4, MSG_PUSH_ITEM).error, ERR_PROC_FAILED);
    EXPECT_EQ(client::procRun(*c, name), 0);
    EXPECT_EQ(client::funcCall(*c, "T_COUNT").value, Value::integer(0));
  }
  // A stream whose procedure failed is not kept.
  EXPECT_EQ(c->closeStream(4).error, ERR_BAD_STREAM);
  std::lock_guard lock(probe().mutex);
  EXPECT_EQ(std::count(probe().failures.begin(), probe().failures.end(), "T_FAIL 77 broken"), 4);
  EXPECT_EQ(std::count(probe().failures.begin(), probe().failures.end(),
                       "T_THROW " + std::to_string(PROC_THREW) + " thrown"),
            4);
}

TEST_F(RpcCalls, ArgumentCountIsLimitedCountingWhatTheServerPutsInFront) {
  auto gate = std::make_shared<RpcGate>([](std::span<Value> a) -> ProcOutcome {
    return Value::integer(int64_t(a.size()));
  });
  Server plain(Mode::Compressed, RpcArg::flag(true));
  Server gated(Mode::Compressed, RpcArg::withGate(gate));
  auto c = plain.connect();
  auto g = gated.connect();
  auto nils = [](size_t n) { return std::string("T_COUNT") + '\0' + std::string(n, '\0'); };
  struct Case {
    Client* client;
    uint32_t code;
    size_t sent;
    size_t total;  // arguments in all; 0: refused
  };
  const Case cases[] = {
      {c.get(), MSG_FUNC_CALL, MAX_CALL_ARGS, MAX_CALL_ARGS},
      {c.get(), MSG_FUNC_CALL, MAX_CALL_ARGS + 1, 0},
      {g.get(), MSG_FUNC_CALL, MAX_CALL_ARGS - 1, MAX_CALL_ARGS},
      {g.get(), MSG_FUNC_CALL, MAX_CALL_ARGS, 0},
      {c.get(), MSG_FUNC_STREAM, MAX_CALL_ARGS - 2, MAX_CALL_ARGS},
      {c.get(), MSG_FUNC_STREAM, MAX_CALL_ARGS - 1, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.code) + " with " + std::to_string(k.sent) + " arguments");
    std::string payload = nils(k.sent);
    Header h = Header(k.code).setI32(OFF_PROCLEN, int32_t(payload.size()));
    if (k.code == MSG_FUNC_STREAM) h.setI32(OFF_STREAM_ID, 9).setI32(OFF_STREAM_KIND, MSG_PUSH_ITEM);
    ASSERT_TRUE(k.client->sendMessage(h, payload.data(), payload.size()));
    Message m;
    ASSERT_TRUE(k.client->receiveReply(m));
    if (k.total == 0) {
      EXPECT_EQ(m.code(), MSG_ERROR);
      EXPECT_EQ(m.header.i32(4), ERR_BAD_PARAMETER);
      continue;
    }
    ASSERT_EQ(m.code(), k.code);
    std::string_view view(reinterpret_cast<const char*>(m.payload.data()), m.payload.size());
    EXPECT_EQ(serial::valueDeserialize(view), Value::integer(int64_t(k.total)));
  }
}

// The blanks that padded strings stand for are limited per request, not per value: values
// that are each within the limit are refused together once their sum passes it.
TEST_F(RpcCalls, PaddedStringsShareOneBudgetPerRequest) {
  Server server(Mode::Encrypted, RpcArg::flag(true));
  auto c = server.connect();
  const uint32_t blanks = uint32_t(serial::kDefaultBlankBudget * 2 / 5);
  std::string padded = {char(serial::TAG_PADSTR32), 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) padded.push_back(char(blanks >> (8 * i)));
  const std::string name = std::string("T_COUNT") + '\0';
  Message reply;
  EXPECT_EQ(raw(*c, MSG_FUNC_CALL, name + padded + padded, &reply), 0);
  std::string_view view(reinterpret_cast<const char*>(reply.payload.data()), reply.payload.size());
  EXPECT_EQ(serial::valueDeserialize(view), Value::integer(2));
  EXPECT_EQ(raw(*c, MSG_FUNC_CALL, name + padded + padded + padded), ERR_BAD_PARAMETER);
}

TEST_F(RpcCalls, NameTableHidesTheRegistryAndComparesNamesExactly) {
  auto table = std::make_shared<RpcTable>();
  table->set("Mixed", [](std::span<Value> a) -> ProcOutcome {
    return Value::string("table:" + std::to_string(a.size()));
  });
  table->set("T_UNFILTER", [](std::span<Value>) -> ProcOutcome {
    NETIO_RPCFILTER(rpcCurrentConnection(), RpcArg::flag(true));
    return Value::logical(NETIO_RPC(rpcCurrentConnection()));
  });
  Server server(Mode::Encrypted, RpcArg::withTable(table));
  auto c = server.connect();
  struct Case {
    std::string name;
    int32_t error;
  };
  const Case cases[] = {
      {"Mixed", 0},
      {"MIXED", ERR_NO_SUCH_PROCEDURE},
      {"Mixed tail", ERR_NO_SUCH_PROCEDURE},
      {"T_COUNT", ERR_NO_SUCH_PROCEDURE},  // registered, but not in the table
      {"LATE", ERR_NO_SUCH_PROCEDURE},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(client::procExists(*c, k.name), k.error);
  }
  EXPECT_EQ(client::funcCall(*c, "Mixed", std::vector<Value>{Value(), Value()}).value,
            Value::string("table:2"));
  // The connection refers to the table itself: a later entry is callable at once.
  table->set("LATE", [](std::span<Value>) -> ProcOutcome { return Value::string("late"); });
  EXPECT_EQ(client::funcCall(*c, "LATE").value, Value::string("late"));
  EXPECT_TRUE(table->erase("LATE"));
  EXPECT_EQ(client::procExists(*c, "LATE"), ERR_NO_SUCH_PROCEDURE);
  // A filter of true drops the table and leaves calls on: the registry is back.
  EXPECT_EQ(client::funcCall(*c, "T_UNFILTER").value, Value::logical(true));
  EXPECT_EQ(client::procExists(*c, "T_COUNT"), 0);
  EXPECT_EQ(client::procExists(*c, "Mixed"), ERR_NO_SUCH_PROCEDURE);
}

TEST_F(RpcCalls, GateReceivesTheProcedureReferenceAndDecides) {
  auto gate = std::make_shared<RpcGate>([](std::span<Value> a) -> ProcOutcome {
    std::string name = a[0].asSymbol() ? a[0].asSymbol()->name() : "?";
    if (name == "T_FAIL") return Value::string("refused by the gate");
    ProcOutcome inner = serial::procInvoke(a[0], a.subspan(1));
    if (inner.failed()) return inner;
    return Value::array({Value::string(name), inner.value()});
  });
  Server server(Mode::Encrypted, RpcArg::withGate(gate));
  auto c = server.connect();
  CallResult r = client::funcCall(*c, "t_args extra", std::vector<Value>{Value::integer(5)});
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.value, Value::array({Value::string("T_ARGS"), Value::array({Value::integer(5)})}));
  EXPECT_EQ(client::funcCall(*c, "T_FAIL").value, Value::string("refused by the gate"));
  EXPECT_EQ(client::funcCall(*c, "T_THROW").error, ERR_PROC_FAILED);
  // Names the registry lacks never reach the gate.
  EXPECT_EQ(client::funcCall(*c, "NOT_REGISTERED").error, ERR_NO_SUCH_PROCEDURE);
}

TEST_F(RpcCalls, CallsCanBeSwitchedOffAndOnPerConnectionAndListener) {
  HandleServer hs(Mode::Compressed, RpcArg::flag(true));
  auto c = hs.server().connect();
  Handle con = hs.nextConnection();
  ASSERT_TRUE(con);
  EXPECT_TRUE(NETIO_RPC(con));
  EXPECT_TRUE(NETIO_RPC(con, false));  // returns the flag it replaced
  EXPECT_EQ(client::funcCall(*c, "T_COUNT").error, ERR_RPC_DISABLED);
  EXPECT_FALSE(NETIO_RPC(con, true));
  EXPECT_EQ(client::funcCall(*c, "T_CURRENT").value, Value::logical(true));
  // On the listener the flag applies to connections accepted afterwards.
  EXPECT_TRUE(NETIO_RPC(hs.server().listener(), false));
  auto later = hs.server().connect();
  EXPECT_EQ(client::funcCall(*later, "T_COUNT").error, ERR_RPC_DISABLED);
  EXPECT_EQ(client::funcCall(*c, "T_COUNT").error, 0);
  // Not a handle: argument error.
  EXPECT_FALSE(NETIO_RPC(Handle(), true));
  EXPECT_EQ(netioArgError(), NETIO_ARG_ERROR);
  NETIO_RPCFILTER(hs.server().listener(), RpcArg::flag(true));
  EXPECT_EQ(netioArgError(), NETIO_ARG_ERROR);
}

// The process shutting down: procedures no longer run, existence is still answered. The
// requests travel in one write so that the worker finds each one waiting.
TEST_F(RpcCalls, NothingRunsWhileTheProcessShutsDown) {
  Server server(Mode::Encrypted, RpcArg::flag(true));
  auto c = server.connect();
  auto request = [](uint32_t code, const std::string& name) {
    std::string payload = name + '\0';
    Header h = Header(code).setI32(OFF_PROCLEN, int32_t(payload.size()));
    if (code == MSG_FUNC_STREAM) h.setI32(OFF_STREAM_ID, 3).setI32(OFF_STREAM_KIND, MSG_PUSH_DATA);
    return std::string(h.bytes.begin(), h.bytes.end()) + payload;
  };
  std::string all = request(MSG_PROC_WAIT, "T_SHUTDOWN") + request(MSG_FUNC_CALL, "T_COUNT") +
                    request(MSG_PROC_EXISTS, "T_COUNT") + request(MSG_FUNC_STREAM, "T_STREAM") +
                    request(MSG_PROC_RUN, "T_BUMP");
  ASSERT_TRUE(c->sendRaw(all.data(), all.size()));
  std::vector<std::pair<uint32_t, int32_t>> got;
  for (int i = 0; i < 5; ++i) {
    Message m;
    if (!c->receiveReply(m)) break;
    got.emplace_back(m.code(), m.code() == MSG_ERROR ? m.header.i32(4) : 0);
  }
  runtime::setShuttingDown(false);
  const std::vector<std::pair<uint32_t, int32_t>> expected = {
      {MSG_PROC_WAIT, 0},
      {MSG_ERROR, ERR_CANNOT_RUN},
      {MSG_PROC_EXISTS, 0},
      {MSG_ERROR, ERR_CANNOT_RUN},
      {MSG_ACK, 0},
  };
  EXPECT_EQ(got, expected);
  EXPECT_EQ(probe().runCount(), 0);
}

// A value with shared and self-containing parts travels to a procedure and back with its
// identities kept; under LeakSanitizer nothing of it may stay behind.
TEST_F(RpcCalls, CyclicValuesRoundTripWithoutLeaking) {
  Server server(Mode::Encrypted, RpcArg::flag(true));
  auto c = server.connect();
  for (int round = 0; round < 20; ++round) {
    Value self = Value::array({Value::integer(round)});
    self.append(self);
    Value shared = Value::array({Value::string("s")});
    Value h = Value::hash({{Value::string("k"), shared}});
    h.put(Value::string("me"), h);
    Value holder = Value::array({shared, shared, self, h});
    CallResult r = client::funcCall(*c, "T_ARGS", std::vector<Value>{holder});
    ASSERT_TRUE(r.ok()) << r.error;
    Value back = r.value.at(0);
    EXPECT_EQ(back, holder);
    EXPECT_TRUE(back.at(0).sameAs(back.at(1)));
    EXPECT_TRUE(back.at(2).at(1).sameAs(back.at(2)));
    Value backHash = back.at(3);
    EXPECT_TRUE(backHash.get(Value::string("me")).sameAs(backHash));
    EXPECT_TRUE(backHash.get(Value::string("k")).sameAs(back.at(0)));
  }
}

}  // namespace
}  // namespace zr::netio::testing
