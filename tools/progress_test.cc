/*
 * Checks humanBytes's choice of unit and decimals at the unit borders, and the exact layout of
 * Progress::line: bar, percentage, bytes and speed, and the bytes-only form for an unknown total
 * with no time yet.
 */
#include "tools/progress.h"

#include <gtest/gtest.h>

namespace zr::tools {
namespace {

TEST(Progress, HumanBytesPicksTheUnit) {
  const std::pair<double, const char*> cases[] = {
      {0, "0 B"},          {1023, "1023 B"},          {1024, "1.00 KiB"},
      {1536, "1.50 KiB"},  {10 * 1048576.0, "10.0 MiB"}, {3.25 * 1073741824.0, "3.25 GiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(humanBytes(bytes), text) << bytes;
}

TEST(Progress, LineShowsBarBytesAndSpeed) {
  EXPECT_EQ(Progress::line("f", 512, 1024, 2.0, 10),
            "f [#####.....]  50% 512 B / 1.00 KiB  256 B/s");
  // A full bar at width 4; 2048 bytes in 1 s is 2.00 KiB/s.
  EXPECT_EQ(Progress::line("f", 2048, 2048, 1.0, 4), "f [####] 100% 2.00 KiB / 2.00 KiB  2.00 KiB/s");
  // Unknown total (a pipe): bytes only; no time yet: no speed.
  EXPECT_EQ(Progress::line("f", 4096, -1, 0.0), "f 4.00 KiB");
}

}  // namespace
}  // namespace zr::tools
