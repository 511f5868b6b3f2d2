// Clients that misbehave: garbage, huge announced lengths, disconnects in the middle of a
// payload. Each affects only its own connection, and the server's memory stays bounded.
#include <cstring>
#include <random>
#include <thread>

#include "fileio/fs.h"
#include "tests/netio_test_util.h"

namespace zr::netio::testing {
namespace {

using client::Client;
using client::Message;
using namespace zr::fileio;
using namespace std::chrono_literals;

constexpr uint16_t RW_SHARED = OPEN_READWRITE | SHARE_DENYNONE;

class NetioRobust : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    writeFile(server.root().file("f.dbf"), original);
    bystander = server.connect();
    auto o = bystander->open("f.dbf", RW_SHARED);
    ASSERT_TRUE(o.ok());
    bystanderFile = o.file;
  }
  // The well-behaved client goes on working and sees the file untouched.
  void expectBystanderFine() {
    std::vector<uint8_t> out;
    auto r = bystander->read(bystanderFile, 100, 0, out);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(std::string(out.begin(), out.end()), original);
  }
  // Every file of the misbehaving connections has been released once an exclusive open
  // succeeds (the bystander's own open is shared, so close it first).
  void expectReleased() {
    ASSERT_TRUE(bystander->closeFile(bystanderFile).ok());
    EXPECT_TRUE(eventually([&] {
      auto o = bystander->open("f.dbf", OPEN_READWRITE | SHARE_EXCLUSIVE);
      return o.ok() && bystander->closeFile(o.file).ok();
    }));
  }
  std::unique_ptr<Client> opened(uint16_t* file) {
    auto c = server.connect();
    auto o = c->open("f.dbf", RW_SHARED);
    EXPECT_TRUE(o.ok());
    *file = o.file;
    return c;
  }

  Server server{GetParam()};
  const std::string original = "original content";
  std::unique_ptr<Client> bystander;
  uint16_t bystanderFile = 0;
};

TEST_P(NetioRobust, GarbageEndsOnlyItsOwnConnection) {
  std::mt19937 rng(42);
  for (bool login : {false, true}) {
    SCOPED_TRACE(login);
    for (int round = 0; round < 5; ++round) {
      std::vector<uint8_t> junk(4096);
      for (auto& b : junk) b = uint8_t(rng());
      Client c;
      ASSERT_TRUE(c.connectOnly(server.options()));
      if (login) {
        ASSERT_TRUE(c.login());
      }
      c.sendRaw(junk.data(), junk.size());
      // Whatever the server makes of it, it ends or answers; this client just leaves.
      c.anythingWithin(50);
      c.close();
    }
  }
  expectBystanderFine();
}

// A write announced far beyond what the server buffers is read and dropped in chunks and
// refused; the connection goes on. A read asking for as much is refused too.
TEST_P(NetioRobust, OversizedRequestsAreRefusedAndTheConnectionGoesOn) {
  uint16_t file;
  auto c = opened(&file);
  const size_t announced = MAX_BUFFERED_PAYLOAD + 1000;
  Header h = Header(MSG_WRITE).setU16(OFF_FILE, file).setI32(OFF_COUNT, int32_t(announced));
  ASSERT_TRUE(c->sendMessage(h));
  std::vector<uint8_t> chunk(1 << 20, 0x5A);
  for (size_t sent = 0; sent < announced;) {
    size_t n = std::min(chunk.size(), announced - sent);
    ASSERT_TRUE(c->sendRaw(chunk.data(), n));
    sent += n;
  }
  Message m;
  ASSERT_TRUE(c->receiveReply(m));
  EXPECT_EQ(m.code(), MSG_ERROR);
  EXPECT_EQ(m.header.i32(4), ERR_BAD_PARAMETER);

  std::vector<uint8_t> out;
  EXPECT_EQ(c->read(file, int32_t(MAX_BUFFERED_PAYLOAD + 1), 0, out).error, ERR_BAD_PARAMETER);
  EXPECT_EQ(c->read(file, 0x7FFFFFFF, 0, out).error, ERR_BAD_PARAMETER);
  auto r = c->read(file, int32_t(MAX_BUFFERED_PAYLOAD), 0, out);  // the largest accepted
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.count, int32_t(original.size()));
  expectBystanderFine();
}

// Connections that announce more than they send and then vanish: no partial write reaches
// the file, their files are released, and the server's memory does not follow the
// announced sizes.
TEST_P(NetioRobust, DisconnectMidPayload) {
  long before = residentKiB();
  std::vector<std::unique_ptr<Client>> quitters;
  const std::vector<uint8_t> part(1 << 20, 0x33);
  for (int32_t announced : {1000, 60 << 20, 0x7FFFFFFF}) {
    uint16_t file;
    auto c = opened(&file);
    ASSERT_TRUE(c->lock(file, 100 + 10 * int64_t(quitters.size()), 4, LOCK_ACQUIRE).ok());
    Header h = Header(MSG_WRITE).setU16(OFF_FILE, file).setI32(OFF_COUNT, announced);
    ASSERT_TRUE(c->sendMessage(h));
    ASSERT_TRUE(c->sendRaw(part.data(), std::min<size_t>(part.size(), size_t(announced) / 2)));
    quitters.push_back(std::move(c));
  }
  {
    // A procedure payload announced in full length on a connection with calls off.
    auto c = server.connect();
    ASSERT_TRUE(c->sendMessage(Header(MSG_FUNC_CALL).setI32(OFF_PROCLEN, 0x7FFFFFFF)));
    ASSERT_TRUE(c->sendRaw(part.data(), part.size()));
    quitters.push_back(std::move(c));
  }
  std::this_thread::sleep_for(200ms);
  long during = residentKiB();
  EXPECT_LT(during - before, 32 * 1024) << "KiB grown while " << quitters.size()
                                        << " payloads were pending";
  expectBystanderFine();
  quitters.clear();
  expectReleased();
  EXPECT_EQ(readFile(server.root().file("f.dbf")), original);
}

INSTANTIATE_TEST_SUITE_P(Modes, NetioRobust,
                         ::testing::Values(Mode::Encrypted, Mode::Compressed, Mode::Plain),
                         modeName);

}  // namespace
}  // namespace zr::netio::testing
