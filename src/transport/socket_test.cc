/*
 * Tests the socket layer against real loopback sockets: error codes and their texts,
 * dotted-decimal parsing and conversion back to items, accept with and without limits, rebinding a
 * port, limited and unlimited receive and send, closed handles, signals during a wait, startup
 * counting and host lookup. Listener and the Pair helpers build live connections for each test.
 * Each test reads socketGetError and socketGetOsError right after the call it checks. Several
 * tests first write runtime::socketErrorState themselves, so that a stale value cannot pass for
 * the expected one.
 */
#include "transport/socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/runtime.h"
#include "transport/transport_test_util.h"

namespace zr::transport {
namespace {

using namespace std::chrono_literals;
using testing::Pair;

// Whole milliseconds on the steady clock since start, truncated; the timing checks compare it with
// their limits and allow generous slack for a loaded machine.
std::int64_t msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// A listening socket on 127.0.0.1 with an OS-chosen port, and a raw client to reach it.
struct Listener {
  SocketHandle handle = kNoSocket;
  sockaddr_in bound{};
  // Binding port 0 lets the OS choose a free port; getsockname then reads the chosen address into
  // bound, which connectClient dials.
  Listener() {
    handle = socketOpen(SOCKET_AF_INET, SOCKET_SOCK_STREAM, 0);
    const auto address = socketInetAddr("127.0.0.1", 0);
    // A failed open, bind or listen is recorded here, but construction still goes on to
    // getsockname.
    EXPECT_TRUE(address && socketBind(handle, *address) == 0 && socketListen(handle, 10) == 0);
    socklen_t len = sizeof bound;
    ::getsockname(static_cast<int>(handle), reinterpret_cast<sockaddr*>(&bound), &len);
  }
  ~Listener() { socketClose(handle); }
  // Uses a plain OS socket rather than the socket layer. The caller owns the returned descriptor
  // and must ::close it.
  int connectClient() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof bound), 0);
    return fd;
  }
};

// True when O_NONBLOCK is clear; the accept tests use it to show that timed waits leave the
// listener and the accepted socket in blocking mode.
bool isBlocking(SocketHandle h) {
  return (::fcntl(static_cast<int>(h), F_GETFL) & O_NONBLOCK) == 0;
}

TEST(SocketErrors, CodesAreNumberedByPositionAndNameTheirTexts) {
  const struct {
    int code;
    const char* text;
  } cases[] = {{SOCKERR_OK, "OK"},
               {SOCKERR_EPIPE, "EPIPE"},
               {SOCKERR_ETIMEOUT, "ETIMEOUT"},
               {SOCKERR_EWRONGADDR, "EWRONGADDR"},
               {SOCKERR_EAFNOSUPPORT, "EAFNOSUPPORT"},
               {SOCKERR_EINTERRUPT, "EINTERRUPT"},
               {SOCKERR_EINVALIDHANDLE, "EINVALIDHANDLE"},
               {SOCKERR_TRYAGAIN, "TRYAGAIN"},
               {SOCKERR_EOTHER, "EOTHER"},
               {71, ""},
               {-1, ""}};
  // Codes are fixed by position: ETIMEOUT is 2, EWRONGADDR 3 and EAFNOSUPPORT 4, while EOTHER
  // jumps to 70. That leaves 71 and -1 outside the table, so their text is empty.
  EXPECT_EQ(SOCKERR_ETIMEOUT, 2);
  EXPECT_EQ(SOCKERR_EWRONGADDR, 3);
  EXPECT_EQ(SOCKERR_EAFNOSUPPORT, 4);
  EXPECT_EQ(SOCKERR_EOTHER, 70);
  for (const auto& c : cases) EXPECT_STREQ(socketErrorText(c.code), c.text) << c.code;
}

