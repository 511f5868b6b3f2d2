/*
 * Checks the text builders byte for byte: folder trimming, server text, tooltip and title from one
 * state, both failure messages, and the About box's line count.
 */
#include "app/texts.h"

#include <gtest/gtest.h>

#include <vector>

namespace zr::app {
namespace {

TEST(Texts, DisplayFolderDropsDriveAndOuterSeparators) {
  // Covers a drive with and without a trailing separator, a bare drive root, a POSIX path whose
  // slashes become backslashes, and the empty string.
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\Programas\\Servidor", "Programas\\Servidor"},
      {"C:\\Programas\\Servidor\\", "Programas\\Servidor"},
      {"C:\\", ""},
      {"/srv/zirazova/run", "srv\\zirazova\\run"},
      {"/", ""},
      {"", ""},
  };
  for (const auto& [cwd, shown] : cases) EXPECT_EQ(displayFolder(cwd), shown) << cwd;
}

TEST(Texts, TooltipTitleAndServerTextFollowTheState) {
  AppState st;
  st.C_ADDR = "192.168.0.10";
  st.C_PORT = "2817";
  st.C_SRVN = "LOJA1";
  // trayTooltip and mainWindowTitle read CSERVIDORDB rather than the address and port, so it is
  // filled here first.
  st.CSERVIDORDB = serverDbText(st);
  EXPECT_EQ(st.CSERVIDORDB, "//192.168.0.10:2817/");
  EXPECT_EQ(trayTooltip(st, "C:\\Programas\\Servidor"),
            "Zirazova RedIR (r2011-11) - LOJA1\r\n//192.168.0.10:2817/:\\Programas\\Servidor");
  EXPECT_EQ(mainWindowTitle(st), "Zirazova RedIR - //192.168.0.10:2817/");

  st.C_ADDR = "";  // no address found: nothing between the slashes and the colon
  EXPECT_EQ(serverDbText(st), "//:2817/");
}

TEST(Texts, FailureMessagesAreWindows1252Bytes) {
  AppState st;
  st.C_ADDR = "10.0.0.5";
  st.C_PORT = "2816";
  // "Servidor n" 0xE3 "o pode ser inicializado em 10.0.0.5:2816 ou j" 0xE1 " est" 0xE1
  // " em uso."
  std::string expected = "Servidor n";
  // Appended as raw bytes, so the comparison proves the messages are not UTF-8.
  expected += char(0xE3);
  expected += "o pode ser inicializado em 10.0.0.5:2816";
  // The restart message is the same prefix without the in-use tail.
  const std::string restart = expected;
  expected += " ou j";
  expected += char(0xE1);
  expected += " est";
  expected += char(0xE1);
  expected += " em uso.";
  EXPECT_EQ(startFailureMessage(st), expected);
  EXPECT_EQ(restartFailureMessage(st), restart);
}

TEST(Texts, AboutHasThreeLines) {
  AppState st;
  const std::string about = aboutText(st);
  std::vector<std::string> lines;
  size_t from = 0;
  // Splits on CRLF; the piece after the last CRLF is pushed afterwards.
  for (size_t at; (at = about.find("\r\n", from)) != std::string::npos; from = at + 2)
    lines.push_back(about.substr(from, at - from));
  lines.push_back(about.substr(from));
  ASSERT_EQ(lines.size(), 3u) << about;
  EXPECT_EQ(lines[0], "Zirazova RedIR");
  // rfind from position 0 returns 0 only when the line starts with the prefix.
  EXPECT_EQ(lines[1].rfind("Desenvolvido por ", 0), 0u);
  EXPECT_FALSE(lines[2].empty());
}

}  // namespace
}  // namespace zr::app
