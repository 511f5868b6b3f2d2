// Opens, creates, transfers and name operations on real files in a temporary folder.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fileio/fs.h"
#include "fileio/fs_test_util.h"

namespace zr::fileio {
namespace {

using testing::TempDir;
using testing::pathExists;
using testing::readFile;
using testing::writeFile;

// Each state describes what is at the opened path beforehand: nothing, a five-byte file holding
// "hello", that same file with mode 0444, a folder, or a name inside a folder NODIR that is never
// made.
enum class Setup { Missing, Existing, ReadOnly, Directory, MissingDir };

// Returns the path the case must open. For MissingDir the returned path lies under NODIR, so any
// failure comes from the absent parent folder and not from the file name itself.
std::string prepare(const TempDir& dir, Setup s) {
  std::string path = dir / "T.DAT";
  switch (s) {
    case Setup::Missing: break;
    case Setup::Existing: writeFile(path, "hello"); break;
    case Setup::ReadOnly:
      writeFile(path, "hello");
      ::chmod(path.c_str(), 0444);
      break;
    case Setup::Directory: ::mkdir(path.c_str(), 0755); break;
    case Setup::MissingDir: path = dir / "NODIR/T.DAT"; break;
  }
  return path;
}

// code is the expected fsError after the open, and 0 means the open must return a handle.
// sizeAfter is compared with the size of a regular file at the path after close, so 5 means
// "hello" survived and 0 means it was created empty or truncated.
struct OpenCase {
  const char* what;
  Setup setup;
  uint16_t flags;
  uint32_t code;
  long sizeAfter;  // -1: no file afterwards
};

// Each case gets its own TempDir, so a file created by one row never turns into the Existing state
// of a later row.
TEST(FsExtOpen, CodesAndEffectsOfTheCreateOptions) {
  // Every row that uses RW is alone on its file, so a refusal in those rows comes from the
  // prepared state and never from another open handle.
  const uint16_t RW = OPEN_READWRITE | SHARE_DENYNONE;
  const OpenCase cases[] = {
      {"missing, plain", Setup::Missing, RW, FSERR_FILE_NOT_FOUND, -1},
      {"missing, append creates", Setup::Missing, RW | OPEN_APPEND, 0, 0},
      {"existing, append keeps", Setup::Existing, RW | OPEN_APPEND, 0, 5},
      {"existing, plain", Setup::Existing, RW, 0, 5},
      {"existing, truncate", Setup::Existing, RW | OPEN_TRUNCATE, 0, 0},
      {"missing, truncate creates", Setup::Missing, RW | OPEN_TRUNCATE, 0, 0},
      {"existing, unique", Setup::Existing, RW | OPEN_UNIQUE, FSERR_FILE_EXISTS, 5},
      {"existing, unique+truncate", Setup::Existing, RW | OPEN_UNIQUE | OPEN_TRUNCATE,
       FSERR_FILE_EXISTS, 5},
      {"existing, unique+append", Setup::Existing, RW | OPEN_UNIQUE | OPEN_APPEND,
       FSERR_FILE_EXISTS, 5},
      {"missing, unique+truncate", Setup::Missing, RW | OPEN_UNIQUE | OPEN_TRUNCATE, 0, 0},
      {"missing directory, plain", Setup::MissingDir, RW, FSERR_PATH_NOT_FOUND, -1},
      {"missing directory, truncate", Setup::MissingDir, RW | OPEN_TRUNCATE,
       FSERR_PATH_NOT_FOUND, -1},
      {"directory, plain", Setup::Directory, OPEN_READ, FSERR_SHARING_VIOLATION, -1},
      {"directory, truncate", Setup::Directory, RW | OPEN_TRUNCATE, FSERR_ACCESS_DENIED, -1},
      // A read-only file: plain opens refused for access read as sharing violations.
      {"read-only, plain write", Setup::ReadOnly, OPEN_WRITE, FSERR_SHARING_VIOLATION, 5},
      {"read-only, plain read/write", Setup::ReadOnly, RW, FSERR_SHARING_VIOLATION, 5},
      {"read-only, plain read", Setup::ReadOnly, OPEN_READ, 0, 5},
      {"read-only, no data access", Setup::ReadOnly, OPEN_NOACCESS, 0, 5},
      {"read-only, truncate", Setup::ReadOnly, RW | OPEN_TRUNCATE, FSERR_ACCESS_DENIED, 5},
      {"read-only, read + truncate", Setup::ReadOnly, OPEN_READ | OPEN_TRUNCATE,
       FSERR_ACCESS_DENIED, 5},
      {"read-only, append write", Setup::ReadOnly, RW | OPEN_APPEND, FSERR_ACCESS_DENIED, 5},
      {"read-only, append read", Setup::ReadOnly, OPEN_READ | OPEN_APPEND, 0, 5},
      {"read-only, unique", Setup::ReadOnly, RW | OPEN_UNIQUE, FSERR_FILE_EXISTS, 5},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string path = prepare(dir, c.setup);
    // The open gets a copy because fsExtOpen can write the completed name back into its argument.
    // The stat below still checks the prepared path.
    std::string name = path;
    FsHandle h = fsExtOpen(name, {}, c.flags);
    // These three checks go together: a handle is returned exactly when the code is 0, fsError
    // holds that code, and the OS error is nonzero only on failure.
    EXPECT_EQ(h != FS_NO_HANDLE, c.code == 0);
    EXPECT_EQ(fsError(), c.code);
    EXPECT_EQ(fsOsError() != 0, c.code != 0);
    if (h) fsClose(h);
    struct stat st;
    // A folder or an absent path both count as -1. That is why the Directory rows expect -1 even
    // though something exists at the name.
    bool isFile = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    EXPECT_EQ(isFile ? static_cast<long>(st.st_size) : -1L, c.sizeAfter);
  }
}

// The error record has to carry the completed name, including the default extension. Its generic
// code must follow whether the flags asked for creation.
TEST(FsExtOpen, ErrorRecordAndCopiedName) {
  TempDir dir;
  FsErrorRecord rec;
  // NODIR does not exist, so the truncating open, which may create, fails with path not found
  // after ".dbf" has been added to the name.
  std::string name = dir / "NODIR\\T";
  EXPECT_EQ(fsExtOpen(name, "dbf", OPEN_READWRITE | OPEN_TRUNCATE, &rec), FS_NO_HANDLE);
  EXPECT_EQ(rec.fileName, dir / "NODIR\\T.dbf");
  EXPECT_EQ(rec.osCode, FSERR_PATH_NOT_FOUND);
  EXPECT_EQ(rec.genCode, FS_EG_CREATE);
  EXPECT_EQ(name, dir / "NODIR\\T");  // untouched on failure

  FsErrorRecord rec2;
  // The same name without OPEN_TRUNCATE gives FS_EG_OPEN instead of FS_EG_CREATE, so genCode
  // depends on the create bits of the flags.
  EXPECT_EQ(fsExtOpen(name, "dbf", OPEN_READWRITE, &rec2), FS_NO_HANDLE);
  EXPECT_EQ(rec2.genCode, FS_EG_OPEN);

  // The flags table creation uses: created, named back, shared with nobody.
  name = dir / "TAB";
  FsErrorRecord ok;
  // On success the completed name "TAB.dbf" is written back into name, and the record holds that
  // name with osCode 0.
  FsHandle h = fsExtOpen(name, "dbf", 0xD112, &ok);
  ASSERT_NE(h, FS_NO_HANDLE);
  EXPECT_EQ(name, dir / "TAB.dbf");
  EXPECT_EQ(ok.fileName, name);
  EXPECT_EQ(ok.osCode, 0u);
  // A reader that itself denies nothing is still refused while h is open, so the conflict comes
  // only from the first handle's flags.
  std::string again = name;
  EXPECT_EQ(fsExtOpen(again, {}, OPEN_READ | SHARE_DENYNONE), FS_NO_HANDLE);
  EXPECT_EQ(fsError(), FSERR_SHARING_VIOLATION);
  fsClose(h);
  // The file remains after close, so this create does not make a temporary file.
  EXPECT_TRUE(pathExists(dir / "TAB.dbf"));
}

// Checks that FS_MAX_NAME is an inclusive limit on the completed name, and that a longer name
// fails instead of being cut to a prefix that names another file.
TEST(FsExtOpen, RefusesNamesLongerThanTheLimitInsteadOfCuttingThem) {
  TempDir dir;
  // A folder whose name brings the full path to exactly the limit with "/X.dbf".
  std::string base = dir.path() + "/";
  const size_t tail = std::string("/X.dbf").size();
  // This keeps the size_t subtraction below from wrapping and leaves sub at least one byte long.
  // For instance, with a 20-byte base and a limit of 100, sub is 74 'd' characters.
  ASSERT_LT(base.size() + tail, FS_MAX_NAME - 1);
  std::string sub(FS_MAX_NAME - base.size() - tail, 'd');
  ASSERT_EQ(::mkdir((base + sub).c_str(), 0755), 0);
  std::string atLimit = base + sub + "/X.dbf";
  ASSERT_EQ(atLimit.size(), FS_MAX_NAME);

  // The name has no extension, so ".dbf" is added before the length check. This open succeeding
  // shows that a name of exactly FS_MAX_NAME bytes is accepted.
  std::string name = base + sub + "/X";
  FsHandle h = fsExtOpen(name, "dbf", OPEN_READWRITE | OPEN_TRUNCATE);
  ASSERT_NE(h, FS_NO_HANDLE);
  fsClose(h);
  EXPECT_TRUE(pathExists(atLimit));

  // One byte more: the first FS_MAX_NAME bytes name the file that exists; it must not be
  // opened in its place, and nothing must be created.
  for (uint16_t flags : {uint16_t(OPEN_READWRITE), uint16_t(OPEN_READWRITE | OPEN_TRUNCATE)}) {
    // longer is one byte over the limit, and its first FS_MAX_NAME bytes spell atLimit. Cutting
    // the name would therefore open, and with OPEN_TRUNCATE empty, the existing file.
    std::string longer = atLimit + "x";
    // Rewriting "keep" on each pass lets the readFile check catch a truncating open in either
    // iteration.
    writeFile(atLimit, "keep");
    EXPECT_EQ(fsExtOpen(longer, {}, flags), FS_NO_HANDLE);
    EXPECT_EQ(fsError(), FSERR_FILENAME_TOO_LONG);
    EXPECT_EQ(readFile(atLimit), "keep");
    EXPECT_FALSE(pathExists(atLimit + "x"));
  }

  // Nor is a name cut at a zero byte.
  std::string zero = atLimit.substr(0, atLimit.size() - 4) + std::string(1, '\0') + "..";
  EXPECT_EQ(fsExtOpen(zero, "dbf", OPEN_READWRITE | OPEN_TRUNCATE), FS_NO_HANDLE);
  EXPECT_EQ(fsError(), FSERR_INVALID_NAME);
  // Read as a C string this name would be atLimit itself, so deleting it would remove the kept
  // file. The readFile check below proves that did not happen.
  EXPECT_FALSE(fsDelete(std::string(atLimit) + std::string(1, '\0') + "x"));
  EXPECT_EQ(fsError(), FSERR_INVALID_NAME);
  // The existence test also refuses the embedded zero byte and answers false, even though the part
  // before it names a real file.
  EXPECT_FALSE(fsFileExists(std::string(atLimit) + std::string(1, '\0')));
  EXPECT_EQ(readFile(atLimit), "keep");
}

// first is held open while second is tried. coexist says whether both may be open at the same
// moment.
struct ShareCase {
  uint16_t first;
  uint16_t second;
  bool coexist;
};

// Two opens of one file under every kind of sharing: a conflict refuses the second with
// 32, and the same second open succeeds once the first is closed.
const ShareCase kShareCases[] = {
    {OPEN_READ | SHARE_DENYNONE, OPEN_READ | SHARE_DENYNONE, true},
    {OPEN_READWRITE | SHARE_COMPAT, OPEN_READWRITE | SHARE_COMPAT, true},
    {OPEN_READWRITE | 0x0050, OPEN_READWRITE | 0x0070, true},
    {OPEN_READ | SHARE_EXCLUSIVE, OPEN_READ | SHARE_DENYNONE, false},
    {OPEN_READ | SHARE_DENYNONE, OPEN_READ | SHARE_EXCLUSIVE, false},
    {OPEN_NOACCESS | SHARE_EXCLUSIVE, OPEN_READ | SHARE_DENYNONE, false},
    {OPEN_NOACCESS | SHARE_DENYNONE, OPEN_NOACCESS | SHARE_EXCLUSIVE, true},
    {OPEN_READ | SHARE_DENYWRITE, OPEN_READ | SHARE_DENYWRITE, true},
    {OPEN_READ | SHARE_DENYWRITE, OPEN_READWRITE | SHARE_DENYNONE, false},
    {OPEN_READWRITE | SHARE_DENYNONE, OPEN_READ | SHARE_DENYWRITE, false},
    {OPEN_WRITE | SHARE_DENYREAD, OPEN_WRITE | SHARE_DENYREAD, true},
    {OPEN_WRITE | SHARE_DENYREAD, OPEN_READ | SHARE_DENYNONE, false},
    {OPEN_READ | SHARE_DENYNONE, OPEN_WRITE | SHARE_DENYREAD, false},
    {OPEN_READ | SHARE_DENYNONE, OPEN_READWRITE | OPEN_TRUNCATE | SHARE_DENYNONE, true},
};

// Retrying the second open after h1 is closed shows that a refusal came only from the first handle
// and not from the flags of the second.
TEST(FsSharing, SecondOpenFollowsTheSharingRule) {
  for (const ShareCase& c : kShareCases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.first << " then " << c.second);
    TempDir dir;
    std::string path = dir / "S.DAT";
    writeFile(path, "data");
    std::string n1 = path, n2 = path;
    FsHandle h1 = fsExtOpen(n1, {}, c.first);
    ASSERT_NE(h1, FS_NO_HANDLE);
    FsHandle h2 = fsExtOpen(n2, {}, c.second);
    EXPECT_EQ(h2 != FS_NO_HANDLE, c.coexist);
    EXPECT_EQ(fsError(), c.coexist ? FSERR_NONE : FSERR_SHARING_VIOLATION);
    // h2 is closed before h1, so the retry below starts with no handle open on the file.
    if (h2) fsClose(h2);
    fsClose(h1);
    h2 = fsExtOpen(n2, {}, c.second);
    EXPECT_NE(h2, FS_NO_HANDLE);
    if (h2) fsClose(h2);
  }
}

// A create or truncating open refused for sharing must be refused before any data is cut. The file
// still reads "precious" after both attempts.
TEST(FsSharing, RefusedTruncatingOpenLeavesTheData) {
  TempDir dir;
  std::string path = dir / "S.DAT";
  writeFile(path, "precious");
  std::string n = path;
  FsHandle h1 = fsExtOpen(n, {}, OPEN_READ | SHARE_DENYWRITE);
  ASSERT_NE(h1, FS_NO_HANDLE);
  EXPECT_EQ(fsCreate(path, 0), FS_NO_HANDLE);
  EXPECT_EQ(fsError(), FSERR_SHARING_VIOLATION);
  EXPECT_EQ(fsExtOpen(n, {}, OPEN_READWRITE | OPEN_TRUNCATE), FS_NO_HANDLE);
  EXPECT_EQ(readFile(path), "precious");
  fsClose(h1);
}

// The same table is run with the first open held by a child process. The child opens, reports 'o'
// or 'x', waits for any message, closes, and then reports 'c'. The parent expects child.wait() to
// return 0.
TEST(FsSharing, BetweenProcesses) {
  for (const ShareCase& c : kShareCases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.first << " then " << c.second);
    TempDir dir;
    std::string path = dir / "S.DAT";
    writeFile(path, "data");
    testing::Child child([&](testing::Child& self) {
      std::string n = path;
      FsHandle h = fsExtOpen(n, {}, c.first);
      self.send(h ? 'o' : 'x');
      self.recv();
      fsClose(h);
      self.send('c');
      return h != FS_NO_HANDLE;
    });
    ASSERT_TRUE(child.started());
    ASSERT_EQ(child.recv(), 'o');
    std::string n = path;
    FsHandle h2 = fsExtOpen(n, {}, c.second);
    EXPECT_EQ(h2 != FS_NO_HANDLE, c.coexist);
    // Only refusals check fsError here. The parent then releases the child and waits for 'c', so
    // the retry runs after the child's handle is closed.
    if (!c.coexist) {
      EXPECT_EQ(fsError(), FSERR_SHARING_VIOLATION);
    }
    if (h2) fsClose(h2);
    child.send('q');
    ASSERT_EQ(child.recv(), 'c');
    h2 = fsExtOpen(n, {}, c.second);
    EXPECT_NE(h2, FS_NO_HANDLE);
    if (h2) fsClose(h2);
    EXPECT_EQ(child.wait(), 0);
  }
}

