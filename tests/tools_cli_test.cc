// The `netio` program against a real server on 127.0.0.1: every command's success and its
// error path, usage errors, the password rules, the progress bar on a terminal.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "client/rpc_client.h"
#include "fileio/fs.h"
#include "netio/rpc.h"
#include "tests/netio_rpc_util.h"
#include "tests/netio_test_util.h"
#include "tests/tools_run.h"
#include "tools/value_text.h"

namespace zr::tools::testing {
namespace {

using netio::RpcArg;
using netio::testing::Mode;
using netio::testing::Server;
using netio::testing::TempDir;
using netio::testing::fileExistsOnDisk;
using netio::testing::pattern;
using netio::testing::readFile;
using netio::testing::writeFile;
using serial::Value;

// The password the shared test server keys its streams with.
const char kPassword[] = "s3cret-pass";

// Each test gets its own server, in encrypted mode with RpcArg::flag(true), and an empty local
// folder; CliRpc below builds a server with the flag false and gets ERR_RPC_DISABLED.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override { netio::testing::setUpRpcTests(); }

  // Builds the child's whole environment: PATH and, unless the password is empty, NETIO_PASSWORD.
  // An empty argument leaves the variable out, which is how tests run the program with no password
  // at all.
  std::map<std::string, std::string> env(const std::string& password = kPassword) const {
    std::map<std::string, std::string> e{{"PATH", "/usr/bin:/bin"}};
    if (!password.empty()) e["NETIO_PASSWORD"] = password;
    return e;
  }
  // Puts --port with this fixture's server port ahead of the command, so every run reaches this
  // test's server.
  std::vector<std::string> argv(std::initializer_list<std::string> rest) const {
    std::vector<std::string> a{"--port", std::to_string(server_.port())};
    a.insert(a.end(), rest);
    return a;
  }
  // Uses the default RunOptions apart from env and input: stderr is a pipe, so no progress bar is
  // drawn, and the child is killed after 20 s.
  RunResult run(std::initializer_list<std::string> rest, const std::string& input = "") {
    RunOptions o;
    o.env = env();
    o.input = input;
    return runProgram(NETIO_CLI, argv(rest), o);
  }
  // The on-disk path of a file under the server's root folder, so tests can check the server's
  // side without going through the protocol.
  std::string remote(const std::string& name) const { return server_.root().file(name); }

