// The reader: deserializeTest checks that the bytes hold exactly one well-formed value and
// collects the positions of its shared tags; only then deserializeItem builds the value.
// Both walk with explicit stacks instead of recursion, so hostile nesting cannot exhaust
// the thread's stack; the depth limit bounds what callers that do recurse will meet.
#include <algorithm>
#include <cstring>
#include <vector>

#include "serial/detail.h"
#include "serial/serialize.h"
#include "serial/symbols.h"

namespace zr::serial {

using detail::Access;
using detail::ArrayNode;
using detail::HashNode;
using detail::Raw;

namespace {

// Reads n bytes little-endian: byte i is shifted left by 8*i, so {0x34, 0x12} with n = 2 gives
// 0x1234. n is 1 to 8, and the caller has already made sure the bytes exist.
uint64_t le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

// Sign-extends the n-byte value: if the top bit of the last byte is set, every bit above 8*n is
// set to one. For example, n = 2 with {0x38, 0xFF} gives 0xFF38; bit 15 is set, so the result is
// -200. The n < 8 test skips the fill for 8 bytes, where a shift by 64 would be undefined.
int64_t sle(const uint8_t* p, int n) {
  uint64_t v = le(p, n);
  if (n < 8 && (v >> (8 * n - 1)) & 1) v |= ~uint64_t{0} << (8 * n);
  return static_cast<int64_t>(v);
}

// Fixed item lengths (tag included) of the tags whose length does not depend on the body.
int fixedLength(uint8_t tag) {
  // Any tag not listed here, including true, false, zero, the empty string and tags with no
  // meaning, counts as its one tag byte. deserializeTest uses this default, so an unknown tag is
  // accepted as a one-byte item.
  switch (tag) {
    case TAG_INT8: return 2;
    case TAG_INT16: return 3;
    case TAG_INT24: return 4;
    case TAG_INT32: return 5;
    case TAG_INT64: return 9;
    case TAG_DOUBLE: return 9;
    case TAG_DATE: return 4;
    case TAG_INT8_W: return 3;
    case TAG_INT16_W: return 4;
    case TAG_INT24_W: return 5;
    case TAG_INT32_W: return 6;
    case TAG_INT64_W: return 10;
    case TAG_DOUBLE_WD: return 11;
    case TAG_TIMESTAMP: return 9;
    default: return 1;
  }
}

// Header size and width of the count of an array or hash tag.
int countBytes(uint8_t tag) {
  // It is only called with array and hash tags, so the default of 4 covers exactly the 32-bit
  // variants.
  switch (tag) {
    case TAG_ARRAY8:
    case TAG_SHARED_ARRAY8:
    case TAG_HASH8:
    case TAG_SHARED_HASH8: return 1;
    case TAG_ARRAY16:
    case TAG_SHARED_ARRAY16:
    case TAG_HASH16:
    case TAG_SHARED_HASH16: return 2;
    default: return 4;
  }
}

bool isSharedTag(uint8_t tag) {
  // Treats the shared array tags and the shared hash tags as two runs of consecutive tag values.
  return (tag >= TAG_SHARED_ARRAY8 && tag <= TAG_SHARED_ARRAY32) ||
         (tag >= TAG_SHARED_HASH8 && tag <= TAG_SHARED_HASH32);
}

// Validates one value of `size` bytes at `p`: on success `length` is its byte length and
// `shared` lists the positions of its shared tags in increasing order. Every comparison is
// made on 64-bit quantities against the bytes left, so no announced length can wrap.
bool deserializeTest(const uint8_t* p, size_t size, uint64_t& blankBudget, uint64_t& length,
                     std::vector<uint64_t>& shared) {
  // pending is a stack with one count per open level, and the initial 1 stands for the single
  // top-level value. Each pass takes one expected value from the innermost level and pops a level
  // once it is used up. The walk ends when no level is left, so pos is then the end of exactly one
  // value, and any bytes after it are not looked at.
  std::vector<uint64_t> pending{1};  // nested values still expected, per open level
  uint64_t pos = 0;
  uint64_t blanks = 0;
  while (!pending.empty()) {
    if (pending.back() == 0) {
      pending.pop_back();
      continue;
    }
    // The count is taken before the item is read, so the item counts against the level that holds
    // it. Its own children then go onto a new level.
    --pending.back();
    // left never wraps, because pos only grows by a len that has been checked against left.
    const uint64_t left = size - pos;
    // Running out of bytes while a value is still expected means the input is cut short, such as
    // an array that announces two elements but holds one.
    if (left == 0) return false;
    const uint8_t* q = p + pos;
    const uint8_t tag = q[0];
    uint64_t len = 1;
    uint64_t nested = 0;
    switch (tag) {
      case TAG_STR8:
      case TAG_SYMBOL:
        if (left < 2) return false;
        len = 2 + uint64_t{q[1]};
        break;
      case TAG_STR16:
        if (left < 3) return false;
        len = 3 + le(q + 1, 2);
        break;
      case TAG_STR32:
        if (left < 5) return false;
        len = 5 + le(q + 1, 4);
        break;
      // For a padded string, len counts only the bytes present: the tag, the length byte, the
      // blank-count byte and the body. The blank count goes into a running total, because
      // deserializeItem writes those blanks into memory.
      case TAG_PADSTR8:
        if (left < 3) return false;
        len = 3 + uint64_t{q[1]};
        blanks += q[2];
        break;
      case TAG_PADSTR16:
        if (left < 5) return false;
        len = 5 + le(q + 1, 2);
        // PADSTR16 has its length at bytes 1–2 and its blank count at bytes 3–4. PADSTR32 below
        // uses bytes 1–4 and 5–8 in the same way.
        blanks += le(q + 3, 2);
        break;
      case TAG_PADSTR32:
        if (left < 9) return false;
        len = 9 + le(q + 1, 4);
        blanks += le(q + 5, 4);
        break;
      case TAG_ARRAY8:
      case TAG_ARRAY16:
      case TAG_ARRAY32:
      case TAG_SHARED_ARRAY8:
      case TAG_SHARED_ARRAY16:
      case TAG_SHARED_ARRAY32:
      case TAG_HASH8:
      case TAG_HASH16:
      case TAG_HASH32:
      case TAG_SHARED_HASH8:
      case TAG_SHARED_HASH16:
      case TAG_SHARED_HASH32: {
        const int n = countBytes(tag);
        if (left < uint64_t(1 + n)) return false;
        len = 1 + n;
        nested = le(q + 1, n);
        // Each hash pair adds a key and a value, so the count doubles. It is held in 64 bits, so a
        // 32-bit count of 0x80000000 becomes 2^32 instead of wrapping to 0. Among these tags,
        // every tag from TAG_HASH8 up is treated as a hash.
        if (tag >= TAG_HASH8) nested *= 2;
        // The walk is linear, so positions are pushed in increasing order. That keeps shared
        // sorted for the binary search below and for the lookup in Builder.
        if (isSharedTag(tag)) shared.push_back(pos);
        break;
      }
      case TAG_BACKREF:
        if (left < 5) return false;
        // A back-reference must name the exact position of a shared tag that has already been
        // read. Forward references, and references to plain containers or to any other item, are
        // not in shared and fail. This also means Builder always finds a node for each
        // back-reference.
        if (!std::binary_search(shared.begin(), shared.end(), le(q + 1, 4))) return false;
        len = 5;
        break;
      case TAG_OBJECT: {
        const uint8_t* end = q + left;
        // The object header is the tag and two zero-terminated names, followed by one nested
        // value. Both memchr calls search only the bytes that are left. The zero2 + 1 >= end test
        // refuses an object that has no byte left for its value.
        const uint8_t* zero1 = static_cast<const uint8_t*>(std::memchr(q + 1, 0, left - 1));
        if (!zero1) return false;
        const uint8_t* zero2 = static_cast<const uint8_t*>(
            std::memchr(zero1 + 1, 0, static_cast<size_t>(end - zero1 - 1)));
        if (!zero2 || zero2 + 1 >= end) return false;
        // len covers the tag and both names with their terminators. For example, "A\0B\0" after
        // the tag gives 5.
        len = static_cast<uint64_t>(zero2 + 1 - q);
        nested = 1;
        break;
      }
      case TAG_HASH_FLAGS:
        // len is set without checking left, because the len > left check below covers it.
        len = 3;
        nested = 1;
        break;
      // A one-byte tag, followed by two values: the default, then the container it applies to.
      case TAG_HASH_DEFAULT: nested = 2; break;
      default: len = fixedLength(tag); break;
    }
    if (len > left) return false;
    // Every nested value takes at least one byte.
    if (nested > left - len) return false;
    // Blanks add up across the whole value and are compared with what is left of the caller's
    // budget. The budget is only reduced on success, so a refused read costs nothing.
    if (blanks > blankBudget) return false;
    pos += len;
    if (nested > 0) {
      // The check runs before the push, and the top level's entry is counted. The k-th nested
      // container sees k entries, so exactly kMaxReadDepth nested containers pass and the next one
      // is refused.
      if (pending.size() > kMaxReadDepth) return false;
      pending.push_back(nested);
    }
  }
  // length counts only this value's bytes; anything after it is left to the caller.
  length = pos;
  blankBudget -= blanks;
  return true;
}

// Builds the value that deserializeTest accepted. Containers are made inside one group,
// pinned by the builder until the result holds it.
class Builder {
 public:
  // p must point at bytes that deserializeTest accepted, and sharedPos must be the list it
  // produced, because the builder reads without bounds checks. sharedPos_ is held by reference, so
  // that vector must outlive the builder.
  Builder(const uint8_t* p, const std::vector<uint64_t>& sharedPos)
      : p_(p), sharedPos_(sharedPos) {}

