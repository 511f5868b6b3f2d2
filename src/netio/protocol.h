// Message layouts of the remote file protocol: codes, error codes, the login exchange and
// little-endian field access. Shared by the server and the client library so that both
// sides encode and decode the same bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zr::netio {

// Every message, in both directions, starts with this many bytes.
inline constexpr size_t HEADER_SIZE = 24;

// Message codes (bytes 0-3 of the header).
inline constexpr uint32_t MSG_LOGIN = 1;
inline constexpr uint32_t MSG_EXISTS = 2;
inline constexpr uint32_t MSG_DELETE = 3;
inline constexpr uint32_t MSG_RENAME = 4;
inline constexpr uint32_t MSG_COMMIT = 5;
inline constexpr uint32_t MSG_SIZE = 6;
inline constexpr uint32_t MSG_TRUNCATE = 7;
inline constexpr uint32_t MSG_READ = 8;
inline constexpr uint32_t MSG_WRITE = 9;
inline constexpr uint32_t MSG_LOCK = 10;
inline constexpr uint32_t MSG_UNLOCK = 11;
inline constexpr uint32_t MSG_OPEN = 12;
inline constexpr uint32_t MSG_CLOSE = 13;
inline constexpr uint32_t MSG_ERROR = 14;
inline constexpr uint32_t MSG_ACK = 15;
inline constexpr uint32_t MSG_PROC_EXISTS = 16;
inline constexpr uint32_t MSG_PROC_RUN = 17;
inline constexpr uint32_t MSG_PROC_WAIT = 18;
inline constexpr uint32_t MSG_FUNC_CALL = 19;
inline constexpr uint32_t MSG_FUNC_STREAM = 20;
inline constexpr uint32_t MSG_PUSH_ITEM = 21;
inline constexpr uint32_t MSG_PUSH_DATA = 22;
inline constexpr uint32_t MSG_STREAM_CLOSE = 23;
inline constexpr uint32_t MSG_LOCK_TEST = 24;

// Protocol error codes carried by MSG_ERROR (bytes 4-7). Failed file operations carry the
// file layer's error code instead, a small positive number.
inline constexpr int32_t ERR_UNKNOWN_MESSAGE = 0xFF01;
inline constexpr int32_t ERR_BAD_PARAMETER = 0xFF02;
inline constexpr int32_t ERR_BAD_PATH = 0xFF03;
inline constexpr int32_t ERR_BAD_FILE_NUMBER = 0xFF04;
inline constexpr int32_t ERR_BAD_STREAM = 0xFF06;
inline constexpr int32_t ERR_TOO_MANY_FILES = 0xFF07;
inline constexpr int32_t ERR_INCOMPLETE_REQUEST = 0xFF08;
inline constexpr int32_t ERR_FILE_OP_FAILED = 0xFF09;
inline constexpr int32_t ERR_NO_SUCH_PROCEDURE = 0xFF0A;
inline constexpr int32_t ERR_RPC_DISABLED = 0xFF0B;
inline constexpr int32_t ERR_CANNOT_RUN = 0xFF0C;

// The identification a client sends after its login header: 22 fixed bytes and a version
// byte of 7.
inline constexpr std::array<uint8_t, 23> LOGIN_IDENT = {
    0x48, 0x61, 0x72, 0x62, 0x6F, 0x75, 0x72, 0x46, 0x69, 0x6C, 0x65, 0x54,
    0x63, 0x70, 0x49, 0x70, 0x53, 0x65, 0x72, 0x76, 0x65, 0x72, 0x07};
// The value the server's login reply carries in bytes 4-7.
inline constexpr uint32_t LOGIN_MAGIC = 0x4321DEAD;

// Limits of the format.
inline constexpr uint32_t MAX_FILES = 8192;          // file numbers 0..8191 per connection
inline constexpr size_t MAX_DEFAULT_EXT = 16;         // bytes 8-23 of MSG_OPEN
inline constexpr int32_t MIN_PROC_PAYLOAD = 2;        // a name byte and its terminating zero

// ---- little-endian field access -----------------------------------------------------

