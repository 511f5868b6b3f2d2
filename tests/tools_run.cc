/*
 * Runs a program as a child through fork and execve, with a given environment and chosen standard
 * descriptors, and collects what it writes. runProgram feeds the input through a pipe and reads
 * stdout and stderr with poll until both reach their end or the deadline passes. Stderr is either
 * a pipe or the slave side of a pseudo-terminal. It then kills the child if it is still writing,
 * and reaps its status. Child keeps the process running: stdout is buffered and handed out a line
 * at a time, stderr is read without blocking, and the destructor kills and reaps anything not yet
 * waited for.
 */
#include "tests/tools_run.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace zr::tools::testing {

namespace {

using Clock = std::chrono::steady_clock;

// The pointers point into v's strings, so they stay valid only while v lives unchanged. The
// trailing nullptr ends the list as execve requires.
std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (std::string& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// fork + exec with the three standard descriptors given; -1 on failure.
pid_t spawn(const std::string& path, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env, int in, int out, int err) {
  // argv[0] is the path itself, followed by the caller's arguments.
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envv;
  for (const auto& [k, v] : env) envv.push_back(k + "=" + v);
  std::vector<char*> a = cStrings(argv), e = cStrings(envv);
  // In the child the three descriptors are copied onto 0, 1 and 2; dup2's copies do not carry
  // O_CLOEXEC, while the originals close at exec. If execve fails the child exits 127, which
  // statusOf reports as 127.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(path.c_str(), a.data(), e.data());
    ::_exit(127);
  }
  return pid;
}

// A normal exit gives its code. A signal gives 128 plus its number: SIGKILL (9) gives 137.
int statusOf(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// Reads what is there from fd into buf; false at its end.
bool drain(int fd, std::string& buf) {
  char tmp[4096];
  ssize_t n = ::read(fd, tmp, sizeof tmp);
  if (n > 0) {
    buf.append(tmp, size_t(n));
    return true;
  }
  // Any other read error, such as EAGAIN on an empty non-blocking descriptor or EIO on a
  // pseudo-terminal, counts as the end. This is what stops the drain loops in wait and err.
  return n < 0 && errno == EINTR;
}

int msLeft(Clock::time_point deadline) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Clamped at 0 because poll treats a negative timeout as waiting forever.
  return ms < 0 ? 0 : int(ms);
}

}  // namespace

RunResult runProgram(const std::string& path, const std::vector<std::string>& args,
                     const RunOptions& o) {
  RunResult r;
  int inPipe[2], outPipe[2], errPipe[2] = {-1, -1};
  int ptyMaster = -1, ptySlave = -1;
  if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0) return r;
  if (o.stderrTerminal) {
    // openpty's descriptors are made close-on-exec so only the dup2 copy on fd 2 reaches the
    // program.
    if (::openpty(&ptyMaster, &ptySlave, nullptr, nullptr, nullptr) != 0) return r;
    ::fcntl(ptyMaster, F_SETFD, FD_CLOEXEC);
    ::fcntl(ptySlave, F_SETFD, FD_CLOEXEC);
  } else if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    return r;
  }
  int errWrite = o.stderrTerminal ? ptySlave : errPipe[1];
  int errRead = o.stderrTerminal ? ptyMaster : errPipe[0];
  // The parent closes its copies of the child's ends right after spawning, so reading stdout and
  // stderr sees their end once the child exits.
  pid_t pid = spawn(path, args, o.env, inPipe[0], outPipe[1], errWrite);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errWrite);
  // The input is small in these tests: it fits the pipe, so it is written at once.
  if (!o.input.empty()) {
    ssize_t w = ::write(inPipe[1], o.input.data(), o.input.size());
    (void)w;
  }
  ::close(inPipe[1]);

  auto deadline = Clock::now() + std::chrono::milliseconds(o.timeoutMs);
  bool outOpen = true, errOpen = true;
  while ((outOpen || errOpen) && msLeft(deadline) > 0) {
    // An fd of -1 makes poll skip that entry, so a stream that has ended is no longer watched.
    pollfd fds[2] = {{outOpen ? outPipe[0] : -1, POLLIN, 0}, {errOpen ? errRead : -1, POLLIN, 0}};
    // On a timeout or an interrupted poll the loop re-checks the deadline.
    if (::poll(fds, 2, msLeft(deadline)) <= 0) continue;
    if (fds[0].revents && !drain(outPipe[0], r.out)) outOpen = false;
    // A pseudo-terminal reports EIO once the child's side is closed.
    if (fds[1].revents && !drain(errRead, r.err)) errOpen = false;
  }
  // Still open at the deadline means the child is still running, so it is killed; waitpid would
  // block otherwise, and the status comes out as 137.
  if (outOpen || errOpen) ::kill(pid, SIGKILL);
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  r.status = statusOf(raw);
  ::close(outPipe[0]);
  ::close(errRead);
  return r;
}

Child::Child(const std::string& path, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env) {
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) return;
  // stdin is /dev/null, so a read of standard input by the program sees its end at once.
  int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_ = spawn(path, args, env, devNull, outPipe[1], errPipe[1]);
  ::close(devNull);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // outFd_ stays blocking but is read only after poll reports data. errFd_ is non-blocking so
  // err() can return what is there without waiting.
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  ::fcntl(errFd_, F_SETFL, O_NONBLOCK);
}

Child::~Child() {
  // pid_ is -1 once wait has reaped the child, so only an unreaped child is killed here.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

bool Child::readLine(std::string& line, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Lines already buffered are handed out first, so several lines from one read come back one
    // call at a time; the rest stays in outBuf_.
    size_t nl = outBuf_.find('\n');
    if (nl != std::string::npos) {
      line = outBuf_.substr(0, nl);
      outBuf_.erase(0, nl + 1);
      return true;
    }
    pollfd p{outFd_, POLLIN, 0};
    // False when the deadline passes without a full line; bytes after the last '\n' stay buffered.
    if (msLeft(deadline) == 0 || ::poll(&p, 1, msLeft(deadline)) <= 0) return false;
    if (!drain(outFd_, outBuf_)) return false;
  }
}

void Child::signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

int Child::wait(int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int raw = 0;
  for (;;) {
    // WNOHANG polling every 10 ms lets the wait give up at the deadline; on timeout the child is
    // killed and reaped, and -1 is returned.
    pid_t w = ::waitpid(pid_, &raw, WNOHANG);
    if (w == pid_) break;
    if (msLeft(deadline) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &raw, 0);
      pid_ = -1;
      return -1;
    }
    ::usleep(10000);
  }
  // Cleared so that the destructor does not signal a process id that is already reaped.
  pid_ = -1;
  // The write end is closed once the child has exited, so this drains the remaining stderr up to
  // its end.
  while (drain(errFd_, errBuf_)) {
  }
  return statusOf(raw);
}

std::string Child::err() {
  while (drain(errFd_, errBuf_)) {
  }
  return errBuf_;
}

}  // namespace zr::tools::testing
