// Operating-system file operations: the thin layer between the server and the platform's
// file services. It owns three vocabularies that clients see unchanged on the wire: the
// 16-bit open flags, the 16-bit lock modes and the Windows-numbered file error codes.
//
// Every operation that works on a handle or changes a file leaves its outcome in the calling
// thread's file error state (fsError / fsOsError, 0 on success); fsExtName and
// fsFileExists leave it untouched. Nothing here throws.
//
// Names are given in the clients' form ("DB\\XT000001.DBF"): `\` separates directories and
// letter case does not matter when the exact name is absent. Completed names longer than
// FS_MAX_NAME bytes are refused (FSERR_FILENAME_TOO_LONG), never shortened.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zr::fileio {

// ---- open flags (u16) ------------------------------------------------------------------
// Bits 0-1: access; bits 4-6: sharing; bits 8-15: extended options.
inline constexpr uint16_t OPEN_READ = 0x0000;
inline constexpr uint16_t OPEN_WRITE = 0x0001;
inline constexpr uint16_t OPEN_READWRITE = 0x0002;
inline constexpr uint16_t OPEN_NOACCESS = 0x0003;  // access value 3: no data access
inline constexpr uint16_t OPEN_ACCESS_MASK = 0x0003;

inline constexpr uint16_t SHARE_COMPAT = 0x0000;
inline constexpr uint16_t SHARE_EXCLUSIVE = 0x0010;
inline constexpr uint16_t SHARE_DENYWRITE = 0x0020;
inline constexpr uint16_t SHARE_DENYREAD = 0x0030;
inline constexpr uint16_t SHARE_DENYNONE = 0x0040;
inline constexpr uint16_t SHARE_MASK = 0x0070;

inline constexpr uint16_t OPEN_TRUNCATE = 0x0100;  // create; an existing file is cut to 0
inline constexpr uint16_t OPEN_APPEND = 0x0200;    // open, creating a missing file
inline constexpr uint16_t OPEN_UNIQUE = 0x0400;    // create; fail with 80 if it exists
inline constexpr uint16_t OPEN_FORCEEXT = 0x0800;  // replace the extension by the default
inline constexpr uint16_t OPEN_DEFAULTS = 0x1000;  // search default directory / path
inline constexpr uint16_t OPEN_SHARELOCK = 0x4000; // accepted and ignored
inline constexpr uint16_t OPEN_COPYNAME = 0x8000;  // write the completed name back
inline constexpr uint16_t OPEN_CREATE_MASK = OPEN_TRUNCATE | OPEN_APPEND | OPEN_UNIQUE;

// ---- lock modes (u16) ------------------------------------------------------------------
// The low byte selects the operation; bits 8 and 9 qualify an acquire.
inline constexpr uint16_t LOCK_ACQUIRE = 0x0000;
inline constexpr uint16_t LOCK_RELEASE = 0x0001;
inline constexpr uint16_t LOCK_SHARED = 0x0100;
inline constexpr uint16_t LOCK_WAIT = 0x0200;

// ---- file attributes for fsCreate ------------------------------------------------------
inline constexpr uint16_t FS_ATTR_NORMAL = 0x0000;
inline constexpr uint16_t FS_ATTR_READONLY = 0x0001;
inline constexpr uint16_t FS_ATTR_HIDDEN = 0x0002;
inline constexpr uint16_t FS_ATTR_SYSTEM = 0x0004;

// ---- seek origins for fsSeekLarge ------------------------------------------------------
inline constexpr int FS_SEEK_SET = 0;
inline constexpr int FS_SEEK_CUR = 1;
inline constexpr int FS_SEEK_END = 2;

// ---- file error codes (Windows numbering) ----------------------------------------------
inline constexpr uint32_t FSERR_NONE = 0;
inline constexpr uint32_t FSERR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t FSERR_PATH_NOT_FOUND = 3;
inline constexpr uint32_t FSERR_TOO_MANY_OPEN_FILES = 4;
inline constexpr uint32_t FSERR_ACCESS_DENIED = 5;
inline constexpr uint32_t FSERR_INVALID_HANDLE = 6;
inline constexpr uint32_t FSERR_NOT_ENOUGH_MEMORY = 8;
inline constexpr uint32_t FSERR_NOT_SAME_DEVICE = 17;
inline constexpr uint32_t FSERR_GEN_FAILURE = 31;
inline constexpr uint32_t FSERR_SHARING_VIOLATION = 32;
inline constexpr uint32_t FSERR_LOCK_VIOLATION = 33;
inline constexpr uint32_t FSERR_HANDLE_EOF = 38;
inline constexpr uint32_t FSERR_FILE_EXISTS = 80;
inline constexpr uint32_t FSERR_INVALID_PARAMETER = 87;
inline constexpr uint32_t FSERR_DISK_FULL = 112;
inline constexpr uint32_t FSERR_INVALID_NAME = 123;
inline constexpr uint32_t FSERR_NEGATIVE_SEEK = 131;
inline constexpr uint32_t FSERR_DIR_NOT_EMPTY = 145;
inline constexpr uint32_t FSERR_NOT_LOCKED = 158;
inline constexpr uint32_t FSERR_ALREADY_EXISTS = 183;  // reported as 5
inline constexpr uint32_t FSERR_FILENAME_TOO_LONG = 206;
inline constexpr uint32_t FSERR_IO_DEVICE = 1117;
inline constexpr uint32_t FSERR_PRIVILEGE_NOT_HELD = 1314;  // reported as 5