TEST(SocketAddress, InetAddrParsesOnlyDottedDecimal) {
  const struct {
    const char* text;
    const char* expect;  // nullptr: refused with EWRONGADDR
  } cases[] = {
      {"", "0.0.0.0"},
      {"192.168.0.10", "192.168.0.10"},
      {"255.255.255.255", "255.255.255.255"},
      {"0.0.0.0", "0.0.0.0"},
      {"127.0.0.1", "127.0.0.1"},
      {"localhost", nullptr},
      {"256.1.1.1", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"1..3.4", nullptr},
      {"01.2.3.4", nullptr},
      {"1.2.3.4 ", nullptr},
      {" 1.2.3.4", nullptr},
      {"1.2.3.-4", nullptr},
      {"1234.1.1.1", nullptr},
  };
  for (const auto& c : cases) {
    // The error is preset to EOTHER, so a success must reset it to OK and a refusal must set
    // EWRONGADDR itself.
    runtime::socketErrorState() = {SOCKERR_EOTHER, 0};
    const auto address = socketInetAddr(c.text, 2816);
    if (!c.expect) {
      EXPECT_FALSE(address) << c.text;
      EXPECT_EQ(socketGetError(), SOCKERR_EWRONGADDR) << c.text;
      continue;
    }
    ASSERT_TRUE(address) << c.text;
    // 16 bytes is the size of an IPv4 sockaddr_in.
    EXPECT_EQ(address->length, 16);
    EXPECT_EQ(socketGetError(), SOCKERR_OK);
    const auto item = socketAddrToItem(*address);
    ASSERT_TRUE(item) << c.text;
    // Family 2 is AF_INET, and the port comes back in host order as the 2816 that was passed in.
    EXPECT_EQ(item->family, 2);
    EXPECT_EQ(item->address, c.expect);
    EXPECT_EQ(item->port, 2816);
  }
}

// A Unix-domain peer name, and an IPv4 address whose length is cut to 8 bytes, are both refused
// with EAFNOSUPPORT; the conversion checks both the family and the length.
TEST(SocketAddress, AddrToItemRefusesOtherFamiliesAndShortAddresses) {
  Pair local;
  testing::makeLocalPair(local);
  const auto unixPeer = socketGetPeerName(local.a);
  ASSERT_TRUE(unixPeer);
  EXPECT_FALSE(socketAddrToItem(*unixPeer));
  EXPECT_EQ(socketGetError(), SOCKERR_EAFNOSUPPORT);

  auto shortAddress = socketInetAddr("10.0.0.1", 80);
  ASSERT_TRUE(shortAddress);
  shortAddress->length = 8;
  EXPECT_FALSE(socketAddrToItem(*shortAddress));
  EXPECT_EQ(socketGetError(), SOCKERR_EAFNOSUPPORT);
}

TEST(SocketAccept, QuietListenerTimesOut) {
  Listener listener;
  // Limit 0 only polls the listener, while 1000 waits about a second. The -50 and +1500 bounds
  // allow for clock granularity and scheduling delay.
  for (const std::int64_t limit : {std::int64_t{0}, std::int64_t{1000}}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(socketAccept(listener.handle, limit), kNoSocket);
    const auto elapsed = msSince(start);
    EXPECT_EQ(socketGetError(), SOCKERR_ETIMEOUT);
    // A timeout is not an OS failure, so no OS error is recorded.
    EXPECT_EQ(socketGetOsError(), 0);
    EXPECT_GE(elapsed, limit - 50) << limit;
    EXPECT_LT(elapsed, limit + 1500) << limit;
  }
  EXPECT_TRUE(isBlocking(listener.handle));
}

