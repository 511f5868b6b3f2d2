// The headless toolkit: the supervisor's message loop, timers, tray and menu without a
// display. A service manager or an administrator drives the menu with POSIX signals; each
// signal in the table given at construction chooses the tray menu's item of that text. The
// handlers only note the signal; the item's action runs later in the message loop, on the
// GUI thread, like a menu choice, after a line "Menu: <item>" on the message descriptor
// (signals sent at nearly the same time may be taken in any order: a sender that needs an
// order waits for that line before the next signal). Message boxes are written to a descriptor (stderr) and
// count as dismissed at once. The tray is kept as state that callers can read.
#pragma once


#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "app/signal_pipe.h"
#include "app/toolkit.h"

namespace zr::app {

struct SignalChoice {
  int signo = 0;
  std::string itemText;
};

class HeadlessToolkit final : public Toolkit {
 public:
  // What the tray shows: whether an icon is there, its picture's name and its tooltip (at
  // most kTrayTipMax bytes), and how many add and modify calls it has seen.
  struct TrayState {
    bool present = false;
    WindowHandle window = 0;
    MenuHandle menu = 0;
    std::string icon;
    std::string tip;
    int updates = 0;
  };

  // signalChoices: the signals to catch and the menu item each one chooses (none: no
  // handler is installed). Only one toolkit of the process can hold signal handlers at a
  // time; a second one gets none (signalsInstalled() is false). The signals are blocked in
  // the constructing thread (and so in every thread it starts later) except while its
  // message loop waits; construct the toolkit before any other thread. messageFd receives
  // the message boxes' texts.
  explicit HeadlessToolkit(std::vector<SignalChoice> signalChoices = {}, int messageFd = 2);
  ~HeadlessToolkit() override;
  HeadlessToolkit(const HeadlessToolkit&) = delete;
  HeadlessToolkit& operator=(const HeadlessToolkit&) = delete;

  IconHandle loadIcon(std::string_view resource) override;
  WindowHandle createMainWindow(std::string_view title) override;
  MenuHandle menuBegin() override;
  void menuAddItem(MenuHandle menu, std::string_view text, Action action) override;
  void menuAddSeparator(MenuHandle menu) override;
  void menuEnd(MenuHandle menu) override;
  void menuRelease(MenuHandle menu) override;
  bool trayAdd(WindowHandle window, IconHandle icon, MenuHandle menu, std::string_view tip,
               Action leftClick) override;
  bool trayModify(WindowHandle window, IconHandle icon, std::string_view tip) override;
  bool trayRemove(WindowHandle window) override;
  void runMessageLoop(WindowHandle window) override;
  TimerHandle timerCreate(WindowHandle owner, int periodMs, Action action) override;
  void timerEnd(TimerHandle timer) override;
  void windowSetTimer(WindowHandle window, std::string_view slot, TimerHandle timer) override;
  TimerHandle windowTimer(WindowHandle window, std::string_view slot) const override;
  void messageBox(std::string_view text) override;
  void endWindow(WindowHandle window) override;
  void repaint(WindowHandle window) override;
  [[noreturn]] void endProcess(int code) override;

  // ---- what the headless tray and menu hold -------------------------------------------

  bool signalsInstalled() const { return signals_.active(); }
  const TrayState& tray() const { return tray_; }
  // The picture name behind an icon handle ("" for an unknown handle).
  std::string iconName(IconHandle icon) const;
  bool windowExists(WindowHandle window) const { return windows_.count(window) != 0; }
  std::string windowTitle(WindowHandle window) const;
  int repaintCount() const { return repaints_; }
  // The menu's entries in order; a separator shows as an empty text.
  std::vector<std::string> menuTexts(MenuHandle menu) const;
  // The command id of the menu's text item of that text; 0 when there is none.
  int menuCommandId(MenuHandle menu, std::string_view text) const;
  // Every message box text so far, in order.
  const std::vector<std::string>& messages() const { return messages_; }
  std::size_t liveTimers() const { return timers_.size(); }

  // Queues the command of the tray menu (the menu passed to trayAdd) as a menu choice does:
  // its action runs from the message loop. False when the tray has no such item.
  bool chooseMenuItem(std::string_view text);
  // Queues any action to run from the message loop, after what is already queued.
  void post(Action action);

 private:
  struct Menu {
    struct Entry {
      std::string text;
      Action action;
      int id = 0;  // 0 for a separator
    };
    std::vector<Entry> entries;
    int nextId = kFirstMenuCommandId;
  };
  struct Window {
    std::string title;
    std::map<std::string, TimerHandle, std::less<>> timerSlots;
  };
  struct Timer {
    WindowHandle owner = 0;
    std::chrono::milliseconds period{0};
    std::chrono::steady_clock::time_point due;
    Action action;
  };

  bool runCommand(MenuHandle menu, int id);
  void handleSignals();
  // Milliseconds until the earliest timer falls due (0 when one is due, -1 with no timer).
  int msUntilNextTimer() const;
  bool fireDueTimer();

  std::vector<SignalChoice> choices_;
  SignalPipe signals_;
  int messageFd_;

  std::map<std::string, IconHandle, std::less<>> icons_;
  std::map<WindowHandle, Window> windows_;
  std::map<MenuHandle, Menu> menus_;
  std::map<TimerHandle, Timer> timers_;
  int nextIcon_ = 1, nextWindow_ = 1, nextMenu_ = 1;

  TrayState tray_;
  Action trayLeftClick_;
  std::deque<Action> posted_;
  bool quit_ = false;
  int repaints_ = 0;
  std::vector<std::string> messages_;
};

}  // namespace zr::app
