/*
 * Tests iniWriteStr: the exact CR LF text for the supervisor settings and for several shapes of
 * map, the cases that give no text, and that written text reads back to the same map. Expected
 * texts are built line by line with crlfLines.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ini/ini.h"
#include "ini/ini_test_maps.h"

namespace zr::ini {
namespace {

using testing::supervisorMap;

// Every line, the last one included, ends in CR LF, as the writer ends each line.
std::string crlfLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

// MAIN's keys come first, without a header, as "key = value"; each other section follows a blank
// line and uses "key=value". Keys sort shorter first, so Ver comes before Desc, and Path and Port
// come before Addres.
TEST(IniWriteStr, SupervisorFileLayout) {
  EXPECT_EQ(iniWriteStr(supervisorMap("192.168.0.10"), "--- Inicio ---", "--- Fim ---"),
            crlfLines({"--- Inicio ---", "Ver = Versao 2.0", "Desc = Zirazova - RedIR - 2011", "",
                       "[CONFIGURACAO]", "Path=\\DB", "Port=2816", "Addres=192.168.0.10",
                       "Servidor=", "--- Fim ---"}));
  // A hand-added password is kept between Addres and Servidor; an empty address stays.
  EXPECT_EQ(iniWriteStr(supervisorMap("", "s3cr#t"), "--- Inicio ---", "--- Fim ---"),
            crlfLines({"--- Inicio ---", "Ver = Versao 2.0", "Desc = Zirazova - RedIR - 2011", "",
                       "[CONFIGURACAO]", "Path=\\DB", "Port=2816", "Addres=", "Password=s3cr#t",
                       "Servidor=", "--- Fim ---"}));
}

TEST(IniWriteStr, Layouts) {
  IniSections keyOrder;
  keyOrder["MAIN"];
  keyOrder["S"] = {{"bb", "3"}, {"a", "2"}, {"B", "1"}};
  keyOrder["Zz"] = {};
  keyOrder["A"] = {{"k", "v"}};

  IniSections emptyMainEmptySection;
  emptyMainEmptySection["MAIN"];
  emptyMainEmptySection["S"];

  IniSections onlyMain;
  onlyMain["MAIN"];

  IniSections noMain;  // automatic main switches itself off
  noMain.values = {{"Desc", "d"}, {"Ver", "v"}};
  noMain["X"] = {{"k", "v"}};

  struct Case {
    const char* what;
    IniSections map;
    const char* begin;
    const char* end;
    bool autoMain;
    std::optional<std::string> want;
  };
  // Sections come in key order as well, so A and S come before Zz. An empty MAIN writes nothing,
  // while an empty section still writes its blank line and header. With no comments and nothing
  // else to write, the result is nullopt.
  const std::vector<Case> cases = {
      {"keys and sections in key order", keyOrder, "", "", true,
       crlfLines({"", "[A]", "k=v", "", "[S]", "B=1", "a=2", "bb=3", "", "[Zz]"})},
      {"empty MAIN and one empty section", emptyMainEmptySection, "--- Inicio ---", "--- Fim ---", true,
       crlfLines({"--- Inicio ---", "", "[S]", "--- Fim ---"})},
      {"no MAIN: top-level entries without header", noMain, "", "end", true,
       crlfLines({"Ver = v", "Desc = d", "", "[X]", "k=v", "end"})},
      {"automatic main off writes MAIN as a section", supervisorMap("a"), "", "", false,
       crlfLines({"", "[MAIN]", "Ver=Versao 2.0", "Desc=Zirazova - RedIR - 2011", "", "[CONFIGURACAO]",
                  "Path=\\DB", "Port=2816", "Addres=a", "Servidor="})},
      {"comments alone", IniSections{}, "# begin", "", true, crlfLines({"# begin"})},
      {"nothing to write", IniSections{}, "", "", true, std::nullopt},
      {"only an empty MAIN", onlyMain, "", "", true, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(iniWriteStr(c.map, c.begin, c.end, c.autoMain), c.want) << c.what;
}

TEST(IniWriteStr, TextReadsBackToTheSameMap) {
  // Both maps, one with a password and an empty address, survive a write followed by a read
  // unchanged.
  for (const auto& m : {supervisorMap("192.168.0.10"), supervisorMap("", "tovik2")}) {
    auto text = iniWriteStr(m, "--- Inicio ---", "--- Fim ---");
    ASSERT_TRUE(text);
    EXPECT_EQ(iniReadStr(*text), m);
  }
}

}  // namespace
}  // namespace zr::ini