// fsCreate truncates an existing file to length 0. While that handle is open it refuses every
// other open.
TEST(FsCreate, CreatesTruncatesAndMarksReadOnly) {
  TempDir dir;
  std::string path = dir / "C.DAT";
  writeFile(path, "old contents");
  FsHandle h = fsCreate(path, FS_ATTR_NORMAL);
  ASSERT_NE(h, FS_NO_HANDLE);
  EXPECT_EQ(fsSeekLarge(h, 0, FS_SEEK_END), 0u);
  // Exclusive: no other open while it is being written.
  std::string n = path;
  EXPECT_EQ(fsExtOpen(n, {}, OPEN_READ | SHARE_DENYNONE), FS_NO_HANDLE);
  fsClose(h);

  std::string ro = dir / "RO.DAT";
  h = fsCreate(ro, FS_ATTR_READONLY);
  ASSERT_NE(h, FS_NO_HANDLE);
  EXPECT_EQ(fsWriteAt(h, "abc", 3, 0), 3u);  // the creating handle still writes
  fsClose(h);
  struct stat st;
  ASSERT_EQ(::stat(ro.c_str(), &st), 0);
  // Masking with 0222 checks that no write permission bit is left for owner, group or others once
  // a create with FS_ATTR_READONLY is closed.
  EXPECT_EQ(st.st_mode & 0222, 0u);
  EXPECT_EQ(fsCreate(ro, 0), FS_NO_HANDLE);  // creating over a read-only file
  EXPECT_EQ(fsError(), FSERR_ACCESS_DENIED);
  // The refused create over the read-only file did not truncate it.
  EXPECT_EQ(readFile(ro), "abc");
}

