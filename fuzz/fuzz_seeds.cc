// Writes the seed corpora of the fuzz targets into <folder>/<target>/, from the cases the
// unit and integration tests use: values the writer makes (shared and cyclic ones too) and
// malformed ones the reader refuses, real stream wire bytes, settings texts, client paths,
// and request sequences a client sends.
//
//   fuzz_seeds <folder>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "netio/protocol.h"
#include "serial/serialize.h"
#include "transport/blowfish.h"
#include "transport/znet.h"

using namespace zr;
using serial::Value;

namespace {

// Output folder from the command line; every seed is written below it.
std::string g_out;

// Creates the folder and the target's subfolder on each call and ignores mkdir errors such as an
// existing folder. An existing seed file is overwritten. A file that cannot be opened ends the run
// through fail.
void seed(const std::string& target, const std::string& name, const std::string& bytes) {
  std::string dir = g_out + "/" + target;
  ::mkdir(g_out.c_str(), 0755);
  ::mkdir(dir.c_str(), 0755);
  FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
  if (!f) zr::fuzz::fail("cannot write " + dir + "/" + name);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// Each int keeps only its low 8 bits when converted to char, so 0x86 becomes the single byte 0x86.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(char(b));
  return s;
}

// Low byte first: 4096 gives the bytes 0x00, 0x10.
std::string u16le(uint16_t v) { return B({v & 0xFF, v >> 8}); }

// ---- values ----------------------------------------------------------------------------

void valueSeeds() {
  // One value used three times within a single seed, so the reader meets a value that occurs more
  // than once.
  Value shared = Value::array({Value::integer(1), Value::string("x")});
  // A one-element array that then gets itself appended, for the cyclic seed.
  Value cyclic = Value::array({Value::integer(7)});
  cyclic.append(cyclic);
  // A hash with flags and a default set; its seed holds it twice.
  Value flagged = Value::hash({{Value::string("k"), Value::integer(1, 5)}});
  flagged.setHashFlags(serial::HASH_KEEPORDER | serial::HASH_BINARY);
  flagged.setHashDefault(Value::string("dflt"));
  // Each named value becomes one seed file holding its serialized bytes, and the name doubles as
  // the file name.
  const std::pair<const char*, Value> values[] = {
      {"scalars",
       Value::array({Value::nil(), Value::logical(true), Value::logical(false), Value::integer(0),
                     Value::integer(-5, 3), Value::integer(300), Value::integer(70000, 10),
                     Value::integer(int64_t(1) << 40), Value::number(1.5, 10, 2),
                     Value::date(2451545), Value::timestamp(2451545, 3600000)})},
      {"strings", Value::array({Value::string(""), Value::string("hello"),
                                Value::string(std::string(300, 'z')), Value::symbol("SUM")})},
      {"shared", Value::array({shared, shared, Value::hash({{Value::integer(1), shared}})})},
      {"cyclic", cyclic},
      {"hash_flags_default", Value::array({flagged, flagged})},
  };
  for (const auto& [name, v] : values) seed("fuzz_deserialize", name, serial::valueSerialize(v));
  // Two values in a row, as a procedure payload carries its arguments.
  seed("fuzz_deserialize", "two_values",
       serial::valueSerialize(Value::string("a")) + serial::valueSerialize(Value::integer(9)));
  // Forms the writer does not make but the reader accepts or refuses.
  seed("fuzz_deserialize", "padded_string", B({0x1E, 0x02, 'a', 'b', 0x03}));
  seed("fuzz_deserialize", "backref_to_later_tag",
       B({0x0E, 0x02, 0x1B, 0x07, 0x00, 0x00, 0x00, 0x11, 0x00}));
  seed("fuzz_deserialize", "object", B({0x1C, 'A', 0x00, 'B', 0x00, 0x0E, 0x00}));
  seed("fuzz_deserialize", "flags_default_hash", B({0x28, 0x22, 0x00, 0x29, 0x00, 0x14, 0x00}));
  seed("fuzz_deserialize", "padding_over_budget",
       B({0x20, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}));
}

// ---- stream bytes ----------------------------------------------------------------------

constexpr char kKey[] = "fuzz-stream-key";  // the key fuzz_znet_read uses

// Returns the bytes a ZNet stream puts on the wire for these messages. Each message is written and
// flushed on end a, the stream is closed, a is shut for writing, and b is read until socketRecv
// returns zero or less. LocalPair's enlarged buffers let every write finish before anything is
// read. A keyed stream uses kKey without its terminating zero.
std::string wireOf(bool keyed, const std::vector<std::string>& messages) {
  zr::fuzz::LocalPair pair;
  transport::ZNetStream* z = transport::znetOpen(-1, 0);
  if (keyed) transport::znetEncryptKey(z, kKey, sizeof kKey - 1);
  for (const auto& m : messages) {
    transport::znetWrite(z, pair.a, m.data(), int64_t(m.size()), 5000);
    transport::znetFlush(z, pair.a, 5000);
  }
  transport::znetClose(z);
  // Shutting a lets b's reads end when the data runs out instead of waiting for the 1000 ms limit.
  pair.endA();
  std::string wire;
  char buf[4096];
  for (;;) {
    int64_t r = transport::socketRecv(pair.b, buf, sizeof buf, 0, 1000);
    if (r <= 0) break;
    wire.append(buf, size_t(r));
  }
  return wire;
}

// Each fuzz_znet_read seed is a selector byte, a 16-bit little-endian field, then the bytes the
// target reads.
void streamSeeds() {
  const std::vector<std::string> messages = {"hello, stream", std::string(3000, 'q'),
                                             B({0, 1, 2, 3, 4, 5, 6, 7, 8, 9})};
  const std::string chunk = u16le(4096);  // the reader's chunk size
  seed("fuzz_znet_read", "raw_unkeyed", B({0}) + chunk + wireOf(false, messages));
  std::string keyed = wireOf(true, messages);
  seed("fuzz_znet_read", "raw_keyed", B({1}) + chunk + keyed);
  transport::BlowfishKey key;
  transport::blowfishInit(key, kKey, sizeof kKey - 1);
  // The keyed wire with the Blowfish layer undone under the same key, so the seed holds the bytes
  // that lie below the encryption.
  std::string plain = keyed;
  transport::blowfishDecryptUnits(key, plain.data(), plain.size());
  seed("fuzz_znet_read", "keyed_plaintext", B({2}) + u16le(7) + plain);
  std::string deflated = wireOf(false, messages);
  std::string framed;  // block sizes of 5, then of the rest
  framed += u16le(4) + deflated.substr(0, 5) + u16le(16381) + deflated.substr(5);
  seed("fuzz_znet_read", "keyed_blocks", B({3}) + u16le(100) + framed);
  // The text after each prefix is 13, 40 and 3 bytes long: "hello, stream", forty 'r's and "end".
  std::string pieces = u16le(0x8000 | 13) + "hello, stream" + u16le(40) + std::string(40, 'r') +
                       u16le(0x8003) + "end";
  // The two round-trip seeds share the same pieces and differ only in the fields before them.
  seed("fuzz_znet_read", "round_trip_keyed", B({4}) + u16le(1) + B({0x86}) + pieces);
  seed("fuzz_znet_read", "round_trip_plain", B({4}) + u16le(64) + B({0x21}) + pieces);
}

// ---- settings texts --------------------------------------------------------------------

void iniSeeds() {
  // First byte: bit 0 keys keep case, bit 1 automatic main, bits 3.. separator choice.
  const std::pair<const char*, std::string> texts[] = {
      {"settings", B({0x03}) + "[CONFIGURACAO]\r\nPort = 2816\r\nServidor=127.0.0.1\r\n"},
      {"comments_continuation",
       B({0x03}) + "; c\r\nA=1 ||\r\n  2 ||\r\n3\r\nPort=2816 # note\r\nB=x#y\n"},
      {"headers", B({0x02}) + "[a]b[c]\r\nK=v\r\n[S]\r\nA=1\r\n[  ]\r\n[MAIN]\r\nB=2"},
      {"includes", B({0x01}) + "x=0\r\ninclude a.ini\r\n[T]\r\ninclude missing;self.ini\r\n"},
      {"line_ends", B({0x0B}) + "A:1\n\rB:2\n\r[S]\rC:3"},
      {"own_pattern", B({0x07, 0x05}) + "\\s*=\\s*" + "k = v\r\nbytes=S\xE3o"},
  };
  // The first byte follows fuzz_ini's opts. For example, 0x0B sets case, automatic main and
  // separator index (0x0B >> 3) % 7 = 1, which is ":" and matches the colons in line_ends. 0x03
  // gives index 0, "=".
  for (const auto& [name, text] : texts) seed("fuzz_ini", name, text);
}

// ---- client paths ----------------------------------------------------------------------

void pathSeeds() {
  // Raw client paths for fuzz_path. The zero entry is built with an explicit length of 13 (5 + 1 +
  // 7), so the embedded zero byte and what follows it stay in the seed; a plain literal would stop
  // at the zero.
  const std::pair<const char*, std::string> paths[] = {
      {"plain", "Data\\Sub\\a.dbf"},
      {"slashes", "/Data/Sub/../a.dbf"},
      {"drive", "C:\\other\\a.dbf"},
      {"dots", "...\\.hidden\\..\\a"},
      {"unc", "\\\\server\\share\\a"},
      {"climb", "data/../../a.dbf"},
      {"repeated", "a\\\\\\..\\..\\x"},
      {"case", "DATA\\sub\\X. "},
      {"zero", std::string("a.dbf\0../../x", 13)},
  };
  for (const auto& [name, p] : paths) seed("fuzz_path", name, p);
}

// ---- request sequences -----------------------------------------------------------------

using netio::Header;

// The header as raw bytes: the first 24 bytes of its buffer, which these seeds put before any
// payload.
std::string hdr(const Header& h) {
  return std::string(reinterpret_cast<const char*>(h.data()), 24);
}

// The path length and flags go into the header and the path follows it. Up to 16 bytes of ext are
// copied into the header at OFF_DEFEXT, stopping at its zero, so a longer extension is cut off.
std::string openReq(const std::string& path, uint16_t flags, const char* ext = "") {
  Header h(netio::MSG_OPEN);
  h.setU16(netio::OFF_PATHLEN, uint16_t(path.size())).setU16(netio::OFF_OPENFLAGS, flags);
  for (size_t i = 0; ext[i] && i < 16; ++i) h.bytes[netio::OFF_DEFEXT + i] = uint8_t(ext[i]);
  return hdr(h) + path;
}

// A request made of the header alone, carrying a file number, a range start and length, and a lock
// mode.
std::string fileReq(uint32_t code, uint16_t file, int64_t a, int64_t b, uint16_t mode) {
  Header h(code);
  h.setU16(netio::OFF_FILE, file)
      .setI64(netio::OFF_RANGE_START, a)
      .setI64(netio::OFF_RANGE_LEN, b)
      .setU16(netio::OFF_LOCKMODE, mode);
  return hdr(h);
}

// A request made of the header alone. For MSG_WRITE the caller appends the data itself, as "hello"
// follows the count of 5 below.
std::string ioReq(uint32_t code, uint16_t file, int32_t count, int64_t offset) {
  Header h(code);
  h.setU16(netio::OFF_FILE, file).setI32(netio::OFF_COUNT, count).setI64(netio::OFF_OFFSET, offset);
  return hdr(h);
}

// a and b follow the header back to back. Only MSG_RENAME records b's length, and other callers
// leave b empty.
std::string pathReq(uint32_t code, const std::string& a, const std::string& b = {}) {
  Header h(code);
  h.setU16(netio::OFF_PATHLEN, uint16_t(a.size()));
  if (code == netio::MSG_RENAME) h.setU16(netio::OFF_PATHLEN2, uint16_t(b.size()));
  return hdr(h) + a + b;
}

std::string procReq(uint32_t code, const std::string& name, const std::vector<Value>& args,
                    int32_t streamId = 0, int32_t kind = 0) {
  // Same layout as rpc_client's payload: the name, one zero byte, then each argument as the writer
  // serializes it.
  std::string payload = name + std::string(1, '\0');
  for (const Value& v : args) payload += serial::valueSerialize(v);
  Header h(code);
  // The length includes the zero byte. For example, "F_ECHO" with no arguments gives 7.
  h.setI32(netio::OFF_PROCLEN, int32_t(payload.size()));
  // Only MSG_FUNC_STREAM carries a stream id and kind; below they are 5 with 21 and 6 with 22.
  if (code == netio::MSG_FUNC_STREAM)
    h.setI32(netio::OFF_STREAM_ID, streamId).setI32(netio::OFF_STREAM_KIND, kind);
  return hdr(h) + payload;
}

// Each sequence is a concatenation of requests as one client would send them, led by the selector
// byte the comment describes.
void workerSeeds() {
  // First byte: bits 0-1 stream (0 none, 1 compressed, 2 encrypted), bit 2 procedure calls.
  const std::string files =
      openReq("A.DBF", 0x0042) + openReq("DATA\\b", 0x0040, ".TXT") +
      ioReq(netio::MSG_READ, 0, 100, 10) + ioReq(netio::MSG_WRITE, 0, 5, 598) + "hello" +
      fileReq(netio::MSG_SIZE, 0, 0, 0, 0) + fileReq(netio::MSG_LOCK, 0, 100, 10, 0) +
      fileReq(netio::MSG_LOCK_TEST, 1, 100, 10, 0x100) + fileReq(netio::MSG_UNLOCK, 0, 100, 10, 1) +
      fileReq(netio::MSG_COMMIT, 0, 0, 0, 0) + fileReq(netio::MSG_TRUNCATE, 0, 300, 0, 0) +
      fileReq(netio::MSG_CLOSE, 1, 0, 0, 0);
  // The same request bytes are seeded twice, and only the selector differs.
  seed("fuzz_worker", "files_plain", B({0}) + files);
  seed("fuzz_worker", "files_encrypted", B({2}) + files);
  // Mixes requests that name paths, including a delete whose path starts with ".." and a rename
  // that carries two paths.
  const std::string paths =
      pathReq(netio::MSG_EXISTS, "data\\sub\\c.cdx") + pathReq(netio::MSG_DELETE, "..\\x") +
      pathReq(netio::MSG_RENAME, "DATA\\B.TXT", "DATA\\SUB\\D.TXT") + openReq("NEW.DBF", 0x0102) +
      fileReq(netio::MSG_LOCK, 0, 0, 1, 0) + openReq("NEW.DBF", 0x0042) +
      fileReq(netio::MSG_LOCK, 1, 0, 1, 0x200) + pathReq(netio::MSG_DELETE, "NEW.DBF");
  seed("fuzz_worker", "paths_compressed", B({1}) + paths);
  // One argument value: an array of two arrays, each holding two strings and two integers.
  const Value fields = Value::array({Value::array({Value::string("NOME"), Value::string("C"),
                                                   Value::integer(10), Value::integer(0)}),
                                     Value::array({Value::string("VALOR"), Value::string("N"),
                                                   Value::integer(8), Value::integer(2)})});
  // Ends with a MSG_STREAM_CLOSE that has 5 at offset 4, the id the first MSG_FUNC_STREAM
  // proposed, then a bare MSG_ACK header and a header with code 99.
  const std::string procs =
      procReq(netio::MSG_PROC_EXISTS, "F_ECHO", {}) +
      procReq(netio::MSG_FUNC_CALL, "F_ECHO", {Value::integer(1), Value::string("two")}) +
      procReq(netio::MSG_PROC_RUN, "F_FAIL", {}) + procReq(netio::MSG_FUNC_CALL, "SYS", {}) +
      procReq(netio::MSG_FUNC_CALL, "CRIATEMP", {fields}) +
      procReq(netio::MSG_FUNC_CALL, "EXISTE", {Value::string("XT*.DBF")}) +
      procReq(netio::MSG_PROC_WAIT, "LIMPARTEMP", {}) +
      procReq(netio::MSG_FUNC_STREAM, "F_STREAM",
              {Value::array({Value::string("pushed"), Value::integer(3)})}, 5, 21) +
      procReq(netio::MSG_FUNC_STREAM, "F_STREAM", {Value::array({Value::string("raw")})}, 6, 22) +
      hdr(Header(netio::MSG_STREAM_CLOSE).setI32(4, 5)) + hdr(Header(netio::MSG_ACK)) +
      hdr(Header(99));
  // 4 sets bit 2, which turns procedure calls on. 6 adds the encrypted stream, and 0 turns
  // procedure calls off for the same bytes.
  seed("fuzz_worker", "procedures_plain", B({4}) + procs);
  seed("fuzz_worker", "procedures_encrypted", B({6}) + procs);
  seed("fuzz_worker", "procedures_off", B({0}) + procs);
}

}  // namespace

// Needs exactly one argument, the output folder; any other count exits with 2.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds <folder>\n");
    return 2;
  }
  g_out = argv[1];
  // Socket setup has to run before streamSeeds opens socket pairs and reads from them.
  transport::socketInit();
  valueSeeds();
  streamSeeds();
  iniSeeds();
  pathSeeds();
  workerSeeds();
  return 0;
}
