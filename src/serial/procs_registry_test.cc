/*
 * Tests the process-wide procedure registry and procInvoke. Names are normalised the same way when
 * registering, looking up and removing. Replacing an entry, refusing empty names or callables, the
 * three ProcOutcome states and invoking by symbol or block are each checked. A final test runs
 * lookups while another thread churns an entry. The registry is shared by all tests, so each test
 * uses REG_ names and unregisters what it added.
 */
#include "serial/procs_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "serial/serial_test_util.h"

namespace zr::serial {
namespace {

// A procedure that answers with a fixed text, so that a test can tell which entry ran.
Procedure answering(std::string text) {
  // The text is captured by value, so each callable owns its copy after answering returns.
  return [text](std::span<Value>) -> ProcOutcome { return Value::string(text); };
}

// Calls with no arguments. "(none)" marks a failed lookup, so a case can expect a miss.
std::string callText(std::string_view name) {
  ProcedureRef fn = procFind(name);
  if (!fn) return "(none)";
  ProcOutcome o = (*fn)({});
  return std::string(o.value().asString());
}

TEST(ProcRegistry, NamesAreNormalisedOnRegistrationAndLookup) {
  // Registering long63 + "IGNORED" stores exactly 63 Qs. A 62-Q request then misses, while any
  // longer request beginning with 63 Qs matches.
  const std::string long63(63, 'Q');
  ASSERT_TRUE(procRegister("reg_Lower", answering("lower")));
  ASSERT_TRUE(procRegister(long63 + "IGNORED", answering("long")));
  // Stored as REG_CUT, so "REG_CUTX" misses: the cut happens only at a space, tab or zero byte.
  ASSERT_TRUE(procRegister("REG_CUT tail", answering("cut")));
  struct Case {
    std::string requested;
    std::string answer;
  };
  // The length 11 keeps the zero byte and the "x" after it in the string; the name must still end
  // at the zero.
  const Case cases[] = {
      {"REG_LOWER", "lower"},
      {"reg_lower", "lower"},
      {"Reg_Lower anything after a space", "lower"},
      {"reg_lower\tafter a tab", "lower"},
      {std::string("reg_lower\0x", 11), "lower"},
      {long63, "long"},
      {long63 + "OTHER TAIL", "long"},
      {std::string(62, 'Q'), "(none)"},
      {"REG_CUT", "cut"},
      {"REG_CUT tail", "cut"},
      {"REG_CUTX", "(none)"},
      {"", "(none)"},
      {" REG_LOWER", "(none)"},  // the name ends at once: nothing is left
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    EXPECT_EQ(callText(c.requested), c.answer);
  }
  auto names = procNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "REG_LOWER"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), long63), names.end());
  // The second removal finds nothing: the entry is gone, and both spellings normalise to
  // REG_LOWER.
  EXPECT_TRUE(procUnregister("reg_lower"));
  EXPECT_FALSE(procUnregister("REG_LOWER"));
  EXPECT_EQ(callText("REG_LOWER"), "(none)");
  EXPECT_TRUE(procUnregister(long63));
  EXPECT_TRUE(procUnregister("reg_cut"));
}

// "" and " SPACE_FIRST" both normalise to nothing. An empty Procedure registers nothing, so the
// lookup that follows fails.
TEST(ProcRegistry, RefusesEmptyNamesAndCallablesAndReplacesEntries) {
  EXPECT_FALSE(procRegister("", answering("x")));
  EXPECT_FALSE(procRegister(" SPACE_FIRST", answering("x")));
  EXPECT_FALSE(procRegister("REG_EMPTY_FN", Procedure()));
  EXPECT_FALSE(procFind("REG_EMPTY_FN"));
  ASSERT_TRUE(procRegister("REG_TWICE", answering("first")));
  // A differently cased name is the same entry, so the second registration replaces the first.
  ASSERT_TRUE(procRegister("reg_twice", answering("second")));
  EXPECT_EQ(callText("REG_TWICE"), "second");
  EXPECT_TRUE(procUnregister("REG_TWICE"));
}

TEST(ProcRegistry, OutcomesTellValueNothingAndFailureApart) {
  ProcOutcome nothing;
  EXPECT_FALSE(nothing.returned());
  EXPECT_FALSE(nothing.failed());
  EXPECT_TRUE(nothing.value().isNil());

  // The implicit constructor counts a nil value as returned, unlike a default-built outcome.
  ProcOutcome nil = Value();
  EXPECT_TRUE(nil.returned());
  EXPECT_FALSE(nil.failed());

  ProcOutcome failed = ProcOutcome::fail(42, "disk full");
  EXPECT_TRUE(failed.failed());
  EXPECT_FALSE(failed.returned());
  ASSERT_NE(failed.failure(), nullptr);
  EXPECT_EQ(failed.failure()->code, 42);
  EXPECT_EQ(failed.failure()->description, "disk full");
}

TEST(ProcRegistry, InvokeCallsSymbolsAndBlocksAndRefusesTheRest) {
  ASSERT_TRUE(procRegister("REG_SUM", [](std::span<Value> args) -> ProcOutcome {
    int64_t sum = 0;
    for (const Value& a : args) sum += a.asInteger();
    return Value::integer(sum);
  }));
  Value args[] = {Value::integer(2), Value::integer(40)};
  // The lower-case symbol is normalised to REG_SUM, and the sum 2 + 40 gives 42.
  ProcOutcome bySymbol = procInvoke(Value::symbol("reg_sum"), args);
  EXPECT_EQ(bySymbol.value(), Value::integer(42));

  Value block = Value::block([](std::span<Value> a) { return Value::integer(int64_t(a.size())); });
  EXPECT_EQ(procInvoke(block, args).value(), Value::integer(2));

  // A string naming a registered procedure still fails: only symbols are looked up and only blocks
  // are run.
  for (const Value& notCallable : {Value::symbol("REG_NOT_THERE"), Value::string("REG_SUM"), Value()}) {
    SCOPED_TRACE(debugString(notCallable));
    ProcOutcome o = procInvoke(notCallable, args);
    ASSERT_TRUE(o.failed());
    EXPECT_EQ(o.failure()->code, PROC_NOT_CALLABLE);
  }
  EXPECT_TRUE(procUnregister("REG_SUM"));
}

// A procedure handed out by a lookup stays callable while another thread removes and
// replaces its entry.
TEST(ProcRegistry, LookupsStaySafeWhileEntriesChange) {
  // The churn thread ends each round with a removal, so the entry is gone after join. Any
  // procedure the main loop found must still answer with a "v" text, though it may have been
  // removed before the call.
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (int i = 0; i < 2000; ++i) {
      procRegister("REG_CHURN", answering("v" + std::to_string(i)));
      procUnregister("REG_CHURN");
    }
    stop = true;
  });
  while (!stop) {
    if (ProcedureRef fn = procFind("REG_CHURN")) {
      ProcOutcome o = (*fn)({});
      EXPECT_EQ(o.value().asString().substr(0, 1), "v");
    }
  }
  churn.join();
  EXPECT_FALSE(procFind("REG_CHURN"));
}

}  // namespace
}  // namespace zr::serial