// fsOpen never creates: a missing file gives FSERR_FILE_NOT_FOUND.
TEST(FsOpen, PlainOpenKeepsAccessDeniedAndAppendsAtTheEnd) {
  TempDir dir;
  std::string log = dir / "SERVIDOR.LOG";
  EXPECT_EQ(fsOpen(log, OPEN_READWRITE), FS_NO_HANDLE);
  EXPECT_EQ(fsError(), FSERR_FILE_NOT_FOUND);

  writeFile(log, "line1\r\n");
  for (const char* line : {"line2\r\n", "line3\r\n"}) {
    FsHandle h = fsOpen(log, OPEN_READWRITE);
    ASSERT_NE(h, FS_NO_HANDLE);
    // Seeking to the end returns the new position, which must equal the current file length.
    // fsWrite then writes at that position, so each pass adds one line.
    EXPECT_EQ(fsSeekLarge(h, 0, FS_SEEK_END), readFile(log).size());
    EXPECT_EQ(fsWrite(h, line, 7), 7u);
    EXPECT_EQ(fsError(), 0u);
    fsClose(h);
  }
  EXPECT_EQ(readFile(log), "line1\r\nline2\r\nline3\r\n");

  ::chmod(log.c_str(), 0444);
  // In the fsExtOpen table a plain write to a read-only file reports a sharing violation. fsOpen
  // reports the same refusal as FSERR_ACCESS_DENIED.
  EXPECT_EQ(fsOpen(log, OPEN_READWRITE), FS_NO_HANDLE);
  EXPECT_EQ(fsError(), FSERR_ACCESS_DENIED);  // no 5 -> 32 here
}

