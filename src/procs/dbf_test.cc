/*
 * Runs createTable end to end on disk. The table and memo files it writes must match the pure
 * layout functions byte for byte, with today's date in the header. The tests also cover how
 * existing files are replaced and which errors are judged before any file is touched. Other tests
 * cover which failures stay silent, and how open and write failures pass through the thread's
 * error handler to be retried, defaulted or returned as a failure record. Paths are given with
 * backslashes and land in the DB subfolder of the fixture's working folder.
 */
#include "procs/dbf.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "fileio/file.h"
#include "procs/work_folder_fixture.h"
#include "runtime/runtime.h"

namespace zr::procs {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Every test runs in a fresh working folder with a DB subfolder, as the server does, with
// the settings a worker thread has after start-up.
class CreateTableTest : public WorkFolderTest {
 protected:
  void SetUp() override {
    // The settings are saved before any change so TearDown can restore them. PT makes descriptions
    // comparable with the Portuguese texts, and DBFCDX is the driver used when a call passes none.
    saved_ = runtime::threadSettings();
    runtime::threadSettings().language = "PT";
    runtime::threadSettings().tableDriver = "DBFCDX";
    WorkFolderTest::SetUp();
  }
  void TearDown() override {
    dbSetErrorHandler(nullptr);
    // The shutdown flag and the handler both persist on this thread, so they are reset before the
    // settings are restored.
    runtime::setShuttingDown(false);
    runtime::threadSettings() = saved_;
    WorkFolderTest::TearDown();
  }

  static Bytes read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static void write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  // Today's local date as the header stores it: year - 1900, month, day.
  static Bytes today() {
    // Tests read it before and after a call, so a run across midnight still matches one of the two
    // dates.
    std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    // tm_year already counts from 1900, as the header byte does; tm_mon counts from 0.
    return {static_cast<uint8_t>(t.tm_year), static_cast<uint8_t>(t.tm_mon + 1),
            static_cast<uint8_t>(t.tm_mday)};
  }

