// Pieces the fuzz targets share: a local socket pair, a reader of the bytes a fuzz input is
// made of, open descriptor counts, and a throw-away folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "transport/socket.h"

namespace zr::fuzz {

// A connected AF_UNIX stream pair with generous buffers, so that a whole fuzz input can be
// written before the other end reads.
struct LocalPair {
  transport::SocketHandle a = transport::kNoSocket;
  transport::SocketHandle b = transport::kNoSocket;
  LocalPair();
  ~LocalPair();
  LocalPair(const LocalPair&) = delete;
  LocalPair& operator=(const LocalPair&) = delete;
  // No more bytes from a: b's reader sees the end of the stream after what was written.
  void endA();
};

// Writes every byte (blocking); false when the peer is gone.
bool writeAll(transport::SocketHandle s, const void* data, size_t length);

// Takes the fuzz input apart: fixed-size fields first, then whatever is left.
class InputReader {
 public:
  InputReader(const uint8_t* data, size_t size) : p_(data), n_(size) {}
  uint8_t byte() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  uint16_t u16() { return uint16_t(byte() | (byte() << 8)); }
  std::string_view take(size_t k) {
    k = k < n_ ? k : n_;
    std::string_view v(reinterpret_cast<const char*>(p_), k);
    p_ += k;
    n_ -= k;
    return v;
  }
  std::string_view rest() { return take(n_); }
  size_t left() const { return n_; }

 private:
  const uint8_t* p_;
  size_t n_;
};

// Descriptors this process has open right now.
int openFdCount();

// A fresh folder (path ends in '/') under `under`, or the system's temporary folder when
// none is given or it is missing.
std::string makeScratchFolder(const char* prefix, const char* under = nullptr);
void removeTree(const std::string& path);

// Stops the fuzz run with a message when an invariant does not hold; libFuzzer then keeps
// the input that broke it.
[[noreturn]] void fail(const std::string& what);
inline void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

}  // namespace zr::fuzz
