// File operations on POSIX: opens with the clients' access, sharing and create rules,
// positioned transfers, length, flushing, and operations on names.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <climits>
#include <new>
#include <string>

#include "fileio/fs.h"
#include "fileio/fs_flags.h"
#include "fileio/fs_posix.h"

namespace zr::fileio {

// Windows marks a file read-only with an attribute that binds every user; here a file
// with no write permission bit at all plays that part, also for root, which the
// permission checks of the OS would let through.
static bool s_isReadOnly(const struct stat& st) { return (st.st_mode & 0222) == 0; }

// A zero byte would end the name early at the OS call, and the shortened name would
// denote some other file.
static bool s_nameRefused(std::string_view name) {
  if (name.find('\0') == std::string_view::npos) return false;
  fsSetError(FSERR_INVALID_NAME);
  return true;
}

static bool s_truncates(FsDisposition d) {
  return d == FsDisposition::CreateAlways || d == FsDisposition::TruncateExisting;
}

// Opens `osPath` as `req` asks; null with the error state set on failure.
static FsHandle s_open(const std::string& osPath, const FsOpenRequest& req) {
  if (osPath.empty()) {
    fsSetError(FSERR_PATH_NOT_FOUND);
    return FS_NO_HANDLE;
  }
  if (req.disposition == FsDisposition::TruncateExisting && !req.write) {
    fsSetError(FSERR_INVALID_PARAMETER);
    return FS_NO_HANDLE;
  }
  struct stat st;
  const bool existed = ::stat(osPath.c_str(), &st) == 0;
  if (existed && req.disposition != FsDisposition::CreateNew) {
    if (!S_ISREG(st.st_mode)) {  // directories and devices are not opened as files
      fsSetErrorPair(FSERR_ACCESS_DENIED, S_ISDIR(st.st_mode) ? EISDIR : EACCES);
      return FS_NO_HANDLE;
    }
    if (s_isReadOnly(st) && (req.write || s_truncates(req.disposition))) {
      fsSetErrorPair(FSERR_ACCESS_DENIED, EACCES);
      return FS_NO_HANDLE;
    }
  }

  int create = 0;
  switch (req.disposition) {
    case FsDisposition::CreateNew: create = O_CREAT | O_EXCL; break;
    case FsDisposition::CreateAlways:
    case FsDisposition::OpenAlways: create = O_CREAT; break;
    default: break;
  }
  const mode_t mode = (req.attr & FS_ATTR_READONLY) ? 0444 : 0666;
  // Read/write underneath whenever the file allows it: exclusive byte-range locks need a
  // descriptor open for writing, whatever access the client asked for (the layer enforces
  // the client's access itself).
  int accMode = O_RDWR;
  int fd = ::open(osPath.c_str(), O_RDWR | create | O_CLOEXEC, mode);
  if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY)) {
    if (req.read && req.write) {
      // nothing weaker would do
    } else if (req.write) {
      accMode = O_WRONLY;
      fd = ::open(osPath.c_str(), O_WRONLY | create | O_CLOEXEC, mode);
    } else {
      accMode = O_RDONLY;
      fd = ::open(osPath.c_str(), O_RDONLY | create | O_CLOEXEC, mode);
    }
  }
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT)
      fsSetErrorPair(fsMissingCode(osPath), static_cast<uint32_t>(err));
    else
      fsSetErrno(err);
    return FS_NO_HANDLE;
  }

  FsFile* f = new (std::nothrow) FsFile;
  if (!f) {
    ::close(fd);
    fsSetErrno(ENOMEM);
    return FS_NO_HANDLE;
  }
  f->fd = fd;
  f->canRead = req.read;
  f->canWrite = req.write;
  f->shareRead = req.shareRead;
  f->shareWrite = req.shareWrite;
  f->fdReadable = accMode != O_WRONLY;
  f->fdWritable = accMode != O_RDONLY;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = errno;
    ::close(fd);
    delete f;
    fsSetErrorPair(FSERR_ACCESS_DENIED, static_cast<uint32_t>(err ? err : EACCES));
    return FS_NO_HANDLE;
  }
  f->dev = st.st_dev;
  f->ino = st.st_ino;

  // Sharing is decided before anything changes the file: a truncating open that another
  // open does not allow must leave the data alone.
  if (!fsShareAttach(*f)) {
    ::close(fd);
    delete f;
    return FS_NO_HANDLE;
  }
  const bool cut = s_truncates(req.disposition) && st.st_size != 0;
  const bool markReadOnly = (req.attr & FS_ATTR_READONLY) && !s_isReadOnly(st);
  if ((cut && ::ftruncate(fd, 0) != 0) ||
      (markReadOnly && ::fchmod(fd, st.st_mode & 07555) != 0)) {
    int err = errno;
    ::close(fd);
    fsShareDetach(*f);
    delete f;
    fsSetErrno(err);
    return FS_NO_HANDLE;
  }
  fsSetError(FSERR_NONE);
  return f;
}

