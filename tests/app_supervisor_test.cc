// The supervisor in this process, with the real file server and the headless toolkit, inside
// a private network namespace (the detected address is 127.0.0.1 there).
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/eventlog.h"
#include "procs/host_address.h"
#include "app/settings.h"
#include "app/startup.h"
#include "app/supervisor.h"
#include "app/texts.h"
#include "app/toolkit_headless.h"
#include "tests/app_harness.h"
#include "tests/app_netns.h"

namespace zr::apptest {
namespace {

using namespace zr::app;
using namespace zr::procs;
using Events = std::vector<std::string>;

// The real server, with a record of every start asked of it.
class RecordingServerControl final : public ServerControl {
 public:
  ServerHandle start(int port, const std::string& address, const std::string& password) override {
    starts.emplace_back(port, address);
    return real_->start(port, address, password);
  }
  void stop(const ServerHandle& server) override { real_->stop(server); }
  std::vector<std::pair<int, std::string>> starts;

 private:
  std::unique_ptr<ServerControl> real_ = makeNetioServerControl();
};

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZR_REQUIRE_NETNS();
    ASSERT_FALSE(dir_.path().empty());
    st_.gui = &gui_;
    st_.server = &server_;
    st_.CFILELOG = dir_.file("SERVIDOR.LOG");
    st_.CFILEINI = dir_.file("NETIOSERVER.INI");
    st_.OICONINI = gui_.loadIcon(kIconStart);
    st_.OICON1 = gui_.loadIcon(kIcon1);
    st_.OICON2 = gui_.loadIcon(kIcon2);
  }
  void TearDown() override {
    if (st_.PLISTENSOCKET) {
      const std::string addr = st_.listenAddress;
      const int port = st_.listenPort;
      server_.stop(st_.PLISTENSOCKET);
      st_.PLISTENSOCKET.reset();
      waitAddressFree(addr, port, std::chrono::steady_clock::now() + 3s);
    }
  }
  // The window, menu, tray icon and timer of start-up steps 8 to 13.
  void showTray() {
    st_.CSERVIDORDB = serverDbText(st_);
    st_.OMAINWINDOW = gui_.createMainWindow(mainWindowTitle(st_));
    buildMenu(st_);
    LIGA_TIMER(st_, st_.OMAINWINDOW, true);
    ASSERT_TRUE(gui_.trayAdd(st_.OMAINWINDOW, st_.OICONINI, st_.menu,
                             trayTooltip(st_, currentFolder()), nullptr));
  }
  std::string tooltipFor(const std::string& serverDb) const {
    return ("Zirazova RedIR (r2011-11) - \r\n" + serverDb + ":\\" +
            displayFolder(currentFolder())).substr(0, kTrayTipMax);
  }
  Events events() const { return logEvents(st_.CFILELOG); }

  TempDir dir_;
  HeadlessToolkit gui_;
  RecordingServerControl server_;
  AppState st_;
};

TEST_F(SupervisorTest, StartUpTriesTheConfiguredAddressThenThreeTimesTheDetectedOne) {
  VERIFICA_IP();  // warms the resolver
  ASSERT_EQ(VERIFICA_IP(), "127.0.0.1");
  using Starts = std::vector<std::pair<int, std::string>>;
  {
    PortHolder taken("127.0.0.1", 2816);
    ASSERT_TRUE(taken.ok());
    st_.C_ADDR = "198.51.100.7";
    EXPECT_FALSE(startWithRetries(st_));
    EXPECT_EQ(server_.starts, (Starts{{2816, "198.51.100.7"},
                                      {2816, "127.0.0.1"},
                                      {2816, "127.0.0.1"},
                                      {2816, "127.0.0.1"}}));
    EXPECT_EQ(st_.C_ADDR, "127.0.0.1") << "the message names the last address tried";
  }
  server_.starts.clear();
  st_.C_ADDR = "198.51.100.7";
  EXPECT_TRUE(startWithRetries(st_));
  EXPECT_EQ(server_.starts, (Starts{{2816, "198.51.100.7"}, {2816, "127.0.0.1"}}));
  EXPECT_EQ(st_.C_ADDR, "127.0.0.1");
  EXPECT_EQ(tryLogin("127.0.0.1", 2816, "tovik"), LoginResult::Accepted);
}

