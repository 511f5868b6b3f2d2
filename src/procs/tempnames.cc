/*
 * Reserves scratch names in the data folder by drawing six-digit numbers from a per-thread
 * generator and claiming each candidate with an exclusive empty-file creation. The file error
 * state that s_createExclusive leaves behind tells the loop whether to draw anew or retry the same
 * candidate.
 */
#include "procs/tempnames.h"

#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <random>
#include <thread>

#include "fileio/fs.h"
#include "procs/datafolder.h"
#include "procs/filesearch.h"

namespace zr::procs {

namespace {

// Stays empty until the thread's first draw or tempNameSeed. Because it is thread_local, seeding
// or drawing on one thread never moves another thread's sequence.
thread_local std::optional<std::mt19937_64> t_generator;

std::mt19937_64& s_generator() {
  if (!t_generator) {
    const auto ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    const auto id = static_cast<uint64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    std::seed_seq seq{static_cast<uint32_t>(ms), static_cast<uint32_t>(ms >> 32),
                      static_cast<uint32_t>(id), static_cast<uint32_t>(id >> 32)};
    t_generator.emplace(seq);
  }
  return *t_generator;
}

// Creates the empty reservation file, failing when any file of that name exists. On
// failure the thread's file error state tells why (FSERR_FILE_EXISTS when it exists).
bool s_createExclusive(const std::string& path) {
  std::string name = path;
  fileio::FsHandle h = fileio::fsExtOpen(
      name, {}, fileio::OPEN_UNIQUE | fileio::SHARE_EXCLUSIVE | fileio::OPEN_READWRITE);
  if (h == fileio::FS_NO_HANDLE) return false;
  fileio::fsClose(h);
  // Success needs the close to leave no file error as well. The caller reads this same error state
  // to choose its next step.
  return fileio::fsError() == fileio::FSERR_NONE;
}

Reservation s_failed(Reservation r, uint32_t code, std::string why) {
  r.status = ReserveStatus::Failed;
  r.fileError = code;
  r.description = std::move(why);
  return r;
}

}  // namespace

int tempNameNumber() {
  std::uniform_real_distribution<double> draw(0.0, 999999.0);
  // Rounding takes the real to the nearest integer, for example 0.4 to 0 and 999998.6 to 999999.
  // The clamp keeps the result within six digits.
  const long n = std::lround(draw(s_generator()));
  return static_cast<int>(n < 0 ? 0 : n > 999999 ? 999999 : n);
}

void tempNameSeed(uint64_t seed) { t_generator.emplace(seed); }

std::string tempNameDigits(int number) {
  std::string digits(6, '0');
  // Digits are filled from the right: 4217 writes 7, 1, 2 and 4 into the last four places and
  // stops once the number reaches 0, giving 004217. A negative number leaves 000000, and 1234567
  // keeps only 234567.
  for (int i = 5; i >= 0 && number > 0; --i, number /= 10)
    digits[static_cast<size_t>(i)] = static_cast<char>('0' + number % 10);
  return digits;
}

Reservation reserveTempName(std::string_view prefix, std::string_view suffix) {
  Reservation r;
  if (affixLeavesDataFolder(prefix) || affixLeavesDataFolder(suffix)) {
    r.status = ReserveStatus::Refused;
    return r;
  }
  if (nameHasInvalidChars(prefix) || nameHasInvalidChars(suffix))
    return s_failed(std::move(r), fileio::FSERR_INVALID_NAME,
                    "invalid character in the name's prefix or suffix");

  int createFailures = 0;
  bool retrySame = false;
  // Only fresh numbers count as draws. Retrying the same candidate after a failure other than
  // "exists" uses up no draw, and createFailures counts such failures over the whole reservation,
  // not per candidate.
  for (int draws = 0; draws < TEMPNAME_MAX_DRAWS;) {
    if (!retrySame) {
      r.digits = tempNameDigits(tempNameNumber());
      r.path = dataPath(std::string(prefix) + r.digits + std::string(suffix));
      ++draws;
    }
    retrySame = false;
    if (fileMaskExists(r.path)) continue;
    if (s_createExclusive(r.path)) {
      r.status = ReserveStatus::Reserved;
      return r;
    }
    const uint32_t err = fileio::fsError();
    if (err == fileio::FSERR_FILE_EXISTS) continue;  // taken meanwhile, or hidden: draw anew
    if (++createFailures >= TEMPNAME_MAX_CREATE_FAILURES)
      return s_failed(std::move(r), err,
                      "cannot create " + r.path + " (file error " + std::to_string(err) + ")");
    retrySame = true;
  }
  return s_failed(std::move(r), fileio::FSERR_FILE_EXISTS,
                  "no free name after " + std::to_string(TEMPNAME_MAX_DRAWS) + " candidates");
}

}  // namespace zr::procs
