// ZNetStream: the compressed and (once keyed) Blowfish-encrypted byte stream that carries a
// connection.
//
// Wire format. Without a key the socket carries exactly the raw deflate data (no header, no
// checksum, never finished) with a partial flush at every znetFlush. With a key the same
// data travels in blocks: a 2-byte big-endian payload count N (1..16382), N payload bytes,
// then 0-7 zero bytes so that the block is a whole number of 8-byte units; every unit is
// encrypted on its own (ECB) as two big-endian words. A block ends at every flush and when
// the 16 KiB output buffer is full.
//
// The compressor and decompressor live as long as the stream: both ends must see every
// byte in order, and a stream that failed cannot be resynchronised.
//
// Threads: the read side (znetRead) and the write side (znetWrite, znetFlush) may run at
// the same time in two threads; each side must be used by one thread at a time. Set the
// key before either side is used.
//
// Time limits are those of the socket layer (milliseconds; negative waits without end, 0
// only tests). On failure the calling thread's socket error says why; SOCKERR_ETIMEOUT
// means the limit ran out and the call may simply be made again. The stream never closes
// the socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "transport/socket.h"

namespace zr::transport {

struct ZNetStream;

// Size of each of the stream's two buffers (raw input, output waiting to be sent).
inline constexpr std::size_t ZNET_BUFFER_SIZE = 16384;

// A new stream. Level -1..9 is used as given, anything else becomes -1 (the library's
// default level); strategy 1..4 (filtered, Huffman only, RLE, fixed) is used as given,
// anything else becomes 0 (default). Nothing (nullptr) when the set-up fails.
ZNetStream* znetOpen(int level, int strategy);

// Turns encryption on with keyLength key bytes (up to 72 of them count; callers cap
// passwords at 64). An empty key still turns encryption on (the schedule of zero key
// bytes): whether to key the stream is the caller's choice. Only the first call counts.
void znetEncryptKey(ZNetStream* stream, const void* key, std::size_t keyLength);

// Compresses data into the output buffer, sending whatever the buffer cannot hold (one
// socket send per full buffer, each with the given limit). Returns the number of bytes of
// data taken (all of them unless a send or the compressor failed); when a send failed
// before any byte was taken, that send's result (0 or -1). lastSend, when given, receives
// the result of the last socket send this call made and is left alone when it made none.
// Taken bytes are not necessarily sent yet: see znetFlush.
std::int64_t znetWrite(ZNetStream* stream, SocketHandle socket, const void* data,
                       std::int64_t length, std::int64_t timeoutMs,
                       std::int64_t* lastSend = nullptr);

// Ends the current block and sends everything written so far. Returns the number of bytes
// still waiting after the flush: 0 means all of it was sent. A flush with nothing written
// since the previous one sends nothing.
std::int64_t znetFlush(ZNetStream* stream, SocketHandle socket, std::int64_t timeoutMs);

// Places up to length decompressed bytes in buffer and returns how many (1..length). When
// none could be placed: the failed receive's result (0 = peer closed, -1 = see the socket
// error), or 0 when the decompressor failed (see znetError). A read that has placed nothing
// keeps receiving, within its limit, until the bytes received complete an 8-byte unit.
std::int64_t znetRead(ZNetStream* stream, SocketHandle socket, void* buffer, std::int64_t length,
                      std::int64_t timeoutMs);

// The compression library's result of the latest compression or decompression step.
int znetError(const ZNetStream* stream);

// Ends both compression streams and frees the stream (nullptr is ignored).
void znetClose(ZNetStream* stream);

struct ZNetStreamCloser {
  void operator()(ZNetStream* stream) const { znetClose(stream); }
};
using ZNetStreamPtr = std::unique_ptr<ZNetStream, ZNetStreamCloser>;

}  // namespace zr::transport
