#include "app/icons.h"

#include <array>
#include <cmath>

namespace zr::app {

namespace {

struct Rgba {
  unsigned char r, g, b, a;
};

constexpr Rgba kClear{0, 0, 0, 0};
constexpr Rgba kOutline{16, 36, 72, 255};
constexpr Rgba kBody{38, 92, 178, 255};
constexpr Rgba kTop{104, 160, 232, 255};
constexpr Rgba kBand{22, 58, 120, 255};
constexpr Rgba kWhite{255, 255, 255, 255};
constexpr Rgba kGreen{34, 160, 60, 255};
constexpr Rgba kAmber{232, 140, 20, 255};

// Inside the ellipse of centre (cx, cy) and radii rx, ry (scaled distance below 1).
double s_ellipse(double x, double y, double cx, double cy, double rx, double ry) {
  const double dx = (x - cx) / rx, dy = (y - cy) / ry;
  return dx * dx + dy * dy;
}

// One pixel of the picture. The drum: a cylinder with a light top and two dark bands; the
// badge at the lower right: a disc with a white arrow pointing right (out) or left (in).
Rgba s_pixel(int px, int py, bool outgoing) {
  const double x = px + 0.5, y = py + 0.5;
  const double cx = 14.0, left = 4.0, right = 24.0, rx = 10.0, ry = 3.5;
  const double top = 6.0, bottom = 24.0;
  Rgba c = kClear;

  // Drum: body between the two ellipse centres, closed by the bottom ellipse.
  const bool inBody = (x >= left && x <= right && y >= top && y <= bottom) ||
                      s_ellipse(x, y, cx, bottom, rx, ry) <= 1.0;
  if (inBody) {
    c = kBody;
    for (double band : {12.0, 18.0}) {
      const double e = s_ellipse(x, y, cx, band, rx, ry);
      if (y > band && e >= 0.78 && e <= 1.0) c = kBand;
    }
    if (x < left + 1.0 || x > right - 1.0 || s_ellipse(x, y, cx, bottom, rx, ry) >= 0.8)
      c = kOutline;
  }
  const double topE = s_ellipse(x, y, cx, top, rx, ry);
  if (topE <= 1.0) c = topE >= 0.75 ? kOutline : kTop;

  // Badge.
  const double bx = 24.0, by = 24.0, br = 7.5;
  const double d = std::hypot(x - bx, y - by);
  if (d <= br) {
    c = d >= br - 1.0 ? kWhite : (outgoing ? kGreen : kAmber);
    // Arrow: a shaft and a head, mirrored for the incoming picture.
    const double ax = outgoing ? x - bx : bx - x;  // along the arrow, head at +
    const double ay = y - by;
    const bool shaft = ax >= -4.5 && ax <= 0.5 && std::fabs(ay) <= 1.2;
    const bool head = ax >= 0.0 && ax <= 4.5 && std::fabs(ay) <= 4.5 - ax;
    if (shaft || head) c = kWhite;
  }
  return c;
}

using Picture = std::array<unsigned char, kIconBytes>;

Picture s_draw(bool outgoing) {
  Picture p{};
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      const Rgba c = s_pixel(x, y, outgoing);
      unsigned char* out = p.data() + (std::size_t(y) * kIconSize + x) * 4;
      out[0] = c.r;
      out[1] = c.g;
      out[2] = c.b;
      out[3] = c.a;
    }
  }
  return p;
}

}  // namespace

const unsigned char* iconPixels(std::string_view name) {
  static const Picture kIcon1 = s_draw(true);
  static const Picture kIcon2 = s_draw(false);
  if (name == "ICON_1") return kIcon1.data();
  if (name == "ICON_2") return kIcon2.data();
  return nullptr;
}

}  // namespace zr::app
