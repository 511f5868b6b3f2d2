// The client procedures called by a client over 127.0.0.1, through the encrypted stream,
// with the data folder DB in a temporary working folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <barrier>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/rpc_client.h"
#include "fileio/fs.h"
#include "netio/rpc.h"
#include "procs/host_address.h"
#include "procs/procedures.h"
#include "procs/tempnames.h"
#include "runtime/runtime.h"
#include "serial/procs_registry.h"
#include "tests/netio_test_util.h"

namespace zr::procs {
namespace {

namespace fs = std::filesystem;
using client::CallResult;
using netio::testing::Mode;
using netio::testing::Server;
using serial::Value;

Value str(std::string_view s) { return Value::string(s); }

// The six digits of `text` when it is exactly head + six digits + tail, else "".
std::string digitsIn(std::string_view text, std::string_view head, std::string_view tail) {
  if (text.size() != head.size() + 6 + tail.size() || !text.starts_with(head) ||
      !text.ends_with(tail))
    return {};
  const std::string_view digits = text.substr(head.size(), 6);
  if (!std::all_of(digits.begin(), digits.end(), ::isdigit)) return {};
  return std::string(digits);
}
Value num(int64_t n) { return Value::integer(n); }
Value row(const char* name, const char* type, int64_t len, int64_t dec) {
  return Value::array({str(name), str(type), num(len), num(dec)});
}

void registerOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    netio::rpcInstall();
    registerClientProcedures();
    // Lets a test give the generator of a connection's thread a known sequence.
    serial::procRegister("T_PROCS_SEED", [](std::span<Value> a) -> serial::ProcOutcome {
      tempNameSeed(static_cast<uint64_t>(a.empty() ? 0 : a[0].asInteger()));
      return Value::logical(true);
    });
  });
}

