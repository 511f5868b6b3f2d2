/*
 * Tests the tray menu on the headless toolkit: the item order with its separator, the command ids,
 * actions that run only when the message loop handles the chosen items, and the table from signals
 * to item texts.
 */
#include "app/startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/texts.h"

namespace zr::app {
namespace {

TEST(TrayMenu, HoldsTheItemsInOrderAndRunsTheirActionsFromTheLoop) {
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  HeadlessToolkit gui({}, devnull);
  AppState st;
  st.gui = &gui;
  st.C_ADDR = "198.18.0.1";
  st.OMAINWINDOW = gui.createMainWindow("main");
  buildMenu(st);
  EXPECT_EQ(gui.menuTexts(st.menu),
            (std::vector<std::string>{"Parar o Servidor", "Reiniciar o Servidor", "Testar IP",
                                      "Sobre", "", "Sair"}));
  // The ids rise from 32901 in the order the items were added, and the separator takes none, so
  // Sair gets 32905.
  const std::pair<const char*, int> ids[] = {{kMenuStop, 32901}, {kMenuRestart, 32902},
                                             {kMenuTestIp, 32903}, {kMenuAbout, 32904},
                                             {kMenuExit, 32905}};
  for (const auto& [text, id] : ids) EXPECT_EQ(gui.menuCommandId(st.menu, text), id) << text;

  ASSERT_TRUE(gui.trayAdd(st.OMAINWINDOW, gui.loadIcon(kIconStart), st.menu, "tip", nullptr));
  ASSERT_TRUE(gui.chooseMenuItem(kMenuAbout));
  ASSERT_TRUE(gui.chooseMenuItem(kMenuTestIp));
  ASSERT_TRUE(gui.chooseMenuItem(kMenuStop));  // stopped already: nothing to do
  // Posted after the three choices, so the loop runs their actions before this task ends the
  // window and the loop returns.
  gui.post([&] { gui.endWindow(st.OMAINWINDOW); });
  gui.runMessageLoop(st.OMAINWINDOW);

  // Only About shows a message; Testar IP and the stop add none.
  EXPECT_EQ(gui.messages(), std::vector<std::string>{aboutText(st)});
  EXPECT_EQ(st.C_ADDR, "127.0.0.1") << "Testar IP only changes the address in memory";
  ::close(devnull);
}

TEST(TrayMenu, HeadlessSignalsMapToTheMenuTexts) {
  const std::vector<std::pair<int, std::string>> expected = {
      {SIGTERM, "Sair"}, {SIGINT, "Sair"}, {SIGUSR1, "Parar o Servidor"},
      {SIGUSR2, "Reiniciar o Servidor"}, {SIGHUP, "Testar IP"}};
  std::vector<std::pair<int, std::string>> got;
  for (const SignalChoice& c : headlessSignalChoices()) got.emplace_back(c.signo, c.itemText);
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace zr::app
