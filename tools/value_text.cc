/*
 * Converts Values to text and back. Parser reads the notation of netio's call arguments (nil,
 * true/false, numbers, quoted strings, @symbols, dates, timestamps, arrays and hashes) by
 * recursive descent, and parseValue wraps it; parseArgument turns text that fails to parse into a
 * plain string unless it visibly meant to be a value. Printer writes a Value in the same notation
 * through formatValue. Dates are held as Julian day numbers, with day 0 standing for the empty
 * date 0000-00-00.
 */
#include "tools/value_text.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace zr::tools {

using serial::Kind;
using serial::Value;

// Gregorian date to Julian day number in integer arithmetic, counting months from March.
// 2000-01-01: a = 1, y = 6799, m = 10, giving 1 + 306 + 2481635 + 1699 - 67 + 16 - 32045 =
// 2451545.
int32_t julianFromDate(int year, int month, int day) {
  int a = (14 - month) / 12;
  int64_t y = int64_t(year) + 4800 - a;
  int64_t m = month + 12 * a - 3;
  return int32_t(day + (153 * m + 2) / 5 + 365 * y + y / 4 - y / 100 + y / 400 - 32045);
}

// Inverse of julianFromDate; date() converts both ways to reject impossible dates.
void dateFromJulian(int32_t julian, int& year, int& month, int& day) {
  int64_t a = int64_t(julian) + 32044;
  int64_t b = (4 * a + 3) / 146097;
  int64_t c = a - 146097 * b / 4;
  int64_t d = (4 * c + 3) / 1461;
  int64_t e = c - 1461 * d / 4;
  int64_t m = (5 * e + 2) / 153;
  day = int(e - (153 * m + 2) / 5 + 1);
  month = int(m + 3 - 12 * (m / 10));
  year = int(100 * b + d - 4800 + m / 10);
}

namespace {

// p_ is the read offset into t_, a view, so the text has to outlive the parser; error_ keeps the
// first failure only.
class Parser {
 public:
  explicit Parser(std::string_view t) : t_(t) {}

  // Whitespace after the value is allowed, anything else fails.
  std::optional<Value> whole() {
    std::optional<Value> v = value(0);
    if (!v) return std::nullopt;
    skip();
    if (p_ != t_.size()) return fail("unexpected text after the value");
    return v;
  }
  const std::string& error() const { return error_; }

 private:
  // value() fails above this depth, so deeply nested input ends with an error instead of unbounded
  // recursion.
  static constexpr int kMaxDepth = 64;

  // Returns nullopt so that any optional-returning step can "return fail(...)"; the message ends
  // with the offset reached.
  std::nullopt_t fail(const std::string& why) {
    if (error_.empty()) error_ = why + " at offset " + std::to_string(p_);
    return std::nullopt;
  }
  void skip() {
    while (p_ < t_.size() && std::isspace(static_cast<unsigned char>(t_[p_]))) ++p_;
  }
  bool digitAt(size_t i) const {
    return i < t_.size() && std::isdigit(static_cast<unsigned char>(t_[i]));
  }
  // A keyword must not run on into a name: "nilx" and "true_1" do not match, and such a word then
  // fails as "a value was expected".
  bool word(std::string_view w) {
    if (t_.substr(p_, w.size()) != w) return false;
    size_t end = p_ + w.size();
    if (end < t_.size() && (std::isalnum(static_cast<unsigned char>(t_[end])) || t_[end] == '_'))
      return false;
    p_ = end;
    return true;
  }

