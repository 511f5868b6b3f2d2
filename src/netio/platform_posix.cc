/*
 * Finds the running executable's folder by reading the /proc/self/exe link.
 */
#include "netio/platform.h"

#include <unistd.h>

#include <climits>

namespace zr::netio {

std::string netioExecutableFolder() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  // A length that fills the whole buffer may be cut short, so it counts as failure.
  if (n <= 0 || size_t(n) >= sizeof buf) return {};
  std::string path(buf, size_t(n));
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace zr::netio
