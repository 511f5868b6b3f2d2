#include <string>

#include <gtest/gtest.h>

#include "fileio/fs.h"
#include "runtime/runtime.h"

namespace zr::fileio {
namespace {

struct NameCase {
  const char* name;
  const char* defExt;
  uint16_t flags;
  const char* expected;
};

TEST(FsExtName, CompletesTheExtension) {
  const NameCase cases[] = {
      {"DATA", "dbf", 0, "DATA.dbf"},
      {"DATA", ".dbf", 0, "DATA.dbf"},
      {"DATA.TXT", "dbf", 0, "DATA.TXT"},
      {"DATA.TXT", "dbf", OPEN_FORCEEXT, "DATA.dbf"},
      {"DATA.", "dbf", 0, "DATA."},          // a final dot is an (empty) extension
      {"DATA.", "dbf", OPEN_FORCEEXT, "DATA.dbf"},
      {"DATA", "", 0, "DATA"},               // no default extension
      {"DATA.TXT", "", OPEN_FORCEEXT, "DATA.TXT"},
      {"DB\\XT01", "dbf", 0, "DB\\XT01.dbf"},
      {"DB.OLD\\XT01", "dbf", 0, "DB.OLD\\XT01.dbf"},  // dots of directories do not count
      {"DB.OLD/XT01", "cdx", 0, "DB.OLD/XT01.cdx"},
      {"C:XT01", "dbf", 0, "C:XT01.dbf"},
      {".profile", "dbf", 0, ".profile.dbf"},  // a leading dot starts no extension
      {"DB\\.hidden.x", "dbf", OPEN_FORCEEXT, "DB\\.hidden.dbf"},
      {"A.B.C", "dbf", OPEN_FORCEEXT, "A.B.dbf"},
      {"DATA", "dbf", OPEN_DEFAULTS, "DATA.dbf"},  // no default directory or search path
  };
  for (const NameCase& c : cases)
    EXPECT_EQ(fsExtName(c.name, c.defExt, c.flags), c.expected)
        << c.name << " + " << c.defExt << " flags " << c.flags;
}

TEST(FsExtName, NeverShortensAndLeavesTheErrorState) {
  fsSetError(1234);
  std::string longName(300, 'N');
  EXPECT_EQ(fsExtName(longName, "dbf", 0), longName + ".dbf");
  EXPECT_EQ(fsError(), 1234u);
}

}  // namespace
}  // namespace zr::fileio
