// Value handles: construction, reference counting, scalar access and arrays.
#include "serial/value.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "runtime/runtime.h"
#include "serial/detail.h"
#include "serial/symbols.h"

namespace zr::serial {

using detail::Access;
using detail::ArrayNode;
using detail::HashNode;
using detail::Raw;

namespace detail {

// Header, bytes and one extra 0 byte share a single allocation, so the data also reads as a C
// string.
Str* strAlloc(size_t size) {
  void* mem = ::operator new(sizeof(Str) + size + 1);
  Str* s = new (mem) Str();
  s->size = size;
  s->data()[size] = 0;
  return s;
}

// Only the thread that drops the last reference destroys the header and frees the block; acq_rel
// orders other holders' earlier use before the free.
static void strRelease(Str* s) {
  if (s && s->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    s->~Str();
    ::operator delete(s);
  }
}

// Counts only what lives outside Raw: an empty string has no Str to count, table symbols are
// skipped since the table keeps them for the process, and containers are counted by region
// elsewhere.
void retainInner(const Raw& r) {
  switch (r.kind) {
    case Kind::String:
      if (r.s) r.s->refs.fetch_add(1, std::memory_order_relaxed);
      break;
    case Kind::Symbol:
      if (!r.sym->interned()) Access::symbolRefs(r.sym).fetch_add(1, std::memory_order_relaxed);
      break;
    case Kind::Pointer:
    case Kind::Block: r.box->refs.fetch_add(1, std::memory_order_relaxed); break;
    default: break;
  }
}

// Resetting to nil means a second release finds nothing to drop.
void releaseInner(Raw& r) {
  switch (r.kind) {
    case Kind::String: strRelease(r.s); break;
    case Kind::Symbol:
      if (!r.sym->interned() &&
          Access::symbolRefs(r.sym).fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete r.sym;
      }
      break;
    case Kind::Pointer:
    case Kind::Block:
      if (r.box->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete r.box;
      break;
    default: break;
  }
  r = Raw();
}

static bool isContainer(const Raw& r) { return r.kind == Kind::Array || r.kind == Kind::Hash; }

// A container handle holds a reference to its node's region, not to the node.
static void retainFull(const Raw& r) {
  if (isContainer(r)) {
    regionAcquire(r.node->region);
  } else {
    retainInner(r);
  }
}

static void releaseFull(Raw& r) {
  if (isContainer(r)) {
    regionRelease(r.node->region);
    r = Raw();
  } else {
    releaseInner(r);
  }
}

// A Slot is storage inside a container and holds only inner references; a stored container is tied
// to its holder by storeInto joining regions.
Slot::Slot(const Raw& r) : r_(r) { retainInner(r_); }

// Retain first, then release, so a string or box that both slots name never drops to zero in
// between.
Slot& Slot::operator=(const Slot& o) {
  if (this != &o) {
    retainInner(o.r_);
    releaseInner(r_);
    r_ = o.r_;
  }
  return *this;
}

Slot& Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    releaseInner(r_);
    r_ = o.r_;
    o.r_ = Raw();
  }
  return *this;
}

Slot::~Slot() { releaseInner(r_); }

Value Access::fromRaw(const Raw& r) {
  retainFull(r);
  return adopt(r);
}

// Adds no reference: the caller's region reference becomes the handle's; fromNode adds one first.
Value Access::adoptNode(Node* n) {
  Raw r;
  r.kind = n->isHash ? Kind::Hash : Kind::Array;
  r.node = n;
  return adopt(r);
}

Value Access::fromNode(Node* n) {
  regionAcquire(n->region);
  return adoptNode(n);
}

Value Access::stringOwned(Str* s, bool memo) {
  Raw r;
  r.kind = Kind::String;
  r.s = s;
  r.memo = memo;
  return adopt(r);
}

// The slot keeps no count of a container, so the stored container's region is joined with the
// holder's before the store.
void storeInto(Node* holder, Slot& slot, const Value& v) {
  const Raw& r = Access::raw(v);
  if (isContainer(r)) regionJoin(holder, r.node);
  slot = Slot(r);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------

int defaultWidth(int64_t v) { return v >= -999999999LL && v <= 9999999999LL ? 10 : 20; }
// Width 10 covers -999999999 to 9999999999, else 20; 10000000000.0 gets 20.
int defaultWidth(double v) { return v >= -999999999.0 && v <= 9999999999.0 ? 10 : 20; }

Value::Value(const Value& o) : r_(o.r_) { detail::retainFull(r_); }

Value& Value::operator=(const Value& o) {
  if (this != &o) {
    detail::retainFull(o.r_);
    detail::releaseFull(r_);
    r_ = o.r_;
  }
  return *this;
}

// o is left nil, so its destructor releases nothing.
Value& Value::operator=(Value&& o) noexcept {
  if (this != &o) {
    detail::releaseFull(r_);
    r_ = o.r_;
    o.r_ = Raw();
  }
  return *this;
}

Value::~Value() { detail::releaseFull(r_); }

Value Value::logical(bool b) {
  Raw r;
  r.kind = Kind::Logical;
  r.i = b ? 1 : 0;
  return Access::adopt(r);
}

Value Value::integer(int64_t v, int width) {
  Raw r;
  r.kind = Kind::Integer;
  r.i = v;
  // Widths outside 1 to 99 fall back to defaultWidth: integer(5, 0) gets 10, integer(10000000000,
  // 0) gets 20.
  r.width = static_cast<uint8_t>(width >= 1 && width <= 99 ? width : defaultWidth(v));
  return Access::adopt(r);
}

Value Value::number(double v, int width, int decimals) {
  Raw r;
  r.kind = Kind::Double;
  r.d = v;
  r.width = static_cast<uint8_t>(width >= 1 && width <= 99 ? width : defaultWidth(v));
  // A negative count takes the thread's default; the result is clamped to one byte, so 300 becomes
  // 255.
  if (decimals < 0) decimals = runtime::threadSettings().decimals;
  r.decimals = static_cast<uint8_t>(decimals > 255 ? 255 : decimals < 0 ? 0 : decimals);
  return Access::adopt(r);
}

Value Value::date(int32_t julianDay) {
  Raw r;
  r.kind = Kind::Date;
  r.ts.day = julianDay;
  r.ts.ms = 0;
  return Access::adopt(r);
}

Value Value::timestamp(int32_t julianDay, int32_t msOfDay) {
  Raw r;
  r.kind = Kind::Timestamp;
  r.ts.day = julianDay;
  r.ts.ms = msOfDay;
  return Access::adopt(r);
}

Value Value::string(std::string_view bytes, bool memo) {
  detail::Str* s = nullptr;
  // An empty string allocates nothing and keeps a null Str, which size and asString treat as
  // empty.
  if (!bytes.empty()) {
    s = detail::strAlloc(bytes.size());
    std::memcpy(s->data(), bytes.data(), bytes.size());
  }
  return Access::stringOwned(s, memo);
}

Value Value::symbol(std::string_view name) { return detail::symbolValue(symbolNormalize(name)); }

Value Value::array(std::initializer_list<Value> items) {
  return array(std::span<const Value>(items.begin(), items.size()));
}

Value Value::array(std::span<const Value> items) {
  // adoptNode adds no reference, so the new region's initial one becomes the handle's.
  ArrayNode* a = detail::newArrayNode(detail::regionNew());
  Value v = Access::adoptNode(a);
  a->items.reserve(items.size());
  // Going through append joins contained arrays and hashes to this region.
  for (const Value& item : items) v.append(item);
  return v;
}

Value Value::object(const Class* cls, std::initializer_list<Value> items) {
  Value v = array(items);
  // An object is an array with a class set; kind reports Object for it.
  v.setObjectClass(cls);
  return v;
}

Value Value::hash(std::initializer_list<std::pair<Value, Value>> pairs) {
  HashNode* h = detail::newHashNode(detail::regionNew());
  Value v = Access::adoptNode(h);
  for (const auto& [k, val] : pairs) v.put(k, val);
  return v;
}

Value Value::pointer(std::shared_ptr<void> target, const void* typeTag) {
  auto* box = new detail::PointerBox();
  box->target = std::move(target);
  box->type = typeTag;
  Raw r;
  r.kind = Kind::Pointer;
  r.box = box;
  return Access::adopt(r);
}

Value Value::block(Function fn) {
  auto* box = new detail::BlockBox();
  box->fn = std::move(fn);
  Raw r;
  r.kind = Kind::Block;
  r.box = box;
  return Access::adopt(r);
}

Kind Value::kind() const {
  if (r_.kind == Kind::Array && static_cast<const ArrayNode*>(r_.node)->cls) return Kind::Object;
  return r_.kind;
}

int64_t Value::asInteger() const {
  if (r_.kind == Kind::Integer) return r_.i;
  // NaN and non-numbers give 0; doubles past the int64 range saturate, so 1e300 gives the maximum,
  // and others truncate toward zero, so -2.7 gives -2.
  if (r_.kind != Kind::Double || std::isnan(r_.d)) return 0;
  if (r_.d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (r_.d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r_.d);
}

double Value::asDouble() const {
  if (r_.kind == Kind::Double) return r_.d;
  if (r_.kind == Kind::Integer) return static_cast<double>(r_.i);
  return 0.0;
}

int32_t Value::julianDay() const {
  return r_.kind == Kind::Date || r_.kind == Kind::Timestamp ? r_.ts.day : 0;
}

int32_t Value::msOfDay() const { return r_.kind == Kind::Timestamp ? r_.ts.ms : 0; }

std::string_view Value::asString() const {
  return r_.kind == Kind::String ? detail::strView(r_.s) : std::string_view();
}

std::shared_ptr<void> Value::pointerTarget() const {
  return r_.kind == Kind::Pointer ? static_cast<detail::PointerBox*>(r_.box)->target : nullptr;
}

const void* Value::pointerType() const {
  return r_.kind == Kind::Pointer ? static_cast<detail::PointerBox*>(r_.box)->type : nullptr;
}

// A non-block or a block with an empty function returns nil.
Value Value::call(std::span<Value> args) const {
  if (r_.kind != Kind::Block) return Value();
  const Function& fn = static_cast<detail::BlockBox*>(r_.box)->fn;
  return fn ? fn(args) : Value();
}

size_t Value::size() const {
  switch (r_.kind) {
    case Kind::Array: return static_cast<const ArrayNode*>(r_.node)->items.size();
    case Kind::Hash: return static_cast<const HashNode*>(r_.node)->pairs.size();
    case Kind::String: return r_.s ? r_.s->size : 0;
    default: return 0;
  }
}

Value Value::at(size_t i) const {
  if (r_.kind != Kind::Array) return Value();
  const auto& items = static_cast<const ArrayNode*>(r_.node)->items;
  // Out of range gives nil; fromRaw adds the reference the returned handle owns.
  return i < items.size() ? Access::fromRaw(items[i].raw()) : Value();
}

bool Value::set(size_t i, const Value& v) {
  if (r_.kind != Kind::Array) return false;
  auto* a = static_cast<ArrayNode*>(r_.node);
  // An index at or past the end is refused rather than grown into; append grows.
  if (i >= a->items.size()) return false;
  detail::storeInto(a, a->items[i], v);
  return true;
}

bool Value::append(const Value& v) {
  if (r_.kind != Kind::Array) return false;
  auto* a = static_cast<ArrayNode*>(r_.node);
  a->items.emplace_back();
  detail::storeInto(a, a->items.back(), v);
  return true;
}

bool Value::resize(size_t n) {
  if (r_.kind != Kind::Array) return false;
  // Growing adds nil slots; shrinking destroys the dropped slots.
  static_cast<ArrayNode*>(r_.node)->items.resize(n);
  return true;
}

const Class* Value::objectClass() const {
  return r_.kind == Kind::Array ? static_cast<const ArrayNode*>(r_.node)->cls : nullptr;
}

bool Value::setObjectClass(const Class* cls) {
  if (r_.kind != Kind::Array) return false;
  static_cast<ArrayNode*>(r_.node)->cls = cls;
  return true;
}

// Identity, not equality: numbers, dates, logicals and nil are never the same even when equal,
// while two empty strings are, both holding a null Str.
bool Value::sameAs(const Value& o) const {
  if (r_.kind != o.r_.kind) return false;
  switch (r_.kind) {
    case Kind::Array:
    case Kind::Hash: return r_.node == o.r_.node;
    case Kind::String: return r_.s == o.r_.s;
    case Kind::Symbol: return r_.sym == o.r_.sym;
    case Kind::Pointer:
    case Kind::Block: return r_.box == o.r_.box;
    default: return false;
  }
}

}  // namespace zr::serial
