// What the directory search needs of the platform: the entries of one folder that a
// search may return, with their last-write dates, and today's local date.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zr::procs {

struct FoundFile {
  std::string name;          // as stored in the folder
  int32_t lastWriteDay = 0;  // local date of the last write, Julian day number
};

// The regular, non-hidden, non-system entries of `folder` (clients' form, "" for the
// working folder), in no particular order. Empty when the folder is missing or unreadable.
std::vector<FoundFile> searchListFolder(std::string_view folder);

// The local calendar date of a point in time given in seconds since 1970, as a Julian
// day number.
int32_t searchLocalDay(int64_t secondsSinceEpoch);

// Now, in seconds since 1970.
int64_t searchNow();

}  // namespace zr::procs