class ProcsOverNetio : public testing::Test {
 protected:
  void SetUp() override {
    registerOnce();
    saved_ = runtime::threadSettings();
    // What start-up selects; connection threads take these over.
    runtime::threadSettings().language = "PT";
    runtime::threadSettings().tableDriver = "DBFCDX";
    char tmpl[] = "/tmp/procs_calls_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    oldCwd_ = fs::current_path();
    fs::current_path(dir_);
    fs::create_directory("DB");
    server_ = std::make_unique<Server>(Mode::Encrypted, netio::RpcArg::flag(true));
    client_ = server_->connect();
    ASSERT_TRUE(client_);
  }
  void TearDown() override {
    client_.reset();
    server_.reset();
    fs::current_path(oldCwd_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
    runtime::threadSettings() = saved_;
  }

  CallResult call(std::string_view name, std::vector<Value> args = {}) {
    return client::funcCall(*client_, name, args);
  }
  // The result of a call that must succeed.
  Value ok(std::string_view name, std::vector<Value> args = {}) {
    CallResult r = call(name, std::move(args));
    EXPECT_EQ(r.error, 0) << name;
    return r.value;
  }

  // Every file and folder under DB, relative to it, sorted.
  static std::vector<std::string> listDB() {
    std::vector<std::string> out;
    if (!fs::exists("DB")) return out;
    for (const auto& e : fs::recursive_directory_iterator("DB"))
      out.push_back(fs::relative(e.path(), "DB").string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Sets the last-write time to hh:mm local time, `daysAgo` calendar days before today.
  static void setAge(const std::string& path, int daysAgo, int hour, int minute) {
    std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    t.tm_mday -= daysAgo;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = 0;
    t.tm_isdst = -1;
    const std::time_t when = std::mktime(&t);
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }

  runtime::ThreadSettings saved_;
  fs::path dir_, oldCwd_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<client::Client> client_;
};

// ---- name reservation ---------------------------------------------------------------

TEST_F(ProcsOverNetio, ReservationsReturnTheirShapesAndLeaveEmptyFiles) {
  struct Case {
    const char* proc;
    std::vector<Value> args;
    const char* head;    // the result: head + six digits + tail
    const char* tail;
    const char* onDisk;  // the file in DB, from the digits: %s
  };
  const Case cases[] = {
      {"SYS", {}, "DB\\XT", "", "XT%s"},
      {"SYS", {str(".TMP"), str("AB")}, "DB\\AB", ".TMP", "AB%s.TMP"},
      {"sys", {Value(), str("ZZ")}, "DB\\ZZ", "", "ZZ%s"},
      {"SYS2", {str(".DBF")}, "XT", "", "XT%s.DBF"},
      {"SYS2", {str(".TMP"), str("Q")}, "Q", "", "Q%s.TMP"},
      {"SYSTXT", {str(".TXT")}, "DB\\TX", ".TXT", "TX%s.TXT"},
      {"SYSTXT", {str(".TXT"), str("AB")}, "DB\\TX", ".TXT", "TX%s.TXT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proc);
    const Value v = ok(c.proc, c.args);
    ASSERT_TRUE(v.isString());
    const std::string digits = digitsIn(v.asString(), c.head, c.tail);
    ASSERT_FALSE(digits.empty()) << v.asString();
    char file[64];
    std::snprintf(file, sizeof file, c.onDisk, digits.c_str());
    EXPECT_TRUE(fs::is_regular_file(fs::path("DB") / file)) << file;
    EXPECT_EQ(fs::file_size(fs::path("DB") / file), 0u) << file;
  }
  EXPECT_EQ(listDB().size(), std::size(cases));
}

TEST_F(ProcsOverNetio, ReservationsRefuseOrFailWithoutLeavingFiles) {
  // A prefix or suffix that leaves DB gives "" and reserves nothing.
  const std::vector<std::vector<Value>> refused = {
      {str("..\\X")}, {str(""), str("C:")}, {str(".DBF"), str("SUB/")}, {str("\\")}};
  for (const auto& args : refused) {
    EXPECT_EQ(ok("SYS", args), str(""));
    EXPECT_EQ(ok("SYS2", args), str(""));
  }
  EXPECT_EQ(ok("SYSTXT", {str("/../X")}), str(""));

  // Arguments of the wrong kind, a missing SYSTXT suffix, a name no file may have: the call
  // fails and the connection goes on.
  const std::vector<std::pair<const char*, std::vector<Value>>> failing = {
      {"SYS", {num(1)}},
      {"SYS2", {str(".DBF"), Value::logical(true)}},
      {"SYSTXT", {}},
      {"SYSTXT", {num(5)}},
      {"SYS", {str(".T"), str("*")}},
  };
  for (const auto& [proc, args] : failing)
    EXPECT_EQ(call(proc, args).error, netio::ERR_PROC_FAILED) << proc;
  EXPECT_TRUE(listDB().empty());
  EXPECT_TRUE(ok("SYS").isString());
}

TEST_F(ProcsOverNetio, MissingDataFolderFailsTheReservationVisibly) {
  fs::remove("DB");
  for (const char* proc : {"SYS", "SYS2", "SYSTXT"}) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(call(proc, {str(".X")}).error, netio::ERR_PROC_FAILED) << proc;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  }
  EXPECT_EQ(call("CRIATEMP", {Value::array({row("A", "C", 1, 0)})}).error, netio::ERR_PROC_FAILED);
  EXPECT_FALSE(fs::exists("DB"));
}

// Both connections' threads draw the very same numbers at the same time; the exclusive
// reservation must still hand every name to one caller only.
TEST_F(ProcsOverNetio, TwoClientsReservingAtOnceNeverGetTheSameName) {
  constexpr int kEach = 100;
  auto second = server_->connect();
  client::Client* clients[2] = {client_.get(), second.get()};
  std::vector<std::string> got[2];
  std::barrier start(2);
  auto run = [&](int who) {
    client::Client& c = *clients[who];
    const std::vector<Value> seed = {num(4242)};
    if (client::funcCall(c, "T_PROCS_SEED", seed).error != 0) ADD_FAILURE() << "seed";
    start.arrive_and_wait();
    const std::vector<Value> args = {str(".DBF")};
    for (int i = 0; i < kEach; ++i) {
      CallResult r = client::funcCall(c, "SYS2", args);
      if (r.error != 0) {
        ADD_FAILURE() << "SYS2 failed: " << r.error;
        return;
      }
      got[who].emplace_back(r.value.asString());
    }
  };
  std::thread t0(run, 0), t1(run, 1);
  t0.join();
  t1.join();
  std::set<std::string> all(got[0].begin(), got[0].end());
  all.insert(got[1].begin(), got[1].end());
  EXPECT_EQ(all.size(), size_t(2 * kEach));
  EXPECT_EQ(listDB().size(), size_t(2 * kEach));
}

// ---- tables -------------------------------------------------------------------------

TEST_F(ProcsOverNetio, CriaTempTableReplacesItsReservation) {
  const Value v = ok("CRIATEMP", {Value::array({row("nome", "C", 30, 0)})});
  ASSERT_TRUE(v.isString());
  const std::string name(v.asString());
  ASSERT_FALSE(digitsIn(name, "XT", "").empty()) << name;
  // One file, not a table beside an empty reservation: XT...DBF and XT...dbf are one name.
  ASSERT_EQ(listDB(), std::vector<std::string>{name + ".DBF"});

  const std::string table = read("DB/" + name + ".DBF");
  ASSERT_EQ(table.size(), 67u);  // header, one descriptor, terminator, end-of-file mark
  EXPECT_EQ(uint8_t(table[0]), 0x03);
  EXPECT_EQ(table.substr(4, 4), std::string(4, '\0')) << "no records";
  EXPECT_EQ(uint8_t(table[8]) | uint8_t(table[9]) << 8, 66);
  EXPECT_EQ(uint8_t(table[10]) | uint8_t(table[11]) << 8, 31);
  EXPECT_EQ(table.substr(32, 11), std::string("NOME\0\0\0\0\0\0\0", 11));
  EXPECT_EQ(table[43], 'C');
  EXPECT_EQ(uint8_t(table[48]), 30);
  EXPECT_EQ(table.substr(64), std::string("\x0D\x00\x1A", 3));

  // A memo field brings its memo file along.
  const std::string memo(ok("CRIATEMP", {Value::array({row("OBS", "M", 10, 0)})}).asString());
  EXPECT_TRUE(fs::is_regular_file("DB/" + memo + ".DBF"));
  EXPECT_EQ(fs::file_size("DB/" + memo + ".fpt"), 1024u);
  EXPECT_EQ(listDB().size(), 3u);
}

TEST_F(ProcsOverNetio, CriaTempFailuresReachTheClient) {
  // Not an array: refused before anything is reserved.
  EXPECT_EQ(call("CRIATEMP", {str("NOME")}).error, netio::ERR_PROC_FAILED);
  EXPECT_EQ(call("CRIATEMP").error, netio::ERR_PROC_FAILED);
  EXPECT_TRUE(listDB().empty());

  // Bad field lists: the table is not made, the empty reservation stays.
  const std::vector<Value> bad = {
      Value::array({row("A", "X", 10, 0)}),                // unknown type
      Value::array({row("A", "N", 256, 0)}),               // numeric wider than 255
      Value::array({Value::array({str("A"), str("C")})}),  // short row
      Value::array({row("   ", "C", 10, 0)}),              // empty name once prepared
      Value::array({row("A", "C", 65535, 0)}),             // record longer than 65535
  };
  for (size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(call("CRIATEMP", {bad[i]}).error, netio::ERR_PROC_FAILED);
    ASSERT_EQ(listDB().size(), i + 1);
  }
  for (const std::string& f : listDB()) EXPECT_EQ(fs::file_size("DB/" + f), 0u) << f;
}

TEST_F(ProcsOverNetio, CriaEtiquetaCreatesTheLabelTableOnce) {
  EXPECT_EQ(ok("CRIAETIQUETA", {str("ETIQ.DBF")}), Value::logical(true));
  ASSERT_EQ(listDB(), std::vector<std::string>{"ETIQ.DBF"});
  EXPECT_EQ(fs::file_size("DB/ETIQ.DBF"), 131u);
  const std::string table = read("DB/ETIQ.DBF");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(table.substr(32 + 32 * i, 11), "C" + std::to_string(i + 1) + std::string(9, '\0'));
    EXPECT_EQ(table[43 + 32 * i], 'C');
    EXPECT_EQ(uint8_t(table[48 + 32 * i]), 57);
  }

  // Called again, it finds the table (in any letter case) and leaves it as it is.
  write("DB/ETIQ.DBF", table + "records");
  EXPECT_EQ(ok("CRIAETIQUETA", {str("etiq.dbf")}), Value::logical(true));
  EXPECT_EQ(read("DB/ETIQ.DBF"), table + "records");

  // Without extension the table is ETIQ2.dbf, and that is the name tested: true, and the
  // next call keeps the table instead of making it anew.
  EXPECT_EQ(ok("CRIAETIQUETA", {str("ETIQ2")}), Value::logical(true));
  ASSERT_TRUE(fs::is_regular_file("DB/ETIQ2.dbf"));
  write("DB/ETIQ2.dbf", read("DB/ETIQ2.dbf") + "records");
  EXPECT_EQ(ok("CRIAETIQUETA", {str("ETIQ2")}), Value::logical(true));
  EXPECT_EQ(fs::file_size("DB/ETIQ2.dbf"), 131u + 7);

  // Subfolders of DB are fine.
  fs::create_directory("DB/SUB");
  EXPECT_EQ(ok("CRIAETIQUETA", {str("SUB\\LBL.DBF")}), Value::logical(true));
  EXPECT_TRUE(fs::is_regular_file("DB/SUB/LBL.DBF"));
}

TEST_F(ProcsOverNetio, CriaEtiquetaRefusalsAndFailures) {
  for (const char* name : {"..\\ETIQ.DBF", "../ETIQ.DBF", "\\ETIQ.DBF", "C:ETIQ.DBF"})
    EXPECT_EQ(ok("CRIAETIQUETA", {str(name)}), Value::logical(false)) << name;
  EXPECT_FALSE(fs::exists("ETIQ.DBF"));
  EXPECT_TRUE(listDB().empty());

  EXPECT_EQ(call("CRIAETIQUETA", {num(1)}).error, netio::ERR_PROC_FAILED);
  EXPECT_EQ(call("CRIAETIQUETA", {str("E*.DBF")}).error, netio::ERR_PROC_FAILED);
  fs::remove("DB");
  EXPECT_EQ(call("CRIAETIQUETA", {str("ETIQ.DBF")}).error, netio::ERR_PROC_FAILED);
  EXPECT_FALSE(fs::exists("DB"));
}

// ---- cleaning up and existence ------------------------------------------------------

TEST_F(ProcsOverNetio, LimparTempDeletesByCalendarAge) {
  struct File {
    const char* name;
    int daysAgo, hour, minute;
    bool goes;  // with mask XT*.* and the default age of 10 days
  };
  const File files[] = {
      {"XT000001.DBF", 10, 23, 59, true},  // 10 days before today, however late that day
      {"XT000002.DBF", 9, 0, 1, false},    // 9 days before, however early
      {"XT000003", 40, 12, 0, true},
      {"xt000004.tmp", 30, 12, 0, true},
      {"XT000005.DBF", 0, 0, 0, false},
      {"OLD.CDX", 40, 12, 0, false},  // does not match the mask
  };
  for (const File& f : files) {
    write("DB/" + std::string(f.name), "x");
    setAge("DB/" + std::string(f.name), f.daysAgo, f.hour, f.minute);
  }
  EXPECT_EQ(ok("LIMPARTEMP", {str("XT*.*")}), Value::logical(true));
  for (const File& f : files) EXPECT_EQ(fs::exists("DB/" + std::string(f.name)), !f.goes) << f.name;

  // An age given as a number: 9 days takes XT000002 too.
  EXPECT_EQ(ok("LIMPARTEMP", {str("XT*.*"), num(9)}), Value::logical(true));
  EXPECT_FALSE(fs::exists("DB/XT000002.DBF"));
  EXPECT_TRUE(fs::exists("DB/XT000005.DBF"));
}

TEST_F(ProcsOverNetio, LimparTempAgeZeroDeletesWhatCanBeDeleted) {
  for (const char* f : {"DB/A.DBF", "DB/B.TXT", "DB/RO.DBF", "DB/OPEN.DBF", "DB/.HIDDEN"})
    write(f, "x");
  fs::create_directory("DB/DIR");
  fs::permissions("DB/RO.DBF", fs::perms::owner_read);
  std::string openName = "DB\\OPEN.DBF";
  fileio::FsHandle open =
      fileio::fsExtOpen(openName, {}, fileio::OPEN_READ | fileio::SHARE_DENYNONE);
  ASSERT_NE(open, fileio::FS_NO_HANDLE);

  EXPECT_EQ(ok("LIMPARTEMP", {str("*.*"), num(0)}), Value::logical(true));
  EXPECT_EQ(listDB(), (std::vector<std::string>{".HIDDEN", "DIR", "OPEN.DBF", "RO.DBF"}));
  fileio::fsClose(open);
}

TEST_F(ProcsOverNetio, LimparTempInASubfolderDeletesThere) {
  fs::create_directory("DB/SUB");
  for (const char* f : {"DB/SUB/OLD.TMP", "DB/SUB/NEW.TMP", "DB/OLD.TMP"}) write(f, "x");
  setAge("DB/SUB/OLD.TMP", 30, 12, 0);
  // The file found in SUB is the one tested and deleted; a fresh file of the same name
  // directly in DB is not touched.
  EXPECT_EQ(ok("LIMPARTEMP", {str("SUB\\*.TMP")}), Value::logical(true));
  EXPECT_EQ(listDB(), (std::vector<std::string>{"OLD.TMP", "SUB", "SUB/NEW.TMP"}));
}

TEST_F(ProcsOverNetio, LimparTempRefusalsAndWrongArguments) {
  write("NETIOSERVER.INI", "keep");
  setAge("NETIOSERVER.INI", 400, 12, 0);
  const std::string outside = (dir_ / "NETIOSERVER.INI").string();
  for (const std::string& mask :
       {std::string("..\\*.*"), std::string("..\\NETIOSERVER.INI"), outside, std::string("C:*.*")})
    EXPECT_EQ(ok("LIMPARTEMP", {str(mask), num(0)}), Value::logical(true)) << mask;
  EXPECT_TRUE(fs::exists("NETIOSERVER.INI"));

  EXPECT_EQ(call("LIMPARTEMP", {num(3)}).error, netio::ERR_PROC_FAILED);
  EXPECT_EQ(call("LIMPARTEMP", {str("*.*"), str("10")}).error, netio::ERR_PROC_FAILED);
  fs::remove("DB");
  EXPECT_EQ(ok("LIMPARTEMP", {str("*.*"), num(0)}), Value::logical(true));
}

TEST_F(ProcsOverNetio, ApagaIndiceDeletesMatchingFilesOnlyInsideDB) {
  fs::create_directory("DB/SUB");
  for (const char* f : {"DB/A.CDX", "DB/b.cdx", "DB/A.DBF", "DB/SUB/C.CDX", "NETIOSERVER.INI"})
    write(f, "x");
  EXPECT_EQ(ok("APAGAINDICE", {str("*.CDX")}), Value::logical(true));
  EXPECT_EQ(listDB(), (std::vector<std::string>{"A.DBF", "SUB", "SUB/C.CDX"}));
  EXPECT_EQ(ok("APAGAINDICE", {str("*.CDX")}), Value::logical(true)) << "none left";
  EXPECT_EQ(ok("APAGAINDICE", {str("SUB\\C.CDX")}), Value::logical(true));
  EXPECT_FALSE(fs::exists("DB/SUB/C.CDX"));

  for (const char* name : {"..\\NETIOSERVER.INI", "../*.*", "SUB\\..\\..\\NETIOSERVER.INI"})
    EXPECT_EQ(ok("APAGAINDICE", {str(name)}), Value::logical(true)) << name;
  EXPECT_TRUE(fs::exists("NETIOSERVER.INI"));

  EXPECT_EQ(call("APAGAINDICE", {}).error, netio::ERR_PROC_FAILED);
  fs::remove_all("DB");
  EXPECT_EQ(ok("APAGAINDICE", {str("*.CDX")}), Value::logical(true));
}

TEST_F(ProcsOverNetio, ExisteLooksForRegularFilesInDB) {
  write("NETIOSERVER.INI", "x");
  write("DB/T.DBF", "x");
  write("DB/.HIDDEN.DBF", "x");
  fs::create_directory("DB/FOLDER.CDX");
  struct Case {
    const char* name;
    bool exists;
  };
  const Case cases[] = {
      {"*.DBF", true},
      {"t.dbf", true},
      {"T*.*", true},
      {"*.CDX", false},
      {"FOLDER.CDX", false},
      {".HIDDEN.DBF", false},
      {"..\\NETIOSERVER.INI", false},
      {"../NETIOSERVER.INI", false},
      {"\\NETIOSERVER.INI", false},
      {"C:NETIOSERVER.INI", false},
      {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ok("EXISTE", {str(c.name)}), Value::logical(c.exists)) << c.name;
  EXPECT_EQ(call("EXISTE", {num(1)}).error, netio::ERR_PROC_FAILED);
  fs::remove_all("DB");
  EXPECT_EQ(ok("EXISTE", {str("*.*")}), Value::logical(false));
}

// ---- addresses ----------------------------------------------------------------------

TEST_F(ProcsOverNetio, AddressQueries) {
  EXPECT_EQ(ok("OBTER_IP_MAQUINA", {str("127.0.0.1")}), str("127.0.0.1"));
  EXPECT_EQ(ok("OBTER_IP_MAQUINA", {str("10.0.0.5")}), str("10.0.0.5"));
  EXPECT_EQ(ok("OBTER_IP_MAQUINA", {str("localhost")}), str("127.0.0.1"));
  EXPECT_EQ(call("OBTER_IP_MAQUINA", {num(127)}).error, netio::ERR_PROC_FAILED);
  EXPECT_EQ(call("OBTER_IP_MAQUINA").error, netio::ERR_PROC_FAILED);
  // The server's own address, as the supervisor binds to it; asked only when the hosts file
  // answers for the machine's name, so that no query leaves the machine.
  std::ifstream hosts("/etc/hosts");
  const std::string me = computerName();
  bool local = false;
  for (std::string word; hosts >> word;) local = local || (!me.empty() && word == me);
  if (local) {
    EXPECT_EQ(ok("VERIFICA_IP"), str(VERIFICA_IP()));
  }
}

}  // namespace
}  // namespace zr::procs
