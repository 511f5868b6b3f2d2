/*
 * Provides the fixtures and reference code the transport tests compare against. Pair owns two
 * socket ends and closes whatever is still open; makeLocalPair and makeTcpPair fill one, and
 * sendAll and recvAll move bytes through the socket layer. captureWire records what a writer puts
 * on a local pair. The oracles call zlib and OpenSSL's Blowfish directly, so expected bytes do not
 * come from the code under test. parseBlocks decrypts keyed wire bytes and splits them into blocks
 * with a 2-byte header, padded to 8-byte units.
 */
#include "transport/transport_test_util.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/blowfish.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <random>
#include <thread>

namespace zr::transport::testing {

Pair::~Pair() {
  closeA();
  closeB();
}
// After closing, the end is set to kNoSocket, so a second close or the destructor skips it.
void Pair::closeA() {
  if (a != kNoSocket) socketClose(a);
  a = kNoSocket;
}
void Pair::closeB() {
  if (b != kNoSocket) socketClose(b);
  b = kNoSocket;
}

void makeLocalPair(Pair& pair) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  pair.a = fds[0];
  pair.b = fds[1];
}

// The connect completes through the listen backlog before accept is called. Once accepted, the
// listener is closed and only the two ends stay.
void makeTcpPair(Pair& pair) {
  const SocketHandle listener = socketOpen(SOCKET_AF_INET, SOCKET_SOCK_STREAM, 0);
  ASSERT_NE(listener, kNoSocket);
  const auto address = socketInetAddr("127.0.0.1", 0);
  ASSERT_TRUE(address);
  ASSERT_EQ(socketBind(listener, *address), 0);
  ASSERT_EQ(socketListen(listener, 10), 0);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ASSERT_EQ(::getsockname(static_cast<int>(listener), reinterpret_cast<sockaddr*>(&bound), &len),
            0);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&bound), len), 0);
  pair.b = client;
  pair.a = socketAccept(listener, 5000);
  socketClose(listener);
  ASSERT_NE(pair.a, kNoSocket) << socketErrorText(socketGetError());
}

// Each send waits up to 5000 ms. A failed ASSERT only returns from this helper, so the caller goes
// on with a partial send.
void sendAll(SocketHandle socket, const void* data, std::size_t length) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (length > 0) {
    const std::int64_t n = socketSend(socket, p, static_cast<std::int64_t>(length), 0, 5000);
    ASSERT_GT(n, 0) << socketErrorText(socketGetError());
    p += n;
    length -= static_cast<std::size_t>(n);
  }
}

// Stops at the first result of 0 or less, whether the peer closed or the wait ran out, without
// saying which.
Bytes recvAll(SocketHandle socket, std::int64_t waitMs) {
  Bytes out;
  unsigned char buf[65536];
  for (;;) {
    const std::int64_t n = socketRecv(socket, buf, sizeof buf, 0, waitMs);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

Bytes captureWire(const std::function<void(SocketHandle)>& writer) {
  Pair pair;
  makeLocalPair(pair);
  Bytes wire;
  // The reader runs while the writer writes, so the writer cannot stall on a full local buffer.
  std::thread reader([&] { wire = recvAll(pair.b); });
  writer(pair.a);
  ::shutdown(static_cast<int>(pair.a), SHUT_WR);
  // The SHUT_WR above gives the reader end of stream, so recvAll returns without waiting out its
  // limit.
  reader.join();
  return wire;
}

void opensslEcb(const std::string& key, Bytes& data, bool encrypt) {
  BF_KEY bf;
  BF_set_key(&bf, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(key.data()));
  // Only whole 8-byte units are processed. For 20 bytes, the first 16 change and the last 4 stay
  // as they are.
  for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
    BF_ecb_encrypt(&data[i], &data[i], &bf, encrypt ? BF_ENCRYPT : BF_DECRYPT);
  }
}

Bytes deflateOracle(int level, int strategy, const std::vector<Bytes>& messages) {
  z_stream z{};
  // -15 selects raw deflate without header or checksum, matching inflateOracle.
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
  Bytes out;
  unsigned char buf[65536];
  for (const Bytes& m : messages) {
    z.next_in = const_cast<Bytef*>(m.data());
    z.avail_in = static_cast<uInt>(m.size());
    int flush = Z_NO_FLUSH;
    for (;;) {
      z.next_out = buf;
      z.avail_out = sizeof buf;
      const int rc = deflate(&z, flush);
      out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
      // After a message is consumed, the partial flush repeats until deflate leaves output room or
      // reports Z_BUF_ERROR, which means nothing is left to emit.
      if (flush == Z_PARTIAL_FLUSH && (rc == Z_BUF_ERROR || z.avail_out > 0)) break;
      if (z.avail_in == 0) flush = Z_PARTIAL_FLUSH;
    }
  }
  deflateEnd(&z);
  return out;
}

Bytes inflateOracle(const Bytes& deflated) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  Bytes out;
  unsigned char buf[65536];
  z.next_in = const_cast<Bytef*>(deflated.data());
  z.avail_in = static_cast<uInt>(deflated.size());
  for (;;) {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    const int rc = inflate(&z, Z_SYNC_FLUSH);
    out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
    // Stops on any other result, such as stream end, or once all input is used and the output was
    // not filled.
    if (rc != Z_OK || (z.avail_in == 0 && z.avail_out > 0)) {
      EXPECT_TRUE(rc == Z_OK || rc == Z_BUF_ERROR) << "inflate result " << rc;
      break;
    }
  }
  inflateEnd(&z);
  return out;
}

std::vector<WireBlock> parseBlocks(const Bytes& wire, const std::string& key) {
  Bytes plain = wire;
  // Cut to whole units for the decryption. The EXPECT reports any bytes that were cut off.
  plain.resize(wire.size() / 8 * 8);
  EXPECT_EQ(plain.size(), wire.size()) << "wire is not a whole number of units";
  opensslEcb(key, plain, false);
  std::vector<WireBlock> blocks;
  std::size_t pos = 0;
  while (pos + 2 <= plain.size()) {
    WireBlock b;
    // The payload count is the big-endian first two bytes of the block.
    b.payloadCount = (unsigned{plain[pos]} << 8) | plain[pos + 1];
    // Header plus payload, rounded up to a whole unit; a count of 10 gives (2+10+7)/8*8 = 16, with
    // 4 fill bytes.
    b.size = (2 + b.payloadCount + 7) / 8 * 8;
    if (pos + b.size > plain.size()) {
      ADD_FAILURE() << "truncated block at " << pos;
      break;
    }
    b.payload.assign(plain.begin() + static_cast<long>(pos) + 2,
                     plain.begin() + static_cast<long>(pos + 2 + b.payloadCount));
    // Any non-zero byte in the fill clears fillIsZero.
    for (std::size_t i = pos + 2 + b.payloadCount; i < pos + b.size; ++i) {
      if (plain[i] != 0) b.fillIsZero = false;
    }
    pos += b.size;
    blocks.push_back(std::move(b));
  }
  return blocks;
}

Bytes randomBytes(std::size_t n, std::uint32_t seed) {
  // Seeded mt19937, so a given seed always gives the same bytes; each byte is the low 8 bits of
  // one draw.
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<unsigned char>(rng());
  return out;
}

Bytes textBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace zr::transport::testing
