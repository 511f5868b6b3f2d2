// The writer: a size pass (valueSerialSize) that finds the shared arrays and hashes and the
// positions of their tags, then a writing pass (serializeItem) into a buffer of exactly
// that size. Both walk the value with an explicit stack, in the same order, so values of
// any depth are written without deep recursion and the two passes agree on every position.
#include "serial/serialize.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <vector>

#include "serial/detail.h"

namespace zr::serial {

using detail::ArrayNode;
using detail::HashNode;
using detail::Raw;

namespace {

constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();

struct Entry {
  uint64_t pos = 0;     // position of the container's count tag
  bool shared = false;  // met more than once
};

struct Task {
  enum Op : uint8_t { kValue, kHashBody, kEndDefault } op;
  const Raw* value;
  const HashNode* hash;
};

class Writer {
 public:
  explicit Writer(bool sized) : sized_(sized) {}

  // The size pass: returns the byte count, or 0 when the value does not fit the format.
  uint64_t valueSerialSize(const Raw& root) {
    out_ = nullptr;
    pos_ = 0;
    walk(root);
    return tooLarge_ ? 0 : pos_;
  }

  // The writing pass, after the size pass, into a buffer of the size it returned.
  void serializeItem(const Raw& root, uint8_t* out) {
    out_ = out;
    pos_ = 0;
    walk(root);
  }

 private:
  bool sizing() const { return out_ == nullptr; }

