// Structural equality and the diagnostic rendering of values.
#include <cstring>
#include <set>
#include <utility>

#include "serial/detail.h"

namespace zr::serial {

using detail::ArrayNode;
using detail::HashNode;
using detail::Raw;

namespace {

uint64_t bitsOf(double d) {
  uint64_t u;
  std::memcpy(&u, &d, sizeof u);
  return u;
}

bool sameScalar(const Raw& x, const Raw& y) {
  switch (x.kind) {
    case Kind::Nil: return true;
    case Kind::Logical: return x.i == y.i;
    case Kind::Integer: return x.i == y.i && x.width == y.width;
    case Kind::Double:
      return bitsOf(x.d) == bitsOf(y.d) && x.width == y.width && x.decimals == y.decimals;
    case Kind::Date: return x.ts.day == y.ts.day;
    case Kind::Timestamp: return x.ts.day == y.ts.day && x.ts.ms == y.ts.ms;
    case Kind::String: return detail::strView(x.s) == detail::strView(y.s);
    case Kind::Symbol: return x.sym->name() == y.sym->name();
    case Kind::Pointer: {
      auto* px = static_cast<const detail::PointerBox*>(x.box);
      auto* py = static_cast<const detail::PointerBox*>(y.box);
      return px->target == py->target && px->type == py->type;
    }
    case Kind::Block: return x.box == y.box;
    default: return false;
  }
}

}  // namespace

// Walks both values side by side with a work list (no recursion, so depth does not matter);
// a pair of containers already being compared is taken as equal, which makes cycles that
// unfold alike compare equal.
bool operator==(const Value& a, const Value& b) {
  // Pairs of raws still to compare, taken from the back, so the walk goes depth first without
  // recursion.
  std::vector<std::pair<const Raw*, const Raw*>> work{{&a.r_, &b.r_}};
  // Node pairs already entered. A failed insert means this pair has been compared or is being
  // compared. Skipping it is sound: if it had differed, the function would already have returned
  // false.
  std::set<std::pair<const detail::Node*, const detail::Node*>> seen;
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    if (x->kind != y->kind) return false;
    if (x->kind == Kind::Array) {
      // A node compared with itself is equal without looking inside, which also makes comparing a
      // structure with itself cheap.
      if (x->node == y->node || !seen.insert({x->node, y->node}).second) continue;
      auto* ax = static_cast<const ArrayNode*>(x->node);
      auto* ay = static_cast<const ArrayNode*>(y->node);
      // Classes compare by pointer, so an object and a plain array (null class) differ even with
      // equal elements.
      if (ax->cls != ay->cls || ax->items.size() != ay->items.size()) return false;
      for (size_t i = 0; i < ax->items.size(); ++i) {
        work.emplace_back(&ax->items[i].raw(), &ay->items[i].raw());
      }
    } else if (x->kind == Kind::Hash) {
      if (x->node == y->node || !seen.insert({x->node, y->node}).second) continue;
      auto* hx = static_cast<const HashNode*>(x->node);
      auto* hy = static_cast<const HashNode*>(y->node);
      // Flags, default presence and pair count must match before any pair is looked at. Pairs are
      // then compared by position, so equal pairs held in different positions make the hashes
      // unequal.
      if (hx->flags != hy->flags || hx->hasDefault != hy->hasDefault ||
          hx->pairs.size() != hy->pairs.size()) {
        return false;
      }
      // The default is compared only when both hashes have one; a nil default still differs from
      // having no default.
      if (hx->hasDefault) work.emplace_back(&hx->defaultValue.raw(), &hy->defaultValue.raw());
      for (size_t i = 0; i < hx->pairs.size(); ++i) {
        work.emplace_back(&hx->pairs[i].first.raw(), &hy->pairs[i].first.raw());
        work.emplace_back(&hx->pairs[i].second.raw(), &hy->pairs[i].second.raw());
      }
    } else if (!sameScalar(*x, *y)) {
      return false;
    }
  }
  return true;
}

