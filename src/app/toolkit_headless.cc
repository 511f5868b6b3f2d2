/*
 * Implements the Toolkit interface without a display, keeping icons, windows, menus, timers and
 * the tray as plain maps and state that tests can read. runMessageLoop drives everything on the
 * calling thread. Menu choices, whether from chooseMenuItem or from a caught signal, never run
 * directly: they are queued as posted actions that look the command up again by menu handle and id
 * when they run. Each loop pass runs one posted action, or else turns pending signals into posts,
 * fires at most one due timer, and then waits for the next timer or a signal. endWindow sets the
 * flag that makes the loop return.
 */
#include "app/toolkit_headless.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace zr::app {

namespace {

// Cuts by bytes, with no regard to character boundaries; a 140-byte tip keeps its first
// kTrayTipMax bytes.
std::string s_cutTip(std::string_view tip) {
  return std::string(tip.substr(0, std::min(tip.size(), kTrayTipMax)));
}

}  // namespace

HeadlessToolkit::HeadlessToolkit(std::vector<SignalChoice> signalChoices, int messageFd)
    : choices_(std::move(signalChoices)), messageFd_(messageFd) {
  // Hands the numbers to signals_ in table order; when a number repeats, handleSignals only ever
  // matches its first entry.
  std::vector<int> numbers;
  for (const SignalChoice& c : choices_) numbers.push_back(c.signo);
  signals_.take(numbers);
}

HeadlessToolkit::~HeadlessToolkit() = default;

IconHandle HeadlessToolkit::loadIcon(std::string_view resource) {
  // Loading the same resource name again returns the handle it got the first time, so each
  // distinct name has one handle, numbered from 1.
  auto it = icons_.find(resource);
  if (it != icons_.end()) return it->second;
  const IconHandle h = nextIcon_++;
  icons_.emplace(std::string(resource), h);
  return h;
}

std::string HeadlessToolkit::iconName(IconHandle icon) const {
  // A linear search, because the map is keyed by name; an unknown handle gives the empty string.
  for (const auto& [name, h] : icons_)
    if (h == icon) return name;
  return {};
}

WindowHandle HeadlessToolkit::createMainWindow(std::string_view title) {
  const WindowHandle h = nextWindow_++;
  // windows_[h] creates the entry; windowExists, timerCreate and trayAdd all test membership in
  // this map.
  windows_[h].title = std::string(title);
  return h;
}

std::string HeadlessToolkit::windowTitle(WindowHandle window) const {
  auto it = windows_.find(window);
  return it == windows_.end() ? std::string() : it->second.title;
}

MenuHandle HeadlessToolkit::menuBegin() {
  const MenuHandle h = nextMenu_++;
  // Creates an empty menu; menuAddItem and menuAddSeparator ignore any handle missing from the
  // map, including released ones.
  menus_[h];
  return h;
}

void HeadlessToolkit::menuAddItem(MenuHandle menu, std::string_view text, Action action) {
  auto it = menus_.find(menu);
  if (it == menus_.end()) return;
  // Text items take consecutive ids from the menu's own counter, so every menu's first text item
  // gets kFirstMenuCommandId and separators use up no number.
  it->second.entries.push_back({std::string(text), std::move(action), it->second.nextId++});
}

void HeadlessToolkit::menuAddSeparator(MenuHandle menu) {
  auto it = menus_.find(menu);
  if (it == menus_.end()) return;
  // Id 0 marks a separator; menuCommandId skips id 0, so a separator can never be chosen.
  it->second.entries.push_back({std::string(), Action(), 0});
}

void HeadlessToolkit::menuEnd(MenuHandle) {}

void HeadlessToolkit::menuRelease(MenuHandle menu) { menus_.erase(menu); }

std::vector<std::string> HeadlessToolkit::menuTexts(MenuHandle menu) const {
  std::vector<std::string> out;
  auto it = menus_.find(menu);
  if (it == menus_.end()) return out;
  for (const auto& e : it->second.entries) out.push_back(e.text);
  return out;
}

int HeadlessToolkit::menuCommandId(MenuHandle menu, std::string_view text) const {
  auto it = menus_.find(menu);
  if (it == menus_.end()) return 0;
  // The first item wins when texts repeat; the id check keeps an empty text from matching a
  // separator.
  for (const auto& e : it->second.entries)
    if (e.id != 0 && e.text == text) return e.id;
  return 0;
}

