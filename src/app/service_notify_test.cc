/*
 * Tests serviceNotify against a bound datagram Listener, first on a file path in a fresh temp
 * folder and then on a pid-named abstract name. It then checks that an unset, empty, relative or
 * unreachable NOTIFY_SOCKET gives false.
 */
#include "app/service_notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace zr::app {
namespace {

// A datagram socket standing in for the service manager's end.
struct Listener {
  int fd = -1;
  explicit Listener(const std::string& name) {
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, name.data(), name.size());
    // Builds the address the same way serviceNotify does, so both ends name the same socket; a
    // failed bind leaves fd at -1, which the test asserts on.
    if (name[0] == '@') a.sun_path[0] = '\0';
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
  std::string receive() const {
    char buf[256];
    // MSG_DONTWAIT turns a missing notice into an empty string instead of a blocked test.
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
  }
};

TEST(ServiceNotify, SendsToPathAndAbstractSockets) {
  char tmpl[] = "/tmp/zr_app_notify_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // The pid in the abstract name keeps concurrent test processes from binding the same name.
  const std::string names[] = {dir + "/notify", "@zr_app_notify_" + std::to_string(::getpid())};
  for (const std::string& name : names) {
    Listener l(name);
    ASSERT_GE(l.fd, 0) << name;
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    EXPECT_TRUE(serviceNotify("READY=1")) << name;
    EXPECT_EQ(l.receive(), "READY=1") << name;
    EXPECT_TRUE(serviceNotify("STOPPING=1")) << name;
    EXPECT_EQ(l.receive(), "STOPPING=1") << name;
  }
  ::unsetenv("NOTIFY_SOCKET");
  std::filesystem::remove_all(dir);
}

TEST(ServiceNotify, SendsNothingWithoutAUsableSocketName) {
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(serviceNotify("READY=1"));
  // The last name passes the prefix and length checks, so it reaches sendto, which fails because
  // the folder does not exist.
  for (const char* bad : {"", "relative/name", "/no/such/folder/socket"}) {
    ::setenv("NOTIFY_SOCKET", bad, 1);
    EXPECT_FALSE(serviceNotify("READY=1")) << bad;
  }
  ::unsetenv("NOTIFY_SOCKET");
}

}  // namespace
}  // namespace zr::app
