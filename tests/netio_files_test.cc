// File requests over real connections and real files.
#include <sys/resource.h>

#include <cstring>
#include <filesystem>

#include "fileio/fs.h"
#include "tests/netio_test_util.h"

namespace zr::netio::testing {
namespace {

using client::Client;

using namespace zr::fileio;

constexpr uint16_t RW_SHARED = OPEN_READWRITE | SHARE_DENYNONE;

class NetioFiles : public ::testing::TestWithParam<Mode> {
 protected:
  Server server{GetParam()};
  std::string onDisk(const std::string& name) const { return server.root().file(name); }
};

TEST_P(NetioFiles, ReadsReturnWhatExists) {
  const std::string content = pattern(3000);
  writeFile(onDisk("t.dbf"), content);
  auto c = server.connect();
  auto f = c->open("t.dbf", RW_SHARED);
  ASSERT_TRUE(f.ok()) << f.error;

  struct Case {
    int32_t count;
    int64_t offset;
    int32_t expectCount;
    int32_t expectFileError;
  };
  const Case cases[] = {
      {5000, 0, 3000, 0},   // past the end: the bytes that exist
      {0, 0, 0, 0},         // nothing asked, nothing read
      {100, 2950, 50, 0},   // a short read at the end
      {100, 3000, 0, 38},   // at the end: nothing, with the end-of-file code
      {2023, 17, 2023, 0},  // fills the message buffer exactly
      {2024, 1, 2024, 0},   // one byte more than fits it
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.count << "@" << k.offset);
    std::vector<uint8_t> out;
    auto r = c->read(f.file, k.count, k.offset, out);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.count, k.expectCount);
    EXPECT_EQ(r.fileError, k.expectFileError);
    ASSERT_EQ(out.size(), size_t(k.expectCount));
    EXPECT_EQ(std::string(out.begin(), out.end()), content.substr(size_t(k.offset), out.size()));
  }
}

// Reads with several requests in flight hand every byte over once and in order, end at
// the end of the file or the asked length, and leave the connection in step when the
// caller stops early or a read is refused.
TEST_P(NetioFiles, SpanReadsWithReadsInFlight) {
  const std::string content = pattern(300001);
  writeFile(onDisk("s.dbf"), content);
  auto c = server.connect();
  auto f = c->open("s.dbf", RW_SHARED);
  ASSERT_TRUE(f.ok()) << f.error;

  struct Case {
    int64_t offset, length;
    int32_t chunk;
    int depth;
    int64_t expectBytes;
    int32_t expectFileError;
  };
  const Case cases[] = {
      {0, -1, 65536, 3, 300001, 0},    // to the end: the last read comes back short
      {7, -1, 1000, 1, 299994, 0},     // one at a time
      {0, 300001, 100000, 4, 300001, 0},  // the length ends it exactly at the end
      {5, 12345, 4096, 2, 12345, 0},   // the length ends it inside the file
      {300001, -1, 4096, 2, 0, 38},    // at the end: nothing, with the end-of-file code
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.offset << "+" << k.length << " by " << k.chunk);
    std::string got;
    auto r = c->readSpan(f.file, k.offset, k.length, k.chunk, k.depth,
                         [&](const uint8_t* p, size_t n) {
                           got.append(reinterpret_cast<const char*>(p), n);
                           return true;
                         });
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.bytes, k.expectBytes);
    EXPECT_EQ(r.fileError, k.expectFileError);
    EXPECT_EQ(got, content.substr(size_t(k.offset), size_t(k.expectBytes)));
  }

  // The caller stops after the first piece: the other replies still leave the line.
  int pieces = 0;
  auto stopped = c->readSpan(f.file, 0, -1, 1000, 4, [&](const uint8_t*, size_t) {
    ++pieces;
    return false;
  });
  EXPECT_TRUE(stopped.ok());
  EXPECT_EQ(pieces, 1);
  auto size = c->size(f.file);
  ASSERT_TRUE(size.ok()) << size.error;
  EXPECT_EQ(size.size, 300001);

  // A refused read (no such file number) ends the span with its code; the connection goes on.
  auto refused = c->readSpan(uint16_t(f.file + 100), 0, -1, 1000, 3,
                             [](const uint8_t*, size_t) { return true; });
  EXPECT_EQ(refused.error, ERR_BAD_FILE_NUMBER);
  EXPECT_TRUE(c->size(f.file).ok());
}

