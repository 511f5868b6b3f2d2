// Helpers for the supervisor's system tests: temporary working folders, the real program
// started in one, its event log, a notify socket, TCP sockets that hold ports, and a real
// protocol login against the listener.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zr::apptest {

using namespace std::chrono_literals;

// A fresh folder under /tmp, removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
bool fileExists(const std::string& path);

// Polls the condition every 20 ms until it holds or the time is up.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit);

// The event texts of a log file (each line's ": ..." part); a line that is not
// "DD/MM/YYYY HH:MM:SS: text" CR LF is returned as "BAD LINE: " + the line.
std::vector<std::string> logEvents(const std::string& logPath);

// The program under test, started in a working folder with stderr kept in <dir>/stderr.txt.
class Program {
 public:
  Program() = default;
  ~Program();  // kills a program still running
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool start(const std::string& dir, const std::vector<std::string>& extraEnv = {});
  void signal(int signo) const;
  // The exit code once it ended within the limit (-1 when a signal ended it).
  std::optional<int> waitExit(std::chrono::milliseconds limit);
  std::string stderrText() const;
  // Sends a signal and waits until the program has taken its menu choice.
  bool choose(int signo, const std::string& itemText, std::chrono::milliseconds limit = 5s);

 private:
  pid_t pid_ = -1;
  std::string dir_;
};

// A datagram socket for the program's readiness notices (NOTIFY_SOCKET).
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path);
  ~NotifySocket();
  std::string env() const { return "NOTIFY_SOCKET=" + path_; }
  // The next notice within the limit, "" when none came.
  std::string receive(std::chrono::milliseconds limit);

 private:
  std::string path_;
  int fd_ = -1;
};

// A listening TCP socket holding address:port (no address reuse); invalid when the bind failed.
class PortHolder {
 public:
  PortHolder(const std::string& address, int port);
  ~PortHolder();
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

enum class LoginResult { Accepted, Rejected, NoListener };

// Connects to address:port and logs in through a compressed stream keyed with the password.
LoginResult tryLogin(const std::string& address, int port, const std::string& password);

// Whether something accepts TCP connections on address:port.
bool listening(const std::string& address, int port);

}  // namespace zr::apptest
