// The GUI toolkit the supervisor runs on: a hidden main window that owns the tray icon and
// the timers, the tray icon itself, one pop-up menu, information message boxes and the
// message loop. The program asks only for the operations below; each backend decides how
// events (tray clicks, menu choices, timer expiry) reach the message loop.
//
// Backends: headless (toolkit_headless.h: no display; POSIX signals choose menu items) and,
// later, a desktop tray. Everything here is called from the GUI thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace zr::app {

// Handles are small numbers; 0 means "none".
using IconHandle = int;
using WindowHandle = int;
using MenuHandle = int;
using TimerHandle = int;

using Action = std::function<void()>;

// Command ids of the text items of a menu, in order; separators take none.
inline constexpr int kFirstMenuCommandId = 32901;
// Timer ids: the first id from here that no live timer uses.
inline constexpr int kFirstTimerId = 33900;
// The tray shows at most this many bytes of a tooltip text.
inline constexpr std::size_t kTrayTipMax = 127;

class Toolkit {
 public:
  virtual ~Toolkit() = default;

  // An icon for the tray from a named picture ("ICON_1", "ICON_2"); the same name gives the
  // same handle every time.
  virtual IconHandle loadIcon(std::string_view resource) = 0;

  // A hidden top-level window; it receives the tray's and the timers' events.
  virtual WindowHandle createMainWindow(std::string_view title) = 0;

  // Pop-up menu: begin, items and separators in order, end. Text items are numbered from
  // kFirstMenuCommandId; an item's action runs from the message loop when it is chosen.
  virtual MenuHandle menuBegin() = 0;
  virtual void menuAddItem(MenuHandle menu, std::string_view text, Action action) = 0;
  virtual void menuAddSeparator(MenuHandle menu) = 0;
  virtual void menuEnd(MenuHandle menu) = 0;
  virtual void menuRelease(MenuHandle menu) = 0;

  // The one tray icon of the window. The tip is cut to kTrayTipMax bytes and shown as the
  // bytes it is (Windows-1252). The menu and the left-click action are kept for the tray's
  // clicks; an empty left-click action does nothing. False when the tray refused the call
  // (the program carries on regardless).
  virtual bool trayAdd(WindowHandle window, IconHandle icon, MenuHandle menu,
                       std::string_view tip, Action leftClick) = 0;
  virtual bool trayModify(WindowHandle window, IconHandle icon, std::string_view tip) = 0;
  virtual bool trayRemove(WindowHandle window) = 0;

  // Runs the message loop, the window staying hidden, until a quit is posted.
  virtual void runMessageLoop(WindowHandle window) = 0;

  // A repeating timer owned by the window; the action runs from the message loop. 0 when
  // no timer could be made. Ending an ended (or unknown) timer does nothing.
  virtual TimerHandle timerCreate(WindowHandle owner, int periodMs, Action action) = 0;
  virtual void timerEnd(TimerHandle timer) = 0;

  // Named timer slots on a window ("oTimer"); 0 when the slot is empty.
  virtual void windowSetTimer(WindowHandle window, std::string_view slot, TimerHandle timer) = 0;
  virtual TimerHandle windowTimer(WindowHandle window, std::string_view slot) const = 0;

  // An information box with an OK button and no caption; returns once it is dismissed.
  virtual void messageBox(std::string_view text) = 0;

  // Closes the window: removes its tray icon if still there, ends its timers, posts the quit
  // that ends the message loop. Does nothing for 0.
  virtual void endWindow(WindowHandle window) = 0;

  // Repaints the (hidden) window.
  virtual void repaint(WindowHandle window) = 0;

  // Ends the process at once with the code; standard streams are flushed first.
  [[noreturn]] virtual void endProcess(int code) = 0;
};

}  // namespace zr::app
