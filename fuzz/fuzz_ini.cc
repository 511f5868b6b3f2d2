// The settings-file reader on arbitrary text, with its options and the separator pattern
// taken from the input, in a working folder that holds a few files to include (one that
// includes itself, two that include each other). The writer then turns whatever was read
// back into text.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fuzz/fuzz_util.h"
#include "ini/ini.h"

using zr::fuzz::check;
using zr::fuzz::InputReader;

namespace {

void put(const std::string& name, const std::string& text) {
  FILE* f = std::fopen(name.c_str(), "wb");
  check(f != nullptr, "cannot write an include file");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

bool hasLower(const std::string& s) {
  for (char c : s)
    if (c >= 'a' && c <= 'z') return true;
  return false;
}

const char* const kSeparators[] = {"=", ":", "\\s*=\\s*", "[=:]", "(", "=+|:+", ""};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static std::string folder = zr::fuzz::makeScratchFolder("fuzz-ini");
  check(::chdir(folder.c_str()) == 0, "chdir");
  put("a.ini", "[A]\r\nx=1\r\ninclude b.ini\r\n");
  put("b.ini", "[B]\r\ny=2\r\ninclude a.ini\r\n");
  put("self.ini", "k=v\r\ninclude self.ini\r\n[S]\r\ninclude missing.ini;self.ini;a.ini\r\n");
  std::atexit([] { zr::fuzz::removeTree(folder); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256 * 1024) return 0;
  InputReader in(data, size);
  const uint8_t opts = in.byte();
  const bool caseSensitive = opts & 1;
  const bool autoMain = opts & 2;
  std::string separator;
  if (opts & 4) {
    separator = std::string(in.take(in.byte() % 16));  // a pattern of the input's own
  } else {
    separator = kSeparators[(opts >> 3) % (sizeof kSeparators / sizeof *kSeparators)];
  }
  std::string_view text = in.rest();

  zr::ini::IniSections read = zr::ini::iniReadStr(text, caseSensitive, separator, autoMain);

  if (autoMain) check(read.find(zr::ini::kIniMainSection) != nullptr, "no MAIN section");
  if (!caseSensitive) {
    for (const auto& [name, section] : read.sections) {
      check(!hasLower(name), "a section name kept lower case");
      for (const auto& [key, value] : section) check(!hasLower(key), "a key kept lower case");
    }
    for (const auto& [key, value] : read.values) check(!hasLower(key), "a key kept lower case");
  }
  (void)zr::ini::iniWriteStr(read, "; begin", "; end", autoMain);
  return 0;
}
