// The tray's two pictures, drawn by this program and built into it: "ICON_1" and "ICON_2",
// 32x32 pixels each. The tray alternates between them on every tick, so they differ clearly
// (the same data drum, with a green outgoing arrow or an amber incoming one).
#pragma once

#include <cstddef>
#include <string_view>

namespace zr::app {

inline constexpr int kIconSize = 32;
// Bytes of one picture: kIconSize rows of kIconSize pixels, each R, G, B, A (not
// premultiplied), top row first.
inline constexpr std::size_t kIconBytes = std::size_t(kIconSize) * kIconSize * 4;

// The picture of that name; nullptr for a name the program has no picture for. The data
// lives as long as the process.
const unsigned char* iconPixels(std::string_view name);

}  // namespace zr::app