TEST(FsTransfer, PositionedReadsWritesAndLength) {
  TempDir dir;
  std::string name = dir / "T.DAT";
  FsHandle h = fsExtOpen(name, {}, OPEN_READWRITE | OPEN_TRUNCATE);
  ASSERT_NE(h, FS_NO_HANDLE);
  std::string data(200, 'a');
  // The repeating alphabet makes a read from a wrong offset show up in the content check.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(fsWriteAt(h, data.data(), 200, 0), 200u);

  struct ReadCase {
    uint64_t offset;
    uint32_t count;
    uint32_t got;
    uint32_t code;
  };
  // A read that starts inside the data but runs past the end returns fewer bytes and no error. A
  // read that starts at or beyond the end returns 0 bytes and FSERR_HANDLE_EOF, and this holds
  // even at the largest offset, where offset plus count would overflow.
  const ReadCase reads[] = {
      {190, 100, 10, 0},                // ends inside the range: short read, no error
      {0, 200, 200, 0},
      {200, 100, 0, FSERR_HANDLE_EOF},  // starts at the end
      {5000, 1, 0, FSERR_HANDLE_EOF},   // starts beyond it
      {~0ull, 1, 0, FSERR_HANDLE_EOF},
  };
  for (const ReadCase& r : reads) {
    char buf[256];
    EXPECT_EQ(fsReadAt(h, buf, r.count, r.offset), r.got) << r.offset;
    EXPECT_EQ(fsError(), r.code) << r.offset;
    // Clamping the offset to 200 keeps substr in range for the rows past the end, where got is 0
    // and both sides are empty.
    EXPECT_EQ(std::string(buf, r.got), data.substr(std::min<uint64_t>(r.offset, 200), r.got));
  }

  EXPECT_EQ(fsWriteAt(h, "zz", 0, 50), 0u);  // nothing written, no error
  EXPECT_EQ(fsError(), 0u);
  EXPECT_EQ(fsSeekLarge(h, 0, FS_SEEK_END), 200u);
  EXPECT_EQ(fsWriteAt(h, "end", 3, 300), 3u);  // past the end: the gap reads as zeros
  EXPECT_EQ(fsSeekLarge(h, 0, FS_SEEK_END), 303u);
  char gap[100];
  // Bytes 200 to 299 were never written, yet they are read back as 100 zero bytes.
  EXPECT_EQ(fsReadAt(h, gap, 100, 200), 100u);
  EXPECT_EQ(std::string(gap, 100), std::string(100, '\0'));

  // A negative length is refused with FSERR_NEGATIVE_SEEK and leaves the 303-byte length
  // unchanged.
  EXPECT_FALSE(fsTruncAt(h, -1));
  EXPECT_EQ(fsError(), FSERR_NEGATIVE_SEEK);
  EXPECT_EQ(fsSeekLarge(h, 0, FS_SEEK_END), 303u);
  EXPECT_TRUE(fsTruncAt(h, 3));
  EXPECT_EQ(fsError(), 0u);
  EXPECT_EQ(fsSeekLarge(h, 0, FS_SEEK_END), 3u);
  fsSeekLarge(h, -10, FS_SEEK_SET);
  EXPECT_EQ(fsError(), FSERR_NEGATIVE_SEEK);
  // fsCommit leaves fsError at 0 right after the failed seek, so a successful call clears the
  // error state left by an earlier one.
  fsCommit(h);
  EXPECT_EQ(fsError(), 0u);
  fsClose(h);
  EXPECT_EQ(readFile(name), "abc");
}

