// Byte-range locks through handles: per-open ownership, exact unlocks, probes, waiting.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fileio/fs.h"
#include "fileio/fs_test_util.h"

namespace zr::fileio {
namespace {

using testing::TempDir;

class FsLock : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "L.DAT";
    testing::writeFile(path_, "0123456789");
    h1_ = open();
    h2_ = open();
    ASSERT_NE(h1_, FS_NO_HANDLE);
    ASSERT_NE(h2_, FS_NO_HANDLE);
  }
  void TearDown() override {
    if (h1_) fsClose(h1_);
    if (h2_) fsClose(h2_);
    fsSetWaitLocksEnabled(true);
  }
  FsHandle open(uint16_t flags = OPEN_READWRITE | SHARE_DENYNONE) {
    std::string n = path_;
    return fsExtOpen(n, {}, flags);
  }

  TempDir dir_;
  std::string path_;
  FsHandle h1_ = FS_NO_HANDLE, h2_ = FS_NO_HANDLE;
};

struct Step {
  int handle;  // 1 or 2
  uint64_t start, length;
  uint16_t mode;
  bool ok;
  uint32_t code;
};

TEST_F(FsLock, LocksBelongToTheirHandle) {
  const uint16_t SH = LOCK_SHARED, UN = LOCK_RELEASE;
  const Step steps[] = {
      {1, 0, 10, 0, true, 0},
      {2, 5, 1, 0, false, FSERR_LOCK_VIOLATION},     // exclusive held elsewhere
      {2, 5, 1, SH, false, FSERR_LOCK_VIOLATION},
      {1, 5, 1, 0, false, FSERR_LOCK_VIOLATION},     // nor twice through the same handle
      {1, 5, 1, SH, false, FSERR_LOCK_VIOLATION},
      {2, 10, 10, 0, true, 0},                       // adjacent is free
      {1, 0, 5, UN, false, FSERR_NOT_LOCKED},        // unlocks name a whole earlier lock
      {1, 0, 20, UN, false, FSERR_NOT_LOCKED},
      {2, 0, 10, UN, false, FSERR_NOT_LOCKED},       // not this handle's lock
      {1, 0, 10, UN, true, 0},
      {2, 0, 10, 0, true, 0},
      {2, 0, 10, UN, true, 0},
      {1, 30, 10, SH, true, 0},                      // shared locks go together
      {2, 35, 10, SH, true, 0},
      {2, 32, 1, 0, false, FSERR_LOCK_VIOLATION},    // but exclude exclusive ones
      {2, 35, 10, UN, true, 0},
      {1, 38, 1, SH, true, 0},                       // shared twice on one handle
      {1, 30, 10, UN, true, 0},
      {2, 38, 1, 0, false, FSERR_LOCK_VIOLATION},    // the second one still holds 38
      {2, 37, 1, 0, true, 0},                        // the rest was released
      {1, 38, 1, UN, true, 0},
      {2, 38, 1, 0, true, 0},
      {2, 40, 10, 0, true, 0},
      {1, 1000000, 1, 0, true, 0},                   // beyond the end of the file
      {1, 0, 0, 0, true, 0},                         // an empty range holds nothing
      {1, 50, 5, 2, false, FSERR_INVALID_PARAMETER}, // neither lock nor unlock
      {2, 50, 5, 0, true, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << "handle " << s.handle << " " << s.start << "+"
                                      << s.length << " mode " << s.mode);
    FsHandle h = s.handle == 1 ? h1_ : h2_;
    EXPECT_EQ(fsLockLarge(h, s.start, s.length, s.mode), s.ok);
    EXPECT_EQ(fsError(), s.code);
  }
}

TEST_F(FsLock, WholeRangeLockCoversEveryOffset) {
  ASSERT_TRUE(fsLockLarge(h1_, 0, ~0ull, 0));
  EXPECT_FALSE(fsLockLarge(h2_, 4000000000ull, 1, LOCK_SHARED));
  EXPECT_EQ(fsLockTest(h2_, 1ull << 40, 1, 0), 1);
  EXPECT_TRUE(fsLockLarge(h1_, 0, ~0ull, LOCK_RELEASE));
  EXPECT_TRUE(fsLockLarge(h2_, 4000000000ull, 1, 0));
  EXPECT_FALSE(fsLockLarge(h1_, 1, ~0ull, 0));  // runs past the last offset
  EXPECT_EQ(fsError(), FSERR_INVALID_PARAMETER);
}

