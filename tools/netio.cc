// netio: command-line client for administrators of the remote file service.
//
// Exit status: 0 success, 1 the operation failed (the server refused it, the connection
// failed, a local file could not be used), 2 the command line was wrong.
// The password comes from NETIO_PASSWORD or --password-file, never from the command line,
// and is never printed.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/rpc_client.h"
#include "fileio/fs.h"
#include "runtime/runtime.h"
#include "tools/error_names.h"
#include "tools/progress.h"
#include "tools/value_text.h"
#include "transport/socket.h"

#ifndef ZR_VERSION
// Used when the build defines no version, so --version then prints "netio 0".
#define ZR_VERSION "0"
#endif

namespace {

using namespace zr;
using client::Client;
using serial::Value;

// Exit statuses: parseCommandLine returns one of these (or -1 to go on), and main returns
// whichever the command gives.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kDefaultPort = 2816;
// 256 KiB: the piece size of each read request in download and the buffer size of each write
// request in cmdPut, so int32_t(n) in cmdPut never truncates.
constexpr int32_t kChunk = 256 * 1024;
// The one stream a run opens: cmdStream passes the same number to funcStream and later to
// closeStream.
constexpr int32_t kStreamId = 1;

// Printed to standard output by --help; the defaults it names are the ones set at the start of
// parseCommandLine.
const char kUsageText[] =
    "Usage: netio [OPTIONS] COMMAND [ARG ...]\n"
    "\n"
    "Options:\n"
    "  --host H             server address (default 127.0.0.1)\n"
    "  --port P             server port (default 2816)\n"
    "  --level L            compression level -1..9, or -2 for no stream\n"
    "                       (default: -1 with a password, -2 without)\n"
    "  --password-file F    read the password from the first line of F\n"
    "  --timeout MS         longest wait for the connection and each reply (default 10000)\n"
    "  --help, --version\n"
    "The password is taken from the environment variable NETIO_PASSWORD unless\n"
    "--password-file is given; without either the connection is not encrypted.\n"
    "\n"
    "Commands:\n"
    "  ping                         log in and measure the round-trip time\n"
    "  get REMOTE [LOCAL]           copy a file from the server (LOCAL - : standard output)\n"
    "  put LOCAL REMOTE             copy a file to the server (LOCAL - : standard input)\n"
    "  cat REMOTE                   print a file of the server\n"
    "  exists REMOTE                whether a file exists (status 1 when it does not)\n"
    "  rm REMOTE                    delete a file\n"
    "  mv FROM TO                   rename a file\n"
    "  size REMOTE                  print the size of a file in bytes\n"
    "  lock-test REMOTE START LEN   whether a byte range is locked by someone\n"
    "  call PROC [ARG ...]          call a procedure and print its result\n"
    "  stream PROC [ARG ...]        call a stream procedure and print pushed values until\n"
    "                               interrupted (Ctrl-C)\n"
    "\n"
    "Arguments of call and stream are values: nil, true, false, 12, -3.5, \"text\",\n"
    "2026-12-15, 2026-12-15T08:30:00, @SYMBOL, [1, 2], {\"key\": 1}; any other word is\n"
    "passed as a string.\n"
    "\n"
    "Exit status: 0 success, 1 the operation failed, 2 usage error.\n";

// Filled by parseCommandLine; main fills procArgs, start and length before connecting, so a bad
// value ends with status 2 and no network traffic.
struct Options {
  client::ClientOptions client;
  std::string command;
  std::vector<std::string> args;
  // Checked before connecting: procedure arguments and a lock-test range.
  std::vector<Value> procArgs;
  int64_t start = 0;
  int64_t length = 0;
};

// Returns kUsage so that callers can write "return usageError(...)".
int usageError(const std::string& why) {
  std::fprintf(stderr, "netio: %s\nTry 'netio --help'.\n", why.c_str());
  return kUsage;
}

// Prints a server or file-layer error code through describeError and returns kFailed.
int failure(const std::string& what, int32_t code) {
  std::fprintf(stderr, "netio: %s: error %s\n", what.c_str(), tools::describeError(code).c_str());
  return kFailed;
}

// Takes errno at entry, so it has to be called right after the failing system call, before
// anything else can change errno.
int localFailure(const std::string& what, const std::string& path) {
  int e = errno;
  std::fprintf(stderr, "netio: %s %s: %s (errno %d)\n", what.c_str(), path.c_str(),
               std::strerror(e), e);
  return kFailed;
}

// Decimal only, the whole string must be consumed, and lo..hi is inclusive; out is left alone on
// failure. The empty check matters: strtoll on "" stops at the terminator and gives 0, which would
// pass. Leading blanks are accepted by strtoll (" 5" gives 5) but trailing ones are not ("5 "
// fails).
bool parseInt(const std::string& s, int64_t lo, int64_t hi, int64_t& out) {
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  out = v;
  return true;
}

// Reads the first line of a password file (without its line end).
bool readPasswordFile(const std::string& path, std::string& out) {
  // Gives false only when fopen fails; an empty file gives an empty password. The CR strip lets a
  // file with CRLF line ends work.
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  std::string s;
  int c;
  while ((c = std::fgetc(f)) != EOF && c != '\n') s += char(c);
  std::fclose(f);
  if (!s.empty() && s.back() == '\r') s.pop_back();
  out = std::move(s);
  return true;
}

// Returns -1 when the command line is good, else the exit status to leave with.
int parseCommandLine(int argc, char** argv, Options& o) {
  // Defaults are set before the loop so any option given later overrides them.
  o.client.host = "127.0.0.1";
  o.client.port = kDefaultPort;
  o.client.timeoutMs = 10000;
  std::optional<std::string> passwordFile;
  // i survives the loop: afterwards it is the index of the command word.
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    // --help and --version end parsing at once with status 0, whatever follows.
    if (a == "--help" || a == "-h") {
      std::fputs(kUsageText, stdout);
      return kOk;
    }
    if (a == "--version") {
      std::printf("netio %s\n", ZR_VERSION);
      return kOk;
    }
    // After "--" the next word is the command even if it begins with "--".
    if (a == "--") {
      ++i;
      break;
    }
    // The first word not starting with "--" is the command; a single-dash word such as "-x" also
    // becomes the command and is later reported as an unknown command.
    if (a.size() < 2 || a[0] != '-' || a[1] != '-') break;
    std::string name = a, value;
    bool inlineValue = false;
    // The "--name=value" form; "--port=" leaves an empty value, which parseInt rejects, and
    // "--host=" is rejected below.
    if (size_t eq = a.find('='); eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      inlineValue = true;
    }
    // Refused in both forms, before any value is taken, so a password never passes through the
    // rest of parsing.
    if (name == "--password") {
      return usageError("the password is not taken from the command line: set NETIO_PASSWORD "
                        "or use --password-file");
    }
    if (name != "--host" && name != "--port" && name != "--level" && name != "--timeout" &&
        name != "--password-file")
      return usageError("unknown option " + name);
    // The value is the next word, taken as is even when it starts with "--".
    if (!inlineValue) {
      if (i + 1 >= argc) return usageError(name + " needs a value");
      value = argv[++i];
    }
    int64_t n = 0;
    if (name == "--host") {
      if (value.empty()) return usageError("--host needs a value");
      o.client.host = value;
    } else if (name == "--port") {
      if (!parseInt(value, 1, 65535, n)) return usageError("bad port '" + value + "'");
      o.client.port = int(n);
    } else if (name == "--level") {
      if (!parseInt(value, -2, 9, n)) return usageError("bad level '" + value + "' (-2..9)");
      o.client.level = int(n);
    } else if (name == "--timeout") {
      // 1 ms up to 86400000 ms, one day.
      if (!parseInt(value, 1, 86400000, n)) return usageError("bad timeout '" + value + "'");
      o.client.timeoutMs = n;
    } else {
      passwordFile = value;
    }
  }
  // Also reached when "--" is the last word.
  if (i >= argc) return usageError("no command given");
  o.command = argv[i++];
  for (; i < argc; ++i) o.args.emplace_back(argv[i]);

