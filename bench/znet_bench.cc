// Connection stream throughput on table-like data: write + flush + read through a keyed
// stream over 127.0.0.1 TCP, against the sum of its parts measured on the same data and
// message cuts: raw deflate (partial flush per message) + raw inflate + Blowfish encrypt and
// decrypt of the compressed bytes.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "transport/blowfish.h"
#include "transport/socket.h"
#include "transport/znet.h"

namespace {

using namespace zr::transport;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

// 64 MiB: at 128 bytes per record that is 524288 records, which split into exactly 2048 messages
// of 32 KiB, so no tail is left over for the part and stream loops to skip.
constexpr std::size_t kDataSize = 64u << 20;
constexpr std::size_t kRecordSize = 128;
constexpr std::size_t kMessageSize = 256 * kRecordSize;  // 32 KiB of records per message
// Each measurement runs kReps times and only the fastest run is kept.
constexpr int kReps = 5;
// Every user passes sizeof kKey - 1, so the terminating zero is never part of the key.
const char kKey[] = "bench password";

// steady_clock is monotonic, so wall-clock adjustments during a run cannot distort a timing.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Fixed-length records of a customer/sales table: deletion flag, id N(8), name C(30),
// street C(35), city C(20), state C(2), date D(8), amount N(12,2), quantity N(6), flag L(1),
// code C(5).
Bytes makeRecords(std::size_t size) {
  // The divisors used with rng() below (12, 11, 6, 7, 5) are these array sizes written out by
  // hand; resizing an array needs the matching divisor changed too.
  static const char* const first[] = {"ANA",     "JOAO",   "MARIA",    "PEDRO",
                                      "CARLOS",  "LUCIA",  "FERNANDA", "RAFAEL",
                                      "JULIANA", "MARCOS", "PAULO",    "BEATRIZ"};
  static const char* const last[] = {"SILVA",   "SOUZA",    "COSTA",    "OLIVEIRA",
                                     "PEREIRA", "LIMA",     "FERREIRA", "ALMEIDA",
                                     "RIBEIRO", "CARVALHO", "GOMES"};
  static const char* const streets[] = {"RUA DAS FLORES", "AV. BRASIL",         "RUA SAO JOAO",
                                        "AV. PAULISTA",   "RUA XV DE NOVEMBRO", "TRAVESSA DO SOL"};
  static const char* const cities[] = {"SAO PAULO",      "CAMPINAS", "SANTOS",      "CURITIBA",
                                       "BELO HORIZONTE", "RECIFE",   "PORTO ALEGRE"};
  static const char* const states[] = {"SP", "PR", "MG", "PE", "RS"};
  // Fixed seed: every run and every rep sees identical bytes, so compressed sizes and times stay
  // comparable.
  std::mt19937 rng(2816);
  Bytes out;
  out.reserve(size);
  // The fields below add up to 1+8+30+35+20+2+8+12+6+1+5 = 128 bytes when each fits its width; the
  // 64 spare bytes hold any overflow, and only the first kRecordSize bytes are kept.
  char rec[kRecordSize + 64];
  for (std::size_t id = 1; out.size() < size; ++id) {
    char name[64], street[64];
    std::snprintf(name, sizeof name, "%s %s", first[rng() % 12], last[rng() % 11]);
    std::snprintf(street, sizeof street, "%s, %u", streets[rng() % 6],
                  static_cast<unsigned>(rng() % 3000));
    // About one record in 50 gets the '*' deletion flag (rng() % 50 == 0); the amount runs from
    // 0.00 to 99999.99.
    std::snprintf(
        rec, sizeof rec, "%c%8zu%-30.30s%-35.35s%-20.20s%-2s%04u%02u%02u%12.2f%6u%c%-5.5s",
        rng() % 50 ? ' ' : '*', id, name, street, cities[rng() % 7], states[rng() % 5],
        static_cast<unsigned>(2015 + rng() % 10), static_cast<unsigned>(1 + rng() % 12),
        static_cast<unsigned>(1 + rng() % 28), static_cast<double>(rng() % 10000000) / 100.0,
        static_cast<unsigned>(rng() % 500), rng() % 2 ? 'T' : 'F', "A1");
    out.insert(out.end(), rec, rec + kRecordSize);
  }
  // Cuts the last record short when size is not a multiple of kRecordSize; with the sizes above it
  // changes nothing.
  out.resize(size);
  return out;
}

// Fields hold the best (minimum) seconds seen, so the caller must start them high, as main does
// with 1e30.
struct Parts {
  double deflateS = 0, inflateS = 0, encryptS = 0, decryptS = 0;
  std::size_t compressed = 0;
};

// One timing of each part; best keeps the fastest seen so far.
void measureParts(const Bytes& data, Parts& best) {
  // One packet per whole message; a tail shorter than kMessageSize would be dropped, just as the
  // stream loop drops it.
  std::vector<Bytes> packets(data.size() / kMessageSize);
  Bytes out(kMessageSize + 1024);
  z_stream d{};
  // windowBits -15 selects raw deflate with no zlib header or trailer. A single stream serves all
  // messages, so history carries from one message into the next, as on a connection stream.
  deflateInit2(&d, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  auto start = Clock::now();
  std::size_t total = 0;
  for (std::size_t m = 0; m < packets.size(); ++m) {
    Bytes& p = packets[m];
    // 1024 bytes of slack let even an incompressible message plus its flush bits fit in one call.
    p.resize(kMessageSize + 1024);
    d.next_in = const_cast<Bytef*>(data.data() + m * kMessageSize);
    d.avail_in = kMessageSize;
    d.next_out = p.data();
    d.avail_out = static_cast<uInt>(p.size());
    deflate(&d, Z_NO_FLUSH);
    // The partial flush hands over everything compressed so far, so each packet alone lets the
    // inflater rebuild its whole message.
    deflate(&d, Z_PARTIAL_FLUSH);
    p.resize(p.size() - d.avail_out);
    total += p.size();
  }
  best.deflateS = std::min(best.deflateS, secondsSince(start));
  deflateEnd(&d);
  // Overwritten on every rep; the data never changes, so the value does not either.
  best.compressed = total;

  z_stream i{};
  inflateInit2(&i, -15);
  start = Clock::now();
  for (std::size_t m = 0; m < packets.size(); ++m) {
    i.next_in = packets[m].data();
    i.avail_in = static_cast<uInt>(packets[m].size());
    i.next_out = out.data();
    i.avail_out = static_cast<uInt>(out.size());
    // The check below runs inside the timed loop, so the memcmp counts toward inflate time; a
    // packet that does not yield exactly kMessageSize matching bytes ends the program.
    inflate(&i, Z_SYNC_FLUSH);
    if (out.size() - i.avail_out != kMessageSize ||
        std::memcmp(out.data(), data.data() + m * kMessageSize, kMessageSize) != 0) {
      std::fprintf(stderr, "inflate mismatch\n");
      std::exit(1);
    }
  }
  best.inflateS = std::min(best.inflateS, secondsSince(start));
  inflateEnd(&i);

  BlowfishKey key;
  blowfishInit(key, kKey, sizeof kKey - 1);
  start = Clock::now();
  // Encrypts the compressed packets in place; the decrypt pass then restores them. The packets are
  // rebuilt on every call, so nothing later depends on them.
  for (Bytes& p : packets) blowfishEncryptUnits(key, p.data(), p.size());
  best.encryptS = std::min(best.encryptS, secondsSince(start));
  start = Clock::now();
  for (Bytes& p : packets) blowfishDecryptUnits(key, p.data(), p.size());
  best.decryptS = std::min(best.decryptS, secondsSince(start));
}

// Binds a loopback listener to port 0 so the system picks a free port, reads that port back,
// connects a plain socket to it and accepts within 5 seconds; the listener is closed once
// accepted.
bool tcpPair(SocketHandle& server, SocketHandle& client) {
  const SocketHandle listener = socketOpen(SOCKET_AF_INET, SOCKET_SOCK_STREAM, 0);
  const auto address = socketInetAddr("127.0.0.1", 0);
  if (listener < 0 || !address || socketBind(listener, *address) != 0 ||
      socketListen(listener, 10) != 0)
    return false;
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(static_cast<int>(listener), reinterpret_cast<sockaddr*>(&bound), &len);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // connect finishes before accept runs because the listen backlog holds the connection, which
  // lets a single thread build both ends.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&bound), len) != 0) return false;
  client = fd;
  server = socketAccept(listener, 5000);
  socketClose(listener);
  // No-delay keeps the small tail segment of each flushed message from waiting on an
  // acknowledgement.
  socketSetNoDelay(server, true);
  socketSetNoDelay(client, true);
  return server >= 0;
}

// One thread does what a request/reply exchange costs both ends: write and flush a message,
// then read it back whole on the other end.
double measureStream(const Bytes& data, bool verify) {
  // The same thread writes and then reads, so a whole flushed message must fit in the loopback
  // socket buffers while nobody reads it.
  Bytes in(kMessageSize);
  SocketHandle server = kNoSocket, client = kNoSocket;
  if (!tcpPair(server, client)) {
    std::fprintf(stderr, "no TCP pair: %s\n", socketErrorText(socketGetError()));
    std::exit(1);
  }
  // Two separate streams with the same key: the reader decrypts and inflates what the writer
  // produced, at level -1 as the report prints.
  ZNetStreamPtr writer(znetOpen(-1, 0)), reader(znetOpen(-1, 0));
  znetEncryptKey(writer.get(), kKey, sizeof kKey - 1);
  znetEncryptKey(reader.get(), kKey, sizeof kKey - 1);
  const auto start = Clock::now();
  for (std::size_t off = 0; off + kMessageSize <= data.size(); off += kMessageSize) {
    std::int64_t last = 1;
    if (znetWrite(writer.get(), client, data.data() + off, kMessageSize, -1, &last) !=
            kMessageSize ||
        znetFlush(writer.get(), client, -1) != 0) {
      std::fprintf(stderr, "send failed\n");
      std::exit(1);
    }
    std::size_t have = 0;
    // znetRead may return fewer bytes than asked, so the loop goes on until the whole message is
    // in; a result of 0 or less, including a 1000 ms timeout, ends the program.
    while (have < kMessageSize) {
      const std::int64_t got =
          znetRead(reader.get(), server, in.data() + have, kMessageSize - have, 1000);
      if (got <= 0) {
        std::fprintf(stderr, "read failed: %s\n", socketErrorText(socketGetError()));
        std::exit(1);
      }
      have += static_cast<std::size_t>(got);
    }
    // The content check runs only on the first rep, so later reps time the transport alone.
    if (verify && std::memcmp(in.data(), data.data() + off, kMessageSize) != 0) {
      std::fprintf(stderr, "stream mismatch\n");
      std::exit(1);
    }
  }
  const double seconds = secondsSince(start);
  socketClose(server);
  socketClose(client);
  return seconds;
}

}  // namespace

int main() {
  const Bytes data = makeRecords(kDataSize);
  // Rates use decimal megabytes, although the header line reports the size in MiB.
  const double mb = static_cast<double>(data.size()) / 1e6;
  // Parts and stream alternate, so a change in machine load touches both alike.
  Parts parts{1e30, 1e30, 1e30, 1e30, 0};
  double streamS = 1e30;
  for (int rep = 0; rep < kReps; ++rep) {
    measureParts(data, parts);
    streamS = std::min(streamS, measureStream(data, rep == 0));
  }
  const double sum = parts.deflateS + parts.inflateS + parts.encryptS + parts.decryptS;

  std::printf(
      "Stream on %zu MiB of %zu-byte records, %zu KiB per message, level -1, keyed; best of %d\n",
      data.size() >> 20, kRecordSize, kMessageSize >> 10, kReps);
  std::printf("  compressed to %.1f MB (ratio %.2f)\n", static_cast<double>(parts.compressed) / 1e6,
              static_cast<double>(data.size()) / static_cast<double>(parts.compressed));
  std::printf("  %-34s %8.3f s %9.1f MB/s\n", "raw deflate alone", parts.deflateS,
              mb / parts.deflateS);
  std::printf("  %-34s %8.3f s %9.1f MB/s\n", "raw inflate alone", parts.inflateS,
              mb / parts.inflateS);
  // No rate is printed for encryption because it runs on the compressed bytes, not on the mb
  // figure used as the divisor.
  std::printf("  %-34s %8.3f s\n", "Blowfish encrypt (compressed)", parts.encryptS);
  std::printf("  %-34s %8.3f s\n", "Blowfish decrypt (compressed)", parts.decryptS);
  std::printf("  %-34s %8.3f s %9.1f MB/s\n", "sum of parts", sum, mb / sum);
  std::printf("  %-34s %8.3f s %9.1f MB/s\n", "stream write+flush+read (TCP)", streamS,
              mb / streamS);
  std::printf("  stream / sum of parts: %.3f (target <= 1.10)\n", streamS / sum);
  return 0;
}
