/*
 * Tests how pickHostAddress chooses between the resolver's list and the interface list, and
 * whether it asks for interfaces at all. It also tests the loopback check, the form of the real
 * interface list, and lookups that the local hosts file answers.
 */
#include "procs/host_address.h"

#include <gtest/gtest.h>

#include <vector>

namespace zr::procs {
namespace {

// Counts calls of the fake interface lists. It is reset before each case, so it shows whether
// pickHostAddress asked for interfaces.
int g_interfaceCalls = 0;
std::vector<std::string> twoInterfaces() {
  ++g_interfaceCalls;
  return {"198.18.0.1", "198.18.0.2"};
}
std::vector<std::string> noInterfaces() {
  ++g_interfaceCalls;
  return {};
}

TEST(HostAddress, PicksTheResolversFirstAddressUnlessItGivesOnlyLoopback) {
  struct Case {
    std::vector<std::string> resolved;
    std::vector<std::string> (*interfaces)();
    const char* picked;
    bool asksInterfaces;
  };
  const Case cases[] = {
      {{}, twoInterfaces, "", false},
      {{"192.0.2.5", "127.0.0.1"}, twoInterfaces, "192.0.2.5", false},
      {{"127.0.0.1", "192.0.2.5"}, twoInterfaces, "127.0.0.1", false},
      {{"127.0.1.1"}, twoInterfaces, "198.18.0.1", true},
      {{"127.0.1.1", "127.0.0.1"}, twoInterfaces, "198.18.0.1", true},
      {{"127.0.1.1"}, noInterfaces, "127.0.1.1", true},
  };
  for (const Case& c : cases) {
    g_interfaceCalls = 0;
    EXPECT_EQ(pickHostAddress(c.resolved, c.interfaces), c.picked);
    EXPECT_EQ(g_interfaceCalls != 0, c.asksInterfaces);
  }
}

TEST(HostAddress, LoopbackIsTheWhole127Block) {
  EXPECT_TRUE(isLoopbackAddress("127.0.0.1"));
  EXPECT_TRUE(isLoopbackAddress("127.0.1.1"));
  // This text holds the digits 1, 2 and 7, but its first octet is 12.
  EXPECT_FALSE(isLoopbackAddress("12.7.0.1"));
  EXPECT_FALSE(isLoopbackAddress("198.18.0.1"));
}

TEST(HostAddress, InterfaceAddressesAreDottedAndNotLoopback) {
  for (const std::string& a : interfaceAddresses()) {
    EXPECT_FALSE(isLoopbackAddress(a)) << a;
    unsigned b[4];
    char tail;
    // The trailing %c turns any text after the fourth number into a fifth conversion, so a count
    // of 4 means exactly four dotted numbers.
    EXPECT_EQ(std::sscanf(a.c_str(), "%u.%u.%u.%u%c", &b[0], &b[1], &b[2], &b[3], &tail), 4) << a;
  }
}

// Names the local hosts file answers; nothing here asks a name server.
TEST(HostAddress, ResolvesLocalNamesAndDottedAddresses) {
  EXPECT_EQ(OBTER_IP_MAQUINA("localhost"), "127.0.0.1");
  EXPECT_EQ(OBTER_IP_MAQUINA("127.0.0.1"), "127.0.0.1");
  EXPECT_FALSE(computerName().empty());
}

}  // namespace
}  // namespace zr::procs