  runtime::ThreadSettings saved_;
};

TEST_F(CreateTableTest, LabelTableFileByteForByte) {
  const std::vector<FieldSpec> rows = {fieldSpec("C1", "C", 57, 0), fieldSpec("C2", "C", 57, 0),
                                       fieldSpec("C3", "C", 57, 0)};
  const Bytes before = today();
  // No driver argument is passed, so the thread's DBFCDX setting applies.
  CreateTableResult r = createTable("DB\\X", rows);
  const Bytes after = today();
  ASSERT_TRUE(r.created);
  EXPECT_FALSE(r.failure);
  EXPECT_EQ(listDB(), std::vector<std::string>{"X.dbf"});

  const Bytes file = read("DB/X.dbf");
  // The 32-byte header followed by the 99 descriptor bytes: one byte more than the header length
  // of 130.
  ASSERT_EQ(file.size(), 131u);
  const Bytes date(file.begin() + 1, file.begin() + 4);
  EXPECT_TRUE(date == before || date == after);
  Bytes want = {0x03, date[0], date[1], date[2], 0, 0, 0, 0, 0x82, 0x00, 0xAC, 0x00};
  want.resize(32, 0);
  for (uint8_t n : {'1', '2', '3'}) {
    const Bytes d = {'C', n, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'C', 0, 0, 0, 0, 57, 0};
    want.insert(want.end(), d.begin(), d.end());
    // Bytes 18 to 31 of each descriptor are zero.
    want.resize(want.size() + 14, 0);
  }
  want.insert(want.end(), {0x0D, 0x00, 0x1A});
  EXPECT_EQ(file, want);
}

// The edge cases' files: sizes, header numbers and the memo file that goes with them. The
// descriptor bytes themselves must be those of the layout.
TEST_F(CreateTableTest, EdgeCaseFiles) {
  struct Case {
    const char* path;
    std::vector<FieldSpec> rows;
    const char* tableFile;
    uint8_t version;
    uint16_t headerLength, recordLength;
    const char* memoFile;
    size_t memoSize;
    Bytes memoHead;
  };
  const Bytes head1024 = {0, 0, 0, 16, 0, 0, 0, 64, 0x48, 0x61, 0x72, 0x62, 0x6F, 0x75, 0x72, 0};
  const Bytes head512 = {0, 0, 0, 8, 0, 0, 0, 64, 0x53, 0x49, 0x78, 0x4D, 0x65, 0x6D, 0x6F, 0};
  const Case cases[] = {
      {"DB\\NOTES", {fieldSpec("NOTES", "M", 10, 0)}, "DB/NOTES.dbf", 0xF5, 66, 11,
       "DB/NOTES.fpt", 1024, head1024},
      {"DB\\SHORT.DBF", {fieldSpec("n", "m", 4, 0)}, "DB/SHORT.DBF", 0xF5, 66, 5,
       "DB/SHORT.fpt", 1024, head1024},
      {"DB\\VAR", {fieldSpec("V", "V", 10, 0), fieldSpec("M", "M", 10, 0)}, "DB/VAR.dbf", 0xF5,
       98, 21, "DB/VAR.fpt", 512, head512},
      {"DB\\WIDE.tmp", {fieldSpec("W", "C", 300, 0)}, "DB/WIDE.tmp", 0x03, 66, 301, nullptr, 0,
       {}},
      {"DB\\NULLS", {fieldSpec("Q", "Q", 20, 0)}, "DB/NULLS.dbf", 0x03, 98, 22, nullptr, 0, {}},
      {"DB\\EMPTY", {}, "DB/EMPTY.dbf", 0x03, 34, 1, nullptr, 0, {}},
      {"DB\\DATE", {fieldSpec("D", "d", 0, 0)}, "DB/DATE.dbf", 0x03, 66, 9, nullptr, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The driver name is accepted in lower case.
    CreateTableResult r = createTable(c.path, c.rows, "dbfcdx");
    ASSERT_TRUE(r.created);
    const Bytes file = read(c.tableFile);
    // The file is the header plus the descriptors with their three trailing bytes, one byte more
    // than the header length.
    ASSERT_EQ(file.size(), c.headerLength + 1u);
    EXPECT_EQ(file[0], c.version);
    EXPECT_EQ(Bytes(file.begin() + 4, file.begin() + 8), Bytes(4, 0));  // no records
    EXPECT_EQ(file[8] | file[9] << 8, c.headerLength);
    EXPECT_EQ(file[10] | file[11] << 8, c.recordLength);
    EXPECT_EQ(Bytes(file.begin() + 12, file.begin() + 32), Bytes(20, 0));
    TableLayout layout;
    ASSERT_EQ(dbfLayout(c.rows, layout), LayoutStatus::Ok);
    // Everything after the 32-byte header must be exactly what dbfLayout gives for the same rows.
    EXPECT_EQ(Bytes(file.begin() + 32, file.end()), layout.descriptors);
    EXPECT_EQ(file.back(), 0x1A);
    if (c.memoFile) {
      const Bytes memo = read(c.memoFile);
      ASSERT_EQ(memo.size(), c.memoSize);
      EXPECT_EQ(Bytes(memo.begin(), memo.begin() + 16), c.memoHead);
      EXPECT_EQ(memo, dbfMemoFile(layout.memo));
    }
  }
  // A path without an extension gets .dbf, and an explicit extension is kept in its own case; the
  // memo file takes the stem with .fpt.
  EXPECT_EQ(listDB(), (std::vector<std::string>{"DATE.dbf", "EMPTY.dbf", "NOTES.dbf",
                                                "NOTES.fpt", "NULLS.dbf", "SHORT.DBF",
                                                "SHORT.fpt", "VAR.dbf", "VAR.fpt", "WIDE.tmp"}));
}

TEST_F(CreateTableTest, ExistingFilesAreReplacedAndUnneededMemoLeftAlone) {
  ASSERT_TRUE(createTable("DB\\T", std::vector<FieldSpec>{fieldSpec("M", "M", 10, 0)}).created);
  write("DB/T.dbf", std::string(5000, 'x'));
  write("DB/T.fpt", std::string(3000, 'y'));
  // A second call overwrites the table and the memo file it needs.
  ASSERT_TRUE(createTable("DB\\T", std::vector<FieldSpec>{fieldSpec("M", "M", 10, 0)}).created);
  // 66 + 1 bytes: the file is cut to the new content rather than keeping the tail of the old 5000
  // bytes.
  EXPECT_EQ(read("DB/T.dbf").size(), 67u);
  EXPECT_EQ(read("DB/T.fpt"), dbfMemoFile(MemoForm::Blocks1024));
  // A table without memo fields leaves a memo file of its name untouched.
  write("DB/T.fpt", "keep");
  ASSERT_TRUE(createTable("DB\\T", std::vector<FieldSpec>{}).created);
  // An empty field list gives 34 + 1 bytes.
  EXPECT_EQ(read("DB/T.dbf").size(), 35u);
  EXPECT_EQ(read("DB/T.fpt"), Bytes({'k', 'e', 'e', 'p'}));
}

TEST_F(CreateTableTest, ReplacesAReservationOfAnotherLetterCase) {
  // An empty file with an upper-case extension already holds the name.
  write("DB/XT000123.DBF", "");
  ASSERT_TRUE(createTable("DB\\XT000123", std::vector<FieldSpec>{fieldSpec("A", "C", 30, 0)})
                  .created);
  // Only that file remains and it now holds the table, so no second file differing only in case
  // was made.
  EXPECT_EQ(listDB(), std::vector<std::string>{"XT000123.DBF"});
  EXPECT_EQ(read("DB/XT000123.DBF").size(), 67u);
}

// Argument errors are raised before anything touches the disk.
TEST_F(CreateTableTest, ArgumentErrorsCreateNothing) {
  struct Case {
    std::vector<FieldSpec> rows;
    const char* driver;
    uint16_t subCode;
  };
  const Case cases[] = {
      {{fieldSpec("N", "N", 256, 0)}, "", DBERR_SUB_BAD_ARGUMENT},
      {{fieldSpec("A", "C", 10, 0), fieldSpec("X", "X", 10, 0)}, "", DBERR_SUB_BAD_ARGUMENT},
      {{{std::string("A"), std::string("C"), int64_t{10}}}, "", DBERR_SUB_BAD_ARGUMENT},
      {{{std::string("A"), std::string("C"), std::string("10"), int64_t{0}}}, "",
       DBERR_SUB_BAD_ARGUMENT},
      {{fieldSpec("A", "C", 10, 0)}, "DBFNTX", DBERR_SUB_UNKNOWN_DRIVER},
      // A malformed row is judged before the driver.
      {{{std::monostate{}, std::string("C"), int64_t{1}, int64_t{0}}}, "NONE",
       DBERR_SUB_BAD_ARGUMENT},
  };
  // Each case fails with the argument kind from the DBCMD subsystem, offers neither retry nor
  // default, and creates nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "subcode " << c.subCode << " driver " << c.driver);
    CreateTableResult r = createTable("DB\\BAD", c.rows, c.driver);
    EXPECT_FALSE(r.created);
    ASSERT_TRUE(r.failure);
    EXPECT_EQ(r.failure->kind, DBERR_KIND_ARGUMENT);
    EXPECT_EQ(r.failure->subCode, c.subCode);
    EXPECT_EQ(r.failure->subsystem, "DBCMD");
    EXPECT_EQ(r.failure->description, "Erro nos par\xE2metros");
    EXPECT_FALSE(r.failure->canRetry);
    EXPECT_FALSE(r.failure->canDefault);
  }
  // The thread's default driver stands in for an empty name.
  runtime::threadSettings().tableDriver = "DBFNTX";
  CreateTableResult r = createTable("DB\\BAD", std::vector<FieldSpec>{});
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->subCode, DBERR_SUB_UNKNOWN_DRIVER);
  // None of the failing calls above left a file in DB.
  EXPECT_TRUE(listDB().empty());
}