bool HeadlessToolkit::trayAdd(WindowHandle window, IconHandle icon, MenuHandle menu,
                              std::string_view tip, Action leftClick) {
  // Refused while an icon is present, so only one exists at a time. The menu handle is stored
  // unchecked, and the icon is kept by name (empty for an unknown handle).
  if (!windowExists(window) || tray_.present) return false;
  tray_.present = true;
  tray_.window = window;
  tray_.menu = menu;
  tray_.icon = iconName(icon);
  tray_.tip = s_cutTip(tip);
  // Counts successful adds and modifies only; trayRemove leaves icon, tip and updates as they
  // were.
  ++tray_.updates;
  trayLeftClick_ = std::move(leftClick);
  return true;
}

bool HeadlessToolkit::trayModify(WindowHandle window, IconHandle icon, std::string_view tip) {
  // Only the window that added the icon can change it; the menu and the left-click action stay as
  // trayAdd set them.
  if (!tray_.present || tray_.window != window) return false;
  tray_.icon = iconName(icon);
  tray_.tip = s_cutTip(tip);
  ++tray_.updates;
  return true;
}

bool HeadlessToolkit::trayRemove(WindowHandle window) {
  if (!tray_.present || tray_.window != window) return false;
  tray_.present = false;
  tray_.window = 0;
  tray_.menu = 0;
  trayLeftClick_ = nullptr;
  return true;
}

bool HeadlessToolkit::runCommand(MenuHandle menu, int id) {
  auto it = menus_.find(menu);
  if (it == menus_.end()) return false;
  // True once an entry with that id is found, even when its action is empty.
  for (const auto& e : it->second.entries) {
    if (e.id == id) {
      Action action = e.action;  // the action may rebuild or release the menu
      if (action) action();
      return true;
    }
  }
  return false;
}

bool HeadlessToolkit::chooseMenuItem(std::string_view text) {
  if (!tray_.present) return false;
  const MenuHandle menu = tray_.menu;
  const int id = menuCommandId(menu, text);
  if (id == 0) return false;
  // Captures the handle and id, not the entry, so they are resolved again when the post runs; a
  // menu released before then makes the choice do nothing.
  post([this, menu, id] { runCommand(menu, id); });
  return true;
}

void HeadlessToolkit::post(Action action) { posted_.push_back(std::move(action)); }

void HeadlessToolkit::handleSignals() {
  // Each caught signal whose number is in the table chooses the item named there.
  for (int signo : signals_.drain()) {
    for (const SignalChoice& c : choices_) {
      if (c.signo != signo) continue;
      // Acknowledge the choice when its action starts, so whoever sent the signal can
      // tell when the next one will be handled after it.
      const MenuHandle menu = tray_.menu;
      // A signal that arrives while no tray is present, or that names an item the tray menu lacks,
      // is drained and dropped, with no note written.
      const int id = tray_.present ? menuCommandId(menu, c.itemText) : 0;
      if (id != 0)
        post([this, menu, id, note = "Menu: " + c.itemText + "\n"] {
          writeAll(messageFd_, note);
          runCommand(menu, id);
        });
      break;
    }
  }
}

TimerHandle HeadlessToolkit::timerCreate(WindowHandle owner, int periodMs, Action action) {
  // Returns 0 for an unknown window or a negative period.
  if (!windowExists(owner) || periodMs < 0) return 0;
  // Takes the lowest number from kFirstTimerId that no live timer holds, so ended ids are reused:
  // with 33900 to 33902 created and 33901 ended, the next timer gets 33901.
  TimerHandle id = kFirstTimerId;
  while (timers_.count(id) != 0) ++id;
  Timer t;
  t.owner = owner;
  t.period = std::chrono::milliseconds(periodMs);
  // First due one period after creation; a period of 0 is due on every pass of the loop.
  t.due = std::chrono::steady_clock::now() + t.period;
  t.action = std::move(action);
  timers_.emplace(id, std::move(t));
  return id;
}

void HeadlessToolkit::timerEnd(TimerHandle timer) { timers_.erase(timer); }

