/*
 * Tests for the directory search: the wildcard rules of fileMaskMatch case by case, the Julian day
 * numbers, and FILESEEK, FILEDATE, FILEDELETE and fileMaskExists against entries made under a DB
 * folder. Each search test builds its own regular files, folders, a pipe, a socket and links, then
 * checks which names come back and in what order. Last-write times are set with utimensat and
 * compared as Julian days, and one test runs two threads in lock step to show that each keeps its
 * own search.
 */
#include "procs/filesearch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "procs/work_folder_fixture.h"

namespace zr::procs {
namespace {

namespace fs = std::filesystem;

class SearchTest : public WorkFolderTest {
 protected:
  // Sets the last-write time to local noon of the given date.
  static void setDate(const std::string& path, int year, int month, int day, int hour = 12,
                      int minute = 0) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    // -1 lets mktime decide whether daylight saving applies on that date, so the stored instant is
    // the given local wall-clock time.
    t.tm_isdst = -1;
    const std::time_t when = std::mktime(&t);
    // The first entry is the access time and the second the modification time; only the second
    // feeds FILEDATE.
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }
  static std::vector<std::string> walk(const std::string& mask) {
    std::vector<std::string> names;
    // An empty name marks the end, since FILESEEK() returns "" once the matches run out and no
    // real file name is empty.
    for (std::string n = FILESEEK(mask); !n.empty(); n = FILESEEK()) names.push_back(n);
    return names;
  }
};

TEST(FileMask, MatchesAsTheClientsPlatformDoes) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  const Case cases[] = {
      {"*.*", "XT000001.DBF", true},
      {"*.*", "NOEXT", true},
      {"*", "A.B.C", true},
      {"*.DBF", "xt000001.dbf", true},  // letter case never matters
      {"*.DBF", "A.B.DBF", true},
      {"*.DBF", "A.DBFX", false},
      {"*.DBF", "DBF", false},
      {"*.CDX", "TABLE.CDX", true},
      {"*.CDX", "TABLE.CDX.BAK", false},
      {"XT*.*", "XT000001.DBF", true},
      {"XT*.*", "XT000001", true},  // ".*" also matches no extension
      {"XT*.*", "XT", true},
      {"XT*.*", "AXT.DBF", false},
      {"*.", "NOEXT", true},  // "*." is the names without extension
      {"*.", "A.B", false},
      {"FOO.", "FOO", true},
      {"FOO.", "FOO.X", false},
      {"XT??????.DBF", "XT000123.DBF", true},
      {"XT??????.DBF", "XT1.DBF", true},  // "?" before a dot may match nothing
      {"XT??????.DBF", "XT1234567.DBF", false},
      {"A?C", "ABC", true},
      {"A?C", "AC", false},  // ... but not inside a name
      {"A?", "A", true},     // ... and at the end it may
      {"?", "AB", false},
      {"ETIQ.DBF", "etiq.dbf", true},
      {"ETIQ.DBF", "ETIQ.DBF.OLD", false},
      {"ETIQ", "ETIQ.DBF", false},
      {"*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"", "A", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fileMaskMatch(c.pattern, c.name), c.match) << c.pattern << " ~ " << c.name;
}

TEST(FileMask, JulianDayNumbers) {
  // Day numbers of the proleptic Gregorian calendar (independently computed).
  EXPECT_EQ(julianDay(1970, 1, 1), 2440588);
  // 29 February and 1 March 2000 are consecutive days, so the leap day of a year divisible by 400
  // is counted.
  EXPECT_EQ(julianDay(2000, 2, 29), 2451604);
  EXPECT_EQ(julianDay(2000, 3, 1), 2451605);
  EXPECT_EQ(julianDay(2024, 1, 20), 2460330);
  // 1900 and 2100 are century years without a leap day; 1600 lands in an earlier 400-year era.
  EXPECT_EQ(julianDay(1900, 3, 1), 2415080);
  EXPECT_EQ(julianDay(2100, 12, 31), 2488434);
  EXPECT_EQ(julianDay(1600, 1, 1), 2305448);
}

TEST_F(SearchTest, WalksRegularVisibleFilesInNameOrder) {
  // The entries below are each of the kinds a search must leave out: a hidden name, a folder, a
  // pipe, a socket and a link to a missing file.
  for (const char* n : {"DB/b.dbf", "DB/A.DBF", "DB/C.DBF", "DB/.HIDDEN.DBF", "DB/X.CDX"}) touch(n);
  fs::create_directory("DB/DIR.DBF");
  ASSERT_EQ(::mkfifo("DB/PIPE.DBF", 0644), 0);
  {
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The socket file stays in the folder after the socket is closed, which is all this test needs
    // of it.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (dir_ / "DB/SOCK.DBF").c_str());
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(s);
  }
  // fstatat follows links, so this one counts as a regular file and is returned, while BROKEN.DBF
  // fails the lookup and is dropped.
  fs::create_symlink("A.DBF", "DB/LINK.DBF");      // leads to a regular file
  fs::create_symlink("MISSING", "DB/BROKEN.DBF");  // leads nowhere

  // The folder part resolves without regard to letter case too.
  EXPECT_EQ(walk("db\\*.dbf"), (std::vector<std::string>{"A.DBF", "b.dbf", "C.DBF", "LINK.DBF"}));
  // A.DBF, b.dbf, C.DBF, LINK.DBF and X.CDX; "*.*" adds X.CDX to the four names above.
  EXPECT_EQ(walk("DB/*.*").size(), 5u);

  // After the last match the search is closed; FILESEEK() stays empty.
  EXPECT_EQ(FILESEEK("DB\\X.CDX"), "X.CDX");
  EXPECT_EQ(FILESEEK(), "");
  EXPECT_EQ(FILESEEK(), "");
  // Running out of matches resets the whole state, so the date is the empty one again.
  EXPECT_EQ(FILEDATE(), 0);

  // Nothing matches: a folder name, a missing folder, an empty pattern.
  EXPECT_EQ(FILESEEK("DB\\DIR.DBF"), "");
  EXPECT_EQ(FILESEEK("NOWHERE\\*.*"), "");
  // A mask that ends in a separator has an empty pattern and matches nothing.
  EXPECT_EQ(FILESEEK("DB\\"), "");
  EXPECT_FALSE(fileMaskExists("DB\\DIR.DBF"));
  EXPECT_FALSE(fileMaskExists("DB\\.HIDDEN.DBF"));
  EXPECT_TRUE(fileMaskExists("DB\\a.dbf"));
  // A mask no name could have on the clients' platform finds nothing.
  EXPECT_FALSE(fileMaskExists("DB\\" + std::string(300, '*')));
}

TEST_F(SearchTest, FileDateIsTheLocalDateOfTheEntryReturnedLast) {
  touch("DB/OLD.TMP");
  touch("DB/NEW.TMP");
  setDate("DB/OLD.TMP", 2024, 1, 10, 23, 59);
  // The two times lie two minutes apart across local midnight, so the dates differ only when taken
  // in local time. NEW.TMP comes first because N sorts before O.
  setDate("DB/NEW.TMP", 2024, 1, 11, 0, 1);
  EXPECT_EQ(FILEDATE(), 0) << "no search yet in this thread";
  EXPECT_EQ(FILESEEK("DB\\*.TMP"), "NEW.TMP");
  EXPECT_EQ(FILEDATE(), julianDay(2024, 1, 11));
  EXPECT_EQ(FILESEEK(), "OLD.TMP");
  EXPECT_EQ(FILEDATE(), julianDay(2024, 1, 10));
  EXPECT_EQ(FILESEEK(), "");
  EXPECT_EQ(FILEDATE(), 0);

  touch("DB/TODAY.TMP");
  EXPECT_EQ(FILESEEK("DB\\TODAY.TMP"), "TODAY.TMP");
  EXPECT_EQ(FILEDATE(), localToday());
}

TEST_F(SearchTest, EachThreadKeepsItsOwnSearch) {
  fs::create_directory("DB/SUB");
  for (const char* n : {"DB/A1.TMP", "DB/A2.TMP", "DB/A3.TMP", "DB/SUB/B1.TXT", "DB/SUB/B2.TXT"})
    touch(n);
  setDate("DB/SUB/B1.TXT", 2020, 5, 1);
  setDate("DB/SUB/B2.TXT", 2020, 5, 2);

  // The two barrier steps make B start its search while A's is still open, then let both go on.
  std::barrier step(2);
  std::vector<std::string> seenA, seenB;
  std::vector<int32_t> datesB;
  std::thread a([&] {
    seenA.push_back(FILESEEK("DB\\A*.TMP"));
    step.arrive_and_wait();  // B starts its search now
    step.arrive_and_wait();
    seenA.push_back(FILESEEK());
    seenA.push_back(FILESEEK());
    seenA.push_back(FILESEEK());
  });
  std::thread b([&] {
    step.arrive_and_wait();
    seenB.push_back(FILESEEK("DB\\SUB\\*.TXT"));
    datesB.push_back(FILEDATE());
    step.arrive_and_wait();
    seenB.push_back(FILESEEK());
    datesB.push_back(FILEDATE());
  });
  a.join();
  b.join();
  // The vectors are read only after join, which orders the threads' writes before these reads.
  EXPECT_EQ(seenA, (std::vector<std::string>{"A1.TMP", "A2.TMP", "A3.TMP", ""}));
  EXPECT_EQ(seenB, (std::vector<std::string>{"B1.TXT", "B2.TXT"}));
  EXPECT_EQ(datesB, (std::vector<int32_t>{julianDay(2020, 5, 1), julianDay(2020, 5, 2)}));
  EXPECT_EQ(FILESEEK(), "") << "the main thread never searched";
}

TEST_F(SearchTest, FileDeleteKeepsTheMasksPathAndLeavesTheSearchAlone) {
  fs::create_directory("DB/SUB");
  for (const char* n : {"DB/A.CDX", "DB/B.cdx", "DB/KEEP.DBF", "DB/SUB/C.CDX", "DB/RO.CDX"})
    touch(n);
  fs::permissions("DB/RO.CDX", fs::perms::owner_read | fs::perms::group_read);

  // The search opened here must survive the deletions below; KEEP.DBF is its only match.
  EXPECT_EQ(FILESEEK("DB\\*.DBF"), "KEEP.DBF");
  // Names are deleted under the mask's own path, so only C.CDX in DB/SUB goes and DB/A.CDX stays.
  EXPECT_TRUE(FILEDELETE("DB\\SUB\\*.CDX"));
  EXPECT_FALSE(fs::exists("DB/SUB/C.CDX"));
  EXPECT_TRUE(fs::exists("DB/A.CDX"));

  // B.cdx is found because letter case is ignored.
  EXPECT_TRUE(FILEDELETE("DB\\*.CDX"));
  EXPECT_FALSE(fs::exists("DB/A.CDX"));
  EXPECT_FALSE(fs::exists("DB/B.cdx"));
  EXPECT_TRUE(fs::exists("DB/RO.CDX")) << "a read-only file is skipped";
  EXPECT_TRUE(fs::exists("DB/KEEP.DBF"));

  // Only the read-only one is left: no deletion succeeds.
  EXPECT_FALSE(FILEDELETE("DB\\*.CDX"));
  EXPECT_FALSE(FILEDELETE("DB\\NONE.*"));

  // The search started before goes on where it was.
  EXPECT_EQ(FILEDATE(), localToday());
  // KEEP.DBF was the only match, so the still-open search now ends.
  EXPECT_EQ(FILESEEK(), "");
}

}  // namespace
}  // namespace zr::procs