// Access follows the flags of each handle. A read-only handle refuses writes and truncation with
// FSERR_ACCESS_DENIED, and a write-only handle refuses reads the same way.
TEST(FsTransfer, ClientAccessIsEnforcedOverTheReadWriteDescriptor) {
  TempDir dir;
  std::string path = dir / "A.DAT";
  writeFile(path, "0123456789");
  std::string n = path;
  char buf[4];

  FsHandle r = fsExtOpen(n, {}, OPEN_READ | SHARE_DENYNONE);
  ASSERT_NE(r, FS_NO_HANDLE);
  EXPECT_EQ(fsWriteAt(r, "xx", 2, 0), 0u);
  EXPECT_EQ(fsError(), FSERR_ACCESS_DENIED);
  EXPECT_FALSE(fsTruncAt(r, 0));
  EXPECT_EQ(fsError(), FSERR_ACCESS_DENIED);
  EXPECT_EQ(fsReadAt(r, buf, 4, 0), 4u);
  fsClose(r);

  FsHandle w = fsExtOpen(n, {}, OPEN_WRITE | SHARE_DENYNONE);
  ASSERT_NE(w, FS_NO_HANDLE);
  EXPECT_EQ(fsReadAt(w, buf, 4, 0), 0u);
  EXPECT_EQ(fsError(), FSERR_ACCESS_DENIED);
  EXPECT_EQ(fsWriteAt(w, "xx", 2, 0), 2u);
  fsClose(w);
  // Only the write-only handle's two bytes at offset 0 changed the file.
  EXPECT_EQ(readFile(path), "xx23456789");

  // FS_NO_HANDLE is refused with FSERR_INVALID_HANDLE, both by close and by a transfer.
  fsClose(FS_NO_HANDLE);
  EXPECT_EQ(fsError(), FSERR_INVALID_HANDLE);
  EXPECT_EQ(fsReadAt(FS_NO_HANDLE, buf, 4, 0), 0u);
  EXPECT_EQ(fsError(), FSERR_INVALID_HANDLE);
}