TEST_F(CreateTableTest, SilentFailuresAndHeaderLimit) {
  int raised = 0;
  // Counts raises, to show which failures never reach the handler.
  dbSetErrorHandler([&raised](const DbError&) {
    ++raised;
    return ErrorAction::Default;
  });
  // A name of blanks and an overlong record return false without raising.
  EXPECT_FALSE(createTable("DB\\A", std::vector<FieldSpec>{fieldSpec("   ", "C", 1, 0)}).created);
  EXPECT_FALSE(createTable("DB\\A", std::vector<FieldSpec>{fieldSpec("A", "C", 40000, 0),
                                                           fieldSpec("B", "C", 40000, 0)})
                   .created);
  // Layout failures of type EmptyName and RecordTooLong end the call quietly.
  EXPECT_EQ(raised, 0);
  // 2047 descriptors make a header longer than 65535 bytes.
  dbSetErrorHandler(nullptr);
  CreateTableResult r =
      createTable("DB\\A", std::vector<FieldSpec>(2047, fieldSpec("L", "L", 1, 0)));
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->kind, DBERR_KIND_CREATE);
  EXPECT_EQ(r.failure->subCode, DBERR_SUB_HEADER_TOO_LONG);
  EXPECT_EQ(r.failure->subsystem, "DBFCDX");
  EXPECT_EQ(r.failure->description, "Erro de cria\xE7\xE3o");
  // The header check happens before any file is created.
  EXPECT_TRUE(listDB().empty());
}