inline uint16_t getU16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t getU32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline int32_t getI32(const uint8_t* p) { return int32_t(getU32(p)); }
inline int64_t getI64(const uint8_t* p) {
  return int64_t(uint64_t(getU32(p)) | (uint64_t(getU32(p + 4)) << 32));
}
inline void putU16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void putU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void putI32(uint8_t* p, int32_t v) { putU32(p, uint32_t(v)); }
inline void putI64(uint8_t* p, int64_t v) {
  putU32(p, uint32_t(uint64_t(v)));
  putU32(p + 4, uint32_t(uint64_t(v) >> 32));
}

// ---- whole headers -------------------------------------------------------------------

// A 24-byte header; every byte a layout does not name stays zero.
struct Header {
  std::array<uint8_t, HEADER_SIZE> bytes{};

  Header() = default;
  explicit Header(uint32_t code) { putU32(bytes.data(), code); }
  static Header from(const uint8_t* p) {
    Header h;
    std::memcpy(h.bytes.data(), p, HEADER_SIZE);
    return h;
  }
  uint8_t* data() { return bytes.data(); }
  const uint8_t* data() const { return bytes.data(); }
  uint32_t code() const { return getU32(bytes.data()); }

  uint16_t u16(size_t at) const { return getU16(bytes.data() + at); }
  int32_t i32(size_t at) const { return getI32(bytes.data() + at); }
  uint32_t u32(size_t at) const { return getU32(bytes.data() + at); }
  int64_t i64(size_t at) const { return getI64(bytes.data() + at); }
  Header& setU16(size_t at, uint16_t v) { putU16(bytes.data() + at, v); return *this; }
  Header& setI32(size_t at, int32_t v) { putI32(bytes.data() + at, v); return *this; }
  Header& setU32(size_t at, uint32_t v) { putU32(bytes.data() + at, v); return *this; }
  Header& setI64(size_t at, int64_t v) { putI64(bytes.data() + at, v); return *this; }
};

// Field offsets shared by several layouts.
inline constexpr size_t OFF_FILE = 4;        // u16 file number (file requests)
inline constexpr size_t OFF_PATHLEN = 4;     // u16 path length (exists, delete, open, rename)
inline constexpr size_t OFF_PATHLEN2 = 6;    // u16 second path length (rename)
inline constexpr size_t OFF_OPENFLAGS = 6;   // u16 open flags (open)
inline constexpr size_t OFF_DEFEXT = 8;      // 16 bytes default extension (open)
inline constexpr size_t OFF_COUNT = 6;       // i32 byte count (read, write)
inline constexpr size_t OFF_OFFSET = 10;     // i64 file offset (read, write)
inline constexpr size_t OFF_TRUNCSIZE = 6;   // i64 new size (truncate)
inline constexpr size_t OFF_RANGE_START = 6; // i64 (lock, unlock, lock test)
inline constexpr size_t OFF_RANGE_LEN = 14;  // i64
inline constexpr size_t OFF_LOCKMODE = 22;   // u16
inline constexpr size_t OFF_PROCLEN = 4;     // i32 procedure payload length
inline constexpr size_t OFF_STREAM_ID = 8;   // i32 push stream id (func stream)
inline constexpr size_t OFF_STREAM_KIND = 12;// i32 push stream kind (func stream)

// Reply builders.
inline Header errorReply(int32_t code) { return Header(MSG_ERROR).setI32(4, code); }
inline Header ackReply() { return Header(MSG_ACK); }
inline Header loginRequest() {
  return Header(MSG_LOGIN).setU16(4, uint16_t(LOGIN_IDENT.size()));
}
inline Header loginReply() { return Header(MSG_LOGIN).setU32(4, LOGIN_MAGIC); }

// True for the five procedure requests whose header carries a payload length at 4-7.
inline bool isProcedureRequest(uint32_t code) {
  return code >= MSG_PROC_EXISTS && code <= MSG_FUNC_STREAM;
}

// Which bytes a request consumes. A request whose header alone is unusable is answered at
// once and nothing after its header is read; headerRefusal gives the error code of such a
// request (0 when the header is usable). Every other request has its whole payload read
// before the server decides, so that a refusal leaves the next header at the right byte;
// announcedPayload gives that payload's length.
int32_t headerRefusal(const Header& h, bool rpcEnabled);
uint64_t announcedPayload(const Header& h);

}  // namespace zr::netio