TEST_P(NetioFiles, WritesIncludingEmptyAndLarge) {
  writeFile(onDisk("w.dbf"), "");
  auto c = server.connect();
  auto f = c->open("w.dbf", RW_SHARED);
  ASSERT_TRUE(f.ok());

  auto zero = c->write(f.file, nullptr, 0, 0);
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero.count, 0);
  EXPECT_EQ(readFile(onDisk("w.dbf")), "");

  const std::string big = pattern(100000, 7);  // beyond the message buffer
  auto w = c->write(f.file, big.data(), int32_t(big.size()), 10);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w.count, int32_t(big.size()));
  EXPECT_EQ(w.fileError, 0);
  auto s = c->size(f.file);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.size, 100010);
  EXPECT_EQ(readFile(onDisk("w.dbf")).substr(10), big);

  ASSERT_TRUE(c->truncate(f.file, 5).ok());
  EXPECT_EQ(c->size(f.file).size, 5);
  EXPECT_EQ(c->truncate(f.file, -1).error, int32_t(FSERR_NEGATIVE_SEEK));
  EXPECT_TRUE(c->commit(f.file).ok());
  EXPECT_TRUE(c->closeFile(f.file).ok());
  EXPECT_EQ(readFile(onDisk("w.dbf")).size(), 5u);
}

// A request naming a bad file number still consumes its payload, so the next request is
// read correctly; commit and unlock are acknowledged whatever the number.
TEST_P(NetioFiles, BadFileNumbers) {
  writeFile(onDisk("a.dbf"), "abc");
  auto c = server.connect();
  EXPECT_EQ(c->size(0).error, ERR_BAD_FILE_NUMBER);  // no file open at all
  auto f = c->open("a.dbf", RW_SHARED);
  ASSERT_TRUE(f.ok());
  auto g = c->open("a.dbf", RW_SHARED);
  ASSERT_TRUE(g.ok());
  ASSERT_TRUE(c->closeFile(g.file).ok());

  std::vector<uint8_t> out;
  const std::string data = pattern(300);
  for (uint16_t bad : {uint16_t(g.file), uint16_t(8191), uint16_t(8192), uint16_t(9000), uint16_t(65535)}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(c->size(bad).error, ERR_BAD_FILE_NUMBER);
    EXPECT_EQ(c->read(bad, 10, 0, out).error, ERR_BAD_FILE_NUMBER);
    EXPECT_EQ(c->write(bad, data.data(), int32_t(data.size()), 0).error, ERR_BAD_FILE_NUMBER);
    EXPECT_EQ(c->truncate(bad, 0).error, ERR_BAD_FILE_NUMBER);
    EXPECT_EQ(c->lock(bad, 0, 1, LOCK_ACQUIRE).error, ERR_BAD_FILE_NUMBER);
    EXPECT_EQ(c->lockTest(bad, 0, 1, LOCK_ACQUIRE).error, ERR_BAD_FILE_NUMBER);
    EXPECT_EQ(c->closeFile(bad).error, ERR_BAD_FILE_NUMBER);
    EXPECT_TRUE(c->commit(bad).ok());
    EXPECT_TRUE(c->unlock(bad, 0, 1, LOCK_RELEASE).ok());
  }
  EXPECT_EQ(readFile(onDisk("a.dbf")), "abc");
  EXPECT_TRUE(c->read(f.file, 3, 0, out).ok());
  EXPECT_EQ(std::string(out.begin(), out.end()), "abc");
}

