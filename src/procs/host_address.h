// The machine's own IPv4 address as the supervisor binds to it, and the address of a named
// host as clients ask for it.
#pragma once

#include <string>
#include <vector>

namespace zr::procs {

// The machine's name as the platform gives it ("" when it cannot be had).
std::string computerName();

// The IPv4 addresses of the machine's interfaces that are up, not loopback, in the
// platform's order, as dotted text.
std::vector<std::string> interfaceAddresses();

// Picks the machine's address: the resolver's first address; but when the resolver gives
// only loopback addresses (many systems map their own name to 127.0.1.1) and an interface
// has a non-loopback address, the first such address. "" when the resolver gives nothing.
// The interface list is asked for only when needed.
std::string pickHostAddress(const std::vector<std::string>& resolved,
                            std::vector<std::string> (*interfaces)() = interfaceAddresses);

// The machine's own first IPv4 address in dotted form, or "".
std::string VERIFICA_IP();

// The first IPv4 address of a host name or dotted address, or "" when it resolves to none.
std::string OBTER_IP_MAQUINA(const std::string& hostName);

// True for an address of 127.0.0.0/8.
bool isLoopbackAddress(const std::string& dotted);

}  // namespace zr::procs
