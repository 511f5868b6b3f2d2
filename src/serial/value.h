// Value: the dynamically typed value that procedure calls exchange.
//
// Scalars (nil, logical, integer, double, date, timestamp) live inside the Value itself.
// Strings are immutable byte buffers shared between copies. Arrays, objects and hashes are
// containers held by reference: copying a Value copies the reference, so two places can
// hold the same container and a container can hold itself.
//
// Ownership of containers (why cycles cannot leak)
// ------------------------------------------------
// Every container belongs to a group. A new container starts a group of its own; storing a
// container into another one (as an element, a hash value or a hash's default value) joins
// their two groups into one. References from one container to another are therefore always
// references inside one group and are not counted; only Value handles held outside the
// containers are counted, on the group. When the last handle to any member of a group goes
// away the group frees all of its members at once, so a cycle is freed like anything else
// and freeing never recurses, however deep the structure. The price: a container taken out
// of a structure lives on until its whole group is released. Values here are short-lived
// (a call's arguments and result), so this costs nothing in practice.
//
// Groups join by union by size: a joined group points to its new root, and a handle counts
// on the group its container was created in, which keeps its chain of roots alive. The
// reader builds a whole received value inside a single group.
//
// Threads: copying and destroying handles is safe from any thread, also for handles into
// the same structure. Reading one structure from several threads at once is safe. Changing
// a container (get() on a hash with HASH_AUTOADD_READ changes it too) needs that no other
// thread uses that container meanwhile, as with standard containers. Opaque pointers and code blocks are not looked into: a cycle that runs
// through one of them is not seen.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zr::serial {

enum class Kind : uint8_t {
  Nil,
  Logical,
  Integer,    // signed 64-bit with a display width
  Double,     // IEEE double with a display width and a count of decimals
  Date,       // Julian day number; 0 is the empty date
  Timestamp,  // day number and milliseconds since midnight
  String,     // any bytes; may carry a memo mark
  Symbol,     // a procedure name
  Array,
  Object,  // an array that carries a class
  Hash,
  Pointer,  // opaque pointer; has no byte form (written as nil)
  Block,    // callable code; has no byte form (written as nil)
};

// Hash flags.
inline constexpr uint16_t HASH_AUTOADD_READ = 0x01;    // reading a missing key adds it
inline constexpr uint16_t HASH_AUTOADD_ASSIGN = 0x02;  // assigning to a missing key adds it
inline constexpr uint16_t HASH_RESORT = 0x08;          // kept clear: pairs are re-sorted at once
inline constexpr uint16_t HASH_IGNORECASE = 0x10;      // string keys compare without letter case
inline constexpr uint16_t HASH_BINARY = 0x20;          // string keys compare as raw bytes
inline constexpr uint16_t HASH_KEEPORDER = 0x40;       // positions follow insertion order
inline constexpr uint16_t HASH_DEFAULT_FLAGS = HASH_AUTOADD_ASSIGN | HASH_BINARY;

// Display widths run from 1 to 99; anything else asks for the default width.
int defaultWidth(int64_t v);
int defaultWidth(double v);

// A class of objects, named by the class name and the name of the procedure that creates
// its objects. Registered classes live as long as the process.
struct Class {
  std::string name;
  std::string creator;
};

class Value;
class Symbol;
using Function = std::function<Value(std::span<Value> args)>;

namespace detail {
struct Str;
struct Node;
struct Box;
struct Access;
// The in-place representation shared by handles and container slots.
struct Raw {
  union {
    int64_t i;
    double d;
    struct {
      int32_t day;
      int32_t ms;
    } ts;
    Str* s;  // null for the empty string
    const Symbol* sym;
    Node* node;
    Box* box;
  };
  Kind kind = Kind::Nil;
  uint8_t width = 0;
  uint8_t decimals = 0;
  bool memo = false;
  Raw() : i(0) {}
};
}  // namespace detail

// A procedure name: ASCII upper case, at most 63 characters. Names kept in the process-wide
// table (see symbols.h) live as long as the process and are unique there; a name made while
// the table is full is private to the values that hold it.
class Symbol {
 public:
  const std::string& name() const { return name_; }
  bool interned() const { return interned_; }

 private:
  friend struct detail::Access;
  Symbol(std::string name, bool interned) : name_(std::move(name)), interned_(interned) {}
  std::string name_;
  bool interned_;
  mutable std::atomic<size_t> refs_{1};
};

class Value {
 public:
  Value() = default;  // nil
  Value(const Value& o);
  Value(Value&& o) noexcept : r_(o.r_) { o.r_ = detail::Raw(); }
  Value& operator=(const Value& o);
  Value& operator=(Value&& o) noexcept;
  ~Value();

