/*
 * Checks the Blowfish functions against published test vectors, against OpenSSL's Blowfish in ECB
 * mode for random keys, and on key edge cases. encryptHex drives the word interface from hex text,
 * and every vector also checks that decryption restores the plaintext. The OpenSSL test goes
 * through the unit helpers, with data that ends in a partial unit.
 */
#include "transport/blowfish.h"

#include <gtest/gtest.h>
#include <openssl/blowfish.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "transport/transport_test_util.h"

namespace zr::transport {
namespace {

std::vector<unsigned char> fromHex(const std::string& hex) {
  std::vector<unsigned char> out;
  // Reads two hex digits per byte; a final odd digit is dropped, so "ABC" gives the single byte
  // 0xAB.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string toHex(const unsigned char* b, std::size_t n) {
  std::string out;
  char buf[3];
  for (std::size_t i = 0; i < n; ++i) {
    // buf holds two digits and the terminating null, so each byte adds exactly two upper-case
    // digits.
    std::snprintf(buf, sizeof buf, "%02X", b[i]);
    out += buf;
  }
  return out;
}

std::uint32_t bigWord(const unsigned char* b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         b[3];
}

// Encrypts one block given as hex through the word interface and checks the way back.
std::string encryptHex(const std::vector<unsigned char>& keyBytes, const std::string& plainHex) {
  BlowfishKey key;
  blowfishInit(key, keyBytes.data(), keyBytes.size());
  const auto plain = fromHex(plainHex);
  std::uint32_t l = bigWord(plain.data());
  std::uint32_t r = bigWord(plain.data() + 4);
  blowfishEncrypt(key, l, r);
  unsigned char out[8];
  for (int i = 0; i < 4; ++i) {
    // Writes the words back most significant byte first, matching how bigWord read them, so the
    // hex compares byte for byte with the vector.
    out[i] = static_cast<unsigned char>(l >> (24 - 8 * i));
    out[4 + i] = static_cast<unsigned char>(r >> (24 - 8 * i));
  }
  // Decrypting the ciphertext words in place must give the plaintext back, so each vector also
  // tests blowfishDecrypt.
  blowfishDecrypt(key, l, r);
  EXPECT_EQ(l, bigWord(plain.data()));
  EXPECT_EQ(r, bigWord(plain.data() + 4));
  return toHex(out, 8);
}

// The published Blowfish test vectors for 8-byte keys: key, plaintext, ciphertext.
TEST(Blowfish, PublishedVectors) {
  const char* const vectors[][3] = {
      {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
      {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
      {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
      {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
      {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
      {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
      {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
      {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
      {"0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"},
      {"07A1133E4A0B2686", "0248D43806F67172", "1730E5778BEA1DA4"},
      {"3849674C2602319E", "51454B582DDF440A", "A25E7856CF2651EB"},
      {"04B915BA43FEB5B6", "42FD443059577FA2", "353882B109CE8F1A"},
      {"0113B970FD34F2CE", "059B5E0851CF143A", "48F4D0884C379918"},
      {"0170F175468FB5E6", "0756D8E0774761D2", "432193B78951FC98"},
      {"43297FAD38E373FE", "762514B829BF486A", "13F04154D69D1AE5"},
      {"07A7137045DA2A16", "3BDD119049372802", "2EEDDA93FFD39C79"},
      {"04689104C2FD3B2F", "26955F6835AF609A", "D887E0393C2DA6E3"},
      {"37D06BB516CB7546", "164D5E404F275232", "5F99D04F5B163969"},
      {"1F08260D1AC2465E", "6B056E18759F5CCA", "4A057A3B24D3977B"},
      {"584023641ABA6176", "004BD6EF09176062", "452031C1E4FADA8E"},
      {"025816164629B007", "480D39006EE762F2", "7555AE39F59B87BD"},
      {"49793EBC79B3258F", "437540C8698F3CFA", "53C55F9CB49FC019"},
      {"4FB05E1515AB73A7", "072D43A077075292", "7A8E7BFA937E89A3"},
      {"49E95D6D4CA229BF", "02FE55778117F12A", "CF9C5D7A4986ADB5"},
      {"018310DC409B26D6", "1D9D5C5018F728C2", "D1ABB290658BC778"},
      {"1C587F1C13924FEF", "305532286D6F295A", "55CB3774D13EF201"},
      {"0101010101010101", "0123456789ABCDEF", "FA34EC4847B268B2"},
      {"1F1F1F1F0E0E0E0E", "0123456789ABCDEF", "A790795108EA3CAE"},
      {"E0FEE0FEF1FEF1FE", "0123456789ABCDEF", "C39E072D9FAC631D"},
      {"0000000000000000", "FFFFFFFFFFFFFFFF", "014933E0CDAFF6E4"},
      {"FFFFFFFFFFFFFFFF", "0000000000000000", "F21E9A77B71C49BC"},
      {"0123456789ABCDEF", "0000000000000000", "245946885754369A"},
      {"FEDCBA9876543210", "FFFFFFFFFFFFFFFF", "6B5C5A9C5D9E0A5A"},
  };
  // fromHex turns each 16-digit key into 8 key bytes; the key is printed on failure so the vectors
  // can be told apart.
  for (const auto& v : vectors) EXPECT_EQ(encryptHex(fromHex(v[0]), v[1]), v[2]) << "key " << v[0];
}

// The published variable-key-length vectors: prefixes of one 24-byte key, one plaintext.
TEST(Blowfish, PublishedVariableLengthKeyVectors) {
  // Prefixes of 1 to 24 bytes of this key are used in turn, and expected[n - 1] belongs to the
  // n-byte prefix.
  const auto fullKey = fromHex("F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677");
  const char* const expected[] = {
      "F9AD597C49DB005E", "E91D21C1D961A6D6", "E9C2B70A1BC65CF3", "BE1E639408640F05",
      "B39E44481BDB1E6E", "9457AA83B1928C0D", "8BB77032F960629D", "E87A244E2CC85E82",
      "15750E7A4F4EC577", "122BA70B3AB64AE0", "3A833C9AFFC537F6", "9409DA87A90F6BF2",
      "884F80625060B8B4", "1F85031C19E11968", "79D9373A714CA34F", "93142887EE3BE15C",
      "03429E838CE2D14B", "A4299E27469FF67B", "AFD5AED1C1BC96A8", "10851C0E3858DA9F",
      "E6F51ED79B9DB21F", "64A6E14AFD36B46F", "80C7D7D45A5479AD", "05044B62FA52D080",
  };
  for (std::size_t len = 1; len <= fullKey.size(); ++len) {
    const std::vector<unsigned char> key(fullKey.begin(), fullKey.begin() + static_cast<long>(len));
    EXPECT_EQ(encryptHex(key, "FEDCBA9876543210"), expected[len - 1]) << "key length " << len;
  }
}

// OpenSSL's implementation as an independent oracle, for keys of every length the stream
// accepts, both directions, through the unit helpers the stream uses.
TEST(Blowfish, AgreesWithOpenSslForEveryKeyLength) {
  // A fixed seed gives the same keys and data on every run, so a failure can be repeated.
  std::mt19937 rng(20240601);
  for (std::size_t len = 1; len <= 64; ++len) {
    for (int round = 0; round < 3; ++round) {
      std::string key(len, '\0');
      for (auto& c : key) c = static_cast<char>(rng());
      // The data is 261 bytes: 32 whole units plus 5 trailing bytes that the unit helpers do not
      // touch. The round trip below must still give every byte back.
      testing::Bytes data = testing::randomBytes(8 * 32 + 5, rng());

      BlowfishKey ours;
      blowfishInit(ours, key.data(), key.size());
      testing::Bytes mine = data;
      blowfishEncryptUnits(ours, mine.data(), mine.size());
      testing::Bytes theirs = data;
      testing::opensslEcb(key, theirs, true);
      ASSERT_EQ(mine, theirs) << "key length " << len;
      EXPECT_NE(mine, data);

      blowfishDecryptUnits(ours, mine.data(), mine.size());
      ASSERT_EQ(mine, data) << "key length " << len;
    }
  }
}

// Keys longer than 56 bytes are used in full: the last bytes still change the cipher.
TEST(Blowfish, EveryByteOfLongKeysCounts) {
  // With 64 bytes the cyclic schedule reads bytes 0-63 and then bytes 0-7 again, so no byte is
  // skipped.
  std::string key(64, 'k');
  BlowfishKey base;
  blowfishInit(base, key.data(), key.size());
  // The positions lie before, at and past the 56-byte mark, up to the last byte. Flipping the low
  // bit of any one of them must change the ciphertext of the same block.
  for (std::size_t pos : {0u, 55u, 56u, 60u, 63u}) {
    std::string other = key;
    other[pos] ^= 1;
    BlowfishKey changed;
    blowfishInit(changed, other.data(), other.size());
    std::uint32_t l1 = 1, r1 = 2, l2 = 1, r2 = 2;
    blowfishEncrypt(base, l1, r1);
    blowfishEncrypt(changed, l2, r2);
    EXPECT_TRUE(l1 != l2 || r1 != r2) << "byte " << pos << " ignored";
  }
}

// An empty key XORs nothing into the subkeys, exactly like a key of zero bytes.
TEST(Blowfish, EmptyKeyActsAsZeroKeyBytes) {
  BlowfishKey empty, zeros, other;
  // A null pointer is accepted here because with length 0 the key bytes are never read.
  blowfishInit(empty, nullptr, 0);
  // Three zero bytes XOR zero into every subkey, leaving the tables as the empty key does.
  blowfishInit(zeros, "\0\0\0", 3);
  // A one-byte key of 1 must give a different result, so the equality above cannot come from key
  // bytes being ignored.
  blowfishInit(other, "\1", 1);
  std::uint32_t l[3] = {5, 5, 5}, r[3] = {9, 9, 9};
  blowfishEncrypt(empty, l[0], r[0]);
  blowfishEncrypt(zeros, l[1], r[1]);
  blowfishEncrypt(other, l[2], r[2]);
  EXPECT_EQ(l[0], l[1]);
  EXPECT_EQ(r[0], r[1]);
  EXPECT_TRUE(l[0] != l[2] || r[0] != r[2]);
}

}  // namespace
}  // namespace zr::transport
