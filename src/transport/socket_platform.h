// Pieces shared between the portable part of the socket layer and its system backends.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "runtime/runtime.h"

namespace zr::transport::detail {

inline void setSocketError(int code, int osError = 0) {
  auto& state = runtime::socketErrorState();
  state.code = code;
  state.osError = osError;
}

// Strict dotted decimal IPv4 text ("192.168.0.10", "255.255.255.255") to the address in
// host byte order; nothing for any other text. Parts with leading zeros are refused: some
// systems read them as octal, so their meaning is not certain.
std::optional<std::uint32_t> parseDottedIpv4(std::string_view text);

// Backend hooks around the start-up count: called when the count leaves 0 and when it
// returns to 0. serviceStart returns 0 or the system's start-up error.
int serviceStart();
void serviceStop();

}  // namespace zr::transport::detail
