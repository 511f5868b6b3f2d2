/*
 * Implements the Blowfish cipher over a BlowfishKey. blowfishInit fills the key from the shared
 * initial tables and the key bytes. The block functions and unit helpers then only read the key,
 * all through s_encrypt or s_decrypt and the round function s_f. A key must be initialised before
 * any block call, and one key can serve any number of calls.
 */
#include "transport/blowfish.h"

#include <cstring>

namespace zr::transport {

extern const BlowfishKey kBlowfishInitialKey;  // blowfish_tables.cc

namespace {

#define ZR_BF_INLINE inline __attribute__((always_inline))

ZR_BF_INLINE std::uint32_t s_f(const BlowfishKey& k, std::uint32_t x) {
  // Splits x into four bytes, with the top byte indexing s[0] and the lowest indexing s[3].
  // Additions wrap modulo 2^32, so 0x01020304 gives ((s[0][1] + s[1][2]) ^ s[2][3]) + s[3][4].
  return ((k.s[0][x >> 24] + k.s[1][(x >> 16) & 0xFF]) ^ k.s[2][(x >> 8) & 0xFF]) +
         k.s[3][x & 0xFF];
}

// Sixteen rounds written out; the final swap is folded into the output assignment.
ZR_BF_INLINE void s_encrypt(const BlowfishKey& k, std::uint32_t& left, std::uint32_t& right) {
  std::uint32_t l = left ^ k.p[0];
  std::uint32_t r = right;
  r ^= s_f(k, l) ^ k.p[1];
  l ^= s_f(k, r) ^ k.p[2];
  r ^= s_f(k, l) ^ k.p[3];
  l ^= s_f(k, r) ^ k.p[4];
  r ^= s_f(k, l) ^ k.p[5];
  l ^= s_f(k, r) ^ k.p[6];
  r ^= s_f(k, l) ^ k.p[7];
  l ^= s_f(k, r) ^ k.p[8];
  r ^= s_f(k, l) ^ k.p[9];
  l ^= s_f(k, r) ^ k.p[10];
  r ^= s_f(k, l) ^ k.p[11];
  l ^= s_f(k, r) ^ k.p[12];
  r ^= s_f(k, l) ^ k.p[13];
  l ^= s_f(k, r) ^ k.p[14];
  r ^= s_f(k, l) ^ k.p[15];
  l ^= s_f(k, r) ^ k.p[16];
  left = r ^ k.p[17];
  right = l;
}

// Runs the encrypt rounds backwards, with the subkeys from p[17] down to p[0]. Each round only
// XORs one half with s_f of the other half, so the same steps in reverse order undo it.
ZR_BF_INLINE void s_decrypt(const BlowfishKey& k, std::uint32_t& left, std::uint32_t& right) {
  std::uint32_t l = left ^ k.p[17];
  std::uint32_t r = right;
  r ^= s_f(k, l) ^ k.p[16];
  l ^= s_f(k, r) ^ k.p[15];
  r ^= s_f(k, l) ^ k.p[14];
  l ^= s_f(k, r) ^ k.p[13];
  r ^= s_f(k, l) ^ k.p[12];
  l ^= s_f(k, r) ^ k.p[11];
  r ^= s_f(k, l) ^ k.p[10];
  l ^= s_f(k, r) ^ k.p[9];
  r ^= s_f(k, l) ^ k.p[8];
  l ^= s_f(k, r) ^ k.p[7];
  r ^= s_f(k, l) ^ k.p[6];
  l ^= s_f(k, r) ^ k.p[5];
  r ^= s_f(k, l) ^ k.p[4];
  l ^= s_f(k, r) ^ k.p[3];
  r ^= s_f(k, l) ^ k.p[2];
  l ^= s_f(k, r) ^ k.p[1];
  left = r ^ k.p[0];
  right = l;
}

ZR_BF_INLINE std::uint32_t s_loadBig(const unsigned char* b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

ZR_BF_INLINE void s_storeBig(unsigned char* b, std::uint32_t v) {
  b[0] = static_cast<unsigned char>(v >> 24);
  b[1] = static_cast<unsigned char>(v >> 16);
  b[2] = static_cast<unsigned char>(v >> 8);
  b[3] = static_cast<unsigned char>(v);
}

}  // namespace

void blowfishInit(BlowfishKey& key, const void* keyBytes, std::size_t keyLength) {
  std::memcpy(&key, &kBlowfishInitialKey, sizeof key);
  const auto* bytes = static_cast<const unsigned char*>(keyBytes);
  // Key bytes are XORed into the 18 subkeys cyclically, 72 bytes in all: a 3-byte key ABC gives
  // p[0] the word ABCA and p[1] the word BCAB. With length 0, bytes is never read.
  if (keyLength > 0) {
    std::size_t j = 0;
    for (auto& subkey : key.p) {
      std::uint32_t word = 0;
      for (int i = 0; i < 4; ++i) {
        word = (word << 8) | bytes[j];
        j = (j + 1 == keyLength) ? 0 : j + 1;
      }
      subkey ^= word;
    }
  }
  // Encrypts a zero block over and over, and each result replaces the next two table entries,
  // which later encryptions already use. This runs 9 times for p and 512 times for the S-boxes, so
  // the order of replacement is part of the schedule.
  std::uint32_t l = 0;
  std::uint32_t r = 0;
  for (int i = 0; i < 18; i += 2) {
    s_encrypt(key, l, r);
    key.p[i] = l;
    key.p[i + 1] = r;
  }
  for (auto& box : key.s) {
    for (int i = 0; i < 256; i += 2) {
      s_encrypt(key, l, r);
      box[i] = l;
      box[i + 1] = r;
    }
  }
}

void blowfishEncrypt(const BlowfishKey& key, std::uint32_t& left, std::uint32_t& right) {
  s_encrypt(key, left, right);
}

void blowfishDecrypt(const BlowfishKey& key, std::uint32_t& left, std::uint32_t& right) {
  s_decrypt(key, left, right);
}

void blowfishEncryptUnits(const BlowfishKey& key, void* data, std::size_t length) {
  auto* b = static_cast<unsigned char*>(data);
  // Only whole units are processed: length 13 changes bytes 0-7 and leaves bytes 8-12 as they
  // were.
  for (std::size_t n = length / 8; n > 0; --n, b += 8) {
    std::uint32_t l = s_loadBig(b);
    std::uint32_t r = s_loadBig(b + 4);
    s_encrypt(key, l, r);
    s_storeBig(b, l);
    s_storeBig(b + 4, r);
  }
}

void blowfishDecryptUnits(const BlowfishKey& key, void* data, std::size_t length) {
  auto* b = static_cast<unsigned char*>(data);
  for (std::size_t n = length / 8; n > 0; --n, b += 8) {
    std::uint32_t l = s_loadBig(b);
    std::uint32_t r = s_loadBig(b + 4);
    s_decrypt(key, l, r);
    s_storeBig(b, l);
    s_storeBig(b + 4, r);
  }
}

}  // namespace zr::transport
