// The tray's two pictures: square, clearly different from each other, each a drawing on a
// transparent ground; no picture for other names.
#include "app/icons.h"

#include <gtest/gtest.h>

#include <cstring>

namespace zr::app {
namespace {

int s_opaque(const unsigned char* p) {
  int n = 0;
  for (std::size_t i = 3; i < kIconBytes; i += 4) n += p[i] == 255;
  return n;
}

TEST(Icons, TwoDistinctDrawingsOnATransparentGround) {
  const unsigned char* one = iconPixels("ICON_1");
  const unsigned char* two = iconPixels("ICON_2");
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(iconPixels("ICON_1"), one) << "the same name gives the same picture";

  int differing = 0;
  for (std::size_t i = 0; i < kIconBytes; i += 4) differing += std::memcmp(one + i, two + i, 4) != 0;
  // The badge (a disc of radius 7.5) changes colour and arrow: far more than a few pixels.
  EXPECT_GT(differing, 100);

  for (const unsigned char* p : {one, two}) {
    EXPECT_EQ(p[3], 0) << "top-left corner transparent";
    EXPECT_EQ(p[kIconBytes - 4 * kIconSize + 3], 0) << "bottom-left corner transparent";
    // A real drawing fills much of the square but not all of it.
    EXPECT_GT(s_opaque(p), kIconSize * kIconSize / 3);
    EXPECT_LT(s_opaque(p), kIconSize * kIconSize);
  }
}

TEST(Icons, UnknownNamesHaveNoPicture) {
  for (const char* name : {"", "ICON_3", "icon_1", "ICON_1 "})
    EXPECT_EQ(iconPixels(name), nullptr) << name;
}

}  // namespace
}  // namespace zr::app