  std::optional<Value> value(int depth) {
    if (depth > kMaxDepth) return fail("nesting too deep");
    skip();
    if (p_ >= t_.size()) return fail("a value was expected");
    char c = t_[p_];
    if (c == '[') return array(depth);
    if (c == '{') return hash(depth);
    if (c == '"') return string();
    if (c == '@') return symbol();
    if (word("nil") || word("null")) return Value();
    if (word("true")) return Value::logical(true);
    if (word("false")) return Value::logical(false);
    // Four digits and a '-' choose a date before the number branch, so "2026-12-15" is not read as
    // 2026 and then rejected.
    if (digitAt(p_) && digitAt(p_ + 1) && digitAt(p_ + 2) && digitAt(p_ + 3) &&
        p_ + 4 < t_.size() && t_[p_ + 4] == '-')
      return date();
    if (c == '-' || c == '+' || c == '.' || std::isdigit(static_cast<unsigned char>(c)))
      return number();
    return fail("a value was expected");
  }

  // Integer only without '.' or exponent; a lone sign or "." fails. Decimals are the fraction
  // digits, capped at 9, so "-3.50" keeps 2 and "1e3" keeps 0.
  std::optional<Value> number() {
    size_t start = p_;
    if (t_[p_] == '-' || t_[p_] == '+') ++p_;
    size_t intDigits = 0, fracDigits = 0;
    while (digitAt(p_)) ++p_, ++intDigits;
    bool isDouble = false;
    if (p_ < t_.size() && t_[p_] == '.') {
      isDouble = true;
      ++p_;
      while (digitAt(p_)) ++p_, ++fracDigits;
    }
    if (intDigits + fracDigits == 0) return fail("a number was expected");
    if (p_ < t_.size() && (t_[p_] == 'e' || t_[p_] == 'E')) {
      isDouble = true;
      ++p_;
      if (p_ < t_.size() && (t_[p_] == '-' || t_[p_] == '+')) ++p_;
      if (!digitAt(p_)) return fail("an exponent was expected");
      while (digitAt(p_)) ++p_;
    }
    std::string text(t_.substr(start, p_ - start));
    if (!isDouble) {
      errno = 0;
      char* end = nullptr;
      long long v = std::strtoll(text.c_str(), &end, 10);
      // ERANGE from strtoll falls through to strtod.
      if (errno == 0) return Value::integer(v);
      // Past 64 bits: kept as a double rather than cut.
    }
    double d = std::strtod(text.c_str(), nullptr);
    // "1e999" overflows to infinity and fails.
    if (!std::isfinite(d)) return fail("number out of range");
    return Value::number(d, 0, int(fracDigits > 9 ? 9 : fracDigits));
  }

  // Reads exactly n digits, advancing as it goes; on failure the caller fails at once.
  bool fixedDigits(int n, int& out) {
    out = 0;
    for (int i = 0; i < n; ++i) {
      if (!digitAt(p_)) return false;
      out = out * 10 + (t_[p_++] - '0');
    }
    return true;
  }
  bool expect(char c) {
    if (p_ < t_.size() && t_[p_] == c) {
      ++p_;
      return true;
    }
    return false;
  }

  // 0000-00-00 is the empty date, day 0; any other date with year 0 or one that does not survive
  // the round trip fails, so 2026-02-30 turns into a day in March and is rejected. A 'T' right
  // after the date adds a time: 08:30 gives (8*60+30)*60*1000 = 30600000 ms of day, and
  // milliseconds need exactly three digits.
  std::optional<Value> date() {
    int y, m, d;
    if (!fixedDigits(4, y) || !expect('-') || !fixedDigits(2, m) || !expect('-') ||
        !fixedDigits(2, d))
      return fail("a date is written YYYY-MM-DD");
    int32_t day = 0;
    if (y != 0 || m != 0 || d != 0) {
      int cy, cm, cd;
      day = julianFromDate(y, m, d);
      dateFromJulian(day, cy, cm, cd);
      if (y == 0 || cy != y || cm != m || cd != d) return fail("no such date");
    }
    if (p_ >= t_.size() || t_[p_] != 'T') return Value::date(day);
    ++p_;
    int hh, mi, ss = 0, ms = 0;
    if (!fixedDigits(2, hh) || !expect(':') || !fixedDigits(2, mi))
      return fail("a time is written HH:MM[:SS[.mmm]]");
    if (expect(':')) {
      if (!fixedDigits(2, ss)) return fail("seconds were expected");
      if (expect('.') && !fixedDigits(3, ms)) return fail("milliseconds are three digits");
    }
    if (hh > 23 || mi > 59 || ss > 59) return fail("no such time of day");
    return Value::timestamp(day, ((hh * 60 + mi) * 60 + ss) * 1000 + ms);
  }

