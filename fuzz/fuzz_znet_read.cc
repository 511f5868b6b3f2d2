// The stream reader on what a peer may put on the wire. The first input byte picks how the
// rest reaches the reader:
//   0  the bytes as they are, to a stream without a key;
//   1  the bytes as they are, to a keyed stream;
//   2  the bytes as the plaintext of a keyed stream (block headers, payload and fill all
//      arbitrary), correctly encrypted in 8-byte units;
//   3  the bytes as compressed data, in well-formed encrypted blocks (arbitrary sizes);
//   4  the bytes as application data written by a real stream (level, strategy, key and
//      flush points from the input): the reader must give back exactly those bytes.
// In every mode the reader must end (peer closed or a refusal) without touching memory it
// does not own, and place no more than it was asked for.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "transport/blowfish.h"
#include "transport/znet.h"

using namespace zr::transport;
using zr::fuzz::check;
using zr::fuzz::InputReader;
using zr::fuzz::LocalPair;

namespace {

constexpr char kKey[] = "fuzz-stream-key";
constexpr size_t kMaxInput = 64 * 1024;
// Enough to see a decompression bomb through without making each run slow.
constexpr size_t kMaxOutput = 8 << 20;
constexpr size_t kMaxPayload = 16382;

const BlowfishKey& cipher() {
  static BlowfishKey k = [] {
    BlowfishKey key;
    blowfishInit(key, kKey, sizeof kKey - 1);
    return key;
  }();
  return k;
}

void encryptPadded(std::string& plain) {
  plain.resize((plain.size() + 7) / 8 * 8, '\0');
  blowfishEncryptUnits(cipher(), plain.data(), plain.size());
}

// Frames compressed data into blocks whose sizes come from the input.
std::string frameBlocks(InputReader& in) {
  std::string wire;
  while (in.left() > 0) {
    size_t want = size_t(in.u16()) % kMaxPayload + 1;
    std::string_view payload = in.take(want);
    if (payload.empty()) break;
    std::string block;
    block.push_back(char(payload.size() >> 8));
    block.push_back(char(payload.size()));
    block.append(payload);
    encryptPadded(block);
    wire += block;
  }
  return wire;
}

// Reads until the stream ends; returns everything read (up to kMaxOutput).
std::string drain(ZNetStream* z, SocketHandle s, size_t chunk) {
  std::string out;
  std::vector<uint8_t> buf(chunk + 16, 0xA5);
  while (out.size() < kMaxOutput) {
    int64_t r = znetRead(z, s, buf.data(), int64_t(chunk), 5000);
    if (r <= 0) break;
    check(size_t(r) <= chunk, "the reader placed more than asked for");
    for (size_t i = chunk; i < buf.size(); ++i) check(buf[i] == 0xA5, "the reader overran");
    out.append(reinterpret_cast<const char*>(buf.data()), size_t(r));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxInput) return 0;
  InputReader in(data, size);
  const int mode = in.byte() % 5;
  const size_t chunk = size_t(in.u16() % 20000) + 1;

  LocalPair pair;
  ZNetStream* reader = znetOpen(-1, 0);
  check(reader != nullptr, "znetOpen");
  std::string expected;
  bool roundTrip = false;

  switch (mode) {
    case 0:
    case 1: {
      if (mode == 1) znetEncryptKey(reader, kKey, sizeof kKey - 1);
      std::string_view raw = in.rest();
      zr::fuzz::writeAll(pair.a, raw.data(), raw.size());
      break;
    }
    case 2: {
      znetEncryptKey(reader, kKey, sizeof kKey - 1);
      std::string plain(in.rest());
      encryptPadded(plain);
      zr::fuzz::writeAll(pair.a, plain.data(), plain.size());
      break;
    }
    case 3: {
      znetEncryptKey(reader, kKey, sizeof kKey - 1);
      std::string wire = frameBlocks(in);
      zr::fuzz::writeAll(pair.a, wire.data(), wire.size());
      break;
    }
    case 4: {
      const uint8_t setup = in.byte();
      const int level = int(setup % 11) - 1;
      const int strategy = (setup >> 4) % 5;
      const bool keyed = setup & 0x80;
      ZNetStream* writer = znetOpen(level, strategy);
      check(writer != nullptr, "znetOpen (writer)");
      if (keyed) {
        znetEncryptKey(writer, kKey, sizeof kKey - 1);
        znetEncryptKey(reader, kKey, sizeof kKey - 1);
      }
      // Pieces of the input, each written and then (when the piece says so) flushed.
      while (in.left() > 0) {
        const uint16_t piece = in.u16();
        std::string_view bytes = in.take(piece & 0x0FFF);
        int64_t taken = znetWrite(writer, pair.a, bytes.data(), int64_t(bytes.size()), 5000);
        check(taken == int64_t(bytes.size()), "the writer did not take every byte");
        expected.append(bytes);
        if (piece & 0x8000) check(znetFlush(writer, pair.a, 5000) == 0, "flush");
      }
      check(znetFlush(writer, pair.a, 5000) == 0, "final flush");
      znetClose(writer);
      roundTrip = true;
      break;
    }
  }
  pair.endA();

  std::string got = drain(reader, pair.b, chunk);
  znetClose(reader);
  if (roundTrip) check(got == expected, "the reader gave back other bytes than were written");
  return 0;
}
