// The desktop toolkit: the supervisor's tray icon, menu, message boxes and timers on a Linux
// desktop with GTK 3. The icon sits in the freedesktop system tray (XEmbed) of an X display;
// a right click opens the menu at the cursor with its right edge there, a left click or a
// double click does nothing. A chosen item's action runs from the message loop (the GLib
// main loop), after a line "Menu: <item>" on the message descriptor. Message boxes are
// information dialogs with an OK button and an empty caption; while one is open the loop
// goes on, so ticks run and the tray's menu still works. A close request from the window
// system on the hidden main window ends the message loop without the exit sequence.
//
// The POSIX signals of the headless toolkit keep choosing menu items here too, with the same
// blocking discipline: they are blocked in the constructing thread (and every thread it
// starts later) and taken only while the loop waits.
#pragma once

#include <signal.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/signal_pipe.h"
#include "app/toolkit.h"
#include "app/toolkit_headless.h"

struct _GtkWidget;
struct _GtkStatusIcon;
struct _GdkPixbuf;

namespace zr::app {

// Windows-1252 bytes as UTF-8 (the five bytes that code page leaves undefined become the C1
// controls of the same value, as the platform's own conversion does).
std::string cp1252ToUtf8(std::string_view bytes);

class GtkToolkit final : public Toolkit {
 public:
  // A toolkit on the display named by the environment (X11 only: the tray protocol is an
  // X one), or nullptr with the reason in *why when there is none or GTK cannot open it.
  // Construct it before any other thread, as the headless toolkit.
  static std::unique_ptr<GtkToolkit> open(std::vector<SignalChoice> signalChoices,
                                          std::string* why = nullptr, int messageFd = 2);
  ~GtkToolkit() override;
  GtkToolkit(const GtkToolkit&) = delete;
  GtkToolkit& operator=(const GtkToolkit&) = delete;

  // The display's name (":0").
  std::string displayName() const;
  bool signalsInstalled() const { return signals_.active(); }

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

  // Queues an action to run from the message loop, after what is already queued.
  void post(Action action);

  // ---- used by the GTK callbacks -----------------------------------------------------
  void onTrayPopup(unsigned button, unsigned activateTime);
  void onTrayLeftClick();
  void onMenuItem(MenuHandle menu, int id);
  void onCloseRequest(WindowHandle window);
  bool onTimer(TimerHandle id, unsigned long long serial);
  bool runPosted();
  void handleSignals();

 private:
  explicit GtkToolkit(std::vector<SignalChoice> signalChoices, int messageFd);
  bool init(std::string* why);

  struct Menu {
    struct Entry {
      std::string text;
      Action action;
      int id = 0;  // 0 for a separator
    };
    _GtkWidget* widget = nullptr;
    std::vector<Entry> entries;
    int nextId = kFirstMenuCommandId;
  };
  struct Window {
    std::string title;
    _GtkWidget* widget = nullptr;
    std::map<std::string, TimerHandle, std::less<>> timerSlots;
  };
  struct Timer {
    WindowHandle owner = 0;
    unsigned source = 0;
    unsigned long long serial = 0;
    Action action;
  };

  void runCommand(MenuHandle menu, int id);
  void destroyWindow(WindowHandle window);
  void setTrayPicture(IconHandle icon, std::string_view tip);

  std::vector<SignalChoice> choices_;
  SignalPipe signals_;
  unsigned signalWatch_ = 0;
  int messageFd_;
  bool initialised_ = false;

  std::map<std::string, IconHandle, std::less<>> iconNames_;
  std::map<IconHandle, _GdkPixbuf*> pixbufs_;
  std::map<WindowHandle, Window> windows_;
  std::map<MenuHandle, Menu> menus_;
  std::map<TimerHandle, Timer> timers_;
  int nextIcon_ = 1, nextWindow_ = 1, nextMenu_ = 1;
  unsigned long long nextSerial_ = 1;

  _GtkStatusIcon* tray_ = nullptr;
  WindowHandle trayWindow_ = 0;
  MenuHandle trayMenu_ = 0;
  Action trayLeftClick_;

  std::deque<Action> posted_;
  unsigned postSource_ = 0;
  bool quit_ = false;
};

}  // namespace zr::app
