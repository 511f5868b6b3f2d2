/*
 * Keeps each thread's settings and error states in thread-local storage, and the shutdown flag as
 * one process-wide atomic.
 */
#include "runtime/runtime.h"

#include <atomic>
#include <system_error>
#include <thread>

namespace zr::runtime {

namespace {
thread_local ThreadSettings t_settings;
thread_local SocketErrorState t_socketError;
thread_local FileErrorState t_fileError;
std::atomic<bool> g_shuttingDown{false};
}  // namespace

ThreadSettings& threadSettings() { return t_settings; }
SocketErrorState& socketErrorState() { return t_socketError; }
FileErrorState& fileErrorState() { return t_fileError; }

bool shuttingDown() { return g_shuttingDown.load(std::memory_order_acquire); }
void setShuttingDown(bool on) { g_shuttingDown.store(on, std::memory_order_release); }

bool startThread(std::function<void()> fn) {
  try {
    // The settings are copied when the thread object is built, on the creator's thread. The child
    // installs that copy before fn runs, while its error states start at their defaults.
    std::thread t([settings = t_settings, fn = std::move(fn)]() mutable {
      t_settings = std::move(settings);
      fn();
    });
    t.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace zr::runtime