  ~Builder() {
    // Drops the reference that region() took, if any container was made.
    if (region_) detail::regionRelease(region_);
  }

  // Reads one item per pass at pos. A scalar is complete at once and goes to deliver. A container
  // with children, or an object, flags or default wrapper, pushes a Frame; its value is delivered
  // later, when the frame is full. The loop stops when deliver reports that the outermost value is
  // done.
  Value deserializeItem() {
    uint64_t pos = 0;
    for (;;) {
      const uint8_t* q = p_ + pos;
      const uint8_t tag = q[0];
      Value v;
      // Set to false when the item opened a frame and has nothing to deliver yet.
      bool complete = true;
      switch (tag) {
        case TAG_TRUE:
          v = Value::logical(true);
          pos += 1;
          break;
        case TAG_FALSE:
          v = Value::logical(false);
          pos += 1;
          break;
        case TAG_ZERO:
          v = Value::integer(0);
          pos += 1;
          break;
        case TAG_INT8:
          // A single signed byte: 0xFF reads as -1 and 0x7F as 127.
          v = Value::integer(sle(q + 1, 1));
          pos += 2;
          break;
        case TAG_INT16:
          v = Value::integer(sle(q + 1, 2));
          pos += 3;
          break;
        case TAG_INT24:
          v = Value::integer(sle(q + 1, 3));
          pos += 4;
          break;
        case TAG_INT32:
          v = Value::integer(sle(q + 1, 4));
          pos += 5;
          break;
        case TAG_INT64:
          v = Value::integer(sle(q + 1, 8));
          pos += 9;
          break;
        case TAG_INT8_W:
          // In the width variants, the byte after the number goes to Value::integer as its second
          // argument.
          v = Value::integer(sle(q + 1, 1), q[2]);
          pos += 3;
          break;
        case TAG_INT16_W:
          v = Value::integer(sle(q + 1, 2), q[3]);
          pos += 4;
          break;
        case TAG_INT24_W:
          v = Value::integer(sle(q + 1, 3), q[4]);
          pos += 5;
          break;
        case TAG_INT32_W:
          v = Value::integer(sle(q + 1, 4), q[5]);
          pos += 6;
          break;
        case TAG_INT64_W:
          v = Value::integer(sle(q + 1, 8), q[9]);
          pos += 10;
          break;
        case TAG_DOUBLE:
          // TAG_DOUBLE_WD below passes two more bytes, at offsets 9 and 10, after the same 8-byte
          // double.
          v = Value::number(dbl(q + 1));
          pos += 9;
          break;
        case TAG_DOUBLE_WD:
          v = Value::number(dbl(q + 1), q[9], q[10]);
          pos += 11;
          break;
        case TAG_DATE:
          // The date is 3 unsigned bytes, so it ranges from 0 to 0xFFFFFF and is never negative.
          v = Value::date(static_cast<int32_t>(le(q + 1, 3)));
          pos += 4;
          break;
        case TAG_TIMESTAMP:
          // Two signed 4-byte fields, at offsets 1 and 5.
          v = Value::timestamp(static_cast<int32_t>(sle(q + 1, 4)),
                               static_cast<int32_t>(sle(q + 5, 4)));
          pos += 9;
          break;
        case TAG_EMPTY_STR:
          v = Value::string({});
          pos += 1;
          break;
        case TAG_STR8:
        case TAG_STR16:
        case TAG_STR32: {
          // The width of the length field comes from the tag: 1, 2 or 4 bytes. The body follows it
          // directly.
          const int n = tag == TAG_STR8 ? 1 : tag == TAG_STR16 ? 2 : 4;
          const uint64_t len = le(q + 1, n);
          v = Value::string(std::string_view(reinterpret_cast<const char*>(q + 1 + n), len));
          pos += 1 + n + len;
          break;
        }
        case TAG_PADSTR8:
        case TAG_PADSTR16:
        case TAG_PADSTR32: {
          const int n = tag == TAG_PADSTR8 ? 1 : tag == TAG_PADSTR16 ? 2 : 4;
          // The header is the tag, an n-byte length and an n-byte blank count, followed by only
          // the len body bytes. The string gets len + blanks bytes, with the blanks written as
          // spaces. pos skips only the bytes present. For example, PADSTR8 with length 0 and 3
          // blanks reads "   " from 3 bytes.
          const uint64_t len = le(q + 1, n), blanks = le(q + 1 + n, n);
          detail::Str* s = detail::strAlloc(len + blanks);
          if (len) std::memcpy(s->data(), q + 1 + 2 * n, len);
          std::memset(s->data() + len, ' ', blanks);
          v = Access::stringOwned(s);
          pos += 1 + 2 * n + len;
          break;
        }
        case TAG_SYMBOL: {
          // A one-byte length followed by the name. The name is normalised before the lookup; the
          // tests expect "sum xyz" to read as SUM.
          std::string_view name(reinterpret_cast<const char*>(q + 2), q[1]);
          v = detail::symbolValue(symbolNormalize(name));
          pos += 2 + q[1];
          break;
        }
        case TAG_ARRAY8:
        case TAG_ARRAY16:
        case TAG_ARRAY32:
        case TAG_SHARED_ARRAY8:
        case TAG_SHARED_ARRAY16:
        case TAG_SHARED_ARRAY32: {
          const int n = countBytes(tag);
          const uint64_t count = le(q + 1, n);
          // Every container of one read is made in the same group. Shared ones are recorded in the
          // order they appear, which matches sharedPos_, so the k-th shared tag's node is
          // sharedNodes_[k].
          ArrayNode* a = detail::newArrayNode(region());
          if (isSharedTag(tag)) sharedNodes_.push_back(a);
          // The reserve is bounded, because deserializeTest kept count at or below the number of
          // bytes left.
          a->items.reserve(count);
          pos += 1 + n;
          // An empty container is complete at once. Otherwise a frame waits for its count of
          // children.
          if (count == 0) {
            v = Access::fromNode(a);
          } else {
            frames_.emplace_back(Frame::kArray, count, a);
            complete = false;
          }
          break;
        }
        case TAG_HASH8:
        case TAG_HASH16:
        case TAG_HASH32:
        case TAG_SHARED_HASH8:
        case TAG_SHARED_HASH16:
        case TAG_SHARED_HASH32: {
          const int n = countBytes(tag);
          const uint64_t count = le(q + 1, n);
          HashNode* h = detail::newHashNode(region());
          // Every hash, empty or not, is listed for the reorder pass at the end.
          hashes_.push_back(h);
          if (isSharedTag(tag)) sharedNodes_.push_back(h);
          h->pairs.reserve(count);
          pos += 1 + n;
          if (count == 0) {
            v = Access::fromNode(h);
          } else {
            // Keys and values alternate, so the frame waits for twice as many values as there are
            // pairs.
            frames_.emplace_back(Frame::kHash, 2 * count, h);
            complete = false;
          }
          break;
        }
        case TAG_BACKREF: {
          // lower_bound lands on an exact match that deserializeTest guaranteed, and its index
          // selects the node made for that shared tag. That node may still be open, which is how a
          // hash can hold itself.
          auto it = std::lower_bound(sharedPos_.begin(), sharedPos_.end(), le(q + 1, 4));
          v = Access::fromNode(sharedNodes_[static_cast<size_t>(it - sharedPos_.begin())]);
          pos += 5;
          break;
        }
        case TAG_OBJECT: {
          // Both names were checked to end in a zero byte inside the buffer, so strlen stops
          // there.
          const char* name = reinterpret_cast<const char*>(q + 1);
          const size_t nameLen = std::strlen(name);
          const char* creator = name + nameLen + 1;
          const size_t creatorLen = std::strlen(creator);
          Frame f(Frame::kObject, 1, nullptr);
          f.cls = classFind({name, nameLen}, {creator, creatorLen});
          frames_.push_back(std::move(f));
          pos += 1 + nameLen + 1 + creatorLen + 1;
          complete = false;
          break;
        }
        case TAG_HASH_FLAGS: {
          // Holds the two flag bytes for the one value that follows.
          Frame f(Frame::kFlags, 1, nullptr);
          f.flags = static_cast<uint16_t>(le(q + 1, 2));
          frames_.push_back(std::move(f));
          pos += 3;
          complete = false;
          break;
        }
        case TAG_HASH_DEFAULT:
          // Waits for two values: the default first, then the container it applies to.
          frames_.emplace_back(Frame::kDefault, 2, nullptr);
          pos += 1;
          complete = false;
          break;
        default:  // nil, and tags without meaning
          pos += 1;
          break;
      }
      // The loop stops on the outermost value, which ends exactly where deserializeTest measured.
      if (complete && deliver(std::move(v))) break;
    }
    // Pairs went in as written; the written flags are known only now, and key order
    // depends on them. A hash written in key order is only checked.
    for (HashNode* h : hashes_) detail::hashReorder(h);
    return std::move(result_);
  }

