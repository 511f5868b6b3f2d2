/*
 * Tests consrvFilePath, which places a client path under a root folder. Forward slashes become
 * backslashes, leading separators are dropped, and the path stops at its first zero byte. A path
 * whose ".." steps would climb above the root maps to nullopt. Each case runs under SCOPED_TRACE
 * so that a failure names its path.
 */
#include <gtest/gtest.h>

#include "netio/consrv.h"

namespace zr::netio {
namespace {

TEST(PathMapping, UnderARoot) {
  const std::string root = "C:\\srv\\";
  struct Case {
    std::string path;
    std::optional<std::string> mapped;
  };
  // Worked climbs: in "data/../../a.dbf" the first ".." returns to the root and the second would
  // leave it, so nullopt. "a\\.." ends at the root and is allowed. ".hidden" and "..x" are plain
  // names.
  const Case cases[] = {
      {"data\\a.dbf", "C:\\srv\\data\\a.dbf"},
      {"/data/a.dbf", "C:\\srv\\data\\a.dbf"},
      {"data/../a.dbf", "C:\\srv\\data\\..\\a.dbf"},
      {"C:\\other\\a.dbf", "C:\\srv\\C:\\other\\a.dbf"},
      {"...\\a.dbf", "C:\\srv\\...\\a.dbf"},
      {".\\a.dbf", "C:\\srv\\.\\a.dbf"},
      {".hidden\\..\\a", "C:\\srv\\.hidden\\..\\a"},
      {"..x\\a", "C:\\srv\\..x\\a"},
      {"\\\\server\\share\\a", "C:\\srv\\server\\share\\a"},
      {"a\\..", "C:\\srv\\a\\.."},
      {"///", "C:\\srv\\"},
      {std::string("a.dbf\0../../x", 13), "C:\\srv\\a.dbf"},  // the path ends at its first zero byte
      {"../a.dbf", std::nullopt},
      {"..", std::nullopt},
      {"data/../../a.dbf", std::nullopt},
      {"..\\x", std::nullopt},
      {"./../x", std::nullopt},
      {"/../x", std::nullopt},
      // Repeated separators are one separator to the system: they must not count as folders.
      {"a\\\\\\..\\..\\x", std::nullopt},
      {"a//..//..//x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(consrvFilePath(c.path, root), c.mapped);
  }
}

// With an empty root there is no climb check: ".." is kept, and so is a leading separator.
TEST(PathMapping, EmptyRootOnlyTurnsSeparators) {
  EXPECT_EQ(consrvFilePath("../a/b.dbf", ""), "..\\a\\b.dbf");
  EXPECT_EQ(consrvFilePath("/x", ""), "\\x");
}

}  // namespace
}  // namespace zr::netio
