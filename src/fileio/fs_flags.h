// Conversion of open flags into what the platform's open needs: the access asked for, the
// access left to other opens, and what to do when the file exists or is missing. Shared by
// the platform implementations of the file operations.
#pragma once

#include <cstdint>

namespace zr::fileio {

enum class FsDisposition : uint8_t {
  CreateNew,         // create; fail when the file exists
  CreateAlways,      // create, or cut an existing file to length 0
  OpenAlways,        // open, creating a missing file
  TruncateExisting,  // open an existing file and cut it to length 0
  OpenExisting,      // open an existing file
};

struct FsOpenRequest {
  bool read = false;        // data access asked for
  bool write = false;
  bool shareRead = false;   // access that other opens may have
  bool shareWrite = false;
  FsDisposition disposition = FsDisposition::OpenExisting;
  uint16_t attr = 0;        // FS_ATTR_* for a created file
};

// Internal create-option bits (they live above the low byte of the open flags).
inline constexpr uint16_t FS_INT_CREATE = 0x0100;
inline constexpr uint16_t FS_INT_TRUNCATE = 0x0200;
inline constexpr uint16_t FS_INT_EXCLUSIVE = 0x0400;

// `create` is set only by fsCreate: read/write access and CREATE_NEW or CREATE_ALWAYS.
// Otherwise access comes from bits 0-1 and the disposition from the internal bits.
FsOpenRequest fsConvertOpenFlags(bool create, uint16_t attr, uint16_t flags);

// The internal flags fsExtOpen builds from a client's open flags: the low byte plus the
// create bits that OPEN_TRUNCATE / OPEN_APPEND / OPEN_UNIQUE stand for.
uint16_t fsInternalOpenFlags(uint16_t flags);

}  // namespace zr::fileio