TEST_P(NetioFiles, PathsAreMappedUnderTheRoot) {
  std::filesystem::create_directories(onDisk("sub"));
  writeFile(onDisk("sub/a.dbf"), "A");
  writeFile(onDisk("top.dbf"), "T");
  auto c = server.connect();
  struct Case {
    const char* path;
    int32_t error;
  };
  const Case cases[] = {
      {"sub\\a.dbf", 0},
      {"/sub/a.dbf", 0},
      {"\\\\sub\\a.dbf", 0},
      {"sub/../top.dbf", 0},
      {"./sub/./a.dbf", 0},
      {"../top.dbf", ERR_BAD_PATH},
      {"sub/../../top.dbf", ERR_BAD_PATH},
      {"..\\x", ERR_BAD_PATH},
      {"sub\\\\\\..\\..\\..\\x", ERR_BAD_PATH},
      {"sub/missing.dbf", ERR_FILE_OP_FAILED},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    EXPECT_EQ(c->exists(k.path).error, k.error);
    auto o = c->open(k.path, OPEN_READ | SHARE_DENYNONE);
    if (k.error == 0) {
      ASSERT_TRUE(o.ok());
      EXPECT_TRUE(c->closeFile(o.file).ok());
    } else {
      EXPECT_EQ(o.error, k.error == ERR_BAD_PATH ? ERR_BAD_PATH : int32_t(FSERR_FILE_NOT_FOUND));
    }
  }
  // A missing file is reported the same way whatever the previous request left behind.
  std::vector<uint8_t> out;
  auto f = c->open("top.dbf", RW_SHARED);
  EXPECT_EQ(c->read(f.file, 1, 100, out).fileError, int32_t(FSERR_HANDLE_EOF));
  EXPECT_EQ(c->exists("nothing.dbf").error, ERR_FILE_OP_FAILED);
  EXPECT_EQ(c->exists("sub").error, ERR_FILE_OP_FAILED);  // a folder is not a file
}

TEST_P(NetioFiles, OpenDeleteAndRename) {
  writeFile(onDisk("data.dbf"), "D");
  writeFile(onDisk("old.dbf"), "O");
  writeFile(onDisk("other.dbf"), "X");
  auto c = server.connect();

  auto f = c->open("data", RW_SHARED, "dbf");  // default extension
  ASSERT_TRUE(f.ok()) << f.error;
  EXPECT_EQ(c->remove("data.dbf").error, int32_t(FSERR_SHARING_VIOLATION));
  EXPECT_TRUE(c->closeFile(f.file).ok());
  EXPECT_TRUE(c->remove("data.dbf").ok());
  EXPECT_FALSE(fileExistsOnDisk(onDisk("data.dbf")));
  EXPECT_EQ(c->remove("data.dbf").error, int32_t(FSERR_FILE_NOT_FOUND));
  EXPECT_EQ(c->remove("../old.dbf").error, ERR_BAD_PATH);
  EXPECT_EQ(c->open("new", RW_SHARED, "dbf").error, int32_t(FSERR_FILE_NOT_FOUND));
  auto created = c->open("new", RW_SHARED | OPEN_APPEND, "dbf");
  ASSERT_TRUE(created.ok());
  EXPECT_TRUE(fileExistsOnDisk(onDisk("new.dbf")));

  // A refused first path still consumes the second one before the answer.
  EXPECT_EQ(c->rename("../old.dbf", "moved.dbf").error, ERR_BAD_PATH);
  EXPECT_EQ(c->rename("old.dbf", "../../moved.dbf").error, ERR_BAD_PATH);
  EXPECT_EQ(readFile(onDisk("old.dbf")), "O");
  EXPECT_EQ(c->rename("old.dbf", "other.dbf").error, int32_t(FSERR_ACCESS_DENIED));
  EXPECT_TRUE(c->rename("old.dbf", "moved.dbf").ok());
  EXPECT_EQ(readFile(onDisk("moved.dbf")), "O");
  EXPECT_FALSE(fileExistsOnDisk(onDisk("old.dbf")));
}

