// Process-wide and per-thread runtime state shared by every layer: the thread's error
// states, the thread's settings record, the "shutting down" flag, and the one way the
// system starts threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace zr::runtime {

// Settings that the process selects at start and that every thread it starts takes over
// from its creator (language of messages, code page, date format, table driver, decimals).
struct ThreadSettings {
  std::string language = "EN";
  std::string codePage = "EN";
  std::string dateFormat = "MM/DD/YY";
  bool century = false;
  std::string tableDriver = "DBFNTX";
  int decimals = 2;
  bool optimize = false;
};

// The calling thread's settings record (a copy of its creator's when started by
// startThread, else the defaults above).
ThreadSettings& threadSettings();

// The socket layer's error state of the calling thread: the portable code of the last
// socket operation and the platform's own error number (0 when the layer chose the code).
struct SocketErrorState {
  int code = 0;
  int osError = 0;
};
SocketErrorState& socketErrorState();

// The file layer's error state of the calling thread: the last file error code (the
// Windows-numbered codes that clients receive) and the operating system's own number.
struct FileErrorState {
  uint32_t error = 0;
  uint32_t osError = 0;
};
FileErrorState& fileErrorState();

// Process-wide "shutting down" flag: once set, waits stop retrying and workers end.
bool shuttingDown();
void setShuttingDown(bool on = true);

// Starts a detached thread that runs fn with a copy of the calling thread's settings.
// Returns false (and runs nothing) when the system could not start a thread.
bool startThread(std::function<void()> fn);

}  // namespace zr::runtime
