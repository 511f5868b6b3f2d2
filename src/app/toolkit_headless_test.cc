/*
 * Tests the headless toolkit by running its real message loop on the test thread. Timers, posted
 * actions and raised signals drive the loop, and every test that runs it ends it through
 * endWindow. Pipes serve as the message descriptor, so a test can read back the message box text
 * and the "Menu:" notes. The signal test constructs its toolkit before any other thread exists,
 * and a second toolkit checks that only one can hold the handlers.
 */
#include "app/toolkit_headless.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <csignal>
#include <string>
#include <vector>

namespace zr::app {
namespace {

using Clock = std::chrono::steady_clock;

TEST(HeadlessToolkit, TimersRunFromTheLoopUntilEndedAndIdsTakeTheFirstFreeNumber) {
  HeadlessToolkit gui;
  const WindowHandle w = gui.createMainWindow("main");
  std::vector<int> fired;
  TimerHandle fast = 0;
  // fast is declared before the call so its own action can end it by handle; it fires at about 10,
  // 20 and 30 ms and ends on its third run.
  fast = gui.timerCreate(w, 10, [&] {
    fired.push_back(1);
    if (fired.size() == 3) gui.timerEnd(fast);  // ends itself from its own action
  });
  const TimerHandle slow = gui.timerCreate(w, 120, [&] {
    fired.push_back(2);
    // Ending the window makes runMessageLoop return and erases both timers.
    gui.endWindow(w);
  });
  EXPECT_EQ(fast, kFirstTimerId);
  EXPECT_EQ(slow, kFirstTimerId + 1);

  const auto start = Clock::now();
  gui.runMessageLoop(w);
  const auto took = Clock::now() - start;

  // slow is due at 120 ms, well after fast's three runs, so this order is fixed.
  EXPECT_EQ(fired, (std::vector<int>{1, 1, 1, 2}));
  // start is taken after the timers were created, so the measured time can fall a little short of
  // 120 ms.
  EXPECT_GE(took, std::chrono::milliseconds(115));
  EXPECT_FALSE(gui.windowExists(w));
  EXPECT_EQ(gui.liveTimers(), 0u);  // the window's timers went with it

  // Ids: the first number from 33900 that no live timer holds.
  const WindowHandle w2 = gui.createMainWindow("again");
  const TimerHandle a = gui.timerCreate(w2, 1000, nullptr);
  const TimerHandle b = gui.timerCreate(w2, 1000, nullptr);
  const TimerHandle c = gui.timerCreate(w2, 1000, nullptr);
  gui.timerEnd(b);
  gui.timerEnd(b);  // ending an ended timer does nothing
  EXPECT_EQ((std::vector<int>{a, b, c}), (std::vector<int>{33900, 33901, 33902}));
  // 33901 is free again, so this create takes it rather than 33903.
  EXPECT_EQ(gui.timerCreate(w2, 1000, nullptr), 33901);
  // Window 0 never exists, because window handles count from 1.
  EXPECT_EQ(gui.timerCreate(0, 1000, nullptr), 0) << "a timer needs a window";

  // Slots belong to one window and are keyed by name; an unset name gives 0.
  gui.windowSetTimer(w2, "oTimer", c);
  EXPECT_EQ(gui.windowTimer(w2, "oTimer"), c);
  EXPECT_EQ(gui.windowTimer(w2, "other"), 0);
}

TEST(HeadlessToolkit, MenuNumbersTextItemsFrom32901AndSkipsSeparators) {
  HeadlessToolkit gui;
  const MenuHandle m = gui.menuBegin();
  for (const char* t : {"Parar", "Reiniciar", "Testar", "Sobre"}) gui.menuAddItem(m, t, nullptr);
  gui.menuAddSeparator(m);
  gui.menuAddItem(m, "Sair", nullptr);
  gui.menuEnd(m);
  EXPECT_EQ(gui.menuTexts(m),
            (std::vector<std::string>{"Parar", "Reiniciar", "Testar", "Sobre", "", "Sair"}));
  // The four text items get 32901 to 32904, and the separator takes no number, so "Sair" gets
  // 32905.
  const std::vector<std::pair<const char*, int>> ids = {
      {"Parar", 32901}, {"Reiniciar", 32902}, {"Testar", 32903},
      {"Sobre", 32904}, {"Sair", 32905},      {"", 0}};
  // Empty text gives 0, because separators have id 0 and are skipped.
  for (const auto& [text, id] : ids) EXPECT_EQ(gui.menuCommandId(m, text), id) << text;
}

TEST(HeadlessToolkit, TrayKeepsIconAndTooltipCutTo127Bytes) {
  HeadlessToolkit gui;
  const WindowHandle w = gui.createMainWindow("main");
  // Loading "ICON_2" first shows that handles follow the order of loading, not the name.
  const IconHandle i2 = gui.loadIcon("ICON_2");
  const IconHandle i1 = gui.loadIcon("ICON_1");
  EXPECT_EQ(gui.loadIcon("ICON_2"), i2) << "the same picture loaded twice is the same icon";
  EXPECT_NE(i1, i2);

  EXPECT_FALSE(gui.trayModify(w, i1, "x")) << "nothing to modify before the add";
  std::string longTip = "Zirazova RedIR (r2011-11) - \r\n//10.0.0.1:2816/:\\";
  while (longTip.size() < 140) longTip += "pasta\\";
  // Built up to 140 bytes so that the cut to 127 shows.
  longTip.resize(140);
  ASSERT_TRUE(gui.trayAdd(w, i2, 0, longTip, nullptr));
  EXPECT_EQ(gui.tray().icon, "ICON_2");
  EXPECT_EQ(gui.tray().tip, longTip.substr(0, 127));
  // Refused while an icon is present, even for the same window.
  EXPECT_FALSE(gui.trayAdd(w, i2, 0, "again", nullptr)) << "one tray icon per process";

  const std::string latin1 = "Loja \xE3\xE1";
  // High bytes check that the tip is neither converted nor validated.
  ASSERT_TRUE(gui.trayModify(w, i1, latin1));
  EXPECT_EQ(gui.tray().icon, "ICON_1");
  EXPECT_EQ(gui.tray().tip, latin1) << "bytes pass unchanged";
  // One add and one modify; the refused calls did not count.
  EXPECT_EQ(gui.tray().updates, 2);

  ASSERT_TRUE(gui.trayRemove(w));
  EXPECT_FALSE(gui.tray().present);
  EXPECT_FALSE(gui.trayRemove(w));
}

TEST(HeadlessToolkit, MessageBoxWritesTheTextAndReturns) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    // The toolkit writes to the pipe's write end, and the scope destroys it before either end is
    // closed.
    HeadlessToolkit gui({}, fds[1]);
    const std::string text = "Servidor n\xE3o pode\r\nsegunda linha";
    gui.messageBox(text);
    EXPECT_EQ(gui.messages(), std::vector<std::string>{text});
    char buf[128] = {};
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), text + "\n");
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