// Locks meet across connections; the lock mode is passed on bit for bit (shared locks of
// two connections coexist, an exclusive one does not); a connection that goes away releases
// its files and locks for the others.
TEST_P(NetioFiles, LocksAcrossConnectionsAndRelease) {
  writeFile(onDisk("l.dbf"), pattern(100));
  auto a = server.connect();
  auto b = server.connect();
  auto fa = a->open("l.dbf", RW_SHARED);
  auto fb = b->open("l.dbf", RW_SHARED);
  ASSERT_TRUE(fa.ok() && fb.ok());

  EXPECT_TRUE(a->lock(fa.file, 0, 10, LOCK_ACQUIRE).ok());
  EXPECT_EQ(a->lock(fa.file, 5, 1, LOCK_ACQUIRE).error, int32_t(FSERR_LOCK_VIOLATION));
  EXPECT_EQ(b->lock(fb.file, 5, 1, LOCK_ACQUIRE).error, int32_t(FSERR_LOCK_VIOLATION));
  auto t = b->lockTest(fb.file, 5, 1, LOCK_ACQUIRE);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t.result, 1);
  EXPECT_EQ(b->lockTest(fb.file, 50, 1, LOCK_ACQUIRE).result, 0);

  EXPECT_TRUE(a->lock(fa.file, 20, 5, LOCK_ACQUIRE | LOCK_SHARED).ok());
  EXPECT_TRUE(b->lock(fb.file, 20, 5, LOCK_ACQUIRE | LOCK_SHARED).ok());
  EXPECT_EQ(b->lock(fb.file, 30, 5, LOCK_ACQUIRE).error, 0);
  EXPECT_EQ(a->lock(fa.file, 30, 5, LOCK_ACQUIRE | LOCK_SHARED).error, int32_t(FSERR_LOCK_VIOLATION));

  // Unlock through the lock request (low byte 1), then through MSG_UNLOCK.
  EXPECT_TRUE(a->lock(fa.file, 0, 10, LOCK_RELEASE).ok());
  EXPECT_EQ(a->lock(fa.file, 0, 10, LOCK_RELEASE).error, int32_t(FSERR_LOCK_VIOLATION));
  EXPECT_TRUE(b->lock(fb.file, 5, 1, LOCK_ACQUIRE).ok());
  EXPECT_TRUE(b->unlock(fb.file, 5, 1, LOCK_RELEASE).ok());

  // a takes a lock and an exclusive open of another file, then vanishes without closing.
  writeFile(onDisk("x.dbf"), "x");
  EXPECT_TRUE(a->lock(fa.file, 60, 10, LOCK_ACQUIRE).ok());
  ASSERT_TRUE(a->open("x.dbf", OPEN_READWRITE | SHARE_EXCLUSIVE).ok());
  EXPECT_EQ(b->open("x.dbf", RW_SHARED).error, int32_t(FSERR_SHARING_VIOLATION));
  EXPECT_EQ(b->lock(fb.file, 65, 1, LOCK_ACQUIRE).error, int32_t(FSERR_LOCK_VIOLATION));
  a->close();
  EXPECT_TRUE(eventually([&] { return b->lockTest(fb.file, 60, 10, LOCK_ACQUIRE).result == 0; }));
  EXPECT_TRUE(b->lock(fb.file, 65, 1, LOCK_ACQUIRE).ok());
  EXPECT_TRUE(b->open("x.dbf", OPEN_READWRITE | SHARE_EXCLUSIVE).ok());
}

INSTANTIATE_TEST_SUITE_P(Modes, NetioFiles,
                         ::testing::Values(Mode::Encrypted, Mode::Compressed, Mode::Plain),
                         modeName);

// The file table: 8192 files per connection, the 8193rd open refused after its path was
// read, and closed slots reused lowest first.
TEST(NetioFileTable, FullTableAndSlotReuse) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 9000) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 9000);
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur < 9000) GTEST_SKIP() << "needs 9000 open files, limit " << lim.rlim_cur;

  Server server(Mode::Encrypted);
  writeFile(server.root().file("f.dbf"), "f");
  auto c = server.connect();
  for (int i = 0; i < int(MAX_FILES); ++i) {
    auto o = c->open("f.dbf", OPEN_READ | SHARE_DENYNONE);
    ASSERT_TRUE(o.ok()) << i << ": " << o.error;
    ASSERT_EQ(o.file, i);
  }
  EXPECT_EQ(c->open("f.dbf", OPEN_READ | SHARE_DENYNONE).error, ERR_TOO_MANY_FILES);
  EXPECT_TRUE(c->exists("f.dbf").ok());  // the refused open's path was consumed

  for (uint16_t n : {uint16_t(7), uint16_t(5), uint16_t(8191)}) ASSERT_TRUE(c->closeFile(n).ok());
  for (uint16_t expect : {uint16_t(5), uint16_t(7), uint16_t(8191)}) {
    auto o = c->open("f.dbf", OPEN_READ | SHARE_DENYNONE);
    ASSERT_TRUE(o.ok());
    EXPECT_EQ(o.file, expect);
  }
  EXPECT_EQ(c->open("f.dbf", OPEN_READ | SHARE_DENYNONE).error, ERR_TOO_MANY_FILES);
  c->close();
  // Every one of them is closed when the connection is released.
  EXPECT_TRUE(eventually([&] {
    Client d;
    if (!d.connect(server.options())) return false;
    return d.open("f.dbf", OPEN_READWRITE | SHARE_EXCLUSIVE).ok();
  }, std::chrono::seconds(30)));  // 8192 closes take a while under sanitizers
}

}  // namespace
}  // namespace zr::netio::testing