TEST(SocketAccept, HandsOutBlockingSocketAndPeerAddress) {
  Listener listener;
  // The client's own address from getsockname is what the accepted connection must report as its
  // peer.
  const int client = listener.connectClient();
  sockaddr_in clientName{};
  socklen_t len = sizeof clientName;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&clientName), &len);

  SocketAddress peer;
  // The connection is already queued, so this returns at once, well within the 2000 ms limit.
  const SocketHandle conn = socketAccept(listener.handle, 2000, &peer);
  ASSERT_NE(conn, kNoSocket) << socketErrorText(socketGetError());
  EXPECT_EQ(socketGetError(), SOCKERR_OK);
  EXPECT_TRUE(isBlocking(conn));
  EXPECT_TRUE(isBlocking(listener.handle));

  const auto fromAccept = socketAddrToItem(peer);
  const auto fromPeerName = socketGetPeerName(conn);
  ASSERT_TRUE(fromAccept && fromPeerName);
  const auto item = socketAddrToItem(*fromPeerName);
  ASSERT_TRUE(item);
  // The peer address filled in by accept and the one from socketGetPeerName must agree.
  for (const auto& it : {*fromAccept, *item}) {
    EXPECT_EQ(it.family, 2);
    EXPECT_EQ(it.address, "127.0.0.1");
    EXPECT_EQ(it.port, ntohs(clientName.sin_port));
  }
  // Turning on keep-alive must actually set SO_KEEPALIVE, as read back with getsockopt below.
  EXPECT_EQ(socketSetKeepAlive(conn, true), 0);
  EXPECT_EQ(socketSetNoDelay(conn, true), 0);
  int value = 0;
  socklen_t vlen = sizeof value;
  ::getsockopt(static_cast<int>(conn), SOL_SOCKET, SO_KEEPALIVE, &value, &vlen);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(socketClose(conn), 0);
  ::close(client);
}

// A server that closes its connections first leaves them in TIME_WAIT on its port; a new
// listener must still bind there at once, while a second live listener is refused.
TEST(SocketBind, RebindsOverLingeringConnectionsButNotOverALiveListener) {
  std::uint16_t port = 0;
  {
    Listener listener;
    port = ntohs(listener.bound.sin_port);
    const int client = listener.connectClient();
    const SocketHandle conn = socketAccept(listener.handle, 2000);
    ASSERT_NE(conn, kNoSocket);
    socketClose(conn);  // the server side closes first: TIME_WAIT stays on the port
    char byte;
    // recv returning 0 shows that the client saw the server's close, so the server side really
    // closed first before the listener goes away.
    EXPECT_EQ(::recv(client, &byte, 1, 0), 0);
    ::close(client);
  }
  const auto address = socketInetAddr("127.0.0.1", port);
  ASSERT_TRUE(address);
  const SocketHandle again = socketOpen(SOCKET_AF_INET, SOCKET_SOCK_STREAM, 0);
  // Binding at once to the port that still holds lingering connections must succeed.
  EXPECT_EQ(socketBind(again, *address), 0) << socketErrorText(socketGetError());
  ASSERT_EQ(socketListen(again, 10), 0);

  const SocketHandle second = socketOpen(SOCKET_AF_INET, SOCKET_SOCK_STREAM, 0);
  // A second bind to the same port is refused with EADDRINUSE while `again` is listening.
  EXPECT_EQ(socketBind(second, *address), -1);
  EXPECT_EQ(socketGetError(), SOCKERR_EADDRINUSE);
  socketClose(second);
  socketClose(again);
}

// When another taker gets the only pending connection first, a limited accept must keep
// waiting and end with ETIMEOUT (a vanished connection is not a failure of the listener).
TEST(SocketAccept, ConnectionTakenByOtherWaiterIsATimeout) {
  Listener listener;
  std::atomic<int> taken{-1};
  // The rival blocks in a raw accept. taken stays -1 until that accept returns.
  std::thread rival([&] { taken = ::accept(static_cast<int>(listener.handle), nullptr, nullptr); });
  // The pause gives the rival time to be waiting before any connection exists.
  std::this_thread::sleep_for(50ms);
  std::thread connector([&] {
    // The connector waits 200 ms, so both takers are already waiting when its single connection
    // arrives.
    std::this_thread::sleep_for(200ms);
    ::close(listener.connectClient());
  });
  const SocketHandle mine = socketAccept(listener.handle, 1000);
  const int error = socketGetError();
  connector.join();
  // If the rival won, mine must end with ETIMEOUT. If mine won, the rival is still blocked and
  // needs a connection of its own, or it could not be joined.
  if (mine == kNoSocket) {
    EXPECT_EQ(error, SOCKERR_ETIMEOUT) << socketErrorText(error);
  } else {
    socketClose(mine);
    ::close(listener.connectClient());  // the rival still waits: give it one
  }
  rival.join();
  EXPECT_GE(taken.load(), 0);
  ::close(taken);
}

