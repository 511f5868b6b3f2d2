// The server against the file sharing users would otherwise have: an SMB share served by
// smbd on 127.0.0.1, reached through libsmbclient. The same file in the same folder is read
// and written both ways, one connection each, in turns (the best of each kept):
//  - 512-byte positioned reads per second;
//  - 512-byte positioned writes per second;
//  - bulk reading of the whole file in 64 KiB reads, MB/s.
// The server runs in this process with compression and encryption on (level -1, password);
// the share is plain SMB as its server is configured (no signing or encryption asked for).
//
// Usage: smb_bench --port=P --share=NAME --dir=FOLDER --user=NAME --password-file=FILE
//                  [--conf=SMB.CONF] [--mib=N] [--rounds=N] [--seconds=S]
// FOLDER is the share's folder; the program puts its files there and serves it itself too.
// The share's password is read from the first line of FILE (never from the command line).
// Lines: "smb KIND 1 conn: netio R /s; smb R /s; ratio X" and "smb bulk read ...". A request
// that fails is reported and the program exits with status 1.
#include <fcntl.h>
#include <libsmbclient.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "client/client.h"
#include "fileio/fs.h"
#include "netio/netio.h"

using namespace zr;
using namespace zr::netio;
using namespace zr::bench;

namespace {

constexpr size_t kSmall = 512;
constexpr size_t kWriteSpan = size_t(256) << 10;
constexpr size_t kBulkChunk = 64 * 1024;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "smb_bench: %s failed\n", what);
  std::exit(1);
}

// ---- the SMB side ----------------------------------------------------------------------

std::string g_user, g_password;

void auth(SMBCCTX*, const char*, const char*, char* wg, int wglen, char* un, int unlen, char* pw,
          int pwlen) {
  std::snprintf(wg, size_t(wglen), "%s", "WORKGROUP");
  std::snprintf(un, size_t(unlen), "%s", g_user.c_str());
  std::snprintf(pw, size_t(pwlen), "%s", g_password.c_str());
}

class SmbFile {
 public:
  SmbFile(SMBCCTX* ctx, const std::string& url) : ctx_(ctx) {
    file_ = smbc_getFunctionOpen(ctx)(ctx, url.c_str(), O_RDWR, 0);
    if (!file_) {
      std::fprintf(stderr, "smb_bench: cannot open %s: %s\n", url.c_str(), std::strerror(errno));
      std::exit(1);
    }
  }
  ~SmbFile() { smbc_getFunctionClose(ctx_)(ctx_, file_); }
  SmbFile(const SmbFile&) = delete;
  SmbFile& operator=(const SmbFile&) = delete;

  // Positioned read and write: the seek only sets the handle's offset (no request).
  ssize_t read(void* buf, size_t n, off_t at) {
    if (smbc_getFunctionLseek(ctx_)(ctx_, file_, at, SEEK_SET) != at) return -1;
    return smbc_getFunctionRead(ctx_)(ctx_, file_, buf, n);
  }
  ssize_t write(const void* buf, size_t n, off_t at) {
    if (smbc_getFunctionLseek(ctx_)(ctx_, file_, at, SEEK_SET) != at) return -1;
    return smbc_getFunctionWrite(ctx_)(ctx_, file_, buf, n);
  }

 private:
  SMBCCTX* ctx_;
  SMBCFILE* file_;
};

// ---- timing ----------------------------------------------------------------------------

// Calls op until `secs` seconds have passed; operations per second. A failed operation ends
// the program.
template <class Op>
double perSecond(double secs, const char* what, Op&& op) {
  long n = 0;
  auto t0 = Clock::now();
  const auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
  for (auto now = t0; now < end; now = Clock::now()) {
    if (!op()) fail(what);
    ++n;
  }
  return double(n) / seconds(Clock::now() - t0);
}

