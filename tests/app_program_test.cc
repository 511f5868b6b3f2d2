// The real zirazova-redir program, started in a temporary working folder inside a private
// network namespace: settings file, event log, start retries, menu signals, exit and the
// address watch.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <filesystem>
#include <optional>
#include <regex>

#include "client/client.h"
#include "serial/serialize.h"
#include "tests/app_harness.h"
#include "tests/app_netns.h"

namespace zr::apptest {
namespace {

using Events = std::vector<std::string>;

const char kStarted[] = ": ZIRAZOVA REDIR INICIADO";
const char kStopped[] = ": ZIRAZOVA REDIR PARADO";
const char kRestarted[] = ": ZIRAZOVA REDIR REINICIADO";

std::string firstSettings(const std::string& address) {
  return "--- Inicio ---\r\n"
         "Ver = Versao 2.0\r\n"
         "Desc = Zirazova - RedIR - 2011\r\n"
         "\r\n"
         "[CONFIGURACAO]\r\n"
         "Path=\\DB\r\n"
         "Port=2816\r\n"
         "Addres=" + address + "\r\n"
         "Servidor=\r\n"
         "--- Fim ---\r\n";
}

// "Servidor n<E3>o pode ser inicializado em " in Windows-1252.
std::string cannotStart() {
  std::string s = "Servidor n";
  s += char(0xE3);
  s += "o pode ser inicializado em ";
  return s;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZR_REQUIRE_NETNS();
    ASSERT_FALSE(dir_.path().empty());
  }
  void TearDown() override {
    // The program may be built with sanitizers: whatever they found fails the test.
    const std::string err = prog_.stderrText();
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
  }
  std::string logPath() const { return dir_.file("SERVIDOR.LOG"); }
  std::string iniPath() const { return dir_.file("NETIOSERVER.INI"); }
  Events events() const { return logEvents(logPath()); }
  bool waitEvents(size_t n, std::chrono::milliseconds limit = 10s) const {
    return waitFor([&] { return events().size() >= n; }, limit);
  }
  // Starts the program and waits for its first log line.
  void startProgram(const std::vector<std::string>& env = {}) {
    ASSERT_TRUE(prog_.start(dir_.path(), env));
    ASSERT_TRUE(waitEvents(1)) << prog_.stderrText();
    ASSERT_EQ(events().front(), kStarted);
  }
  void exitProgram() {
    prog_.signal(SIGTERM);
    const auto code = prog_.waitExit(10s);
    ASSERT_TRUE(code.has_value()) << "the program did not end";
    EXPECT_EQ(*code, 0);
  }
  // Stops the server from the menu and waits until its port is free again.
  void stopServer(const std::string& address, int port) {
    ASSERT_TRUE(prog_.choose(SIGUSR1, "Parar o Servidor"));
    EXPECT_TRUE(waitFor([&] { return !listening(address, port); }, 5s));
  }

