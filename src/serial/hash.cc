// Hashes: key order, lookup, insertion and the flags that change them.
//
// Pairs are kept in `pairs` in positional order. Without HASH_KEEPORDER that order is the
// key order and lookups search `pairs` directly; with it, `pairs` keeps insertion order and
// `index` lists the positions in key order. Either way a lookup never changes the hash, so
// several threads may read one hash at once.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "serial/detail.h"

namespace zr::serial {

using detail::Access;
using detail::HashNode;
using detail::Raw;
using detail::Slot;

namespace detail {

namespace {

// Groups key kinds so that keys of different groups never compare equal. Integers and doubles
// share rank 0, so 2 and 2.0 are the same key. Every other kind ranks after strings at 4 plus its
// enum value, which cannot collide with ranks 0 to 3.
int rank(Kind k) {
  switch (k) {
    case Kind::Integer:
    case Kind::Double: return 0;
    case Kind::Pointer:
    case Kind::Block: return 1;
    case Kind::Date:
    case Kind::Timestamp: return 2;
    case Kind::String: return 3;
    default: return 4 + static_cast<int>(k);
  }
}

template <class T>
int cmp(const T& a, const T& b) {
  // A three-way comparison that needs only operator<.
  return a < b ? -1 : b < a ? 1 : 0;
}

// Exact comparison of an integer with a double (NaN sorts after every number).
int cmpIntDouble(int64_t i, double d) {
  // Gives the sign of i compared with d. NaN is above every integer, and doubles beyond the int64
  // range are above or below all integers. Otherwise trunc(d) fits exactly: the integer parts
  // decide, then the fraction. For i = 2 and d = 2.5, the parts tie and d > t gives -1. For i = -3
  // and d = -2.5, -3 < -2 gives -1.
  if (std::isnan(d)) return -1;
  if (d >= 9223372036854775808.0) return -1;
  if (d < -9223372036854775808.0) return 1;
  double t = std::trunc(d);
  int c = cmp(i, static_cast<int64_t>(t));
  if (c != 0) return c;
  return d > t ? -1 : d < t ? 1 : 0;
}

int cmpNumbers(const Raw& a, const Raw& b) {
  if (a.kind == Kind::Integer && b.kind == Kind::Integer) return cmp(a.i, b.i);
  if (a.kind == Kind::Integer) return cmpIntDouble(a.i, b.d);
  if (b.kind == Kind::Integer) return -cmpIntDouble(b.i, a.d);
  bool an = std::isnan(a.d), bn = std::isnan(b.d);
  // When two doubles are compared, NaN sorts after every number, and two NaNs are equal.
  if (an || bn) return cmp(an, bn);
  return cmp(a.d, b.d);
}

// Folds ASCII letters only.
unsigned char foldCase(unsigned char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

int cmpStrings(std::string_view a, std::string_view b, uint16_t flags) {
  // With HASH_BINARY the shorter string sorts first, then the bytes decide, so "B" comes before
  // "AA". With HASH_IGNORECASE, case-folded bytes decide, then length. Without either flag, the
  // order is plain string_view ordering.
  if (flags & HASH_BINARY) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    int c = a.empty() ? 0 : std::memcmp(a.data(), b.data(), a.size());
    return cmp(c, 0);
  }
  if (flags & HASH_IGNORECASE) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
      int c = cmp(foldCase(a[i]), foldCase(b[i]));
      if (c != 0) return c;
    }
    return cmp(a.size(), b.size());
  }
  return cmp(a.compare(b), 0);
}

int cmpAddresses(const void* a, const void* b) {
  // std::less gives a total order on any pointers, which the built-in < does not promise.
  std::less<const void*> lt;
  return lt(a, b) ? -1 : lt(b, a) ? 1 : 0;
}

const void* pointerIdentity(const Raw& r) {
  // A pointer key is identified by its target, so two boxes holding the same target are one key. A
  // block key is identified by its box.
  if (r.kind == Kind::Pointer) return static_cast<const PointerBox*>(r.box)->target.get();
  return r.box;
}

}  // namespace

// Only these kinds can be used as keys through the Value methods. compareKeys still orders other
// kinds, because they can arrive from the wire.
bool validKey(const Raw& k) {
  switch (k.kind) {
    case Kind::Integer:
    case Kind::Double:
    case Kind::Date:
    case Kind::Timestamp:
    case Kind::String:
    case Kind::Pointer:
    case Kind::Block: return true;
    default: return false;
  }
}

