// Blowfish throughput: ours (the units helper the stream uses) against OpenSSL's
// BF_ecb_encrypt on the same buffer and key, encrypting and decrypting.
#include <openssl/blowfish.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "transport/blowfish.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename Fn>
double seconds(Fn fn) {
  const auto start = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  constexpr std::size_t kSize = 4u << 20;
  constexpr int kRounds = 40;
  std::mt19937 rng(42);
  std::vector<unsigned char> data(kSize);
  for (auto& b : data) b = static_cast<unsigned char>(rng());
  const char keyText[] = "bench-key-0123456789";
  const std::size_t keyLen = sizeof keyText - 1;

  zr::transport::BlowfishKey ours;
  zr::transport::blowfishInit(ours, keyText, keyLen);
  BF_KEY theirs;
  BF_set_key(&theirs, static_cast<int>(keyLen), reinterpret_cast<const unsigned char*>(keyText));

  // Same result first: a fast wrong cipher is worth nothing.
  std::vector<unsigned char> a(data.begin(), data.begin() + 4096), b = a;
  zr::transport::blowfishEncryptUnits(ours, a.data(), a.size());
  for (std::size_t i = 0; i < b.size(); i += 8) BF_ecb_encrypt(&b[i], &b[i], &theirs, BF_ENCRYPT);
  if (a != b) {
    std::fprintf(stderr, "outputs differ\n");
    return 1;
  }

  // Many short runs, ours and OpenSSL's alternating, keeping the best of each: on a shared
  // machine the best run is the one least disturbed by other load.
  std::vector<unsigned char> buf = data;
  double oursEnc = 1e30, theirsEnc = 1e30, oursDec = 1e30, theirsDec = 1e30;
  for (int round = 0; round < kRounds; ++round) {
    oursEnc = std::min(oursEnc, seconds([&] {
                         zr::transport::blowfishEncryptUnits(ours, buf.data(), buf.size());
                       }));
    theirsEnc = std::min(theirsEnc, seconds([&] {
                           for (std::size_t i = 0; i < buf.size(); i += 8)
                             BF_ecb_encrypt(&buf[i], &buf[i], &theirs, BF_ENCRYPT);
                         }));
    oursDec = std::min(oursDec, seconds([&] {
                         zr::transport::blowfishDecryptUnits(ours, buf.data(), buf.size());
                       }));
    theirsDec = std::min(theirsDec, seconds([&] {
                           for (std::size_t i = 0; i < buf.size(); i += 8)
                             BF_ecb_encrypt(&buf[i], &buf[i], &theirs, BF_DECRYPT);
                         }));
  }

  const double mb = static_cast<double>(kSize) / 1e6;
  std::printf("Blowfish ECB, %zu MiB buffer, best of %d alternating runs\n", kSize >> 20, kRounds);
  std::printf("  %-8s %12s %12s %8s\n", "", "ours MB/s", "OpenSSL MB/s", "ratio");
  std::printf("  %-8s %12.1f %12.1f %8.3f\n", "encrypt", mb / oursEnc, mb / theirsEnc,
              theirsEnc / oursEnc);
  std::printf("  %-8s %12.1f %12.1f %8.3f\n", "decrypt", mb / oursDec, mb / theirsDec,
              theirsDec / oursDec);
  std::printf("  target: ratio (ours / OpenSSL throughput) >= 0.9\n");
  return 0;
}