  void put8(uint8_t b) {
    if (out_) out_[pos_] = b;
    ++pos_;
  }
  void putLE(uint64_t v, int n) {
    if (out_) {
      for (int i = 0; i < n; ++i) out_[pos_ + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    pos_ += n;
  }
  void putBytes(const char* p, size_t n) {
    if (out_ && n) std::memcpy(out_ + pos_, p, n);
    pos_ += n;
  }

  void walk(const Raw& root) {
    stack_.clear();
    defaults_.clear();
    stack_.push_back({Task::kValue, &root, nullptr});
    while (!stack_.empty()) {
      Task t = stack_.back();
      stack_.pop_back();
      switch (t.op) {
        case Task::kValue: value(*t.value); break;
        case Task::kHashBody: hashBody(t.hash); break;
        case Task::kEndDefault: defaults_.pop_back(); break;
      }
    }
  }

  void value(const Raw& v) {
    switch (v.kind) {
      case Kind::Logical: put8(v.i ? TAG_TRUE : TAG_FALSE); break;
      case Kind::Integer: integer(v.i, v.width); break;
      case Kind::Double: {
        uint64_t bits;
        std::memcpy(&bits, &v.d, sizeof bits);
        if (sized_) {
          put8(TAG_DOUBLE_WD);
          putLE(bits, 8);
          put8(v.width);
          put8(v.decimals);
        } else if (v.d == 0.0) {
          put8(TAG_ZERO);
        } else {
          put8(TAG_DOUBLE);
          putLE(bits, 8);
        }
        break;
      }
      case Kind::Date:
        put8(TAG_DATE);
        putLE(static_cast<uint32_t>(v.ts.day) & 0xFFFFFF, 3);
        break;
      case Kind::Timestamp:
        put8(TAG_TIMESTAMP);
        putLE(static_cast<uint32_t>(v.ts.day), 4);
        putLE(static_cast<uint32_t>(v.ts.ms), 4);
        break;
      case Kind::String: string(detail::strView(v.s)); break;
      case Kind::Symbol: {
        const std::string& name = v.sym->name();
        size_t n = std::min<size_t>(name.size(), 255);
        put8(TAG_SYMBOL);
        put8(static_cast<uint8_t>(n));
        putBytes(name.data(), n);
        break;
      }
      case Kind::Array: array(static_cast<const ArrayNode*>(v.node)); break;
      case Kind::Hash: hash(static_cast<const HashNode*>(v.node)); break;
      default:  // nil and the kinds without byte form
        put8(TAG_NIL);
        break;
    }
  }

  void integer(int64_t v, uint8_t width) {
    int n;
    if (v >= -128 && v <= 127) {
      n = 1;
    } else if (v >= -32768 && v <= 32767) {
      n = 2;
    } else if (v >= -8388608 && v <= 8388607) {
      n = 3;
    } else if (v >= std::numeric_limits<int32_t>::min() &&
               v <= std::numeric_limits<int32_t>::max()) {
      n = 4;
    } else {
      n = 8;
    }
    static constexpr uint8_t kSized[9] = {0, TAG_INT8_W, TAG_INT16_W, TAG_INT24_W, TAG_INT32_W,
                                          0, 0,          0,           TAG_INT64_W};
    static constexpr uint8_t kPlain[9] = {0, TAG_INT8, TAG_INT16, TAG_INT24, TAG_INT32,
                                          0, 0,        0,         TAG_INT64};
    if (sized_) {
      put8(kSized[n]);
      putLE(static_cast<uint64_t>(v), n);
      put8(width);
    } else if (v == 0) {
      put8(TAG_ZERO);
    } else {
      put8(kPlain[n]);
      putLE(static_cast<uint64_t>(v), n);
    }
  }

  // The size class follows the whole length, even when the unpadded part would fit a
  // smaller one; trailing blanks are cut only when that saves bytes.
  void string(std::string_view s) {
    const uint64_t len = s.size();
    if (len == 0) {
      put8(TAG_EMPTY_STR);
      return;
    }
    uint64_t blanks = 0;
    while (blanks < len && s[len - 1 - blanks] == ' ') ++blanks;
    int lenBytes;
    uint8_t plainTag, padTag;
    uint64_t keepAll;
    if (len <= 255) {
      lenBytes = 1, plainTag = TAG_STR8, padTag = TAG_PADSTR8, keepAll = 1;
    } else if (len <= 65535) {
      lenBytes = 2, plainTag = TAG_STR16, padTag = TAG_PADSTR16, keepAll = 2;
    } else {
      if (len > kMax32) tooLarge_ = true;
      lenBytes = 4, plainTag = TAG_STR32, padTag = TAG_PADSTR32, keepAll = 4;
    }
    if (blanks <= keepAll) {
      put8(plainTag);
      putLE(len, lenBytes);
      putBytes(s.data(), len);
    } else {
      put8(padTag);
      putLE(len - blanks, lenBytes);
      putLE(blanks, lenBytes);
      putBytes(s.data(), len - blanks);
    }
  }

  // Decides how a container met here is written. Returns true when it is to be written in
  // full; otherwise a back-reference (or, inside the container's own default value, nil)
  // has been written.
  bool meet(const detail::Node* n) {
    if (std::find(defaults_.begin(), defaults_.end(), n) != defaults_.end()) {
      put8(TAG_NIL);
      return false;
    }
    if (sizing()) {
      auto [it, first] = seen_.try_emplace(n);
      if (first) return true;
      it->second.shared = true;
      if (it->second.pos > kMax32) tooLarge_ = true;
      put8(TAG_BACKREF);
      putLE(0, 4);
      return false;
    }
    auto it = seen_.find(n);
    if (it != seen_.end() && it->second.shared && it->second.pos < pos_) {
      put8(TAG_BACKREF);
      putLE(it->second.pos, 4);
      return false;
    }
    return true;
  }

  // Records (size pass) or looks up (writing pass) the position of a count tag here.
  bool countTagAt(const detail::Node* n) {
    if (sizing()) {
      seen_[n].pos = pos_;
      return false;
    }
    auto it = seen_.find(n);
    return it != seen_.end() && it->second.shared;
  }

  void countTag(uint64_t count, uint8_t tag8, bool shared) {
    if (count > kMax32) tooLarge_ = true;
    int n = count <= 255 ? 1 : count <= 65535 ? 2 : 4;
    uint8_t tag = static_cast<uint8_t>(tag8 + (n == 1 ? 0 : n == 2 ? 1 : 2) + (shared ? 3 : 0));
    put8(tag);
    putLE(count, n);
  }

  void array(const ArrayNode* a) {
    if (!meet(a)) return;
    if (a->cls && !a->cls->name.empty() && !a->cls->creator.empty()) {
      put8(TAG_OBJECT);
      putBytes(a->cls->name.data(), a->cls->name.size());
      put8(0);
      putBytes(a->cls->creator.data(), a->cls->creator.size());
      put8(0);
    }
    bool shared = countTagAt(a);
    countTag(a->items.size(), TAG_ARRAY8, shared);
    for (size_t i = a->items.size(); i-- > 0;) {
      stack_.push_back({Task::kValue, &a->items[i].raw(), nullptr});
    }
  }

  void hash(const HashNode* h) {
    if (!meet(h)) return;
    if (h->flags != HASH_DEFAULT_FLAGS) {
      put8(TAG_HASH_FLAGS);
      putLE(h->flags, 2);
    }
    if (!h->hasDefault) {
      hashBody(h);
      return;
    }
    put8(TAG_HASH_DEFAULT);
    defaults_.push_back(h);
    stack_.push_back({Task::kHashBody, nullptr, h});
    stack_.push_back({Task::kEndDefault, nullptr, h});
    stack_.push_back({Task::kValue, &h->defaultValue.raw(), nullptr});
  }

  void hashBody(const HashNode* h) {
    bool shared = countTagAt(h);
    countTag(h->pairs.size(), TAG_HASH8, shared);
    for (size_t i = h->pairs.size(); i-- > 0;) {
      stack_.push_back({Task::kValue, &h->pairs[i].second.raw(), nullptr});
      stack_.push_back({Task::kValue, &h->pairs[i].first.raw(), nullptr});
    }
  }

  const bool sized_;
  uint8_t* out_ = nullptr;
  uint64_t pos_ = 0;
  bool tooLarge_ = false;
  std::unordered_map<const detail::Node*, Entry> seen_;
  std::vector<const detail::Node*> defaults_;  // hashes whose default is being written
  std::vector<Task> stack_;
};

}  // namespace

size_t valueSerializeAppend(std::string& out, const Value& v, bool sizedNumbers) {
  const Raw& root = detail::Access::raw(v);
  Writer w(sizedNumbers);
  uint64_t size = w.valueSerialSize(root);
  if (size == 0 || size > out.max_size() - out.size()) return 0;
  size_t start = out.size();
  out.resize(start + size);
  w.serializeItem(root, reinterpret_cast<uint8_t*>(out.data() + start));
  return size;
}

std::string valueSerialize(const Value& v, bool sizedNumbers) {
  std::string out;
  valueSerializeAppend(out, v, sizedNumbers);
  return out;
}

}  // namespace zr::serial
