// Helpers shared by the serial layer's tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>

#include "serial/value.h"

namespace zr::serial {

// Lets GoogleTest print values in failure messages.
inline void PrintTo(const Value& v, std::ostream* os) { *os << debugString(v); }

namespace testing_util {

// A byte string from byte values.
inline std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

inline std::string hexOf(const std::string& s, size_t max = 48) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < s.size() && i < max; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (i) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  if (s.size() > max) out += " ... (" + std::to_string(s.size()) + " bytes)";
  return out;
}

}  // namespace testing_util
}  // namespace zr::serial
