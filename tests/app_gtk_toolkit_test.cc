// The desktop toolkit in this process on a private X display: text conversion for GTK, the
// message box's nested loop (ticks go on), and a close request from the window system that
// ends the loop without the program's exit.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <memory>

#include "app/toolkit_gtk.h"
#include "tests/app_gtk_x11.h"
#include "tests/app_harness.h"

// GTK, GLib and the font libraries keep one-time allocations to the end of the process;
// under the leak checker only leaks of our own code count.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\nleak:libfontconfig.so\nleak:libpango\nleak:libcairo.so\n"
         "leak:libharfbuzz.so\nleak:libX11.so\nleak:libatk\nleak:libdbus-1.so\n";
}

namespace zr::app {
namespace {

TEST(Cp1252ToUtf8, EveryByteAgainstTheSystemConverter) {
  for (int b = 1; b < 256; ++b) {
    const std::string in(1, char(b));
    const std::string got = cp1252ToUtf8(in);
    if (b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D) {
      // Undefined in the code page: the C1 control of the same value.
      EXPECT_EQ(got, std::string({char(0xC2), char(b)})) << b;
      continue;
    }
    gchar* want = g_convert(in.data(), 1, "UTF-8", "WINDOWS-1252", nullptr, nullptr, nullptr);
    ASSERT_NE(want, nullptr) << b;
    EXPECT_EQ(got, want) << b;
    g_free(want);
  }
  // "Servidor não ... já" with the euro sign: several bytes in a row.
  EXPECT_EQ(cp1252ToUtf8("n\xE3o j\xE1 \x80"), "n\xC3\xA3o j\xC3\xA1 \xE2\x82\xAC");
}

// One X display and one GTK for the whole test program (GTK opens a display only once).
GtkToolkit* s_toolkit(std::string& why) {
  static std::unique_ptr<apptest::XDisplay> x;
  static std::unique_ptr<GtkToolkit> tk;
  static std::string reason;
  static bool tried = false;
  if (!tried) {
    tried = true;
    reason = apptest::missingX11Tools();
    if (!reason.empty()) reason = "desktop toolkit test needs X tools; missing:" + reason;
    if (reason.empty()) {
      x = std::make_unique<apptest::XDisplay>();
      reason = x->start();
    }
    if (reason.empty()) tk = GtkToolkit::open({}, &reason);
  }
  why = reason;
  return tk.get();
}

#define REQUIRE_TOOLKIT(tk)        \
  std::string tk##Why;             \
  GtkToolkit* tk = s_toolkit(tk##Why); \
  if (tk == nullptr) GTEST_SKIP() << tk##Why

GtkWindow* s_toplevel(bool (*match)(GtkWindow*)) {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = all; l != nullptr && found == nullptr; l = l->next)
    if (match(GTK_WINDOW(l->data))) found = GTK_WINDOW(l->data);
  g_list_free(all);
  return found;
}

TEST(GtkToolkit, MessageBoxKeepsTicksRunningUntilOk) {
  REQUIRE_TOOLKIT(tk);
  const WindowHandle w = tk->createMainWindow("Zirazova RedIR - box");
  int ticks = 0;
  std::string title = "unset", shown;
  tk->timerCreate(w, 20, [&] {
    if (++ticks < 3) return;
    GtkWindow* box = s_toplevel([](GtkWindow* t) { return bool(GTK_IS_MESSAGE_DIALOG(t)); });
    if (box == nullptr) return;
    title = gtk_window_get_title(box) ? gtk_window_get_title(box) : "";
    gchar* text = nullptr;
    g_object_get(box, "text", &text, nullptr);
    shown = text ? text : "";
    g_free(text);
    gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);  // OK pressed
  });
  tk->post([&] {
    tk->messageBox("Linha um\r\nn\xE3o dois");
    tk->endWindow(w);
  });
  tk->runMessageLoop(w);
  EXPECT_GE(ticks, 3);
  EXPECT_EQ(title, "");
  EXPECT_EQ(shown, "Linha um\nn\xC3\xA3o dois");
  EXPECT_EQ(s_toplevel([](GtkWindow* t) { return bool(GTK_IS_MESSAGE_DIALOG(t)); }), nullptr);
}

TEST(GtkToolkit, CloseRequestEndsTheLoopAndTheWindowsTimers) {
  REQUIRE_TOOLKIT(tk);
  const WindowHandle w = tk->createMainWindow("Zirazova RedIR - close");
  int ticks = 0;
  const TimerHandle t = tk->timerCreate(w, 10, [&] { ++ticks; });
  tk->windowSetTimer(w, "oTimer", t);
  EXPECT_GE(t, kFirstTimerId);
  tk->post([] {
    GtkWindow* main = s_toplevel([](GtkWindow* win) {
      const char* title = gtk_window_get_title(win);
      return title != nullptr && std::string(title) == "Zirazova RedIR - close";
    });
    ASSERT_NE(main, nullptr);
    gtk_window_close(main);  // as the window manager's close button does
  });
  bool hung = false;  // a loop that does not end fails here instead of hanging
  const guint guard = g_timeout_add(5000, [](gpointer p) -> gboolean {
    *static_cast<bool*>(p) = true;
    return G_SOURCE_REMOVE;
  }, &hung);
  while (!hung && tk->windowTimer(w, "oTimer") != 0) g_main_context_iteration(nullptr, TRUE);
  if (!hung) g_source_remove(guard);
  ASSERT_FALSE(hung) << "the close request did not end the window";
  tk->runMessageLoop(w);  // the quit is pending: returns at once
  EXPECT_EQ(tk->windowTimer(w, "oTimer"), 0) << "the window is gone";
  const int before = ticks;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  while (std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(ticks, before) << "a timer of the closed window still runs";
}

}  // namespace
}  // namespace zr::app
