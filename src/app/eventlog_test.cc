/*
 * Tests the log helpers against files in a fresh temporary folder for each fixture test, which
 * TearDown removes afterwards. The tests cover creating and appending, the refusal of a folder or
 * a missing parent folder, the stamp format under UTC, the order and stderr echo of events, and a
 * failed write that stays silent.
 */
#include "app/eventlog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

namespace zr::app {
namespace {

namespace fs = std::filesystem;

class EventLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so tmpl holds the new folder's path after the call.
    char tmpl[] = "/tmp/zr_app_log_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void write(const std::string& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }
  fs::path dir_;
};

TEST_F(EventLog, StrfileCreatesOrAppendsAfterTheLastByte) {
  const std::string p = path("SERVIDOR.LOG");
  EXPECT_EQ(STRFILE("first\r\n", p), 7u);
  EXPECT_EQ(read(p), "first\r\n");

  // An existing file keeps its bytes, also a last line without a line end.
  write(p, "old line without end");
  // Bytes outside ASCII must land as they are, with no conversion.
  const std::string cp1252 = "n\xE3o j\xE1\r\n";
  EXPECT_EQ(STRFILE(cp1252, p), cp1252.size());
  EXPECT_EQ(read(p), "old line without end" + cp1252);
}

TEST_F(EventLog, StrfileWritesNothingWhenTheFileCannotBeOpenedOrCreated) {
  fs::create_directory(dir_ / "adir");
  // A folder must give 0, and a missing parent folder must not be created by the write.
  EXPECT_EQ(STRFILE("x", path("adir")), 0u) << "a folder is no regular file";
  EXPECT_EQ(STRFILE("x", path("missing/SERVIDOR.LOG")), 0u);
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST(LogStamp, FormatsLocalDateAndTimeWithLeadingZeros) {
  // TZ is saved and restored afterwards, and tzset is called each time so that localtime_r reads
  // the value in force.
  const char* oldTz = std::getenv("TZ");
  const std::string saved = oldTz ? oldTz : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  struct Case {
    std::time_t t;
    const char* text;
  };
  // Epoch seconds of the instants, computed independently of the formatter.
  const Case cases[] = {
      {1323853533, "14/12/2011 09:05:33"},
      {946684800, "01/01/2000 00:00:00"},
      {946684799, "31/12/1999 23:59:59"},
      {1709208000, "29/02/2024 12:00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(logStamp(c.t), c.text) << c.t;
  if (oldTz) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
}

// Two events within one second both land, in order, each as "DD/MM/YYYY HH:MM:SS: TEXT"
// CR LF; with the echo on the same lines reach stderr, one per line.
TEST_F(EventLog, EventsAppendDatedLinesInOrderAndEchoToStderr) {
  AppState st;
  st.CFILELOG = path("SERVIDOR.LOG");
  st.echoLog = true;

  const std::string errFile = path("stderr.txt");
  // stderr is sent to a file by duplicating it onto descriptor 2, so the raw write in the echo
  // lands there. savedErr puts the old descriptor back afterwards.
  const int errFd = ::open(errFile.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(errFd, 0);
  const int savedErr = ::dup(2);
  ::dup2(errFd, 2);
  logEvent(st, kEvtStarted);
  logEvent(st, std::string(kEvtStopped) + kEvtExitSuffix);
  ::dup2(savedErr, 2);
  ::close(savedErr);
  ::close(errFd);

  const std::string log = read(st.CFILELOG);
  // The stamps are captured rather than fixed, since the two events may fall in different seconds.
  // The echo is then checked against those same stamps, ending in LF instead of CR LF.
  const std::regex whole(
      R"((\d\d/\d\d/\d{4} \d\d:\d\d:\d\d): ZIRAZOVA REDIR INICIADO\r\n)"
      R"((\d\d/\d\d/\d{4} \d\d:\d\d:\d\d): ZIRAZOVA REDIR PARADO \(SAIDA\)\r\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(log, m, whole)) << log;
  const std::string echoed = read(errFile);
  EXPECT_EQ(echoed, m[1].str() + ": ZIRAZOVA REDIR INICIADO\n" + m[2].str() +
                        ": ZIRAZOVA REDIR PARADO (SAIDA)\n");
}

TEST_F(EventLog, AFailedLogWriteIsSilent) {
  AppState st;
  st.CFILELOG = path("no/such/folder/SERVIDOR.LOG");
  logEvent(st, kEvtStarted);  // must neither crash nor create anything
  EXPECT_FALSE(fs::exists(dir_ / "no"));
}

}  // namespace
}  // namespace zr::app
