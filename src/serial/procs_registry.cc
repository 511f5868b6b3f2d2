// The process-wide procedure registry.
#include "serial/procs_registry.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "serial/symbols.h"

namespace zr::serial {

namespace {

// Lookups take the shared lock and may run together; registering and removing take it exclusively.
struct Registry {
  std::shared_mutex mutex;
  // Keyed by normalised name. Map order makes procNames come out sorted.
  std::map<std::string, ProcedureRef, std::less<>> procs;
};

// Never destroyed: detached worker threads may still look procedures up while the process
// ends.
Registry& registry() {
  // Function-local static initialisation runs once, even when several threads call registry()
  // first at the same moment.
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

bool procRegister(std::string_view name, Procedure fn) {
  // Normalising first means a name such as " X" becomes empty and is refused.
  std::string key = symbolNormalize(name);
  if (key.empty() || !fn) return false;
  // Held through a shared pointer so that a lookup's copy keeps the callable alive after removal
  // or replacement.
  auto ref = std::make_shared<const Procedure>(std::move(fn));
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  r.procs.insert_or_assign(std::move(key), std::move(ref));
  return true;
}

bool procUnregister(std::string_view name) {
  std::string key = symbolNormalize(name);
  Registry& r = registry();
  // Declared before the lock, so it is destroyed after the lock is released.
  ProcedureRef dropped;  // released outside the lock: its callable may hold anything
  std::unique_lock lock(r.mutex);
  auto it = r.procs.find(key);
  if (it == r.procs.end()) return false;
  dropped = std::move(it->second);
  r.procs.erase(it);
  return true;
}

ProcedureRef procFind(std::string_view name) {
  std::string key = symbolNormalize(name);
  if (key.empty()) return nullptr;
  Registry& r = registry();
  std::shared_lock lock(r.mutex);
  auto it = r.procs.find(key);
  // The shared pointer is copied while the lock is held; the caller then owns its own reference.
  return it == r.procs.end() ? nullptr : it->second;
}

std::vector<std::string> procNames() {
  Registry& r = registry();
  std::shared_lock lock(r.mutex);
  std::vector<std::string> names;
  names.reserve(r.procs.size());
  for (const auto& [name, fn] : r.procs) names.push_back(name);
  return names;
}

ProcOutcome procInvoke(const Value& ref, std::span<Value> args) {
  if (const Symbol* sym = ref.asSymbol()) {
    // procFind has released its lock before the call, so a procedure may itself register or remove
    // entries.
    if (ProcedureRef fn = procFind(sym->name())) return (*fn)(args);
    return ProcOutcome::fail(PROC_NOT_CALLABLE, "no procedure " + sym->name());
  }
  if (ref.kind() == Kind::Block) return ref.call(args);
  return ProcOutcome::fail(PROC_NOT_CALLABLE, "not a procedure reference");
}

}  // namespace zr::serial