FsHandle fsExtOpen(std::string& name, std::string_view defExt, uint16_t flags,
                   FsErrorRecord* err) {
  std::string completed = fsExtName(name, defExt, flags);
  FsHandle h = FS_NO_HANDLE;
  if (completed.size() > FS_MAX_NAME) {
    // A shortened name would open some other file.
    fsSetError(FSERR_FILENAME_TOO_LONG);
  } else if (!s_nameRefused(completed)) {
    FsOpenRequest req = fsConvertOpenFlags(false, 0, fsInternalOpenFlags(flags));
    h = s_open(fsOsPath(completed), req);
    // Without a create option every refusal for access reasons reads as a sharing one.
    if (!h && !(flags & OPEN_CREATE_MASK) && fsError() == FSERR_ACCESS_DENIED)
      fsSetError(FSERR_SHARING_VIOLATION);
  }
  if (err) {
    err->fileName = completed;
    if (!h) {
      err->osCode = fsError();
      err->genCode = (flags & OPEN_TRUNCATE) ? FS_EG_CREATE : FS_EG_OPEN;
    }
  }
  if (h && (flags & OPEN_COPYNAME)) name = completed;
  return h;
}

FsHandle fsCreate(std::string_view name, uint16_t attr) {
  if (s_nameRefused(name)) return FS_NO_HANDLE;
  return s_open(fsOsPath(name), fsConvertOpenFlags(true, attr, SHARE_EXCLUSIVE));
}

FsHandle fsOpen(std::string_view name, uint16_t flags) {
  if (s_nameRefused(name)) return FS_NO_HANDLE;
  return s_open(fsOsPath(name), fsConvertOpenFlags(false, 0, flags & 0x00FF));
}

void fsClose(FsHandle h) {
  if (!h) {
    fsSetError(FSERR_INVALID_HANDLE);
    return;
  }
  // First give up every lock taken through the descriptor (the sharing bytes included),
  // then leave the sharing table, then close. Leaving the table before the locks go would
  // let a new open in that then trips over our locks; closing before leaving the table
  // could free the inode of an unlinked file, whose number a new file may take while the
  // table still holds our entry under it.
  struct flock all = {};
  all.l_type = F_UNLCK;
  all.l_whence = SEEK_SET;
  all.l_start = 0;
  all.l_len = std::numeric_limits<off_t>::max();
  ::fcntl(h->fd, F_OFD_SETLK, &all);
  fsShareDetach(*h);
  int rc = ::close(h->fd);
  int err = errno;
  delete h;
  if (rc == 0)
    fsSetError(FSERR_NONE);
  else
    fsSetErrno(err);
}

