/*
 * Tests iniReadStr on text held in memory. A table of small inputs pins down each line rule, and
 * further tests check every line end kind and the key case, separator and automatic-main options.
 * Others check the key order of IniSection and reads from several threads at once. On a mismatch,
 * show() prints both maps so the differing entry is visible.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ini/ini.h"

namespace zr::ini {
namespace {

IniSections sections(std::initializer_list<std::pair<const std::string, IniSection>> s) {
  IniSections out;
  out.sections = decltype(out.sections)(s);
  return out;
}

// Values come first, then each section with its keys indented; each value sits in angle brackets
// so trailing blanks and tabs show.
std::string show(const IniSections& m) {
  std::string out;
  for (const auto& [k, v] : m.values) out += k + "=<" + v + ">\n";
  for (const auto& [name, sec] : m.sections) {
    out += "[" + name + "]\n";
    for (const auto& [k, v] : sec) out += "  " + k + "=<" + v + ">\n";
  }
  return out;
}

struct ReadCase {
  const char* what;
  std::string text;
  IniSections expected;
};

TEST(IniReadStr, LinesBecomeSectionsAndKeys) {
  // Tabs: trimming "\t  A = \tb\t " drops the leading tab and blanks and the final blank; the
  // split at '=' leaves " \tb\t", which loses its leading blank and tab but keeps the trailing
  // tab. Line ends: "A=1\nB=2\r\nC=3" contains CR LF, so that is the only line end used and A
  // takes "1\nB=2". Continuation: "Ver = 1 ||" on the last line drops the bars and is stored
  // because no line follows.
  const std::vector<ReadCase> cases = {
      {"empty text", "", sections({{"MAIN", {}}})},
      {"blank lines only", "  \r\n\t\r\n\r\n", sections({{"MAIN", {}}})},
      {"entry before any header lands in MAIN", "Port=2816", sections({{"MAIN", {{"Port", "2816"}}}})},
      {"blanks around the separator go", "[CONFIGURACAO]\r\nPort = 2816\r\n",
       sections({{"MAIN", {}}, {"CONFIGURACAO", {{"Port", "2816"}}}})},
      {"keys differing in case are two keys", "port=1\r\nPort=2",
       sections({{"MAIN", {{"Port", "2"}, {"port", "1"}}}})},
      {"empty value", "Servidor=", sections({{"MAIN", {{"Servidor", ""}}}})},
      {"split at the first separator", "A=b=c", sections({{"MAIN", {{"A", "b=c"}}}})},
      {"repeated key keeps the last value", "A=1\r\nA=2", sections({{"MAIN", {{"A", "2"}}}})},
      {"leading tabs and blanks go, trailing tabs stay", "\t  A = \tb\t \r\n",
       sections({{"MAIN", {{"A", "b\t"}}}})},
      {"semicolon comments, also after blanks", "; comment\r\n \t ; comment\r\nA=1",
       sections({{"MAIN", {{"A", "1"}}}})},
      {"a semicolon later in the line is data", "Port=2816 ; note",
       sections({{"MAIN", {{"Port", "2816 ; note"}}}})},
      {"hash anywhere starts a comment", "Port=2816 # note\r\n# A=1\r\nB=x#y",
       sections({{"MAIN", {{"B", "x"}, {"Port", "2816"}}}})},
      {"continuation joins with one blank", "Path=a ||\r\nb", sections({{"MAIN", {{"Path", "a b"}}}})},
      {"continuation over three lines", "A=1 ||\r\n  2 ||\r\n3\r\nB=4",
       sections({{"MAIN", {{"A", "1 2 3"}, {"B", "4"}}}})},
      {"continuation on the last line", "Ver = 1 ||", sections({{"MAIN", {{"Ver", "1"}}}})},
      {"continuation before the final line end", "Ver = 1 ||\r\n", sections({{"MAIN", {{"Ver", "1"}}}})},
      {"bars without a blank are data", "A=x||", sections({{"MAIN", {{"A", "x||"}}}})},
      {"line without separator is ignored", "--- Inicio ---\r\nA=1\r\n--- Fim ---",
       sections({{"MAIN", {{"A", "1"}}}})},
      {"bracketed text anywhere makes a header", "Servidor=Loja [2]\r\nA=1",
       sections({{"MAIN", {}}, {"2", {{"A", "1"}}}})},
      {"header spans first [ to last ]", "[a]b[c]\r\nK=v", sections({{"MAIN", {}}, {"a]b[c", {{"K", "v"}}}})},
      {"empty header name changes nothing", "[S]\r\nA=1\r\n[  ]\r\nB=2",
       sections({{"MAIN", {}}, {"S", {{"A", "1"}, {"B", "2"}}}})},
      {"repeated section keeps only the second", "[S]\r\nA=1\r\n[T]\r\nX=1\r\n[S]\r\nB=2",
       sections({{"MAIN", {}}, {"S", {{"B", "2"}}}, {"T", {{"X", "1"}}}})},
      {"explicit MAIN header empties MAIN", "A=1\r\n[MAIN]\r\nB=2", sections({{"MAIN", {{"B", "2"}}}})},
      {"CR LF anywhere wins over nearer bare LF", "A=1\nB=2\r\nC=3",
       sections({{"MAIN", {{"A", "1\nB=2"}, {"C", "3"}}}})},
      {"bytes pass unchanged", "Nome=S\xE3o Jo\xE3o\r\n", sections({{"MAIN", {{"Nome", "S\xE3o Jo\xE3o"}}}})},
  };
  // A semicolon starts a comment only at the start of a line after blanks, while '#' starts one
  // anywhere. The header pattern matches brackets anywhere, so "Servidor=Loja [2]" opens section 2
  // instead of storing a key.
  for (const auto& c : cases) {
    IniSections got = iniReadStr(c.text);
    EXPECT_EQ(got, c.expected) << c.what << "\n got:\n" << show(got) << " want:\n" << show(c.expected);
  }
}

TEST(IniReadStr, EveryLineEndKindReadsAlike) {
  const std::vector<std::string> lines = {"A=1", "[S]", "Path=a ||", "b", "; c", "K = v"};
  const IniSections want = sections({{"MAIN", {{"A", "1"}}}, {"S", {{"K", "v"}, {"Path", "a b"}}}});
  // Each kind is used alone in a text. In all four, "Path=a ||" joined with "b" gives "a b" and ";
  // c" is dropped.
  for (std::string end : {"\r\n", "\n", "\r", "\n\r"}) {
    std::string text;
    for (const auto& l : lines) text += l + end;
    EXPECT_EQ(iniReadStr(text), want) << "line end of " << end.size() << " bytes, first " << int(end[0]);
    text.resize(text.size() - end.size());  // no terminator after the last line
    EXPECT_EQ(iniReadStr(text), want);
  }
}

TEST(IniReadStr, Options) {
  const std::string text = "top=1\r\n[Sec]\r\nport=1\r\nPort=2\r\nA : b : c\r\n";
  // Case-insensitive: keys and section names are upper-cased, so port=1 and Port=2 both land on
  // PORT and the later value wins. "A : b : c" has no '=' and is dropped.
  EXPECT_EQ(iniReadStr(text, /*keyCaseSensitive=*/false),
            sections({{"MAIN", {{"TOP", "1"}}}, {"SEC", {{"PORT", "2"}}}}));
  // The separator is a regular expression split at its first match, so "A : b : c" gives key A and
  // value "b : c".
  EXPECT_EQ(iniReadStr(text, true, "[:=]"),
            sections({{"MAIN", {{"top", "1"}}}, {"Sec", {{"A", "b : c"}, {"Port", "2"}, {"port", "1"}}}}));
  // Only lines with a colon split, so top=1, port=1 and Port=2 are dropped; the blanks around the
  // first colon are part of the match.
  EXPECT_EQ(iniReadStr(text, true, " *: *"), sections({{"MAIN", {}}, {"Sec", {{"A", "b : c"}}}}));
  // A separator that does not compile splits nothing; headers still count.
  EXPECT_EQ(iniReadStr(text, true, "(="), sections({{"MAIN", {}}, {"Sec", {}}}));

  // With automatic main off, entries before any header go to values and no MAIN section is
  // created.
  IniSections off = iniReadStr(text, true, "=", /*autoMain=*/false);
  IniSections want = sections({{"Sec", {{"Port", "2"}, {"port", "1"}}}});
  want.values = {{"top", "1"}};
  EXPECT_EQ(off, want);
  EXPECT_EQ(iniReadStr("", true, "=", false), IniSections{});
}

