/*
 * Provides the system tests' process, file and socket helpers, most of which poll through waitFor.
 * Program forks the real binary into a working folder with a filtered environment and appends its
 * stderr to stderr.txt, which stderrText and choose read back. The TCP helpers share one numeric
 * IPv4 parser and a connect bounded to two seconds, and tryLogin speaks the protocol over a znet
 * stream.
 */
#include "tests/app_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string_view>
#include <thread>

#include "netio/protocol.h"
#include "transport/socket.h"
#include "transport/znet.h"

extern char** environ;

namespace zr::apptest {

namespace fs = std::filesystem;

TempDir::TempDir() {
  char tmpl[] = "/tmp/zr_app_sys_XXXXXX";
  // path_ stays empty when mkdtemp fails; callers check for that, and the destructor skips it.
  if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file gives an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

bool fileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The condition is tested before the clock, so even a zero limit checks it once; a condition
    // that never holds turns the call into a plain sleep of the limit.
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

std::vector<std::string> logEvents(const std::string& logPath) {
  static const std::regex kLine(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d(: .*))");
  const std::string text = readFile(logPath);
  std::vector<std::string> out;
  size_t from = 0;
  while (from < text.size()) {
    const size_t end = text.find("\r\n", from);
    const std::string line = text.substr(from, end == std::string::npos ? end : end - from);
    std::smatch m;
    // A final piece without CR LF is reported as bad even if it matches, and text that ends in CR
    // LF adds no empty entry. Each good line yields its text from the ": " after the time, colon
    // included.
    if (end != std::string::npos && std::regex_match(line, m, kLine))
      out.push_back(m[1].str());
    else
      out.push_back("BAD LINE: " + line);
    if (end == std::string::npos) break;
    from = end + 2;
  }
  return out;
}

// ---- Program --------------------------------------------------------------------------

Program::~Program() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool Program::start(const std::string& dir, const std::vector<std::string>& extraEnv) {
  dir_ = dir;
  // Everything the child needs is prepared before the fork: after it only plain system
  // calls run (the test process may have threads).
  std::vector<std::string> env;
  // The program runs headless unless a test hands it a display: a desktop session's
  // DISPLAY would make it open real windows (and wait on message boxes).
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view var(*e);
    if (!var.starts_with("NOTIFY_SOCKET=") && !var.starts_with("DISPLAY=") &&
        !var.starts_with("WAYLAND_DISPLAY="))
      env.emplace_back(var);
  }
  // Appended after the filter, so a test can hand back a removed variable such as DISPLAY.
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string errPath = dir + "/stderr.txt";
  const char* binary = ZR_APP_BINARY;
  char* argv[] = {const_cast<char*>("zirazova-redir"), nullptr};

  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // The signal mask survives fork and exec, so it is cleared here; a signal blocked in the test
    // process stays unblocked in the program.
    sigset_t all;
    sigemptyset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    // Codes 126 for setup failures and 127 for an exec failure show only through waitExit; start
    // itself fails only when fork does.
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    // Opened in append mode, so a second run in the same folder adds to the text that choose
    // counts in.
    const int err = ::open(errPath.c_str(), O_CREAT | O_WRONLY | O_APPEND, 0600);
    const int null = ::open("/dev/null", O_RDWR);
    if (err < 0 || null < 0) ::_exit(126);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(err, 2);
    ::execve(binary, argv, envp.data());
    ::_exit(127);
  }
  pid_ = pid;
  return true;
}

void Program::signal(int signo) const {
  if (pid_ > 0) ::kill(pid_, signo);
}

std::optional<int> Program::waitExit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  const bool ended = waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
  if (!ended) return std::nullopt;
  // Clearing pid_ keeps the destructor from killing a child that is already reaped, and makes a
  // later waitExit return nullopt.
  pid_ = -1;
  // A child ended by a signal reports -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Program::stderrText() const { return readFile(dir_ + "/stderr.txt"); }

