// The process-wide registry of procedures that clients may call by name.
//
// A procedure takes the call's arguments and either returns a value, returns nothing, or
// fails. Failing is an ordinary result (ProcOutcome::fail), not an exception: it carries a
// code and a text of the procedure's choosing for the server's own records, and the caller
// (the connection worker) answers the client with its one documented failure code and goes
// on serving.
//
// Names are kept in upper case. A requested name is normalised before the lookup: ASCII
// letters become upper case, the name ends at its first space, tab or zero byte, and only
// its first 63 characters count (symbolNormalize).
//
// Threads: registering, removing and looking up are safe from any thread at any time. A
// procedure may run on several threads at once (one per connection), so the callable must
// be safe to call concurrently. Removing a procedure while it runs is safe: a lookup hands
// out a shared reference that keeps the callable alive until the call returns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "serial/value.h"

namespace zr::serial {

// Why a procedure failed: a code and a text of its own choosing.
struct ProcFailure {
  int32_t code = 0;
  std::string description;
};

// What a procedure call came to: a value, nothing, or a failure.
class ProcOutcome {
 public:
  // Returned nothing (the caller sees nil).
  ProcOutcome() = default;
  // Returned v. Implicit, so that a procedure can `return Value::string(...)`.
  ProcOutcome(Value v) : value_(std::move(v)), returned_(true) {}

  static ProcOutcome fail(int32_t code, std::string description) {
    ProcOutcome o;
    o.failure_ = ProcFailure{code, std::move(description)};
    return o;
  }

  bool failed() const { return failure_.has_value(); }
  // True when a value was returned (nil included); false for nothing or a failure.
  bool returned() const { return returned_; }
  // The returned value; nil when nothing was returned or the call failed.
  const Value& value() const { return value_; }
  Value& value() { return value_; }
  const ProcFailure* failure() const { return failure_ ? &*failure_ : nullptr; }

 private:
  Value value_;
  bool returned_ = false;
  std::optional<ProcFailure> failure_;
};

using Procedure = std::function<ProcOutcome(std::span<Value> args)>;
using ProcedureRef = std::shared_ptr<const Procedure>;

// Registers fn under the normalised name, replacing an entry of the same name. False (and
// nothing registered) when the name normalises to nothing or fn is empty.
bool procRegister(std::string_view name, Procedure fn);
// Removes the entry of the normalised name; false when there was none.
bool procUnregister(std::string_view name);
// The procedure registered under the normalised name, or null.
ProcedureRef procFind(std::string_view name);
// The registered names, sorted.
std::vector<std::string> procNames();

// Calls a procedure reference as gates receive it: a symbol names a registered procedure
// (looked up now), a code block is run and its value returned. Anything else, or a symbol
// that names nothing registered, fails with PROC_NOT_CALLABLE.
inline constexpr int32_t PROC_NOT_CALLABLE = 1;
ProcOutcome procInvoke(const Value& ref, std::span<Value> args);

}  // namespace zr::serial
