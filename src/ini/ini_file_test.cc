/*
 * Tests iniRead and iniWrite against real files in a new temporary folder for each test. The
 * IniFiles fixture creates the folder in SetUp and removes it with its contents in TearDown. It
 * also gives helpers to write files into it (with "@" standing for the folder path), read them
 * back and list the folder. The tests cover taking the first readable file of a ";" list, include
 * cycles and the include depth bound, and whole-file replacement that keeps the mode and symbolic
 * links. They also check that failed writes leave the old file in place, and writing to an already
 * open descriptor.
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ini/ini.h"
#include "ini/ini_test_maps.h"

namespace zr::ini {
namespace {

using testing::supervisorMap;

// Builds an IniSections whose sections map holds exactly the given pairs, with values left empty,
// so an expected result compares as a whole map.
IniSections sections(std::initializer_list<std::pair<const std::string, IniSection>> s) {
  IniSections out;
  out.sections = decltype(out.sections)(s);
  return out;
}

class IniFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the six X's in place and creates the folder; if it fails, the ASSERT ends
    // the test before dir_ is ever used.
    char tmpl[] = "/tmp/zr_ini_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Writes a file; "@" in the content stands for the temporary folder.
  void put(const std::string& name, std::string content) const {
    for (size_t at; (at = content.find('@')) != std::string::npos;) content.replace(at, 1, dir_);
    // Binary mode keeps the CR LF bytes as written; the unnamed stream is flushed and closed at
    // the end of the statement, before any read.
    std::ofstream(path(name), std::ios::binary) << content;
  }

  std::string get(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Names in the folder other than . and .., used to show that no temporary file is left behind.
  std::set<std::string> listing() const {
    std::set<std::string> names;
    if (DIR* d = ::opendir(dir_.c_str())) {
      while (dirent* e = ::readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
      ::closedir(d);
    }
    return names;
  }

  std::string dir_;
};

TEST_F(IniFiles, ReadTakesTheFirstReadableFileOfTheList) {
  ::mkdir(path("sub").c_str(), 0755);
  put("real.ini", "[S]\r\nA=1\r\n");
  put("other.ini", "B=2\r\n");
  put("empty.ini", "");
  // With the automatic main section on, a read that finds no usable file still yields an empty
  // MAIN.
  const IniSections nothing = sections({{"MAIN", {}}});

  EXPECT_EQ(iniRead(path("missing.ini")), nothing);
  EXPECT_EQ(iniRead(""), nothing);
  EXPECT_EQ(iniRead(path("empty.ini")), nothing);
  // With automatic main off, nothing is added at all, not even MAIN.
  EXPECT_EQ(iniRead(path("missing.ini"), true, "=", false), IniSections{});
  // Empty names between semicolons are skipped, and a missing file and a directory do not count,
  // so real.ini is read and other.ini is never reached.
  EXPECT_EQ(iniRead(";" + path("missing.ini") + ";" + path("sub") + ";" + path("real.ini") + ";" +
                    path("other.ini")),
            sections({{"MAIN", {}}, {"S", {{"A", "1"}}}}));

  // Relative names are taken from the working folder.
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  // chdir changes the folder of the whole process, so it is put back before the result is checked.
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  IniSections relative = iniRead("other.ini");
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_EQ(relative, sections({{"MAIN", {{"B", "2"}}}}));
}

TEST_F(IniFiles, IncludeChains) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    IniSections expected;
  };
  // In the two-file cycle, top.ini gives A and b.ini gives B. The include of top.ini from b.ini is
  // refused because top.ini is still being read, then B2 and A2 follow. In the twice-included
  // case, the second read of b.ini meets [T] again, which empties T and drops L=2 before K=1 is
  // stored.
  const std::vector<Case> cases = {
      {"a file including itself", {{"top.ini", "A=1\r\ninclude @/top.ini\r\nB=2"}},
       sections({{"MAIN", {{"A", "1"}, {"B", "2"}}}})},
      {"a two-file cycle",
       {{"top.ini", "A=1\r\ninclude @/b.ini\r\nA2=1"}, {"b.ini", "B=1\r\ninclude @/top.ini\r\nB2=1"}},
       sections({{"MAIN", {{"A", "1"}, {"A2", "1"}, {"B", "1"}, {"B2", "1"}}}})},
      {"a cycle through another name of the same file",
       {{"top.ini", "A=1\r\ninclude @/link.ini\r\nB=2"}},
       sections({{"MAIN", {{"A", "1"}, {"B", "2"}}}})},
      {"a missing include adds nothing", {{"top.ini", "[S]\r\nX=1\r\ninclude @/missing.ini\r\nY=2"}},
       sections({{"MAIN", {}}, {"S", {{"X", "1"}, {"Y", "2"}}}})},
      {"an include list takes its first readable file",
       {{"top.ini", "include @/missing.ini;@/b.ini;@/c.ini"}, {"b.ini", "K=b"}, {"c.ini", "K=c"}},
       sections({{"MAIN", {{"K", "b"}}}})},
      {"included text starts in MAIN, the includer keeps its section",
       {{"top.ini", "[C]\r\nX=1\r\ninclude @/inc.ini\r\nY=2"}, {"inc.ini", "Top=1\r\n[S]\r\nZ=3"}},
       sections({{"MAIN", {{"Top", "1"}}}, {"C", {{"X", "1"}, {"Y", "2"}}}, {"S", {{"Z", "3"}}}})},
      {"the same file included twice in a row is read twice",
       {{"top.ini", "include @/b.ini\r\n[T]\r\nL=2\r\ninclude @/b.ini"}, {"b.ini", "[T]\r\nK=1"}},
       sections({{"MAIN", {}}, {"T", {{"K", "1"}}}})},
      {"the include word anywhere makes an include line",
       {{"top.ini", "Note=see include @/b.ini # why"}, {"b.ini", "K=1"}},
       sections({{"MAIN", {{"K", "1"}}}})},
  };
  // The link points at top.ini, which is rewritten for each case; the reader recognises a file by
  // device and inode, so reaching top.ini through the link still counts as a cycle.
  ASSERT_EQ(::symlink(path("top.ini").c_str(), path("link.ini").c_str()), 0);
  for (const auto& c : cases) {
    for (const auto& [name, content] : c.files) put(name, content);
    EXPECT_EQ(iniRead(path("top.ini")), c.expected) << c.what;
    // The same text from memory: the top file is then read once more as an include.
    EXPECT_EQ(iniReadStr("include " + path("top.ini")), c.expected) << c.what << " (from a text)";
    // Removing the files keeps one case's includes out of the next case; link.ini stays and
    // follows each new top.ini.
    for (const auto& [name, content] : c.files) ::unlink(path(name).c_str());
  }
}

TEST_F(IniFiles, IncludeDepthIsBounded) {
  // Each file fN sets KN and includes fN+1. fN is read at include depth N, and an include made
  // from depth kIniMaxIncludeDepth is refused. With a bound of 2, f0, f1 and f2 are read and f3 is
  // not, giving K0 to K2 as the loop below builds.
  const int files = kIniMaxIncludeDepth + 3;
  for (int i = 0; i < files; ++i)
    put("f" + std::to_string(i) + ".ini",
        "K" + std::to_string(i) + "=1\r\ninclude @/f" + std::to_string(i + 1) + ".ini\r\n");
  IniSections got = iniRead(path("f0.ini"));
  IniSection want;
  for (int i = 0; i <= kIniMaxIncludeDepth; ++i) want["K" + std::to_string(i)] = "1";
  EXPECT_EQ(got, sections({{"MAIN", want}}));
}

TEST_F(IniFiles, WriteReplacesTheWholeFile) {
  const IniSections m = supervisorMap("10.0.0.7", "tovik");
  // The old text is far longer than the new one, so a rewrite that left any tail of it behind
  // would show in the comparison.
  put("NETIOSERVER.INI", std::string(4000, 'x') + "\r\nOld=1\r\n");
  // The unusual mode checks that the replacement takes the old file's permission bits instead of
  // the creation default.
  ASSERT_EQ(::chmod(path("NETIOSERVER.INI").c_str(), 0640), 0);

  ASSERT_TRUE(iniWrite(path("NETIOSERVER.INI"), m, "--- Inicio ---", "--- Fim ---"));
  EXPECT_EQ(get("NETIOSERVER.INI"), *iniWriteStr(m, "--- Inicio ---", "--- Fim ---"));
  EXPECT_EQ(iniRead(path("NETIOSERVER.INI")), m);
  struct stat st {};
  ASSERT_EQ(::stat(path("NETIOSERVER.INI").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(listing(), std::set<std::string>{"NETIOSERVER.INI"});  // no stray temporary file

  // A new file, read back to the same map.
  const IniSections fresh = supervisorMap("192.168.0.10");
  ASSERT_TRUE(iniWrite(path("new.ini"), fresh, "--- Inicio ---", "--- Fim ---"));
  EXPECT_EQ(iniRead(path("new.ini")), fresh);

  // Through a symbolic link: the linked file gets the text, the link stays a link.
  ASSERT_EQ(::symlink("new.ini", path("link.ini").c_str()), 0);
  // realpath turns the link into the path of new.ini, so the rename replaces new.ini and the link
  // itself is not touched.
  ASSERT_TRUE(iniWrite(path("link.ini"), m, "", ""));
  EXPECT_EQ(get("new.ini"), *iniWriteStr(m));
  ASSERT_EQ(::lstat(path("link.ini").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(IniFiles, FailedWritesLeaveTheOldFile) {
  const std::string old = "Keep=me\r\n";
  put("keep.ini", old);
  IniSections onlyEmptyMain;
  onlyEmptyMain["MAIN"];
  EXPECT_FALSE(iniWrite(path("keep.ini"), onlyEmptyMain));  // no text at all
  // A missing folder makes creating the temporary file fail, a directory of that name is not a
  // regular file, and an empty name is refused before any file work.
  EXPECT_FALSE(iniWrite(path("missing-dir/x.ini"), supervisorMap("a")));
  ::mkdir(path("adir").c_str(), 0755);
  EXPECT_FALSE(iniWrite(path("adir"), supervisorMap("a")));
  EXPECT_FALSE(iniWrite("", supervisorMap("a")));

  // A write that runs out of room half way: the file size limit lets the first bytes of
  // the new text through and refuses the rest.
  IniSections big = supervisorMap("a");
  // A 5000-byte value makes the text far larger than the 1000-byte limit set below.
  big["X"]["Long"] = std::string(5000, 'v');
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Writing past the limit raises SIGXFSZ, which would end the process; with the signal ignored,
  // the write fails with EFBIG instead.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept and the limit and handler are restored before any check, so a failing check
  // runs under the normal limits.
  bool wrote = iniWrite(path("keep.ini"), big);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(wrote);

  EXPECT_EQ(get("keep.ini"), old);
  // Only the old file and the directory remain, so the half-written temporary file was removed.
  EXPECT_EQ(listing(), (std::set<std::string>{"adir", "keep.ini"}));
}

TEST_F(IniFiles, WriteToAnOpenDescriptorAtItsPosition) {
  int fd = ::open(path("fd.ini").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // These 8 bytes move the file position, so the writer's text must follow them instead of
  // starting the file.
  ASSERT_EQ(::write(fd, "; head\r\n", 8), 8);
  const IniSections m = supervisorMap("127.0.0.1");
  EXPECT_TRUE(iniWrite(fd, m, "--- Inicio ---", "--- Fim ---"));
  EXPECT_EQ(::write(fd, "T=1\r\n", 5), 5);  // still open, positioned after the text
  ::close(fd);
  EXPECT_EQ(get("fd.ini"), "; head\r\n" + *iniWriteStr(m, "--- Inicio ---", "--- Fim ---") + "T=1\r\n");
  // A negative descriptor is refused before any text is written.
  EXPECT_FALSE(iniWrite(-1, m));
}

}  // namespace
}  // namespace zr::ini
