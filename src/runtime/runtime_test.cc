/*
 * Checks that a started thread inherits its creator's settings but not its error states, and that
 * the shutdown flag can be set and cleared.
 */
#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <future>

namespace zr::runtime {

TEST(Runtime, StartedThreadTakesOverTheCreatorsSettingsAndOwnsItsErrors) {
  threadSettings().codePage = "PT850";
  threadSettings().dateFormat = "DD/MM/YYYY";
  socketErrorState().code = 2;
  fileErrorState().error = 32;

  std::promise<std::tuple<std::string, std::string, int, uint32_t>> seen;
  ASSERT_TRUE(startThread([&seen] {
    // The copy is taken before the child changes its own record, so the values sent back are the
    // ones it inherited.
    auto s = threadSettings();
    threadSettings().codePage = "changed in the child";
    seen.set_value({s.codePage, s.dateFormat, socketErrorState().code, fileErrorState().error});
  }));
  auto [cp, df, sockErr, fileErr] = seen.get_future().get();
  EXPECT_EQ(cp, "PT850");
  EXPECT_EQ(df, "DD/MM/YYYY");
  EXPECT_EQ(sockErr, 0);  // error states are per thread, not inherited
  EXPECT_EQ(fileErr, 0u);
  EXPECT_EQ(threadSettings().codePage, "PT850");  // the child's copy is its own
}

TEST(Runtime, ShuttingDownFlag) {
  EXPECT_FALSE(shuttingDown());
  setShuttingDown();
  EXPECT_TRUE(shuttingDown());
  // The flag is cleared again so that later tests in the process see it unset.
  setShuttingDown(false);
  EXPECT_FALSE(shuttingDown());
}

}  // namespace zr::runtime