  // Read after all options so their order does not matter; a named file wins over NETIO_PASSWORD,
  // which is then not read at all.
  if (passwordFile) {
    if (!readPasswordFile(*passwordFile, o.client.password)) {
      // fopen normally leaves errno set; ENOENT is the fallback so localFailure never prints a
      // zero errno. This failure exits with status 2, not 1.
      errno = errno ? errno : ENOENT;
      localFailure("cannot read password file", *passwordFile);
      return kUsage;
    }
  } else if (const char* env = std::getenv("NETIO_PASSWORD")) {
    o.client.password = env;
  }
  return -1;
}

// "host:port" for messages, with the host as given on the command line.
std::string where(const Options& o) { return o.client.host + ":" + std::to_string(o.client.port); }

// Connects and logs in; prints why not and gives false on failure.
bool connect(Client& c, const Options& o) {
  // Cleared first so that a code left by earlier socket use is not reported for this connection; a
  // failure with code 0 gets the generic text.
  runtime::socketErrorState() = {};
  if (!c.connectOnly(o.client)) {
    int code = runtime::socketErrorState().code;
    std::fprintf(stderr, "netio: cannot connect to %s: %s\n", where(o).c_str(),
                 code ? transport::socketErrorText(code) : "connection failed");
    return false;
  }
  // The message names --level because a server expecting other stream settings also refuses the
  // login.
  if (!c.login()) {
    std::fprintf(stderr,
                 "netio: login to %s failed: the server refused the login (wrong password, "
                 "or the server uses other stream settings: see --level)\n",
                 where(o).c_str());
    return false;
  }
  return true;
}