TEST_F(FsLock, ProbeReportsAndLeavesNothingBehind) {
  ASSERT_TRUE(fsLockLarge(h1_, 0, 10, 0));
  EXPECT_EQ(fsLockTest(h2_, 5, 2, 0), 1);
  EXPECT_EQ(fsLockTest(h2_, 5, 2, LOCK_SHARED), 1);
  EXPECT_EQ(fsLockTest(h2_, 10, 5, 0), 0);
  EXPECT_EQ(fsError(), 0u);
  // The free range was probed, not taken: handle 1 can lock it exclusively.
  EXPECT_TRUE(fsLockLarge(h1_, 10, 5, 0));
  ASSERT_TRUE(fsLockLarge(h1_, 20, 5, LOCK_SHARED));
  EXPECT_EQ(fsLockTest(h2_, 20, 5, LOCK_SHARED), 0);  // shared probes pass shared locks
  EXPECT_EQ(fsLockTest(h2_, 20, 5, 0), 1);
  EXPECT_TRUE(fsLockLarge(h1_, 20, 5, LOCK_RELEASE));  // only handle 1's lock was there
  EXPECT_TRUE(fsLockLarge(h2_, 20, 5, 0));
}

TEST_F(FsLock, ClosingAHandleReleasesOnlyItsLocks) {
  FsHandle h3 = open();
  ASSERT_NE(h3, FS_NO_HANDLE);
  ASSERT_TRUE(fsLockLarge(h1_, 0, 10, 0));
  ASSERT_TRUE(fsLockLarge(h3, 20, 10, 0));
  fsClose(h1_);
  h1_ = FS_NO_HANDLE;
  EXPECT_TRUE(fsLockLarge(h2_, 0, 10, 0));
  EXPECT_FALSE(fsLockLarge(h2_, 20, 10, 0));
  fsClose(h3);
  EXPECT_TRUE(fsLockLarge(h2_, 20, 10, 0));
}

TEST_F(FsLock, NoDataAccessCannotLock) {
  FsHandle h = open(OPEN_NOACCESS | SHARE_DENYNONE);
  ASSERT_NE(h, FS_NO_HANDLE);
  EXPECT_FALSE(fsLockLarge(h, 0, 1, 0));
  EXPECT_EQ(fsError(), FSERR_ACCESS_DENIED);
  fsClose(h);
}

TEST_F(FsLock, WaitingLockBlocksItsThreadUntilReleased) {
  ASSERT_TRUE(fsLockLarge(h1_, 0, 10, 0));
  std::atomic<int> state{0};  // 1 waiting, 2 granted, 3 refused
  std::thread waiter([&] {
    state = 1;
    state = fsLockLarge(h2_, 5, 1, LOCK_WAIT) ? 2 : 3;
  });
  while (state.load() == 0) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(state.load(), 1);
  // The waiting thread stops no one else, not even users of the same handle.
  EXPECT_TRUE(fsLockLarge(h2_, 100, 1, 0));
  EXPECT_TRUE(fsLockLarge(h1_, 0, 10, LOCK_RELEASE));
  waiter.join();
  EXPECT_EQ(state.load(), 2);
  EXPECT_FALSE(fsLockLarge(h1_, 5, 1, 0));
}

TEST_F(FsLock, WaitingSwitchedOffFailsAtOnce) {
  ASSERT_TRUE(fsLockLarge(h1_, 0, 10, 0));
  fsSetWaitLocksEnabled(false);
  std::promise<std::pair<bool, uint32_t>> result;
  auto outcome = result.get_future();
  std::thread locker([&] {
    bool ok = fsLockLarge(h2_, 0, 10, LOCK_WAIT);
    result.set_value({ok, fsError()});
  });
  // A lock that waited anyway is freed after a while so that the test ends.
  bool answeredAtOnce = outcome.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  fsLockLarge(h1_, 0, 10, LOCK_RELEASE);
  locker.join();
  EXPECT_TRUE(answeredAtOnce);
  EXPECT_EQ(outcome.get(), std::make_pair(false, FSERR_LOCK_VIOLATION));
  EXPECT_TRUE(fsLockLarge(h2_, 10, 10, LOCK_WAIT));
}

TEST_F(FsLock, UnlockRangeReleasesWhateverTheHandleHoldsThere) {
  ASSERT_TRUE(fsLockLarge(h1_, 0, 10, 0));
  ASSERT_TRUE(fsLockLarge(h1_, 10, 10, 0));
  EXPECT_TRUE(fsUnlockRange(h1_, 5, 10));
  EXPECT_EQ(fsError(), 0u);
  EXPECT_TRUE(fsLockLarge(h2_, 5, 10, 0));
  EXPECT_FALSE(fsLockLarge(h2_, 4, 1, 0));
  EXPECT_FALSE(fsLockLarge(h2_, 15, 1, 0));
  // What is left are locks of their own that unlock exactly.
  EXPECT_TRUE(fsLockLarge(h1_, 0, 5, LOCK_RELEASE));
  EXPECT_TRUE(fsLockLarge(h1_, 15, 5, LOCK_RELEASE));
  EXPECT_TRUE(fsUnlockRange(h1_, 100, 10));  // nothing held there: still fine
}

}  // namespace
}  // namespace zr::fileio
