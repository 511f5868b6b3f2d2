/*
 * Checks the byte form of values against hand-worked expectations and round trips. byteCases pairs
 * each value with the exact bytes valueSerialize must produce in the sized or plain form, and
 * roundTripValues lists values that must read back equal through valueDeserialize. The remaining
 * tests trace the identity of shared and cyclic containers, the cut of a hash inside its own
 * default, several values read from one buffer, and a very deep value. Outputs are compared as
 * hexOf strings, so a mismatch prints the bytes.
 */
#include "serial/serialize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "runtime/runtime.h"
#include "serial/serial_test_util.h"
#include "serial/symbols.h"

namespace zr::serial {
namespace {

using testing_util::B;
using testing_util::hexOf;

// Builds runs of blanks and filler for the string size-class cases.
std::string repeat(char c, size_t n) { return std::string(n, c); }

// One expected encoding: `sized` picks the sized or plain number form passed to valueSerialize,
// and `bytes` is its exact expected output.
struct ByteCase {
  std::string name;
  Value value;
  bool sized;
  std::string bytes;
};

// Expected bytes are worked out by hand from the format: tag, little-endian body.
std::vector<ByteCase> byteCases() {
  // classRegister returns the same class for the same two names, so every test that registers
  // PONTO/NOVO sees one class.
  const Class* point = classRegister("PONTO", "NOVO");
  Value inner = Value::array();
  // After the append, the array's second item is the array itself, so it is expected as a shared
  // tag at offset 0 followed by a back-reference to 0.
  Value self = Value::array({Value::integer(1, 10)});
  self.append(self);
  Value flagged = Value::hash();
  flagged.setHashFlags(0x62);
  Value ownDefault = Value::hash();
  // A hash that is its own default; that cycle cannot be written, so the default comes out as nil.
  ownDefault.setHashDefault(ownDefault);
  Value keepOrder = Value::hash();
  keepOrder.setHashFlags(0x62);
  keepOrder.put(Value::string("B"), Value::integer(1));
  keepOrder.put(Value::string("A"), Value::integer(2));
  Value withDefault = Value::hash();
  withDefault.setHashDefault(Value::integer(5));
  Value both = Value::hash();
  both.setHashFlags(0x62);
  both.setHashDefault(Value::integer(5));
  // Keys of four kinds, inserted in an order the writer does not keep: the expected bytes list the
  // integer key 9 first, then date 3, then "B", then "AB".
  Value mixedKeys = Value::hash();
  mixedKeys.put(Value::string("AB"), Value::integer(1));
  mixedKeys.put(Value::string("B"), Value::integer(2));
  mixedKeys.put(Value::date(3), Value::integer(3));
  mixedKeys.put(Value::integer(9), Value::integer(4));
  // 256 nils, one more than an 8-bit count holds, so the array takes the 16-bit count tag.
  std::vector<Value> nils(256);

  // Integers take the smallest signed size that holds them: 128 needs 16 bits (80 00), -32769
  // needs 24 (FF 7F FF), 8388608 needs 32. In these cases a string gets a padded tag only when its
  // trailing blanks outweigh the longer header: "AB" plus 5 blanks is 1E 02 05 'A' 'B', while one
  // blank at 8 bits, two at 16 and four at 32 stay unpadded. In "flagged hash twice" the flags
  // start at offset 2 but the shared count tag 17 sits at offset 5, so the reference is 1B 05 00
  // 00 00.
  return {
      // integers, sized form
      {"int 5 width 10", Value::integer(5, 10), true, B({0x21, 0x05, 0x0A})},
      {"int -200 width 10", Value::integer(-200, 10), true, B({0x22, 0x38, 0xFF, 0x0A})},
      {"int 0 width 10", Value::integer(0, 10), true, B({0x21, 0x00, 0x0A})},
      {"int 127 width 3", Value::integer(127, 3), true, B({0x21, 0x7F, 0x03})},
      {"int 128", Value::integer(128), true, B({0x22, 0x80, 0x00, 0x0A})},
      {"int -32769", Value::integer(-32769), true, B({0x23, 0xFF, 0x7F, 0xFF, 0x0A})},
      {"int 8388608", Value::integer(8388608), true, B({0x24, 0x00, 0x00, 0x80, 0x00, 0x0A})},
      {"int -2147483649 (default width 20)", Value::integer(-2147483649LL), true,
       B({0x25, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0x14})},
      // integers, plain form
      {"plain 0", Value::integer(0, 10), false, B({0x03})},
      {"plain 300", Value::integer(300), false, B({0x05, 0x2C, 0x01})},
      {"plain 8388608", Value::integer(8388608), false, B({0x07, 0x00, 0x00, 0x80, 0x00})},
      {"plain 8388607", Value::integer(8388607), false, B({0x06, 0xFF, 0xFF, 0x7F})},
      {"plain -8388608", Value::integer(-8388608), false, B({0x06, 0x00, 0x00, 0x80})},
      {"plain -1", Value::integer(-1), false, B({0x04, 0xFF})},
      {"plain int64 max", Value::integer(std::numeric_limits<int64_t>::max()), false,
       B({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F})},
      // doubles
      {"double 1.5 width 10 dec 2", Value::number(1.5, 10, 2), true,
       B({0x26, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F, 0x0A, 0x02})},
      {"plain double 1.5", Value::number(1.5, 10, 2), false,
       B({0x09, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F})},
      {"plain double 0.0", Value::number(0.0, 10, 2), false, B({0x03})},
      {"plain double -0.0", Value::number(-0.0, 10, 2), false, B({0x03})},
      {"plain double NaN", Value::number(std::numeric_limits<double>::quiet_NaN()), false,
       B({0x09, 0, 0, 0, 0, 0, 0, 0xF8, 0x7F})},
      // strings
      {"ABC", Value::string("ABC"), true, B({0x0B, 0x03, 'A', 'B', 'C'})},
      {"memo ABC", Value::string("ABC", true), true, B({0x0B, 0x03, 'A', 'B', 'C'})},
      {"one trailing blank kept", Value::string("A "), true, B({0x0B, 0x02, 'A', ' '})},
      {"AB + 5 blanks", Value::string("AB     "), true, B({0x1E, 0x02, 0x05, 'A', 'B'})},
      {"300 blanks", Value::string(repeat(' ', 300)), true, B({0x1F, 0x00, 0x00, 0x2C, 0x01})},
      {"empty", Value::string(""), true, B({0x1D})},
      {"256 bytes, 2 blanks: STR16", Value::string(repeat('x', 254) + "  "), true,
       B({0x0C, 0x00, 0x01}) + repeat('x', 254) + "  "},
      {"size class follows the whole length", Value::string("abcdef" + repeat(' ', 250)), true,
       B({0x1F, 0x06, 0x00, 0xFA, 0x00}) + "abcdef"},
      {"70000 bytes, 4 blanks: STR32", Value::string(repeat('y', 69996) + "    "), true,
       B({0x0D, 0x70, 0x11, 0x01, 0x00}) + repeat('y', 69996) + "    "},
      {"70000 bytes, 5 blanks: PADSTR32", Value::string(repeat('y', 69995) + "     "), true,
       B({0x20, 0x6B, 0x11, 0x01, 0x00, 0x05, 0x00, 0x00, 0x00}) + repeat('y', 69995)},
      {"bytes 0 and FF", Value::string(B({0x00, 0xFF})), true, B({0x0B, 0x02, 0x00, 0xFF})},
      // dates, logicals, kinds without byte form
      {"date 2455198", Value::date(2455198), true, B({0x0A, 0x9E, 0x76, 0x25})},
      {"empty date", Value::date(0), true, B({0x0A, 0x00, 0x00, 0x00})},
      {"timestamp", Value::timestamp(2455198, 3600000), true,
       B({0x27, 0x9E, 0x76, 0x25, 0x00, 0x80, 0xEE, 0x36, 0x00})},
      {"true", Value::logical(true), true, B({0x01})},
      {"false", Value::logical(false), true, B({0x02})},
      {"nil", Value(), true, B({0x00})},
      {"code block", Value::block([](std::span<Value>) { return Value(); }), true, B({0x00})},
      {"pointer", Value::pointer(std::make_shared<int>(1), nullptr), true, B({0x00})},
      {"symbol", Value::symbol("sum"), true, B({0x1A, 0x03, 'S', 'U', 'M'})},
      // containers
      {"array", Value::array({Value::integer(1, 10), Value::string("A")}), true,
       B({0x0E, 0x02, 0x21, 0x01, 0x0A, 0x0B, 0x01, 'A'})},
      {"array of 256", Value::array(nils), true, B({0x0F, 0x00, 0x01}) + repeat('\0', 256)},
      {"hash", Value::hash({{Value::string("A"), Value::integer(1)}}), false,
       B({0x14, 0x01, 0x0B, 0x01, 'A', 0x04, 0x01})},
      {"hash keys in key order", mixedKeys, false,
       B({0x14, 0x04, 0x04, 0x09, 0x04, 0x04, 0x0A, 0x03, 0x00, 0x00, 0x04, 0x03,
          0x0B, 0x01, 'B',  0x04, 0x02, 0x0B, 0x02, 'A',  'B',  0x04, 0x01})},
      {"hash in insertion order", keepOrder, false,
       B({0x28, 0x62, 0x00, 0x14, 0x02, 0x0B, 0x01, 'B', 0x04, 0x01, 0x0B, 0x01, 'A', 0x04, 0x02})},
      {"hash with flags", flagged, true, B({0x28, 0x62, 0x00, 0x14, 0x00})},
      {"hash with default", withDefault, false, B({0x29, 0x04, 0x05, 0x14, 0x00})},
      {"hash with flags and default", both, false,
       B({0x28, 0x62, 0x00, 0x29, 0x04, 0x05, 0x14, 0x00})},
      {"object", Value::object(point), true,
       B({0x1C, 'P', 'O', 'N', 'T', 'O', 0x00, 'N', 'O', 'V', 'O', 0x00, 0x0E, 0x00})},
      // shared containers
      {"inner array twice", Value::array({inner, inner}), true,
       B({0x0E, 0x02, 0x11, 0x00, 0x1B, 0x02, 0x00, 0x00, 0x00})},
      {"array holding itself", self, true,
       B({0x11, 0x02, 0x21, 0x01, 0x0A, 0x1B, 0x00, 0x00, 0x00, 0x00})},
      {"flagged hash twice names its count tag", Value::array({flagged, flagged}), true,
       B({0x0E, 0x02, 0x28, 0x62, 0x00, 0x17, 0x00, 0x1B, 0x05, 0x00, 0x00, 0x00})},
      {"hash as its own default", ownDefault, true, B({0x29, 0x00, 0x14, 0x00})},
  };
}

TEST(ValueSerialize, WritesTheExpectedBytes) {
  for (const ByteCase& c : byteCases()) {
    std::string out = valueSerialize(c.value, c.sized);
    EXPECT_EQ(hexOf(out), hexOf(c.bytes)) << c.name;
    // c_str() exposes the byte after the data, which must be the 0 the header promises.
    EXPECT_EQ(out.c_str()[out.size()], '\0') << c.name;
  }
}

TEST(ValueSerialize, AppendsAfterExistingBytes) {
  std::string out = "hdr";
  // The bytes already in `out` stay in front, and only the three added ones are counted.
  EXPECT_EQ(valueSerializeAppend(out, Value::integer(5, 10)), 3u);
  EXPECT_EQ(out, "hdr" + B({0x21, 0x05, 0x0A}));
}

// Covers every kind and the size edges: -128 and 32767 at the ends of 8 and 16 bits, width 99,
// 0xFFFFFF as the largest 24-bit date, 65536 blanks one past a 16-bit length, and 70000 items
// forcing a 32-bit array count.
std::vector<Value> roundTripValues() {
  const Class* point = classRegister("PONTO", "NOVO");
  Value h = Value::hash({{Value::integer(2), Value::string("two")},
                         {Value::number(1.5, 5, 1), Value::array({Value::logical(true)})},
                         {Value::date(2455198), Value()},
                         {Value::timestamp(2455198, 5), Value::symbol("X")},
                         {Value::string("k"), Value::hash()}});
  Value ordered = Value::hash();
  ordered.setHashFlags(HASH_DEFAULT_FLAGS | HASH_KEEPORDER);
  for (const char* k : {"zeta", "alpha", "mid"}) ordered.put(Value::string(k), Value::string(k));
  Value folded = Value::hash();
  folded.setHashFlags(HASH_AUTOADD_ASSIGN | HASH_IGNORECASE);
  folded.put(Value::string("b"), Value::integer(1));
  folded.put(Value::string("A"), Value::integer(2));
  Value defaulted = Value::hash({{Value::string("a"), Value::integer(1)}});
  defaulted.setHashDefault(Value::array({Value::string("d")}));
  std::string allBytes;
  // All 256 byte values, 0 included, which strings carry untranslated.
  for (int i = 0; i < 256; ++i) allBytes.push_back(static_cast<char>(i));
  std::vector<Value> many;
  for (int i = 0; i < 70000; ++i) many.push_back(Value::integer(i % 300));

  return {
      Value(),
      Value::logical(false),
      Value::integer(-128, 4),
      Value::integer(32767, 99),
      Value::integer(-8388609),
      Value::integer(std::numeric_limits<int64_t>::min()),
      Value::number(-0.0, 3, 0),
      Value::number(std::numeric_limits<double>::infinity(), 12, 255),
      Value::number(std::numeric_limits<double>::quiet_NaN(), 8, 3),
      Value::number(1e300),
      Value::date(0),
      Value::date(0xFFFFFF),
      Value::timestamp(-5, -1),
      Value::string(allBytes),
      Value::string(repeat(' ', 65536)),
      Value::string("x" + repeat(' ', 70000)),
      Value::symbol("PROC_1"),
      Value::array({Value::array({Value::array()}), Value::string("end")}),
      Value::array(many),
      h,
      ordered,
      folded,
      defaulted,
      Value::object(point, {Value::integer(1), Value::integer(2)}),
  };
}

// Requiring the view to be empty afterwards catches a reader that consumes fewer bytes than were
// written.
TEST(ValueSerialize, SizedFormRoundTripsEveryKind) {
  for (const Value& v : roundTripValues()) {
    std::string bytes = valueSerialize(v);
    ASSERT_FALSE(bytes.empty()) << debugString(v);
    std::string_view in = bytes;
    std::optional<Value> back = valueDeserialize(in);
    ASSERT_TRUE(back.has_value()) << debugString(v);
    EXPECT_EQ(*back, v);
    EXPECT_TRUE(in.empty()) << debugString(v);
  }
}

TEST(ValueSerialize, PlainFormDropsNumberAttributes) {
  // Pins the thread's default decimals, which Value::number takes when given a negative count, so
  // this test does not depend on what earlier code left there.
  runtime::threadSettings().decimals = 2;
  // Each case pairs what is written with what the plain form reads back: widths fall back to their
  // defaults (20 for 10000000000, which exceeds 9999999999), a double keeps its value but takes
  // width 10 and 2 decimals, and a double equal to zero, even -0.0 inside an array, returns as
  // integer 0.
  struct Case {
    Value written;
    Value read;
  } cases[] = {
      {Value::integer(5, 3), Value::integer(5, 10)},
      {Value::integer(10000000000LL, 5), Value::integer(10000000000LL, 20)},
      {Value::number(2.25, 8, 4), Value::number(2.25, 10, 2)},
      {Value::number(0.0, 8, 4), Value::integer(0, 10)},
      {Value::array({Value::number(-0.0, 3, 3)}), Value::array({Value::integer(0)})},
  };
  for (const Case& c : cases) {
    std::string bytes = valueSerialize(c.written, false);
    std::string_view in = bytes;
    std::optional<Value> back = valueDeserialize(in);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.read) << hexOf(bytes);
  }
}

std::optional<Value> roundTrip(const Value& v) {
  std::string bytes = valueSerialize(v);
  std::string_view in = bytes;
  return valueDeserialize(in);
}

TEST(ValueSerialize, SharedArraysKeepTheirIdentity) {
  Value inner = Value::array({Value::integer(7)});
  std::optional<Value> back = roundTrip(Value::array({inner, Value::string("x"), inner}));
  ASSERT_TRUE(back.has_value());
  Value first = back->at(0), second = back->at(2);
  // sameAs compares node identity; equality alone would not show that the back-reference was
  // rebuilt as one array.
  EXPECT_TRUE(first.sameAs(second));
  first.append(Value::integer(8));  // one array, seen from both places
  EXPECT_EQ(second.size(), 2u);
}

TEST(ValueSerialize, SelfContainingArrayReadsBackAsSelfContaining) {
  Value a = Value::array({Value::string("head")});
  a.append(a);
  std::optional<Value> back = roundTrip(a);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 2u);
  EXPECT_TRUE(back->at(1).sameAs(*back));
  // The result is a new array whose second item is itself, not the original.
  EXPECT_FALSE(back->sameAs(a));
  EXPECT_EQ(*back, a);
}