  static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // A backslash as the last character ends the loop and fails as unterminated; \x reads exactly
  // two hex digits into one byte, and \0 puts a NUL into the string.
  std::optional<Value> string() {
    ++p_;  // opening quote
    std::string out;
    while (p_ < t_.size() && t_[p_] != '"') {
      char c = t_[p_++];
      if (c != '\\') {
        out += c;
        continue;
      }
      if (p_ >= t_.size()) break;
      char e = t_[p_++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '0': out += '\0'; break;
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case 'x': {
          int hi = p_ < t_.size() ? hexDigit(t_[p_]) : -1;
          int lo = p_ + 1 < t_.size() ? hexDigit(t_[p_ + 1]) : -1;
          if (hi < 0 || lo < 0) return fail("\\x takes two hex digits");
          out += char(hi * 16 + lo);
          p_ += 2;
          break;
        }
        default:
          return fail(std::string("unknown escape \\") + e);
      }
    }
    if (!expect('"')) return fail("unterminated string");
    return Value::string(out);
  }

  // A symbol name is letters, digits and '_' right after '@'.
  std::optional<Value> symbol() {
    ++p_;
    size_t start = p_;
    while (p_ < t_.size() && (std::isalnum(static_cast<unsigned char>(t_[p_])) || t_[p_] == '_'))
      ++p_;
    if (p_ == start) return fail("a symbol name was expected after @");
    return Value::symbol(t_.substr(start, p_ - start));
  }

  // "[]" is allowed, but a trailing comma is not: "[1,]" fails where the value is expected.
  std::optional<Value> array(int depth) {
    ++p_;
    Value arr = Value::array();
    skip();
    if (expect(']')) return arr;
    for (;;) {
      std::optional<Value> item = value(depth + 1);
      if (!item) return std::nullopt;
      arr.append(*item);
      skip();
      if (expect(']')) return arr;
      if (!expect(',')) return fail("',' or ']' was expected");
    }
  }

  // Keys must be strings, numbers, dates or timestamps; nil, logicals, symbols and containers are
  // rejected after parsing.
  std::optional<Value> hash(int depth) {
    ++p_;
    Value h = Value::hash();
    skip();
    if (expect('}')) return h;
    for (;;) {
      std::optional<Value> key = value(depth + 1);
      if (!key) return std::nullopt;
      Kind k = key->kind();
      if (k != Kind::String && k != Kind::Integer && k != Kind::Double && k != Kind::Date &&
          k != Kind::Timestamp)
        return fail("a hash key is a string, number or date");
      skip();
      if (!expect(':')) return fail("':' was expected");
      std::optional<Value> val = value(depth + 1);
      if (!val) return std::nullopt;
      h.put(*key, *val);
      skip();
      if (expect('}')) return h;
      if (!expect(',')) return fail("',' or '}' was expected");
    }
  }

  std::string_view t_;
  size_t p_ = 0;
  std::string error_;
};

// Appends to out. open_ holds only the containers on the path being printed, so a container that
// contains itself prints "<cycle>" while one shared twice side by side prints in full both times.
class Printer {
 public:
  std::string out;

