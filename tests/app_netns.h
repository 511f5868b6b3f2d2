// A private network for the supervisor's tests: each test moves into new network and UTS
// namespaces (loopback up, host name "localhost"), so the program's detected address is one
// the test chose and no traffic reaches the machine's own network. Needs root; tests skip
// with the reason where the namespaces cannot be made.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace zr::apptest {

// Moves the calling thread (and with it every thread and child it starts later) into new
// network and UTS namespaces: loopback up, host name "localhost". "" on success, else why
// it could not. Each test calls it, so tests never share ports, addresses or sockets left
// in TIME_WAIT.
std::string enterFreshNetns();

#define ZR_REQUIRE_NETNS()                                                   \
  do {                                                                       \
    const std::string zrNetnsWhy = ::zr::apptest::enterFreshNetns();         \
    if (!zrNetnsWhy.empty()) GTEST_SKIP() << "no private network namespace: " << zrNetnsWhy; \
  } while (0)

// Runs `ip` with the arguments; true when it exits 0.
bool runIp(const std::string& args);

// A veth pair (zrv0, zrv1), both up, inside the namespace; zrv0 gets the address (CIDR).
// Removed again by the destructor.
class Veth {
 public:
  explicit Veth(const std::string& cidr);
  ~Veth();
  bool ok() const { return ok_; }
  // Gives zrv0 the new address and then drops the old one, so that at no moment it has none.
  bool moveTo(const std::string& cidr);

 private:
  std::string cidr_;
  bool ok_ = false;
};

}  // namespace zr::apptest