// Cycles pass through a hash's own entry, an object's items and the hash default; `shared` is
// reachable from the object and from the default array, and must come back as one node.
TEST(ValueSerialize, CyclesThroughHashesAndObjectsKeepTheirShape) {
  const Class* point = classRegister("PONTO", "NOVO");
  Value shared = Value::array({Value::string("s")});
  Value obj = Value::object(point, {shared});
  Value h = Value::hash();
  h.setHashFlags(HASH_DEFAULT_FLAGS | HASH_KEEPORDER);
  h.setHashDefault(Value::array({shared}));
  h.put(Value::string("self"), h);
  h.put(Value::string("obj"), obj);
  obj.append(h);
  Value root = Value::array({h, obj, h});

  std::optional<Value> back = roundTrip(root);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, root);
  Value h2 = back->at(0), obj2 = back->at(1);
  EXPECT_TRUE(back->at(2).sameAs(h2));
  EXPECT_TRUE(h2.find(Value::string("self"))->sameAs(h2));
  EXPECT_TRUE(h2.find(Value::string("obj"))->sameAs(obj2));
  EXPECT_TRUE(obj2.at(1).sameAs(h2));
  // The default array's item and the object's first item were one array before writing and must
  // still be one after reading.
  EXPECT_TRUE(h2.hashDefault()->at(0).sameAs(obj2.at(0)));
  EXPECT_EQ(obj2.objectClass(), point);
  EXPECT_EQ(h2.hashFlags(), HASH_DEFAULT_FLAGS | HASH_KEEPORDER);
  // With the keep-order flag the first inserted key stays first.
  EXPECT_EQ(h2.keyAt(0).asString(), "self");  // insertion order survives
}