 private:
  // One open item waiting for nested values. left counts what is still to come, and node is the
  // container, or null for the object, flags and default wrappers. cls, flags and first are used
  // only by the frame types that need them.
  struct Frame {
    enum Type : uint8_t { kArray, kHash, kObject, kFlags, kDefault };
    Frame(Type t, uint64_t n, detail::Node* container) : type(t), left(n), node(container) {}
    Type type;
    uint64_t left;  // nested values still to come
    detail::Node* node;
    const Class* cls = nullptr;
    uint16_t flags = 0;
    Value first;  // a hash pair's key, or the default value
  };

  static double dbl(const uint8_t* q) {
    // The 8 little-endian bytes are copied into the double's bit pattern with memcpy, byte order
    // as in le.
    uint64_t bits = le(q, 8);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }

  detail::Region* region() {
    // The group is created on the first container only, so reading a scalar makes none.
    if (!region_) region_ = detail::regionNew();  // its one reference is the builder's pin
    return region_;
  }

  // Hands a finished value to the innermost open item, closing items as they fill up.
  // Returns true when the outermost value is complete.
  bool deliver(Value v) {
    // When a frame fills, its container becomes v and goes on to the next outer frame in the same
    // call, so one scalar can close several levels. For [[1]], delivering 1 fills the inner array,
    // which fills the outer array; frames_ is then empty, so the result is stored and true is
    // returned.
    for (;;) {
      if (frames_.empty()) {
        result_ = std::move(v);
        return true;
      }
      Frame& f = frames_.back();
      // left drops first. For a hash, an odd left after the drop means a key has just arrived.
      // With one pair, left starts at 2: the key leaves 1 and is held, then the value leaves 0 and
      // the pair is stored.
      --f.left;
      switch (f.type) {
        case Frame::kArray: {
          auto* a = static_cast<ArrayNode*>(f.node);
          // The raw value goes into a Slot. A container in a slot is not counted, because it sits
          // in the builder's one group.
          a->items.emplace_back(Access::raw(v));
          if (f.left > 0) return false;
          v = Access::fromNode(a);
          break;
        }
        case Frame::kHash: {
          auto* h = static_cast<HashNode*>(f.node);
          if (f.left % 2 == 1) {
            f.first = std::move(v);
            return false;
          }
          // Pairs are added in wire order without sorting. hashReorder fixes the order at the end.
          h->pairs.emplace_back(detail::Slot(Access::raw(f.first)), detail::Slot(Access::raw(v)));
          f.first = Value();
          if (f.left > 0) return false;
          v = Access::fromNode(h);
          break;
        }
        case Frame::kObject:
          // The class is attached only to an array that has no class yet. Any other value passes
          // through unchanged.
          if (v.isArray() && !v.objectClass()) v.setObjectClass(f.cls);
          break;
        case Frame::kFlags:
          if (v.isHash()) {
            // HASH_RESORT is cleared, in the same way setHashFlags does it.
            static_cast<HashNode*>(Access::raw(v).node)->flags =
                static_cast<uint16_t>(f.flags & ~HASH_RESORT);
          }
          break;
        case Frame::kDefault:
          // The first value, which leaves left at 1, is the default and is kept in first. The
          // second is the container; if it is not a hash, the default is dropped.
          if (f.left == 1) {
            f.first = std::move(v);
            return false;
          }
          if (v.isHash()) v.setHashDefault(f.first);
          break;
      }
      // The wrapper or the full container frame is closed, and v moves on outward.
      frames_.pop_back();
    }
  }

