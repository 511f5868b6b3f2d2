// File layer throughput against the raw system calls it wraps, measured in one run:
//   - lock+unlock pairs through a shared open-file record vs raw fcntl OFD pairs;
//   - 512-byte positioned reads through a record vs raw pread.
// Each side runs several alternating rounds of a fixed duration; the best round counts.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "fileio/file.h"

using namespace zr::fileio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 9;
constexpr auto kRoundTime = std::chrono::milliseconds(200);
constexpr uint64_t kFileSize = 8u << 20;

// Runs `op` in batches for about kRoundTime; returns operations per second.
double rate(const std::function<bool(uint64_t)>& op) {
  uint64_t n = 0;
  auto t0 = Clock::now();
  auto t1 = t0;
  do {
    for (int i = 0; i < 1024; ++i, ++n)
      if (!op(n)) {
        std::fprintf(stderr, "operation failed\n");
        std::exit(1);
      }
    t1 = Clock::now();
  } while (t1 - t0 < kRoundTime);
  return static_cast<double>(n) / std::chrono::duration<double>(t1 - t0).count();
}

void compare(const char* what, const std::function<bool(uint64_t)>& layer,
             const std::function<bool(uint64_t)>& raw, double target) {
  double bestLayer = 0, bestRaw = 0;
  for (int r = 0; r < kRounds; ++r) {
    bestRaw = std::max(bestRaw, rate(raw));
    bestLayer = std::max(bestLayer, rate(layer));
  }
  double ratio = bestLayer / bestRaw;
  std::printf("%-34s layer %12.0f/s  raw %12.0f/s  ratio %.3f (target >= %.1f)%s\n", what,
              bestLayer, bestRaw, ratio, target, ratio >= target ? "" : "  BELOW TARGET");
}

bool rawLock(int fd, short type, off_t start, off_t len) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

}  // namespace

int main() {
  std::string dir = (std::filesystem::temp_directory_path() / "zr_fileio_bench_XXXXXX").string();
  if (!::mkdtemp(dir.data())) return 1;
  std::string path = dir + "/BENCH.DBF";
  {
    std::vector<char> block(1 << 20, 'b');
    FILE* f = std::fopen(path.c_str(), "wb");
    for (uint64_t i = 0; i < kFileSize / block.size(); ++i) std::fwrite(block.data(), 1, block.size(), f);
    std::fclose(f);
  }
  std::string name = path;
  FileRecordPtr rec = fileExtOpen(name, {}, OPEN_READWRITE | SHARE_DENYNONE);
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (!rec || fd < 0) return 1;

  // Record locks as a table driver takes them: one byte per record, at growing offsets.
  compare(
      "lock+unlock pairs (shared open)",
      [&](uint64_t i) {
        uint64_t off = 1000000 + (i & 4095);
        return fileLock(*rec, off, 1, LOCK_ACQUIRE) && fileLock(*rec, off, 1, LOCK_RELEASE);
      },
      [&](uint64_t i) {
        off_t off = 1000000 + static_cast<off_t>(i & 4095);
        return rawLock(fd, F_WRLCK, off, 1) && rawLock(fd, F_UNLCK, off, 1);
      },
      0.8);

  std::vector<uint64_t> offsets(1 << 16);
  std::mt19937_64 rng(42);
  for (auto& o : offsets) o = (rng() % (kFileSize / 512)) * 512;
  std::vector<char> buf(512);
  compare(
      "512-byte positioned reads",
      [&](uint64_t i) {
        return fileReadAt(*rec, buf.data(), 512, offsets[i & 0xFFFF]) == 512;
      },
      [&](uint64_t i) {
        return ::pread(fd, buf.data(), 512, static_cast<off_t>(offsets[i & 0xFFFF])) == 512;
      },
      0.9);

  ::close(fd);
  fileClose(std::move(rec));
  std::filesystem::remove_all(dir);
  return 0;
}
