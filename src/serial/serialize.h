// The byte form of values: a tag byte, then a body the tag fixes; nested values follow
// directly; numbers little-endian. Arrays and hashes that occur more than once in a value
// are written once with a shared tag and then named by back-references to its position
// (the offset of that tag from the value's first byte).
//
// Strings travel as bytes, untranslated: the server and its procedures need no code page
// translation, so no translating variants of the writer and reader exist.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "serial/value.h"

namespace zr::serial {

enum : uint8_t {
  TAG_NIL = 0,
  TAG_TRUE = 1,
  TAG_FALSE = 2,
  TAG_ZERO = 3,
  TAG_INT8 = 4,
  TAG_INT16 = 5,
  TAG_INT24 = 6,
  TAG_INT32 = 7,
  TAG_INT64 = 8,
  TAG_DOUBLE = 9,
  TAG_DATE = 10,
  TAG_STR8 = 11,
  TAG_STR16 = 12,
  TAG_STR32 = 13,
  TAG_ARRAY8 = 14,
  TAG_ARRAY16 = 15,
  TAG_ARRAY32 = 16,
  TAG_SHARED_ARRAY8 = 17,
  TAG_SHARED_ARRAY16 = 18,
  TAG_SHARED_ARRAY32 = 19,
  TAG_HASH8 = 20,
  TAG_HASH16 = 21,
  TAG_HASH32 = 22,
  TAG_SHARED_HASH8 = 23,
  TAG_SHARED_HASH16 = 24,
  TAG_SHARED_HASH32 = 25,
  TAG_SYMBOL = 26,
  TAG_BACKREF = 27,
  TAG_OBJECT = 28,
  TAG_EMPTY_STR = 29,
  TAG_PADSTR8 = 30,
  TAG_PADSTR16 = 31,
  TAG_PADSTR32 = 32,
  TAG_INT8_W = 33,
  TAG_INT16_W = 34,
  TAG_INT24_W = 35,
  TAG_INT32_W = 36,
  TAG_INT64_W = 37,
  TAG_DOUBLE_WD = 38,
  TAG_TIMESTAMP = 39,
  TAG_HASH_FLAGS = 40,
  TAG_HASH_DEFAULT = 41,
  // Tags 42 to 255 read as nil.
};

// Writes one value. Sized numbers (the form the server always uses) keep the width of
// integers and the width and decimals of doubles; the plain form drops them (and writes a
// double equal to zero as the integer 0). The returned string holds the bytes and, like
// every std::string, one 0 byte after them.
//
// Hashes with flags or a default value that occur more than once are written so that the
// reader accepts them: their back-references name the hash's shared count tag, which
// follows its flags and default. A hash met again while its own default value is being
// written is written as nil there (the format cannot express that cycle).
//
// Every length, count and position of the format is 32 bits wide: a value that needs more
// cannot be written, and the result is empty (no written value is empty).
std::string valueSerialize(const Value& v, bool sizedNumbers = true);
// The same, appended to `out`; returns the number of bytes appended (0: not written).
size_t valueSerializeAppend(std::string& out, const Value& v, bool sizedNumbers = true);

// Values nested deeper than this are refused by the reader. Arrays, hashes and the flags,
// default and object wrappers each count as one level.
inline constexpr size_t kMaxReadDepth = 1024;
// Padded strings are a few header bytes that stand for many blanks. The blanks they may add
// are limited per budget; share one budget across the values of one message to bound what
// the whole message can make the reader allocate.
inline constexpr uint64_t kDefaultBlankBudget = uint64_t{16} << 20;
struct ReadBudget {
  uint64_t blanks = kDefaultBlankBudget;
};

// Reads one value at `cursor`, of which `remaining` bytes are available. The whole value is
// validated before anything is built. On success the cursor has moved past the value and
// `remaining` has shrunk by its length, so that calling again reads the next value. On
// failure (malformed, truncated, nested too deep, over budget) nothing is built, nullopt is
// returned and cursor and remaining are left as they were. Without a budget a fresh default
// budget applies to this one value.
std::optional<Value> valueDeserialize(const uint8_t*& cursor, size_t& remaining,
                                     ReadBudget* budget = nullptr);
// The same on a view, which is shortened past the value read.
std::optional<Value> valueDeserialize(std::string_view& bytes, ReadBudget* budget = nullptr);

}  // namespace zr::serial