void HeadlessToolkit::windowSetTimer(WindowHandle window, std::string_view slot,
                                     TimerHandle timer) {
  auto it = windows_.find(window);
  if (it == windows_.end()) return;
  // A slot only stores the handle; timerEnd does not clear it.
  it->second.timerSlots[std::string(slot)] = timer;
}

TimerHandle HeadlessToolkit::windowTimer(WindowHandle window, std::string_view slot) const {
  auto it = windows_.find(window);
  if (it == windows_.end()) return 0;
  auto s = it->second.timerSlots.find(slot);
  return s == it->second.timerSlots.end() ? 0 : s->second;
}

int HeadlessToolkit::msUntilNextTimer() const {
  if (timers_.empty()) return -1;
  auto earliest = timers_.begin()->second.due;
  for (const auto& [id, t] : timers_) earliest = std::min(earliest, t.due);
  const auto now = std::chrono::steady_clock::now();
  if (earliest <= now) return 0;
  // Rounds up so the wait never ends before the due time, then caps it at 60000 ms: a timer 1.2 ms
  // away gives 2.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(earliest - now).count();
  return ms > 60000 ? 60000 : static_cast<int>(ms);
}

bool HeadlessToolkit::fireDueTimer() {
  const auto now = std::chrono::steady_clock::now();
  auto due = timers_.end();
  // Takes the earliest timer that is already due, so several overdue timers fire one per call, in
  // due order.
  for (auto it = timers_.begin(); it != timers_.end(); ++it)
    if (it->second.due <= now && (due == timers_.end() || it->second.due < due->second.due))
      due = it;
  if (due == timers_.end()) return false;
  // Rescheduled from now, before the action runs, so a late timer skips its missed periods rather
  // than firing them in a burst.
  due->second.due = now + due->second.period;
  Action action = due->second.action;  // the action may end this timer
  if (action) action();
  return true;
}

void HeadlessToolkit::runMessageLoop(WindowHandle) {
  while (!quit_) {
    // One posted action per pass, and quit_ is checked again after each, so an action that ends
    // the window stops the loop before anything queued behind it.
    if (!posted_.empty()) {
      Action a = std::move(posted_.front());
      posted_.pop_front();
      if (a) a();
      continue;
    }
    handleSignals();
    // Posts made by handleSignals run before any timer fires.
    if (!posted_.empty()) continue;
    if (fireDueTimer()) continue;
    pollfd p{signals_.readFd(), POLLIN, 0};
    const int timeout = msUntilNextTimer();
    // Without handlers, the loop only sleeps for the timeout, with no descriptor to watch.
    if (!signals_.active()) {
      ::poll(&p, 0, timeout);
      continue;
    }
    // ppoll swaps in waitMask only for this wait, so the blocked signals are delivered here; a
    // timeout of -1 (no timers) waits without a limit.
    timespec ts{timeout / 1000, (timeout % 1000) * 1000000L};
    ::ppoll(&p, 1, timeout < 0 ? nullptr : &ts, &signals_.waitMask());
  }
  // Cleared on the way out, so a later runMessageLoop call runs again.
  quit_ = false;
}

void HeadlessToolkit::messageBox(std::string_view text) {
  // Recorded for messages() and written at once; nothing waits for a dismissal.
  messages_.emplace_back(text);
  std::string line(text);
  line += '\n';
  writeAll(messageFd_, line);
}

void HeadlessToolkit::endWindow(WindowHandle window) {
  auto it = windows_.find(window);
  if (it == windows_.end()) return;
  // Drops the tray icon only when this window added it, then erases the window's timers, keeping
  // the iterator that erase returns.
  trayRemove(window);
  for (auto t = timers_.begin(); t != timers_.end();)
    t = t->second.owner == window ? timers_.erase(t) : std::next(t);
  windows_.erase(it);
  // Any existing window ends the loop, not only the one the loop was given; an unknown window
  // leaves it running.
  quit_ = true;
}

void HeadlessToolkit::repaint(WindowHandle window) {
  if (windowExists(window)) ++repaints_;
}

void HeadlessToolkit::endProcess(int code) {
  // Flushes every stdio stream first, because _exit skips destructors and atexit handlers.
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace zr::app
