/*
 * Builds client-form paths inside the data folder and checks the names and affixes clients send.
 * nameLeavesDataFolder first rejects a leading separator, any colon and any zero byte. It then
 * splits the name on both separator kinds and rejects a component made only of dots and blanks
 * that starts with a dot and holds at least two dots. affixLeavesDataFolder and
 * nameHasInvalidChars are single-character scans.
 */
#include "procs/datafolder.h"

namespace zr::procs {

std::string dataPath(std::string_view name) {
  std::string path(DATA_FOLDER);
  path.push_back('\\');
  path.append(name);
  return path;
}

// A component made of dots and blanks with at least two dots is the parent folder once
// the clients' platform has dropped its trailing dots and blanks ("..", ". .", ".. ").
static bool s_isParentComponent(std::string_view c) {
  int dots = 0;
  for (char ch : c) {
    if (ch == '.')
      ++dots;
    else if (ch != ' ')
      return false;
  }
  // A count of two dots implies a non-empty component, so front() is only reached with a character
  // present; ". ." and ".. " both match.
  return dots >= 2 && c.front() == '.';
}

bool nameLeavesDataFolder(std::string_view name) {
  if (!name.empty() && (name.front() == '\\' || name.front() == '/')) return true;
  if (name.find(':') != std::string_view::npos) return true;
  if (name.find('\0') != std::string_view::npos) return true;
  size_t start = 0;
  // The test is <=, so the empty component after a trailing separator, or of an empty name, is
  // still checked.
  while (start <= name.size()) {
    size_t cut = name.find_first_of("\\/", start);
    std::string_view component =
        name.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start);
    if (s_isParentComponent(component)) return true;
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  return false;
}

bool affixLeavesDataFolder(std::string_view affix) {
  return affix.find_first_of(std::string_view("\\/:\0", 4)) != std::string_view::npos;
}

bool nameHasInvalidChars(std::string_view name) {
  for (char ch : name) {
    const auto u = static_cast<unsigned char>(ch);
    if (u < 0x20 || ch == '*' || ch == '?' || ch == '<' || ch == '>' || ch == '"' || ch == '|')
      return true;
  }
  return false;
}

}  // namespace zr::procs
