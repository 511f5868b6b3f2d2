/*
 * Finds this machine's name and IPv4 addresses for the client procedures. Host names are resolved
 * through the transport socket layer, and the local interfaces are read with getifaddrs.
 * pickHostAddress chooses between these: a resolved address unless all resolved ones are loopback,
 * then the first up interface address, which VERIFICA_IP uses for the computer's own name.
 */
#include "procs/host_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <climits>

#include "transport/socket.h"

namespace zr::procs {

namespace {

std::vector<std::string> s_resolve(const std::string& name) {
  // The socket layer is set up before each lookup and cleaned up after it, so nothing is kept
  // between calls.
  transport::socketInit();
  auto hosts = transport::socketGetHosts(name, transport::SOCKET_AF_INET);
  transport::socketCleanup();
  if (!hosts) return {};
  return *hosts;
}

}  // namespace

std::string computerName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // One byte is held back so the buffer stays terminated even when a long name is cut short.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::vector<std::string> interfaceAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    // Interfaces that are down or loopback are skipped; a 127. address on another interface is
    // dropped below too.
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) == nullptr) continue;
    if (isLoopbackAddress(text)) continue;
    out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

bool isLoopbackAddress(const std::string& dotted) { return dotted.rfind("127.", 0) == 0; }

std::string pickHostAddress(const std::vector<std::string>& resolved,
                            std::vector<std::string> (*interfaces)()) {
  if (resolved.empty()) return {};
  for (const std::string& a : resolved)
    if (!isLoopbackAddress(a)) return resolved.front();
  // Only reached when every resolved address begins with 127.; then an address of an up interface
  // is preferred.
  if (interfaces != nullptr) {
    const std::vector<std::string> own = interfaces();
    if (!own.empty()) return own.front();
  }
  return resolved.front();
}

std::string VERIFICA_IP() { return pickHostAddress(s_resolve(computerName())); }

std::string OBTER_IP_MAQUINA(const std::string& hostName) {
  const std::vector<std::string> hosts = s_resolve(hostName);
  return hosts.empty() ? std::string() : hosts.front();
}

}  // namespace zr::procs