// While the address holds, ticks only swap the picture (ICON_1, ICON_2, ICON_1, ...) and
// rewrite the tooltip; nothing is logged, the settings file is not touched, and each tick
// leaves exactly one armed timer behind.
TEST_F(SupervisorTest, TicksSwapPicturesAndTouchNothingWhileTheAddressHolds) {
  st_.C_ADDR = VERIFICA_IP();
  ASSERT_TRUE(startServerOnce(st_));
  showTray();
  ASSERT_EQ(gui_.tray().icon, "ICON_2");
  const TimerHandle first = st_.OTIMER;

  for (const char* icon : {"ICON_1", "ICON_2", "ICON_1", "ICON_2"}) {
    MUDAICONE(st_);
    EXPECT_EQ(gui_.tray().icon, icon);
    EXPECT_EQ(gui_.tray().tip, tooltipFor("//127.0.0.1:2816/"));
    EXPECT_EQ(gui_.liveTimers(), 1u);
    EXPECT_EQ(gui_.windowTimer(st_.OMAINWINDOW, kTimerSlot), st_.OTIMER);
  }
  EXPECT_EQ(st_.OTIMER, first) << "the ended timer's id is free again";
  EXPECT_EQ(gui_.repaintCount(), 4);
  EXPECT_FALSE(fileExists(st_.CFILELOG));
  EXPECT_FALSE(fileExists(st_.CFILEINI));
  EXPECT_EQ(server_.starts.size(), 1u);
}

TEST_F(SupervisorTest, MenuRestartWithThePortTakenRunsOnTheNextPortShownByTheNextTick) {
  st_.C_ADDR = VERIFICA_IP();
  showTray();
  PortHolder taken("127.0.0.1", 2816);
  ASSERT_TRUE(taken.ok());

  INICIARSERVIDOR(st_);
  EXPECT_EQ(st_.C_PORT, "2817");
  EXPECT_EQ(st_.CSERVIDORDB, "//127.0.0.1:2817/");
  EXPECT_EQ(events(), Events{kEvtRestarted});
  EXPECT_EQ(tryLogin("127.0.0.1", 2817, "tovik"), LoginResult::Accepted);
  EXPECT_FALSE(fileExists(st_.CFILEINI)) << "the address did not change: no rewrite";

  INICIARSERVIDOR(st_);  // running: nothing happens
  EXPECT_EQ(events(), Events{kEvtRestarted});
  EXPECT_EQ(server_.starts.size(), 2u);

  MUDAICONE(st_);
  EXPECT_EQ(gui_.tray().tip, tooltipFor("//127.0.0.1:2817/"));
}

// A server bound to every address moves to the detected one on the first tick. The new
// listener clashes with the one just stopped, so it must wait for its release to run.
TEST_F(SupervisorTest, EveryAddressListenerMovesToTheDetectedAddressOnTheFirstTick) {
  st_.C_ADDR = "";
  ASSERT_TRUE(startServerOnce(st_));
  showTray();
  EXPECT_EQ(st_.CSERVIDORDB, "//:2816/");

  MUDAICONE(st_);
  EXPECT_EQ(events(), (Events{": ZIRAZOVA REDIR PARADO POR TROCA DE IP ", kEvtStopped,
                              ": ZIRAZOVA REDIR REINICIADO COM IP 127.0.0.1"}));
  ASSERT_TRUE(st_.PLISTENSOCKET) << "the start after the stop failed";
  EXPECT_EQ(tryLogin("127.0.0.1", 2816, "tovik"), LoginResult::Accepted);
  EXPECT_EQ(st_.CSERVIDORDB, "//127.0.0.1:2816/");
  EXPECT_EQ(gui_.tray().tip, tooltipFor("//127.0.0.1:2816/"));
  EXPECT_NE(readFile(st_.CFILEINI).find("\r\nAddres=127.0.0.1\r\n"), std::string::npos);
}

// Names that no local file answers go to the resolver, which has no network here.
TEST(HostAddressInNamespace, UnknownNamesGiveNothingAndDottedAddressesThemselves) {
  ZR_REQUIRE_NETNS();
  EXPECT_EQ(OBTER_IP_MAQUINA("10.0.0.5"), "10.0.0.5");
  EXPECT_EQ(OBTER_IP_MAQUINA("no-such-host.invalid"), "");
  EXPECT_EQ(VERIFICA_IP(), "127.0.0.1") << "only loopback: the resolver's answer";
  {
    Veth veth("198.18.0.1/24");
    ASSERT_TRUE(veth.ok());
    EXPECT_EQ(interfaceAddresses(), std::vector<std::string>{"198.18.0.1"});
    EXPECT_EQ(VERIFICA_IP(), "198.18.0.1") << "loopback from the resolver: the interface's";
  }
  EXPECT_EQ(VERIFICA_IP(), "127.0.0.1");
}

}  // namespace
}  // namespace zr::apptest
