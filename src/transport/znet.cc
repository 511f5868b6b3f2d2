#include "transport/znet.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <new>

#include "transport/blowfish.h"

namespace zr::transport {

namespace {
constexpr uInt kBufferSize = ZNET_BUFFER_SIZE;
constexpr uInt kHeaderSize = 2;
constexpr uInt kUnit = 8;
// Payload bytes that a block's first unit can carry after its header.
constexpr uInt kFirstUnitPayload = kUnit - kHeaderSize;
// Largest piece of caller data handed to the compressor at once (its counters are 32-bit).
constexpr std::int64_t kMaxChunk = std::int64_t{1} << 30;
}  // namespace

struct ZNetStream {
  z_stream inflater{};
  z_stream deflater{};
  std::atomic<int> lastResult{Z_OK};
  bool encrypted = false;
  // Read side: received bytes behind the inflater's input window not yet decrypted, payload
  // of the incoming block still to come, fill bytes to skip before the next block.
  uInt rawPending = 0;
  uInt blockRemaining = 0;
  uInt fillToDrop = 0;
  // Write side: header bytes of the next block that did not fit yet, and where the header
  // of the block being filled sits in outBuffer.
  uInt headerOwed = 0;
  uInt blockHeaderPos = 0;
  BlowfishKey cipher;
  unsigned char inBuffer[kBufferSize];
  unsigned char outBuffer[kBufferSize];
};

namespace {

uInt s_outPos(const ZNetStream* s) {
  return static_cast<uInt>(s->deflater.next_out - s->outBuffer);
}

uInt s_inPos(const ZNetStream* s) { return static_cast<uInt>(s->inflater.next_in - s->inBuffer); }

// Claims 2 bytes at the output position for the next block's header; what does not fit is
// owed and taken from the space the next send frees.
void s_reserveHeader(ZNetStream* s) {
  z_stream& z = s->deflater;
  s->blockHeaderPos = s_outPos(s);
  const uInt now = std::min(z.avail_out, kHeaderSize);
  s->headerOwed = kHeaderSize - now;
  z.next_out += now;
  z.avail_out -= now;
}

// Sends, with one socket send, the part of outBuffer that is ready to go: everything
// without a key; with a key the finished blocks, after closing the open block when it has
// payload and room for its fill. Returns the send's result, or 0 when nothing was ready.
std::int64_t s_sendReady(ZNetStream* s, SocketHandle socket, std::int64_t timeoutMs) {
  z_stream& z = s->deflater;
  uInt ready = s_outPos(s);
  if (s->encrypted) {
    const uInt size = ready - s->blockHeaderPos;
    ready = s->blockHeaderPos;
    const uInt fill = (kUnit - size % kUnit) % kUnit;
    if (size > kHeaderSize && fill <= z.avail_out) {
      unsigned char* block = s->outBuffer + s->blockHeaderPos;
      const uInt payload = size - kHeaderSize;
      block[0] = static_cast<unsigned char>(payload >> 8);
      block[1] = static_cast<unsigned char>(payload);
      std::memset(z.next_out, 0, fill);
      z.next_out += fill;
      z.avail_out -= fill;
      blowfishEncryptUnits(s->cipher, block, size + fill);
      s_reserveHeader(s);
      ready = s->blockHeaderPos;
    }
  }
  if (ready == 0) return 0;

  const std::int64_t sent = socketSend(socket, s->outBuffer, ready, 0, timeoutMs);
  if (sent <= 0) return sent;
  const auto r = static_cast<uInt>(sent);
  std::memmove(s->outBuffer, s->outBuffer + r, s_outPos(s) - r);
  z.next_out -= r;
  z.avail_out += r;
  if (s->encrypted) s->blockHeaderPos -= r;
  const uInt pay = std::min(s->headerOwed, z.avail_out);
  z.next_out += pay;
  z.avail_out -= pay;
  s->headerOwed -= pay;
  return sent;
}

std::int64_t s_nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Refills the inflater's (empty) input window. Returns 1 when the window holds bytes;
// otherwise what a read that has placed nothing returns: the failed receive's result, or 0.
std::int64_t s_refill(ZNetStream* s, SocketHandle socket, bool placedAny, std::int64_t timeoutMs,
                      std::int64_t startMs) {
  z_stream& z = s->inflater;
  z.next_in += s->fillToDrop;
  s->fillToDrop = 0;
  for (;;) {
    if (z.next_in != s->inBuffer) {
      std::memmove(s->inBuffer, z.next_in, s->rawPending);
      z.next_in = s->inBuffer;
    }
    z.avail_in = 0;

    if (!s->encrypted || s->rawPending < kUnit) {
      // Once this call has placed bytes it only takes what has already arrived.
      std::int64_t limit = 0;
      if (!placedAny) {
        limit = timeoutMs < 0 ? -1 : std::max<std::int64_t>(0, timeoutMs - (s_nowMs() - startMs));
      }
      const std::int64_t got =
          socketRecv(socket, s->inBuffer + s->rawPending, kBufferSize - s->rawPending, 0, limit);
      if (got <= 0) return got;
      if (!s->encrypted) {
        z.avail_in = static_cast<uInt>(got);
        return 1;
      }
      s->rawPending += static_cast<uInt>(got);
    }

    unsigned char* const window = s->inBuffer + s_inPos(s);
    if (s->blockRemaining == 0 && s->rawPending >= kUnit) {
      // A new block: its first unit holds the header and up to 6 payload bytes.
      blowfishDecryptUnits(s->cipher, window, kUnit);
      const uInt payload = (uInt{window[0]} << 8) | window[1];
      z.next_in += kHeaderSize;
      s->rawPending -= kUnit;
      const uInt k = std::min(payload, kFirstUnitPayload);
      z.avail_in = k;
      s->blockRemaining = payload - k;
      s->fillToDrop = kFirstUnitPayload - k;
    }
    if (s->fillToDrop == 0) {
      const uInt wanted = (s->blockRemaining + kUnit - 1) / kUnit * kUnit;
      uInt m = std::min(wanted, s->rawPending / kUnit * kUnit);
      blowfishDecryptUnits(s->cipher, s->inBuffer + s_inPos(s) + z.avail_in, m);
      s->rawPending -= m;
      if (m > s->blockRemaining) {
        s->fillToDrop = m - s->blockRemaining;
        m = s->blockRemaining;
      }
      s->blockRemaining -= m;
      z.avail_in += m;
    }
    if (z.avail_in > 0) return 1;
    // Nothing to decompress yet because the bytes so far do not complete a unit: a slow
    // network may split one anywhere, so wait for the rest within the limit.
    if (!placedAny && s->rawPending < kUnit && s->fillToDrop == 0) continue;
    return 0;
  }
}

}  // namespace

ZNetStream* znetOpen(int level, int strategy) {
  if (level < -1 || level > 9) level = Z_DEFAULT_COMPRESSION;
  if (strategy < Z_FILTERED || strategy > Z_FIXED) strategy = Z_DEFAULT_STRATEGY;

  auto* s = new (std::nothrow) ZNetStream;
  if (!s) return nullptr;
  if (deflateInit2(&s->deflater, level, Z_DEFLATED, -15, 8, strategy) != Z_OK) {
    delete s;
    return nullptr;
  }
  s->deflater.next_out = s->outBuffer;
  s->deflater.avail_out = kBufferSize;
  s->inflater.next_in = s->inBuffer;
  s->inflater.avail_in = 0;
  if (inflateInit2(&s->inflater, -15) != Z_OK) {
    deflateEnd(&s->deflater);
    delete s;
    return nullptr;
  }
  return s;
}

void znetEncryptKey(ZNetStream* s, const void* key, std::size_t keyLength) {
  if (!s || s->encrypted) return;
  s->encrypted = true;
  blowfishInit(s->cipher, key, keyLength);
  // Bytes received but not yet decompressed are taken as the start of the encrypted part.
  s->blockRemaining = 0;
  s->fillToDrop = 0;
  s->rawPending = s->inflater.avail_in;
  s->inflater.avail_in = 0;
  // Output already compressed goes out as it is, ahead of the first block.
  s_reserveHeader(s);
}

std::int64_t znetWrite(ZNetStream* s, SocketHandle socket, const void* data, std::int64_t length,
                       std::int64_t timeoutMs, std::int64_t* lastSend) {
  if (!s || length <= 0) return 0;
  z_stream& z = s->deflater;
  s->lastResult = Z_OK;
  const auto* in = static_cast<const Bytef*>(data);
  std::int64_t taken = 0;
  while (taken < length) {
    const auto chunk = static_cast<uInt>(std::min(length - taken, kMaxChunk));
    z.next_in = const_cast<Bytef*>(in + taken);
    z.avail_in = chunk;
    while (z.avail_in > 0) {
      while (z.avail_out == 0) {
        const std::int64_t sent = s_sendReady(s, socket, timeoutMs);
        if (lastSend) *lastSend = sent;
        if (sent <= 0) {
          taken += chunk - z.avail_in;
          z.avail_in = 0;
          return taken > 0 ? taken : sent;
        }
      }
      const int rc = deflate(&z, Z_NO_FLUSH);
      s->lastResult = rc;
      if (rc != Z_OK) {
        taken += chunk - z.avail_in;
        z.avail_in = 0;
        return taken;
      }
    }
    taken += chunk;
  }
  z.next_in = nullptr;
  return length;
}

std::int64_t znetFlush(ZNetStream* s, SocketHandle socket, std::int64_t timeoutMs) {
  if (!s) return 0;
  z_stream& z = s->deflater;
  // With a key, the empty next block's reserved header stays in the buffer.
  const uInt target = s->encrypted ? kBufferSize - kHeaderSize : kBufferSize;
  z.next_in = nullptr;
  z.avail_in = 0;
  int rc = Z_OK;
  if (z.avail_out > 0) {
    rc = deflate(&z, Z_PARTIAL_FLUSH);
    s->lastResult = rc;
  }
  while (z.avail_out < target) {
    if (s_sendReady(s, socket, timeoutMs) <= 0) break;
    if (rc == Z_OK) {  // the compressor may not have had room for all of its output
      rc = deflate(&z, Z_PARTIAL_FLUSH);
      s->lastResult = rc;
    }
  }
  return z.avail_out < target ? target - z.avail_out : 0;
}

std::int64_t znetRead(ZNetStream* s, SocketHandle socket, void* buffer, std::int64_t length,
                      std::int64_t timeoutMs) {
  if (!s || length <= 0) return 0;
  z_stream& z = s->inflater;
  const auto want = static_cast<uInt>(std::min<std::int64_t>(length, UINT_MAX));
  z.next_out = static_cast<Bytef*>(buffer);
  z.avail_out = want;
  s->lastResult = Z_OK;
  int rc = Z_OK;
  const std::int64_t start = s_nowMs();
  while (z.avail_out > 0) {
    if (z.avail_in == 0 && rc == Z_BUF_ERROR) {
      const bool placedAny = z.avail_out < want;
      const std::int64_t refilled = s_refill(s, socket, placedAny, timeoutMs, start);
      if (refilled <= 0) return placedAny ? want - z.avail_out : refilled;
    }
    rc = inflate(&z, Z_SYNC_FLUSH);
    s->lastResult = rc;
    if (rc != Z_OK && !(rc == Z_BUF_ERROR && z.avail_in == 0)) break;
  }
  return want - z.avail_out;
}

int znetError(const ZNetStream* s) { return s ? s->lastResult.load() : Z_OK; }

void znetClose(ZNetStream* s) {
  if (!s) return;
  deflateEnd(&s->deflater);
  inflateEnd(&s->inflater);
  delete s;
}

}  // namespace zr::transport
