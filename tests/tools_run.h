// Runs a program as a child process with a chosen environment and standard input, and
// collects its exit status and output. Standard error can be a terminal (a pseudo-terminal
// the test reads), for programs that draw only on terminals.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace zr::tools::testing {

struct RunResult {
  int status = -1;  // exit status; 128 + signal number when a signal ended it
  std::string out;
  std::string err;
};

struct RunOptions {
  std::map<std::string, std::string> env;  // the whole environment of the child
  std::string input;                       // standard input
  bool stderrTerminal = false;
  int timeoutMs = 20000;  // the child is killed after this long
};

RunResult runProgram(const std::string& path, const std::vector<std::string>& args,
                     const RunOptions& options = {});

// A child that keeps running while the test talks to it: its standard output is read
// line by line.
class Child {
 public:
  Child(const std::string& path, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env);
  ~Child();
  // The next line of standard output (without '\n'); false at the end or after timeoutMs.
  bool readLine(std::string& line, int timeoutMs);
  void signal(int sig);
  // Waits for the exit; the status as in RunResult, -1 after timeoutMs (the child is killed).
  int wait(int timeoutMs);
  std::string err();  // standard error read so far (after wait: all of it)

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string outBuf_;
  std::string errBuf_;
};

}  // namespace zr::tools::testing
