/*
 * Checks ZNetStream from both ends: writers put their bytes on a captured wire or a socket pair,
 * and the tests compare that wire with zlib reference output, decrypt and parse its blocks, or
 * feed it to a reader in pieces, after stalls, under wrong keys or from two threads at once. The
 * helpers below loop over znetWrite and znetRead the way the connection code does, so each test
 * only states its data, key and expected bytes.
 */
#include "transport/znet.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "transport/transport_test_util.h"

namespace zr::transport {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::Pair;

// Writes every byte as the connection code does: no limit, loop until all is taken.
void writeAll(ZNetStream* z, SocketHandle s, const Bytes& data) {
  std::int64_t taken = 0;
  while (taken < static_cast<std::int64_t>(data.size())) {
    // Starts positive because a call whose data all fits in the output buffer makes no send and
    // leaves last alone; only a real failed send (0 or -1) trips the assertion.
    std::int64_t last = 1;
    const std::int64_t n = znetWrite(z, s, data.data() + taken,
                                     static_cast<std::int64_t>(data.size()) - taken, -1, &last);
    ASSERT_GT(last, 0) << socketErrorText(socketGetError());
    // A failed send may return 0 or -1 with nothing taken; the loop then retries from the same
    // offset.
    if (n > 0) taken += n;
  }
}

// Reads exactly n bytes, keeping on only while the limit of a call ran out.
Bytes readExactly(ZNetStream* z, SocketHandle s, std::size_t n, std::int64_t limitMs = 1000) {
  Bytes out(n);
  std::size_t have = 0;
  int timeouts = 0;
  while (have < n) {
    const std::int64_t got =
        znetRead(z, s, out.data() + have, static_cast<std::int64_t>(n - have), limitMs);
    if (got > 0) {
      have += static_cast<std::size_t>(got);
      continue;
    }
    // Any failure other than a time-out (peer closed, decompressor failed) ends at once; an
    // eleventh time-out does too, so with the default 1000 ms a stuck read gives up after about 11
    // seconds and returns fewer than n bytes for the caller's comparison to catch.
    if (socketGetError() != SOCKERR_ETIMEOUT || ++timeouts > 10) break;
  }
  out.resize(have);
  return out;
}

// Everything a reader gets until the stream fails or the peer closes.
Bytes readUntilEnd(ZNetStream* z, SocketHandle s) {
  Bytes out;
  unsigned char buf[4096];
  for (;;) {
    const std::int64_t got = znetRead(z, s, buf, sizeof buf, 300);
    // Zero or -1 covers a 300 ms time-out, a closed peer and a failed decompressor alike.
    if (got <= 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

ZNetStreamPtr openStream(const std::string& key, int level = -1, int strategy = 0) {
  ZNetStreamPtr z(znetOpen(level, strategy));
  EXPECT_TRUE(z);
  // An empty key leaves the stream unkeyed; passing it to znetEncryptKey would still turn
  // encryption on.
  if (!key.empty()) znetEncryptKey(z.get(), key.data(), key.size());
  return z;
}

// The bytes a stream puts on the wire for these messages, each written and flushed.
Bytes wireOf(const std::string& key, const std::vector<Bytes>& messages, int level = -1,
             int strategy = 0) {
  return testing::captureWire([&](SocketHandle s) {
    auto z = openStream(key, level, strategy);
    for (const Bytes& m : messages) {
      writeAll(z.get(), s, m);
      // Each message is flushed, so each one ends its own block and its own partial flush.
      EXPECT_EQ(znetFlush(z.get(), s, -1), 0);
    }
  });
}

Bytes concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Fixed-length text records, compressible the way table data is.
Bytes records(std::size_t count, std::uint32_t seed) {
  static const char* const names[] = {"ANA SILVA",  "JOAO SOUZA",   "MARIA COSTA",
                                      "PEDRO LIMA", "CARLOS ROCHA", "LUCIA MELO"};
  std::mt19937 rng(seed);
  std::string out;
  char rec[96];
  for (std::size_t i = 0; i < count; ++i) {
    // For indexes below 10^8 each record is 1+8+30+12+8 = 59 characters; the six repeated names
    // make the text compress well.
    std::snprintf(rec, sizeof rec, " %08zu%-30s%12.2f%8u", i, names[rng() % 6],
                  static_cast<double>(rng() % 1000000) / 100.0,
                  static_cast<unsigned>(20240000u + rng() % 1231));
    out += rec;
  }
  return testing::textBytes(out);
}

TEST(ZNetStream, ElevenBytePayloadMakesOneSixteenByteBlock) {
  const std::string key = "senha secreta";
  Bytes message;
  Bytes compressed;
  const std::string source = "NETIO request payload abcdefghijklmnopqrstuvwxyz";
  // Tries ever longer prefixes until the reference deflate output is exactly 11 bytes.
  for (std::size_t n = 1; n <= source.size() && compressed.size() != 11; ++n) {
    message = testing::textBytes(source.substr(0, n));
    compressed = testing::deflateOracle(-1, 0, {message});
  }
  ASSERT_EQ(compressed.size(), 11u) << "no message of that compressed size";

  const Bytes wire = wireOf(key, {message});
  // 2 count bytes + 11 payload bytes = 13, padded with 3 zero bytes to 16, two 8-byte units.
  ASSERT_EQ(wire.size(), 16u);
  Bytes plain = wire;
  testing::opensslEcb(key, plain, false);
  Bytes expected = {0x00, 0x0B};
  expected.insert(expected.end(), compressed.begin(), compressed.end());
  expected.insert(expected.end(), {0x00, 0x00, 0x00});
  EXPECT_EQ(plain, expected);
  // The wire must differ from the plain block, or nothing was encrypted.
  EXPECT_NE(wire, expected);
}

// An unkeyed stream is exactly raw deflate with a partial flush per message; out-of-range
// levels and strategies fall back to the defaults.
TEST(ZNetStream, UnkeyedWireIsRawDeflateWithCorrectedParameters) {
  const std::vector<Bytes> messages = {records(40, 1), testing::textBytes("ok"), records(25, 2)};
  const struct {
    int level, strategy, usedLevel, usedStrategy;
  } cases[] = {
      {12, 9, -1, 0}, {-2, -1, -1, 0}, {10, 5, -1, 0}, {1, 0, 1, 0},
      {9, 4, 9, 4},   {6, 2, 6, 2},    {0, 3, 0, 3},   {-1, 1, -1, 1},
  };
  std::set<Bytes> distinct;
  for (const auto& c : cases) {
    // The three out-of-range cases all expect level -1 with strategy 0.
    const Bytes expected = testing::deflateOracle(c.usedLevel, c.usedStrategy, messages);
    EXPECT_EQ(wireOf("", messages, c.level, c.strategy), expected)
        << "level " << c.level << " strategy " << c.strategy;
    distinct.insert(expected);
  }
  // The parameters really change the output, so a wrong correction would show.
  EXPECT_EQ(distinct.size(), 6u);
}

TEST(ZNetStream, HundredKibInOneWriteMakesFullBlocksAndReadsBackWhole) {
  const std::string key = "k3y";
  // Random bytes barely compress, so about 100 KiB of deflate output needs at least 102400 / 16382
  // ≈ 6.25, so 7, blocks.
  const Bytes data = testing::randomBytes(100 * 1024, 7);
  const Bytes wire = testing::captureWire([&](SocketHandle s) {
    auto z = openStream(key);
    EXPECT_EQ(znetWrite(z.get(), s, data.data(), static_cast<std::int64_t>(data.size()), -1),
              static_cast<std::int64_t>(data.size()));
    EXPECT_EQ(znetFlush(z.get(), s, -1), 0);
  });

  const auto blocks = testing::parseBlocks(wire, key);
  EXPECT_GE(blocks.size(), 7u);
  Bytes payload;
  for (const auto& b : blocks) {
    EXPECT_GE(b.payloadCount, 1u);
    EXPECT_LE(b.payloadCount, 16382u);
    EXPECT_TRUE(b.fillIsZero);
    payload.insert(payload.end(), b.payload.begin(), b.payload.end());
  }
  // 2 + 16382 = 16384 fills the buffer exactly and is a multiple of 8, so a full first block has
  // no fill bytes.
  EXPECT_EQ(blocks.front().payloadCount, 16382u);
  EXPECT_EQ(testing::inflateOracle(payload), data);

  Pair pair;
  testing::makeTcpPair(pair);
  // Sending runs on its own thread so a wire larger than the socket buffers cannot block the
  // reading thread.
  std::thread feeder([&] { testing::sendAll(pair.b, wire.data(), wire.size()); });
  auto reader = openStream(key);
  EXPECT_EQ(readExactly(reader.get(), pair.a, data.size()), data);
  feeder.join();
}

// Reading gives the same bytes wherever the network splits the encrypted input.
TEST(ZNetStream, SplitPointsDoNotChangeWhatIsRead) {
  const std::string key = "split-key";
  const std::vector<Bytes> messages = {testing::textBytes("A"),          records(200, 3),
                                       testing::randomBytes(20000, 4),   testing::textBytes("xyz"),
                                       testing::textBytes("0123456789"), records(5, 5)};
  const Bytes wire = wireOf(key, messages);
  const Bytes expected = concat(messages);

  // The session must hold both kinds of block: read from the first unit alone, and long.
  const auto blocks = testing::parseBlocks(wire, key);
  // A block of at most 6 payload bytes fits with its count in a single unit; one over 8000 spans
  // many units.
  EXPECT_TRUE(
      std::any_of(blocks.begin(), blocks.end(), [](auto& b) { return b.payloadCount <= 6; }));
  EXPECT_TRUE(
      std::any_of(blocks.begin(), blocks.end(), [](auto& b) { return b.payloadCount > 8000; }));

  std::mt19937 rng(11);
  std::vector<std::size_t> randomSplits(64);
  for (auto& n : randomSplits) n = 1 + rng() % 40;
  const std::vector<std::vector<std::size_t>> patterns = {
      {wire.size()}, {1}, {3, 5}, {7, 9, 1, 2, 13}, {8}, {1, 14, 1}, randomSplits};

  for (const auto& pattern : patterns) {
    Pair pair;
    testing::makeLocalPair(pair);
    auto reader = openStream(key);
    Bytes out;
    unsigned char buf[8192];
    std::size_t pos = 0;
    for (std::size_t i = 0; pos < wire.size(); ++i) {
      const std::size_t n = std::min(pattern[i % pattern.size()], wire.size() - pos);
      testing::sendAll(pair.b, wire.data() + pos, n);
      pos += n;
      for (;;) {  // take everything that has arrived, then feed the next piece
        // A limit of 0 only tests, so after everything that arrived has been read the only
        // expected failure is a time-out.
        const std::int64_t got = znetRead(reader.get(), pair.a, buf, sizeof buf, 0);
        if (got > 0) {
          out.insert(out.end(), buf, buf + got);
          continue;
        }
        ASSERT_EQ(socketGetError(), SOCKERR_ETIMEOUT) << "pattern starting " << pattern[0];
        break;
      }
    }
    EXPECT_EQ(out, expected) << "pattern starting " << pattern[0];
  }
}

// A unit that arrives in two pieces some time apart is waited for, not taken as the end.
TEST(ZNetStream, ReadWaitsForTheRestOfAUnitWithinItsLimit) {
  const std::string key = "slow";
  const Bytes message = records(10, 6);
  const Bytes wire = wireOf(key, {message});
  Pair pair;
  testing::makeLocalPair(pair);
  auto reader = openStream(key);
  unsigned char buf[16];

  // Nothing has been sent yet, so the read fails with -1 once its 100 ms run out.
  EXPECT_EQ(znetRead(reader.get(), pair.a, buf, sizeof buf, 100), -1);
  EXPECT_EQ(socketGetError(), SOCKERR_ETIMEOUT);

  std::thread feeder([&] {
    // Three bytes are less than one unit; the read must wait out the 150 ms pause within its 2000
    // ms limit instead of failing.
    testing::sendAll(pair.b, wire.data(), 3);
    std::this_thread::sleep_for(150ms);
    testing::sendAll(pair.b, wire.data() + 3, wire.size() - 3);
  });
  const std::int64_t first = znetRead(reader.get(), pair.a, buf, sizeof buf, 2000);
  feeder.join();
  ASSERT_GT(first, 0) << socketErrorText(socketGetError());
  Bytes out(buf, buf + first);
  const Bytes rest = readExactly(reader.get(), pair.a, message.size() - out.size());
  out.insert(out.end(), rest.begin(), rest.end());
  EXPECT_EQ(out, message);

  pair.closeB();
  EXPECT_EQ(znetRead(reader.get(), pair.a, buf, sizeof buf, 1000), 0);
  // A closed peer gives 0 with no socket error, unlike a time-out.
  EXPECT_EQ(socketGetError(), SOCKERR_OK);
}

TEST(ZNetStream, WrongKeyNeverYieldsThePlainBytes) {
  // The two 64-byte keys differ only in their last byte, which still counts because up to 72 key
  // bytes are used.
  const std::string longKey(64, 'p');
  std::string longKeyLastByte = longKey;
  longKeyLastByte[63] = 'q';
  const struct {
    std::string writerKey, readerKey;
  } cases[] = {
      {"password", "passwore"}, {"password", "passwor"},    {"password", "password1"},
      {"password", "PASSWORD"}, {longKey, longKeyLastByte}, {"password", ""},
      {"", "password"},
  };
  Bytes login = testing::textBytes("login header and identification ");
  login.insert(login.end(), {0x48, 0x61, 0x72, 0x07});
  for (const auto& c : cases) {
    const Bytes wire = wireOf(c.writerKey, {login});
    Pair pair;
    testing::makeLocalPair(pair);
    testing::sendAll(pair.b, wire.data(), wire.size());
    pair.closeB();
    auto reader = openStream(c.readerKey);
    const Bytes out = readUntilEnd(reader.get(), pair.a);
    // What a wrong key reads may be garbage or nothing, but the plain message must appear nowhere
    // in it.
    EXPECT_EQ(std::search(out.begin(), out.end(), login.begin(), login.end()), out.end())
        << "reader key '" << c.readerKey << "' read the message";
  }
}

TEST(ZNetStream, SecondKeyChangesNothing) {
  const Bytes message = records(30, 8);
  const Bytes wire = testing::captureWire([&](SocketHandle s) {
    auto z = openStream("first");
    znetEncryptKey(z.get(), "second", 6);
    writeAll(z.get(), s, message);
    EXPECT_EQ(znetFlush(z.get(), s, -1), 0);
  });
  // The wire must match a writer keyed only with "first".
  EXPECT_EQ(wire, wireOf("first", {message}));

  Pair pair;
  testing::makeLocalPair(pair);
  testing::sendAll(pair.b, wire.data(), wire.size());
  auto reader = openStream("first");
  // The reader ignores its second key too, so the first key alone decrypts.
  znetEncryptKey(reader.get(), "second", 6);
  EXPECT_EQ(readExactly(reader.get(), pair.a, message.size()), message);
}

TEST(ZNetStream, FlushWithNothingNewSendsNothing) {
  const Bytes message = records(20, 9);
  for (const std::string key : {"", "key"}) {
    const Bytes wire = testing::captureWire([&](SocketHandle s) {
      auto z = openStream(key);
      writeAll(z.get(), s, message);
      EXPECT_EQ(znetFlush(z.get(), s, -1), 0);
      EXPECT_EQ(znetFlush(z.get(), s, -1), 0);
      // Flushes after the first, including one with a 0 limit, report nothing waiting and add no
      // bytes to the wire.
      EXPECT_EQ(znetFlush(z.get(), s, 0), 0);
    });
    EXPECT_EQ(wire, wireOf(key, {message})) << "key '" << key << "'";
  }
}

// A peer that stops reading makes limited writes time out part-way; writing on after the
// time-outs (partial sends moved to the front of the buffer) loses and repeats nothing.
TEST(ZNetStream, StalledPeerTimesOutAndResumesIntact) {
  const std::string key = "stall";
  Bytes data = testing::randomBytes(3 << 20, 10);
  const Bytes text = records(20000, 11);
  data.insert(data.end(), text.begin(), text.end());

  Pair pair;
  testing::makeTcpPair(pair);
  const int small = 8192;
  ::setsockopt(static_cast<int>(pair.a), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(static_cast<int>(pair.b), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  auto writer = openStream(key);
  auto reader = openStream(key);

  Bytes received;
  std::thread readerThread;
  int timeouts = 0;
  std::int64_t taken = 0;
  const auto total = static_cast<std::int64_t>(data.size());
  while (taken < total) {
    // Reset for every call, so a time-out is counted only when that call made a send and it
    // failed.
    std::int64_t last = 1;
    const std::int64_t n =
        znetWrite(writer.get(), pair.a, data.data() + taken, total - taken, 50, &last);
    if (n > 0) taken += n;
    if (last <= 0) {
      ASSERT_EQ(socketGetError(), SOCKERR_ETIMEOUT);
      // The reader starts only after three time-outs, so the writer has truly stalled before
      // draining begins.
      if (++timeouts == 3) {
        readerThread =
            std::thread([&] { received = readExactly(reader.get(), pair.b, data.size(), 2000); });
      }
    }
  }
  // Each failed flush must be a time-out; a flush repeated after one resumes with what is still
  // waiting.
  while (znetFlush(writer.get(), pair.a, 50) != 0) {
    ASSERT_EQ(socketGetError(), SOCKERR_ETIMEOUT);
  }
  // Starts the reader anyway if the writer never stalled three times, so the join cannot hang and
  // the check below reports it.
  if (!readerThread.joinable()) {
    readerThread = std::thread([&] { received = readExactly(reader.get(), pair.b, data.size()); });
  }
  readerThread.join();
  EXPECT_GE(timeouts, 3) << "the peer never stalled the writer";
  // EXPECT_TRUE keeps a mismatch from printing megabytes of bytes.
  EXPECT_TRUE(received == data);
}

// Request and reply on one keyed connection, with the client's read side and write side
// running at the same time in two threads.
TEST(ZNetStream, EchoBothWaysWithConcurrentReadAndWrite) {
  const std::string key = "echo password";
  Pair pair;
  testing::makeTcpPair(pair);
  std::vector<Bytes> messages;
  std::mt19937 rng(12);
  for (int i = 0; i < 150; ++i) {
    // Every tenth message may reach 40000 bytes and the rest 600; every third message is random,
    // the others are records.
    const std::size_t size = 1 + rng() % (i % 10 == 0 ? 40000 : 600);
    Bytes m = (i % 3 == 0) ? testing::randomBytes(size, rng()) : records(1 + size / 40, rng());
    const auto len = static_cast<std::uint32_t>(m.size());
    // A 4-byte big-endian length prefix tells the server how many bytes the message body holds.
    m.insert(m.begin(),
             {static_cast<unsigned char>(len >> 24), static_cast<unsigned char>(len >> 16),
              static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len)});
    messages.push_back(std::move(m));
  }

  std::thread server([&] {
    // The server uses one stream for reading and writing from a single thread, echoing each
    // message back after its flush.
    auto z = openStream(key);
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const Bytes head = readExactly(z.get(), pair.b, 4);
      // A short header means the connection failed; returning ends the thread instead of waiting
      // on it.
      if (head.size() != 4) return;
      const std::size_t len = (std::size_t{head[0]} << 24) | (std::size_t{head[1]} << 16) |
                              (std::size_t{head[2]} << 8) | head[3];
      Bytes body = readExactly(z.get(), pair.b, len);
      body.insert(body.begin(), head.begin(), head.end());
      writeAll(z.get(), pair.b, body);
      if (znetFlush(z.get(), pair.b, -1) != 0) return;
    }
  });
  auto client = openStream(key);
  // The client's write side runs on this thread while the main thread uses the read side of the
  // same stream.
  std::thread sender([&] {
    for (const Bytes& m : messages) {
      writeAll(client.get(), pair.a, m);
      ASSERT_EQ(znetFlush(client.get(), pair.a, -1), 0);
    }
  });
  for (const Bytes& m : messages) {
    // Replies come back in the order the messages were sent.
    ASSERT_EQ(readExactly(client.get(), pair.a, m.size(), 2000), m);
  }
  sender.join();
  server.join();
}

}  // namespace
}  // namespace zr::transport