// ---- files ------------------------------------------------------------------------------

constexpr uint16_t kReadShared = fileio::OPEN_READ | fileio::SHARE_DENYNONE;

// Opens a remote file; prints the error and gives false on failure.
bool openRemote(Client& c, const std::string& path, uint16_t flags, uint16_t& file) {
  // On success file holds the server's handle, which callers pass to closeFile.
  client::OpenResult r = c.open(path, flags);
  if (!r.ok()) {
    failure("cannot open " + path, r.error);
    return false;
  }
  file = r.file;
  return true;
}

// Loops over short writes and retries on EINTR; any other error or a zero-byte write gives false,
// leaving errno from write for localFailure.
bool writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Copies a remote file into fd. Gives the exit status.
int download(Client& c, const std::string& remote, int fd, const std::string& localName,
             bool showProgress) {
  uint16_t file = 0;
  // Shared read, so other users of the file are not shut out while it is copied.
  if (!openRemote(c, remote, kReadShared, file)) return kFailed;
  client::SizeResult size = c.size(file);
  if (!size.ok()) return failure("cannot size " + remote, size.error);
  // The size reported before reading is the bar's total.
  tools::Progress progress(remote, size.size, showProgress);
  // Two reads in flight: the server compresses the next piece while this one is inflated.
  int64_t offset = 0;
  bool written = true;
  // The callback writes each piece as it arrives; offset counts only bytes written locally, and
  // returning false hands a failed local write back to readSpan.
  client::SpanResult r = c.readSpan(file, 0, -1, kChunk, 2, [&](const uint8_t* p, size_t n) {
    written = writeAll(fd, p, n);
    if (written) offset += int64_t(n);
    progress.update(offset);
    return written;
  });
  // Checked before r, so a failed local write is reported as the local error even when readSpan
  // also ends with a server error.
  if (!written) return localFailure("cannot write", localName);
  if (!r.ok()) return failure("cannot read " + remote, r.error);
  // FSERR_HANDLE_EOF is how a read to the end of the file finishes, so it is not an error; any
  // other file error fails the copy.
  if (r.fileError != 0 && r.fileError != int32_t(fileio::FSERR_HANDLE_EOF))
    return failure("cannot read " + remote, r.fileError);
  progress.finish(offset);
  c.closeFile(file);
  return kOk;
}

// Accepts both '/' and '\\' separators; a path ending in a separator gives "", which cmdGet
// rejects.
std::string baseName(const std::string& remote) {
  size_t cut = remote.find_last_of("/\\");
  return cut == std::string::npos ? remote : remote.substr(cut + 1);
}