// Signals choose the tray menu's items; the actions run in the loop in arrival order, and
// nothing runs inside the handler itself.
TEST(HeadlessToolkit, SignalsChooseMenuItemsInTheLoop) {
  int notes[2];
  // Non-blocking, so the final read returns what is there instead of waiting.
  ASSERT_EQ(::pipe2(notes, O_NONBLOCK), 0);
  HeadlessToolkit gui({{SIGUSR1, "Parar"}, {SIGUSR2, "Reiniciar"}, {SIGHUP, "Sair"}}, notes[1]);
  ASSERT_TRUE(gui.signalsInstalled());
  HeadlessToolkit second({{SIGUSR1, "Parar"}});
  EXPECT_FALSE(second.signalsInstalled()) << "one toolkit holds the handlers";

  const WindowHandle w = gui.createMainWindow("main");
  std::vector<std::string> ran;
  const MenuHandle m = gui.menuBegin();
  gui.menuAddItem(m, "Parar", [&] { ran.push_back("Parar"); });
  gui.menuAddItem(m, "Reiniciar", [&] { ran.push_back("Reiniciar"); });
  gui.menuAddSeparator(m);
  gui.menuAddItem(m, "Sair", [&] {
    ran.push_back("Sair");
    gui.endWindow(w);
  });
  gui.menuEnd(m);
  ASSERT_TRUE(gui.trayAdd(w, gui.loadIcon("ICON_2"), m, "tip", nullptr));

  // Each tick raises the next signal; it is handled after the tick's action, never inside
  // the signal handler.
  const int sequence[] = {SIGUSR1, SIGUSR2, SIGUSR1, SIGHUP};
  size_t next = 0;
  // The signals are blocked outside the loop's wait, so raise only leaves them pending; the
  // handler runs during the next ppoll, and the item runs from a post after this tick.
  gui.timerCreate(w, 50, [&] {
    ran.push_back("tick");
    const size_t before = ran.size();
    if (next < std::size(sequence)) ::raise(sequence[next++]);
    EXPECT_EQ(ran.size(), before) << "actions do not run inside the signal handler";
  });
  gui.runMessageLoop(w);
  // SIGHUP chooses "Sair", which ends the window, so no fifth tick runs.
  EXPECT_EQ(ran, (std::vector<std::string>{"tick", "Parar", "tick", "Reiniciar", "tick", "Parar",
                                           "tick", "Sair"}));
  EXPECT_FALSE(gui.tray().present) << "closing the window removes its tray icon";
  char buf[256];
  // One read returns all four notes, each written by its post just before the item's action.
  const ssize_t n = ::read(notes[0], buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0),
            "Menu: Parar\nMenu: Reiniciar\nMenu: Parar\nMenu: Sair\n");
  ::close(notes[0]);
  ::close(notes[1]);
}

TEST(HeadlessToolkit, ChoosingWithoutTrayOrUnknownItemDoesNothing) {
  HeadlessToolkit gui;
  const WindowHandle w = gui.createMainWindow("main");
  int runs = 0;
  const MenuHandle m = gui.menuBegin();
  gui.menuAddItem(m, "A", [&] { ++runs; });
  // Fails because there is no tray yet, so there is no tray menu.
  EXPECT_FALSE(gui.chooseMenuItem("A")) << "no tray yet";
  ASSERT_TRUE(gui.trayAdd(w, gui.loadIcon("ICON_1"), m, "", nullptr));
  EXPECT_FALSE(gui.chooseMenuItem("B"));
  EXPECT_TRUE(gui.chooseMenuItem("A"));
  // Queued after the choice, so "A" runs first and then the loop ends.
  gui.post([&] { gui.endWindow(w); });
  gui.runMessageLoop(w);
  // The refused choices queued nothing, so "A" ran exactly once.
  EXPECT_EQ(runs, 1);
}

TEST(HeadlessToolkit, EndWindowBeforeTheLoopMakesTheLoopReturnAtOnce) {
  HeadlessToolkit gui;
  const WindowHandle w = gui.createMainWindow("main");
  int ticks = 0;
  gui.timerCreate(w, 1, [&] { ++ticks; });
  // quit_ is already set, so the loop returns before any timer fires.
  gui.endWindow(w);
  gui.runMessageLoop(w);
  EXPECT_EQ(ticks, 0);
}

}  // namespace
}  // namespace zr::app
