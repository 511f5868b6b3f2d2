/*
 * Tests the settings round trip on real files in a temp folder. It covers a first write from
 * defaults, rewrites after loading several original texts, loading with present, missing and
 * miscased keys, port parsing, and the process settings that CONFIG makes and new threads inherit.
 */
#include "app/settings.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>

#include "runtime/runtime.h"

namespace zr::app {
namespace {

namespace fs = std::filesystem;

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zr_app_ini_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Only the file name is set; the other fields keep AppState's defaults, which appear in the
    // expected first file as Port=2816, Path=\DB and an empty Servidor.
    st_.CFILEINI = (dir_ / "NETIOSERVER.INI").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string fileBytes() const {
    std::ifstream in(st_.CFILEINI, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
  AppState st_;
};

TEST_F(SettingsFile, FirstStartWritesTheTenLines) {
  st_.C_ADDR = "192.168.0.10";
  ASSERT_TRUE(writeFirstSettings(st_));
  // Lines end in CRLF, the main section has no header and puts spaces around '=', and the config
  // keys come out in the writer's order (Path before Port), not the order s_configSection assigns
  // them.
  EXPECT_EQ(fileBytes(),
            "--- Inicio ---\r\n"
            "Ver = Versao 2.0\r\n"
            "Desc = Zirazova - RedIR - 2011\r\n"
            "\r\n"
            "[CONFIGURACAO]\r\n"
            "Path=\\DB\r\n"
            "Port=2816\r\n"
            "Addres=192.168.0.10\r\n"
            "Servidor=\r\n"
            "--- Fim ---\r\n");
}

// The rewrite keeps Password only when the file held it at start (between Addres and
// Servidor), and drops whatever else a person added.
TEST_F(SettingsFile, RewriteKeepsPasswordOnlyWhenTheFileHeldIt) {
  struct Case {
    const char* name;
    const char* original;
    const char* expected;
  };
  // Each original is read into HREAD, loaded and rewritten. Extra and the OUTRA section vanish
  // because only HREAD held them, never HWRITE.
  const Case cases[] = {
      {"with password",
       "[CONFIGURACAO]\nPort=2817\nPath=\\DB\nAddres=10.1.1.1\nServidor=LOJA1\n"
       "Password=segredo\nExtra=1\n[OUTRA]\nx=y\n",
       "--- Inicio ---\r\nVer = Versao 2.0\r\nDesc = Zirazova - RedIR - 2011\r\n\r\n"
       "[CONFIGURACAO]\r\nPath=\\DB\r\nPort=2817\r\nAddres=10.1.1.1\r\n"
       "Password=segredo\r\nServidor=LOJA1\r\n--- Fim ---\r\n"},
      {"without password",
       "[CONFIGURACAO]\nPort=2816\nPath=\\DB\nAddres=10.1.1.1\nServidor=\n",
       "--- Inicio ---\r\nVer = Versao 2.0\r\nDesc = Zirazova - RedIR - 2011\r\n\r\n"
       "[CONFIGURACAO]\r\nPath=\\DB\r\nPort=2816\r\nAddres=10.1.1.1\r\n"
       "Servidor=\r\n--- Fim ---\r\n"},
      {"empty password kept as it was",
       "[CONFIGURACAO]\nPort=2816\nPath=\\DB\nAddres=10.1.1.1\nServidor=\nPassword=\n",
       "--- Inicio ---\r\nVer = Versao 2.0\r\nDesc = Zirazova - RedIR - 2011\r\n\r\n"
       "[CONFIGURACAO]\r\nPath=\\DB\r\nPort=2816\r\nAddres=10.1.1.1\r\n"
       "Password=\r\nServidor=\r\n--- Fim ---\r\n"},
  };
  for (const Case& c : cases) {
    // A fresh state for each case, so passwordFromFile and HWRITE from an earlier case cannot
    // carry over.
    AppState st;
    st.CFILEINI = st_.CFILEINI;
    st.HREAD = ini::iniReadStr(c.original);
    loadSettings(st);
    ASSERT_TRUE(ATUALIZAINI(st)) << c.name;
    EXPECT_EQ(fileBytes(), c.expected) << c.name;
    // A second rewrite (later ticks) gives the same file.
    ASSERT_TRUE(ATUALIZAINI(st)) << c.name;
    EXPECT_EQ(fileBytes(), c.expected) << c.name;
  }
}

TEST(Settings, LoadTakesPresentKeysAndKeepsDefaultsForMissingOnes) {
  struct Case {
    const char* text;
    const char* port;
    const char* path;
    const char* addr;
    const char* srvn;
    const char* password;
    bool passwordFromFile;
  };
  const Case cases[] = {
      {"", "2816", "\\DB", "198.18.0.9", "", "tovik", false},
      {"[OUTRA]\nPort=1\n", "2816", "\\DB", "198.18.0.9", "", "tovik", false},
      {"[CONFIGURACAO]\nPort=2817\n", "2817", "\\DB", "198.18.0.9", "", "tovik", false},
      {"[CONFIGURACAO]\nPort=2817\nPath=\\X\nAddres=\nServidor=LOJA1\nPassword=abc\n", "2817",
       "\\X", "", "LOJA1", "abc", true},
      {"[CONFIGURACAO]\nport=9\npassword=abc\n", "2816", "\\DB", "198.18.0.9", "", "tovik",
       false},  // keys are case-sensitive
  };
  for (const Case& c : cases) {
    AppState st;
    st.C_ADDR = "198.18.0.9";
    st.HREAD = ini::iniReadStr(c.text);
    loadSettings(st);
    EXPECT_EQ(st.C_PORT, c.port) << c.text;
    EXPECT_EQ(st.C_PATH, c.path) << c.text;
    EXPECT_EQ(st.C_ADDR, c.addr) << c.text;
    EXPECT_EQ(st.C_SRVN, c.srvn) << c.text;
    EXPECT_EQ(st.Password, c.password) << c.text;
    EXPECT_EQ(st.passwordFromFile, c.passwordFromFile) << c.text;
  }
}

TEST(Settings, PortNumberReadsLeadingDigitsAfterBlanks) {
  // Parsing stops at the first non-digit, so "12.9" gives 12 and " -5" gives 0, while "0002816"
  // loses its leading zeros in the value.
  const std::pair<const char*, int> cases[] = {
      {"2816", 2816}, {"  2817", 2817}, {"2817abc", 2817}, {"12.9", 12},
      {"abc", 0},     {"", 0},          {" -5", 0},        {"0002816", 2816},
      {"99999999999999", INT_MAX},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(portNumber(text), value) << text;
}

TEST(Settings, ConfigSelectsProcessSettingsThatNewThreadsTakeOver) {
  CONFIG();
  const runtime::ThreadSettings& s = runtime::threadSettings();
  EXPECT_EQ(s.language, "PT");
  EXPECT_EQ(s.codePage, "PT850");
  EXPECT_EQ(s.dateFormat, "DD/MM/YY");
  EXPECT_TRUE(s.century);
  EXPECT_EQ(s.tableDriver, "DBFCDX");
  EXPECT_TRUE(s.optimize);

  // The promise carries the new thread's settings back, so the checks run on this thread once
  // get() has waited for them.
  std::promise<runtime::ThreadSettings> seen;
  auto got = seen.get_future();
  // The lambda reads threadSettings inside the started thread; the checks below expect startThread
  // to have passed CONFIG's choices on to it.
  ASSERT_TRUE(runtime::startThread([&seen] { seen.set_value(runtime::threadSettings()); }));
  const runtime::ThreadSettings t = got.get();
  EXPECT_EQ(t.codePage, "PT850");
  EXPECT_EQ(t.tableDriver, "DBFCDX");
  EXPECT_TRUE(t.century);
}

}  // namespace
}  // namespace zr::app