TEST(FsNames, DeleteAndRenameCodes) {
  TempDir dir;
  const std::string a = dir / "A.DAT", b = dir / "B.DAT";
  writeFile(a, "a");
  writeFile(b, "b");
  ::mkdir((dir / "SUB").c_str(), 0755);

  EXPECT_FALSE(fsRename(a, b));  // an existing target is never replaced
  EXPECT_EQ(fsError(), FSERR_ACCESS_DENIED);
  EXPECT_EQ(readFile(b), "b");
  EXPECT_FALSE(fsRename(dir / "NONE.DAT", dir / "X.DAT"));
  EXPECT_EQ(fsError(), FSERR_FILE_NOT_FOUND);
  EXPECT_FALSE(fsRename(a, dir / "NODIR/X.DAT"));
  EXPECT_EQ(fsError(), FSERR_PATH_NOT_FOUND);
  EXPECT_FALSE(fsDelete(dir / "NONE.DAT"));
  EXPECT_EQ(fsError(), FSERR_FILE_NOT_FOUND);
  EXPECT_FALSE(fsDelete(dir / "NODIR/NONE.DAT"));
  EXPECT_EQ(fsError(), FSERR_PATH_NOT_FOUND);
  // Deleting a folder reports FSERR_ACCESS_DENIED and never removes it.
  EXPECT_FALSE(fsDelete(dir / "SUB"));
  EXPECT_EQ(fsError(), FSERR_ACCESS_DENIED);

  // Open anywhere in the process, whatever its sharing: neither deleted nor moved.
  for (uint16_t flags : {uint16_t(OPEN_READ | SHARE_DENYNONE),
                         uint16_t(OPEN_READWRITE | SHARE_EXCLUSIVE)}) {
    // Even with SHARE_DENYNONE, an open handle in this process blocks delete and rename with
    // FSERR_SHARING_VIOLATION.
    std::string n = a;
    FsHandle h = fsExtOpen(n, {}, flags);
    ASSERT_NE(h, FS_NO_HANDLE);
    EXPECT_FALSE(fsDelete(a));
    EXPECT_EQ(fsError(), FSERR_SHARING_VIOLATION);
    EXPECT_FALSE(fsRename(a, dir / "C.DAT"));
    EXPECT_EQ(fsError(), FSERR_SHARING_VIOLATION);
    fsClose(h);
  }
  EXPECT_TRUE(pathExists(a));

  EXPECT_TRUE(fsRename(a, dir / "C.DAT"));
  EXPECT_EQ(fsError(), 0u);
  EXPECT_EQ(readFile(dir / "C.DAT"), "a");
  EXPECT_TRUE(fsRename(dir / "SUB", dir / "SUB2"));  // folders move too

  ::chmod(b.c_str(), 0444);
  // A read-only file cannot be deleted, and the refusal is FSERR_ACCESS_DENIED.
  EXPECT_FALSE(fsDelete(b));
  EXPECT_EQ(fsError(), FSERR_ACCESS_DENIED);
  EXPECT_TRUE(fsRename(b, dir / "B2.DAT"));  // read-only files may be renamed
  ::chmod((dir / "B2.DAT").c_str(), 0644);
  EXPECT_TRUE(fsDelete(dir / "B2.DAT"));
  EXPECT_EQ(fsError(), 0u);
  EXPECT_FALSE(pathExists(dir / "B2.DAT"));
}

