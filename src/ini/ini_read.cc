// The INI reader: physical lines, continuation, comments, includes, sections, key lines.
#define PCRE2_CODE_UNIT_WIDTH 8

#include <fcntl.h>
#include <pcre2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "ini/ini.h"

namespace zr::ini {

namespace {

struct CodeFree {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchDataFree {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};
using Code = std::unique_ptr<pcre2_code, CodeFree>;
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataFree>;

Code s_compile(std::string_view pattern) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  return Code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), 0,
                            &err, &offset, nullptr));
}

// The fixed line patterns and the default separator, compiled once for the process.
// A compiled pattern may be matched from several threads at once; match data may not,
// so every read brings its own.
struct Patterns {
  Code comment = s_compile("#|^[ \t]*;");
  Code include = s_compile("include (.*)");
  Code section = s_compile("[[](.*)[]]");
  Code defaultSeparator = s_compile("=");
};

const Patterns& s_patterns() {
  static const Patterns patterns;
  return patterns;
}

// Trimming used for physical lines and for every piece cut out of a line: leading
// blanks, tabs, CR and LF go, and trailing blanks; trailing tabs stay.
std::string_view s_trim(std::string_view s) {
  size_t b = 0;
  while (b < s.size() && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  size_t e = s.size();
  while (e > b && s[e - 1] == ' ') --e;
  return s.substr(b, e - b);
}

bool s_onlyWhitespace(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  return true;
}

std::string s_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Identity of an open file, to recognise a file that is already being read.
struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileId&) const = default;
};

// Reads one whole regular file. False when the name does not name a regular file or it
// cannot be opened; a read error keeps the bytes read before it.
bool s_loadFile(const std::string& name, std::string& text, FileId& id) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Non-blocking so that a name swapped for a FIFO since the test cannot hang the open.
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  id = FileId{st.st_dev, st.st_ino};
  text.assign(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  ::close(fd);
  return true;
}

// The first usable file of a ";"-separated list.
bool s_loadFileList(std::string_view list, std::string& text, FileId& id) {
  while (true) {
    size_t semi = list.find(';');
    std::string_view name = list.substr(0, semi);
    if (!name.empty() && s_loadFile(std::string(name), text, id)) return true;
    if (semi == std::string_view::npos) return false;
    list.remove_prefix(semi + 1);
  }
}

// Finds physical line ends. A kind of terminator is used only when none of the kinds
// before it occurs anywhere in the rest of the text. The text only ever loses bytes at
// its front, so the first occurrence of a kind found earlier stays the first one until
// the reading position passes it; each kind is searched forward once over the text.
class LineSplitter {
 public:
  explicit LineSplitter(std::string_view text) : text_(text) {
    for (size_t k = 0; k < 4; ++k) found_[k] = text_.find(kEnds[k]);
  }

  bool done() const { return pos_ >= text_.size(); }

  std::string_view next() {
    for (size_t k = 0; k < 4; ++k) {
      if (found_[k] != std::string_view::npos && found_[k] < pos_)
        found_[k] = text_.find(kEnds[k], pos_);
      if (found_[k] == std::string_view::npos) continue;
      std::string_view line = text_.substr(pos_, found_[k] - pos_);
      pos_ = found_[k] + kEnds[k].size();
      return line;
    }
    std::string_view line = text_.substr(pos_);
    pos_ = text_.size();
    return line;
  }

 private:
  static constexpr std::string_view kEnds[4] = {"\r\n", "\n\r", "\n", "\r"};
  std::string_view text_;
  size_t pos_ = 0;
  // Per kind, its first occurrence at or after the position last searched from.
  size_t found_[4];
};

class Reader {
 public:
  Reader(bool keyCaseSensitive, std::string_view separator, bool autoMain)
      : keyCase_(keyCaseSensitive), autoMain_(autoMain) {
    const Patterns& p = s_patterns();
    if (separator == "=") {
      separator_ = p.defaultSeparator.get();
    } else {
      ownSeparator_ = s_compile(separator);
      separator_ = ownSeparator_.get();
    }
    // Sized for the pattern with the most capture groups among those matched here.
    uint32_t pairs = 2;
    if (separator_ != nullptr) {
      uint32_t captures = 0;
      pcre2_pattern_info(separator_, PCRE2_INFO_CAPTURECOUNT, &captures);
      if (captures + 1 > pairs) pairs = captures + 1;
    }
    match_.reset(pcre2_match_data_create(pairs, nullptr));
    if (autoMain_) result_.sections[kIniMainSection];
  }

