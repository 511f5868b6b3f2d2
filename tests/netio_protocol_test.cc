// Login and request framing over real connections, in each stream mode.
#include <cstring>

#include "fileio/fs.h"
#include "tests/netio_test_util.h"

namespace zr::netio::testing {
namespace {

using client::Client;
using client::Message;

class NetioProtocol : public ::testing::TestWithParam<Mode> {
 protected:
  Server server{GetParam()};
};

// A refused login closes the connection without one byte in return.
TEST_P(NetioProtocol, BadLoginClosesWithoutReply) {
  struct Case {
    const char* what;
    uint32_t code;
    uint16_t length;
    size_t badByte;  // index of the identification byte to change, or 99 for none
  };
  const Case cases[] = {
      {"length 22", MSG_LOGIN, 22, 99},
      {"length 24", MSG_LOGIN, 24, 99},
      {"another code", MSG_EXISTS, 23, 99},
      {"last byte not 7", MSG_LOGIN, 23, 22},
      {"first byte differs", MSG_LOGIN, 23, 0},
      {"middle byte differs", MSG_LOGIN, 23, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Client cl;
    ASSERT_TRUE(cl.connectOnly(server.options()));
    auto ident = LOGIN_IDENT;
    if (c.badByte < ident.size()) ident[c.badByte] ^= 0x01;
    Header h = Header(c.code).setU16(4, c.length);
    ASSERT_TRUE(cl.sendMessage(h, ident.data(), ident.size()));
    EXPECT_TRUE(cl.anythingWithin(5000));
    EXPECT_FALSE(cl.connected());
    EXPECT_EQ(cl.bytesReceived(), 0);
  }
  // The server goes on serving others.
  EXPECT_TRUE(server.connect()->exists("/").error != client::ERR_CONNECTION);
}

TEST_P(NetioProtocol, SecondLoginIsUnknownAndConnectionStaysUsable) {
  auto c = server.connect();
  writeFile(server.root().file("a.txt"), "x");
  ASSERT_TRUE(c->sendMessage(loginRequest()));
  Message m;
  ASSERT_TRUE(c->receiveReply(m));
  EXPECT_EQ(m.code(), MSG_ERROR);
  EXPECT_EQ(m.header.i32(4), ERR_UNKNOWN_MESSAGE);
  EXPECT_TRUE(c->exists("a.txt").ok());
}

// Unknown codes are answered at once and consume nothing after their header, even when
// their bytes look like lengths; the request behind them is read correctly.
TEST_P(NetioProtocol, UnknownCodesConsumeOnlyTheirHeader) {
  auto c = server.connect();
  writeFile(server.root().file("a.txt"), "x");
  const std::string path = "a.txt";
  for (uint32_t code : {0u, uint32_t(MSG_ERROR), uint32_t(MSG_PUSH_ITEM), uint32_t(MSG_PUSH_DATA), 25u,
                        0xFFFFFFFFu}) {
    SCOPED_TRACE(code);
    Header bogus = Header(code).setI32(4, 40).setI32(8, 40).setI32(12, 40);
    Header next = Header(MSG_EXISTS).setU16(OFF_PATHLEN, uint16_t(path.size()));
    std::string both(reinterpret_cast<const char*>(bogus.data()), HEADER_SIZE);
    both.append(reinterpret_cast<const char*>(next.data()), HEADER_SIZE).append(path);
    ASSERT_TRUE(c->sendRaw(both.data(), both.size()));
    Message m;
    ASSERT_TRUE(c->receiveReply(m));
    EXPECT_EQ(m.code(), MSG_ERROR);
    EXPECT_EQ(m.header.i32(4), ERR_UNKNOWN_MESSAGE);
    ASSERT_TRUE(c->receiveReply(m));
    EXPECT_EQ(m.code(), MSG_EXISTS);
  }
}

TEST_P(NetioProtocol, AckFromClientGetsNoReply) {
  auto c = server.connect();
  writeFile(server.root().file("a.txt"), "x");
  ASSERT_TRUE(c->sendMessage(ackReply()));
  ASSERT_TRUE(c->sendMessage(ackReply()));
  EXPECT_TRUE(c->exists("a.txt").ok());  // the first reply belongs to the request
  EXPECT_FALSE(c->anythingWithin(200));
  EXPECT_TRUE(c->connected());
}

// Requests refused by their header alone read nothing more; the bytes behind them are the
// next request.
TEST_P(NetioProtocol, HeaderRefusalsReadNothingMore) {
  auto c = server.connect();
  const Header refused[] = {
      Header(MSG_EXISTS).setU16(OFF_PATHLEN, 0),
      Header(MSG_DELETE).setU16(OFF_PATHLEN, 0),
      Header(MSG_OPEN).setU16(OFF_PATHLEN, 0),
      Header(MSG_RENAME).setU16(OFF_PATHLEN, 5).setU16(OFF_PATHLEN2, 0),
      Header(MSG_RENAME).setU16(OFF_PATHLEN, 0).setU16(OFF_PATHLEN2, 5),
      Header(MSG_READ).setI32(OFF_COUNT, -1),
      Header(MSG_WRITE).setI32(OFF_COUNT, -24),
  };
  for (const Header& h : refused) {
    SCOPED_TRACE(h.code());
    ASSERT_TRUE(c->sendMessage(h));
    Message m;
    ASSERT_TRUE(c->receiveReply(m));
    EXPECT_EQ(m.code(), MSG_ERROR);
    EXPECT_EQ(m.header.i32(4), ERR_BAD_PARAMETER);
  }
  EXPECT_EQ(c->exists("missing").error, ERR_FILE_OP_FAILED);
}

INSTANTIATE_TEST_SUITE_P(Modes, NetioProtocol,
                         ::testing::Values(Mode::Encrypted, Mode::Compressed, Mode::Plain),
                         modeName);

}  // namespace
}  // namespace zr::netio::testing