TEST_F(CreateTableTest, TableInUseRaisesCreateErrorAndRetryWorks) {
  std::string name = "DB\\BUSY.dbf";
  // While this handle stays open, createTable's own open of the same table fails with a sharing
  // violation.
  fileio::FileRecordPtr holder = fileio::fileExtOpen(
      name, {}, fileio::OPEN_APPEND | fileio::OPEN_READWRITE | fileio::SHARE_DENYNONE);
  ASSERT_TRUE(holder);
  const std::vector<FieldSpec> rows = {fieldSpec("A", "C", 5, 0)};

  // Without a handler the open's failure ends the call with the record.
  CreateTableResult r = createTable("DB\\BUSY", rows);
  EXPECT_FALSE(r.created);
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->kind, DBERR_KIND_CREATE);
  EXPECT_EQ(r.failure->subCode, DBERR_SUB_CREATE_TABLE);
  EXPECT_EQ(r.failure->subsystem, "DBFCDX");
  EXPECT_EQ(r.failure->fileName, "DB\\BUSY.dbf");
  EXPECT_EQ(r.failure->osCode, fileio::FSERR_SHARING_VIOLATION);
  EXPECT_TRUE(r.failure->canRetry);
  EXPECT_TRUE(r.failure->canDefault);
  // tries counts attempts, starting at 1 for the first failing open.
  EXPECT_EQ(r.failure->tries, 1u);

  // A handler that lets it go on gets false and no failure.
  dbSetErrorHandler([](const DbError&) { return ErrorAction::Default; });
  r = createTable("DB\\BUSY", rows);
  EXPECT_FALSE(r.created);
  EXPECT_FALSE(r.failure);

  // A handler that frees the file on its second call and retries gets the table.
  std::vector<uint32_t> tries;
  // Called once per failed attempt. Attempt 1 retries; attempt 2 closes the holder and retries;
  // attempt 3 then succeeds.
  dbSetErrorHandler([&](const DbError& e) {
    tries.push_back(e.tries);
    if (tries.size() == 2) fileio::fileClose(std::move(holder));
    return ErrorAction::Retry;
  });
  r = createTable("DB\\BUSY", rows);
  EXPECT_TRUE(r.created);
  EXPECT_EQ(tries, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(read("DB/BUSY.dbf").size(), 67u);

  // While the process shuts down nothing is raised and nothing retried.
  holder = fileio::fileExtOpen(name, {}, fileio::OPEN_READWRITE | fileio::SHARE_DENYNONE);
  ASSERT_TRUE(holder);
  tries.clear();
  // With the shutdown flag set, the handler is not called and no failure record comes back.
  runtime::setShuttingDown(true);
  r = createTable("DB\\BUSY", rows);
  EXPECT_FALSE(r.created);
  EXPECT_FALSE(r.failure);
  EXPECT_TRUE(tries.empty());
  fileio::fileClose(std::move(holder));
}

TEST_F(CreateTableTest, MissingFolderReportsPathNotFound) {
  // There is no NOPE folder, so the open reports a missing path.
  CreateTableResult r = createTable("NOPE\\T", std::vector<FieldSpec>{});
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->subCode, DBERR_SUB_CREATE_TABLE);
  EXPECT_EQ(r.failure->osCode, fileio::FSERR_PATH_NOT_FOUND);
  // The reported name keeps the caller's backslash form with .dbf appended.
  EXPECT_EQ(r.failure->fileName, "NOPE\\T.dbf");
}