int compareKeys(const Raw& a, const Raw& b, uint16_t flags) {
  int ra = rank(a.kind), rb = rank(b.kind);
  if (ra != rb) return cmp(ra, rb);
  switch (ra) {
    case 0: return cmpNumbers(a, b);
    case 1: return cmpAddresses(pointerIdentity(a), pointerIdentity(b));
    case 2: {
      // Both kinds read ts.day. A date counts as ms 0, so it equals a timestamp of that day at ms
      // 0.
      int32_t ams = a.kind == Kind::Timestamp ? a.ts.ms : 0;
      int32_t bms = b.kind == Kind::Timestamp ? b.ts.ms : 0;
      int c = cmp(a.ts.day, b.ts.day);
      return c != 0 ? c : cmp(ams, bms);
    }
    case 3: return cmpStrings(strView(a.s), strView(b.s), flags);
    default:
      // Keys of other kinds can arrive from the wire; give them some fixed order.
      switch (a.kind) {
        case Kind::Logical: return cmp(a.i, b.i);
        case Kind::Symbol: return cmp(a.sym->name().compare(b.sym->name()), 0);
        case Kind::Array:
        case Kind::Hash: return cmpAddresses(a.node, b.node);
        default: return 0;
      }
  }
}

// Without HASH_KEEPORDER, keys that are already strictly increasing are sorted and have no
// duplicates, so the function returns early. Otherwise it sorts positions by key, keeps only the
// last-written pair of each key, and then either reorders pairs or stores the order in index. For
// example, [A:1, A:2] gives order [0, 1]; the keys are equal, so pair 0 is dropped, leaving [A:2].
void hashReorder(HashNode* h) {
  auto& pairs = h->pairs;
  const uint16_t flags = h->flags;
  auto keyCmp = [&](size_t a, size_t b) {
    return compareKeys(pairs[a].first.raw(), pairs[b].first.raw(), flags);
  };
  if (!(flags & HASH_KEEPORDER)) {
    h->index.clear();
    bool ordered = true;
    for (size_t i = 1; i < pairs.size() && ordered; ++i) ordered = keyCmp(i - 1, i) < 0;
    if (ordered) return;
  }
  auto sortedOrder = [&] {
    std::vector<uint32_t> order(pairs.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      int c = keyCmp(a, b);
      // Ties break by position, so among equal keys the last one in order is the last one written.
      return c < 0 || (c == 0 && a < b);
    });
    return order;
  };
  std::vector<uint32_t> order = sortedOrder();

  // Of several pairs with one key, the last one written stands (as if assigned in turn).
  std::vector<bool> drop(pairs.size(), false);
  bool anyDropped = false;
  for (size_t j = 1; j < order.size(); ++j) {
    if (keyCmp(order[j - 1], order[j]) == 0) {
      drop[order[j - 1]] = true;
      anyDropped = true;
    }
  }
  if (anyDropped) {
    size_t w = 0;
    for (size_t r = 0; r < pairs.size(); ++r) {
      if (!drop[r]) {
        // Compaction keeps the positional order of the surviving pairs.
        if (w != r) pairs[w] = std::move(pairs[r]);
        ++w;
      }
    }
    pairs.resize(w);
    // Recomputed because compaction moved the positions.
    order = sortedOrder();
  }

  if (flags & HASH_KEEPORDER) {
    h->index = std::move(order);
  } else {
    std::vector<std::pair<Slot, Slot>> sorted;
    sorted.reserve(pairs.size());
    for (uint32_t i : order) sorted.push_back(std::move(pairs[i]));
    pairs = std::move(sorted);
  }
}

}  // namespace detail

namespace {

HashNode* hashOf(const Raw& r) {
  return r.kind == Kind::Hash ? static_cast<HashNode*>(r.node) : nullptr;
}

struct Place {
  bool found;
  size_t pos;   // index into pairs when found
  size_t slot;  // where the key goes in key order (pairs or index)
};

// A binary search over key order. With HASH_KEEPORDER it searches index, where slot is the spot to
// insert into index and pos is the matching pair's position. Without it, both refer to pairs.
Place locate(const HashNode* h, const Raw& key) {
  const auto& pairs = h->pairs;
  if (h->flags & HASH_KEEPORDER) {
    auto it =
        std::lower_bound(h->index.begin(), h->index.end(), key, [&](uint32_t i, const Raw& k) {
          return detail::compareKeys(pairs[i].first.raw(), k, h->flags) < 0;
        });
    size_t slot = static_cast<size_t>(it - h->index.begin());
    bool found =
        it != h->index.end() && detail::compareKeys(pairs[*it].first.raw(), key, h->flags) == 0;
    return {found, found ? *it : 0, slot};
  }
  auto it = std::lower_bound(pairs.begin(), pairs.end(), key, [&](const auto& p, const Raw& k) {
    return detail::compareKeys(p.first.raw(), k, h->flags) < 0;
  });
  size_t slot = static_cast<size_t>(it - pairs.begin());
  bool found = it != pairs.end() && detail::compareKeys(it->first.raw(), key, h->flags) == 0;
  return {found, slot, slot};
}

void insertAt(HashNode* h, const Place& at, const Value& key, const Value& v) {
  std::pair<Slot, Slot> pair;
  // storeInto joins groups when the key or value is a container.
  detail::storeInto(h, pair.first, key);
  detail::storeInto(h, pair.second, v);
  if (h->flags & HASH_KEEPORDER) {
    // With HASH_KEEPORDER, the pair goes at the end of pairs and its position is inserted into
    // index at the sorted spot. Otherwise the pair itself goes at the sorted spot.
    h->pairs.push_back(std::move(pair));
    h->index.insert(h->index.begin() + static_cast<ptrdiff_t>(at.slot),
                    static_cast<uint32_t>(h->pairs.size() - 1));
  } else {
    h->pairs.insert(h->pairs.begin() + static_cast<ptrdiff_t>(at.slot), std::move(pair));
  }
}

}  // namespace

