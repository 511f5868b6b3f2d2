// Unique scratch names in the data folder: "DB\" + prefix + six digits + suffix, each one
// reserved by creating an empty file of that name.
//
// The digits come from the calling thread's own generator: a uniform real in [0, 999999)
// rounded to the nearest integer, so 000000 and 999999 come up half as often as the rest.
// A generator is seeded at its first use from the current time in milliseconds and the
// thread's identity, so threads that start in the same millisecond still draw differently.
//
// The reservation file is created exclusively: when a file of the candidate's name appears
// between the search and the creation (another thread or process chose the same number),
// the creation fails and a new number is drawn, so two callers never receive the same
// name. A candidate whose file cannot be created for another reason (the data folder is
// missing or read-only) is tried a bounded number of times before the reservation fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zr::procs {

// Candidates drawn at most per reservation (names found taken, or created meanwhile).
inline constexpr int TEMPNAME_MAX_DRAWS = 1000;
// Failed creations of a candidate (other than "exists") before a reservation gives up.
inline constexpr int TEMPNAME_MAX_CREATE_FAILURES = 8;

// The next number, 0 to 999999, of the calling thread's generator.
int tempNameNumber();

// Seeds the calling thread's generator: the same seed gives the same sequence of numbers.
void tempNameSeed(uint64_t seed);

// The number as six decimal digits with leading zeros.
std::string tempNameDigits(int number);

enum class ReserveStatus {
  Reserved,  // the empty file exists; `path` and `digits` name it
  Refused,   // prefix or suffix would leave the data folder; nothing was done
  Failed,    // no file could be created; `fileError` and `description` tell why
};

struct Reservation {
  ReserveStatus status = ReserveStatus::Failed;
  std::string digits;       // the six digits
  std::string path;         // "DB\" + prefix + digits + suffix
  uint32_t fileError = 0;   // the file layer's code of the last failed creation
  std::string description;  // why the reservation failed
};

// Reserves a name with this prefix and suffix. A prefix or suffix that holds a separator,
// a colon or a zero byte is refused. One that holds a character no file name may have on
// the clients' platform fails without trying, as creating it would there.
Reservation reserveTempName(std::string_view prefix, std::string_view suffix);

}  // namespace zr::procs
