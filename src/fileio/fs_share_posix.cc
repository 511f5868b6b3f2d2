// Sharing modes on POSIX. Windows refuses an open whose access another open does not
// share, or whose share mode denies access another open holds, and refuses to delete or
// rename a file that is open anywhere. POSIX has none of this, so:
//
// - in this process, a table keyed by (device, inode) holds the access and share modes of
//   every live open; the decision is made under its mutex, which is held only for table
//   work, never across an OS call;
// - towards other processes, every open takes shared open-file-description locks on single
//   bytes at reserved offsets near the top of the offset range, one byte per fact (open,
//   reads, writes, denies read, denies write), and then checks whether another open holds
//   the byte that contradicts it. Announcing before checking means two racing opens that
//   conflict can both be refused, but never both admitted. A descriptor that cannot be
//   read (write-only file) cannot take such locks and is only checked.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "fileio/fs_posix.h"

namespace zr::fileio {

namespace {

struct ShareEntry {
  std::vector<const FsFile*> opens;
  int nameOps = 0;  // deletes or renames in progress
};

enum : uint64_t {
  kByteOpen = 0,
  kByteReads = 1,
  kByteWrites = 2,
  kByteDeniesRead = 3,
  kByteDeniesWrite = 4,
};

// Never destroyed: detached connection threads may still close files while the process
// runs its exit handlers.
std::mutex& s_shareMtx = *new std::mutex;
std::map<std::pair<dev_t, ino_t>, ShareEntry>& s_shareTable =
    *new std::map<std::pair<dev_t, ino_t>, ShareEntry>;

}  // namespace

static bool s_compatible(const FsFile& a, const FsFile& b) {
  if (a.canRead && !b.shareRead) return false;
  if (a.canWrite && !b.shareWrite) return false;
  if (b.canRead && !a.shareRead) return false;
  if (b.canWrite && !a.shareWrite) return false;
  return true;
}

// Takes a shared lock on one reserved byte. Returns 1 when taken, 0 when another
// process's lock is in the way, -1 when the OS offers no such lock here.
static int s_announce(int fd, uint64_t which) {
  struct flock fl = {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(FS_OS_LOCK_LIMIT + which);
  fl.l_len = 1;
  if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return 1;
  return (errno == EAGAIN || errno == EACCES) ? 0 : -1;
}

// True when another open file description holds a lock on the reserved byte.
static bool s_heldByOther(int fd, uint64_t which) {
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(FS_OS_LOCK_LIMIT + which);
  fl.l_len = 1;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

static bool s_crossProcessAgrees(FsFile& f) {
  if (f.fdReadable) {
    std::vector<uint64_t> facts{kByteOpen};
    if (f.canRead) facts.push_back(kByteReads);
    if (f.canWrite) facts.push_back(kByteWrites);
    if (!f.shareRead) facts.push_back(kByteDeniesRead);
    if (!f.shareWrite) facts.push_back(kByteDeniesWrite);
    for (uint64_t b : facts) {
      int r = s_announce(f.fd, b);
      if (r == 0) return false;
      if (r < 0) return true;  // no open-file-description locks on this file system
    }
  }
  if (f.canRead && s_heldByOther(f.fd, kByteDeniesRead)) return false;
  if (f.canWrite && s_heldByOther(f.fd, kByteDeniesWrite)) return false;
  if (!f.shareRead && s_heldByOther(f.fd, kByteReads)) return false;
  if (!f.shareWrite && s_heldByOther(f.fd, kByteWrites)) return false;
  return true;
}

static void s_removeOpen(const FsFile& f) {
  std::lock_guard<std::mutex> g(s_shareMtx);
  auto it = s_shareTable.find({f.dev, f.ino});
  if (it == s_shareTable.end()) return;
  auto& v = it->second.opens;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == &f) {
      v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  if (v.empty() && it->second.nameOps == 0) s_shareTable.erase(it);
}

bool fsShareAttach(FsFile& f) {
  {
    std::lock_guard<std::mutex> g(s_shareMtx);
    ShareEntry& e = s_shareTable[{f.dev, f.ino}];
    bool ok = e.nameOps == 0;
    for (const FsFile* other : e.opens)
      if (!s_compatible(f, *other)) ok = false;
    if (!ok) {
      if (e.opens.empty() && e.nameOps == 0) s_shareTable.erase({f.dev, f.ino});
      fsSetError(FSERR_SHARING_VIOLATION);
      return false;
    }
    e.opens.push_back(&f);
  }
  if (!s_crossProcessAgrees(f)) {
    s_removeOpen(f);
    fsSetError(FSERR_SHARING_VIOLATION);
    return false;
  }
  return true;
}

void fsShareDetach(FsFile& f) { s_removeOpen(f); }

bool fsShareBeginNameOp(const std::string& osPath, dev_t dev, ino_t ino) {
  {
    std::lock_guard<std::mutex> g(s_shareMtx);
    ShareEntry& e = s_shareTable[{dev, ino}];
    if (!e.opens.empty()) {
      fsSetError(FSERR_SHARING_VIOLATION);
      return false;
    }
    ++e.nameOps;
  }
  // Opens of other processes show through the "open" byte they hold.
  int fd = ::open(osPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd >= 0) {
    struct stat st;
    bool busy = ::fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino &&
                s_heldByOther(fd, kByteOpen);
    ::close(fd);
    if (busy) {
      fsShareEndNameOp(dev, ino);
      fsSetError(FSERR_SHARING_VIOLATION);
      return false;
    }
  }
  return true;
}

void fsShareEndNameOp(dev_t dev, ino_t ino) {
  std::lock_guard<std::mutex> g(s_shareMtx);
  auto it = s_shareTable.find({dev, ino});
  if (it == s_shareTable.end()) return;
  if (--it->second.nameOps == 0 && it->second.opens.empty()) s_shareTable.erase(it);
}

}  // namespace zr::fileio