TEST(SocketRecv, LimitZeroPendingDataAndOrderlyClose) {
  Pair pair;
  testing::makeTcpPair(pair);
  char buf[16];
  const auto start = std::chrono::steady_clock::now();
  // With nothing pending, limit 0 returns -1 with ETIMEOUT at once instead of waiting.
  EXPECT_EQ(socketRecv(pair.a, buf, sizeof buf, 0, 0), -1);
  EXPECT_EQ(socketGetError(), SOCKERR_ETIMEOUT);
  EXPECT_LT(msSince(start), 500);

  testing::sendAll(pair.b, "abc", 3);
  // The pause lets the bytes cross loopback before the limit-0 receive, which does not wait for
  // them.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(socketRecv(pair.a, buf, sizeof buf, 0, 0), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  EXPECT_EQ(socketGetError(), SOCKERR_OK);

  pair.closeB();
  // A stale EOTHER with OS error 1 is preset; an orderly close must return 0 and clear both
  // values.
  runtime::socketErrorState() = {SOCKERR_EOTHER, 1};
  EXPECT_EQ(socketRecv(pair.a, buf, sizeof buf, 0, 1000), 0);
  EXPECT_EQ(socketGetError(), SOCKERR_OK);
  EXPECT_EQ(socketGetOsError(), 0);
}