uint32_t fsReadAt(FsHandle h, void* buf, uint32_t count, uint64_t offset) {
  if (!h) {
    fsSetError(FSERR_INVALID_HANDLE);
    return 0;
  }
  if (!h->canRead) {
    fsSetErrorPair(FSERR_ACCESS_DENIED, EBADF);
    return 0;
  }
  if (offset > static_cast<uint64_t>(INT64_MAX)) {
    fsSetError(FSERR_HANDLE_EOF);
    return 0;
  }
  uint32_t done = 0;
  char* p = static_cast<char*>(buf);
  while (done < count) {
    ssize_t n = ::pread(h->fd, p + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      fsSetErrno(errno);
      return done;
    }
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  if (done == 0 && count > 0)
    fsSetError(FSERR_HANDLE_EOF);
  else
    fsSetError(FSERR_NONE);
  return done;
}

uint32_t fsWriteAt(FsHandle h, const void* buf, uint32_t count, uint64_t offset) {
  if (!h) {
    fsSetError(FSERR_INVALID_HANDLE);
    return 0;
  }
  if (!h->canWrite) {
    fsSetErrorPair(FSERR_ACCESS_DENIED, EBADF);
    return 0;
  }
  if (offset > static_cast<uint64_t>(INT64_MAX) - count) {
    fsSetErrno(EFBIG);
    return 0;
  }
  uint32_t done = 0;
  const char* p = static_cast<const char*>(buf);
  while (done < count) {
    ssize_t n = ::pwrite(h->fd, p + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      fsSetErrno(errno);
      return done;
    }
    done += static_cast<uint32_t>(n);
  }
  fsSetError(FSERR_NONE);
  return done;
}

uint64_t fsSeekLarge(FsHandle h, int64_t offset, int origin) {
  if (!h) {
    fsSetError(FSERR_INVALID_HANDLE);
    return 0;
  }
  int whence = origin == FS_SEEK_END ? SEEK_END : origin == FS_SEEK_CUR ? SEEK_CUR : SEEK_SET;
  off_t pos = ::lseek(h->fd, static_cast<off_t>(offset), whence);
  if (pos >= 0) {
    fsSetError(FSERR_NONE);
    return static_cast<uint64_t>(pos);
  }
  int err = errno;
  if (err == EINVAL)  // the target lies before the start of the file
    fsSetErrorPair(FSERR_NEGATIVE_SEEK, static_cast<uint32_t>(err));
  else
    fsSetErrno(err);
  off_t cur = ::lseek(h->fd, 0, SEEK_CUR);
  return cur >= 0 ? static_cast<uint64_t>(cur) : 0;
}

uint32_t fsWrite(FsHandle h, const void* buf, uint32_t count) {
  if (!h) {
    fsSetError(FSERR_INVALID_HANDLE);
    return 0;
  }
  if (!h->canWrite) {
    fsSetErrorPair(FSERR_ACCESS_DENIED, EBADF);
    return 0;
  }
  uint32_t done = 0;
  const char* p = static_cast<const char*>(buf);
  while (done < count) {
    ssize_t n = ::write(h->fd, p + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fsSetErrno(errno);
      return done;
    }
    done += static_cast<uint32_t>(n);
  }
  fsSetError(FSERR_NONE);
  return done;
}

bool fsTruncAt(FsHandle h, int64_t length) {
  if (!h) {
    fsSetError(FSERR_INVALID_HANDLE);
    return false;
  }
  if (length < 0) {
    fsSetError(FSERR_NEGATIVE_SEEK);
    return false;
  }
  if (!h->canWrite) {
    fsSetErrorPair(FSERR_ACCESS_DENIED, EBADF);
    return false;
  }
  bool ok = ::ftruncate(h->fd, static_cast<off_t>(length)) == 0;
  fsSetIOError(ok);
  return ok;
}

void fsCommit(FsHandle h) {
  if (!h) {
    fsSetError(FSERR_INVALID_HANDLE);
    return;
  }
  if (!h->canWrite) {
    fsSetErrorPair(FSERR_ACCESS_DENIED, EBADF);
    return;
  }
  fsSetIOError(::fsync(h->fd) == 0);
}

// ---- names without an open ----

static bool s_statName(const std::string& osPath, struct stat& st) {
  if (::lstat(osPath.c_str(), &st) == 0) return true;
  int err = errno;
  if (err == ENOENT)
    fsSetErrorPair(fsMissingCode(osPath), static_cast<uint32_t>(err));
  else
    fsSetErrno(err);
  return false;
}

bool fsDelete(std::string_view name) {
  if (s_nameRefused(name)) return false;
  std::string osPath = fsOsPath(name);
  struct stat st;
  if (!s_statName(osPath, st)) return false;
  if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && s_isReadOnly(st))) {
    fsSetErrorPair(FSERR_ACCESS_DENIED, S_ISDIR(st.st_mode) ? EISDIR : EACCES);
    return false;
  }
  const bool regular = S_ISREG(st.st_mode);
  if (regular && !fsShareBeginNameOp(osPath, st.st_dev, st.st_ino)) return false;
  bool ok = ::unlink(osPath.c_str()) == 0;
  int err = errno;
  if (regular) fsShareEndNameOp(st.st_dev, st.st_ino);
  if (ok)
    fsSetError(FSERR_NONE);
  else
    fsSetErrno(err);
  return ok;
}

bool fsRename(std::string_view oldName, std::string_view newName) {
  if (s_nameRefused(oldName) || s_nameRefused(newName)) return false;
  std::string oldPath = fsOsPath(oldName);
  std::string newPath = fsOsPath(newName);
  struct stat st;
  if (!s_statName(oldPath, st)) return false;
  struct stat target;
  if (::lstat(newPath.c_str(), &target) == 0) {
    if (target.st_dev != st.st_dev || target.st_ino != st.st_ino) {
      fsSetErrorPair(FSERR_ACCESS_DENIED, EEXIST);  // the target exists
      return false;
    }
    // Only the letter case changes: move to the name exactly as it was given.
    std::string given(newName);
    for (char& c : given)
      if (c == '\\') c = '/';
    size_t cut = newPath.find_last_of('/');
    size_t givenCut = given.find_last_of('/');
    newPath = (cut == std::string::npos ? std::string() : newPath.substr(0, cut + 1)) +
              given.substr(givenCut == std::string::npos ? 0 : givenCut + 1);
    if (newPath == oldPath) {
      fsSetError(FSERR_NONE);
      return true;
    }
  }
  const bool regular = S_ISREG(st.st_mode);
  if (regular && !fsShareBeginNameOp(oldPath, st.st_dev, st.st_ino)) return false;
  int rc = ::renameat2(AT_FDCWD, oldPath.c_str(), AT_FDCWD, newPath.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && errno == EINVAL) {
    // The file system cannot refuse an existing target by itself.
    struct stat probe;
    if (::lstat(newPath.c_str(), &probe) == 0)
      errno = EEXIST;
    else
      rc = ::rename(oldPath.c_str(), newPath.c_str());
  }
  int err = errno;
  if (regular) fsShareEndNameOp(st.st_dev, st.st_ino);
  if (rc == 0) {
    fsSetError(FSERR_NONE);
    return true;
  }
  if (err == EEXIST || err == ENOTEMPTY)
    fsSetErrorPair(FSERR_ACCESS_DENIED, static_cast<uint32_t>(err));
  else if (err == ENOENT)
    fsSetErrorPair(FSERR_PATH_NOT_FOUND, static_cast<uint32_t>(err));
  else
    fsSetErrno(err);
  return false;
}

bool fsFileExists(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return false;
  struct stat st;
  return ::stat(fsOsPath(name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace zr::fileio
