/*
 * Implements the self-pipe. take claims the process-wide slot, opens a nonblocking pipe, publishes
 * its write end to the handler, blocks the signals in the calling thread and installs the handler.
 * drain reads the noted numbers back, and the destructor undoes take. writeAll keeps writing until
 * the text is gone or an error stops it.
 */
#include "app/signal_pipe.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace zr::app {

namespace {

// The write end of the pipe the handler notes signals in; only a plain write happens there.
std::atomic<int> s_signalWriteFd{-1};
// Lets only one SignalPipe hold signals at a time; take sets it, and a failed pipe or the
// destructor clears it.
std::atomic<bool> s_signalsTaken{false};

void s_onSignal(int signo) {
  // errno is restored at the end because the handler can interrupt code that is about to read it.
  const int saved = errno;
  const int fd = s_signalWriteFd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const unsigned char b = static_cast<unsigned char>(signo);
    const ssize_t n = ::write(fd, &b, 1);  // a full pipe drops the signal: nothing to do
    (void)n;
  }
  errno = saved;
}

void s_setHandler(int signo, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART lets calls interrupted by our handler resume; restoring the default uses no flags.
  sa.sa_flags = handler == SIG_DFL ? 0 : SA_RESTART;
  ::sigaction(signo, &sa, nullptr);
}

}  // namespace

bool SignalPipe::take(const std::vector<int>& signals) {
  if (active() || signals.empty()) return false;
  bool expected = false;
  // The compare-exchange makes the claim atomic: of two concurrent takes, only the one that finds
  // false proceeds.
  if (!s_signalsTaken.compare_exchange_strong(expected, true)) return false;
  // O_NONBLOCK keeps the handler's write from blocking on a full pipe and lets drain stop once the
  // pipe is empty.
  if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    fds_[0] = fds_[1] = -1;
    s_signalsTaken.store(false);
    return false;
  }
  signals_ = signals;
  s_signalWriteFd.store(fds_[1]);
  sigset_t ours;
  sigemptyset(&ours);
  for (int s : signals_) sigaddset(&ours, s);
  ::pthread_sigmask(SIG_BLOCK, &ours, &savedMask_);
  // The previous mask with only our signals removed, so the loop's wait unblocks these and nothing
  // else.
  waitMask_ = savedMask_;
  for (int s : signals_) {
    sigdelset(&waitMask_, s);
    s_setHandler(s, s_onSignal);
  }
  return true;
}

SignalPipe::~SignalPipe() {
  if (!active()) return;
  // Handlers are reset before the old mask returns, so a signal still pending is delivered with
  // its default action rather than into a pipe that is about to close.
  for (int s : signals_) s_setHandler(s, SIG_DFL);
  ::pthread_sigmask(SIG_SETMASK, &savedMask_, nullptr);
  s_signalWriteFd.store(-1);
  ::close(fds_[0]);
  ::close(fds_[1]);
  s_signalsTaken.store(false);
}

std::vector<int> SignalPipe::drain() {
  std::vector<int> noted;
  if (!active()) return noted;
  unsigned char buf[64];
  for (;;) {
    const ssize_t n = ::read(fds_[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A negative n other than EINTR, such as EAGAIN on an empty pipe, ends the read with what has
    // been gathered.
    if (n <= 0) return noted;
    noted.insert(noted.end(), buf, buf + n);
  }
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A zero write or any error other than EINTR drops the rest of the text.
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace zr::app