int cmdGet(Client& c, const Options& o) {
  const std::string& remote = o.args[0];
  // Without LOCAL the file lands in the current directory under the remote base name.
  std::string local = o.args.size() > 1 ? o.args[1] : baseName(remote);
  if (local.empty()) return usageError("no local name for '" + remote + "'");
  // Standard output gets no progress bar, so the bar never mixes into the data.
  if (local == "-") return download(c, remote, STDOUT_FILENO, "standard output", false);
  // Written beside the target under a temporary name and renamed at the end, so that a
  // failed transfer leaves an existing file as it was.
  std::string temp = local + ".XXXXXX";
  // mkstemp replaces the XXXXXX in temp in place, so temp then holds the real name used by rename
  // and unlink.
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return localFailure("cannot create", temp);
  // umask can only be read by setting it, so it is set and restored at once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  int rc = download(c, remote, fd, local, ::isatty(STDERR_FILENO) != 0);
  // A close error counts only when the copy itself succeeded, so the first error is the one
  // printed.
  if (::close(fd) != 0 && rc == kOk) rc = localFailure("cannot write", local);
  // rename replaces an existing LOCAL in one step, and only after the whole file arrived.
  if (rc == kOk && ::rename(temp.c_str(), local.c_str()) != 0)
    rc = localFailure("cannot rename to", local);
  // On any failure the partial temporary file is removed.
  if (rc != kOk) ::unlink(temp.c_str());
  return rc;
}

// The same copy as "get REMOTE -".
int cmdCat(Client& c, const Options& o) {
  return download(c, o.args[0], STDOUT_FILENO, "standard output", false);
}

int cmdPut(Client& c, const Options& o) {
  const std::string& local = o.args[0];
  const std::string& remote = o.args[1];
  // "-" reads standard input, which is never closed here.
  int fd = local == "-" ? STDIN_FILENO : ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return localFailure("cannot open", local);
  struct stat st {};
  // Only a regular file has a known size; a pipe or terminal gives -1, which Progress shows as
  // bytes without a bar.
  int64_t total = (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) ? int64_t(st.st_size) : -1;
  uint16_t file = 0;
  int rc = kOk;
  // OPEN_TRUNCATE empties the remote file before the first write, so a shorter upload leaves no
  // old tail; an empty input still leaves an empty remote file.
  if (!openRemote(c, remote,
                  fileio::OPEN_READWRITE | fileio::SHARE_DENYWRITE | fileio::OPEN_TRUNCATE, file)) {
    rc = kFailed;
  } else {
    // No bar for standard input, whose total is not known and which may share the terminal.
    tools::Progress progress(remote, total, local != "-" && ::isatty(STDERR_FILENO) != 0);
    std::vector<uint8_t> buf(static_cast<size_t>(kChunk));
    int64_t offset = 0;
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        rc = localFailure("cannot read", local);
        break;
      }
      if (n == 0) break;
      // Each piece is written at an explicit offset, the running total of bytes sent.
      client::IoResult r = c.write(file, buf.data(), int32_t(n), offset);
      if (!r.ok()) {
        rc = failure("cannot write " + remote, r.error);
        break;
      }
      // A short write is a failure; when the server names no file error it is reported as a full
      // disk.
      if (r.count != n) {
        rc = failure("cannot write " + remote,
                     r.fileError ? r.fileError : int32_t(fileio::FSERR_DISK_FULL));
        break;
      }
      offset += n;
      progress.update(offset);
    }
    // The remote file is closed only after every piece was written, and a failed close is still a
    // failure.
    if (rc == kOk) {
      progress.finish(offset);
      client::Status s = c.closeFile(file);
      if (!s.ok()) rc = failure("cannot close " + remote, s.error);
    }
  }
  if (fd != STDIN_FILENO) ::close(fd);
  return rc;
}

// Exit status 1 means either a missing name or some other error; only the message tells them
// apart.
int cmdExists(Client& c, const Options& o) {
  client::Status s = c.exists(o.args[0]);
  if (!s.ok()) {
    // The server reports a missing file as a failed operation or a file error; either
    // way the name is not there.
    if (s.error == netio::ERR_FILE_OP_FAILED ||
        s.error == int32_t(fileio::FSERR_FILE_NOT_FOUND) ||
        s.error == int32_t(fileio::FSERR_PATH_NOT_FOUND))
      return failure(o.args[0] + " does not exist", s.error);
    // Any other error is printed without the "does not exist" wording.
    return failure(o.args[0], s.error);
  }
  std::printf("%s exists\n", o.args[0].c_str());
  return kOk;
}

int cmdRm(Client& c, const Options& o) {
  client::Status s = c.remove(o.args[0]);
  return s.ok() ? kOk : failure("cannot delete " + o.args[0], s.error);
}

int cmdMv(Client& c, const Options& o) {
  client::Status s = c.rename(o.args[0], o.args[1]);
  return s.ok() ? kOk : failure("cannot rename " + o.args[0] + " to " + o.args[1], s.error);
}