  TempDir dir_;
  Program prog_;
};

TEST_F(ProgramTest, FirstStartWritesSettingsLogsOnceAndServesLogins) {
  NotifySocket notify(dir_.file("notify"));
  startProgram({notify.env()});
  EXPECT_EQ(notify.receive(10s), "READY=1");

  EXPECT_EQ(readFile(iniPath()), firstSettings("127.0.0.1"));
  EXPECT_EQ(events(), Events{kStarted});
  EXPECT_EQ(tryLogin("127.0.0.1", 2816, "tovik"), LoginResult::Accepted);
  EXPECT_EQ(tryLogin("127.0.0.1", 2816, "other"), LoginResult::Rejected);
  // The journal gets the same line as the log.
  const std::string log = readFile(logPath());
  EXPECT_NE(prog_.stderrText().find(log.substr(0, log.size() - 2) + "\n"), std::string::npos);

  exitProgram();
  EXPECT_EQ(notify.receive(5s), "STOPPING=1");
  EXPECT_EQ(events(), (Events{kStarted, std::string(kStopped) + " (SAIDA)"}));
}

// A client of the first start logs in and reserves a scratch name with SYS.
TEST_F(ProgramTest, FirstStartServesSysToALoggedInClient) {
  ASSERT_TRUE(std::filesystem::create_directory(dir_.file("DB")));
  startProgram();
  client::Client c;
  client::ClientOptions options;
  options.host = "127.0.0.1";
  options.port = 2816;
  options.password = "tovik";
  ASSERT_TRUE(c.connect(options));
  const client::ProcResult r = c.procedure(netio::MSG_FUNC_CALL, "SYS");
  ASSERT_TRUE(r.ok()) << r.error;
  std::string_view bytes(reinterpret_cast<const char*>(r.result.data()), r.result.size());
  const std::optional<serial::Value> name = serial::valueDeserialize(bytes);
  ASSERT_TRUE(name.has_value());
  const std::string text(name->asString());
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(DB\\XT\d{6})"))) << text;
  EXPECT_TRUE(fileExists(dir_.file("DB/" + text.substr(3)))) << text;
  exitProgram();
}

// Port and Password come from the file; an empty Addres binds every address and makes
// start-up rewrite the file, which keeps the Password line (between Addres and Servidor)
// and drops what the program does not know.
TEST_F(ProgramTest, SettingsPortAndPasswordAreUsedAndPasswordSurvivesTheRewrite) {
  writeFile(iniPath(),
            "[CONFIGURACAO]\r\nPort=2817\r\nPath=\\DB\r\nAddres=\r\nServidor=LOJA1\r\n"
            "Password=segredo\r\nExtra=1\r\n");
  startProgram();
  EXPECT_EQ(readFile(iniPath()),
            "--- Inicio ---\r\nVer = Versao 2.0\r\nDesc = Zirazova - RedIR - 2011\r\n\r\n"
            "[CONFIGURACAO]\r\nPath=\\DB\r\nPort=2817\r\nAddres=\r\nPassword=segredo\r\n"
            "Servidor=LOJA1\r\n--- Fim ---\r\n");
  EXPECT_EQ(tryLogin("127.0.0.1", 2817, "segredo"), LoginResult::Accepted);
  EXPECT_EQ(tryLogin("127.0.0.1", 2817, "tovik"), LoginResult::Rejected);
  EXPECT_FALSE(listening("127.0.0.1", 2816));
  exitProgram();
  EXPECT_EQ(readFile(logPath()).find("segredo"), std::string::npos);
  EXPECT_EQ(prog_.stderrText().find("segredo"), std::string::npos);
}

// An address that is not on this machine: the first attempt fails, the retry runs on the
// detected address, and the file is left as it was.
TEST_F(ProgramTest, StaleAddressFallsBackToTheDetectedOneWithoutRewrite) {
  const std::string original =
      "[CONFIGURACAO]\r\nPort=2816\r\nPath=\\DB\r\nAddres=198.51.100.7\r\nServidor=\r\n";
  writeFile(iniPath(), original);
  startProgram();
  EXPECT_EQ(tryLogin("127.0.0.1", 2816, "tovik"), LoginResult::Accepted);
  EXPECT_EQ(readFile(iniPath()), original);
  exitProgram();
}

TEST_F(ProgramTest, PortTakenEndsTheProgramWithTheMessageAndNoLogLine) {
  PortHolder taken("127.0.0.1", 2816);
  ASSERT_TRUE(taken.ok());
  ASSERT_TRUE(prog_.start(dir_.path()));
  const auto code = prog_.waitExit(15s);
  ASSERT_TRUE(code.has_value()) << "the program did not end";
  EXPECT_EQ(*code, 0);
  std::string message = cannotStart() + "127.0.0.1:2816 ou j";
  message += char(0xE1);
  message += " est";
  message += char(0xE1);
  message += " em uso.\n";
  EXPECT_NE(prog_.stderrText().find(message), std::string::npos) << prog_.stderrText();
  EXPECT_FALSE(fileExists(logPath()));
}

// Stop, stop again (nothing), restart, restart while running (nothing), "Testar IP" (the
// next tick moves the server back to the machine's address) and exit, each signal taken
// after the previous one's action.
TEST_F(ProgramTest, MenuSignalsStopRestartTestAddressAndExit) {
  Veth veth("198.18.0.1/24");
  ASSERT_TRUE(veth.ok());
  const std::string addr = "198.18.0.1";
  NotifySocket notify(dir_.file("notify"));
  startProgram({notify.env()});
  ASSERT_EQ(notify.receive(10s), "READY=1");
  EXPECT_EQ(readFile(iniPath()), firstSettings(addr));
  EXPECT_EQ(tryLogin(addr, 2816, "tovik"), LoginResult::Accepted);

  stopServer(addr, 2816);
  ASSERT_TRUE(prog_.choose(SIGUSR1, "Parar o Servidor"));
  ASSERT_TRUE(prog_.choose(SIGUSR2, "Reiniciar o Servidor"));
  ASSERT_TRUE(waitEvents(3));
  EXPECT_EQ(events(), (Events{kStarted, kStopped, kRestarted}));
  EXPECT_EQ(tryLogin(addr, 2816, "tovik"), LoginResult::Accepted);

  ASSERT_TRUE(prog_.choose(SIGUSR2, "Reiniciar o Servidor"));
  ASSERT_TRUE(prog_.choose(SIGHUP, "Testar IP"));
  ASSERT_TRUE(waitEvents(6, 9s));
  EXPECT_EQ(events(), (Events{kStarted, kStopped, kRestarted,
                              ": ZIRAZOVA REDIR PARADO POR TROCA DE IP 127.0.0.1", kStopped,
                              ": ZIRAZOVA REDIR REINICIADO COM IP " + addr}));
  EXPECT_EQ(tryLogin(addr, 2816, "tovik"), LoginResult::Accepted) << "running after the tick";
  EXPECT_EQ(readFile(iniPath()), firstSettings(addr));

  exitProgram();
  EXPECT_EQ(notify.receive(5s), "STOPPING=1");
  const Events all = events();
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(all.back(), std::string(kStopped) + " (SAIDA)");
}

TEST_F(ProgramTest, ExitWhileStoppedLogsNothingMore) {
  NotifySocket notify(dir_.file("notify"));
  startProgram({notify.env()});
  ASSERT_EQ(notify.receive(10s), "READY=1");
  stopServer("127.0.0.1", 2816);
  exitProgram();
  EXPECT_EQ(notify.receive(5s), "STOPPING=1");
  EXPECT_EQ(events(), (Events{kStarted, kStopped}));
}

TEST_F(ProgramTest, RestartWithThePortTakenMovesToTheNextPort) {
  startProgram();
  stopServer("127.0.0.1", 2816);
  std::unique_ptr<PortHolder> taken;
  ASSERT_TRUE(waitFor([&] {
    taken = std::make_unique<PortHolder>("127.0.0.1", 2816);
    return taken->ok();
  }, 5s));
  ASSERT_TRUE(prog_.choose(SIGUSR2, "Reiniciar o Servidor"));
  ASSERT_TRUE(waitEvents(3));
  EXPECT_EQ(events(), (Events{kStarted, kStopped, kRestarted}));
  EXPECT_EQ(tryLogin("127.0.0.1", 2817, "tovik"), LoginResult::Accepted);
  exitProgram();
}

TEST_F(ProgramTest, RestartFailingOnElevenPortsLogsReportsAndEnds) {
  startProgram();
  stopServer("127.0.0.1", 2816);
  std::vector<std::unique_ptr<PortHolder>> taken;
  ASSERT_TRUE(waitFor([&] {
    taken.clear();
    taken.push_back(std::make_unique<PortHolder>("127.0.0.1", 2816));
    return taken.back()->ok();
  }, 5s));
  for (int port = 2817; port <= 2826; ++port) {
    taken.push_back(std::make_unique<PortHolder>("127.0.0.1", port));
    ASSERT_TRUE(taken.back()->ok()) << port;
  }
  prog_.signal(SIGUSR2);
  const auto code = prog_.waitExit(15s);
  ASSERT_TRUE(code.has_value()) << "the program did not end";
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(events(),
            (Events{kStarted, kStopped, ": ERRO NA INICIALIZACAO DO ZIRAZOVA REDIR"}));
  EXPECT_NE(prog_.stderrText().find(cannotStart() + "127.0.0.1:2826\n"), std::string::npos)
      << prog_.stderrText();
}

// The interface's address changes while the server runs: within one period the server
// listens on the new address, the settings say so and the log has the three lines.
TEST_F(ProgramTest, AddressChangeMovesTheServerWithinOnePeriod) {
  Veth veth("198.18.0.1/24");
  ASSERT_TRUE(veth.ok());
  startProgram();
  EXPECT_EQ(tryLogin("198.18.0.1", 2816, "tovik"), LoginResult::Accepted);

  ASSERT_TRUE(veth.moveTo("198.18.1.1/24"));
  ASSERT_TRUE(waitEvents(4, 8s)) << "no move within one period";
  EXPECT_EQ(events(), (Events{kStarted, ": ZIRAZOVA REDIR PARADO POR TROCA DE IP 198.18.0.1",
                              kStopped, ": ZIRAZOVA REDIR REINICIADO COM IP 198.18.1.1"}));
  // The settings are rewritten right after the last of the three lines.
  EXPECT_TRUE(waitFor([&] { return readFile(iniPath()) == firstSettings("198.18.1.1"); }, 3s))
      << readFile(iniPath());
  EXPECT_EQ(tryLogin("198.18.1.1", 2816, "tovik"), LoginResult::Accepted);
  exitProgram();
}

}  // namespace
}  // namespace zr::apptest
