// The value reader on arbitrary bytes, read as a procedure payload is: value after value
// with one budget for the whole message. Every value read must survive a write and a
// second read unchanged, and a refused value must leave the cursor where it was.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_util.h"
#include "serial/serialize.h"

using zr::fuzz::check;
using namespace zr::serial;

namespace {

// Hash keys that are arrays or hashes sort by where their container lives in memory, so a
// hash holding such keys lists its pairs in another order after a second read; the pairs
// are the same. Walks at most `budget` values, no deeper than the reader nests (cyclic
// values end that way too).
bool hasContainerKeys(const Value& v, size_t& budget, size_t depth = 0) {
  if (budget == 0 || depth > kMaxReadDepth + 1) return false;
  --budget;
  ++depth;
  if (v.isHash()) {
    for (size_t i = 0; i < v.size(); ++i) {
      Value key = v.keyAt(i);
      if (key.isArray() || key.isHash()) return true;
      if (hasContainerKeys(key, budget, depth) || hasContainerKeys(v.valueAt(i), budget, depth))
        return true;
    }
    if (auto d = v.hashDefault(); d && hasContainerKeys(*d, budget, depth)) return true;
  } else if (v.isArray()) {
    for (size_t i = 0; i < v.size(); ++i)
      if (hasContainerKeys(v.at(i), budget, depth)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* cursor = data;
  size_t remaining = size;
  ReadBudget budget;
  while (remaining > 0) {
    const uint8_t* before = cursor;
    const size_t beforeRemaining = remaining;
    std::optional<Value> v = valueDeserialize(cursor, remaining, &budget);
    if (!v) {
      check(cursor == before && remaining == beforeRemaining, "a refused value moved the cursor");
      break;
    }
    check(cursor > before && size_t(cursor - before) == beforeRemaining - remaining,
          "cursor and remaining disagree");

    std::string again = valueSerialize(*v);
    if (again.empty()) continue;  // a value beyond the format's 32-bit limits
    std::string_view view(again);
    std::optional<Value> back = valueDeserialize(view);
    check(back.has_value(), "the reader refused what the writer wrote");
    check(view.empty(), "the written value was not read to its end");
    size_t walk = 100000;
    if (hasContainerKeys(*v, walk)) {
      check(valueSerialize(*back).size() == again.size(),
            "a value changed its size on its way through");
      continue;
    }
    check(*back == *v, "a value changed on its way through writer and reader");
    check(valueSerialize(*back) == again, "writing the value again gave other bytes");
  }
  return 0;
}
