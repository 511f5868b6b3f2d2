// Open-file records and their lock lists, checked against the locks the OS really holds
// (read through a descriptor of our own, outside the layer).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fileio/file.h"
#include "fileio/fs_test_util.h"

namespace zr::fileio {
namespace {

using testing::TempDir;
using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;  // start, end

Ranges listOf(const OpenFileRecord& rec) {
  Ranges out;
  for (const LockRange& r : fileLockRanges(rec)) out.emplace_back(r.start, r.end());
  return out;
}

// True when some open other than `fd`'s holds a lock on the byte.
bool osLocked(int fd, uint64_t byte) {
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(byte);
  fl.l_len = 1;
  EXPECT_EQ(::fcntl(fd, F_OFD_GETLK, &fl), 0);
  return fl.l_type != F_UNLCK;
}

class FileRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "R.DBF";
    testing::writeFile(path_, std::string(64, 'r'));
    rawFd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(rawFd_, 0);
  }
  void TearDown() override { ::close(rawFd_); }
  FileRecordPtr open(uint16_t flags) {
    std::string n = path_;
    return fileExtOpen(n, {}, flags);
  }

  TempDir dir_;
  std::string path_;
  int rawFd_ = -1;
};

struct ListStep {
  uint64_t start, length;
  uint16_t mode;
  bool ok;
  uint32_t code;
  Ranges after;
};

TEST_F(FileRecords, ListMergesSplitsAndMirrorsSharedOpensOnly) {
  const uint16_t UN = LOCK_RELEASE;
  const ListStep steps[] = {
      {0, 10, 0, true, 0, {{0, 10}}},
      {5, 1, LOCK_SHARED, false, FSERR_LOCK_VIOLATION, {{0, 10}}},  // overlap, even shared
      {20, 10, 0, true, 0, {{0, 10}, {20, 30}}},
      {10, 10, 0, true, 0, {{0, 30}}},                   // touches both neighbours
      {5, 10, UN, true, 0, {{0, 5}, {15, 30}}},           // from the middle
      {0, 20, UN, false, FSERR_LOCK_VIOLATION, {{0, 5}, {15, 30}}},  // spans a gap
      {15, 15, UN, true, 0, {{0, 5}}},                    // a whole entry
      {0, 3, UN, true, 0, {{3, 5}}},                      // same start
      {5, 3, 0, true, 0, {{3, 8}}},                       // touches the left one
      {6, 2, UN, true, 0, {{3, 6}}},                      // same end
      {4, 1, UN, true, 0, {{3, 4}, {5, 6}}},              // strictly inside
      {3, 1, UN, true, 0, {{5, 6}}},
      {0, 5, 0, true, 0, {{0, 6}}},                       // touches the right one
      {0, 6, UN, true, 0, {}},
      {0, 10, UN, false, FSERR_LOCK_VIOLATION, {}},       // nothing held
      {7, 0, 0, true, 0, {}},                             // an empty range holds nothing
      {~0ull - 4, 10, 0, false, FSERR_INVALID_PARAMETER, {}},  // past the last offset
  };
  for (uint16_t sharing : {SHARE_EXCLUSIVE, SHARE_DENYNONE}) {
    SCOPED_TRACE(sharing == SHARE_EXCLUSIVE ? "exclusive open" : "shared open");
    FileRecordPtr rec = open(OPEN_READWRITE | sharing);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->shared, sharing == SHARE_DENYNONE);
    for (const ListStep& s : steps) {
      SCOPED_TRACE(::testing::Message() << s.start << "+" << s.length << " mode " << s.mode);
      EXPECT_EQ(fileLock(*rec, s.start, s.length, s.mode), s.ok);
      EXPECT_EQ(fsError(), s.code);
      EXPECT_EQ(listOf(*rec), s.after);
      // A shared open's list is exactly what the OS holds; an exclusive open's stays in
      // the list alone.
      for (uint64_t b = 0; b < 32; ++b) {
        bool inList = false;
        for (auto [from, to] : s.after) inList |= b >= from && b < to;
        EXPECT_EQ(osLocked(rawFd_, b), inList && rec->shared) << "byte " << b;
      }
    }
    fileClose(std::move(rec));
    EXPECT_EQ(fsError(), 0u);
  }
}

