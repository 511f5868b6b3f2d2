// Test helpers for the file layer: a temporary folder per test, and a forked child process
// that talks to the test over two pipes (for behaviour between processes).
#pragma once

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace zr::fileio::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zr_fileio_XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline bool pathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A forked child running `body`. Both sides exchange single bytes; a receive gives up
// after a few seconds (returning 0) so that a broken layer fails the test, never hangs it.
class Child {
 public:
  explicit Child(const std::function<bool(Child&)>& body) {
    int a[2], b[2];
    if (::pipe(a) != 0 || ::pipe(b) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(a[1]);
      ::close(b[0]);
      in_ = a[0];
      out_ = b[1];
      bool ok = body(*this);
      ::_exit(ok ? 0 : 1);
    }
    ::close(a[0]);
    ::close(b[1]);
    in_ = b[0];
    out_ = a[1];
  }
  ~Child() {
    if (pid_ > 0 && status_ < 0) wait();
    ::close(in_);
    ::close(out_);
  }
  bool started() const { return pid_ > 0; }
  void send(char c) { (void)!::write(out_, &c, 1); }
  char recv(int timeoutMs = 5000) {
    struct pollfd p = {in_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return 0;
    char c = 0;
    return ::read(in_, &c, 1) == 1 ? c : 0;
  }
  // True when a byte is already waiting (without waiting for one).
  bool pending() {
    struct pollfd p = {in_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  // The child's exit code (0 when its body returned true).
  int wait() {
    int st = 0;
    if (::waitpid(pid_, &st, 0) != pid_) return -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int status_ = -1;
};

}  // namespace zr::fileio::testing
