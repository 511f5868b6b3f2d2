// The calling thread's file error state, and errno mapped onto the Windows-numbered codes
// that clients receive.
#include <cerrno>
#include <string>
#include <sys/stat.h>

#include "fileio/fs.h"
#include "fileio/fs_posix.h"
#include "runtime/runtime.h"

namespace zr::fileio {

// Both readers see the same per-thread record that fsSetErrorPair writes.
uint32_t fsError() { return runtime::fileErrorState().error; }
uint32_t fsOsError() { return runtime::fileErrorState().osError; }

void fsSetError(uint32_t code) { fsSetErrorPair(code, code); }

// `code` is the Windows-numbered value clients receive; `raw` is kept as the platform value, which
// is errno when called from fsSetErrno.
void fsSetErrorPair(uint32_t code, uint32_t raw) {
  auto& st = runtime::fileErrorState();
  st.error = code;
  st.osError = raw;
}

// Any errno not listed becomes 31 (FSERR_GEN_FAILURE); EAGAIN and EDEADLK both count as a refused
// lock (33).
uint32_t fsMapErrno(int err) {
  switch (err) {
    case 0: return FSERR_NONE;
    case ENOENT: return FSERR_FILE_NOT_FOUND;
    case ENOTDIR: return FSERR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return FSERR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY: return FSERR_ACCESS_DENIED;
    case EBADF: return FSERR_INVALID_HANDLE;
    case ENOMEM: return FSERR_NOT_ENOUGH_MEMORY;
    case EXDEV: return FSERR_NOT_SAME_DEVICE;
    case EAGAIN:
    case EDEADLK: return FSERR_LOCK_VIOLATION;
    case EEXIST: return FSERR_FILE_EXISTS;
    case EINVAL:
    case EOVERFLOW: return FSERR_INVALID_PARAMETER;
    case ENOSPC:
    case EDQUOT: return FSERR_DISK_FULL;
    case ENOTEMPTY: return FSERR_DIR_NOT_EMPTY;
    case ENAMETOOLONG: return FSERR_FILENAME_TOO_LONG;
    case EIO: return FSERR_IO_DEVICE;
    case EFBIG: return 223;   // file too large
    case ELOOP: return 1921;  // name cannot be resolved
    default: return FSERR_GEN_FAILURE;
  }
}

// Keeping the raw errno lets fsOsError tell apart errors that share one code, such as EACCES and
// EPERM, which both give 5.
void fsSetErrno(int err) { fsSetErrorPair(fsMapErrno(err), static_cast<uint32_t>(err)); }

// errno is read only on failure, so this must be called before anything else can change errno.
void fsSetIOError(bool success) {
  if (success)
    fsSetErrorPair(0, 0);
  else
    fsSetErrno(errno);
}

// Chooses 2 or 3 for a missing name. For "/tmp/x/A.DBF" with no /tmp/x this gives 3, and for
// "/A.DBF" it checks "/".
uint32_t fsMissingCode(const std::string& osPath) {
  size_t slash = osPath.find_last_of('/');
  if (slash == std::string::npos) return FSERR_FILE_NOT_FOUND;  // the working folder exists
  std::string dir = slash == 0 ? std::string("/") : osPath.substr(0, slash);
  struct stat st;
  // A parent that exists but is not a directory also gives 3.
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return FSERR_FILE_NOT_FOUND;
  return FSERR_PATH_NOT_FOUND;
}

}  // namespace zr::fileio
