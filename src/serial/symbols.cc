// Symbol table and class registry.
#include "serial/symbols.h"

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "serial/detail.h"

namespace zr::serial {

namespace {

// Both registries share one reader-writer lock: lookups take it shared, additions exclusive.
struct Tables {
  std::shared_mutex mutex;
  // std::less<> lets find take a string_view without building a std::string.
  std::map<std::string, const Symbol*, std::less<>> symbols;
  // class name -> creating procedure -> class
  std::map<std::string, std::map<std::string, std::unique_ptr<Class>, std::less<>>, std::less<>>
      classes;
};

// Entries are never removed and live as long as the process.
Tables& tables() {
  // Allocated once and never deleted, so returned pointers stay valid for the rest of the process,
  // exit included.
  static Tables* t = new Tables();
  return *t;
}

}  // namespace

std::string symbolNormalize(std::string_view name) {
  std::string out;
  for (char c : name) {
    // The size check runs before the push, so at most kSymbolMaxLength characters are kept; only a
    // to z change case. Example: "sum x" gives "SUM".
    if (c == ' ' || c == '\t' || c == '\0' || out.size() == kSymbolMaxLength) break;
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

const Symbol* symbolFind(std::string_view normalized) {
  Tables& t = tables();
  std::shared_lock lock(t.mutex);
  auto it = t.symbols.find(normalized);
  return it == t.symbols.end() ? nullptr : it->second;
}

// Searches again under the exclusive lock because another thread may add the name between the two
// locks; without that the name could get two entries.
static const Symbol* internNormalized(std::string_view normalized) {
  if (const Symbol* s = symbolFind(normalized)) return s;
  Tables& t = tables();
  std::unique_lock lock(t.mutex);
  auto it = t.symbols.find(normalized);
  if (it != t.symbols.end()) return it->second;
  if (t.symbols.size() >= kMaxSymbols) return nullptr;
  std::string key(normalized);
  const Symbol* s = detail::Access::newSymbol(key, true);
  t.symbols.emplace(std::move(key), s);
  return s;
}

const Symbol* symbolIntern(std::string_view name) {
  return internNormalized(symbolNormalize(name));
}

size_t symbolCount() {
  Tables& t = tables();
  std::shared_lock lock(t.mutex);
  return t.symbols.size();
}

Value detail::symbolValue(std::string_view normalized) {
  Raw r;
  r.kind = Kind::Symbol;
  r.sym = internNormalized(normalized);
  // With the table full, the value gets a symbol of its own outside the table, counted per
  // reference and deleted with its last holder.
  if (!r.sym) r.sym = Access::newSymbol(std::string(normalized), false);
  return Access::adopt(r);
}

const Class* classRegister(std::string_view name, std::string_view creator) {
  if (name.empty() || creator.empty() || name.find('\0') != std::string_view::npos ||
      creator.find('\0') != std::string_view::npos) {
    return nullptr;
  }
  Tables& t = tables();
  std::unique_lock lock(t.mutex);
  // operator[] creates the inner map for a new name; creators are matched exactly, without
  // normalising.
  auto& byCreator = t.classes[std::string(name)];
  auto it = byCreator.find(creator);
  if (it == byCreator.end()) {
    auto cls = std::make_unique<Class>(Class{std::string(name), std::string(creator)});
    it = byCreator.emplace(std::string(creator), std::move(cls)).first;
  }
  return it->second.get();
}

const Class* classFind(std::string_view name, std::string_view creator) {
  Tables& t = tables();
  std::shared_lock lock(t.mutex);
  auto byName = t.classes.find(name);
  if (byName == t.classes.end()) return nullptr;
  auto it = byName->second.find(creator);
  if (it != byName->second.end()) return it->second.get();
  return nullptr;
}

}  // namespace zr::serial