// Both the request error and the file error are checked before the size is trusted.
int cmdSize(Client& c, const Options& o) {
  uint16_t file = 0;
  if (!openRemote(c, o.args[0], kReadShared, file)) return kFailed;
  client::SizeResult r = c.size(file);
  if (!r.ok()) return failure("cannot size " + o.args[0], r.error);
  if (r.fileError != 0) return failure("cannot size " + o.args[0], r.fileError);
  std::printf("%lld\n", static_cast<long long>(r.size));
  c.closeFile(file);
  return kOk;
}

// Both "locked" and "free" exit with status 0; the answer is only in the printed word.
int cmdLockTest(Client& c, const Options& o) {
  uint16_t file = 0;
  if (!openRemote(c, o.args[0], fileio::OPEN_READWRITE | fileio::SHARE_DENYNONE, file))
    return kFailed;
  // START and LENGTH were checked in main: START at least 0, LENGTH at least 1.
  client::LockTestResult r = c.lockTest(file, o.start, o.length, fileio::LOCK_ACQUIRE);
  if (!r.ok()) return failure("cannot test the lock on " + o.args[0], r.error);
  // 1 means someone holds a lock on the range, 0 or -1 that it is free; any other result is
  // reported through fileError.
  if (r.result == 1) {
    std::printf("locked\n");
  } else if (r.result == 0 || r.result == -1) {
    std::printf("free\n");
  } else {
    return failure("cannot test the lock on " + o.args[0], r.fileError);
  }
  c.closeFile(file);
  return kOk;
}

// ---- procedures -------------------------------------------------------------------------

// Parses the arguments after the procedure name; -1 when all are good.
int parseProcArgs(const Options& o, std::vector<Value>& out) {
  for (size_t i = 1; i < o.args.size(); ++i) {
    std::string why;
    std::optional<Value> v = tools::parseArgument(o.args[i], &why);
    if (!v) return usageError("argument " + std::to_string(i) + " '" + o.args[i] + "': " + why);
    out.push_back(std::move(*v));
  }
  return -1;
}

int cmdCall(Client& c, const Options& o) {
  // The result value is printed on one line in the notation the arguments use.
  client::CallResult r = client::funcCall(c, o.args[0], o.procArgs);
  if (!r.ok()) return failure("call " + o.args[0], r.error);
  std::printf("%s\n", tools::formatValue(r.value).c_str());
  return kOk;
}

// Written only by the signal handler; volatile sig_atomic_t is the type a handler may write and
// the loop in cmdStream may read.
volatile sig_atomic_t g_stop = 0;
void onStopSignal(int) { g_stop = 1; }

// MSG_PUSH_DATA pushes carry raw bytes, printed as a quoted string with escapes; other pushes
// print their decoded value, or a placeholder when decoding failed.
void printPush(client::Push&& p) {
  if (p.code == netio::MSG_PUSH_DATA)
    std::printf("%s\n", tools::formatValue(Value::string(p.data)).c_str());
  else if (!p.valid)
    std::printf("<undecodable value>\n");
  else
    std::printf("%s\n", tools::formatValue(p.value).c_str());
  // Flushed per push so values show at once even through a pipe.
  std::fflush(stdout);
}

int cmdStream(Client& c, const Options& o) {
  // Installed before the stream is opened, so SIGINT or SIGTERM at any point only sets g_stop
  // instead of ending the process.
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  // printPush is also handed to funcStream, so pushes that arrive with the reply are printed too.
  client::StreamResult r =
      client::funcStream(c, o.args[0], kStreamId, netio::MSG_PUSH_ITEM, o.procArgs, printPush);
  if (!r.ok()) return failure("stream " + o.args[0], r.error);
  // The procedure answered without keeping a stream: pushes already received are printed (wait 0),
  // then its result goes to standard error, and the run succeeds.
  if (!r.kept) {
    client::deliverPushes(c, printPush, 0);
    std::fprintf(stderr, "netio: %s kept no stream open; its result: %s\n", o.args[0].c_str(),
                 tools::formatValue(r.value).c_str());
    return kOk;
  }
  while (!g_stop) {
    // Waits at most 200 ms per round, so a signal is noticed within about a fifth of a second.
    client::deliverPushes(c, printPush, 200);
    // Checked before the connection so that a stop requested during the wait ends with status 0.
    if (g_stop) break;
    if (!c.connected()) {
      std::fprintf(stderr, "netio: the server closed the connection\n");
      return kFailed;
    }
  }
  // A stream is closed only on a live connection; interruption ends with status 0.
  if (c.connected()) c.closeStream(kStreamId);
  return kOk;
}

