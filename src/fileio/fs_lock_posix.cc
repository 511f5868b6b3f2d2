// Byte-range locks on POSIX with the semantics clients expect: a lock belongs to the open
// through which it was taken (open-file-description locks), conflicts with every other
// open in this process or another, and is released by closing that open only.
//
// Each handle also remembers the locks it took, exactly as asked, because POSIX merges and
// splits the ranges of one owner silently: without the record, an unlock naming a range
// never locked would succeed, an exclusive lock over the handle's own shared lock would
// just convert it, and unlocking one of two overlapping shared locks would drop both.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include "fileio/fs.h"
#include "fileio/fs_posix.h"

namespace zr::fileio {

namespace {
std::atomic<bool> s_waitLocksEnabled{true};
}

bool fsWaitLocksEnabled() { return s_waitLocksEnabled.load(std::memory_order_relaxed); }
void fsSetWaitLocksEnabled(bool on) { s_waitLocksEnabled.store(on, std::memory_order_relaxed); }

static bool s_overlaps(uint64_t s1, uint64_t e1, uint64_t s2, uint64_t e2) {
  return s1 < e2 && s2 < e1;
}

// One OS lock call on [start, end), the part below the reserved offsets. Zero-length
// ranges never reach fcntl (length 0 means "to the end of all offsets" there).
static int s_osLock(int fd, short type, uint64_t start, uint64_t end, bool wait) {
  end = std::min(end, FS_OS_LOCK_LIMIT);
  if (start >= end) return 0;
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(start);
  fl.l_len = static_cast<off_t>(end - start);
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Releases [start, end) at the OS except the parts that other locks of this handle
// (waiting ones included) still cover. Caller holds lockMtx.
static int s_releaseUncovered(FsFile& f, uint64_t start, uint64_t end) {
  std::vector<std::pair<uint64_t, uint64_t>> keep;
  for (const FsOsLock& l : f.osLocks)
    if (s_overlaps(start, end, l.start, l.start + l.length))
      keep.emplace_back(std::max(start, l.start), std::min(end, l.start + l.length));
  std::sort(keep.begin(), keep.end());
  int firstErr = 0;
  uint64_t pos = start;
  for (const auto& [ks, ke] : keep) {
    if (ks > pos) {
      int e = s_osLock(f.fd, F_UNLCK, pos, ks, false);
      if (e && !firstErr) firstErr = e;
    }
    pos = std::max(pos, ke);
  }
  if (pos < end) {
    int e = s_osLock(f.fd, F_UNLCK, pos, end, false);
    if (e && !firstErr) firstErr = e;
  }
  return firstErr;
}

static bool s_acquire(FsFile& f, uint64_t start, uint64_t length, uint16_t mode) {
  const uint64_t end = start + length;
  const bool shared = mode & LOCK_SHARED;
  const bool wait = (mode & LOCK_WAIT) && fsWaitLocksEnabled();
  // An exclusive lock needs a descriptor open for writing and a shared one a readable
  // descriptor; when the file allowed only one of them, take the kind it allows.
  short type = shared ? F_RDLCK : F_WRLCK;
  if (type == F_WRLCK && !f.fdWritable) type = F_RDLCK;
  if (type == F_RDLCK && !f.fdReadable) type = F_WRLCK;

  std::unique_lock<std::mutex> g(f.lockMtx);
  for (const FsOsLock& l : f.osLocks) {
    if (s_overlaps(start, end, l.start, l.start + l.length) && (!shared || !l.shared)) {
      g.unlock();
      fsSetError(FSERR_LOCK_VIOLATION);
      return false;
    }
  }
  if (!wait) {
    // A non-waiting call does not block, so the record and the OS stay in step under
    // the handle's mutex.
    int e = s_osLock(f.fd, type, start, end, false);
    if (e == 0) f.osLocks.push_back({start, length, shared, false});
    g.unlock();
    if (e == EACCES) e = EAGAIN;
    if (e)
      fsSetErrno(e);
    else
      fsSetError(FSERR_NONE);
    return e == 0;
  }
  // A waiting call blocks: the range is recorded as pending so that other threads using
  // this handle see it as held, and the mutex is released during the wait.
  f.osLocks.push_back({start, length, shared, true});
  g.unlock();
  int e = s_osLock(f.fd, type, start, end, true);
  g.lock();
  for (size_t i = f.osLocks.size(); i-- > 0;) {
    FsOsLock& l = f.osLocks[i];
    if (l.pending && l.start == start && l.length == length && l.shared == shared) {
      if (e == 0)
        l.pending = false;
      else
        f.osLocks.erase(f.osLocks.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  g.unlock();
  if (e)
    fsSetErrno(e);
  else
    fsSetError(FSERR_NONE);
  return e == 0;
}

static bool s_releaseExact(FsFile& f, uint64_t start, uint64_t length) {
  std::unique_lock<std::mutex> g(f.lockMtx);
  auto it = std::find_if(f.osLocks.begin(), f.osLocks.end(), [&](const FsOsLock& l) {
    return !l.pending && l.start == start && l.length == length;
  });
  if (it == f.osLocks.end()) {
    g.unlock();
    fsSetError(FSERR_NOT_LOCKED);
    return false;
  }
  f.osLocks.erase(it);
  int e = s_releaseUncovered(f, start, start + length);
  g.unlock();
  if (e)
    fsSetErrno(e);
  else
    fsSetError(FSERR_NONE);
  return e == 0;
}

bool fsLockLarge(FsHandle h, uint64_t start, uint64_t length, uint16_t mode) {
  if (!h) {
    fsSetError(FSERR_INVALID_HANDLE);
    return false;
  }
  const uint16_t op = mode & 0x00FF;
  if (op != LOCK_ACQUIRE && op != LOCK_RELEASE) {
    fsSetError(FSERR_INVALID_PARAMETER);
    return false;
  }
  if (!h->canRead && !h->canWrite) {  // an open without data access cannot lock
    fsSetErrorPair(FSERR_ACCESS_DENIED, EBADF);
    return false;
  }
  if (start + length < start || start >= FS_OS_LOCK_LIMIT) {
    fsSetError(FSERR_INVALID_PARAMETER);
    return false;
  }
  if (length == 0) {
    fsSetError(FSERR_NONE);
    return true;
  }
  return op == LOCK_ACQUIRE ? s_acquire(*h, start, length, mode)
                            : s_releaseExact(*h, start, length);
}

bool fsUnlockRange(FsHandle h, uint64_t start, uint64_t length) {
  if (!h) {
    fsSetError(FSERR_INVALID_HANDLE);
    return false;
  }
  if (start + length < start) {
    fsSetError(FSERR_INVALID_PARAMETER);
    return false;
  }
  const uint64_t end = start + length;
  if (length == 0 || start >= FS_OS_LOCK_LIMIT) {
    fsSetError(FSERR_NONE);
    return true;
  }
  FsFile& f = *h;
  std::unique_lock<std::mutex> g(f.lockMtx);
  // Cut the range out of every granted lock, in place; parts outside it stay as locks of
  // their own (a lock reaching out on both sides leaves its right part at the end).
  const size_t n = f.osLocks.size();
  bool emptied = false;
  for (size_t i = 0; i < n; ++i) {
    const FsOsLock l = f.osLocks[i];
    const uint64_t le = l.start + l.length;
    if (l.pending || !s_overlaps(start, end, l.start, le)) continue;
    const bool leftPart = l.start < start, rightPart = le > end;
    const FsOsLock right{end, le - end, l.shared, false};
    if (leftPart) f.osLocks[i].length = start - l.start;
    if (leftPart && rightPart) {
      f.osLocks.push_back(right);
    } else if (rightPart) {
      f.osLocks[i] = right;
    } else if (!leftPart) {
      f.osLocks[i].length = 0;
      emptied = true;
    }
  }
  if (emptied)
    std::erase_if(f.osLocks, [](const FsOsLock& l) { return l.length == 0 && !l.pending; });
  int e = s_releaseUncovered(f, start, end);
  g.unlock();
  if (e)
    fsSetErrno(e);
  else
    fsSetError(FSERR_NONE);
  return e == 0;
}

int fsLockTest(FsHandle h, uint64_t start, uint64_t length, uint16_t mode) {
  if (!fsLockLarge(h, start, length, LOCK_ACQUIRE | (mode & LOCK_SHARED))) return 1;
  return fsLockLarge(h, start, length, LOCK_RELEASE) ? 0 : -1;
}

}  // namespace zr::fileio
