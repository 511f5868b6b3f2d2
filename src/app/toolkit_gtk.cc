// The status icon is the only way GTK 3 offers into the XEmbed system tray; it is marked
// deprecated there, so its warnings are silenced for this file alone.
#define GDK_DISABLE_DEPRECATION_WARNINGS
#include "app/toolkit_gtk.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "app/icons.h"

namespace zr::app {

namespace {

// ---- signals ---------------------------------------------------------------------------

// The GUI thread's signal mask while the main loop waits: the caught signals let through.
sigset_t s_waitMask;

static_assert(sizeof(GPollFD) == sizeof(pollfd), "GLib's poll records are poll(2)'s");

// The main loop's wait: poll(2) with the caught signals let through, so they arrive here
// and never interrupt another thread's system call.
gint s_pollUnblocked(GPollFD* fds, guint n, gint timeout) {
  timespec ts{timeout / 1000, (timeout % 1000) * 1000000L};
  return ::ppoll(reinterpret_cast<pollfd*>(fds), n, timeout < 0 ? nullptr : &ts, &s_waitMask);
}

// What GTK is given: Windows-1252 turned into UTF-8, CR LF line ends into LF.
std::string s_gtkText(std::string_view bytes) {
  std::string plain;
  plain.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    plain += bytes[i];
  }
  return cp1252ToUtf8(plain);
}

// ---- GTK callbacks -----------------------------------------------------------------------

struct ItemRef {
  GtkToolkit* tk;
  MenuHandle menu;
  int id;
};

struct TimerRef {
  GtkToolkit* tk;
  TimerHandle id;
  unsigned long long serial;
};

struct WindowRef {
  GtkToolkit* tk;
  WindowHandle window;
};

void s_deleteItemRef(gpointer p, GClosure*) { delete static_cast<ItemRef*>(p); }
void s_deleteWindowRef(gpointer p, GClosure*) { delete static_cast<WindowRef*>(p); }
void s_deleteTimerRef(gpointer p) { delete static_cast<TimerRef*>(p); }

void s_onItemActivate(GtkMenuItem*, gpointer p) {
  auto* r = static_cast<ItemRef*>(p);
  r->tk->onMenuItem(r->menu, r->id);
}

void s_onPopupMenu(GtkStatusIcon*, guint button, guint activateTime, gpointer p) {
  static_cast<GtkToolkit*>(p)->onTrayPopup(button, activateTime);
}

void s_onTrayActivate(GtkStatusIcon*, gpointer p) {
  static_cast<GtkToolkit*>(p)->onTrayLeftClick();
}

gboolean s_onDelete(GtkWidget*, GdkEvent*, gpointer p) {
  auto* r = static_cast<WindowRef*>(p);
  r->tk->onCloseRequest(r->window);
  return TRUE;  // the toolkit destroys the window itself
}

gboolean s_onTimer(gpointer p) {
  const TimerRef r = *static_cast<TimerRef*>(p);
  return r.tk->onTimer(r.id, r.serial) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

gboolean s_onPosted(gpointer p) {
  return static_cast<GtkToolkit*>(p)->runPosted() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

gboolean s_onSignalPipe(gint, GIOCondition, gpointer p) {
  static_cast<GtkToolkit*>(p)->handleSignals();
  return G_SOURCE_CONTINUE;
}

void s_onDialogResponse(GtkDialog*, gint, gpointer p) { *static_cast<bool*>(p) = true; }

// The menu's right edge at the cursor, its top at the cursor's height.
void s_positionAtCursor(GtkMenu* menu, gint* x, gint* y, gboolean* pushIn, gpointer) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(menu));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  gint px = 0, py = 0;
  gdk_device_get_position(pointer, nullptr, &px, &py);
  GtkRequisition size{};
  gtk_widget_get_preferred_size(GTK_WIDGET(menu), nullptr, &size);
  *x = px - size.width;
  *y = py;
  *pushIn = TRUE;  // kept on the screen near its edges
}

}  // namespace

std::string cp1252ToUtf8(std::string_view bytes) {
  // 0x80..0x9F: the code page's own characters; 0 marks the undefined ones.
  static constexpr char16_t kHigh[32] = {
      0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char ch : bytes) {
    const unsigned char b = static_cast<unsigned char>(ch);
    unsigned cp = b;
    if (b >= 0x80 && b <= 0x9F && kHigh[b - 0x80] != 0) cp = kHigh[b - 0x80];
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

// ---- life --------------------------------------------------------------------------------

GtkToolkit::GtkToolkit(std::vector<SignalChoice> signalChoices, int messageFd)
    : choices_(std::move(signalChoices)), messageFd_(messageFd) {}

std::unique_ptr<GtkToolkit> GtkToolkit::open(std::vector<SignalChoice> signalChoices,
                                             std::string* why, int messageFd) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    if (why) *why = "no DISPLAY";
    return nullptr;
  }
  std::unique_ptr<GtkToolkit> tk(new GtkToolkit(std::move(signalChoices), messageFd));
  if (!tk->init(why)) return nullptr;
  return tk;
}