  Server server_{Mode::Encrypted, RpcArg::flag(true)};
  TempDir local_;
};

TEST_F(CliTest, FileCommandsMoveRealBytes) {
  // More than one transfer chunk, with every byte value in it.
  const std::string data = pattern(600 * 1024 + 7, 3);
  writeFile(local_.file("up.bin"), data);

  RunResult put = run({"put", local_.file("up.bin"), "up.bin"});
  ASSERT_EQ(put.status, 0) << put.err;
  EXPECT_EQ(readFile(remote("up.bin")), data);
  EXPECT_EQ(put.err, "");  // no progress bar when stderr is not a terminal

  RunResult size = run({"size", "up.bin"});
  EXPECT_EQ(size.status, 0) << size.err;
  EXPECT_EQ(size.out, std::to_string(data.size()) + "\n");

  RunResult cat = run({"cat", "up.bin"});
  EXPECT_EQ(cat.status, 0) << cat.err;
  // EXPECT_TRUE on == keeps a failure from printing both 600 KiB strings, as EXPECT_EQ would.
  EXPECT_TRUE(cat.out == data);

  RunResult get = run({"get", "up.bin", local_.file("down.bin")});
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_TRUE(readFile(local_.file("down.bin")) == data);

  RunResult exists = run({"exists", "up.bin"});
  EXPECT_EQ(exists.status, 0) << exists.err;

  // mv is checked on both sides: the old name is gone and the new one has the same bytes.
  RunResult mv = run({"mv", "up.bin", "moved.bin"});
  EXPECT_EQ(mv.status, 0) << mv.err;
  EXPECT_FALSE(fileExistsOnDisk(remote("up.bin")));
  EXPECT_TRUE(readFile(remote("moved.bin")) == data);

  RunResult rm = run({"rm", "moved.bin"});
  EXPECT_EQ(rm.status, 0) << rm.err;
  EXPECT_FALSE(fileExistsOnDisk(remote("moved.bin")));
}

TEST_F(CliTest, PutReplacesAnExistingFileAndReadsStandardInput) {
  writeFile(remote("t.txt"), std::string(5000, 'x'));
  // "-" as the local source reads standard input. The 6-byte input replacing a 5000-byte file
  // shows that put truncates rather than overwriting in place.
  RunResult put = run({"put", "-", "t.txt"}, "short\n");
  ASSERT_EQ(put.status, 0) << put.err;
  EXPECT_EQ(readFile(remote("t.txt")), "short\n");
  // An empty file travels too.
  writeFile(local_.file("empty"), "");
  ASSERT_EQ(run({"put", local_.file("empty"), "t.txt"}).status, 0);
  EXPECT_TRUE(fileExistsOnDisk(remote("t.txt")));
  EXPECT_EQ(readFile(remote("t.txt")), "");
  // "-" as the local target writes to standard output; an empty remote file gives empty output and
  // status 0.
  RunResult get = run({"get", "t.txt", "-"});
  EXPECT_EQ(get.status, 0);
  EXPECT_EQ(get.out, "");
}

TEST_F(CliTest, FailuresNameTheCodeAndLeaveNoPartialFile) {
  writeFile(local_.file("have.txt"), "abc");
  writeFile(local_.file("kept.txt"), "old contents");
  struct Case {
    std::vector<std::string> args;
    std::string message;  // part of stderr
  };
  // Most messages are "code NAME", e.g. "2 FSERR_FILE_NOT_FOUND", while exists reports a missing
  // file in words. The ".." paths are refused with ERR_BAD_PATH, and a missing local source fails
  // with the system's text before anything is sent.
  const Case cases[] = {
      {{"exists", "missing.dbf"}, "missing.dbf does not exist"},
      {{"rm", "missing.dbf"}, "2 FSERR_FILE_NOT_FOUND"},
      {{"mv", "missing.dbf", "other.dbf"}, "2 FSERR_FILE_NOT_FOUND"},
      {{"size", "missing.dbf"}, "2 FSERR_FILE_NOT_FOUND"},
      {{"cat", "missing.dbf"}, "2 FSERR_FILE_NOT_FOUND"},
      {{"lock-test", "missing.dbf", "0", "1"}, "2 FSERR_FILE_NOT_FOUND"},
      {{"get", "missing.dbf", local_.file("kept.txt")}, "2 FSERR_FILE_NOT_FOUND"},
      {{"get", "nodir/missing.dbf", local_.file("new.txt")}, "FSERR_PATH_NOT_FOUND"},
      {{"put", local_.file("have.txt"), "nodir/x.txt"}, "3 FSERR_PATH_NOT_FOUND"},
      {{"put", local_.file("have.txt"), "../escape.txt"}, "65283 ERR_BAD_PATH"},
      {{"exists", "../../etc/passwd"}, "ERR_BAD_PATH"},
      {{"put", local_.file("absent.txt"), "x.txt"}, "No such file or directory"},
      {{"call", "NO_SUCH_PROC"}, "ERR_NO_SUCH_PROCEDURE"},
      {{"call", "T_FAIL"}, "ERR_PROC_FAILED"},
  };
  for (const Case& c : cases) {
    // argv() takes an initializer_list, so it is called empty and the case's vector is appended
    // after the port.
    std::vector<std::string> a = argv({});
    a.insert(a.end(), c.args.begin(), c.args.end());
    RunOptions o;
    o.env = env();
    RunResult r = runProgram(NETIO_CLI, a, o);
    EXPECT_EQ(r.status, 1) << c.args[0] << " " << c.args[1] << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args[0] << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.args[0];
  }
  // The failed get must not have truncated or replaced an existing local target.
  EXPECT_EQ(readFile(local_.file("kept.txt")), "old contents");
  EXPECT_FALSE(fileExistsOnDisk(local_.file("new.txt")));
  EXPECT_FALSE(fileExistsOnDisk(server_.root().path() + "../escape.txt"));
  // No temporary file was left beside the targets.
  int entries = 0;
  // Exactly 2 entries, have.txt and kept.txt: a new.txt or a leftover temporary file from any
  // failed get would raise the count.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(local_.path())) ++entries;
  EXPECT_EQ(entries, 2);
}

TEST_F(CliTest, UsageErrorsExitWithStatusTwo) {
  // Every case must exit 2 and print a "netio: " message. A password passed with --password is
  // refused and never echoed.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"get"},
      {"mv", "a"},
      {"size", "a", "b"},
      {"ping", "extra"},
      {"--port", "notaport", "ping"},
      {"--port", "70000", "ping"},
      {"--level", "12", "ping"},
      {"--bogus", "ping"},
      {"--password", "hunter2", "ping"},
      {"--password-file", "/nonexistent/pw", "ping"},
      {"lock-test", "f", "-1", "1"},
      {"lock-test", "f", "0", "zero"},
      {"call", "T_ARGS", "[1,"},
      {"call", "T_ARGS", "2026-02-30"},
  };
  for (const auto& c : cases) {
    RunOptions o;
    o.env = env();
    RunResult r = runProgram(NETIO_CLI, c, o);
    std::string shown = c.empty() ? "(none)" : c[0];
    EXPECT_EQ(r.status, 2) << shown << ": " << r.err;
    EXPECT_NE(r.err.find("netio: "), std::string::npos) << shown;
    EXPECT_EQ(r.err.find("hunter2"), std::string::npos);
  }
  // --help and --version need no server or password, so they run without options or environment.
  RunResult help = runProgram(NETIO_CLI, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: netio"), std::string::npos);
  EXPECT_NE(help.out.find("lock-test REMOTE START LEN"), std::string::npos);
  RunResult version = runProgram(NETIO_CLI, {"--version"});
  EXPECT_EQ(version.status, 0);
  // rfind with position 0 is a starts-with check: the output must begin with "netio ".
  EXPECT_EQ(version.out.rfind("netio ", 0), 0u);
}

TEST_F(CliTest, PasswordComesFromTheEnvironmentOrAFileAndIsNeverShown) {
  RunResult ok = run({"ping"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_NE(ok.out.find("round trip"), std::string::npos);

  // The file ends in "\r\n"; logging in with it shows that the line ending is stripped from the
  // password.
  writeFile(local_.file("pw"), std::string(kPassword) + "\r\n");
  RunOptions o;
  o.env = env("");  // nothing in the environment
  std::vector<std::string> a{"--password-file", local_.file("pw"), "--port",
                             std::to_string(server_.port()), "exists", "nothing"};
  RunResult fromFile = runProgram(NETIO_CLI, a, o);
  EXPECT_EQ(fromFile.status, 1);  // logged in; the file is missing
  EXPECT_NE(fromFile.err.find("nothing does not exist"), std::string::npos) << fromFile.err;

  // Wrong password, and none at all: the server drops the login.
  for (const std::string& pw : {std::string("wrong-guess"), std::string()}) {
    o.env = env(pw);
    // The client's own --timeout of 3 s ends the attempt. The 15 s runner timeout only stops a
    // child that hangs.
    o.timeoutMs = 15000;
    RunResult bad = runProgram(NETIO_CLI, argv({"--timeout", "3000", "ping"}), o);
    EXPECT_EQ(bad.status, 1) << pw;
    EXPECT_NE(bad.err.find("login"), std::string::npos) << bad.err;
    EXPECT_NE(bad.err.find("wrong password"), std::string::npos) << bad.err;
    if (!pw.empty()) {
      EXPECT_EQ(bad.err.find(pw), std::string::npos);
    }
    EXPECT_EQ(bad.out, "");
  }
}

// No fixture: a plain server is opened only to take a free port, then released so nothing listens
// there.
TEST(CliConnection, RefusedConnectionIsAnOperationFailure) {
  // A port that was just free: bind, note it, close.
  Server gone{Mode::Plain};
  int port = gone.port();
  gone.release();
  RunOptions o;
  o.env = {{"PATH", "/usr/bin:/bin"}};
  bool refused = false;
  RunResult r;
  // The listener closes within about a second once stopped.
  for (int i = 0; i < 30 && !refused; ++i) {
    r = runProgram(NETIO_CLI, {"--port", std::to_string(port), "--timeout", "500", "ping"}, o);
    refused = r.err.find("cannot connect") != std::string::npos;
    if (!refused) ::usleep(100000);
  }
  EXPECT_TRUE(refused) << r.err;
  EXPECT_EQ(r.status, 1);
}

TEST_F(CliTest, LockTestSeesALockHeldByAnotherConnection) {
  writeFile(remote("locked.dbf"), std::string(1000, 'r'));
  // The lock is taken through a separate client connection in this process, so the lock-test run
  // in the child sees it as another connection's lock.
  std::unique_ptr<client::Client> holder = server_.connect();
  client::OpenResult f =
      holder->open("locked.dbf", fileio::OPEN_READWRITE | fileio::SHARE_DENYNONE);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(holder->lock(f.file, 100, 10, fileio::LOCK_ACQUIRE).ok());
  // The held range is start 100, length 10, covering bytes 100..109. 105+1 lies inside it. 90+20
  // covers 90..109 and overlaps it. 0+100 ends at 99 and 110+50 starts at 110, so both are free.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"105", "1"}, "locked\n"},
      {{"90", "20"}, "locked\n"},
      {{"0", "100"}, "free\n"},
      {{"110", "50"}, "free\n"},
  };
  for (const auto& [range, expect] : cases) {
    RunResult r = run({"lock-test", "locked.dbf", range[0], range[1]});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expect) << range[0] << "+" << range[1];
  }
}

TEST_F(CliTest, CallPassesTypedArgumentsAndPrintsTheTypedResult) {
  // Each argument is parsed as a typed value: number, bool, nil, quoted string, date, array or
  // map. "plain word" comes back as a string, and -3.50 keeps its two decimals in the echoed
  // array.
  RunResult r = run({"call", "t_args", "12", "-3.50", "true", "nil", "\"quoted \\\"x\\\"\"",
                     "plain word", "2026-12-15", "[1, [2]]", "{\"k\": 1999-01-31}"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "[12, -3.50, true, nil, \"quoted \\\"x\\\"\", \"plain word\", 2026-12-15, "
            "[1, [2]], {\"k\": 1999-01-31}]\n");
  // The printed text reads back as the value the server returned.
  std::optional<Value> back = parseValue(r.out.substr(0, r.out.size() - 1));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), 9u);
  EXPECT_EQ(back->at(6).julianDay(), julianFromDate(2026, 12, 15));

