// Readiness and stop notices to a service manager that asked for them through the
// NOTIFY_SOCKET environment variable (a datagram socket path, or "@name" for an abstract
// one). Without that variable nothing is sent.
#pragma once

#include <string_view>

namespace zr::app {

// Sends one notice ("READY=1", "STOPPING=1", ...). True when it was sent.
bool serviceNotify(std::string_view state);

}  // namespace zr::app
