// Internal representation of values: string buffers, boxes, containers and their groups.
// Only the serial layer includes this header.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "serial/value.h"

namespace zr::serial::detail {

// Immutable shared byte string; the bytes follow the header, then one 0 byte.
struct Str {
  std::atomic<size_t> refs{1};
  size_t size = 0;
  char* data() { return reinterpret_cast<char*>(this + 1); }
  const char* data() const { return reinterpret_cast<const char*>(this + 1); }
};
// A buffer of `size` bytes (uninitialised apart from the trailing 0) with one reference.
Str* strAlloc(size_t size);
inline std::string_view strView(const Str* s) {
  return s ? std::string_view(s->data(), s->size) : std::string_view();
}

// Reference-counted holder of an opaque pointer or a code block.
struct Box {
  std::atomic<size_t> refs{1};
  virtual ~Box() = default;
};
struct PointerBox final : Box {
  std::shared_ptr<void> target;
  const void* type = nullptr;
};
struct BlockBox final : Box {
  Function fn;
};

// A group of containers (see value.h). `refs` counts the handles on containers created in
// this group plus, once the group has joined another, one link on `parent` while refs > 0.
struct Region {
  std::atomic<int64_t> refs{1};
  std::atomic<Region*> parent{nullptr};
  // Kept by the root only, changed under the join mutex: every member and every group
  // joined into it, freed together with the root.
  struct Node* members = nullptr;
  struct Node* membersTail = nullptr;
  Region* joined = nullptr;
  Region* joinedTail = nullptr;
  Region* nextJoined = nullptr;
  size_t weight = 0;
};

// A value stored inside a container. It holds its string buffer, symbol or box like a
// handle does, but a container in a slot is not counted: it is in the holder's group.
class Slot {
 public:
  Slot() = default;
  explicit Slot(const Raw& r);
  Slot(const Slot& o) : Slot(o.r_) {}
  Slot(Slot&& o) noexcept : r_(o.r_) { o.r_ = Raw(); }
  Slot& operator=(const Slot& o);
  Slot& operator=(Slot&& o) noexcept;
  ~Slot();
  const Raw& raw() const { return r_; }

 private:
  Raw r_;
};

struct Node {
  Region* region = nullptr;  // the group it was created in; never changes
  Node* next = nullptr;      // next member of its root group
  bool isHash = false;
};

struct ArrayNode final : Node {
  const Class* cls = nullptr;
  std::vector<Slot> items;
};

struct HashNode final : Node {
  uint16_t flags = HASH_DEFAULT_FLAGS;
  bool hasDefault = false;
  Slot defaultValue;
  std::vector<std::pair<Slot, Slot>> pairs;  // positional order
  std::vector<uint32_t> index;               // key order, with HASH_KEEPORDER only
};

// Containers are created as members of a group: a fresh one (with one reference, owned by
// the caller) or, while a single thread builds it, an existing one.
Region* regionNew();
ArrayNode* newArrayNode(Region* r);
HashNode* newHashNode(Region* r);
void regionAcquire(Region* r);
void regionRelease(Region* r);
// Puts the groups of both containers into one; the caller holds handles to both.
void regionJoin(Node* a, Node* b);
// Containers alive in the process (lets tests prove that cycles are freed).
size_t liveContainers();

// Reference counts of the parts a slot holds (everything but containers).
void retainInner(const Raw& r);
void releaseInner(Raw& r);

// Hash internals (hash.cc).
bool validKey(const Raw& k);
int compareKeys(const Raw& a, const Raw& b, uint16_t flags);
// Restores key order (and drops earlier duplicates of a key) after pairs were appended
// without regard to it; quick when they already are in order.
void hashReorder(HashNode* h);

struct Access {
  static const Raw& raw(const Value& v) { return v.r_; }
  // A new handle on what `r` refers to (counts it).
  static Value fromRaw(const Raw& r);
  // A handle that takes over one reference the caller holds.
  static Value adopt(const Raw& r) {
    Value v;
    v.r_ = r;
    return v;
  }
  static Value adoptNode(Node* n);
  static Value fromNode(Node* n);
  static Value stringOwned(Str* s, bool memo = false);
  static const Symbol* newSymbol(std::string name, bool interned) {
    return new Symbol(std::move(name), interned);
  }
  static std::atomic<size_t>& symbolRefs(const Symbol* s) { return s->refs_; }
};

// A symbol value for an already normalised name: the table's entry, added when missing; a
// private symbol when the table is full.
Value symbolValue(std::string_view normalized);

// Stores v into a slot of `holder`, joining groups first when v is a container.
void storeInto(Node* holder, Slot& slot, const Value& v);

}  // namespace zr::serial::detail