TEST_F(CreateTableTest, MemoInUseLeavesTheTableClosedOnDisk) {
  std::string name = "DB\\M.fpt";
  // Holding the memo file open lets the table be opened and written while the memo open fails.
  fileio::FileRecordPtr holder = fileio::fileExtOpen(
      name, {}, fileio::OPEN_APPEND | fileio::OPEN_READWRITE | fileio::SHARE_DENYNONE);
  ASSERT_TRUE(holder);
  const std::vector<FieldSpec> rows = {fieldSpec("M", "M", 10, 0)};

  std::vector<DbError> seen;
  dbSetErrorHandler([&seen](const DbError& e) {
    seen.push_back(e);
    return ErrorAction::Default;
  });
  CreateTableResult r = createTable("DB\\M", rows);
  EXPECT_FALSE(r.created);
  EXPECT_FALSE(r.failure);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].subCode, DBERR_SUB_CREATE_MEMO);
  EXPECT_EQ(seen[0].fileName, "DB\\M.fpt");
  EXPECT_EQ(seen[0].osCode, fileio::FSERR_SHARING_VIOLATION);
  EXPECT_TRUE(seen[0].canRetry);
  // A memo failure offers retry but not default, unlike the table-open failure above.
  EXPECT_FALSE(seen[0].canDefault);
  // The table stays, complete and closed: an exclusive open of it succeeds.
  EXPECT_EQ(read("DB/M.dbf").size(), 67u);
  std::string tableName = "DB\\M.dbf";
  // This exclusive open succeeds only if createTable closed the table after the memo failure.
  fileio::FileRecordPtr check =
      fileio::fileExtOpen(tableName, {}, fileio::OPEN_READWRITE | fileio::SHARE_EXCLUSIVE);
  EXPECT_TRUE(check);
  fileio::fileClose(std::move(check));

  // Without a handler the memo error fails the call.
  dbSetErrorHandler(nullptr);
  r = createTable("DB\\M", rows);
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->subCode, DBERR_SUB_CREATE_MEMO);
  fileio::fileClose(std::move(holder));

  // Once the holder is closed, the same rows create both files.
  ASSERT_TRUE(createTable("DB\\M", rows).created);
  EXPECT_EQ(read("DB/M.fpt").size(), 1024u);
}

// A file-size limit on the process makes the OS cut writes short, as a full disk would.
TEST_F(CreateTableTest, ShortWritesRaiseWriteErrorAndCloseTheFiles) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // Writes that would grow a file past 100 bytes are cut short.
  small.rlim_cur = 100;
  // Exceeding the limit would otherwise send SIGXFSZ, whose default action ends the process; with
  // the signal ignored, the write just comes back short.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // The label table's descriptors end past byte 100; a one-field memo table fits, its memo
  // file does not.
  CreateTableResult table = createTable(
      "DB\\W", std::vector<FieldSpec>{fieldSpec("C1", "C", 57, 0), fieldSpec("C2", "C", 57, 0),
                                      fieldSpec("C3", "C", 57, 0)});
  CreateTableResult memo =
      createTable("DB\\WM", std::vector<FieldSpec>{fieldSpec("M", "M", 10, 0)});
  // The limit is restored before the checks, so reading and reopening files below is not limited.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);

  // The label table fails on its 131-byte .dbf. The memo table's 67-byte .dbf fits, and its
  // 1024-byte .fpt fails.
  const std::pair<CreateTableResult*, std::string> cases[] = {{&table, "DB\\W.dbf"},
                                                              {&memo, "DB\\WM.fpt"}};
  for (const auto& [r, file] : cases) {
    SCOPED_TRACE(file);
    EXPECT_FALSE(r->created);
    ASSERT_TRUE(r->failure);
    EXPECT_EQ(r->failure->kind, DBERR_KIND_WRITE);
    EXPECT_EQ(r->failure->subCode, DBERR_SUB_WRITE);
    EXPECT_EQ(r->failure->subsystem, "DBFCDX");
    EXPECT_EQ(r->failure->description, "Erro de escrita");
    EXPECT_EQ(r->failure->fileName, file);
    EXPECT_NE(r->failure->osCode, 0u);
    EXPECT_FALSE(r->failure->canRetry);
  }
  // Nothing was left open.
  for (std::string name : {"DB\\W.dbf", "DB\\WM.dbf", "DB\\WM.fpt"}) {
    // An exclusive open succeeds only if no handle on the file was left open.
    fileio::FileRecordPtr f =
        fileio::fileExtOpen(name, {}, fileio::OPEN_READWRITE | fileio::SHARE_EXCLUSIVE);
    EXPECT_TRUE(f) << name;
    fileio::fileClose(std::move(f));
  }
}

}  // namespace
}  // namespace zr::procs
