/*
 * Tests number drawing and name reservation in a fresh working folder with an empty DB. It covers
 * the digit format and range, repeatable seeding, threads drawing apart, the empty file a
 * reservation leaves, refused and invalid affixes, obstacles on the first candidate, a missing
 * data folder, and two threads racing over identical sequences.
 */
#include "procs/tempnames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fileio/fs.h"
#include "procs/work_folder_fixture.h"

namespace zr::procs {
namespace {

namespace fs = std::filesystem;

using TempNameTest = WorkFolderTest;

TEST(TempNameNumbers, SixDigitsInRangeAndSpread) {
  EXPECT_EQ(tempNameDigits(0), "000000");
  EXPECT_EQ(tempNameDigits(42), "000042");
  EXPECT_EQ(tempNameDigits(4217), "004217");
  EXPECT_EQ(tempNameDigits(999999), "999999");

  int lo = 1 << 30, hi = -1;
  for (int i = 0; i < 200000; ++i) {
    const int n = tempNameNumber();
    ASSERT_GE(n, 0);
    ASSERT_LE(n, 999999);
    lo = std::min(lo, n);
    hi = std::max(hi, n);
  }
  // Over 200000 draws, both ends of the range should be reached within a thousand, which shows the
  // numbers spread over all six digits.
  EXPECT_LT(lo, 1000);
  EXPECT_GT(hi, 999000);
}

TEST(TempNameNumbers, SeedsAreRepeatableAndThreadsDrawApart) {
  auto draw = [] {
    std::vector<int> v;
    for (int i = 0; i < 8; ++i) v.push_back(tempNameNumber());
    return v;
  };
  tempNameSeed(7);
  const std::vector<int> first = draw();
  tempNameSeed(7);
  EXPECT_EQ(draw(), first);

  // Threads that start together seed from the same millisecond but not the same identity.
  std::barrier start(2);
  std::vector<int> a, b;
  // Neither thread has drawn before, so each seeds its generator at its first draw from the shared
  // time and its own identity.
  std::thread ta([&] {
    start.arrive_and_wait();
    a = draw();
  });
  std::thread tb([&] {
    start.arrive_and_wait();
    b = draw();
  });
  ta.join();
  tb.join();
  EXPECT_NE(a, b);
}

TEST_F(TempNameTest, ReservesAnEmptyFile) {
  const Reservation r = reserveTempName("XT", "");
  ASSERT_EQ(r.status, ReserveStatus::Reserved) << r.description;
  ASSERT_EQ(r.digits.size(), 6u);
  EXPECT_TRUE(std::all_of(r.digits.begin(), r.digits.end(), ::isdigit)) << r.digits;
  // The path keeps the backslash form, yet the file shows up under DB as the only entry and is
  // empty.
  EXPECT_EQ(r.path, "DB\\XT" + r.digits);
  EXPECT_EQ(listDB(), std::vector<std::string>{"XT" + r.digits});
  EXPECT_EQ(fs::file_size("DB/XT" + r.digits), 0u);

  const Reservation t = reserveTempName("AB", ".TMP");
  ASSERT_EQ(t.status, ReserveStatus::Reserved);
  EXPECT_TRUE(fs::is_regular_file("DB/AB" + t.digits + ".TMP"));
}

TEST_F(TempNameTest, RefusedAndImpossibleAffixesReserveNothing) {
  for (const char* affix : {"..\\", "/X", "C:", "SUB\\"}) {
    EXPECT_EQ(reserveTempName(affix, "").status, ReserveStatus::Refused) << affix;
    EXPECT_EQ(reserveTempName("XT", affix).status, ReserveStatus::Refused) << affix;
  }
  // A wildcard in the suffix is not refused; it fails before any candidate is tried, so DB stays
  // empty.
  const Reservation r = reserveTempName("XT", ".*");
  EXPECT_EQ(r.status, ReserveStatus::Failed);
  EXPECT_EQ(r.fileError, fileio::FSERR_INVALID_NAME);
  EXPECT_TRUE(listDB().empty());
}

// Whatever already holds the first number's name, in any letter case, visible to the search
// or not, the reservation draws another number and leaves it as it was.
TEST_F(TempNameTest, TakenNamesDrawANewNumber) {
  struct Case {
    const char* what;
    const char* prefix;
    const char* suffix;
    const char* makeAs;  // format of the obstacle's name, %s = the six digits
    bool directory;
  };
  const Case cases[] = {
      {"file in other letter case", "XT", ".DBF", "DB/xt%s.dbf", false},
      {"hidden file", ".H", "", "DB/.H%s", false},
      {"directory", "XT", ".TMP", "DB/XT%s.TMP", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Seeding 1234 before both the probe draw and the reservation gives the reservation
    // firstDigits as its first candidate. The obstacle therefore always sits on the first name
    // tried.
    tempNameSeed(1234);
    const std::string firstDigits = tempNameDigits(tempNameNumber());
    char obstacle[64];
    std::snprintf(obstacle, sizeof obstacle, c.makeAs, firstDigits.c_str());
    if (c.directory)
      fs::create_directory(obstacle);
    else
      std::ofstream(obstacle, std::ios::binary) << "keep me";

    tempNameSeed(1234);
    const Reservation r = reserveTempName(c.prefix, c.suffix);
    ASSERT_EQ(r.status, ReserveStatus::Reserved) << r.description;
    EXPECT_NE(r.digits, firstDigits);
    EXPECT_TRUE(fs::exists("DB/" + std::string(c.prefix) + r.digits + c.suffix));
    // A directory holds no text, so only file obstacles are checked to be left as they were.
    if (!c.directory) {
      EXPECT_EQ(readText(obstacle), "keep me");
    }
  }
}

TEST_F(TempNameTest, MissingDataFolderFailsAfterBoundedAttempts) {
  // Without DB every creation fails with "path not found". The reservation retries the same
  // candidate up to the failure bound and never creates the folder.
  fs::remove("DB");
  const Reservation r = reserveTempName("XT", "");
  EXPECT_EQ(r.status, ReserveStatus::Failed);
  EXPECT_EQ(r.fileError, fileio::FSERR_PATH_NOT_FOUND);
  EXPECT_NE(r.description.find(r.path), std::string::npos) << r.description;
  EXPECT_FALSE(fs::exists("DB"));
}

// Both threads draw the very same numbers, so every name is wanted by both at once: the
// exclusive creation must hand each name to one of them only.
TEST_F(TempNameTest, ThreadsWithTheSameSequenceNeverShareAName) {
  constexpr int kEach = 150;
  std::barrier start(2);
  std::vector<std::string> got[2];
  auto run = [&](int who) {
    tempNameSeed(99);
    start.arrive_and_wait();
    for (int i = 0; i < kEach; ++i) {
      const Reservation r = reserveTempName("XT", ".DBF");
      if (r.status != ReserveStatus::Reserved) {
        ADD_FAILURE() << r.description;
        return;
      }
      got[who].push_back(r.path);
    }
  };
  std::thread t0(run, 0), t1(run, 1);
  t0.join();
  t1.join();
  std::set<std::string> all(got[0].begin(), got[0].end());
  all.insert(got[1].begin(), got[1].end());
  // 300 distinct paths and 300 files in DB show that no name went to both threads and that no
  // reservation left extra files.
  EXPECT_EQ(all.size(), size_t(2 * kEach));
  EXPECT_EQ(listDB().size(), size_t(2 * kEach));
}

}  // namespace
}  // namespace zr::procs