// Keys sort by length first, then byte by byte as unsigned. So the one-byte key 0xE3 comes after
// z, and Password comes before Servidor.
TEST(IniKeyOrder, ShorterFirstThenUnsignedBytes) {
  IniSection s = {{"bb", "1"}, {"a", "2"}, {"B", "3"}, {"\xE3", "4"}, {"z", "5"}, {"Addres", ""},
                  {"Servidor", ""}, {"Path", ""}, {"Port", ""}, {"Password", ""}};
  std::vector<std::string> order;
  for (const auto& kv : s) order.push_back(kv.first);
  EXPECT_EQ(order, (std::vector<std::string>{"B", "a", "z", "\xE3", "bb", "Path", "Port", "Addres",
                                             "Password", "Servidor"}));
  // Assigning to an existing key replaces its value without adding an entry.
  s["a"] = "replaced";
  EXPECT_EQ(s.size(), 10u);
  EXPECT_EQ(s["a"], "replaced");
}

TEST(IniReadStr, ConcurrentReadersAgree) {
  const std::string text = "Ver = 2\r\n[CONFIGURACAO]\r\nPort=2816 # c\r\nPath=\\DB ||\r\nx\r\n";
  // The expected map comes from one single-threaded read and is pinned first, so the threads
  // compare against a known result.
  const IniSections want = iniReadStr(text);
  ASSERT_EQ(want, sections({{"MAIN", {{"Ver", "2"}}}, {"CONFIGURACAO", {{"Path", "\\DB x"}, {"Port", "2816"}}}}));
  std::vector<std::thread> threads;
  // Each thread counts into its own slot, so the counters need no locking.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i)
        if (!(iniReadStr(text) == want) || !(iniReadStr(text, true, "[=]") == want)) ++mismatches[t];
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace zr::ini
