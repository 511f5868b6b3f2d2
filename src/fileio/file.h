// Open-file records: what the connection worker and table creation hold for every file they
// open. Each record owns one OS handle and the list of byte ranges locked through it.
//
// The list refuses a lock that overlaps a range already locked through the same record
// (without asking the OS), merges touching ranges, and lets any part of a locked range be
// unlocked later. For a shared record (one that denies nothing to others: SHARE_COMPAT or
// SHARE_DENYNONE) every lock and unlock is mirrored to the OS so other opens of the file see
// it; for a record that denies access to others the list alone grants locks.
//
// After each call the thread's file error state (fsError) tells the outcome, except where
// stated. Two opens of one file are always two independent records.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fileio/fs.h"

namespace zr::fileio {

struct LockRange {
  uint64_t start = 0;
  uint64_t length = 0;
  uint64_t end() const { return start + length; }
};

// Lock lists grow by this many entries when full and shrink by it when twice as many
// entries are unused.
inline constexpr uint32_t LOCK_LIST_STEP = 16;

struct OpenFileRecord {
  FsHandle handle = FS_NO_HANDLE;
  bool shared = false;
  // Sorted by start, pairwise disjoint, never touching after a lock (merged instead).
  // Guarded by the layer's lock-list mutex; read them through fileLockRanges().
  std::unique_ptr<LockRange[]> locks;
  uint32_t count = 0;
  uint32_t capacity = 0;

  OpenFileRecord() = default;
  OpenFileRecord(const OpenFileRecord&) = delete;
  OpenFileRecord& operator=(const OpenFileRecord&) = delete;
  // A record dropped without fileClose still closes its handle (the error state is kept).
  ~OpenFileRecord();
};

using FileRecordPtr = std::unique_ptr<OpenFileRecord>;

// Opens through fsExtOpen with the same arguments; null on failure (error state from the
// open). `shared` is fixed here from the sharing bits of `flags` (mask 0x0030 clear).
FileRecordPtr fileExtOpen(std::string& name, std::string_view defExt, uint16_t flags,
                          FsErrorRecord* err = nullptr);

// Discards the lock list and the record, then closes the handle (releasing its OS locks).
// The error state ends as the close left it. A null record reports 6.
void fileClose(FileRecordPtr rec);

// Low byte 1 unlocks, anything else locks [start, start+length). See the file comment for
// the list rules; a lock refused by the OS leaves the list exactly as it was. An unlock of
// a range not held within one entry fails with 33; an unlock that the list grants returns
// true whatever the OS says (the error state holds the OS's answer).
bool fileLock(OpenFileRecord& rec, uint64_t start, uint64_t length, uint16_t mode);

// 1 when the range overlaps a lock of this record (error state untouched) or is locked
// through another open; 0 free; -1 free but the OS probe could not be released.
int fileLockTest(OpenFileRecord& rec, uint64_t start, uint64_t length, uint16_t mode);

// Transfers and length: the fs operations on the record's handle. None consults the list.
uint32_t fileReadAt(OpenFileRecord& rec, void* buf, uint32_t count, uint64_t offset);
uint32_t fileWriteAt(OpenFileRecord& rec, const void* buf, uint32_t count, uint64_t offset);
bool fileTruncAt(OpenFileRecord& rec, int64_t length);
uint64_t fileSize(OpenFileRecord& rec);
void fileCommit(OpenFileRecord& rec);

// Names without an open. fileExists leaves the error state unchanged.
bool fileExists(std::string_view name);
bool fileDelete(std::string_view name);
bool fileRename(std::string_view oldName, std::string_view newName);

// A copy of the record's lock list, taken under the list mutex (for diagnostics and tests).
std::vector<LockRange> fileLockRanges(const OpenFileRecord& rec);

}  // namespace zr::fileio