// Generic error kinds stored in an FsErrorRecord by fsExtOpen.
inline constexpr int FS_EG_CREATE = 20;
inline constexpr int FS_EG_OPEN = 21;

// Longest completed name (bytes) that an open accepts.
inline constexpr size_t FS_MAX_NAME = 262;

// One open of a file. Opaque; owned by whoever opened it, who must fsClose it.
struct FsFile;
using FsHandle = FsFile*;
inline constexpr FsHandle FS_NO_HANDLE = nullptr;

// Filled by fsExtOpen when the caller passes one (table creation does): the completed
// name always; on failure also the error code and the generic kind (FS_EG_CREATE when
// OPEN_TRUNCATE was asked for, else FS_EG_OPEN).
struct FsErrorRecord {
  std::string fileName;
  uint32_t osCode = 0;
  int genCode = 0;
};

// ---- name completion -------------------------------------------------------------------

// Completes a name: the default extension (empty = none) replaces a missing extension, or
// any extension under OPEN_FORCEEXT; a name ending in "." counts as having one. The result
// may be longer than FS_MAX_NAME (opens refuse such names). Leaves the error state alone.
std::string fsExtName(std::string_view name, std::string_view defExt, uint16_t flags);

// ---- opening and closing ---------------------------------------------------------------

// Completes the name and opens it with the access, sharing and create options of `flags`.
// A plain open (none of OPEN_TRUNCATE/APPEND/UNIQUE) refused for access reasons reports 32.
// With OPEN_COPYNAME the completed name is written back into `name` on success.
FsHandle fsExtOpen(std::string& name, std::string_view defExt, uint16_t flags,
                   FsErrorRecord* err = nullptr);

// Creates (or truncates) `name` for reading and writing, sharing nothing. attr 0 gives a
// normal file; FS_ATTR_READONLY marks the new file read-only (the handle stays writable).
FsHandle fsCreate(std::string_view name, uint16_t attr);

// Opens an existing file by the access and sharing bits of `flags` only: no name
// completion, no create option, and code 5 stays 5 (used by the event-log writer).
FsHandle fsOpen(std::string_view name, uint16_t flags);

// Closes the handle and releases every lock taken through it. The handle is gone
// afterwards whatever the outcome. FS_NO_HANDLE reports 6.
void fsClose(FsHandle h);

// ---- transfers -------------------------------------------------------------------------

// Positioned read; no file pointer is used. Returns the bytes read; fewer at end of file;
// 0 with code 38 when `offset` is at or past the end.
uint32_t fsReadAt(FsHandle h, void* buf, uint32_t count, uint64_t offset);

// Positioned write; extends the file when writing past its end. 0 bytes succeed.
uint32_t fsWriteAt(FsHandle h, const void* buf, uint32_t count, uint64_t offset);

// Moves the handle's position (used only with fsWrite) and returns the new position; with
// FS_SEEK_END and offset 0 this is the file length. On failure returns the current position.
uint64_t fsSeekLarge(FsHandle h, int64_t offset, int origin);

// Writes at the handle's current position and advances it (the event log's append).
uint32_t fsWrite(FsHandle h, const void* buf, uint32_t count);

// ---- length and flushing ---------------------------------------------------------------

// Sets the file length; a negative length fails with 131.
bool fsTruncAt(FsHandle h, int64_t length);

// Writes the file's buffers to disk.
void fsCommit(FsHandle h);

// ---- byte-range locks ------------------------------------------------------------------

// Locks (low byte 0) or unlocks (low byte 1) [start, start+length) through this handle.
// Locks belong to the handle: they conflict with every other handle, in this process or
// another, and fsClose releases them. Exclusive unless LOCK_SHARED; with LOCK_WAIT (and
// waitLocksEnabled) the calling thread waits for the range. A refused lock reports 33; an
// unlock that does not name exactly one earlier lock of this handle reports 158; any other
// low byte fails with 87 without touching the OS. Zero-length ranges succeed untouched.
bool fsLockLarge(FsHandle h, uint64_t start, uint64_t length, uint16_t mode);

// Releases whatever this handle holds inside [start, start+length), whether it was taken
// in one call or several; 0 when nothing was held there too. Used by the open-file records,
// whose lock lists merge and split ranges.
bool fsUnlockRange(FsHandle h, uint64_t start, uint64_t length);

// Probes the range with a non-waiting lock (shared when `mode` has LOCK_SHARED): 1 when
// another handle holds a conflicting lock, 0 when free (the probe is released again), -1
// when free but the probe could not be released.
int fsLockTest(FsHandle h, uint64_t start, uint64_t length, uint16_t mode);

// Process-wide switch for LOCK_WAIT (initially true); while false no lock waits.
bool fsWaitLocksEnabled();
void fsSetWaitLocksEnabled(bool on);

// ---- names without an open -------------------------------------------------------------

// Deletes one file; 32 while it is open anywhere, 5 for a read-only file or a directory.
bool fsDelete(std::string_view name);

// Moves a file or directory; an existing target gives 5, an open source 32.
bool fsRename(std::string_view oldName, std::string_view newName);

// True when the name exists and is neither a directory nor a device. Leaves the error
// state alone.
bool fsFileExists(std::string_view name);

// ---- the calling thread's error state --------------------------------------------------

uint32_t fsError();
uint32_t fsOsError();
// Sets both error and osError to `code`.
void fsSetError(uint32_t code);
// Sets the error state from the outcome of the platform call just made (reads errno on
// POSIX): success clears both values.
void fsSetIOError(bool success);

}  // namespace zr::fileio