TEST_F(FileRecords, OpensOfOneFileMeetAtTheOS) {
  FileRecordPtr a = open(OPEN_READWRITE | SHARE_DENYNONE);
  FileRecordPtr b = open(OPEN_READWRITE | SHARE_COMPAT);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(fileLock(*a, 0, 10, 0));
  EXPECT_FALSE(fileLock(*b, 5, 1, 0));
  EXPECT_EQ(fsError(), FSERR_LOCK_VIOLATION);
  EXPECT_EQ(listOf(*b), Ranges{});
  EXPECT_EQ(fileLockTest(*b, 5, 1, 0), 1);
  fileClose(std::move(a));  // releases what it held, for every other open
  EXPECT_EQ(fileLockTest(*b, 5, 1, 0), 0);
  EXPECT_TRUE(fileLock(*b, 5, 1, 0));
  fileClose(std::move(b));
}

TEST_F(FileRecords, RefusedLockLeavesTheListAsItWas) {
  FileRecordPtr a = open(OPEN_READWRITE | SHARE_DENYNONE);
  FileRecordPtr b = open(OPEN_READWRITE | SHARE_DENYNONE);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(fileLock(*a, 0, 10, 0));
  ASSERT_TRUE(fileLock(*a, 20, 10, 0));
  ASSERT_TRUE(fileLock(*b, 10, 10, 0));
  // The list merges 0-30 before asking the OS, which refuses: both neighbours come back.
  EXPECT_FALSE(fileLock(*a, 10, 10, 0));
  EXPECT_EQ(fsError(), FSERR_LOCK_VIOLATION);
  EXPECT_EQ(listOf(*a), (Ranges{{0, 10}, {20, 30}}));
  EXPECT_FALSE(fileLock(*a, 15, 1, LOCK_SHARED));
  EXPECT_EQ(listOf(*a), (Ranges{{0, 10}, {20, 30}}));
  // And what the list still holds is still held at the OS.
  EXPECT_EQ(fileLockTest(*b, 0, 1, 0), 1);
  EXPECT_EQ(fileLockTest(*b, 29, 1, 0), 1);
  // A mode that is neither lock nor unlock fails at the OS for a shared open.
  EXPECT_FALSE(fileLock(*a, 40, 1, 7));
  EXPECT_EQ(listOf(*a), (Ranges{{0, 10}, {20, 30}}));
}

TEST_F(FileRecords, LockTestOfOwnRangeAndProbeOfExclusiveOpens) {
  FileRecordPtr rec = open(OPEN_READWRITE | SHARE_EXCLUSIVE);
  ASSERT_TRUE(rec);
  ASSERT_TRUE(fileLock(*rec, 0, 10, 0));
  fsSetError(1234);
  EXPECT_EQ(fileLockTest(*rec, 9, 5, 0), 1);
  EXPECT_EQ(fsError(), 1234u);  // answered from the list, error state untouched

  // A lock the list knows nothing of (taken outside the layer) is found by the probe,
  // which goes to the OS for exclusive opens too.
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 50;
  fl.l_len = 10;
  ASSERT_EQ(::fcntl(rawFd_, F_OFD_SETLK, &fl), 0);
  EXPECT_EQ(fileLockTest(*rec, 55, 1, 0), 1);
  EXPECT_EQ(fileLockTest(*rec, 40, 10, 0), 0);
  EXPECT_EQ(fsError(), 0u);
  EXPECT_FALSE(osLocked(rawFd_, 45));  // the probe left nothing behind
}

