/*
 * Runs a private X server for the tray tests through external programs. Xvfb and trayer are forked
 * children whose pids XDisplay ends, while xdotool, xwd and the tool checks go through
 * runCommand's shell pipe and are parsed from their stdout. start must come first: it picks the
 * display, sets DISPLAY and records the tray rectangle. Screenshots travel as xwd files and are
 * decoded into Shot's packed RGB rows.
 */
#include "tests/app_gtk_x11.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/app_harness.h"

namespace zr::apptest {

namespace {

// Forks and execs the arguments, searched on PATH, with all standard streams on /dev/null, and
// returns the pid without waiting; a child that cannot exec ends with code 127.
pid_t s_spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// Sends SIGTERM and then reaps the child; pid is -1 afterwards, so further calls do nothing.
void s_end(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

uint32_t s_be32(const std::string& d, size_t at) {
  return uint32_t(uint8_t(d[at])) << 24 | uint32_t(uint8_t(d[at + 1])) << 16 |
         uint32_t(uint8_t(d[at + 2])) << 8 | uint32_t(uint8_t(d[at + 3]));
}

// An xwd file of a TrueColor screen: header, colour map, rows of bytes_per_line bytes.
std::optional<Shot> s_readXwd(const std::string& d) {
  // The 100-byte minimum covers every header word read below, the last of which sits at offset 76.
  if (d.size() < 100) return std::nullopt;
  const uint32_t headerSize = s_be32(d, 0), w = s_be32(d, 16), h = s_be32(d, 20);
  const uint32_t byteOrder = s_be32(d, 28), bpp = s_be32(d, 44), bpl = s_be32(d, 48);
  const uint32_t redMask = s_be32(d, 56), ncolors = s_be32(d, 76);
  // Only 24- or 32-bit pixels with red in the top byte and least-significant-first byte order are
  // decoded.
  if ((bpp != 24 && bpp != 32) || redMask != 0xFF0000 || byteOrder != 0) return std::nullopt;
  const size_t off = headerSize + size_t(ncolors) * 12, bytes = bpp / 8;
  if (d.size() < off + size_t(bpl) * h) return std::nullopt;
  Shot s;
  s.w = int(w);
  s.h = int(h);
  s.rgb.resize(size_t(w) * h * 3);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // Example: with 4 bytes per pixel and 2560 bytes per line, pixel (10, 2) starts at off +
      // 5120 + 40; byte 0 is blue and byte 2 is red, hence the swap into R, G, B.
      const char* p = d.data() + off + size_t(y) * bpl + x * bytes;  // least significant first
      uint8_t* o = s.rgb.data() + (size_t(y) * w + x) * 3;
      o[0] = uint8_t(p[2]);
      o[1] = uint8_t(p[1]);
      o[2] = uint8_t(p[0]);
    }
  return s;
}

}  // namespace

// Pixels of r that lie outside the shot become black, so the result is always r.w by r.h.
Shot Shot::crop(const Rect& r) const {
  Shot c;
  c.w = r.w;
  c.h = r.h;
  for (int y = r.y; y < r.y + r.h; ++y)
    for (int x = r.x; x < r.x + r.w; ++x) {
      const bool in = x >= 0 && y >= 0 && x < w && y < h;
      for (int k = 0; k < 3; ++k) c.rgb.push_back(in ? at(x, y)[k] : 0);
    }
  return c;
}

// Only stdout is captured and the exit status is ignored; an empty result also covers popen
// failing.
std::string runCommand(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
  ::pclose(f);
  return out;
}

std::string missingX11Tools() {
  std::string missing;
  for (const char* tool : {"Xvfb", "trayer", "xdotool", "xwd"})
    if (runCommand(std::string("command -v ") + tool).empty()) missing += std::string(" ") + tool;
  return missing;
}

XDisplay::~XDisplay() {
  s_end(trayer_);
  s_end(xvfb_);
}

std::string XDisplay::start() {
  int n = 90;
  // Uses the first number from 90 that has neither a lock file nor a socket; the socket appearing
  // later signals that Xvfb accepts clients.
  for (; n < 190; ++n) {
    const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
    const std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
    if (!fileExists(lock) && !fileExists(sock)) break;
  }
  name_ = ":" + std::to_string(n);
  xvfb_ = s_spawn({"Xvfb", name_, "-screen", "0", "640x480x24", "-nolisten", "tcp"});
  const std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
  if (!waitFor([&] { return fileExists(sock); }, 20s)) return "Xvfb did not start on " + name_;
  ::setenv("DISPLAY", name_.c_str(), 1);
  // trayer is forked after setenv, so it inherits the new DISPLAY.
  trayer_ = s_spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                     "--width", "120", "--heighttype", "pixel", "--height", "32",
                     "--SetDockType", "false", "--transparent", "false"});
  std::vector<std::pair<unsigned long, Rect>> found;
  if (!waitFor([&] { return !(found = windows("trayer")).empty(); }, 20s))
    return "trayer did not show its panel";
  tray_ = found.front().second;
  return {};
}

std::vector<std::pair<unsigned long, Rect>> XDisplay::windows(const std::string& wmClass) const {
  std::vector<std::pair<unsigned long, Rect>> out;
  std::istringstream ids(runCommand("xdotool search --onlyvisible --class '" + wmClass +
                                    "' 2>/dev/null"));
  // Parses each id's KEY=VALUE geometry lines; a window that lacks any of X, Y, WIDTH or HEIGHT is
  // dropped.
  for (unsigned long id; ids >> id;) {
    std::istringstream geo(
        runCommand("xdotool getwindowgeometry --shell " + std::to_string(id) + " 2>/dev/null"));
    Rect r;
    int fields = 0;
    for (std::string line; std::getline(geo, line);) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string k = line.substr(0, eq);
      const int v = std::atoi(line.c_str() + eq + 1);
      if (k == "X") r.x = v, ++fields;
      if (k == "Y") r.y = v, ++fields;
      if (k == "WIDTH") r.w = v, ++fields;
      if (k == "HEIGHT") r.h = v, ++fields;
    }
    if (fields == 4) out.emplace_back(id, r);
  }
  return out;
}

std::string XDisplay::windowName(unsigned long id) const {
  // A window without a caption therefore reads as an empty string.
  std::string n = runCommand("xdotool getwindowname " + std::to_string(id) + " 2>/dev/null");
  while (!n.empty() && n.back() == '\n') n.pop_back();
  return n;
}

void XDisplay::click(int x, int y, int button) const {
  runCommand("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) +
             " sleep 0.2 click " + std::to_string(button));
}

std::optional<Shot> XDisplay::screenshot(const std::string& tag) const {
  const std::string dir = ZR_GTK_ARTEFACTS;
  std::error_code ec;
  // Errors land in ec instead of being thrown; if xwd fails, the short file read back yields no
  // shot.
  std::filesystem::create_directories(dir, ec);
  const std::string path = dir + "/" + tag + ".xwd";
  runCommand("xwd -root -silent -out '" + path + "'");
  std::optional<Shot> s = s_readXwd(readFile(path));
  if (s) {  // a copy that any image viewer opens
    std::ofstream ppm(dir + "/" + tag + ".ppm", std::ios::binary);
    ppm << "P6\n" << s->w << " " << s->h << "\n255\n";
    ppm.write(reinterpret_cast<const char*>(s->rgb.data()), std::streamsize(s->rgb.size()));
  }
  return s;
}

}  // namespace zr::apptest
