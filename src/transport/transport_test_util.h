// Helpers shared by the transport tests: real socket pairs and independent oracles
// (OpenSSL's Blowfish, zlib used directly).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "transport/socket.h"

namespace zr::transport::testing {

using Bytes = std::vector<unsigned char>;

struct Pair {
  SocketHandle a = kNoSocket;
  SocketHandle b = kNoSocket;
  ~Pair();
  void closeA();
  void closeB();
};

// A connected AF_UNIX stream pair (exact, immediate delivery between the ends).
void makeLocalPair(Pair& pair);
// A connected TCP pair on 127.0.0.1: a accepted through the socket layer, b connected.
void makeTcpPair(Pair& pair);
// Sends every byte or fails the test.
void sendAll(SocketHandle socket, const void* data, std::size_t length);
// Receives until the peer closes (or the limit of one wait runs out).
Bytes recvAll(SocketHandle socket, std::int64_t waitMs = 5000);

// Runs writer against one end of a local pair and returns every byte it put on the wire.
Bytes captureWire(const std::function<void(SocketHandle)>& writer);

// OpenSSL's Blowfish ECB over whole units, in place.
void opensslEcb(const std::string& key, Bytes& data, bool encrypt);

// What an unkeyed stream must put on the wire for these messages, each followed by a
// flush: raw deflate with a partial flush after each message.
Bytes deflateOracle(int level, int strategy, const std::vector<Bytes>& messages);
// Raw inflate of a complete piece of flushed deflate data.
Bytes inflateOracle(const Bytes& deflated);

struct WireBlock {
  unsigned payloadCount = 0;
  Bytes payload;
  bool fillIsZero = true;
  std::size_t size = 0;  // whole block on the wire
};
// Splits keyed wire bytes into blocks (decrypting with the oracle); fails the test on a
// truncated block.
std::vector<WireBlock> parseBlocks(const Bytes& wire, const std::string& key);

Bytes randomBytes(std::size_t n, std::uint32_t seed);
Bytes textBytes(const std::string& s);

}  // namespace zr::transport::testing
