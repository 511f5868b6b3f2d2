/*
 * Tests valueDeserialize. A table of malformed inputs must be refused with the cursor, the
 * remaining count and the number of live containers all unchanged. Every shortened copy of a valid
 * encoding must be refused, and nesting must be read up to exactly kMaxReadDepth. A table of
 * lenient and defaulted forms must read as given values, back-references must give the same
 * container, and one ReadBudget must cover several reads in a row. The count of live containers is
 * taken before and after each case, to show that no read leaves containers behind.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "serial/detail.h"
#include "serial/serial_test_util.h"
#include "serial/serialize.h"
#include "serial/symbols.h"

namespace zr::serial {
namespace {

using testing_util::B;
using testing_util::hexOf;

// Wraps a nil in depth one-element arrays, each level a two-byte header, so depth d gives 2d + 1
// bytes.
std::string nestedArrays(size_t depth) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += B({TAG_ARRAY8, 0x01});
  s += B({TAG_NIL});
  return s;
}

struct Malformed {
  const char* name;
  std::string bytes;
};

TEST(ValueDeserialize, RejectsMalformedBytesWithoutMovingTheCursor) {
  // Each entry must be refused before any container is built, and its name gives the defect in its
  // bytes. The million-deep case checks that very deep input is refused without running out of
  // stack.
  const Malformed cases[] = {
      {"empty buffer", ""},
      {"back-reference to a plain array", B({0x0E, 0x01, 0x1B, 0x00, 0x00, 0x00, 0x00})},
      {"back-reference to a position past any tag", B({0x11, 0x01, 0x1B, 0x05, 0x00, 0x00, 0x00})},
      {"back-reference to a later shared tag",
       B({0x0E, 0x02, 0x1B, 0x07, 0x00, 0x00, 0x00, 0x11, 0x00})},
      {"back-reference to a string", B({0x0E, 0x02, 0x0B, 0x00, 0x1B, 0x02, 0x00, 0x00, 0x00})},
      {"back-reference cut short", B({0x11, 0x01, 0x1B, 0x00, 0x00})},
      {"string past the end", B({0x0B, 0x05, 'A', 'B'})},
      {"string length byte missing", B({0x0B})},
      {"STR16 header cut short", B({0x0C, 0x01})},
      {"STR32 length near 2^32", B({0x0D, 0xFF, 0xFF, 0xFF, 0xFF, 'A'})},
      {"PADSTR16 header cut short", B({0x1F, 0x01, 0x00, 0x02})},
      {"PADSTR32 bytes past the end",
       B({0x20, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 'A'})},
      {"symbol past the end", B({0x1A, 0x04, 'S', 'U', 'M'})},
      {"INT32 cut short", B({0x07, 0x01, 0x02})},
      {"INT64_W without width", B({0x25, 1, 2, 3, 4, 5, 6, 7, 8})},
      {"DOUBLE_WD without decimals", B({0x26, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F, 0x0A})},
      {"DATE cut short", B({0x0A, 0x9E, 0x76})},
      {"TIMESTAMP cut short", B({0x27, 1, 2, 3, 4, 5, 6, 7})},
      {"array missing its last element", B({0x0E, 0x02, 0x01})},
      {"array count larger than the bytes left", B({0x0E, 0x03, 0x00, 0x00})},
      {"array count near 2^32", B({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00})},
      {"shared array count near 2^32", B({0x13, 0xFE, 0xFF, 0xFF, 0xFF, 0x00})},
      {"hash count near 2^32", B({0x16, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00})},
      {"hash count whose pairs wrap 32 bits", B({0x16, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00})},
      {"hash missing a pair's value", B({0x14, 0x01, 0x0B, 0x01, 'A'})},
      {"array count cut short", B({0x0F, 0x01})},
      {"object without its second name", B({0x1C, 'A', 0x00, 'B'})},
      {"object with nothing after its names", B({0x1C, 'A', 0x00, 'B', 0x00})},
      {"flags without a hash", B({0x28, 0x22, 0x00})},
      {"flags cut short", B({0x28, 0x22})},
      {"default without its hash", B({0x29, 0x00})},
      {"nested too deep", nestedArrays(kMaxReadDepth + 1)},
      {"nested a million deep", nestedArrays(1000000)},
      {"padding beyond the budget", B({0x20, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF})},
  };
  for (const Malformed& c : cases) {
    // If the builder ran on bad input, the count after the call would differ.
    const size_t before = detail::liveContainers();
    const auto* start = reinterpret_cast<const uint8_t*>(c.bytes.data());
    const uint8_t* cursor = start;
    size_t remaining = c.bytes.size();
    std::optional<Value> v = valueDeserialize(cursor, remaining);
    EXPECT_FALSE(v.has_value()) << c.name << ": " << (v ? debugString(*v) : "");
    // A refused read must leave the cursor where it was.
    EXPECT_EQ(cursor, start) << c.name;
    EXPECT_EQ(remaining, c.bytes.size()) << c.name;
    EXPECT_EQ(detail::liveContainers(), before) << c.name << ": something was built";
  }
}

TEST(ValueDeserialize, ReadsOnlyTheBytesItIsGiven) {
  // A well-formed value cut by the remaining count is refused, even though the bytes
  // after the cut are readable memory.
  std::string bytes = valueSerialize(Value::array({Value::string("abc"), Value::integer(1)}));
  // Tries every prefix shorter than the full encoding, starting with the empty one. The full bytes
  // stay in memory, so a reader that ignored remaining would succeed.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    const auto* cursor = reinterpret_cast<const uint8_t*>(bytes.data());
    size_t remaining = cut;
    EXPECT_FALSE(valueDeserialize(cursor, remaining).has_value()) << "cut at " << cut;
  }
}

TEST(ValueDeserialize, NestingUpToTheLimitIsRead) {
  std::string bytes = nestedArrays(kMaxReadDepth);
  std::string_view in = bytes;
  std::optional<Value> v = valueDeserialize(in);
  ASSERT_TRUE(v.has_value());
  size_t depth = 0;
  // Follows the first element down until it is not an array; the nil at the bottom ends the count.
  for (Value cur = *v; cur.isArray(); cur = cur.at(0)) ++depth;
  EXPECT_EQ(depth, kMaxReadDepth);
}

struct Accepted {
  const char* name;
  std::string bytes;
  Value expected;
};

TEST(ValueDeserialize, ReadsLenientAndDefaultedForms) {
  // Set to 3 for the case where a plain double takes the thread's decimals, and set to 2 after the
  // table.
  runtime::threadSettings().decimals = 3;
  // Registered so that the PONTO objects find their class; NOPE is never registered.
  const Class* point = classRegister("PONTO", "NOVO");
  // The expected result when two pairs share key "A": the later one stands.
  Value dup = Value::hash({{Value::string("A"), Value::integer(2)}});
  Value ordered = Value::hash();
  // With HASH_KEEPORDER, insertion order BB then A is kept, as the flags case expects.
  ordered.setHashFlags(HASH_DEFAULT_FLAGS | HASH_KEEPORDER);
  ordered.put(Value::string("BB"), Value::integer(1));
  ordered.put(Value::string("A"), Value::integer(2));
  Value defaulted = Value::hash();
  defaulted.setHashDefault(Value::string("d"));
  const Accepted cases[] = {
      {"tag 42 is nil", B({42}), Value()},
      {"tag 255 is nil", B({255}), Value()},
      {"TAG_ZERO", B({0x03}), Value::integer(0, 10)},
      {"INT24 takes its sign from the third byte", B({0x06, 0x00, 0x00, 0x80}),
       Value::integer(-8388608, 10)},
      {"INT16 negative", B({0x05, 0x38, 0xFF}), Value::integer(-200, 10)},
      {"big INT64 gets width 20", B({0x08, 0x00, 0xE4, 0x0B, 0x54, 0x02, 0x00, 0x00, 0x00}),
       Value::integer(10000000000LL, 20)},
      {"width 0 means default", B({0x21, 0x05, 0x00}), Value::integer(5, 10)},
      {"width 100 means default", B({0x21, 0x05, 100}), Value::integer(5, 10)},
      {"width 99 is kept", B({0x21, 0x05, 99}), Value::integer(5, 99)},
      {"plain double takes the thread's decimals", B({0x09, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F}),
       Value::number(1.5, 10, 3)},
      {"decimals 255 are kept", B({0x26, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F, 0x00, 0xFF}),
       Value::number(1.5, 10, 255)},
      {"largest date", B({0x0A, 0xFF, 0xFF, 0xFF}), Value::date(0xFFFFFF)},
      {"padded string of blanks only", B({0x1E, 0x00, 0x03}), Value::string("   ")},
      {"STR8 of length 0", B({0x0B, 0x00}), Value::string("")},
      {"symbol is upper-cased and cut at a blank",
       B({0x1A, 0x07, 's', 'u', 'm', ' ', 'x', 'y', 'z'}), Value::symbol("SUM")},
      {"object of an unknown class stays a plain array",
       B({0x1C, 'N', 'O', 'P', 'E', 0x00, 'N', 'O', 'V', 'O', 0x00, 0x0E, 0x01, 0x01}),
       Value::array({Value::logical(true)})},
      {"object of a known class",
       B({0x1C, 'P', 'O', 'N', 'T', 'O', 0x00, 'N', 'O', 'V', 'O', 0x00, 0x0E, 0x00}),
       Value::object(point)},
      {"object whose array is shared",
       B({0x1C, 'P', 'O', 'N', 'T', 'O', 0x00, 'N', 'O', 'V', 'O', 0x00, 0x11, 0x00}),
       Value::object(point)},
      {"hash pairs out of key order are put in order",
       B({0x14, 0x02, 0x0B, 0x02, 'B', 'B', 0x04, 0x01, 0x0B, 0x01, 'A', 0x04, 0x02}),
       Value::hash(
           {{Value::string("BB"), Value::integer(1)}, {Value::string("A"), Value::integer(2)}})},
      {"of two pairs with one key the last stands",
       B({0x14, 0x02, 0x0B, 0x01, 'A', 0x04, 0x01, 0x0B, 0x01, 'A', 0x04, 0x02}), dup},
      {"insertion order follows the bytes",
       B({0x28, 0x62, 0x00, 0x14, 0x02, 0x0B, 0x02, 'B', 'B', 0x04, 0x01, 0x0B, 0x01, 'A', 0x04,
          0x02}),
       ordered},
      {"flags on a value that is no hash are ignored", B({0x28, 0x62, 0x00, 0x01}),
       Value::logical(true)},
      {"default on a value that is no hash is dropped", B({0x29, 0x0E, 0x00, 0x01}),
       Value::logical(true)},
      {"default value", B({0x29, 0x0B, 0x01, 'd', 0x14, 0x00}), defaulted},
  };
  // Each case is read from a string_view. It must equal its expected value, use every byte, and
  // leave no containers once it is out of scope.
  for (const Accepted& c : cases) {
    const size_t before = detail::liveContainers();
    {
      std::string_view in = c.bytes;
      std::optional<Value> v = valueDeserialize(in);
      ASSERT_TRUE(v.has_value()) << c.name;
      EXPECT_EQ(*v, c.expected) << c.name;
      EXPECT_TRUE(in.empty()) << c.name;
    }
    EXPECT_EQ(detail::liveContainers(), before) << c.name << ": containers left behind";
  }
  runtime::threadSettings().decimals = 2;
}

TEST(ValueDeserialize, BackReferencesYieldTheSameContainer) {
  // [h, h] where h = {"me" => h}: the hash is shared and holds itself.
  std::string bytes = B({0x0E, 0x02, 0x17, 0x01, 0x0B, 0x02, 'm', 'e', 0x1B, 0x02, 0x00, 0x00, 0x00,
                         0x1B, 0x02, 0x00, 0x00, 0x00});
  std::string_view in = bytes;
  std::optional<Value> v = valueDeserialize(in);
  ASSERT_TRUE(v.has_value());
  // The second element is a back-reference to this same hash, and the hash's value under "me" is a
  // back-reference to itself.
  Value h = v->at(0);
  // sameAs checks identity, not equal contents.
  EXPECT_TRUE(v->at(1).sameAs(h));
  EXPECT_TRUE(h.find(Value::string("me"))->sameAs(h));
}

TEST(ValueDeserialize, BudgetIsSharedAcrossTheValuesOfOneMessage) {
  // Three values of 6 MiB of blanks each, from 9 bytes apiece.
  std::string one = B({0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x60, 0x00});
  std::string bytes = one + one + one;

  ReadBudget budget;  // 16 MiB for the whole message
  const auto* cursor = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t remaining = bytes.size();
  // The first two reads use 12 of the 16 MiB. The third needs 6 more and is refused, with nothing
  // used from its bytes.
  std::optional<Value> first = valueDeserialize(cursor, remaining, &budget);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->asString(), std::string(6u << 20, ' '));
  EXPECT_TRUE(valueDeserialize(cursor, remaining, &budget).has_value());
  EXPECT_FALSE(valueDeserialize(cursor, remaining, &budget).has_value());
  // The refused read left its 9 bytes unread.
  EXPECT_EQ(remaining, one.size());

  // Without a shared budget each value has a budget of its own.
  std::string_view in = bytes;
  // With no budget passed, each call uses its own fresh allowance, so all three reads succeed.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(valueDeserialize(in).has_value()) << i;
}

}  // namespace
}  // namespace zr::serial