bool GtkToolkit::init(std::string* why) {
  // Signals first, before GTK starts threads of its own: they inherit the block.
  std::vector<int> numbers;
  for (const SignalChoice& c : choices_) numbers.push_back(c.signo);
  if (signals_.take(numbers)) s_waitMask = signals_.waitMask();

  // The tray protocol is X11's: no other GDK backend. The process keeps the C locale its
  // settings chose (number formats in files and replies must not follow the desktop's).
  gdk_set_allowed_backends("x11");
  gtk_disable_setlocale();
  if (!gtk_init_check(nullptr, nullptr)) {
    if (why) *why = "GTK could not open the display";
    return false;
  }
  initialised_ = true;
  if (signals_.active()) {
    g_main_context_set_poll_func(nullptr, s_pollUnblocked);
    signalWatch_ = g_unix_fd_add(signals_.readFd(), G_IO_IN, s_onSignalPipe, this);
  }
  return true;
}

GtkToolkit::~GtkToolkit() {
  if (initialised_) {
    for (auto& [id, t] : timers_) g_source_remove(t.source);
    timers_.clear();
    if (postSource_ != 0) g_source_remove(postSource_);
    if (tray_ != nullptr) g_object_unref(tray_);
    for (auto& [h, m] : menus_) {
      gtk_widget_destroy(m.widget);
      g_object_unref(m.widget);
    }
    for (auto& [h, w] : windows_) gtk_widget_destroy(w.widget);
    for (auto& [h, p] : pixbufs_) g_object_unref(p);
    if (signalWatch_ != 0) g_source_remove(signalWatch_);
    if (signals_.active()) g_main_context_set_poll_func(nullptr, nullptr);
    gdk_display_flush(gdk_display_get_default());
  }
}

std::string GtkToolkit::displayName() const {
  GdkDisplay* d = gdk_display_get_default();
  return d ? gdk_display_get_name(d) : "";
}

// ---- icons, window, menu -----------------------------------------------------------------

IconHandle GtkToolkit::loadIcon(std::string_view resource) {
  auto it = iconNames_.find(resource);
  if (it != iconNames_.end()) return it->second;
  const unsigned char* pixels = iconPixels(resource);
  if (pixels == nullptr) return 0;
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(pixels, GDK_COLORSPACE_RGB, TRUE, 8, kIconSize,
                                           kIconSize, kIconSize * 4, nullptr, nullptr);
  if (pb == nullptr) return 0;
  const IconHandle h = nextIcon_++;
  iconNames_.emplace(std::string(resource), h);
  pixbufs_[h] = pb;
  return h;
}

WindowHandle GtkToolkit::createMainWindow(std::string_view title) {
  const WindowHandle h = nextWindow_++;
  Window& w = windows_[h];
  w.title = std::string(title);
  w.widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w.widget), s_gtkText(title).c_str());
  g_signal_connect_data(w.widget, "delete-event", G_CALLBACK(s_onDelete),
                        new WindowRef{this, h}, s_deleteWindowRef, GConnectFlags(0));
  // Realised but never mapped: it has a window on the display that a close request can
  // reach, and nothing shows.
  gtk_widget_realize(w.widget);
  return h;
}

MenuHandle GtkToolkit::menuBegin() {
  const MenuHandle h = nextMenu_++;
  Menu& m = menus_[h];
  m.widget = gtk_menu_new();
  g_object_ref_sink(m.widget);
  return h;
}

void GtkToolkit::menuAddItem(MenuHandle menu, std::string_view text, Action action) {
  auto it = menus_.find(menu);
  if (it == menus_.end()) return;
  Menu& m = it->second;
  const int id = m.nextId++;
  m.entries.push_back({std::string(text), std::move(action), id});
  GtkWidget* item = gtk_menu_item_new_with_label(s_gtkText(text).c_str());
  g_signal_connect_data(item, "activate", G_CALLBACK(s_onItemActivate),
                        new ItemRef{this, menu, id}, s_deleteItemRef, GConnectFlags(0));
  gtk_menu_shell_append(GTK_MENU_SHELL(m.widget), item);
}