// ---- ping -------------------------------------------------------------------------------

double msSince(std::chrono::steady_clock::time_point t) {
  // Milliseconds as a double, from the steady clock so clock changes cannot skew it.
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// Not in kCommands: it builds its own Client so that the connect and login time can be measured.
int cmdPing(const Options& o) {
  constexpr int kRounds = 5;
  Client c;
  auto t0 = std::chrono::steady_clock::now();
  if (!connect(c, o)) return kFailed;
  // Covers the connection and the login together.
  double login = msSince(t0);
  // lo starts huge so the first sample replaces it.
  double lo = 1e18, hi = 0, sum = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto t = std::chrono::steady_clock::now();
    // A commit of a file number nobody uses is acknowledged and does nothing: a pure
    // round trip.
    client::Status s = c.commit(0xFFFF);
    double ms = msSince(t);
    // Any failed round ends the ping with status 1 and no summary.
    if (!s.ok()) return failure("ping", s.error);
    lo = std::min(lo, ms);
    hi = std::max(hi, ms);
    sum += ms;
  }
  // The average is the sum over the five rounds.
  std::printf("%s: login %.3f ms, round trip min/avg/max %.3f/%.3f/%.3f ms (%d requests)\n",
              where(o).c_str(), login, lo, sum / kRounds, hi, kRounds);
  return kOk;
}

// minArgs and maxArgs bound args, the words after the command including any procedure name, and
// are checked in main before connecting.
struct Command {
  const char* name;
  size_t minArgs;
  size_t maxArgs;
  int (*run)(Client&, const Options&);
};

// SIZE_MAX gives call and stream no upper bound on arguments.
const Command kCommands[] = {
    {"get", 1, 2, cmdGet},         {"put", 2, 2, cmdPut},
    {"cat", 1, 1, cmdCat},         {"exists", 1, 1, cmdExists},
    {"rm", 1, 1, cmdRm},           {"mv", 2, 2, cmdMv},
    {"size", 1, 1, cmdSize},       {"lock-test", 3, 3, cmdLockTest},
    {"call", 1, SIZE_MAX, cmdCall}, {"stream", 1, SIZE_MAX, cmdStream},
};

}  // namespace

// SIGPIPE is ignored first, so writing to a closed pipe or socket fails with EPIPE instead of
// ending the process.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Options o;
  // Any status 0 or more ends the run here, including 0 from --help and --version.
  if (int rc = parseCommandLine(argc, argv, o); rc >= 0) return rc;
  // Checked before the table, since ping is not in kCommands.
  if (o.command == "ping") {
    if (!o.args.empty()) return usageError("ping takes no arguments");
    return cmdPing(o);
  }
  for (const Command& cmd : kCommands) {
    if (o.command != cmd.name) continue;
    if (o.args.size() < cmd.minArgs || o.args.size() > cmd.maxArgs)
      return usageError(std::string("wrong number of arguments for ") + cmd.name);
    // Arguments are checked before connecting so a bad one ends with status 2 without network
    // traffic.
    if (o.command == "call" || o.command == "stream") {
      if (int rc = parseProcArgs(o, o.procArgs); rc >= 0) return rc;
    } else if (o.command == "lock-test") {
      if (!parseInt(o.args[1], 0, INT64_MAX, o.start))
        return usageError("bad START '" + o.args[1] + "'");
      if (!parseInt(o.args[2], 1, INT64_MAX, o.length))
        return usageError("bad LENGTH '" + o.args[2] + "'");
    }
    Client c;
    if (!connect(c, o)) return kFailed;
    int rc = cmd.run(c, o);
    // A failed write to standard output, for example with the disk full, makes the run fail with
    // status 1 even when the command itself succeeded.
    std::fflush(stdout);
    if (std::ferror(stdout)) {
      std::fprintf(stderr, "netio: cannot write to standard output\n");
      return kFailed;
    }
    return rc;
  }
  // Reached only when no table entry matched.
  return usageError("unknown command '" + o.command + "'");
}