  // The expected output is the argument count: three words give "3".
  RunResult count = run({"call", "T_COUNT", "a", "b", "c"});
  EXPECT_EQ(count.status, 0) << count.err;
  EXPECT_EQ(count.out, "3\n");
}

TEST(CliRpc, CallOnAServerWithoutProcedureCalls) {
  netio::testing::setUpRpcTests();
  Server off{Mode::Compressed, RpcArg::flag(false)};
  RunOptions o;
  o.env = {{"PATH", "/usr/bin:/bin"}};
  RunResult r =
      runProgram(NETIO_CLI, {"--port", std::to_string(off.port()), "--level", "6", "call", "T_COUNT"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("65291 ERR_RPC_DISABLED"), std::string::npos) << r.err;
}

TEST_F(CliTest, StreamPrintsPushedValuesUntilInterrupted) {
  // Unlike runProgram, Child keeps the stream command running so values can be read as they
  // arrive.
  Child child(NETIO_CLI, argv({"stream", "T_STREAM", "[1, \"two\", [3]]"}), env());
  std::string line;
  std::vector<std::string> lines;
  while (lines.size() < 3 && child.readLine(line, 5000)) lines.push_back(line);
  ASSERT_EQ(lines, (std::vector<std::string>{"1", "\"two\"", "[3]"})) << child.err();

  // Values pushed later, while the command waits, are printed too.
  netio::Handle h;
  {
    // probe() is shared with the server side, so its stream connection handle is read under the
    // probe's mutex.
    std::lock_guard lock(netio::testing::probe().mutex);
    h = netio::testing::probe().streamConnection;
  }
  // Pushes a date on the same stream after the initial values; the child prints it in its date
  // form.
  ASSERT_TRUE(netio::NETIO_SRVSENDITEM(h, 1, Value::date(julianFromDate(2030, 1, 2))));
  ASSERT_TRUE(child.readLine(line, 5000));
  EXPECT_EQ(line, "2030-01-02");

  // SIGINT ends the stream command, and it must then exit with status 0 within 5 s.
  child.signal(SIGINT);
  EXPECT_EQ(child.wait(5000), 0) << child.err();
}

TEST_F(CliTest, ProgressBarAppearsOnlyOnATerminal) {
  const std::string data = pattern(300 * 1024, 9);
  writeFile(remote("big.bin"), data);
  RunOptions o;
  o.env = env();
  // stderr becomes a pseudo-terminal, the one case where the progress bar is drawn.
  o.stderrTerminal = true;
  RunResult r = runProgram(NETIO_CLI, argv({"get", "big.bin", local_.file("big.bin")}), o);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(readFile(local_.file("big.bin")) == data);
  EXPECT_NE(r.err.find("100%"), std::string::npos) << r.err;
  // 300 * 1024 = 307200 bytes, shown as "300.0 KiB" for both the done and total amounts.
  EXPECT_NE(r.err.find("300.0 KiB / 300.0 KiB"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("/s"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(kPassword), std::string::npos);
}

}  // namespace
}  // namespace zr::tools::testing
