/*
 * Tests the command-line text notation for values. Each case gives text to parseValue or
 * parseArgument and checks the result's kind and equality; where failure is expected, it checks
 * that a reason was written. Dates are checked against the calendar of the C library's timegm.
 * Printing is checked by reading formatValue's text back, and a self-containing array checks that
 * printing stops at the cycle. The tests share no state and need no order.
 */
#include "tools/value_text.h"

#include <gtest/gtest.h>

#include <ctime>

namespace zr::tools {
namespace {

using serial::Kind;
using serial::Value;

// Day numbers against the C library's own calendar: days since 1970-01-01 by timegm, plus
// the day number of that date.
TEST(ValueTextDates, JulianDayAgreesWithTheCLibraryCalendar) {
  const int kEpochJulian = 2440588;
  // The list has 1600, 2000 and 2400 (leap centuries) and 1900 and 2100 (not leap), so February 29
  // exercises the 400-year rule.
  for (int y : {1600, 1899, 1900, 1970, 1999, 2000, 2024, 2026, 2100, 2400}) {
    for (int m = 1; m <= 12; ++m) {
      // Days 29 and 31 do not exist in every month; those dates are skipped below.
      for (int d : {1, 28, 29, 31}) {
        std::tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = m - 1;
        tm.tm_mday = d;
        tm.tm_hour = 12;
        time_t t = timegm(&tm);
        if (tm.tm_mday != d) continue;  // no such day: timegm moved it into the next month
        // Taking off the twelve hours leaves an exact multiple of 86400, so the division truncates
        // nothing even for negative t before 1970. For example, 1970-01-02 at noon gives t=129600,
        // then (129600-43200)/86400=1, so the day number is 2440589.
        int32_t expect = int32_t(kEpochJulian + (t - 12 * 3600) / 86400);
        ASSERT_EQ(julianFromDate(y, m, d), expect) << y << "-" << m << "-" << d;
        int yy, mm, dd;
        dateFromJulian(expect, yy, mm, dd);
        // Packing each date as yyyymmdd compares all three fields in one check.
        EXPECT_EQ(yy * 10000 + mm * 100 + dd, y * 10000 + m * 100 + d);
      }
    }
  }
}

TEST(ValueText, ParsesEachKindWithItsType) {
  struct Case {
    const char* text;
    Value expect;
  };
  Value nested = Value::array({Value::integer(1), Value::string("a"),
                               Value::array({Value::logical(true)})});
  Value hash = Value::hash({{Value::string("key"), Value::integer(1)},
                            {Value::integer(2), Value()}});
  // The last argument of number is the count of decimals from the text: "-3.50" gives 2 and "1e3"
  // gives 0.
  const Case cases[] = {
      {"nil", Value()},
      {"null", Value()},
      {"true", Value::logical(true)},
      {"false", Value::logical(false)},
      {"12", Value::integer(12)},
      {"-9223372036854775808", Value::integer(INT64_MIN)},
      {"-3.50", Value::number(-3.5, 0, 2)},
      {"1e3", Value::number(1000.0, 0, 0)},
      {"\"a\\\"b\\\\c\\n\\x01\\xE9\"", Value::string(std::string("a\"b\\c\n\x01\xE9", 8))},
      {"2026-12-15", Value::date(julianFromDate(2026, 12, 15))},
      {"0000-00-00", Value::date(0)},
      {"2026-12-15T08:30:05.250",
       Value::timestamp(julianFromDate(2026, 12, 15), ((8 * 60 + 30) * 60 + 5) * 1000 + 250)},
      {"2026-12-15T08:30", Value::timestamp(julianFromDate(2026, 12, 15), (8 * 60 + 30) * 60000)},
      {" [1, \"a\", [ true ]] ", nested},
      {"{\"key\": 1, 2: nil}", hash},
      {"[]", Value::array()},
      {"{}", Value::hash()},
  };
  for (const Case& c : cases) {
    std::string why;
    std::optional<Value> v = parseValue(c.text, &why);
    ASSERT_TRUE(v) << c.text << ": " << why;
    EXPECT_EQ(v->kind(), c.expect.kind()) << c.text;
    EXPECT_TRUE(*v == c.expect) << c.text << " gave " << formatValue(*v);
  }
  std::optional<Value> sym = parseValue("@my_proc");
  ASSERT_TRUE(sym);
  ASSERT_EQ(sym->kind(), Kind::Symbol);
  // Symbol names come back upper-cased.
  EXPECT_EQ(sym->asSymbol()->name(), "MY_PROC");
}

TEST(ValueText, RejectsMalformedText) {
  // Each text must fail and also leave a non-empty reason. "2026-02-30" fails on the calendar, and
  // "1 2" fails on trailing text.
  for (const char* bad : {"", "[1, 2", "[1 2]", "{\"a\" 1}", "{[1]: 2}", "\"open", "\"\\q\"",
                          "\"\\x4\"", "2026-02-30", "2026-13-01", "2026-12-15T25:00", "1e",
                          "1 2", "tru", "@", "-", "nan"}) {
    std::string why;
    EXPECT_FALSE(parseValue(bad, &why)) << bad;
    EXPECT_FALSE(why.empty()) << bad;
  }
  // The brackets balance, so rejecting this requires a nesting limit of at most 100 levels.
  std::string deep(100, '[');
  EXPECT_FALSE(parseValue(deep + std::string(100, ']')));
}

TEST(ValueText, FormattedTextReadsBackAsTheSameValue) {
  for (const char* text :
       {"nil", "true", "-42", "3.14159", "-0.5", "\"tab\\there \\\"q\\\" \\x00\\xFF\"",
        "1999-12-31", "0000-00-00", "2026-01-02T23:59:59.999", "@ABC",
        "[1, [2, [3, []]], {\"k\": [nil, false]}]", "{1: \"one\", \"two\": 2.00}"}) {
    std::optional<Value> v = parseValue(text);
    ASSERT_TRUE(v) << text;
    std::string printed = formatValue(*v);
    // The inputs must print back byte for byte, so they are written in printed form: ", " between
    // items, upper-case symbols and upper-case hex escapes.
    EXPECT_EQ(printed, text);
    std::optional<Value> again = parseValue(printed);
    ASSERT_TRUE(again) << printed;
    EXPECT_TRUE(*again == *v) << printed;
  }
  // A double without decimals still prints as a double.
  EXPECT_EQ(formatValue(Value::number(7.0, 0, 0)), "7.0");
}

TEST(ValueText, CyclesPrintWithoutEndlessRecursion) {
  Value a = Value::array({Value::integer(1)});
  // As the expected text shows, a now holds itself as its second element.
  a.append(a);
  EXPECT_EQ(formatValue(a), "[1, <cycle>]");
}

TEST(ValueText, CommandLineArgumentsFallBackToStringsOnlyForPlainWords) {
  std::optional<Value> w = parseArgument("hello world");
  ASSERT_TRUE(w);
  EXPECT_TRUE(*w == Value::string("hello world"));
  // Slashes and a dot make this neither a number nor a date, so it falls back to a string.
  std::optional<Value> file = parseArgument("DB/T1.DBF");
  ASSERT_TRUE(file);
  EXPECT_TRUE(*file == Value::string("DB/T1.DBF"));
  std::optional<Value> n = parseArgument("15");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->kind(), Kind::Integer);
  // What starts like a structure, a quoted string, a symbol or a date must be well formed.
  for (const char* bad : {"[1,", "{\"a\"}", "\"open", "@", "2026-02-30"}) {
    std::string why;
    EXPECT_FALSE(parseArgument(bad, &why)) << bad;
    EXPECT_FALSE(why.empty());
  }
}

}  // namespace
}  // namespace zr::tools
