// Settings files in the supervisor's INI dialect: a reader that turns such a file (or a
// text) into nested maps, and a writer that turns the maps back into text and replaces
// the file with it. Files are handled as bytes; no code-page conversion is made.
//
// Reader, line by line:
//   - physical lines end at CR LF if the rest of the text holds one, else at LF CR, else
//     at LF, else at CR; each physical line loses its leading blanks, tabs, CR and LF and
//     its trailing blanks (trailing tabs stay);
//   - a line ending in " ||" continues on the next physical line (the bars are dropped,
//     the blank stays);
//   - "#" anywhere, or ";" at the start of a line, begins a comment;
//   - "include <file list>" anywhere in a line reads the named file into the same result,
//     starting in the "MAIN" section; the current section of the including text is kept;
//   - "[name]" anywhere in a line (first "[" to last "]") starts a section; a repeated
//     header (also "[MAIN]") empties the section it names;
//   - any other line is split at the first match of the separator into key and value,
//     or ignored when the separator does not match.
//
// Includes never loop: a file that is already being read further up the include chain
// is refused (the include adds nothing), and includes nest at most kIniMaxIncludeDepth
// levels deep; an include below that depth adds nothing either.
#pragma once

#include <cstddef>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zr::ini {

// The order of keys and section names: a shorter key comes first; keys of equal length
// compare byte by byte as unsigned bytes (so "B" < "a" and "z" < "\xE3").
struct IniKeyOrder {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const {
    if (a.size() != b.size()) return a.size() < b.size();
    return a.size() != 0 && std::memcmp(a.data(), b.data(), a.size()) < 0;
  }
};

// One section: key -> value text.
using IniSection = std::map<std::string, std::string, IniKeyOrder>;

// The whole file: section name -> section. With the automatic main section on, the
// entries before the first header live in the section "MAIN". With it off they are
// top-level entries, kept in `values` beside the sections; a top-level entry and a
// section may then share a name without either replacing the other.
struct IniSections {
  std::map<std::string, IniSection, IniKeyOrder> sections;
  IniSection values;

  IniSection& operator[](const std::string& name) { return sections[name]; }
  // The section of that name, or nullptr.
  const IniSection* find(std::string_view name) const {
    auto it = sections.find(name);
    return it == sections.end() ? nullptr : &it->second;
  }
  bool operator==(const IniSections&) const = default;
};

inline constexpr char kIniMainSection[] = "MAIN";
// How deeply include lines may nest below the file (or text) being read.
inline constexpr int kIniMaxIncludeDepth = 16;

// Reads the first usable file of a ";"-separated file list: the first name that is not
// empty, names a regular file and can be opened for reading. Relative names are relative
// to the working folder. When no file can be read the result is what an empty text
// gives: only an empty "MAIN" section (nothing at all with automatic main off).
// keyCaseSensitive off: section names and keys are upper-cased (ASCII letters) before
// they are stored. separator: a regular expression; an invalid one splits no line.
IniSections iniRead(std::string_view fileList, bool keyCaseSensitive = true,
                    std::string_view separator = "=", bool autoMain = true);

// The same on a text in memory (an empty text gives the same as a missing file).
// Include lines in the text name files as iniRead does.
IniSections iniReadStr(std::string_view text, bool keyCaseSensitive = true,
                       std::string_view separator = "=", bool autoMain = true);

// The text of the maps, every line ending in CR LF: the comment-begin text as a line of
// its own when it is not empty; the top-level entries as "key = value" without a header
// (those of "MAIN" when autoMain is on and the maps hold a "MAIN" section, followed by
// any entries in `values`; else the entries in `values`); then each other section as an
// empty line, "[name]" and its entries as "key=value"; the comment-end text as the last
// line when it is not empty. Keys and sections come in IniKeyOrder. Nothing when the
// text would be empty.
std::optional<std::string> iniWriteStr(const IniSections& sections,
                                       std::string_view commentBegin = {},
                                       std::string_view commentEnd = {}, bool autoMain = true);

// Replaces the named file with the text of iniWriteStr. The text goes to a new file in
// the same folder that is flushed to disk and then renamed over the target, so the
// target holds either its old bytes or the whole new text, also after a crash or a
// failed write. A symbolic link is followed and the file it names is replaced; an
// existing file's permission bits are kept. A name that stands for something other than
// a regular file, or for a file the caller may not write, is refused. False, and the
// target untouched, when there is no text or any step fails.
bool iniWrite(std::string_view fileName, const IniSections& sections,
              std::string_view commentBegin = {}, std::string_view commentEnd = {},
              bool autoMain = true);

// Writes the text of iniWriteStr at the current position of an open file descriptor,
// which stays open. True when the whole text was written.
bool iniWrite(int fd, const IniSections& sections, std::string_view commentBegin = {},
              std::string_view commentEnd = {}, bool autoMain = true);

}  // namespace zr::ini
