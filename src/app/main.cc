// zirazova-redir: the file server with its supervisor. On a desktop (an X display that GTK
// can open) it shows a tray icon with its menu; without one it runs headless. Either way
// signals choose the tray menu's items: SIGTERM or SIGINT "Sair", SIGUSR1 "Parar o Servidor",
// SIGUSR2 "Reiniciar o Servidor", SIGHUP "Testar IP".
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "app/app_state.h"
#include "app/server_control.h"
#include "app/service_notify.h"
#include "app/settings.h"
#include "app/startup.h"
#include "app/toolkit_headless.h"
#ifdef ZR_HAVE_GTK
#include "app/toolkit_gtk.h"
#endif

namespace {

constexpr char kUsage[] =
    "Usage: zirazova-redir\n"
    "Serves the folder that holds this program over the network and keeps the server on\n"
    "the machine's current IPv4 address. Settings (NETIOSERVER.INI), the event log\n"
    "(SERVIDOR.LOG) and the data folder DB are in the working folder. Other arguments are\n"
    "ignored.\n"
    "On an X display with a system tray it shows a tray icon with the menu; without a\n"
    "display it runs headless.\n"
    "Signals: SIGTERM/SIGINT exit, SIGUSR1 stop the server, SIGUSR2 restart it,\n"
    "SIGHUP check the address now (on the next tick).\n";

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::puts("zirazova-redir Versao 2.0 (r2011-11)");
      return 0;
    }
  }

  zr::app::CONFIG();
  // The toolkit comes before any thread: it blocks the menu signals for all of them.
  std::unique_ptr<zr::app::Toolkit> toolkit;
  std::string choice;
#ifdef ZR_HAVE_GTK
  std::string why;
  if (auto desktop = zr::app::GtkToolkit::open(zr::app::headlessSignalChoices(), &why)) {
    choice = "Toolkit: desktop tray (GTK) on display " + desktop->displayName();
    toolkit = std::move(desktop);
  } else {
    choice = "Toolkit: headless (" + why + ")";
  }
#else
  choice = "Toolkit: headless (built without GTK)";
#endif
  if (!toolkit) toolkit = std::make_unique<zr::app::HeadlessToolkit>(zr::app::headlessSignalChoices());
  std::fprintf(stderr, "%s\n", choice.c_str());
  zr::app::Toolkit& gui = *toolkit;
  auto server = zr::app::makeNetioServerControl();
  zr::app::AppState st;
  st.gui = &gui;
  st.server = server.get();
  st.echoLog = true;
  zr::app::MAIN(st);
  // The loop ended without the exit command (a failed menu restart closed the window).
  // Listener and connection threads may still run: end the process at once, as the exit
  // does, rather than run static destructors under them.
  zr::app::serviceNotify("STOPPING=1");
  gui.endProcess(0);
}
