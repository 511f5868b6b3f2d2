/*
 * Checks the per-thread side of the database error helpers: descriptions looked up in the thread's
 * current language, error records built by dbMakeError, and the handler each thread installs for
 * itself. That handler turns a raised error into Abort, Retry or Default.
 */
#include "procs/dbf_error.h"

#include <gtest/gtest.h>

#include <future>

#include "runtime/runtime.h"

namespace zr::procs {
namespace {

class DbErrorTest : public testing::Test {
 protected:
  void SetUp() override { saved_ = runtime::threadSettings(); }
  // Thread settings and the installed handler persist on the test thread between tests, so the
  // settings are restored and the handler is cleared here.
  void TearDown() override {
    runtime::threadSettings() = saved_;
    dbSetErrorHandler(nullptr);
  }
  runtime::ThreadSettings saved_;
};

TEST_F(DbErrorTest, DescriptionsFollowTheThreadsLanguage) {
  runtime::threadSettings().language = "PT";
  // Windows-1252: 0xE2 a-circumflex, 0xE7 c-cedilla, 0xE3 a-tilde.
  const std::pair<uint16_t, std::vector<uint8_t>> pt[] = {
      {DBERR_KIND_ARGUMENT,
       {'E', 'r', 'r', 'o', ' ', 'n', 'o', 's', ' ', 'p', 'a', 'r', 0xE2, 'm', 'e', 't', 'r',
        'o', 's'}},
      {DBERR_KIND_CREATE, {'E', 'r', 'r', 'o', ' ', 'd', 'e', ' ', 'c', 'r', 'i', 'a', 0xE7, 0xE3, 'o'}},
      {DBERR_KIND_WRITE, {'E', 'r', 'r', 'o', ' ', 'd', 'e', ' ', 'e', 's', 'c', 'r', 'i', 't', 'a'}},
  };
  for (const auto& [kind, bytes] : pt) {
    const std::string text = dbErrorDescription(kind);
    EXPECT_EQ(std::vector<uint8_t>(text.begin(), text.end()), bytes) << "kind " << kind;
  }
  // dbMakeError takes its description from the language set at the time of the call, so it must
  // equal the lookup made under the same setting.
  DbError e = dbMakeError(DBERR_KIND_CREATE, DBERR_SUB_CREATE_TABLE, "DBFCDX");
  EXPECT_EQ(e.description, dbErrorDescription(DBERR_KIND_CREATE));
  EXPECT_EQ(e.subsystem, "DBFCDX");
  EXPECT_EQ(e.subCode, 1004);

  runtime::threadSettings().language = "EN";
  EXPECT_EQ(dbErrorDescription(DBERR_KIND_CREATE), "Create error");
  // An unknown kind gives an empty description rather than failing.
  EXPECT_EQ(dbErrorDescription(999), "");
}

TEST_F(DbErrorTest, HandlerDecidesPerThread) {
  DbError retryable = dbMakeError(DBERR_KIND_CREATE, DBERR_SUB_CREATE_TABLE, "DBFCDX");
  retryable.canRetry = true;
  DbError fixed = dbMakeError(DBERR_KIND_ARGUMENT, DBERR_SUB_BAD_ARGUMENT, "DBCMD");

  // No handler: every error aborts.
  EXPECT_EQ(dbRaiseError(retryable), ErrorAction::Abort);

  std::vector<uint16_t> seen;
  // Records each sub-code in raise order and always asks for a retry, so the expected list is the
  // create-table sub-code 1004 followed by the bad-argument one.
  dbSetErrorHandler([&seen](const DbError& e) {
    seen.push_back(e.subCode);
    return ErrorAction::Retry;
  });
  EXPECT_EQ(dbRaiseError(retryable), ErrorAction::Retry);
  EXPECT_EQ(dbRaiseError(fixed), ErrorAction::Default);  // a retry nobody offered goes on
  EXPECT_EQ(seen, (std::vector<uint16_t>{1004, 1014}));

  // Another thread has no handler of its own.
  auto other = std::async(std::launch::async, [&retryable] { return dbRaiseError(retryable); });
  // std::async with launch::async runs the call on a new thread, whose handler slot is empty, so
  // the same error aborts there.
  EXPECT_EQ(other.get(), ErrorAction::Abort);

  // dbSetErrorHandler hands back the handler it replaces, here the recording one installed above.
  ErrorHandler previous = dbSetErrorHandler([](const DbError&) { return ErrorAction::Default; });
  EXPECT_TRUE(static_cast<bool>(previous));
  EXPECT_EQ(dbRaiseError(retryable), ErrorAction::Default);
  dbSetErrorHandler(nullptr);
  EXPECT_EQ(dbRaiseError(retryable), ErrorAction::Abort);
}

}  // namespace
}  // namespace zr::procs