namespace {

// Limits for render: at most kDebugDepth nested containers on one path and kDebugItems entries
// printed per container.
constexpr int kDebugDepth = 16;
constexpr size_t kDebugItems = 32;

// path holds the containers open from the root down to this one, and the depth limit bounds the
// recursion. Containers are matched by node, so the same container reached through two branches
// without a cycle is printed in full each time.
void render(const Raw& r, std::string& out, std::vector<const detail::Node*>& path) {
  switch (r.kind) {
    case Kind::Nil: out += "NIL"; return;
    case Kind::Logical: out += r.i ? ".T." : ".F."; return;
    case Kind::Integer: out += std::to_string(r.i) + "/w" + std::to_string(r.width); return;
    case Kind::Double:
      out +=
          std::to_string(r.d) + "/w" + std::to_string(r.width) + "." + std::to_string(r.decimals);
      return;
    case Kind::Date: out += "D" + std::to_string(r.ts.day); return;
    case Kind::Timestamp:
      out += "T" + std::to_string(r.ts.day) + "+" + std::to_string(r.ts.ms) + "ms";
      return;
    case Kind::String: {
      out += '"';
      for (unsigned char c : detail::strView(r.s)) {
        // Printable ASCII other than the quote and the backslash is copied as is. Every other byte
        // becomes \x and two upper-case hex digits, e.g. byte 10 gives \x0A and '"' gives \x22.
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
          out += static_cast<char>(c);
        } else {
          static const char* hex = "0123456789ABCDEF";
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        }
      }
      out += '"';
      if (r.memo) out += "(memo)";
      return;
    }
    case Kind::Symbol: out += "@" + r.sym->name(); return;
    case Kind::Pointer: out += "<pointer>"; return;
    case Kind::Block: out += "<block>"; return;
    default: break;
  }
  // A node already on the path is an ancestor, so following it would loop.
  for (const detail::Node* n : path) {
    if (n == r.node) {
      out += "<cycle>";
      return;
    }
  }
  // Checked after the cycle test, so a cycle deeper than the limit still shows as <cycle>.
  if (path.size() >= kDebugDepth) {
    out += "...";
    return;
  }
  path.push_back(r.node);
  if (r.kind == Kind::Array) {
    auto* a = static_cast<const ArrayNode*>(r.node);
    if (a->cls) out += a->cls->name + ":";
    out += "{";
    for (size_t i = 0; i < a->items.size(); ++i) {
      if (i) out += ", ";
      // The separator is already written when the cut happens, e.g. 40 items print the first 32
      // and then ", ... (40 items)".
      if (i == kDebugItems) {
        out += "... (" + std::to_string(a->items.size()) + " items)";
        break;
      }
      render(a->items[i].raw(), out, path);
    }
    out += "}";
  } else {
    auto* h = static_cast<const HashNode*>(r.node);
    out += "{";
    // Flags are printed, in decimal, only when they differ from HASH_DEFAULT_FLAGS.
    if (h->flags != HASH_DEFAULT_FLAGS) out += "flags " + std::to_string(h->flags) + "; ";
    if (h->hasDefault) {
      out += "default ";
      render(h->defaultValue.raw(), out, path);
      out += "; ";
    }
    for (size_t i = 0; i < h->pairs.size(); ++i) {
      if (i) out += ", ";
      if (i == kDebugItems) {
        out += "... (" + std::to_string(h->pairs.size()) + " pairs)";
        break;
      }
      render(h->pairs[i].first.raw(), out, path);
      out += " => ";
      render(h->pairs[i].second.raw(), out, path);
    }
    // Marks an empty hash as {=>} so it is not mistaken for an empty array {}.
    if (h->pairs.empty()) out += "=>";
    out += "}";
  }
  path.pop_back();
}

}  // namespace

std::string debugString(const Value& v) {
  std::string out;
  std::vector<const detail::Node*> path;
  render(detail::Access::raw(v), out, path);
  return out;
}

}  // namespace zr::serial
