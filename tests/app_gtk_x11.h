// A private X display for the desktop tray's tests: Xvfb on a free display number, trayer as
// the tray host, xdotool to find windows and to click, xwd screenshots read back as RGB.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zr::apptest {

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool inside(const Rect& o) const {
    return x >= o.x && y >= o.y && x + w <= o.x + o.w && y + h <= o.y + o.h;
  }
};

// A screenshot: w x h pixels, 3 bytes (R, G, B) each, top row first.
struct Shot {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  const uint8_t* at(int x, int y) const { return rgb.data() + (size_t(y) * w + x) * 3; }
  Shot crop(const Rect& r) const;
  bool operator==(const Shot& o) const { return w == o.w && h == o.h && rgb == o.rgb; }
};

// The programs the tests need that are not on PATH ("" when all are there).
std::string missingX11Tools();

class XDisplay {
 public:
  XDisplay() = default;
  ~XDisplay();  // ends trayer and Xvfb
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  // Xvfb (640x480) on the first free display from :90, then trayer at the top right corner;
  // "" when both run, else why not. Sets DISPLAY for this process.
  std::string start();
  const std::string& name() const { return name_; }
  const Rect& tray() const { return tray_; }

  // Visible windows of a WM_CLASS, with their geometry.
  std::vector<std::pair<unsigned long, Rect>> windows(const std::string& wmClass) const;
  std::string windowName(unsigned long id) const;
  void click(int x, int y, int button) const;
  // A screenshot of the whole screen, also kept as <artefacts>/<tag>.xwd and .ppm.
  std::optional<Shot> screenshot(const std::string& tag) const;

 private:
  std::string name_;
  Rect tray_;
  pid_t xvfb_ = -1, trayer_ = -1;
};

// Output of a shell command (its stdout).
std::string runCommand(const std::string& cmd);

}  // namespace zr::apptest