TEST_F(FileRecords, ListCapacityMovesInStepsOfSixteen) {
  FileRecordPtr rec = open(OPEN_READWRITE | SHARE_EXCLUSIVE);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->capacity, 0u);
  // count after the call -> capacity
  const std::pair<uint32_t, uint32_t> growth[] = {{1, 16}, {16, 16}, {17, 32}, {33, 48}};
  uint32_t n = 0;
  for (auto [count, capacity] : growth) {
    for (; n < count; ++n) ASSERT_TRUE(fileLock(*rec, 2 * n, 1, 0));  // never touching
    EXPECT_EQ(rec->count, count);
    EXPECT_EQ(rec->capacity, capacity) << count << " entries";
  }
  const std::pair<uint32_t, uint32_t> shrink[] = {{17, 48}, {16, 32}, {1, 32}, {0, 16}};
  for (auto [count, capacity] : shrink) {
    for (; n > count; --n) ASSERT_TRUE(fileLock(*rec, 2 * (n - 1), 1, LOCK_RELEASE));
    EXPECT_EQ(rec->count, count);
    EXPECT_EQ(rec->capacity, capacity) << count << " entries";
  }
}

TEST_F(FileRecords, WaitingLockIsHeldInTheListWhileTheOSDecides) {
  FileRecordPtr a = open(OPEN_READWRITE | SHARE_DENYNONE);
  FileRecordPtr b = open(OPEN_READWRITE | SHARE_DENYNONE);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(fileLock(*a, 0, 10, 0));
  std::atomic<int> state{0};
  std::thread waiter([&] {
    state = 1;
    state = fileLock(*b, 0, 10, LOCK_WAIT) ? 2 : 3;
  });
  while (listOf(*b).empty()) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(state.load(), 1);
  // The same record is usable meanwhile, and sees the waiting range as its own.
  fsSetError(77);
  EXPECT_EQ(fileLockTest(*b, 5, 1, 0), 1);
  EXPECT_EQ(fsError(), 77u);
  EXPECT_TRUE(fileLock(*b, 20, 5, 0));
  EXPECT_TRUE(fileLock(*a, 0, 10, LOCK_RELEASE));
  waiter.join();
  EXPECT_EQ(state.load(), 2);
  EXPECT_EQ(listOf(*b), (Ranges{{0, 10}, {20, 25}}));
}

TEST_F(FileRecords, LocksAcrossProcesses) {
  testing::Child child([&](testing::Child& self) {
    std::string n = path_;
    FileRecordPtr rec = fileExtOpen(n, {}, OPEN_READWRITE | SHARE_DENYNONE);
    bool ok = rec && fileLock(*rec, 0, 10, 0);
    self.send(ok ? 'l' : 'x');
    self.recv();
    ::usleep(200 * 1000);  // the test's waiting lock is under way meanwhile
    self.send('c');        // about to close
    fileClose(std::move(rec));
    return ok;
  });
  ASSERT_EQ(child.recv(), 'l');
  FileRecordPtr rec = open(OPEN_READWRITE | SHARE_DENYNONE);
  ASSERT_TRUE(rec);
  EXPECT_FALSE(fileLock(*rec, 5, 1, 0));
  EXPECT_EQ(fsError(), FSERR_LOCK_VIOLATION);
  EXPECT_FALSE(fileLock(*rec, 5, 1, LOCK_SHARED));
  EXPECT_EQ(fileLockTest(*rec, 5, 1, 0), 1);
  EXPECT_EQ(listOf(*rec), Ranges{});
  EXPECT_TRUE(fileLock(*rec, 10, 5, 0));

  child.send('q');
  EXPECT_TRUE(fileLock(*rec, 0, 10, LOCK_WAIT));
  EXPECT_TRUE(child.pending());  // granted only once the child was closing
  EXPECT_EQ(listOf(*rec), (Ranges{{0, 15}}));
  EXPECT_EQ(child.wait(), 0);
}

TEST_F(FileRecords, NamesWithoutAnOpen) {
  fsSetError(FSERR_HANDLE_EOF);
  EXPECT_TRUE(fileExists(dir_.path() + "\\r.dbf"));
  EXPECT_FALSE(fileExists(dir_ / "NONE.DBF"));
  EXPECT_EQ(fsError(), FSERR_HANDLE_EOF);
  EXPECT_TRUE(fileRename(path_, dir_ / "S.DBF"));
  EXPECT_FALSE(fileDelete(path_));
  EXPECT_EQ(fsError(), FSERR_FILE_NOT_FOUND);
  EXPECT_TRUE(fileDelete(dir_ / "S.DBF"));
  EXPECT_FALSE(fileExists(dir_ / "S.DBF"));
}

}  // namespace
}  // namespace zr::fileio
