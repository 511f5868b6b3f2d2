// The system-independent part of the socket layer: error texts, the thread error, the
// start-up count and address text parsing.
#include <iterator>
#include <mutex>

#include "transport/socket.h"
#include "transport/socket_platform.h"

namespace zr::transport {

namespace {

// Built from the same list as the SocketError enum, so index n holds the name of code n; #
// stringizes each name without the SOCKERR_ prefix.
constexpr const char* kErrorTexts[] = {
#define ZR_SOCKET_ERROR_TEXT(name) #name,
    ZR_SOCKET_ERROR_LIST(ZR_SOCKET_ERROR_TEXT)
#undef ZR_SOCKET_ERROR_TEXT
};
static_assert(std::size(kErrorTexts) == SOCKERR_COUNT);
// Pins the numbers of codes that callers compare against, so reordering the list fails at build
// time.
static_assert(SOCKERR_COUNT == 71 && SOCKERR_ETIMEOUT == 2 && SOCKERR_EOTHER == 70);

// The lock covers the count and the serviceStart and serviceStop calls, so concurrent first calls
// start the service once.
std::mutex s_startupLock;
int s_startupCount = 0;

}  // namespace

const char* socketErrorText(int code) {
  if (code < 0 || code >= SOCKERR_COUNT) return "";
  return kErrorTexts[code];
}

int socketGetError() { return runtime::socketErrorState().code; }
int socketGetOsError() { return runtime::socketErrorState().osError; }

int socketInit() {
  std::lock_guard<std::mutex> hold(s_startupLock);
  if (s_startupCount == 0) {
    const int rc = detail::serviceStart();
    // On failure the count stays 0, so the next socketInit tries to start the service again.
    if (rc != 0) return rc;
  }
  ++s_startupCount;
  return 0;
}

void socketCleanup() {
  std::lock_guard<std::mutex> hold(s_startupLock);
  if (s_startupCount == 0) return;  // unbalanced call: nothing was started
  if (--s_startupCount == 0) detail::serviceStop();
}

bool socketServiceStarted() {
  std::lock_guard<std::mutex> hold(s_startupLock);
  return s_startupCount > 0;
}

std::optional<std::vector<std::string>> socketGetAliases(const std::string&, int) {
  detail::setSocketError(SOCKERR_EAFNOSUPPORT);
  return std::nullopt;
}

namespace detail {

std::optional<std::uint32_t> parseDottedIpv4(std::string_view text) {
  std::uint32_t address = 0;
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const std::size_t start = pos;
    unsigned value = 0;
    // Each part takes at most three digits: "1234.1.1.1" stops after 123 and then fails where a
    // dot is expected.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    const std::size_t digits = pos - start;
    // A part of "0" passes, but "01" and "256" do not.
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    address = (address << 8) | value;
  }
  if (pos != text.size()) return std::nullopt;
  return address;
}

}  // namespace detail

}  // namespace zr::transport
