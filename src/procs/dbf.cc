#include "procs/dbf.h"

#include <ctime>
#include <string>

#include "fileio/file.h"
#include "runtime/runtime.h"

namespace zr::procs {

namespace {

using fileio::FileRecordPtr;

// OPEN_COPYNAME | OPEN_SHARELOCK | OPEN_DEFAULTS | OPEN_TRUNCATE | SHARE_EXCLUSIVE |
// OPEN_READWRITE: created or cut to 0, and no other open can exist while it is written.
constexpr uint16_t kCreateFlags = fileio::OPEN_COPYNAME | fileio::OPEN_SHARELOCK |
                                  fileio::OPEN_DEFAULTS | fileio::OPEN_TRUNCATE |
                                  fileio::SHARE_EXCLUSIVE | fileio::OPEN_READWRITE;
static_assert(kCreateFlags == 0xD112);

constexpr size_t kMaxDriverName = 31;

// How a raised error ends for the operation that raised it.
enum class Outcome { Retry, ReturnFalse, Fail };

struct Raiser {
  CreateTableResult& result;

  // Raises `e` (unless the process is shutting down) and tells the caller how to go on.
  Outcome raise(const DbError& e) {
    if (runtime::shuttingDown()) return Outcome::ReturnFalse;
    switch (dbRaiseError(e)) {
      case ErrorAction::Retry: return Outcome::Retry;
      case ErrorAction::Default: return Outcome::ReturnFalse;
      case ErrorAction::Abort: break;
    }
    result.failure = e;
    return Outcome::Fail;
  }
};

std::string s_upperDriver(std::string_view name) {
  std::string out(name.substr(0, kMaxDriverName));
  for (char& ch : out) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return out;
}

// Opens `name` with the creation flags, raising `subCode` on failure until it succeeds or
// the handler lets the operation go on or fail. Null when not opened.
FileRecordPtr s_openExclusive(std::string& name, std::string_view defExt, uint16_t subCode,
                              bool canDefault, const std::string& driver, Raiser& raiser) {
  for (uint32_t tries = 1;; ++tries) {
    fileio::FsErrorRecord rec;
    FileRecordPtr file = fileio::fileExtOpen(name, defExt, kCreateFlags, &rec);
    if (file) return file;
    DbError e = dbMakeError(DBERR_KIND_CREATE, subCode, driver);
    e.fileName = rec.fileName.empty() ? name : rec.fileName;
    e.osCode = rec.osCode != 0 ? rec.osCode : fileio::fsError();
    e.canRetry = true;
    e.canDefault = canDefault;
    e.tries = tries;
    if (raiser.raise(e) != Outcome::Retry) return nullptr;
  }
}

bool s_writeAll(fileio::OpenFileRecord& file, const void* data, size_t size, uint64_t offset) {
  return fileio::fileWriteAt(file, data, static_cast<uint32_t>(size), offset) == size;
}

DbError s_writeError(const std::string& driver, const std::string& fileName) {
  DbError e = dbMakeError(DBERR_KIND_WRITE, DBERR_SUB_WRITE, driver);
  e.fileName = fileName;
  e.osCode = fileio::fsError();
  return e;
}

// Flushes and closes; false when either reported an error.
bool s_commitAndClose(FileRecordPtr file) {
  fileio::fileCommit(*file);
  bool ok = fileio::fsError() == fileio::FSERR_NONE;
  fileio::fileClose(std::move(file));
  return ok && fileio::fsError() == fileio::FSERR_NONE;
}

void s_today(int& year, int& month, int& day) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  year = local.tm_year + 1900;
  month = local.tm_mon + 1;
  day = local.tm_mday;
}

}  // namespace

CreateTableResult createTable(std::string_view path, std::span<const FieldSpec> fields,
                              std::string_view driverName) {
  CreateTableResult result;
  Raiser raiser{result};

  if (!dbfRowsWellFormed(fields)) {
    raiser.raise(dbMakeError(DBERR_KIND_ARGUMENT, DBERR_SUB_BAD_ARGUMENT, DBERR_SUBSYSTEM_COMMAND));
    return result;
  }

  const std::string driver =
      s_upperDriver(driverName.empty() ? runtime::threadSettings().tableDriver : driverName);
  if (driver != DBF_DRIVER_CDX) {
    raiser.raise(
        dbMakeError(DBERR_KIND_ARGUMENT, DBERR_SUB_UNKNOWN_DRIVER, DBERR_SUBSYSTEM_COMMAND));
    return result;
  }

  TableLayout layout;
  switch (dbfLayout(fields, layout)) {
    case LayoutStatus::Ok: break;
    case LayoutStatus::BadField:
      raiser.raise(
          dbMakeError(DBERR_KIND_ARGUMENT, DBERR_SUB_BAD_ARGUMENT, DBERR_SUBSYSTEM_COMMAND));
      return result;
    case LayoutStatus::EmptyName:
    case LayoutStatus::RecordTooLong:
      return result;
    case LayoutStatus::HeaderTooLong:
      raiser.raise(dbMakeError(DBERR_KIND_CREATE, DBERR_SUB_HEADER_TOO_LONG, driver));
      return result;
  }

  // The open completes the name (".dbf" when it has none) and copies it back.
  std::string tableName(path);
  FileRecordPtr table =
      s_openExclusive(tableName, ".dbf", DBERR_SUB_CREATE_TABLE, true, driver, raiser);
  if (!table) return result;

  // End-of-file mark first, at the position after the (zero) records, then the length,
  // then the dated header and the descriptors.
  const uint8_t eof = 0x1A;
  fileio::fileWriteAt(*table, &eof, 1, layout.headerLength);
  fileio::fileTruncAt(*table, layout.headerLength + 1);
  int year = 0, month = 0, day = 0;
  s_today(year, month, day);
  const std::array<uint8_t, 32> header = dbfHeader(layout, year, month, day);
  if (!s_writeAll(*table, header.data(), header.size(), 0) ||
      !s_writeAll(*table, layout.descriptors.data(), layout.descriptors.size(), header.size())) {
    const DbError e = s_writeError(driver, tableName);
    fileio::fileClose(std::move(table));
    raiser.raise(e);
    return result;
  }

  FileRecordPtr memo;
  std::string memoName;
  if (layout.memo != MemoForm::None) {
    memoName = fileio::fsExtName(tableName, ".fpt", fileio::OPEN_FORCEEXT);
    memo = s_openExclusive(memoName, {}, DBERR_SUB_CREATE_MEMO, false, driver, raiser);
    if (!memo) {
      fileio::fileClose(std::move(table));
      return result;
    }
    // A memo file that is not whole would be read as corrupt by every client, so a short
    // write fails the creation like one of the table's header.
    const std::vector<uint8_t> bytes = dbfMemoFile(layout.memo);
    if (!s_writeAll(*memo, bytes.data(), bytes.size(), 0) ||
        !fileio::fileTruncAt(*memo, static_cast<int64_t>(bytes.size()))) {
      const DbError e = s_writeError(driver, memoName);
      fileio::fileClose(std::move(memo));
      fileio::fileClose(std::move(table));
      raiser.raise(e);
      return result;
    }
  }

  bool closed = s_commitAndClose(std::move(table));
  if (memo) closed = s_commitAndClose(std::move(memo)) && closed;
  result.created = closed;
  return result;
}

}  // namespace zr::procs
