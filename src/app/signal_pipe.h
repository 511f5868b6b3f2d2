// Signals that stand for menu choices, taken the self-pipe way: the handler only writes the
// signal's number into a pipe, and the message loop reads it there and acts in its own
// thread. Shared by every toolkit backend.
#pragma once

#include <csignal>
#include <string_view>
#include <vector>

namespace zr::app {

class SignalPipe {
 public:
  SignalPipe() = default;
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;
  // Gives the signals back: default handlers, the thread's old mask, the pipe closed.
  ~SignalPipe();

  // Takes `signals` for this process unless another SignalPipe holds them already (false).
  // They stay blocked in the calling thread except while its loop waits with waitMask(),
  // and every thread started from here on inherits the block: so they arrive only in that
  // wait and never interrupt the server's threads in a system call.
  bool take(const std::vector<int>& signals);

  bool active() const { return fds_[0] >= 0; }
  // Readable when a signal has been noted.
  int readFd() const { return fds_[0]; }
  // The thread's mask with our signals let through: the mask for the loop's wait.
  const sigset_t& waitMask() const { return waitMask_; }
  // The signal numbers noted since the last call, oldest first (a full pipe dropped the
  // newest: a repeated menu choice is lost, nothing else).
  std::vector<int> drain();

 private:
  std::vector<int> signals_;
  int fds_[2] = {-1, -1};
  sigset_t savedMask_{};
  sigset_t waitMask_{};
};

// Writes all of `text` to `fd` (retrying interrupted writes); gives up silently on errors,
// since it serves notes to a console that may be gone.
void writeAll(int fd, std::string_view text);

}  // namespace zr::app