void GtkToolkit::menuAddSeparator(MenuHandle menu) {
  auto it = menus_.find(menu);
  if (it == menus_.end()) return;
  it->second.entries.push_back({std::string(), Action(), 0});
  gtk_menu_shell_append(GTK_MENU_SHELL(it->second.widget), gtk_separator_menu_item_new());
}

void GtkToolkit::menuEnd(MenuHandle menu) {
  auto it = menus_.find(menu);
  if (it != menus_.end()) gtk_widget_show_all(it->second.widget);
}

void GtkToolkit::menuRelease(MenuHandle menu) {
  auto it = menus_.find(menu);
  if (it == menus_.end()) return;
  gtk_widget_destroy(it->second.widget);
  g_object_unref(it->second.widget);
  menus_.erase(it);
  if (trayMenu_ == menu) trayMenu_ = 0;
}

// ---- tray ----------------------------------------------------------------------------------

void GtkToolkit::setTrayPicture(IconHandle icon, std::string_view tip) {
  auto pb = pixbufs_.find(icon);
  if (pb != pixbufs_.end()) gtk_status_icon_set_from_pixbuf(tray_, pb->second);
  const std::string cut(tip.substr(0, std::min(tip.size(), kTrayTipMax)));
  gtk_status_icon_set_tooltip_text(tray_, s_gtkText(cut).c_str());
}

bool GtkToolkit::trayAdd(WindowHandle window, IconHandle icon, MenuHandle menu,
                         std::string_view tip, Action leftClick) {
  if (windows_.count(window) == 0 || tray_ != nullptr) return false;
  tray_ = gtk_status_icon_new();
  trayWindow_ = window;
  trayMenu_ = menu;
  trayLeftClick_ = std::move(leftClick);
  gtk_status_icon_set_name(tray_, g_get_prgname());
  gtk_status_icon_set_title(tray_, s_gtkText(windows_[window].title).c_str());
  setTrayPicture(icon, tip);
  g_signal_connect(tray_, "popup-menu", G_CALLBACK(s_onPopupMenu), this);
  g_signal_connect(tray_, "activate", G_CALLBACK(s_onTrayActivate), this);
  gtk_status_icon_set_visible(tray_, TRUE);
  return true;
}

bool GtkToolkit::trayModify(WindowHandle window, IconHandle icon, std::string_view tip) {
  if (tray_ == nullptr || trayWindow_ != window) return false;
  setTrayPicture(icon, tip);
  return true;
}

bool GtkToolkit::trayRemove(WindowHandle window) {
  if (tray_ == nullptr || trayWindow_ != window) return false;
  gtk_status_icon_set_visible(tray_, FALSE);
  g_object_unref(tray_);
  tray_ = nullptr;
  trayWindow_ = 0;
  trayMenu_ = 0;
  trayLeftClick_ = nullptr;
  gdk_display_flush(gdk_display_get_default());  // the tray host sees it go now
  return true;
}

void GtkToolkit::onTrayPopup(unsigned button, unsigned activateTime) {
  auto it = menus_.find(trayMenu_);
  if (tray_ == nullptr || it == menus_.end()) return;
  gtk_menu_popup(GTK_MENU(it->second.widget), nullptr, nullptr, s_positionAtCursor, nullptr,
                 button, activateTime);
}

void GtkToolkit::onTrayLeftClick() {
  if (trayLeftClick_) post(trayLeftClick_);
}

void GtkToolkit::onMenuItem(MenuHandle menu, int id) {
  // The menu has closed by now; the action runs from the loop, like a posted command.
  post([this, menu, id] { runCommand(menu, id); });
}

void GtkToolkit::runCommand(MenuHandle menu, int id) {
  auto it = menus_.find(menu);
  if (it == menus_.end()) return;
  for (const auto& e : it->second.entries) {
    if (e.id != id) continue;
    writeAll(messageFd_, "Menu: " + e.text + "\n");
    Action action = e.action;  // the action may rebuild or release the menu
    if (action) action();
    return;
  }
}

void GtkToolkit::handleSignals() {
  for (int signo : signals_.drain()) {
    for (const SignalChoice& c : choices_) {
      if (c.signo != signo) continue;
      auto m = menus_.find(trayMenu_);
      if (tray_ == nullptr || m == menus_.end()) break;
      for (const auto& e : m->second.entries)
        if (e.id != 0 && e.text == c.itemText) {
          post([this, menu = trayMenu_, id = e.id] { runCommand(menu, id); });
          break;
        }
      break;
    }
  }
}

// ---- loop, posted actions, timers -------------------------------------------------------

void GtkToolkit::post(Action action) {
  posted_.push_back(std::move(action));
  if (postSource_ == 0) postSource_ = g_idle_add(s_onPosted, this);
}

