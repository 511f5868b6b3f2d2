/*
 * Table-driven tests of the data-folder rules. They cover names kept inside, dot-and-blank parent
 * forms, rooted, drive and zero-byte names, and affixes and characters refused or allowed. Each
 * failing expectation prints the input it was given.
 */
#include "procs/datafolder.h"

#include <gtest/gtest.h>

#include <string>

namespace zr::procs {
namespace {

TEST(DataFolder, NamesThatReachOutsideAreRecognised) {
  struct Case {
    std::string name;
    bool leaves;
  };
  const Case cases[] = {
      {"ETIQ.DBF", false},
      {"*.CDX", false},
      {"SUB\\X.TMP", false},
      {"SUB/X.TMP", false},
      {"SUB\\.\\X", false},
      {"..X", false},  // a name that merely starts with dots
      {"X..", false},
      {"", false},
      {"..\\NETIOSERVER.INI", true},
      {"../NETIOSERVER.INI", true},
      {"..", true},
      {"SUB\\..\\..\\X", true},
      {"SUB/../X", true},
      {"...\\X", true},  // the clients' platform drops trailing dots: "..."
      {".. \\X", true},  // ... and trailing blanks: ".. "
      {"\\WINDOWS\\X", true},
      {"/etc/passwd", true},
      {"\\\\server\\share\\X", true},
      {"C:X.DBF", true},
      {"C:\\X.DBF", true},
      {std::string("X.DBF\0/../../Y", 14), true},
  };
  for (const Case& c : cases) EXPECT_EQ(nameLeavesDataFolder(c.name), c.leaves) << c.name;
}

TEST(DataFolder, AffixesAndInvalidCharacters) {
  // std::string(1, '\0') is needed because a literal holding only a zero byte would give an empty
  // string.
  for (std::string bad :
       {std::string("\\"), std::string("A/"), std::string(":"), std::string(1, '\0')})
    EXPECT_TRUE(affixLeavesDataFolder(bad)) << bad;
  // ".." and "?" pass as affixes because only separators, a colon or a zero byte make one leave
  // the folder.
  for (std::string fine : {"", ".DBF", "AB", "..", ".T?P"})
    EXPECT_FALSE(affixLeavesDataFolder(fine)) << fine;

  for (std::string bad : {"*.DBF", "A?", "<", ">", "\"", "|", "A\tB", "\x01"})
    EXPECT_TRUE(nameHasInvalidChars(bad)) << bad;
  for (std::string fine : {"ETIQ.DBF", "SUB\\A B.TXT", "\xE7\xE3o.dbf", ""})
    EXPECT_FALSE(nameHasInvalidChars(fine)) << fine;

  EXPECT_EQ(dataPath("XT000001.DBF"), "DB\\XT000001.DBF");
}

}  // namespace
}  // namespace zr::procs