  void value(const Value& v) {
    switch (v.kind()) {
      case Kind::Nil: out += "nil"; return;
      case Kind::Logical: out += v.asLogical() ? "true" : "false"; return;
      case Kind::Integer: out += std::to_string(v.asInteger()); return;
      case Kind::Double: return number(v.asDouble(), v.decimals());
      case Kind::Date: return date(v.julianDay());
      case Kind::Timestamp: return timestamp(v.julianDay(), v.msOfDay());
      case Kind::String: return string(v.asString());
      case Kind::Symbol: out += '@'; out += v.asSymbol()->name(); return;
      case Kind::Pointer: out += "<pointer>"; return;
      case Kind::Block: out += "<block>"; return;
      case Kind::Array:
      case Kind::Object:
      case Kind::Hash: return container(v);
    }
  }

 private:
  std::vector<Value> open_;  // containers being printed, to see cycles

  // At least one decimal so a double always prints with a '.' and parses back as a double: 3 with
  // 0 decimals prints "3.0". The buffer holds %f of the largest double, about 309 digits before
  // the point.
  void number(double d, int decimals) {
    if (std::isnan(d)) {
      out += "nan";
      return;
    }
    if (std::isinf(d)) {
      out += d < 0 ? "-inf" : "inf";
      return;
    }
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.*f", decimals < 1 ? 1 : decimals, d);
    out += buf;
  }
  // Day 0 prints as 0000-00-00, the form the parser reads back as day 0.
  void date(int32_t day) {
    if (day == 0) {
      out += "0000-00-00";
      return;
    }
    int y, m, d;
    dateFromJulian(day, y, m, d);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
    out += buf;
  }
  // Always prints seconds and milliseconds: 30600000 gives "T08:30:00.000".
  void timestamp(int32_t day, int32_t ms) {
    date(day);
    char buf[32];
    std::snprintf(buf, sizeof buf, "T%02d:%02d:%02d.%03d", ms / 3600000, ms / 60000 % 60,
                  ms / 1000 % 60, ms % 1000);
    out += buf;
  }
  // Bytes outside printable ASCII become \xHH, so UTF-8 text prints escaped and NUL prints \x00;
  // the parser reads these escapes back.
  void string(std::string_view s) {
    out += '"';
    for (unsigned char c : s) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c >= 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
          } else {
            out += char(c);
          }
      }
    }
    out += '"';
  }
  void container(const Value& v) {
    for (const Value& o : open_) {
      if (o.sameAs(v)) {
        out += "<cycle>";
        return;
      }
    }
    open_.push_back(v);
    if (v.isHash()) {
      out += '{';
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        value(v.keyAt(i));
        out += ": ";
        value(v.valueAt(i));
      }
      out += '}';
    } else {
      // An object prints its class name before the brackets, a form the parser does not accept.
      if (const serial::Class* cls = v.objectClass()) out += cls->name;
      out += '[';
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        value(v.at(i));
      }
      out += ']';
    }
    open_.pop_back();
  }
};

}  // namespace

// error is written only on failure and only when not null.
std::optional<Value> parseValue(std::string_view text, std::string* error) {
  Parser p(text);
  std::optional<Value> v = p.whole();
  if (!v && error) *error = p.error();
  return v;
}

// Leading spaces and tabs are skipped for the check. Text starting with '[', '{', '"', '@' or four
// digits and '-' reports its parse error; any other text that fails becomes the whole text as a
// string, so "hello", "12abc" and "" are strings.
std::optional<Value> parseArgument(std::string_view text, std::string* error) {
  std::string why;
  std::optional<Value> v = parseValue(text, &why);
  if (v) return v;
  size_t i = text.find_first_not_of(" \t");
  char first = i == std::string_view::npos ? '\0' : text[i];
  bool datelike = text.size() > i + 4 && text[i + 4] == '-' &&
                  text.substr(i, 4).find_first_not_of("0123456789") == std::string_view::npos;
  if (first == '[' || first == '{' || first == '"' || first == '@' || datelike) {
    if (error) *error = why;
    return std::nullopt;
  }
  return Value::string(text);
}

// Prints with a fresh Printer, so no cycle state carries over between calls.
std::string formatValue(const Value& v) {
  Printer p;
  p.value(v);
  return std::move(p.out);
}

}  // namespace zr::tools
