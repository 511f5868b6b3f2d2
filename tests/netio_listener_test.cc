// Listener, accept loop, stop flags, stream options, handle kinds and the procedure-request
// dispatch point.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>

#include "netio/platform.h"
#include "tests/netio_test_util.h"
#include "transport/socket.h"

namespace zr::netio::testing {
namespace {

using client::Client;
using client::Message;
using namespace std::chrono_literals;

TEST(NetioListen, RootFolderIsKeptWithATrailingSeparator) {
  const std::string full263(263, 'r');
  struct Case {
    std::optional<std::string> given;
    std::string root;
  };
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  std::string exeFolder(exe, size_t(n));
  exeFolder.resize(exeFolder.rfind('/') + 1);
  const Case cases[] = {
      {std::nullopt, exeFolder},
      {"C:/data", "C:/data\\"},
      {"/srv/data/", "/srv/data/"},
      {"C:\\srv\\", "C:\\srv\\"},
      {"", ""},
      {std::string(300, 'r'), std::string(262, 'r') + "\\"},
      {std::string(262, 'r'), std::string(262, 'r') + "\\"},
      {std::string(262, 'r') + "/", std::string(262, 'r') + "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given.value_or("(none)"));
    Handle l = NETIO_LISTEN(0, "127.0.0.1", c.given);
    ASSERT_TRUE(l);
    EXPECT_EQ(l.listener()->root, c.root);
    EXPECT_NE(listenerPort(l), 0);
  }
}

TEST(NetioListen, PortAndAddress) {
  // No port: the default port; skip the check when something else holds it.
  Handle def = NETIO_LISTEN(std::nullopt, "127.0.0.1");
  if (def)
    EXPECT_EQ(listenerPort(def), NETIO_DEFAULT_PORT);
  else
    EXPECT_NE(transport::socketGetError(), transport::SOCKERR_OK);

  Handle l = NETIO_LISTEN(0, "127.0.0.1");
  ASSERT_TRUE(l);
  int port = listenerPort(l);
  EXPECT_FALSE(NETIO_LISTEN(port, "127.0.0.1")) << "the port is taken";
  EXPECT_FALSE(NETIO_LISTEN(0, "localhost")) << "host names are not addresses";
  EXPECT_FALSE(NETIO_LISTEN(0, "127.0.0.256"));
  Handle any = NETIO_LISTEN(0, "");
  EXPECT_TRUE(any);

  // The last holder's release closes the listening socket.
  l.reset();
  EXPECT_EQ(client::clientConnect("127.0.0.1", port, 2000), transport::kNoSocket);
  Handle again = NETIO_LISTEN(port, "127.0.0.1");
  EXPECT_TRUE(again);
}

TEST(NetioListen, HandleKindsAreChecked) {
  Handle listener = NETIO_LISTEN(0, "127.0.0.1");
  ASSERT_TRUE(listener);
  int port = listenerPort(listener);
  Client cl;
  ASSERT_TRUE(cl.connectOnly(clientOptions(Mode::Plain, port)));
  Handle con = NETIO_ACCEPT(listener, 2000);
  ASSERT_TRUE(con);
  Handle none;

  EXPECT_FALSE(NETIO_ACCEPT(con, 0));
  EXPECT_EQ(netioArgError(), NETIO_ARG_ERROR);
  EXPECT_FALSE(NETIO_ACCEPT(none, 0));
  EXPECT_EQ(netioArgError(), NETIO_ARG_ERROR);
  NETIO_SERVER(listener);
  EXPECT_EQ(netioArgError(), NETIO_ARG_ERROR);
  EXPECT_FALSE(NETIO_VERIFYCLIENT(listener));
  EXPECT_EQ(netioArgError(), NETIO_ARG_ERROR);
  NETIO_COMPRESS(listener, {});
  EXPECT_EQ(netioArgError(), NETIO_ARG_ERROR);
  NETIO_SRVLOOP(con, {}, {}, {});
  EXPECT_EQ(netioArgError(), NETIO_ARG_ERROR);
  EXPECT_FALSE(NETIO_SERVERSTOP(none));
  EXPECT_EQ(netioArgError(), NETIO_ARG_ERROR);
  // The stop accepts either kind.
  EXPECT_TRUE(NETIO_SERVERSTOP(listener, false));
  EXPECT_EQ(netioArgError(), 0);
  EXPECT_TRUE(NETIO_SERVERSTOP(con, false));
  EXPECT_EQ(netioArgError(), 0);
  // None of the refused calls touched the connection: it still logs in.
  std::thread worker([con] { NETIO_SERVER(con); });
  EXPECT_TRUE(cl.login());
  cl.close();
  worker.join();
}

TEST(NetioAccept, StopFlagRefusesAtOnceAndCanBeCleared) {
  Handle listener = NETIO_LISTEN(0, "127.0.0.1");
  ASSERT_TRUE(listener);
  Client cl;
  ASSERT_TRUE(cl.connectOnly(clientOptions(Mode::Plain, listenerPort(listener))));
  NETIO_SERVERSTOP(listener);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(NETIO_ACCEPT(listener, -1));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  NETIO_SERVERSTOP(listener, false);
  EXPECT_TRUE(NETIO_ACCEPT(listener, 2000)) << "the pending client was never taken";
  EXPECT_FALSE(NETIO_ACCEPT(listener, 50)) << "nobody else is waiting";
}

TEST(NetioAccept, PasswordKeysWithItsFirst64Bytes) {
  const std::string password = pattern(100, 3);
  Handle listener = NETIO_LISTEN(0, "127.0.0.1");
  ASSERT_TRUE(listener);
  int port = listenerPort(listener);
  for (size_t keyLen : {size_t(64), size_t(100), size_t(63)}) {
    SCOPED_TRACE(keyLen);
    Client cl;
    client::ClientOptions o = clientOptions(Mode::Plain, port);
    o.password = password.substr(0, keyLen);
    o.timeoutMs = 1500;
    ASSERT_TRUE(cl.connectOnly(o));  // the client caps its key at 64 bytes too
    Handle con = NETIO_ACCEPT(listener, 2000, {password, std::nullopt, std::nullopt});
    ASSERT_TRUE(con);
    auto verdict = std::async(std::launch::async, [con] { return NETIO_VERIFYCLIENT(con); });
    bool in = cl.login();
    EXPECT_EQ(in, keyLen >= 64);
    EXPECT_EQ(verdict.get(), keyLen >= 64);
  }
}

// Without a password and a level there is no stream: the login travels as plain bytes.
TEST(NetioAccept, NoStreamMeansPlainBytes) {
  Handle listener = NETIO_LISTEN(0, "127.0.0.1");
  transport::SocketHandle s = client::clientConnect("127.0.0.1", listenerPort(listener), 2000);
  ASSERT_NE(s, transport::kNoSocket);
  Handle con = NETIO_ACCEPT(listener, 2000);
  ASSERT_TRUE(con);
  EXPECT_EQ(con.connection()->stream, nullptr);
  std::thread worker([con] { NETIO_SERVER(con); });
  std::string login(reinterpret_cast<const char*>(loginRequest().data()), HEADER_SIZE);
  login.append(reinterpret_cast<const char*>(LOGIN_IDENT.data()), LOGIN_IDENT.size());
  ASSERT_EQ(::send(int(s), login.data(), login.size(), 0), ssize_t(login.size()));
  uint8_t reply[HEADER_SIZE];
  ASSERT_EQ(::recv(int(s), reply, sizeof reply, MSG_WAITALL), ssize_t(HEADER_SIZE));
  EXPECT_EQ(0, std::memcmp(reply, loginReply().data(), HEADER_SIZE));
  transport::socketClose(s);
  worker.join();
}

// A bad login closes the socket; the login check then keeps answering false.
TEST(NetioAccept, VerifyClientAfterBadLogin) {
  Handle listener = NETIO_LISTEN(0, "127.0.0.1");
  Client cl;
  ASSERT_TRUE(cl.connectOnly(clientOptions(Mode::Encrypted, listenerPort(listener))));
  Handle con = NETIO_ACCEPT(listener, 2000, serverStream(Mode::Encrypted));
  ASSERT_TRUE(con);
  auto ident = LOGIN_IDENT;
  ident[5] ^= 0x20;
  ASSERT_TRUE(cl.sendMessage(loginRequest(), ident.data(), ident.size()));
  EXPECT_FALSE(NETIO_VERIFYCLIENT(con));
  EXPECT_EQ(con.connection()->socket.load(), transport::kNoSocket);
  EXPECT_EQ(con.connection()->stream, nullptr);
  EXPECT_FALSE(NETIO_VERIFYCLIENT(con));
  EXPECT_TRUE(cl.anythingWithin(2000));
  EXPECT_FALSE(cl.connected());
  EXPECT_EQ(cl.bytesReceived(), 0);
}

// NETIO_COMPRESS before the worker starts: both ends agree on the new stream.
TEST(NetioAccept, CompressReplacesTheStream) {
  Handle listener = NETIO_LISTEN(0, "127.0.0.1");
  int port = listenerPort(listener);
  struct Case {
    Mode acceptAs;
    Mode switchTo;
  };
  for (Case c : {Case{Mode::Plain, Mode::Encrypted}, Case{Mode::Encrypted, Mode::Plain},
                 Case{Mode::Encrypted, Mode::Compressed}}) {
    Client cl;
    ASSERT_TRUE(cl.connectOnly(clientOptions(c.switchTo, port)));
    Handle con = NETIO_ACCEPT(listener, 2000, serverStream(c.acceptAs));
    ASSERT_TRUE(con);
    NETIO_COMPRESS(con, serverStream(c.switchTo));
    EXPECT_EQ(con.connection()->stream == nullptr, c.switchTo == Mode::Plain);
    std::thread worker([con] { NETIO_SERVER(con); });
    EXPECT_TRUE(cl.login());
    cl.close();
    worker.join();
  }
  // A stopped connection keeps its stream.
  Client cl;
  ASSERT_TRUE(cl.connectOnly(clientOptions(Mode::Plain, port)));
  Handle con = NETIO_ACCEPT(listener, 2000);
  NETIO_SERVERSTOP(con);
  NETIO_COMPRESS(con, serverStream(Mode::Encrypted));
  EXPECT_EQ(con.connection()->stream, nullptr);
}

// A silent client keeps its worker waiting until the connection is stopped, which ends the
// worker within about a second, before and after the login.
TEST(NetioWorker, StopEndsASilentWorker) {
  Handle listener = NETIO_LISTEN(0, "127.0.0.1");
  int port = listenerPort(listener);
  Client silent, loggedIn;
  ASSERT_TRUE(silent.connectOnly(clientOptions(Mode::Encrypted, port)));
  Handle con1 = NETIO_ACCEPT(listener, 2000, serverStream(Mode::Encrypted));
  ASSERT_TRUE(loggedIn.connectOnly(clientOptions(Mode::Encrypted, port)));
  Handle con2 = NETIO_ACCEPT(listener, 2000, serverStream(Mode::Encrypted));
  ASSERT_TRUE(con1 && con2);
  auto done1 = std::async(std::launch::async, [con1] { NETIO_SERVER(con1); });
  auto done2 = std::async(std::launch::async, [con2] { NETIO_SERVER(con2); });
  ASSERT_TRUE(loggedIn.login());
  EXPECT_EQ(done1.wait_for(1200ms), std::future_status::timeout) << "a silent client ended its worker";
  EXPECT_EQ(done2.wait_for(0ms), std::future_status::timeout);
  NETIO_SERVERSTOP(con1);
  NETIO_SERVERSTOP(con2);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(done1.wait_for(3000ms), std::future_status::ready);
  EXPECT_EQ(done2.wait_for(3000ms), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1600ms);
}

// After the listener is stopped its accept loop ends within about a second: new clients are
// no longer served, connected ones are. Releasing the last handle then closes the socket.
TEST(NetioServer, StopEndsTheAcceptLoopButNotTheConnections) {
  auto server = std::make_unique<Server>(Mode::Encrypted);
  writeFile(server->root().file("a.txt"), "a");
  auto early = server->connect();
  NETIO_SERVERSTOP(server->listener());
  std::this_thread::sleep_for(1300ms);
  // Had the loop not ended, clearing the flag again would let it take the next client.
  NETIO_SERVERSTOP(server->listener(), false);
  EXPECT_TRUE(early->exists("a.txt").ok());
  Client late;
  client::ClientOptions o = server->options();
  o.timeoutMs = 500;
  EXPECT_FALSE(late.connect(o)) << "a stopped listener took a connection";
  int port = server->port();
  server->release();
  EXPECT_EQ(client::clientConnect("127.0.0.1", port, 2000), transport::kNoSocket);
  EXPECT_TRUE(early->exists("a.txt").ok());
}

TEST(NetioServer, StopCanBeCancelledBeforeTheLoopSeesIt) {
  Server server(Mode::Compressed);
  NETIO_SERVERSTOP(server.listener());
  NETIO_SERVERSTOP(server.listener(), false);
  std::this_thread::sleep_for(1200ms);  // the loop's wait ends and finds no stop
  auto c = server.connect();
  EXPECT_TRUE(c->connected());
}

// The accept thread hands each connection, with the listener's procedure-call flag, to the
// worker procedure given.
TEST(NetioServer, CustomWorkerAndProcedureFlag) {
  struct Seen {
    std::promise<std::pair<bool, bool>> result;
  };
  for (auto [rpc, expectOn] : {std::pair{RpcArg::flag(true), true}, std::pair{RpcArg::flag(false), false},
                               std::pair{RpcArg::other(), false}}) {
    auto seen = std::make_shared<Seen>();
    Server server(Mode::Plain, rpc, [seen](const Handle& con) {
      bool in = NETIO_VERIFYCLIENT(con);
      seen->result.set_value({in, con.connection()->rpcEnabled.load()});
      NETIO_SERVER(con);
    });
    auto c = server.connect();
    auto [in, on] = seen->result.get_future().get();
    EXPECT_TRUE(in);
    EXPECT_EQ(on, expectOn);
    auto r = c->procedure(MSG_FUNC_CALL, "SOMETHING");
    EXPECT_EQ(r.error, expectOn ? ERR_NO_SUCH_PROCEDURE : ERR_RPC_DISABLED);
  }
}

// Procedure requests: the framing the worker does before its handler is called.
class NetioProcedures : public ::testing::Test {
 protected:
  static void echoHandler(RpcRequest& req, MessageBuffer& reply) {
    uint32_t code = req.header.code();
    if (code == MSG_STREAM_CLOSE) return setReply(reply, Header(MSG_STREAM_CLOSE));
    // Push the payload back on stream 7 before answering, as a stream procedure would.
    Header push = Header(MSG_PUSH_DATA).setI32(4, 7).setI32(8, int32_t(req.length));
    std::vector<uint8_t> msg(push.bytes.begin(), push.bytes.end());
    msg.insert(msg.end(), req.payload, req.payload + req.length);
    srvSendAll(req.con, msg.data(), msg.size());
    if (code != MSG_FUNC_CALL && code != MSG_FUNC_STREAM)
      return setReply(reply, code == MSG_PROC_RUN ? ackReply() : Header(code));
    uint8_t* out = reply.resize(HEADER_SIZE + 3);
    Header h = Header(code).setI32(4, 3);
    std::memcpy(out, h.data(), HEADER_SIZE);
    std::memcpy(out + HEADER_SIZE, "abc", 3);
  }
  void TearDown() override { setRpcHandler(nullptr); }
};

TEST_F(NetioProcedures, FramingAndDefaultAnswers) {
  Server on(Mode::Encrypted, RpcArg::flag(true));
  Server off(Mode::Encrypted, RpcArg::flag(false));
  auto c = on.connect();
  auto d = off.connect();
  writeFile(on.root().file("a.txt"), "a");
  writeFile(off.root().file("a.txt"), "a");
  for (uint32_t code : {MSG_PROC_EXISTS, MSG_PROC_RUN, MSG_PROC_WAIT, MSG_FUNC_CALL, MSG_FUNC_STREAM}) {
    SCOPED_TRACE(code);
    bool acked = code == MSG_PROC_RUN;  // a run-without-waiting request learns nothing
    auto expect = [&](int32_t err) { return acked ? 0 : err; };
    EXPECT_EQ(c->procedure(code, "nope", {1, 2, 3}, 5, 21).error, expect(ERR_NO_SUCH_PROCEDURE));
    EXPECT_EQ(d->procedure(code, "nope", {1, 2, 3}, 5, 21).error, expect(ERR_RPC_DISABLED));
    // A length below 2 is refused by its header on a connection with calls on; with calls
    // off a positive length is read and dropped all the same.
    for (int32_t len : {1, 0, -7}) {
      const uint8_t one = 'X';
      ASSERT_TRUE(c->sendMessage(Header(code).setI32(OFF_PROCLEN, len)));
      ASSERT_TRUE(d->sendMessage(Header(code).setI32(OFF_PROCLEN, len), &one, len > 0 ? 1 : 0));
      Message m;
      ASSERT_TRUE(c->receiveReply(m));
      EXPECT_EQ(m.code() == MSG_ERROR ? m.header.i32(4) : 0, expect(ERR_BAD_PARAMETER));
      ASSERT_TRUE(d->receiveReply(m));
      EXPECT_EQ(m.code() == MSG_ERROR ? m.header.i32(4) : 0, expect(ERR_RPC_DISABLED));
    }
    // A payload without the name's zero byte.
    const char raw[4] = {'A', 'B', 'C', 'D'};
    ASSERT_TRUE(c->sendMessage(Header(code).setI32(OFF_PROCLEN, 4), raw, 4));
    Message m;
    ASSERT_TRUE(c->receiveReply(m));
    EXPECT_EQ(m.code() == MSG_ERROR ? m.header.i32(4) : 0, expect(ERR_BAD_PARAMETER));
    EXPECT_TRUE(c->exists("a.txt").ok());
    EXPECT_TRUE(d->exists("a.txt").ok());
  }
  EXPECT_EQ(c->closeStream(7).error, ERR_BAD_STREAM);
}

TEST_F(NetioProcedures, HandlerRepliesAndPushesArriveBetweenReplies) {
  setRpcHandler(&echoHandler);
  Server server(Mode::Encrypted, RpcArg::flag(true));
  auto c = server.connect();
  auto r = c->procedure(MSG_FUNC_CALL, "ECHO", {9, 8, 7});
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(std::string(r.result.begin(), r.result.end()), "abc");
  ASSERT_EQ(c->pushes().size(), 1u);
  const Message& p = c->pushes().front();
  EXPECT_EQ(p.code(), MSG_PUSH_DATA);
  EXPECT_EQ(p.header.i32(4), 7);
  EXPECT_EQ(p.payload, (std::vector<uint8_t>{'E', 'C', 'H', 'O', 0, 9, 8, 7}));
  EXPECT_TRUE(c->closeStream(7).ok());
  // A large payload goes through the same way.
  std::string big = pattern(50000, 11);
  std::replace(big.begin(), big.end(), '\0', 'z');
  c->pushes().clear();
  EXPECT_TRUE(c->procedure(MSG_PROC_WAIT, big).ok());
  ASSERT_TRUE(c->waitPush(1000));
  EXPECT_EQ(c->pushes().front().payload.size(), big.size() + 1);
}

}  // namespace
}  // namespace zr::netio::testing
