#include "app/startup.h"

#include <unistd.h>

#include "app/eventlog.h"
#include "app/service_notify.h"
#include "app/settings.h"
#include "app/supervisor.h"
#include "app/texts.h"
#include "fileio/fs.h"
#include "procs/host_address.h"
#include "procs/procedures.h"

namespace zr::app {

std::vector<SignalChoice> headlessSignalChoices() {
  return {{SIGTERM, kMenuExit},
          {SIGINT, kMenuExit},
          {SIGUSR1, kMenuStop},
          {SIGUSR2, kMenuRestart},
          {SIGHUP, kMenuTestIp}};
}

bool startWithRetries(AppState& st) {
  startServerOnce(st);
  for (int attempt = 1; !st.PLISTENSOCKET; ++attempt) {
    if (attempt > kStartRetries) return false;
    st.C_ADDR = procs::VERIFICA_IP();
    startServerOnce(st);
  }
  return true;
}

void buildMenu(AppState& st) {
  Toolkit& gui = *st.gui;
  st.menu = gui.menuBegin();
  gui.menuAddItem(st.menu, kMenuStop, [&st] { PARARSERVIDOR(st, false); });
  gui.menuAddItem(st.menu, kMenuRestart, [&st] { INICIARSERVIDOR(st); });
  gui.menuAddItem(st.menu, kMenuTestIp, [&st] { testarIp(st); });
  gui.menuAddItem(st.menu, kMenuAbout, [&st] { st.gui->messageBox(aboutText(st)); });
  gui.menuAddSeparator(st.menu);
  gui.menuAddItem(st.menu, kMenuExit, [&st] { SAIR(st); });
  gui.menuEnd(st.menu);
}

void MAIN(AppState& st) {
  Toolkit& gui = *st.gui;
  // 1-3: names, pictures and defaults; the address is the detected one until the settings
  // file says otherwise.
  st.CFILELOG = kLogFileName;
  st.OICONINI = gui.loadIcon(kIconStart);
  st.HWRITE = ini::IniSections{};
  st.HREAD = ini::iniRead(kIniFileName);
  st.CFILEINI = kIniFileName;
  st.CCAMINHOSEPARA = kPathSeparator;
  st.C_PORT = kDefaultPort;
  st.C_PATH = std::string(kPathSeparator) + "DB";
  st.C_SRVN.clear();
  st.Password = kDefaultPassword;
  st.passwordFromFile = false;
  st.C_ADDR = procs::VERIFICA_IP();
  st.PLISTENSOCKET.reset();
  st.NICON.reset();
  st.CRLF = kCrLf;
  st.OICON1 = gui.loadIcon(kIcon1);
  st.OICON2 = gui.loadIcon(kIcon2);
  st.OMAINWINDOW = 0;
  st.OTIMER = 0;

  // 4: first start writes the settings file; later starts read it.
  if (!fileio::fsFileExists(st.CFILEINI))
    writeFirstSettings(st);
  else
    loadSettings(st);

  // The client procedures (SYS, CRIATEMP, VERIFICA_IP, ...) are callable from the first start.
  procs::registerClientProcedures();

  // 5-6: start, retrying with the detected address; give up after the last attempt.
  if (!startWithRetries(st)) {
    gui.messageBox(startFailureMessage(st));
    LIBERAR(st);
  }

  // 7: the address in use is not the detected one (for example none at all): save it.
  if (st.C_ADDR != procs::VERIFICA_IP()) ATUALIZAINI(st);

  // 8-13.
  st.CSERVIDORDB = serverDbText(st);
  st.OMAINWINDOW = gui.createMainWindow(mainWindowTitle(st));
  buildMenu(st);
  LIGA_TIMER(st, st.OMAINWINDOW, true);
  logEvent(st, kEvtStarted);
  gui.trayAdd(st.OMAINWINDOW, st.OICONINI, st.menu, trayTooltip(st, currentFolder()), nullptr);
  serviceNotify("READY=1");

  // 14-15.
  gui.runMessageLoop(st.OMAINWINDOW);
  gui.menuRelease(st.menu);
  st.menu = 0;
}

void SAIR(AppState& st) {
  serviceNotify("STOPPING=1");
  LIGA_TIMER(st, st.OMAINWINDOW, false);
  PARARSERVIDOR(st, true);
  st.gui->trayRemove(st.OMAINWINDOW);
  LIBERAR(st);
}

void LIBERAR(AppState& st) {
  if (st.OMAINWINDOW != 0) st.gui->endWindow(st.OMAINWINDOW);
  st.gui->endProcess(0);
  ::_exit(0);  // a backend's end of process never returns; this only keeps the promise
}

}  // namespace zr::app
