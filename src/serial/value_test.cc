/*
 * Tests of Value covering several behaviours: default widths and decimals, scalar accessors and
 * their fallbacks, structural equality, the symbol and class tables, and container ownership. The
 * ownership tests read detail::liveContainers before and after building structures, so any
 * container that a cycle keeps alive shows up as a difference. The test that fills the symbol
 * table runs in a child process, so the rest of the process keeps a table with room. Thread
 * decimals are set to 2 and put back to 2 wherever they are changed.
 */
#include "serial/value.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "serial/detail.h"
#include "serial/serial_test_util.h"
#include "serial/serialize.h"
#include "serial/symbols.h"

namespace zr::serial {
namespace {

TEST(Value, NumbersTakeDefaultWidthsAndTheThreadsDecimals) {
  struct Case {
    Value v;
    int width;
    int decimals;
  };
  // With decimals 2, number() without a decimals argument takes 2. The cases show width 10 for
  // smaller integers and doubles and width 20 for larger ones and NaN. Widths 100 and -1 fall
  // outside 1 to 99 and take the default. Decimals of 300 come back as 255.
  runtime::threadSettings().decimals = 2;
  const Case cases[] = {
      {Value::integer(5), 10, 0},
      {Value::integer(-999999999), 10, 0},
      {Value::integer(-1000000000), 20, 0},
      {Value::integer(9999999999LL), 10, 0},
      {Value::integer(10000000000LL), 20, 0},
      {Value::integer(5, 99), 99, 0},
      {Value::integer(5, 100), 10, 0},
      {Value::integer(5, -1), 10, 0},
      {Value::number(1.5), 10, 2},
      {Value::number(1e10), 20, 2},
      {Value::number(std::nan("")), 20, 2},
      {Value::number(1.5, 7, 0), 7, 0},
      {Value::number(1.5, 7, 300), 7, 255},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.v.width(), c.width) << debugString(c.v);
    EXPECT_EQ(c.v.decimals(), c.decimals) << debugString(c.v);
  }
  runtime::threadSettings().decimals = 5;
  EXPECT_EQ(Value::number(1.0).decimals(), 5);
  runtime::threadSettings().decimals = 2;
}

TEST(Value, ScalarAccessorsConvertOrFallBack) {
  // Truncation goes toward zero (-2.9 gives -2), out-of-range doubles saturate to the int64
  // limits, and NaN gives 0. A string is never parsed, so "12" gives 0.
  EXPECT_EQ(Value::number(-2.9).asInteger(), -2);
  EXPECT_EQ(Value::number(1e300).asInteger(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(Value::number(-1e300).asInteger(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(Value::number(std::nan("")).asInteger(), 0);
  EXPECT_EQ(Value::string("12").asInteger(), 0);
  EXPECT_EQ(Value::integer(7).asDouble(), 7.0);
  EXPECT_EQ(Value::integer(7).asString(), "");
  EXPECT_EQ(Value::timestamp(2455198, 99).julianDay(), 2455198);
  EXPECT_EQ(Value::timestamp(2455198, 99).msOfDay(), 99);
  // The embedded NUL shows that strings keep any bytes, with the length given explicitly.
  EXPECT_EQ(Value::string(std::string("a\0b", 3)).asString(), std::string_view("a\0b", 3));
  EXPECT_TRUE(Value::string("m", true).isMemo());
  EXPECT_EQ(Value::array({Value(), Value()}).size(), 2u);
  EXPECT_TRUE(Value::array().at(0).isNil());
  EXPECT_EQ(Value::object(classRegister("PONTO", "NOVO")).kind(), Kind::Object);
  EXPECT_TRUE(Value::object(classRegister("PONTO", "NOVO")).isArray());

  auto target = std::make_shared<int>(42);
  int tag = 0;
  Value p = Value::pointer(target, &tag);
  EXPECT_EQ(p.asPointer<int>(&tag), target);
  // A tag mismatch returns null instead of casting the target to the wrong type.
  EXPECT_EQ(p.asPointer<int>(nullptr), nullptr);

  Value sum = Value::block([](std::span<Value> args) {
    int64_t total = 0;
    for (const Value& a : args) total += a.asInteger();
    return Value::integer(total);
  });
  std::vector<Value> args = {Value::integer(2), Value::integer(3)};
  EXPECT_EQ(sum.call(args).asInteger(), 5);
  // call on anything that is not a block returns nil without running anything.
  EXPECT_TRUE(Value::integer(1).call(args).isNil());
}

TEST(Value, EqualityIsStructuralAndSeesThroughCycles) {
  // Builds a and b holding each other. Two separate builds have different nodes, so equality must
  // walk them, and the seen set ends the walk at the cycle.
  auto cyclic = [] {
    Value a = Value::array({Value::integer(1)});
    Value b = Value::array({a});
    a.append(b);
    return a;
  };
  EXPECT_EQ(cyclic(), cyclic());
  EXPECT_EQ(Value::array({Value::string("x")}), Value::array({Value::string("x")}));
  EXPECT_EQ(Value::string("m", true), Value::string("m"));

  // Each pair differs in one respect only: width, integer versus double, the sign of zero,
  // decimals, date versus timestamp, length, class, hash versus array, and string versus symbol.
  const std::pair<Value, Value> different[] = {
      {Value::integer(1, 10), Value::integer(1, 11)},
      {Value::integer(1), Value::number(1.0)},
      {Value::number(0.0, 5, 1), Value::number(-0.0, 5, 1)},
      {Value::number(1.0, 5, 1), Value::number(1.0, 5, 2)},
      {Value::date(1), Value::timestamp(1, 0)},
      {Value::array({Value()}), Value::array({Value(), Value()})},
      {Value::array(), Value::object(classRegister("PONTO", "NOVO"))},
      {Value::hash(), Value::array()},
      {Value::string("a"), Value::symbol("a")},
  };
  for (const auto& [a, b] : different)
    EXPECT_FALSE(a == b) << debugString(a) << " vs " << debugString(b);

  // The two hashes differ only in flags; after that, h1 differs from a fresh hash only in having a
  // nil default.
  Value h1 = Value::hash(), h2 = Value::hash();
  h2.setHashFlags(HASH_DEFAULT_FLAGS | HASH_KEEPORDER);
  EXPECT_FALSE(h1 == h2);
  h1.setHashDefault(Value());
  EXPECT_FALSE(h1 == Value::hash());
}

TEST(Symbols, NamesAreNormalisedAndInterned) {
  // The cases show normalisation upper-casing, stopping at a space, tab or NUL, and cutting to 63
  // characters. Underscores and digits are kept, and a leading space leaves an empty name.
  const std::pair<std::string, std::string> cases[] = {
      {"criatemp", "CRIATEMP"},
      {"Sum extra words", "SUM"},
      {"tab\tafter", "TAB"},
      {std::string("nul\0after", 9), "NUL"},
      {std::string(70, 'a'), std::string(63, 'A')},
      {"a_b9", "A_B9"},
      {" leading", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(symbolNormalize(in), out) << in;

  const Symbol* s = symbolIntern("criatemp");
  ASSERT_NE(s, nullptr);
  // symbolIntern normalises its argument while symbolFind does not, so only the upper-case lookup
  // finds the name.
  EXPECT_EQ(s, symbolIntern("CRIATEMP extra"));
  EXPECT_EQ(s, symbolFind("CRIATEMP"));
  EXPECT_EQ(symbolFind("criatemp"), nullptr);  // lookups take normalised names
  EXPECT_EQ(Value::symbol("criaTemp").asSymbol(), s);
}

TEST(Symbols, TableStopsGrowingAtItsLimit) {
  // Fills the process-wide table, so it runs in a child process of its own.
  EXPECT_EXIT(
      {
        bool ok = symbolIntern("BEFORE") != nullptr;
        for (size_t i = 0; symbolCount() < kMaxSymbols; ++i) {
          // Interns new names until the table is full. Then a new name is refused, while known
          // names still resolve. Value::symbol falls back to a private symbol that compares equal
          // by name and comes back equal through the byte form.
          ok = ok && symbolIntern("FILL" + std::to_string(i)) != nullptr;
        }
        ok = ok && symbolIntern("ONE_TOO_MANY") == nullptr;
        ok = ok && symbolIntern("before") != nullptr;  // known names are still found
        Value late = Value::symbol("one_too_many");
        ok = ok && late.asSymbol()->name() == "ONE_TOO_MANY" && !late.asSymbol()->interned();
        Value copy = late;
        ok = ok && copy == Value::symbol("ONE_TOO_MANY") && symbolCount() == kMaxSymbols;
        std::string bytes = valueSerialize(late);
        std::string_view in = bytes;
        std::optional<Value> back = valueDeserialize(in);
        ok = ok && back && *back == late;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Symbols, ClassesAreFoundByBothNamesExactly) {
  const Class* c = classRegister("CLIENTE", "NOVOCLIENTE");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(classRegister("CLIENTE", "NOVOCLIENTE"), c);
  EXPECT_EQ(classFind("CLIENTE", "NOVOCLIENTE"), c);
  EXPECT_EQ(classFind("cliente", "NOVOCLIENTE"), nullptr);
  EXPECT_EQ(classFind("CLIENTE", "OUTRO"), nullptr);
  EXPECT_EQ(classRegister("", "X"), nullptr);
  EXPECT_EQ(classRegister(std::string("A\0B", 3), "X"), nullptr);
}

// Live containers must come back to where they were once every handle is gone, however
// the values were linked.
TEST(ValueOwnership, CyclesAreFreedWithTheirLastHandle) {
  // Registering the same two names again returns the same class, so every call here shares one
  // class.
  const Class* point = classRegister("PONTO", "NOVO");
  // Each builder links containers and drops every handle when its lambda returns; the loop below
  // checks that nothing stays alive.
  const std::pair<const char*, std::function<void()>> builders[] = {
      {"array holding itself",
       [] {
         Value a = Value::array();
         a.append(a);
       }},
      {"two arrays holding each other",
       [] {
         Value a = Value::array(), b = Value::array({a});
         a.append(b);
       }},
      {"hash holding itself as value and default",
       [] {
         Value h = Value::hash();
         // Storing the hash into itself, as a value and then as its default, joins only its own
         // group, so this creates a cycle without a second group.
         h.put(Value::string("me"), h);
         h.setHashDefault(h);
       }},
      {"object in a ring of three",
       [point] {
         Value a = Value::object(point), b = Value::array({a}), c = Value::hash();
         c.put(Value::integer(1), b);
         a.append(c);
       }},
      {"element replaced after joining",
       [] {
         // a and its inner array are joined, then b replaces the inner array and is itself
         // emptied. The unreferenced containers stay in the group and go with it.
         Value a = Value::array({Value::array()});
         Value b = Value::array({a});
         a.set(0, b);
         b.set(0, Value());
       }},
      {"received cycle",
       [] {
         // [a, a] where a = [a]
         std::string bytes = testing_util::B(
             {0x0E, 0x02, 0x11, 0x01, 0x1B, 0x02, 0x00, 0x00, 0x00, 0x1B, 0x02, 0x00, 0x00, 0x00});
         std::string_view in = bytes;
         std::optional<Value> v = valueDeserialize(in);
         ASSERT_TRUE(v.has_value());
         ASSERT_TRUE(v->at(0).at(0).sameAs(v->at(1)));
       }},
      {"received cycle joined into a local one",
       [] {
         // Two groups, each holding a cycle: one built locally and one made by the reader. They
         // are joined both ways, so one release must free both.
         Value local = Value::array();
         local.append(local);
         Value a = Value::array();
         a.append(a);
         std::string bytes = valueSerialize(a);
         std::string_view in = bytes;
         std::optional<Value> v = valueDeserialize(in);
         ASSERT_TRUE(v.has_value());
         local.append(*v);
         v->append(local);
       }},
  };
  for (const auto& [name, build] : builders) {
    const size_t before = detail::liveContainers();
    build();
    EXPECT_EQ(detail::liveContainers(), before) << name;
  }
}

TEST(ValueOwnership, AnElementOutlivesTheHandleToItsHolder) {
  const size_t before = detail::liveContainers();
  Value inner;
  {
    // Storing the inner array and then outer itself puts both in one group.
    Value outer = Value::array({Value::array({Value::string("kept")})});
    outer.append(outer);
    inner = outer.at(0);
  }
  // The holder is unreachable now but shares the element's group: both stay until the end.
  EXPECT_EQ(inner.at(0).asString(), "kept");
  // The two containers are outer and its inner array; both stay until inner's handle is dropped.
  EXPECT_EQ(detail::liveContainers(), before + 2);
  inner = Value();
  EXPECT_EQ(detail::liveContainers(), before);
}

TEST(ValueOwnership, HandlesMayBeCopiedAndDroppedFromManyThreads) {
  const size_t before = detail::liveContainers();
  {
    // A cyclic structure that several threads read while each also joins pieces of it into
    // structures of its own, and the main thread lets go of its handle half way through.
    Value root = Value::array();
    // Every item holds root and root holds every item, so all 65 containers end up in one group.
    for (int i = 0; i < 64; ++i) {
      Value item = Value::array({Value::integer(i), root});
      root.append(item);
    }
    std::atomic<int> started{0};
    std::atomic<bool> wrong{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // Each thread captures its own copy of the root handle, so the structure outlives the main
      // thread's release at 693.
      threads.emplace_back([t, &started, &wrong, r = root] {
        Value mine = Value::array();
        started.fetch_add(1);
        for (int round = 0; round < 2000; ++round) {
          // The index cycles through the items, e.g. t=1 and round=3 give 22. Element 0 must hold
          // that number and element 1 must be root.
          Value item = r.at(static_cast<size_t>((round * 7 + t) % 64));
          Value back = item.at(1);
          if (!back.sameAs(r) || item.at(0).asInteger() != (round * 7 + t) % 64) wrong = true;
          // Every 50th round joins the shared group with containers that only this thread uses,
          // while the other threads keep reading.
          if (round % 50 == 0) mine.append(Value::array({item, Value::array()}));
        }
      });
    }
    while (started.load() < 4) std::this_thread::yield();
    root = Value();
    for (auto& th : threads) th.join();
    EXPECT_FALSE(wrong.load());
  }
  // Once all threads have ended, their copies are gone and the whole group must be freed.
  EXPECT_EQ(detail::liveContainers(), before);
}

}  // namespace
}  // namespace zr::serial
