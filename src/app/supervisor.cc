#include "app/supervisor.h"

#include <unistd.h>

#include <thread>

#include "app/eventlog.h"
#include "app/settings.h"
#include "app/texts.h"
#include "procs/host_address.h"
#include "transport/socket.h"

namespace zr::app {

namespace {

// Two listeners clash when they share the port and either names the same address or one
// of them binds every address.
bool s_clashes(const StoppedListener& stopped, const std::string& address, int port) {
  return stopped.port == port &&
         (stopped.address == address || stopped.address.empty() || address.empty());
}

}  // namespace

std::string currentFolder() {
  std::string buf(4096, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return {};
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

bool waitAddressFree(const std::string& address, int port,
                     std::chrono::steady_clock::time_point deadline) {
  using namespace zr::transport;
  const auto where = socketInetAddr(address, port);
  if (!where) return false;
  for (;;) {
    const SocketHandle probe = socketOpen(SOCKET_AF_INET, SOCKET_SOCK_STREAM, 0);
    if (probe == kNoSocket) return false;
    const bool bound = socketBind(probe, *where) == 0;
    const int err = socketGetError();
    socketClose(probe);
    if (bound) return true;
    if (err != SOCKERR_EADDRINUSE || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool startServerOnce(AppState& st) {
  const int port = portNumber(st.C_PORT);
  // A listener stopped a moment ago keeps its socket until its accept loop notices the stop
  // (within about a second). Starting at once on the same socket address would fail and
  // leave the server stopped after "Testar IP" or a move from every address to one.
  if (st.lastStopped) {
    const auto deadline = st.lastStopped->at + kReleaseWait;
    if (s_clashes(*st.lastStopped, st.C_ADDR, port) &&
        std::chrono::steady_clock::now() < deadline)
      waitAddressFree(st.C_ADDR, port, deadline);
    st.lastStopped.reset();
  }
  st.PLISTENSOCKET = st.server->start(port, st.C_ADDR, st.Password);
  if (st.PLISTENSOCKET) {
    st.listenAddress = st.C_ADDR;
    st.listenPort = port;
  }
  return static_cast<bool>(st.PLISTENSOCKET);
}

void PARARSERVIDOR(AppState& st, bool exiting) {
  if (!st.PLISTENSOCKET) return;
  st.server->stop(st.PLISTENSOCKET);
  st.PLISTENSOCKET.reset();
  st.lastStopped = StoppedListener{st.listenAddress, st.listenPort,
                                   std::chrono::steady_clock::now()};
  logEvent(st, exiting ? std::string(kEvtStopped) + kEvtExitSuffix : std::string(kEvtStopped));
}

void INICIARSERVIDOR(AppState& st) {
  if (st.PLISTENSOCKET) return;
  startServerOnce(st);
  for (int attempt = 1; !st.PLISTENSOCKET; ++attempt) {
    if (attempt > kRestartExtraPorts) {
      logEvent(st, kEvtStartError);
      st.gui->messageBox(restartFailureMessage(st));
      st.gui->endWindow(st.OMAINWINDOW);
      return;
    }
    st.C_ADDR = procs::VERIFICA_IP();
    st.C_PORT = std::to_string(static_cast<long long>(portNumber(st.C_PORT)) + 1);
    startServerOnce(st);
  }
  if (st.C_ADDR != procs::VERIFICA_IP()) ATUALIZAINI(st);
  st.CSERVIDORDB = serverDbText(st);
  logEvent(st, kEvtRestarted);
}

void MUDAICONE(AppState& st) {
  LIGA_TIMER(st, st.OMAINWINDOW, false);
  if (st.C_ADDR != procs::VERIFICA_IP()) {
    logEvent(st, kEvtStoppedIpChange + st.C_ADDR);
    st.C_ADDR = procs::VERIFICA_IP();
    PARARSERVIDOR(st, false);
    startServerOnce(st);  // the tick goes on whether or not the start succeeded
    logEvent(st, kEvtRestartedWithIp + st.C_ADDR);
    ATUALIZAINI(st);
    st.CSERVIDORDB = serverDbText(st);
  }
  if (!st.NICON || *st.NICON > 2) st.NICON = 1;
  MUDA_ICONE(st, *st.NICON == 1 ? st.OICON1 : st.OICON2, trayTooltip(st, currentFolder()));
  *st.NICON += 1;
  LIGA_TIMER(st, st.OMAINWINDOW, true);
}

void LIGA_TIMER(AppState& st, WindowHandle window, bool on) {
  if (on) {
    st.OTIMER = st.gui->timerCreate(window, kWatchPeriodMs, [&st] { MUDAICONE(st); });
    st.gui->windowSetTimer(window, kTimerSlot, st.OTIMER);
  } else {
    st.gui->timerEnd(st.gui->windowTimer(window, kTimerSlot));
  }
}

void MUDA_ICONE(AppState& st, IconHandle icon, const std::string& tip) {
  st.gui->trayModify(st.OMAINWINDOW, icon, tip);
  st.gui->repaint(st.OMAINWINDOW);
}

void testarIp(AppState& st) { st.C_ADDR = "127.0.0.1"; }

}  // namespace zr::app
