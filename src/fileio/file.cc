// Open-file records and their lock lists. The list of one record is sorted, disjoint and
// merged, grows and shrinks in steps of LOCK_LIST_STEP entries, and is guarded by
// s_fileMtx, a leaf lock that is never held across an OS call: a lock that waits in the OS
// blocks only its own thread.
#include "fileio/file.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "runtime/runtime.h"

namespace zr::fileio {

namespace {
std::mutex s_fileMtx;
}

OpenFileRecord::~OpenFileRecord() {
  if (handle != FS_NO_HANDLE) {
    // Dropped without fileClose: the handle must not leak, and the caller's error state
    // belongs to whatever it did last.
    runtime::FileErrorState saved = runtime::fileErrorState();
    fsClose(handle);
    runtime::fileErrorState() = saved;
  }
}

// ---- list primitives (caller holds s_fileMtx) ----

// Index of the first entry whose end lies beyond `start` (count when none). Ends grow
// with starts because the entries are sorted and disjoint.
static uint32_t s_lowerBound(const OpenFileRecord& rec, uint64_t start) {
  uint32_t lo = 0, hi = rec.count;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (rec.locks[mid].end() > start)
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

static void s_resize(OpenFileRecord& rec, uint32_t capacity) {
  std::unique_ptr<LockRange[]> grown(capacity ? new LockRange[capacity] : nullptr);
  if (rec.count) std::copy(rec.locks.get(), rec.locks.get() + rec.count, grown.get());
  rec.locks = std::move(grown);
  rec.capacity = capacity;
}

static void s_insert(OpenFileRecord& rec, uint32_t i, LockRange r) {
  if (rec.count == rec.capacity) s_resize(rec, rec.capacity + LOCK_LIST_STEP);
  LockRange* a = rec.locks.get();
  std::move_backward(a + i, a + rec.count, a + rec.count + 1);
  a[i] = r;
  ++rec.count;
}

static void s_remove(OpenFileRecord& rec, uint32_t i) {
  LockRange* a = rec.locks.get();
  std::move(a + i + 1, a + rec.count, a + i);
  --rec.count;
  if (rec.capacity - rec.count >= 2 * LOCK_LIST_STEP) s_resize(rec, rec.capacity - LOCK_LIST_STEP);
}

// Adds [start, end), which overlaps no entry, merging it with the entries it touches.
static void s_addRange(OpenFileRecord& rec, uint32_t i, uint64_t start, uint64_t length) {
  const uint64_t end = start + length;
  LockRange* a = rec.locks.get();
  const bool left = i > 0 && a[i - 1].end() == start;
  const bool right = i < rec.count && a[i].start == end;
  if (left && right) {
    a[i - 1].length += length + a[i].length;
    s_remove(rec, i);
  } else if (left) {
    a[i - 1].length += length;
  } else if (right) {
    a[i].start = start;
    a[i].length += length;
  } else {
    s_insert(rec, i, {start, length});
  }
}

// Cuts [start, end) out of the one entry that holds it whole. False when no entry does
// (the range is free, spans a gap, or covers parts of two entries).
static bool s_cutRange(OpenFileRecord& rec, uint64_t start, uint64_t length) {
  const uint64_t end = start + length;
  const uint32_t i = s_lowerBound(rec, start);
  if (i >= rec.count) return false;
  LockRange& e = rec.locks[i];
  if (e.start > start || e.end() < end) return false;
  const uint64_t oldEnd = e.end();
  if (e.start == start && e.length == length) {
    s_remove(rec, i);
  } else if (e.start == start) {
    e.start = end;
    e.length -= length;
  } else if (oldEnd == end) {
    e.length -= length;
  } else {
    e.length = start - e.start;
    s_insert(rec, i + 1, {end, oldEnd - end});
  }
  return true;
}

// ---- operations ----

FileRecordPtr fileExtOpen(std::string& name, std::string_view defExt, uint16_t flags,
                          FsErrorRecord* err) {
  FsHandle h = fsExtOpen(name, defExt, flags, err);
  if (!h) return nullptr;
  FileRecordPtr rec(new (std::nothrow) OpenFileRecord);
  if (!rec) {
    fsClose(h);
    fsSetError(FSERR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  rec->handle = h;
  rec->shared = (flags & 0x0030) == 0;
  return rec;
}

void fileClose(FileRecordPtr rec) {
  if (!rec) {
    fsSetError(FSERR_INVALID_HANDLE);
    return;
  }
  FsHandle h = rec->handle;
  {
    std::lock_guard<std::mutex> g(s_fileMtx);
    rec->locks.reset();
    rec->count = rec->capacity = 0;
    rec->handle = FS_NO_HANDLE;
  }
  rec.reset();
  fsSetError(FSERR_NONE);
  fsClose(h);  // releases every OS lock taken through the handle
}

bool fileLock(OpenFileRecord& rec, uint64_t start, uint64_t length, uint16_t mode) {
  if (start + length < start) {  // a range past the last offset cannot be held
    fsSetError(FSERR_INVALID_PARAMETER);
    return false;
  }
  if (length == 0) {  // covers no byte: nothing to hold or release
    fsSetError(FSERR_NONE);
    return true;
  }
  const uint64_t end = start + length;

  if ((mode & 0x00FF) == LOCK_RELEASE) {
    bool held;
    {
      std::lock_guard<std::mutex> g(s_fileMtx);
      held = s_cutRange(rec, start, length);
    }
    if (!held) {
      fsSetError(FSERR_LOCK_VIOLATION);
      return false;
    }
    if (!rec.shared) {
      fsSetError(FSERR_NONE);
      return true;
    }
    // The list may have merged this range from several lock calls, or be releasing part
    // of one: release exactly these bytes at the OS, however they were taken. The answer
    // is left in the error state; the list has released the range either way.
    fsUnlockRange(rec.handle, start, length);
    return true;
  }

  {
    std::lock_guard<std::mutex> g(s_fileMtx);
    const uint32_t i = s_lowerBound(rec, start);
    if (i < rec.count && rec.locks[i].start < end) {
      fsSetError(FSERR_LOCK_VIOLATION);
      return false;
    }
    s_addRange(rec, i, start, length);
  }
  if (!rec.shared) {
    fsSetError(FSERR_NONE);
    return true;
  }
  // Entered before the OS call so that another thread using this record sees the range
  // as held while the OS decides (a waiting lock can take long).
  if (fsLockLarge(rec.handle, start, length, mode)) return true;
  {
    std::lock_guard<std::mutex> g(s_fileMtx);
    s_cutRange(rec, start, length);
  }
  return false;
}

int fileLockTest(OpenFileRecord& rec, uint64_t start, uint64_t length, uint16_t mode) {
  if (start + length >= start) {
    std::lock_guard<std::mutex> g(s_fileMtx);
    const uint32_t i = s_lowerBound(rec, start);
    if (i < rec.count && rec.locks[i].start < start + length) return 1;
  }
  return fsLockTest(rec.handle, start, length, mode);
}

uint32_t fileReadAt(OpenFileRecord& rec, void* buf, uint32_t count, uint64_t offset) {
  return fsReadAt(rec.handle, buf, count, offset);
}

uint32_t fileWriteAt(OpenFileRecord& rec, const void* buf, uint32_t count, uint64_t offset) {
  return fsWriteAt(rec.handle, buf, count, offset);
}

bool fileTruncAt(OpenFileRecord& rec, int64_t length) { return fsTruncAt(rec.handle, length); }

uint64_t fileSize(OpenFileRecord& rec) { return fsSeekLarge(rec.handle, 0, FS_SEEK_END); }

void fileCommit(OpenFileRecord& rec) { fsCommit(rec.handle); }

bool fileExists(std::string_view name) {
  // Splitting and joining again leaves the name as given: this process has no default
  // directory or search path to look in.
  return fsFileExists(fsExtName(name, {}, 0));
}

bool fileDelete(std::string_view name) { return fsDelete(name); }

bool fileRename(std::string_view oldName, std::string_view newName) {
  return fsRename(oldName, newName);
}

std::vector<LockRange> fileLockRanges(const OpenFileRecord& rec) {
  std::lock_guard<std::mutex> g(s_fileMtx);
  return std::vector<LockRange>(rec.locks.get(), rec.locks.get() + rec.count);
}

}  // namespace zr::fileio
