// Client names to platform paths. Clients write `\` between directories and expect names
// to match without regard to letter case (a reservation XT000123.DBF must be the file that
// a later create of XT000123.dbf replaces), so each component that is absent with its exact
// case is looked up in its directory ignoring ASCII case.
#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "fileio/fs_posix.h"

namespace zr::fileio {

static char s_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

static bool s_equalNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (s_lower(a[i]) != s_lower(b[i])) return false;
  return true;
}

static bool s_nameExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The entry of `dir` that equals `name` ignoring case; the byte-wise smallest when several
// do, so that the choice does not depend on directory order. Empty when none.
static std::string s_findNoCase(const std::string& dir, std::string_view name) {
  std::string found;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return found;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view entry(e->d_name);
    if (entry == "." || entry == "..") continue;
    if (s_equalNoCase(entry, name) && (found.empty() || entry < found)) found = entry;
  }
  ::closedir(d);
  return found;
}

// Windows ignores trailing dots and blanks of a name component ("DATA." is DATA), and
// clients use that to open a name without extension.
static std::string_view s_trimComponent(std::string_view c) {
  if (c == "." || c == "..") return c;
  size_t n = c.size();
  while (n > 0 && (c[n - 1] == '.' || c[n - 1] == ' ')) --n;
  return n == 0 ? c : c.substr(0, n);
}

std::string fsOsPath(std::string_view name) {
  std::vector<std::string_view> comps;
  std::string slashed(name);
  for (char& c : slashed)
    if (c == '\\') c = '/';
  const bool absolute = !slashed.empty() && slashed.front() == '/';
  const bool trailingSlash = slashed.size() > 1 && slashed.back() == '/';
  std::string_view rest(slashed);
  while (!rest.empty()) {
    size_t cut = rest.find('/');
    std::string_view c = rest.substr(0, cut);
    if (!c.empty()) comps.push_back(s_trimComponent(c));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }

  std::string exact = absolute ? "/" : "";
  for (size_t i = 0; i < comps.size(); ++i) {
    if (i) exact.push_back('/');
    exact.append(comps[i]);
  }
  if (trailingSlash) exact.push_back('/');
  if (comps.empty() || s_nameExists(exact)) return exact;

  // Some component is absent with its exact case: walk the path and match each one.
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < comps.size(); ++i) {
    std::string dir = out;
    if (i) out.push_back('/');
    std::string_view c = comps[i];
    std::string candidate = out + std::string(c);
    if (c == "." || c == ".." || s_nameExists(candidate)) {
      out = std::move(candidate);
      continue;
    }
    std::string match = s_findNoCase(dir.empty() ? std::string(".") : dir, c);
    if (match.empty()) {
      // Absent in any case: the rest stays as given (a create makes it with this case).
      out.append(c);
      for (size_t k = i + 1; k < comps.size(); ++k) {
        out.push_back('/');
        out.append(comps[k]);
      }
      break;
    }
    out.append(match);
  }
  if (trailingSlash) out.push_back('/');
  return out;
}

}  // namespace zr::fileio
