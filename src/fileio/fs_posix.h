// Internals shared by the POSIX implementation files of the file operations: the record
// behind an FsHandle, the error mapping, name resolution and the sharing-mode table.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fileio/fs.h"
#include "fileio/fs_flags.h"

namespace zr::fileio {

// A byte-range lock taken through one handle, exactly as it was asked for. `pending` marks
// a waiting request: its range counts as held by this handle while the thread waits.
struct FsOsLock {
  uint64_t start = 0;
  uint64_t length = 0;
  bool shared = false;
  bool pending = false;
};

struct FsFile {
  int fd = -1;
  // What the client asked for; the descriptor underneath may allow more (it is opened
  // read/write when possible so that exclusive locks work on every open).
  bool canRead = false;
  bool canWrite = false;
  bool shareRead = false;
  bool shareWrite = false;
  bool fdReadable = false;
  bool fdWritable = false;
  dev_t dev = 0;
  ino_t ino = 0;
  // Locks taken through this handle; guards nothing else. Never held across a waiting
  // lock call.
  std::mutex lockMtx;
  std::vector<FsOsLock> osLocks;
};

// ---- errors (fs_error_posix.cc) ----
// Windows-numbered code for an errno value.
uint32_t fsMapErrno(int err);
// Sets the thread's error state: error = mapped code, osError = the raw errno.
void fsSetErrno(int err);
// Sets error = code and osError = raw.
void fsSetErrorPair(uint32_t code, uint32_t raw);
// For an ENOENT on `osPath`: 2 when its directory exists, 3 when it does not.
uint32_t fsMissingCode(const std::string& osPath);

// ---- names (fs_path_posix.cc) ----
// The platform path for a client name: `\` becomes `/`, trailing dots and blanks of each
// component go (as on the clients' platform), and a component that does not exist with
// the exact letter case takes the name of an entry that matches it ignoring case.
std::string fsOsPath(std::string_view name);

// ---- sharing (fs_share_posix.cc) ----
// Enters an open into the process's sharing table (keyed by device and inode) when its
// access and share modes agree with every live open of the file, and announces it to other
// processes. False (error 32 set) on a conflict; nothing stays registered then.
bool fsShareAttach(FsFile& f);
// Removes the open from the table; call after its descriptor is closed.
void fsShareDetach(FsFile& f);
// Marks the file as being deleted or renamed: false (error 32 set) when it is open in this
// process or, as far as can be seen, in another one. While marked, opens of it fail.
bool fsShareBeginNameOp(const std::string& osPath, dev_t dev, ino_t ino);
void fsShareEndNameOp(dev_t dev, ino_t ino);

// Offsets from here upward are used to announce sharing modes to other processes; client
// lock ranges are kept below.
inline constexpr uint64_t FS_OS_LOCK_LIMIT = 0x7FFFFFFFFFFFFFF0ull;

}  // namespace zr::fileio