  const uint8_t* p_;
  const std::vector<uint64_t>& sharedPos_;
  // Parallel to sharedPos_: entry k is the node made for the k-th shared tag.
  std::vector<detail::Node*> sharedNodes_;
  std::vector<HashNode*> hashes_;
  std::vector<Frame> frames_;
  detail::Region* region_ = nullptr;
  Value result_;
};

}  // namespace

// Without a budget, a default ReadBudget is used, so each such call gets an allowance of its own.
// The blank allowance is worked on as a copy. It is written back, and cursor and remaining move
// forward, only on success. On failure, all three stay as they were and nothing is built.
std::optional<Value> valueDeserialize(const uint8_t*& cursor, size_t& remaining,
                                     ReadBudget* budget) {
  ReadBudget local;
  ReadBudget& b = budget ? *budget : local;
  uint64_t blanks = b.blanks;
  uint64_t length = 0;
  std::vector<uint64_t> shared;
  // A null cursor is refused before anything is read.
  if (!cursor || !deserializeTest(cursor, remaining, blanks, length, shared)) return std::nullopt;
  Value v = Builder(cursor, shared).deserializeItem();
  b.blanks = blanks;
  cursor += length;
  // deserializeTest keeps length at or below remaining, so the subtraction cannot underflow.
  remaining -= static_cast<size_t>(length);
  return v;
}

std::optional<Value> valueDeserialize(std::string_view& bytes, ReadBudget* budget) {
  const uint8_t* cursor = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t remaining = bytes.size();
  std::optional<Value> v = valueDeserialize(cursor, remaining, budget);
  // bytes.size() - remaining is the number of bytes the value took.
  if (v) bytes.remove_prefix(bytes.size() - remaining);
  return v;
}

}  // namespace zr::serial