bool GtkToolkit::runPosted() {
  // One action per idle source, and the next one gets a source of its own before this one
  // runs: GLib does not re-enter a source that is running, and an action may open a message
  // box whose nested loop must still run what is posted meanwhile (a menu choice).
  postSource_ = 0;
  if (posted_.empty()) return false;
  Action a = std::move(posted_.front());
  posted_.pop_front();
  if (!posted_.empty()) postSource_ = g_idle_add(s_onPosted, this);
  if (a) a();
  return false;
}

void GtkToolkit::runMessageLoop(WindowHandle) {
  while (!quit_) g_main_context_iteration(nullptr, TRUE);
  quit_ = false;
}

TimerHandle GtkToolkit::timerCreate(WindowHandle owner, int periodMs, Action action) {
  if (windows_.count(owner) == 0 || periodMs < 0) return 0;
  TimerHandle id = kFirstTimerId;
  while (timers_.count(id) != 0) ++id;
  Timer& t = timers_[id];
  t.owner = owner;
  t.serial = nextSerial_++;
  t.action = std::move(action);
  t.source = g_timeout_add_full(G_PRIORITY_DEFAULT, guint(periodMs), s_onTimer,
                                new TimerRef{this, id, t.serial}, s_deleteTimerRef);
  return id;
}

bool GtkToolkit::onTimer(TimerHandle id, unsigned long long serial) {
  auto it = timers_.find(id);
  if (it == timers_.end() || it->second.serial != serial) return false;
  Action action = it->second.action;  // the action may end this timer
  if (action) action();
  it = timers_.find(id);
  return it != timers_.end() && it->second.serial == serial;
}

void GtkToolkit::timerEnd(TimerHandle timer) {
  auto it = timers_.find(timer);
  if (it == timers_.end()) return;
  g_source_remove(it->second.source);
  timers_.erase(it);
}

void GtkToolkit::windowSetTimer(WindowHandle window, std::string_view slot, TimerHandle timer) {
  auto it = windows_.find(window);
  if (it == windows_.end()) return;
  it->second.timerSlots[std::string(slot)] = timer;
}

TimerHandle GtkToolkit::windowTimer(WindowHandle window, std::string_view slot) const {
  auto it = windows_.find(window);
  if (it == windows_.end()) return 0;
  auto s = it->second.timerSlots.find(slot);
  return s == it->second.timerSlots.end() ? 0 : s->second;
}

// ---- message box, window end, process end -----------------------------------------------

void GtkToolkit::messageBox(std::string_view text) {
  // The text also goes to the message descriptor, as the headless toolkit writes it: a
  // service journal keeps what the desktop showed.
  writeAll(messageFd_, std::string(text) + "\n");
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_INFO,
                                             GTK_BUTTONS_OK, "%s", s_gtkText(text).c_str());
  g_object_ref_sink(dialog);
  gtk_window_set_title(GTK_WINDOW(dialog), "");
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  bool done = false;
  g_signal_connect(dialog, "response", G_CALLBACK(s_onDialogResponse), &done);
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
  // Not modal, and the main loop goes on: ticks, the tray and its menu keep working. A
  // quit (the window closed meanwhile) ends the box as well.
  while (!done && !quit_) g_main_context_iteration(nullptr, TRUE);
  g_signal_handlers_disconnect_by_data(dialog, &done);
  gtk_widget_destroy(dialog);
  g_object_unref(dialog);
}

void GtkToolkit::destroyWindow(WindowHandle window) {
  auto it = windows_.find(window);
  if (it == windows_.end()) return;
  for (auto t = timers_.begin(); t != timers_.end();) {
    if (t->second.owner != window) {
      ++t;
      continue;
    }
    g_source_remove(t->second.source);
    t = timers_.erase(t);
  }
  gtk_widget_destroy(it->second.widget);
  windows_.erase(it);
  quit_ = true;
}

void GtkToolkit::endWindow(WindowHandle window) {
  if (windows_.count(window) == 0) return;
  trayRemove(window);
  destroyWindow(window);
}

void GtkToolkit::onCloseRequest(WindowHandle window) {
  // Not the exit: the loop ends, the caller returns and the process ends without the exit's
  // log line.
  destroyWindow(window);
}

void GtkToolkit::repaint(WindowHandle window) {
  auto it = windows_.find(window);
  if (it != windows_.end()) gtk_widget_queue_draw(it->second.widget);
}

void GtkToolkit::endProcess(int code) {
  if (initialised_) gdk_display_sync(gdk_display_get_default());
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace zr::app
