/*
 * Moves the test process into new network and UTS namespaces and configures interfaces by running
 * the ip tool through the shell.
 */
#include "tests/app_netns.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zr::apptest {

namespace {

// Returns the first executable from a fixed list; it is empty when there is none, which makes
// enterFreshNetns refuse.
std::string s_ipPath() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (::access(p, X_OK) == 0) return p;
  return {};
}

}  // namespace

std::string enterFreshNetns() {
  if (s_ipPath().empty()) return "the ip command (iproute2) is missing";
  if (::unshare(CLONE_NEWNET | CLONE_NEWUTS) != 0)
    return std::string("unshare: ") + std::strerror(errno) + " (needs root)";
  static const char kName[] = "localhost";
  // Only the new UTS namespace gets this name, since unshare came first.
  if (::sethostname(kName, sizeof kName - 1) != 0)
    return std::string("sethostname: ") + std::strerror(errno);
  if (!runIp("link set lo up")) return "could not bring the loopback interface up";
  return {};
}

bool runIp(const std::string& args) {
  const std::string cmd = s_ipPath() + " " + args + " >/dev/null 2>&1";
  // rc is -1 when no shell could run; output is discarded, so only the exit code counts.
  const int rc = std::system(cmd.c_str());
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

Veth::Veth(const std::string& cidr) : cidr_(cidr) {
  ok_ = runIp("link add zrv0 type veth peer name zrv1") &&
        runIp("addr add " + cidr + " dev zrv0") && runIp("link set zrv0 up") &&
        runIp("link set zrv1 up");
}

Veth::~Veth() { runIp("link del zrv0"); }

bool Veth::moveTo(const std::string& cidr) {
  // If adding fails, the old address is kept and cidr_ stays unchanged.
  if (!runIp("addr add " + cidr + " dev zrv0") || !runIp("addr del " + cidr_ + " dev zrv0"))
    return false;
  cidr_ = cidr;
  return true;
}

}  // namespace zr::apptest