// Returns nothing for a non-hash, an invalid key or a missing key. It never uses the default and
// never inserts.
std::optional<Value> Value::find(const Value& key) const {
  const HashNode* h = hashOf(r_);
  if (!h || !detail::validKey(key.r_)) return std::nullopt;
  Place p = locate(h, key.r_);
  if (!p.found) return std::nullopt;
  return Access::fromRaw(h->pairs[p.pos].second.raw());
}

// A missing key gives the default, or nil if there is none. With HASH_AUTOADD_READ, that result is
// also inserted, so unlike find, this call can change the hash.
Value Value::get(const Value& key) {
  HashNode* h = hashOf(r_);
  if (!h || !detail::validKey(key.r_)) return Value();
  Place p = locate(h, key.r_);
  if (p.found) return Access::fromRaw(h->pairs[p.pos].second.raw());
  Value dflt = h->hasDefault ? Access::fromRaw(h->defaultValue.raw()) : Value();
  if (h->flags & HASH_AUTOADD_READ) insertAt(h, p, key, dflt);
  return dflt;
}

// An existing key is always overwritten. A new key is added only with HASH_AUTOADD_ASSIGN;
// otherwise the call returns false.
bool Value::put(const Value& key, const Value& v) {
  HashNode* h = hashOf(r_);
  if (!h || !detail::validKey(key.r_)) return false;
  Place p = locate(h, key.r_);
  if (p.found) {
    detail::storeInto(h, h->pairs[p.pos].second, v);
    return true;
  }
  if (!(h->flags & HASH_AUTOADD_ASSIGN)) return false;
  insertAt(h, p, key, v);
  return true;
}

// Index entries above the removed position shift down by one. For index [2, 0, 1], erasing pair 0
// (found at slot 1) leaves [2, 1], which becomes [1, 0].
bool Value::erase(const Value& key) {
  HashNode* h = hashOf(r_);
  if (!h || !detail::validKey(key.r_)) return false;
  Place p = locate(h, key.r_);
  if (!p.found) return false;
  h->pairs.erase(h->pairs.begin() + static_cast<ptrdiff_t>(p.pos));
  if (h->flags & HASH_KEEPORDER) {
    h->index.erase(h->index.begin() + static_cast<ptrdiff_t>(p.slot));
    for (uint32_t& i : h->index) {
      if (i > p.pos) --i;
    }
  }
  return true;
}

// Positional: insertion order with HASH_KEEPORDER, key order otherwise.
Value Value::keyAt(size_t i) const {
  const HashNode* h = hashOf(r_);
  return h && i < h->pairs.size() ? Access::fromRaw(h->pairs[i].first.raw()) : Value();
}

Value Value::valueAt(size_t i) const {
  const HashNode* h = hashOf(r_);
  return h && i < h->pairs.size() ? Access::fromRaw(h->pairs[i].second.raw()) : Value();
}

uint16_t Value::hashFlags() const {
  const HashNode* h = hashOf(r_);
  return h ? h->flags : 0;
}

// HASH_RESORT is never stored. The hash is reordered at once, so a new comparison flag can merge
// keys that now compare equal, such as "a" and "A" under HASH_IGNORECASE.
bool Value::setHashFlags(uint16_t flags) {
  HashNode* h = hashOf(r_);
  if (!h) return false;
  h->flags = static_cast<uint16_t>(flags & ~HASH_RESORT);
  detail::hashReorder(h);
  return true;
}

std::optional<Value> Value::hashDefault() const {
  const HashNode* h = hashOf(r_);
  if (!h || !h->hasDefault) return std::nullopt;
  return Access::fromRaw(h->defaultValue.raw());
}

bool Value::setHashDefault(const Value& v) {
  HashNode* h = hashOf(r_);
  if (!h) return false;
  // storeInto joins the groups when the default is a container.
  detail::storeInto(h, h->defaultValue, v);
  h->hasDefault = true;
  return true;
}

bool Value::clearHashDefault() {
  HashNode* h = hashOf(r_);
  if (!h) return false;
  // Assigning an empty slot releases the old default.
  h->defaultValue = Slot();
  h->hasDefault = false;
  return true;
}

}  // namespace zr::serial