  // --- Construction -----------------------------------------------------------------
  static Value nil() { return Value(); }
  static Value logical(bool b);
  static Value integer(int64_t v, int width = 0);
  // decimals < 0 takes the calling thread's decimals setting.
  static Value number(double v, int width = 0, int decimals = -1);
  static Value date(int32_t julianDay);
  static Value timestamp(int32_t julianDay, int32_t msOfDay);
  static Value string(std::string_view bytes, bool memo = false);
  // The name is normalised as symbolNormalize does and kept in the process-wide table.
  static Value symbol(std::string_view name);
  static Value array(std::initializer_list<Value> items = {});
  static Value array(std::span<const Value> items);
  static Value object(const Class* cls, std::initializer_list<Value> items = {});
  // A new hash (flags HASH_DEFAULT_FLAGS) with these pairs put in order.
  static Value hash(std::initializer_list<std::pair<Value, Value>> pairs = {});
  // typeTag tells kinds of pointers apart (the address of any object of the owner's).
  static Value pointer(std::shared_ptr<void> target, const void* typeTag);
  static Value block(Function fn);

  // --- Kind and scalars -------------------------------------------------------------
  Kind kind() const;
  bool isNil() const { return r_.kind == Kind::Nil; }
  bool isLogical() const { return r_.kind == Kind::Logical; }
  bool isNumber() const { return r_.kind == Kind::Integer || r_.kind == Kind::Double; }
  bool isString() const { return r_.kind == Kind::String; }
  bool isArray() const { return r_.kind == Kind::Array; }  // objects too
  bool isHash() const { return r_.kind == Kind::Hash; }

  bool asLogical() const { return r_.kind == Kind::Logical && r_.i != 0; }
  // Numbers convert (a double truncates toward zero, saturating); anything else is 0.
  int64_t asInteger() const;
  double asDouble() const;
  int32_t julianDay() const;  // dates and timestamps; else 0
  int32_t msOfDay() const;    // timestamps; else 0
  int width() const { return isNumber() ? r_.width : 0; }
  int decimals() const { return r_.kind == Kind::Double ? r_.decimals : 0; }
  // The bytes of a string (valid while this value lives); "" for anything else.
  std::string_view asString() const;
  bool isMemo() const { return r_.kind == Kind::String && r_.memo; }
  const Symbol* asSymbol() const { return r_.kind == Kind::Symbol ? r_.sym : nullptr; }
  std::shared_ptr<void> pointerTarget() const;
  const void* pointerType() const;
  template <class T>
  std::shared_ptr<T> asPointer(const void* typeTag) const {
    return pointerType() == typeTag ? std::static_pointer_cast<T>(pointerTarget()) : nullptr;
  }
  // Runs a code block; nil for anything else.
  Value call(std::span<Value> args) const;

  // --- Arrays and objects -----------------------------------------------------------
  // Elements of an array, pairs of a hash, bytes of a string; 0 for anything else.
  size_t size() const;
  Value at(size_t i) const;  // nil when out of range or not an array
  bool set(size_t i, const Value& v);
  bool append(const Value& v);
  bool resize(size_t n);  // new elements are nil
  const Class* objectClass() const;
  bool setObjectClass(const Class* cls);  // null makes it a plain array again

  // --- Hashes -----------------------------------------------------------------------
  // Keys are numbers, dates, timestamps, strings or pointers.
  std::optional<Value> find(const Value& key) const;
  // The key's value; when missing, the default value (added under the key first if the
  // hash has HASH_AUTOADD_READ), or nil.
  Value get(const Value& key);
  // Replaces the key's value; a missing key is added only with HASH_AUTOADD_ASSIGN.
  bool put(const Value& key, const Value& v);
  bool erase(const Value& key);
  // By position: insertion order with HASH_KEEPORDER, key order otherwise.
  Value keyAt(size_t i) const;
  Value valueAt(size_t i) const;
  uint16_t hashFlags() const;
  bool setHashFlags(uint16_t flags);
  std::optional<Value> hashDefault() const;
  bool setHashDefault(const Value& v);
  bool clearHashDefault();

  // --- Comparison -------------------------------------------------------------------
  // Structural equality: same kinds, values, widths and decimals (doubles bit for bit),
  // containers with equal contents, classes, flags and defaults; cycles compare as equal
  // when they unfold alike. The memo mark is not compared (the byte form drops it).
  friend bool operator==(const Value& a, const Value& b);
  // Whether both hold the very same container, string buffer, pointer or block.
  bool sameAs(const Value& o) const;

 private:
  friend struct detail::Access;
  detail::Raw r_;
};

// A readable rendering for diagnostics; deep or cyclic parts are abbreviated.
std::string debugString(const Value& v);

}  // namespace zr::serial
