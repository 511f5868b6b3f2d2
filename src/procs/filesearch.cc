#include "procs/filesearch.h"

#include <algorithm>
#include <vector>

#include "fileio/fs.h"
#include "procs/filesearch_platform.h"

namespace zr::procs {

namespace {

// Pattern elements once the clients' wildcard rules are applied to a pattern.
enum class Op : uint8_t {
  Literal,  // one character, compared without letter case
  Star,     // any characters
  DosStar,  // any characters up to, not including, the name's last dot ("*" before ".")
  DosQm,    // one character other than a dot; nothing at a dot or at the end ("?")
  DosDot,   // a dot, or nothing at the end of the name ("." before a wildcard or last)
};

struct Element {
  Op op;
  char ch;
};

char s_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

std::vector<Element> s_compile(std::string_view pattern) {
  std::vector<Element> out;
  if (pattern == "*.*") return {{Op::Star, 0}};
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    const char next = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
    const bool last = i + 1 == pattern.size();
    if (c == '?')
      out.push_back({Op::DosQm, 0});
    else if (c == '*')
      out.push_back({next == '.' ? Op::DosStar : Op::Star, 0});
    else if (c == '.' && (last || next == '?' || next == '*'))
      out.push_back({Op::DosDot, 0});
    else
      out.push_back({Op::Literal, s_upper(c)});
  }
  return out;
}

// The search state of one thread: the matches of its current search, taken when it was
// started, and the date of the entry returned last.
struct SearchState {
  std::vector<FoundFile> matches;
  size_t next = 0;
  bool open = false;
  int32_t lastDay = 0;
};

thread_local SearchState t_search;

// Splits a mask into its folder (clients' form, without the last separator) and its name
// pattern.
void s_splitMask(std::string_view mask, std::string_view& folder, std::string_view& pattern) {
  const size_t cut = mask.find_last_of("\\/");
  if (cut == std::string_view::npos) {
    folder = {};
    pattern = mask;
  } else {
    folder = mask.substr(0, cut == 0 ? 1 : cut);
    pattern = mask.substr(cut + 1);
  }
}

// The files matching a mask, in name order (letter case ignored first, then byte order).
std::vector<FoundFile> s_matches(std::string_view mask) {
  std::vector<FoundFile> found;
  // No name on the clients' platform is this long; the bound also keeps matching cheap.
  if (mask.size() > fileio::FS_MAX_NAME) return found;
  std::string_view folder, pattern;
  s_splitMask(mask, folder, pattern);
  if (pattern.empty()) return found;
  for (FoundFile& f : searchListFolder(folder))
    if (fileMaskMatch(pattern, f.name)) found.push_back(std::move(f));
  std::sort(found.begin(), found.end(), [](const FoundFile& a, const FoundFile& b) {
    const size_t n = std::min(a.name.size(), b.name.size());
    for (size_t i = 0; i < n; ++i) {
      const char x = s_upper(a.name[i]), y = s_upper(b.name[i]);
      if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    }
    if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
    return a.name < b.name;
  });
  return found;
}

std::string s_take(SearchState& s) {
  if (!s.open || s.next >= s.matches.size()) {
    s = SearchState{};
    return {};
  }
  const FoundFile& f = s.matches[s.next++];
  s.lastDay = f.lastWriteDay;
  return f.name;
}

}  // namespace

bool fileMaskMatch(std::string_view pattern, std::string_view name) {
  const std::vector<Element> pat = s_compile(pattern);
  const size_t np = pat.size(), nn = name.size();
  const size_t lastDot = name.rfind('.');
  // ok[p * (nn + 1) + n]: pattern from element p matches the name from character n.
  std::vector<char> ok((np + 1) * (nn + 1), 0);
  auto at = [&](size_t p, size_t n) -> char& { return ok[p * (nn + 1) + n]; };
  at(np, nn) = 1;
  for (size_t p = np; p-- > 0;) {
    for (size_t n = nn + 1; n-- > 0;) {
      const bool more = n < nn;
      const char c = more ? name[n] : '\0';
      bool m = false;
      switch (pat[p].op) {
        case Op::Literal: m = more && s_upper(c) == pat[p].ch && at(p + 1, n + 1); break;
        case Op::Star: m = at(p + 1, n) || (more && at(p, n + 1)); break;
        case Op::DosStar: m = at(p + 1, n) || (more && n != lastDot && at(p, n + 1)); break;
        case Op::DosQm: m = (more && c != '.') ? at(p + 1, n + 1) : at(p + 1, n); break;
        case Op::DosDot: m = more ? (c == '.' && at(p + 1, n + 1)) : at(p + 1, n); break;
      }
      at(p, n) = m ? 1 : 0;
    }
  }
  return at(0, 0) != 0;
}

std::string FILESEEK(std::string_view mask) {
  t_search = SearchState{};
  t_search.matches = s_matches(mask);
  t_search.open = true;
  return s_take(t_search);
}

std::string FILESEEK() { return s_take(t_search); }

int32_t FILEDATE() { return t_search.lastDay; }

bool FILEDELETE(std::string_view mask) {
  const size_t cut = mask.find_last_of("\\/");
  const std::string_view path =
      cut == std::string_view::npos ? std::string_view() : mask.substr(0, cut + 1);
  bool any = false;
  for (const FoundFile& f : s_matches(mask)) {
    std::string name(path);
    name.append(f.name);
    if (fileio::fsDelete(name)) any = true;
  }
  return any;
}

bool fileMaskExists(std::string_view mask) { return !s_matches(mask).empty(); }

int32_t localToday() { return searchLocalDay(searchNow()); }

int32_t julianDay(int year, int month, int day) {
  // Days from 1 March of year 0 in the proleptic Gregorian calendar, shifted so that
  // 1 January 1970 is day 2440588.
  const int y = year - (month <= 2 ? 1 : 0);
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int mp = (month + 9) % 12;
  const int doy = (153 * mp + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468 + 2440588;
}

}  // namespace zr::procs