struct Options {
  int port = 0;
  std::string share, dir, conf, user, passwordFile;
  size_t mib = 64;
  int rounds = 5;
  double seconds = 0.4;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    auto value = [&](const char* key) { return optionValue(argv[i], key); };
    if (const char* v = value("--port=")) o.port = std::atoi(v);
    else if (const char* v = value("--share=")) o.share = v;
    else if (const char* v = value("--dir=")) o.dir = v;
    else if (const char* v = value("--conf=")) o.conf = v;
    else if (const char* v = value("--user=")) o.user = v;
    else if (const char* v = value("--password-file=")) o.passwordFile = v;
    else if (const char* v = value("--mib=")) o.mib = size_t(std::atol(v));
    else if (const char* v = value("--rounds=")) o.rounds = std::atoi(v);
    else if (const char* v = value("--seconds=")) o.seconds = std::atof(v);
    else o.port = -1;
  }
  if (o.port <= 0 || o.port > 65535 || o.share.empty() || o.dir.empty() || o.user.empty() ||
      o.passwordFile.empty() || o.mib < 1 || o.mib > 256 || o.rounds < 1 || o.seconds <= 0) {
    std::fprintf(stderr,
                 "usage: smb_bench --port=P --share=NAME --dir=FOLDER --user=NAME --password-file=FILE\n"
                 "                 [--conf=SMB.CONF] [--mib=N<=256] [--rounds=N] [--seconds=S]\n");
    std::exit(2);
  }
  if (o.dir.back() != '/') o.dir += '/';
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse(argc, argv);
  g_user = opt.user;
  {
    std::ifstream pf(opt.passwordFile);
    if (!std::getline(pf, g_password) || g_password.empty()) fail("reading the password file");
  }
  const size_t fileSize = (opt.mib << 20) / kBulkChunk * kBulkChunk;
  const std::string data = dbfRecords(fileSize, 4);
  auto put = [&](const std::string& name, size_t n) {
    std::ofstream f(opt.dir + name, std::ios::binary);
    if (!f.write(data.data(), std::streamsize(n)).flush()) fail(("writing " + name).c_str());
  };
  put("bench.dbf", fileSize);
  put("netio-write.dbf", kWriteSpan);
  put("smb-write.dbf", kWriteSpan);

  // The server, serving the share's folder.
  Handle server = NETIO_MTSERVER(0, "127.0.0.1", opt.dir, RpcArg::flag(false), {kPassword, {}, {}});
  if (!server) fail("starting the server");
  auto netio = connectClient(listenerPort(server), 30000);
  if (!netio) fail("connecting to the server");
  client::OpenResult nr = netio->open("bench.dbf", fileio::OPEN_READ | fileio::SHARE_DENYNONE);
  client::OpenResult nw = netio->open("netio-write.dbf", fileio::OPEN_READWRITE | fileio::SHARE_DENYNONE);
  if (!nr.ok() || !nw.ok()) fail("opening the files through the server");

  // The share.
  SMBCCTX* ctx = smbc_new_context();
  if (!ctx) fail("smbc_new_context");
  smbc_setDebug(ctx, 0);
  if (!opt.conf.empty() && smbc_setConfiguration(ctx, opt.conf.c_str()) != 0) fail("reading the client configuration");
  smbc_setFunctionAuthDataWithContext(ctx, auth);
  smbc_setOptionUseKerberos(ctx, false);
  smbc_setOptionFallbackAfterKerberos(ctx, true);
  smbc_setPort(ctx, uint16_t(opt.port));
  smbc_setTimeout(ctx, 10000);
  if (!smbc_init_context(ctx)) fail("smbc_init_context");
  const std::string base = "smb://127.0.0.1/" + opt.share + "/";
  {
    SmbFile sr(ctx, base + "bench.dbf");
    SmbFile sw(ctx, base + "smb-write.dbf");

    std::vector<uint8_t> buf, smbBuf(kBulkChunk);
    size_t nOff = 0, sOff = 0, nwOff = 0, swOff = 0;
    auto next = [](size_t& off, size_t span) {
      size_t at = off;
      off = (off + kSmall) % (span - kSmall);
      return at;
    };
    auto netioRead = [&] {
      size_t at = next(nOff, fileSize);
      client::IoResult r = netio->read(nr.file, int32_t(kSmall), int64_t(at), buf);
      return r.ok() && r.count == int32_t(kSmall) && std::memcmp(buf.data(), data.data() + at, kSmall) == 0;
    };
    auto smbRead = [&] {
      size_t at = next(sOff, fileSize);
      return sr.read(smbBuf.data(), kSmall, off_t(at)) == ssize_t(kSmall) &&
             std::memcmp(smbBuf.data(), data.data() + at, kSmall) == 0;
    };
    auto netioWrite = [&] {
      size_t at = next(nwOff, kWriteSpan);
      client::IoResult r = netio->write(nw.file, data.data() + at + 1, int32_t(kSmall), int64_t(at));
      return r.ok() && r.count == int32_t(kSmall) && r.fileError == 0;
    };
    auto smbWrite = [&] {
      size_t at = next(swOff, kWriteSpan);
      return sw.write(data.data() + at + 1, kSmall, off_t(at)) == ssize_t(kSmall);
    };
    netioRead(), smbRead(), netioWrite(), smbWrite();  // first requests out of the way

    double nRead = 0, sRead = 0, nWrite = 0, sWrite = 0;
    for (int r = 0; r < opt.rounds; ++r) {
      nRead = std::max(nRead, perSecond(opt.seconds, "a 512-byte read through the server", netioRead));
      sRead = std::max(sRead, perSecond(opt.seconds, "a 512-byte read through the share", smbRead));
      nWrite = std::max(nWrite, perSecond(opt.seconds, "a 512-byte write through the server", netioWrite));
      sWrite = std::max(sWrite, perSecond(opt.seconds, "a 512-byte write through the share", smbWrite));
    }
    std::printf("smb read 1 conn: netio %.0f /s; smb %.0f /s; ratio %.3f\n", nRead, sRead, nRead / sRead);
    std::printf("smb write 1 conn: netio %.0f /s; smb %.0f /s; ratio %.3f\n", nWrite, sWrite, nWrite / sWrite);
    std::fflush(stdout);

    // Bulk: quarter by quarter in turns, so both see the same machine.
    double nTime = 0, sTime = 0;
    const size_t quarter = fileSize / 4 / kBulkChunk * kBulkChunk;
    for (size_t from = 0; from + quarter <= fileSize; from += quarter) {
      auto t0 = Clock::now();
      for (size_t off = from; off < from + quarter; off += kBulkChunk) {
        client::IoResult r = netio->read(nr.file, int32_t(kBulkChunk), int64_t(off), buf);
        if (!r.ok() || r.count != int32_t(kBulkChunk) || std::memcmp(buf.data(), data.data() + off, kBulkChunk) != 0)
          fail("a 64 KiB read through the server");
      }
      auto t1 = Clock::now();
      for (size_t off = from; off < from + quarter; off += kBulkChunk) {
        if (sr.read(smbBuf.data(), kBulkChunk, off_t(off)) != ssize_t(kBulkChunk) ||
            std::memcmp(smbBuf.data(), data.data() + off, kBulkChunk) != 0)
          fail("a 64 KiB read through the share");
      }
      auto t2 = Clock::now();
      nTime += seconds(t1 - t0);
      sTime += seconds(t2 - t1);
    }
    const double total = double(quarter * 4);
    std::printf("smb bulk read %zu MiB in 64 KiB reads: netio %.1f MB/s; smb %.1f MB/s; ratio %.3f\n",
                size_t(quarter * 4) >> 20, total / nTime / 1e6, total / sTime / 1e6, (total / nTime) / (total / sTime));
    std::fflush(stdout);
  }
  smbc_free_context(ctx, 1);
  NETIO_SERVERSTOP(server);
  return 0;
}
