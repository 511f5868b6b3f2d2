// Directory search and the file helpers the client procedures use: FILESEEK with one
// current search per thread, FILEDATE of the entry it returned last, FILEDELETE and the
// existence test by mask.
//
// A mask is a path in the clients' form followed by a name pattern: "DB\XT*.*". The path
// is relative to the working folder and resolved like every other client name (letter
// case does not matter); the pattern uses "*" and "?" with the clients' platform's rules
// for matching names: "*.*" matches every name, "*." the names without extension,
// "?" before a dot or at the end may also match nothing, and letter case never matters.
// Only regular files that are neither hidden nor system files match: directories, devices,
// sockets and names that begin with a dot never do. Matches come in name order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zr::procs {

// True when `name` (one file name, no path) matches the name pattern `pattern`.
bool fileMaskMatch(std::string_view pattern, std::string_view name);

// Starts the calling thread's search anew (closing the previous one) and returns the
// first match's name without its path, or "" when nothing matches.
std::string FILESEEK(std::string_view mask);

// The next match of the calling thread's search, or "" when there are no more (the search
// is then closed) or no search is open.
std::string FILESEEK();

// The last-write date, in local time, of the entry that FILESEEK returned last in this
// thread, as a Julian day number; 0 (the empty date) when it returned none.
int32_t FILEDATE();

// Deletes every file that matches the mask (each under the mask's path). True when at
// least one deletion succeeded. Leaves the thread's search alone.
bool FILEDELETE(std::string_view mask);

// True when at least one file matches the mask. Leaves the thread's search alone.
bool fileMaskExists(std::string_view mask);

// Today's date in local time, as a Julian day number.
int32_t localToday();

// The Julian day number of a date of the Gregorian calendar (2440588 is 1 January 1970).
int32_t julianDay(int year, int month, int day);

}  // namespace zr::procs
