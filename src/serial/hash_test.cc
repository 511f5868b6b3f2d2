/*
 * Tests the hash kind of Value: how keys are ordered, how flags change string order and case
 * matching, insertion order with HASH_KEEPORDER, what put and get do with missing keys, that
 * integers and doubles share one key space, and which key kinds are refused. Each test builds a
 * hash, sometimes setting flags first with hashWithFlags. It then reads the keys back by position
 * through keysInPositionOrder. Keys are compared as debugString text, so a wrong order shows up
 * readably in the failure message.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "serial/serial_test_util.h"
#include "serial/value.h"

namespace zr::serial {
namespace {

// Reads positions 0 to size()-1 through keyAt, so the result shows the order the hash keeps,
// whatever it was built from.
std::vector<std::string> keysInPositionOrder(const Value& h) {
  std::vector<std::string> out;
  for (size_t i = 0; i < h.size(); ++i) out.push_back(debugString(h.keyAt(i)));
  return out;
}

// Flags are set while the hash is still empty, so every later put follows them.
Value hashWithFlags(uint16_t flags) {
  Value h = Value::hash();
  h.setHashFlags(flags);
  return h;
}

// The expected order interleaves integers and doubles by numeric value (-7, 2.5, 3). A pointer
// comes next. Dates and timestamps follow in one shared order, then strings.
TEST(Hash, KeysSortByKindThenValue) {
  auto target = std::make_shared<int>(0);
  Value h = Value::hash();
  // Put in an order unrelated to the key order.
  const Value keys[] = {
      Value::string("bb"),
      Value::date(5),
      Value::integer(3),
      Value::string("a"),
      Value::timestamp(5, 1),
      Value::number(2.5),
      Value::pointer(target, nullptr),
      Value::string("ab"),
      Value::integer(-7),
      Value::timestamp(4, 999),
  };
  // Each of these kinds must be accepted as a key under the default flags; the failing key is
  // named in the message.
  for (const Value& k : keys) ASSERT_TRUE(h.put(k, Value::logical(true))) << debugString(k);
  const std::vector<std::string> expected = {
      debugString(Value::integer(-7)),
      debugString(Value::number(2.5)),
      debugString(Value::integer(3)),
      "<pointer>",
      debugString(Value::timestamp(4, 999)),
      debugString(Value::date(5)),
      debugString(Value::timestamp(5, 1)),
      "\"a\"",
      "\"ab\"",
      "\"bb\"",  // raw bytes: shorter first, then byte by byte
  };
  EXPECT_EQ(keysInPositionOrder(h), expected);
}

// Each case starts a fresh hash with its flags and inserts the same keys. Under the default flags
// "Z" sorts before "a" and "\xE9" after "b", as unsigned bytes. With HASH_IGNORECASE, "Ab" sits
// between "a" and "b".
TEST(Hash, StringKeyOrderFollowsTheFlags) {
  struct Case {
    const char* name;
    uint16_t flags;
    std::vector<std::string> keys;
    std::vector<std::string> order;
  } cases[] = {
      {"raw bytes: shorter first, then unsigned bytes",
       HASH_DEFAULT_FLAGS,
       {"b", "Ab", "ab", "a", "Z", "\xE9"},
       {"\"Z\"", "\"a\"", "\"b\"", "\"\\xE9\"", "\"Ab\"", "\"ab\""}},
      {"neither flag: lexicographic",
       HASH_AUTOADD_ASSIGN,
       {"b", "Ab", "ab", "a", "Z", "\xE9"},
       {"\"Ab\"", "\"Z\"", "\"a\"", "\"ab\"", "\"b\"", "\"\\xE9\""}},
      {"without regard to case",
       HASH_AUTOADD_ASSIGN | HASH_IGNORECASE,
       {"b", "Ab", "a", "Z"},
       {"\"a\"", "\"Ab\"", "\"b\"", "\"Z\""}},
  };
  for (const Case& c : cases) {
    Value h = hashWithFlags(c.flags);
    // Every case's flags must allow adding new keys, unlike HASH_BINARY alone in the missing-key
    // test.
    for (const std::string& k : c.keys) ASSERT_TRUE(h.put(Value::string(k), Value())) << c.name;
    EXPECT_EQ(keysInPositionOrder(h), c.order) << c.name;
  }
}

TEST(Hash, IgnoreCaseKeysMatchWithoutRegardToCase) {
  Value h = hashWithFlags(HASH_AUTOADD_ASSIGN | HASH_IGNORECASE);
  ASSERT_TRUE(h.put(Value::string("Nome"), Value::integer(1)));
  // The second put replaces the value but keeps the spelling first stored, as keyAt(0) shows.
  ASSERT_TRUE(h.put(Value::string("NOME"), Value::integer(2)));  // same key
  EXPECT_EQ(h.size(), 1u);
  EXPECT_EQ(h.find(Value::string("nome"))->asInteger(), 2);
  EXPECT_EQ(h.keyAt(0).asString(), "Nome");
  // find on an empty hash gives an empty optional rather than nil.
  EXPECT_FALSE(hashWithFlags(HASH_DEFAULT_FLAGS).find(Value::string("x")).has_value());
}

// Positions follow insertion order (30, 10, 20, 5), yet find still reaches every key.
TEST(Hash, InsertionOrderIsKeptWithKeepOrder) {
  Value h = hashWithFlags(HASH_DEFAULT_FLAGS | HASH_KEEPORDER);
  for (int k : {30, 10, 20, 5}) h.put(Value::integer(k), Value::integer(k * 2));
  EXPECT_EQ(h.keyAt(0).asInteger(), 30);
  EXPECT_EQ(h.keyAt(3).asInteger(), 5);
  for (int k : {30, 10, 20, 5}) EXPECT_EQ(h.find(Value::integer(k))->asInteger(), k * 2);

  ASSERT_TRUE(h.erase(Value::integer(10)));
  EXPECT_FALSE(h.erase(Value::integer(10)));
  EXPECT_EQ(h.size(), 3u);
  // Erasing 10 shifts later entries down, so position 1 now holds 20's value, 40.
  EXPECT_EQ(h.valueAt(1).asInteger(), 40);
  for (int k : {30, 20, 5}) EXPECT_EQ(h.find(Value::integer(k))->asInteger(), k * 2);

  h.setHashFlags(HASH_DEFAULT_FLAGS);  // positions now follow the keys
  EXPECT_EQ(h.keyAt(0).asInteger(), 5);
  EXPECT_EQ(h.keyAt(2).asInteger(), 30);
}

// HASH_BINARY alone refuses to add a key through put. A hash built from an initializer list still
// accepts puts to keys it already has.
TEST(Hash, AssigningAndReadingMissingKeysFollowTheFlags) {
  Value strict = hashWithFlags(HASH_BINARY);
  EXPECT_FALSE(strict.put(Value::string("new"), Value::integer(1)));
  EXPECT_EQ(strict.size(), 0u);

  Value h = Value::hash({{Value::string("a"), Value::integer(1)}});
  EXPECT_TRUE(h.put(Value::string("a"), Value::integer(9)));  // existing keys always
  EXPECT_EQ(h.get(Value::string("a")).asInteger(), 9);
  // A missing key reads as nil, or as the hash default once one is set, and is not stored.
  EXPECT_TRUE(h.get(Value::string("missing")).isNil());
  h.setHashDefault(Value::string("dflt"));
  EXPECT_EQ(h.get(Value::string("missing")).asString(), "dflt");
  EXPECT_EQ(h.size(), 1u);  // not added without HASH_AUTOADD_READ

  // With HASH_AUTOADD_READ, reading a missing key stores it with the default as its value, so the
  // size grows to 2.
  h.setHashFlags(HASH_DEFAULT_FLAGS | HASH_AUTOADD_READ);
  EXPECT_EQ(h.get(Value::string("missing")).asString(), "dflt");
  EXPECT_EQ(h.size(), 2u);
  EXPECT_EQ(h.find(Value::string("missing"))->asString(), "dflt");
  EXPECT_TRUE(h.clearHashDefault());
  EXPECT_FALSE(h.hashDefault().has_value());
}

// Integer 1 and double 1.0 are one key, so the second put replaces the first value.
TEST(Hash, NumbersAreOneKeyWhateverTheirKind) {
  Value h = Value::hash();
  h.put(Value::integer(1), Value::string("int"));
  h.put(Value::number(1.0), Value::string("double"));
  EXPECT_EQ(h.size(), 1u);
  EXPECT_EQ(h.find(Value::integer(1))->asString(), "double");
  EXPECT_FALSE(h.find(Value::number(1.5)).has_value());
  h.put(Value::number(9007199254740993.0), Value());  // rounds to ...992 as a double
  EXPECT_TRUE(h.find(Value::integer(9007199254740992LL)).has_value());
  // 9007199254740993 must not match the rounded double key, so an integer key is not compared
  // after rounding to a double.
  EXPECT_FALSE(h.find(Value::integer(9007199254740993LL)).has_value());
}

// Nil, logical, array, hash and symbol keys are refused both by put and by find.
TEST(Hash, KeysOfOtherKindsAreRefused) {
  Value h = Value::hash();
  for (const Value& k :
       {Value(), Value::logical(true), Value::array(), Value::hash(), Value::symbol("X")}) {
    EXPECT_FALSE(h.put(k, Value::integer(1))) << debugString(k);
    EXPECT_FALSE(h.find(k).has_value());
  }
  EXPECT_EQ(h.size(), 0u);
  // put fails on an array value; it only stores into hashes.
  EXPECT_FALSE(Value::array().put(Value::integer(1), Value()));
}

}  // namespace
}  // namespace zr::serial
