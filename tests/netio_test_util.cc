#include "tests/netio_test_util.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace zr::netio::testing {

std::string modeName(const ::testing::TestParamInfo<Mode>& info) {
  switch (info.param) {
    case Mode::Encrypted:
      return "Encrypted";
    case Mode::Compressed:
      return "Compressed";
    case Mode::Plain:
      return "Plain";
  }
  return "?";
}

static const char* kPassword = "s3cret-pass";

StreamOptions serverStream(Mode m) {
  switch (m) {
    case Mode::Encrypted:
      // Encrypted uses the same kPassword and Compressed the same level 6 as clientOptions, so
      // both ends of a connection agree.
      return {kPassword, std::nullopt, std::nullopt};
    case Mode::Compressed:
      return {std::nullopt, 6, std::nullopt};
    case Mode::Plain:
      return {};
  }
  return {};
}

client::ClientOptions clientOptions(Mode m, int port) {
  client::ClientOptions o;
  o.port = port;
  o.timeoutMs = 10000;
  if (m == Mode::Encrypted) o.password = kPassword;
  if (m == Mode::Compressed) o.level = 6;
  return o;
}

TempDir::TempDir() {
  // mkdtemp rewrites the trailing XXXXXX in place in tmpl's buffer, so tmpl then holds the real
  // name. The added '/' lets file() append a name directly.
  std::string tmpl = (std::filesystem::temp_directory_path() / "netio-XXXXXX").string();
  char* made = mkdtemp(tmpl.data());
  EXPECT_NE(made, nullptr);
  path_ = tmpl + "/";
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a removal failure from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), std::streamsize(content.size()));
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool fileExistsOnDisk(const std::string& path) { return std::filesystem::exists(path); }

std::string pattern(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  // Each generator output keeps only its low byte. The same seed and length always give the same
  // bytes.
  for (auto& c : s) c = char(rng());
  return s;
}

int listenerPort(const Handle& listener) {
  ListenSd* l = listener.listener();
  if (!l) return 0;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // With port 0 the system picks the port, and getsockname reports it. The result is 0 when there
  // is no listener or the call fails.
  if (getsockname(int(l->socket.load()), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // cond runs at least once, even with a zero limit.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int threadCount() {
  int n = 0;
  // Each entry of /proc/self/task is one thread; names starting with '.' are skipped.
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

long residentKiB() {
  // A line such as "VmRSS:    2048 kB" gives 2048. stol skips the spaces and stops at " kB". The
  // result is 0 when the line is absent.
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

Server::Server(Mode mode, RpcArg rpc, Worker worker) : mode_(mode) {
  listener_ = NETIO_MTSERVER(0, "127.0.0.1", dir_.path(), rpc, serverStream(mode),
                             std::move(worker));
  EXPECT_TRUE(listener_);
  port_ = listenerPort(listener_);
}

Server::~Server() { release(); }

void Server::release() {
  // The reset makes a second release(), such as the destructor's, do nothing.
  if (listener_) NETIO_SERVERSTOP(listener_);
  listener_.reset();
}

std::unique_ptr<client::Client> Server::connect() const {
  auto c = std::make_unique<client::Client>();
  EXPECT_TRUE(c->connect(options())) << "login failed";
  return c;
}

}  // namespace zr::netio::testing
