// A one-line progress bar on stderr for transfers: bytes so far, total, and speed. Drawn
// only when stderr is a terminal, at most ten times a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace zr::tools {

class Progress {
 public:
  // total < 0: unknown. enabled false: draws nothing.
  Progress(std::string label, int64_t total, bool enabled);
  void update(int64_t done);
  // Draws the final state and ends the line.
  void finish(int64_t done);

  // The line as drawn (without the leading carriage return); for tests and drawing.
  static std::string line(const std::string& label, int64_t done, int64_t total,
                          double seconds, int width = 30);

 private:
  void draw(int64_t done);

  std::string label_;
  int64_t total_;
  bool enabled_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;
  bool drawn_ = false;
};

// "512 B", "1.5 KiB", "12.0 MiB", "3.25 GiB".
std::string humanBytes(double bytes);

}  // namespace zr::tools