bool Program::choose(int signo, const std::string& itemText, std::chrono::milliseconds limit) {
  const std::string note = "Menu: " + itemText + "\n";
  auto count = [&] {
    const std::string err = stderrText();
    size_t n = 0;
    for (size_t at = err.find(note); at != std::string::npos; at = err.find(note, at + 1)) ++n;
    return n;
  };
  // Occurrences are counted before the signal is sent. With one "Menu: Sair" line already present,
  // the wait ends only when a second one appears.
  const size_t before = count();
  signal(signo);
  return waitFor([&] { return count() > before; }, limit);
}

// ---- NotifySocket ---------------------------------------------------------------------

NotifySocket::NotifySocket(const std::string& path) : path_(path) {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Longer paths are cut to fit sun_path; a failed bind leaves fd_ at -1, so receive returns empty
  // at once.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) ::close(fd_);
}

std::string NotifySocket::receive(std::chrono::milliseconds limit) {
  if (fd_ < 0) return {};
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return {};
  char buf[512];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// ---- TCP ------------------------------------------------------------------------------

namespace {

bool s_address(const std::string& address, int port, sockaddr_in& sa) {
  sa = sockaddr_in{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  // Only numeric dotted IPv4 addresses parse; a host name fails.
  return ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) == 1;
}

// A connected blocking socket, or -1.
int s_connect(const std::string& address, int port) {
  sockaddr_in sa;
  if (!s_address(address, port, sa)) return -1;
  // The socket is non-blocking only while connecting, so the 2-second poll can bound the attempt;
  // SO_ERROR then gives the connect's own result. An immediate success skips the poll.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (errno != EINPROGRESS || ::poll(&p, 1, 2000) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(fd);
      return -1;
    }
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

PortHolder::PortHolder(const std::string& address, int port) {
  sockaddr_in sa;
  if (!s_address(address, port, sa)) return;
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // Without address reuse and with a backlog of 1, the port stays taken until destruction; a
  // failed bind leaves ok() false.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 1) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

PortHolder::~PortHolder() {
  if (fd_ >= 0) ::close(fd_);
}

bool listening(const std::string& address, int port) {
  const int fd = s_connect(address, port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

LoginResult tryLogin(const std::string& address, int port, const std::string& password) {
  const int fd = s_connect(address, port);
  if (fd < 0) return LoginResult::NoListener;
  transport::ZNetStreamPtr stream(transport::znetOpen(-1, 0));
  // An empty password leaves the stream without a key, and longer keys are cut to their first 64
  // bytes.
  if (!password.empty())
    transport::znetEncryptKey(stream.get(), password.data(), std::min<size_t>(password.size(), 64));

  const netio::Header login = netio::loginRequest();
  std::vector<uint8_t> request(login.bytes.begin(), login.bytes.end());
  request.insert(request.end(), netio::LOGIN_IDENT.begin(), netio::LOGIN_IDENT.end());
  bool ok = transport::znetWrite(stream.get(), fd, request.data(),
                                 static_cast<int64_t>(request.size()), 2000) ==
                static_cast<int64_t>(request.size()) &&
            transport::znetFlush(stream.get(), fd, 2000) == 0;

  uint8_t reply[netio::HEADER_SIZE];
  size_t got = 0;
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (ok && got < sizeof reply) {
    const int64_t n = transport::znetRead(stream.get(), fd, reply + got,
                                          static_cast<int64_t>(sizeof reply - got), 200);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    // A read timeout only retries until the 3-second deadline; any other error or end of stream
    // stops reading.
    ok = transport::socketGetError() == transport::SOCKERR_ETIMEOUT &&
         std::chrono::steady_clock::now() < deadline;
  }
  ::close(fd);
  // A partial header counts as a rejection; Accepted needs the login code and the magic word at
  // offset 4.
  if (got < sizeof reply) return LoginResult::Rejected;
  const netio::Header h = netio::Header::from(reply);
  return h.code() == netio::MSG_LOGIN && h.u32(4) == netio::LOGIN_MAGIC ? LoginResult::Accepted
                                                                         : LoginResult::Rejected;
}

}  // namespace zr::apptest
