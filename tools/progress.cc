/*
 * Draws a transfer's progress on standard error. line builds the text from the label, bytes done,
 * total and elapsed seconds; draw rewrites the terminal line with a carriage return; update
 * redraws at most once per 100 ms once something has been drawn; finish draws the final state
 * unconditionally and ends the line. A Progress built with enabled false does nothing in update
 * and finish.
 */
#include "tools/progress.h"

#include <cstdio>

namespace zr::tools {

// Divides by 1024 until under 1024 or at TiB; whole bytes have no decimals, other units two below
// 10 and one from 10, so 1536 gives "1.50 KiB" and 10 MiB gives "10.0 MiB". Past TiB the value
// stays in TiB.
std::string humanBytes(double bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  while (bytes >= 1024 && u < 4) bytes /= 1024, ++u;
  char buf[32];
  if (u == 0)
    std::snprintf(buf, sizeof buf, "%.0f B", bytes);
  else
    std::snprintf(buf, sizeof buf, "%.*f %s", bytes < 10 ? 2 : 1, bytes, kUnits[u]);
  return buf;
}

std::string Progress::line(const std::string& label, int64_t done, int64_t total,
                           double seconds, int width) {
  std::string s = label + " ";
  if (total > 0) {
    // done >= total forces a full bar and 100%, so more bytes than announced never make width -
    // filled negative; 512 of 1024 at width 10 fills 5.
    int64_t filled = done >= total ? width : done * width / total;
    s += '[';
    s.append(size_t(filled), '#');
    s.append(size_t(width - filled), '.');
    char pct[16];
    std::snprintf(pct, sizeof pct, "] %3d%% ", int(done >= total ? 100 : done * 100 / total));
    s += pct;
    s += humanBytes(double(done)) + " / " + humanBytes(double(total));
  } else {
    s += humanBytes(double(done));
  }
  // Speed is left out until time has passed, which also avoids a division by zero.
  if (seconds > 0) s += "  " + humanBytes(double(done) / seconds) + "/s";
  return s;
}

Progress::Progress(std::string label, int64_t total, bool enabled)
    : label_(std::move(label)), total_(total), enabled_(enabled) {
  start_ = last_ = std::chrono::steady_clock::now();
}

void Progress::draw(int64_t done) {
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  // "\x1b[K" clears what a longer earlier line left on the right.
  std::fprintf(stderr, "\r%s\x1b[K", line(label_, done, total_, secs).c_str());
  std::fflush(stderr);
  drawn_ = true;
}

void Progress::update(int64_t done) {
  if (!enabled_) return;
  auto now = std::chrono::steady_clock::now();
  // The first update always draws, because drawn_ is still false.
  if (drawn_ && now - last_ < std::chrono::milliseconds(100)) return;
  last_ = now;
  draw(done);
}

void Progress::finish(int64_t done) {
  if (!enabled_) return;
  draw(done);
  std::fputc('\n', stderr);
}

}  // namespace zr::tools