TEST(ValueSerialize, HashInsideItsOwnDefaultIsCutToNil) {
  Value h = Value::hash({{Value::integer(1), Value::string("one")}});
  // The default holds h itself; that occurrence is cut to nil while the hash's own entries
  // survive.
  h.setHashDefault(Value::array({h, Value::integer(2)}));
  std::optional<Value> back = roundTrip(h);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back->hashDefault(), Value::array({Value(), Value::integer(2)}));
  EXPECT_EQ(back->find(Value::integer(1))->asString(), "one");
}

// The pointer form of valueDeserialize advances cursor and remaining after each value. values[1]
// alone encodes its first `shared` as 11 at offset 2, so its reference reads 1B 02 00 00 00 though
// in the buffer it lies after the first value.
TEST(ValueSerialize, ValuesReadOneAfterAnotherFromOneBuffer) {
  Value shared = Value::array({Value::integer(1)});
  std::vector<Value> values = {Value::string("first"), Value::array({shared, shared}),
                               Value::integer(-3, 4), Value::array({shared})};
  std::string buffer;
  // A return of 0 would mean the value could not be written.
  for (const Value& v : values) ASSERT_GT(valueSerializeAppend(buffer, v), 0u);

  const auto* cursor = reinterpret_cast<const uint8_t*>(buffer.data());
  size_t remaining = buffer.size();
  for (const Value& expected : values) {
    std::optional<Value> v = valueDeserialize(cursor, remaining);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, expected);
  }
  EXPECT_EQ(remaining, 0u);
  EXPECT_EQ(cursor, reinterpret_cast<const uint8_t*>(buffer.data() + buffer.size()));
  // The second value's back-reference counts from its own first byte.
  EXPECT_EQ(hexOf(valueSerialize(values[1])),
            hexOf(B({0x0E, 0x02, 0x11, 0x01, 0x21, 0x01, 0x0A, 0x1B, 0x02, 0x00, 0x00, 0x00})));
}

// Each level is an 8-bit array of one item (0E 01), the innermost is 0E 00, and root plus 200000
// levels are 200001 arrays of two bytes, giving 2*kDepth+2. It is not read back: the reader
// refuses nesting beyond kMaxReadDepth.
TEST(ValueSerialize, VeryDeepValueIsWrittenAndFreedWithoutRecursion) {
  constexpr size_t kDepth = 200000;
  Value root = Value::array();
  Value cur = root;
  for (size_t i = 0; i < kDepth; ++i) {
    Value next = Value::array();
    cur.append(next);
    cur = next;
  }
  std::string bytes = valueSerialize(root, false);
  ASSERT_EQ(bytes.size(), 2 * kDepth + 2);
  EXPECT_EQ(bytes.substr(0, 4), B({0x0E, 0x01, 0x0E, 0x01}));
  EXPECT_EQ(bytes.substr(bytes.size() - 2), B({0x0E, 0x00}));
}

}  // namespace
}  // namespace zr::serial