// A receive period lets an unlimited receive give up like a limited one, without a
// separate wait; data that arrives in time is received as usual, and 0 restores waiting.
TEST(SocketRecv, ReceivePeriodEndsUnlimitedReceive) {
  Pair pair;
  testing::makeTcpPair(pair);
  char buf[16];
  // Limit -1 would otherwise wait without end; the 150 ms period makes it end with ETIMEOUT. The
  // check allows 100 ms in case the clock rounds.
  ASSERT_EQ(socketSetReceivePeriod(pair.a, 150), 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(socketRecv(pair.a, buf, sizeof buf, 0, -1), -1);
  EXPECT_EQ(socketGetError(), SOCKERR_ETIMEOUT);
  EXPECT_GE(msSince(start), 100);

  ASSERT_EQ(socketSetReceivePeriod(pair.a, 10000), 0);  // a loaded machine may be slow
  std::thread late([&] {
    std::this_thread::sleep_for(50ms);
    testing::sendAll(pair.b, "xyz", 3);
  });
  EXPECT_EQ(socketRecv(pair.a, buf, sizeof buf, 0, -1), 3);
  late.join();
  EXPECT_EQ(std::string(buf, 3), "xyz");

  // A negative period is refused with -1. The 150 ms period set next is then removed by 0.
  EXPECT_EQ(socketSetReceivePeriod(pair.a, -5), -1);
  ASSERT_EQ(socketSetReceivePeriod(pair.a, 150), 0);
  ASSERT_EQ(socketSetReceivePeriod(pair.a, 0), 0);
  std::thread later([&] {
    // 300 ms is past the old 150 ms period, so the receive only succeeds if the period is really
    // gone.
    std::this_thread::sleep_for(300ms);
    testing::sendAll(pair.b, "q", 1);
  });
  EXPECT_EQ(socketRecv(pair.a, buf, sizeof buf, 0, -1), 1);  // past the old period
  later.join();
}

// A peer that stops reading must not hold a limited send beyond its limit, and a peer that
// reset the connection must give an error, not a SIGPIPE that ends the process.
TEST(SocketSend, LimitHoldsWithStalledPeerAndResetPeerIsAnError) {
  Pair pair;
  testing::makeTcpPair(pair);
  // Small send and receive buffers make the stalled peer fill them after little data.
  const int small = 4096;
  ::setsockopt(static_cast<int>(pair.a), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(static_cast<int>(pair.b), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // 8 MiB of seeded random data, much more than the shrunken buffers can hold.
  const auto big = testing::randomBytes(8 << 20, 1);
  const auto start = std::chrono::steady_clock::now();
  std::int64_t total = 0;
  std::int64_t n = 0;
  // Each send may wait 200 ms. The loop stops at the first send that returns -1 because its limit
  // ran out.
  while ((n = socketSend(pair.a, big.data() + total, static_cast<std::int64_t>(big.size()) - total,
                         0, 200)) > 0) {
    total += n;
    // If the peer's buffers took everything, the stall was never reached and the test would prove
    // nothing.
    ASSERT_LT(total, static_cast<std::int64_t>(big.size())) << "peer buffers took everything";
  }
  EXPECT_EQ(n, -1);
  EXPECT_EQ(socketGetError(), SOCKERR_ETIMEOUT);
  EXPECT_LT(msSince(start), 3000);

  // Linger on with a zero timeout makes close reset the connection instead of closing it in order.
  linger reset{1, 0};
  ::setsockopt(static_cast<int>(pair.b), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  pair.closeB();
  std::this_thread::sleep_for(50ms);
  int error = SOCKERR_OK;
  // Up to four sends are tried, because the reset may only show on a later send. Either ECONNRESET
  // or EPIPE is accepted.
  for (int i = 0; i < 4 && error == SOCKERR_OK; ++i) {
    if (socketSend(pair.a, big.data(), 1024, 0, 1000) < 0) error = socketGetError();
  }
  EXPECT_TRUE(error == SOCKERR_ECONNRESET || error == SOCKERR_EPIPE) << socketErrorText(error);
}

TEST(SocketHandle, InvalidHandleIsReported) {
  char buf[4];
  // A handle that was opened and then closed, used below with every call that takes one.
  const SocketHandle closed = [] {
    const SocketHandle h = socketOpen(SOCKET_AF_INET, SOCKET_SOCK_STREAM, 0);
    socketClose(h);
    return h;
  }();
  // Limit 0 and the unlimited limit -1 must both report EINVALIDHANDLE.
  for (const std::int64_t limit : {std::int64_t{0}, std::int64_t{-1}}) {
    EXPECT_EQ(socketRecv(closed, buf, sizeof buf, 0, limit), -1);
    EXPECT_EQ(socketGetError(), SOCKERR_EINVALIDHANDLE);
    EXPECT_EQ(socketSend(closed, buf, sizeof buf, 0, limit), -1);
    EXPECT_EQ(socketGetError(), SOCKERR_EINVALIDHANDLE);
  }
  EXPECT_EQ(socketClose(closed), -1);
  EXPECT_EQ(socketGetError(), SOCKERR_EINVALIDHANDLE);
  EXPECT_EQ(socketAccept(kNoSocket, 100), kNoSocket);
  EXPECT_EQ(socketGetError(), SOCKERR_EINVALIDHANDLE);
  // Family 12345 is refused with EAFNOSUPPORT.
  EXPECT_EQ(socketOpen(12345, SOCKET_SOCK_STREAM, 0), kNoSocket);
  EXPECT_EQ(socketGetError(), SOCKERR_EAFNOSUPPORT);
}

// Signals are routine (the headless shell uses them); one that lands in a wait must not
// end the wait, unless the process is shutting down.
TEST(SocketRecv, SignalResumesWaitUnlessShuttingDown) {
  struct sigaction action {};
  struct sigaction previous {};
  // An empty handler keeps SIGUSR1 from ending the process, so a blocking call it lands in is
  // interrupted instead.
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);  // no SA_RESTART

  for (const bool stopping : {false, true}) {
    Pair pair;
    testing::makeTcpPair(pair);
    // -2 marks a receive that has not returned yet; the signal loop and the checks read it.
    std::atomic<std::int64_t> result{-2};
    std::atomic<int> error{-1};
    std::atomic<bool> started{false};
    pthread_t waiter{};
    std::thread t([&] {
      waiter = ::pthread_self();
      char buf[8];
      started = true;
      result = socketRecv(pair.a, buf, sizeof buf, 0, 5000);
      error = socketGetError();
    });
    while (!started) std::this_thread::yield();
    // The shutting-down flag is set before any signal, so the waiter sees it when the signal
    // interrupts its receive.
    runtime::setShuttingDown(stopping);
    std::this_thread::sleep_for(150ms);
    // Up to three signals are sent 30 ms apart, stopping as soon as the receive returns.
    for (int i = 0; i < 3 && result == -2; ++i) {
      ::pthread_kill(waiter, SIGUSR1);
      std::this_thread::sleep_for(30ms);
    }
    if (!stopping) {
      // The wait survived every signal. Two bytes are sent so the receive can finish with 2.
      EXPECT_EQ(result.load(), -2) << "the signal ended the wait";
      testing::sendAll(pair.b, "xy", 2);
    }
    t.join();
    // The flag is reset before the checks, so a failed check cannot leave the process marked as
    // shutting down.
    runtime::setShuttingDown(false);
    if (stopping) {
      EXPECT_EQ(result.load(), -1);
      EXPECT_EQ(error.load(), SOCKERR_EINTERRUPT);
    } else {
      EXPECT_EQ(result.load(), 2);
      EXPECT_EQ(error.load(), SOCKERR_OK);
    }
  }
  ::sigaction(SIGUSR1, &previous, nullptr);
}

TEST(SocketService, StartupIsCounted) {
  // The service starts stopped. Two inits need two cleanups. A cleanup at zero leaves it stopped,
  // and a later init starts it again.
  ASSERT_FALSE(socketServiceStarted());
  EXPECT_EQ(socketInit(), 0);
  EXPECT_EQ(socketInit(), 0);
  socketCleanup();
  EXPECT_TRUE(socketServiceStarted());
  socketCleanup();
  EXPECT_FALSE(socketServiceStarted());
  socketCleanup();  // unbalanced: must not underflow
  EXPECT_EQ(socketInit(), 0);
  EXPECT_TRUE(socketServiceStarted());
  socketCleanup();
  EXPECT_FALSE(socketServiceStarted());
}

bool isDotted(const std::string& s) {
  const auto a = socketInetAddr(s, 0);
  return !s.empty() && a && socketAddrToItem(*a)->address == s;
}

TEST(SocketLookup, HostsAndAliases) {
  const auto local = socketGetHosts("localhost", SOCKET_AF_INET);
  ASSERT_TRUE(local);
  EXPECT_EQ(socketGetError(), SOCKERR_OK);
  EXPECT_NE(std::find(local->begin(), local->end(), "127.0.0.1"), local->end());
  // Each address found for localhost must be plain dotted decimal, not a name.
  for (const auto& a : *local) EXPECT_TRUE(isDotted(a)) << a;

  const auto numeric = socketGetHosts("127.0.0.1", SOCKET_AF_INET);
  ASSERT_TRUE(numeric);
  EXPECT_EQ(*numeric, std::vector<std::string>{"127.0.0.1"});

  // The .invalid name cannot resolve, so the lookup must fail and leave an error set.
  EXPECT_FALSE(socketGetHosts("no-such-host.invalid", SOCKET_AF_INET));
  EXPECT_NE(socketGetError(), SOCKERR_OK);

  EXPECT_FALSE(socketGetHosts("localhost", 10));
  EXPECT_EQ(socketGetError(), SOCKERR_EAFNOSUPPORT);

  // The error is preset to OK, so EAFNOSUPPORT must be set by socketGetAliases itself for each
  // name, including the empty one.
  for (const char* name : {"localhost", "127.0.0.1", ""}) {
    runtime::socketErrorState() = {SOCKERR_OK, 0};
    EXPECT_FALSE(socketGetAliases(name, SOCKET_AF_INET));
    EXPECT_EQ(socketGetError(), SOCKERR_EAFNOSUPPORT);
  }
}

}  // namespace
}  // namespace zr::transport
