// Blowfish block cipher (64-bit blocks, 16 rounds, initial tables from the digits of pi).
//
// Keys of any length from 1 byte are used in full by the cyclic key schedule: the 18
// subkeys take 72 key bytes in a cycle, so keys longer than 56 bytes still matter up to
// 72 bytes. Multi-unit helpers treat each 8-byte unit as two big-endian 32-bit words, the
// byte order the connection stream puts on the wire.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zr::transport {

// The key schedule: 18 subkeys followed by the four S-boxes (4168 bytes).
struct BlowfishKey {
  std::uint32_t p[18];
  std::uint32_t s[4][256];
};
static_assert(sizeof(BlowfishKey) == 4168);

// Builds the schedule for keyLength bytes of key. A zero length leaves the key material
// out, which gives the same schedule as a key of zero bytes ("\0").
void blowfishInit(BlowfishKey& key, const void* keyBytes, std::size_t keyLength);

// One block as a pair of 32-bit words, in place.
void blowfishEncrypt(const BlowfishKey& key, std::uint32_t& left, std::uint32_t& right);
void blowfishDecrypt(const BlowfishKey& key, std::uint32_t& left, std::uint32_t& right);

// ECB over length / 8 whole units of data, in place; each unit is read and written as two
// big-endian words (left = bytes 0-3). Bytes past the last whole unit are left alone.
void blowfishEncryptUnits(const BlowfishKey& key, void* data, std::size_t length);
void blowfishDecryptUnits(const BlowfishKey& key, void* data, std::size_t length);

}  // namespace zr::transport