  void readTopText(std::string_view text) { readText(text, 0); }

  void readTopFile(std::string_view fileList) {
    std::string text;
    FileId id{};
    if (!s_loadFileList(fileList, text, id)) return;
    chain_.push_back(id);
    readText(text, 0);
    chain_.pop_back();
  }

  IniSections take() { return std::move(result_); }

 private:
  // Searches line for pattern; on a match gives the bounds of the whole match and of
  // capture group 1 (when the pattern has one).
  bool match(const pcre2_code* code, std::string_view line, size_t& start, size_t& end,
             std::string_view* capture = nullptr) {
    if (code == nullptr || !match_) return false;
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), 0, 0,
                         match_.get(), nullptr);
    if (rc < 0) return false;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(match_.get());
    start = ov[0];
    end = ov[1];
    if (capture != nullptr) {
      if (rc >= 2 && ov[2] != PCRE2_UNSET)
        *capture = line.substr(ov[2], ov[3] - ov[2]);
      else
        *capture = {};
    }
    return true;
  }

  IniSection& mainSection() {
    return autoMain_ ? result_.sections[kIniMainSection] : result_.values;
  }

  std::string storedName(std::string_view name) const {
    return keyCase_ ? std::string(name) : s_upper(name);
  }

  void include(std::string_view fileList, int depth) {
    if (depth >= kIniMaxIncludeDepth) return;
    std::string text;
    FileId id{};
    if (!s_loadFileList(fileList, text, id)) return;
    for (const FileId& open : chain_)
      if (open == id) return;  // already being read further up: it would never end
    chain_.push_back(id);
    readText(text, depth + 1);
    chain_.pop_back();
  }

  void readText(std::string_view text, int depth) {
    const Patterns& p = s_patterns();
    IniSection* current = &mainSection();
    LineSplitter lines(text);
    std::string line;
    size_t start = 0, end = 0;
    while (!lines.done()) {
      line.append(s_trim(lines.next()));
      if (s_onlyWhitespace(line)) continue;

      if (line.size() > 3 && line.ends_with(" ||")) {
        line.resize(line.size() - 2);
        if (!lines.done()) continue;
      }

      if (match(p.comment.get(), line, start, end)) line.resize(start);
      line = std::string(s_trim(line));
      if (line.empty()) continue;

      std::string_view captured;
      if (match(p.include.get(), line, start, end, &captured)) {
        std::string_view name = s_trim(captured);
        // A bare "include " keeps the line and joins the next physical line to it.
        if (name.empty()) continue;
        include(name, depth);
      } else if (match(p.section.get(), line, start, end, &captured)) {
        std::string_view name = s_trim(captured);
        if (!name.empty()) {
          // Emptied in place: whoever still points at this section sees the new one.
          current = &result_.sections[storedName(name)];
          current->clear();
        }
      } else if (match(separator_, line, start, end)) {
        std::string_view whole(line);
        std::string key = storedName(s_trim(whole.substr(0, start)));
        (*current)[std::move(key)] = std::string(s_trim(whole.substr(end)));
      }
      line.clear();
    }
  }

  bool keyCase_;
  bool autoMain_;
  const pcre2_code* separator_ = nullptr;
  Code ownSeparator_;
  MatchData match_;
  IniSections result_;
  std::vector<FileId> chain_;
};

}  // namespace

IniSections iniReadStr(std::string_view text, bool keyCaseSensitive, std::string_view separator,
                       bool autoMain) {
  Reader reader(keyCaseSensitive, separator, autoMain);
  reader.readTopText(text);
  return reader.take();
}

IniSections iniRead(std::string_view fileList, bool keyCaseSensitive, std::string_view separator,
                    bool autoMain) {
  Reader reader(keyCaseSensitive, separator, autoMain);
  reader.readTopFile(fileList);
  return reader.take();
}

}  // namespace zr::ini
