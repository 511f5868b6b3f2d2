// Values written as text for the command line: what `netio call` reads as arguments and
// prints as results. The notation is JSON-like with the types procedures tell apart:
//
//   nil  true  false  12  -3.50  1e3  "text\n\x01"  2026-12-15  2026-12-15T08:30:00.250
//   0000-00-00 (the empty date)  @SYMBOL  [1, "a", [true]]  {"key": 1, 2: nil}
//
// A number with a point or an exponent is a double whose count of decimals is the count of
// digits after the point; one without is an integer. Printing gives back the same text for
// everything the parser accepts (doubles print at least one decimal so that they read back
// as doubles).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "serial/value.h"

namespace zr::tools {

// Parses one whole value; on failure gives nullopt and a short reason in *error.
std::optional<serial::Value> parseValue(std::string_view text, std::string* error = nullptr);

// A command-line argument: a value as above, or else, when the text does not start like a
// container, a quoted string, a symbol or a date, the text itself as a string (so `netio call P hello` passes
// "hello" without shell quoting).
std::optional<serial::Value> parseArgument(std::string_view text, std::string* error = nullptr);

// The readable text of a value. Cycles print as `<cycle>`.
std::string formatValue(const serial::Value& v);

// Gregorian calendar dates and Julian day numbers (day 2451545 is 2000-01-01).
int32_t julianFromDate(int year, int month, int day);
void dateFromJulian(int32_t julian, int& year, int& month, int& day);

}  // namespace zr::tools