// A read handle held by a child process also blocks delete and rename with
// FSERR_SHARING_VIOLATION. The delete succeeds only after the child reports 'c'.
TEST(FsNames, DeleteAndRenameOfAFileOpenInAnotherProcess) {
  TempDir dir;
  const std::string a = dir / "A.DAT";
  writeFile(a, "a");
  testing::Child child([&](testing::Child& self) {
    std::string n = a;
    FsHandle h = fsExtOpen(n, {}, OPEN_READ | SHARE_DENYNONE);
    self.send(h ? 'o' : 'x');
    self.recv();
    fsClose(h);
    self.send('c');
    return true;
  });
  ASSERT_EQ(child.recv(), 'o');
  EXPECT_FALSE(fsDelete(a));
  EXPECT_EQ(fsError(), FSERR_SHARING_VIOLATION);
  EXPECT_FALSE(fsRename(a, dir / "B.DAT"));
  EXPECT_EQ(fsError(), FSERR_SHARING_VIOLATION);
  child.send('q');
  ASSERT_EQ(child.recv(), 'c');
  EXPECT_TRUE(fsDelete(a));
  EXPECT_EQ(child.wait(), 0);
}

TEST(FsNames, LetterCaseSeparatorsAndTrailingDots) {
  TempDir dir;
  ::mkdir((dir / "db").c_str(), 0755);
  const std::string real = dir / "db/XT000001.dbf";
  writeFile(real, "table");

  // Backslashes become '/', and "DB" and "Xt000001.DBF" are each matched ignoring case to
  // db/XT000001.dbf. The 8-byte read returns the 5 bytes of "table".
  std::string name = dir.path() + "\\DB\\Xt000001.DBF";
  FsHandle h = fsExtOpen(name, {}, OPEN_READ | SHARE_DENYNONE);
  ASSERT_NE(h, FS_NO_HANDLE);
  char buf[8];
  EXPECT_EQ(fsReadAt(h, buf, 8, 0), 5u);
  EXPECT_EQ(std::string(buf, 5), "table");
  fsClose(h);
  EXPECT_TRUE(fsFileExists(dir.path() + "\\Db\\xT000001.Dbf"));
  EXPECT_FALSE(fsFileExists(dir.path() + "\\DB"));  // a folder is no file

  // A create over a case-variant replaces that file rather than adding a second one.
  std::string create = dir.path() + "\\DB\\XT000001";
  // ".DBF" is added to the name, and the case-insensitive lookup lands on the existing
  // db/XT000001.dbf, so OPEN_TRUNCATE replaces that file.
  h = fsExtOpen(create, "DBF", OPEN_READWRITE | SHARE_EXCLUSIVE | OPEN_TRUNCATE);
  ASSERT_NE(h, FS_NO_HANDLE);
  EXPECT_EQ(fsWriteAt(h, "new", 3, 0), 3u);
  fsClose(h);
  EXPECT_EQ(readFile(real), "new");
  std::string unique = dir.path() + "\\DB\\xt000001.DBF";
  // OPEN_UNIQUE sees the same file through yet another case variant and fails with
  // FSERR_FILE_EXISTS.
  EXPECT_EQ(fsExtOpen(unique, {}, OPEN_READWRITE | OPEN_UNIQUE), FS_NO_HANDLE);
  EXPECT_EQ(fsError(), FSERR_FILE_EXISTS);

  // A new file keeps the case it was given.
  std::string fresh = dir.path() + "\\DB\\NewOne";
  // "DB" still matches db, but "NewOne.Cdx" exists in no case, so that last component is created
  // exactly as given.
  h = fsExtOpen(fresh, "Cdx", OPEN_READWRITE | OPEN_TRUNCATE);
  ASSERT_NE(h, FS_NO_HANDLE);
  fsClose(h);
  EXPECT_TRUE(pathExists(dir / "db/NewOne.Cdx"));

  // "DATA." names the file DATA, as clients expect.
  writeFile(dir / "db/DATA", "plain");
  // No ".dbf" is added, because the final dot counts as an extension. The path mapping then drops
  // the trailing dot, so the open reaches db/DATA.
  std::string dotted = dir.path() + "\\DB\\DATA.";
  h = fsExtOpen(dotted, "dbf", OPEN_READ);
  ASSERT_NE(h, FS_NO_HANDLE);
  fsClose(h);

  // Renaming to another case of the same name is allowed; onto another file's is not.
  EXPECT_TRUE(fsRename(dir / "db/NewOne.Cdx", dir.path() + "\\DB\\NEWONE.CDX"));
  EXPECT_TRUE(pathExists(dir / "db/NEWONE.CDX"));
  EXPECT_FALSE(pathExists(dir / "db/NewOne.Cdx"));
  // "data" matches the existing DATA ignoring case. Like any existing target it is not replaced,
  // and the rename fails with FSERR_ACCESS_DENIED.
  EXPECT_FALSE(fsRename(dir / "db/NEWONE.CDX", dir.path() + "\\DB\\data"));
  EXPECT_EQ(fsError(), FSERR_ACCESS_DENIED);
  // The delete also finds NEWONE.CDX through a lower-case name.
  EXPECT_TRUE(fsDelete(dir.path() + "\\db\\newone.cdx"));
  EXPECT_FALSE(pathExists(dir / "db/NEWONE.CDX"));
}

// fsFileExists leaves fsError as it was. The FSERR_FILE_NOT_FOUND set by the failed fsOpen is
// still there after one existence test answers true and another answers false.
TEST(FsNames, ExistenceTestLeavesTheErrorState) {
  TempDir dir;
  std::string missing = dir / "NONE.DAT";
  EXPECT_EQ(fsOpen(missing, OPEN_READ), FS_NO_HANDLE);
  ASSERT_EQ(fsError(), FSERR_FILE_NOT_FOUND);
  writeFile(dir / "HERE.DAT", "x");
  EXPECT_TRUE(fsFileExists(dir / "HERE.DAT"));
  EXPECT_FALSE(fsFileExists(missing));
  EXPECT_EQ(fsError(), FSERR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace zr::fileio
