// Internal to the procedure-call module: pieces its files share.
#pragma once

#include <mutex>

#include "netio/consrv.h"

namespace zr::netio {

// Takes the connection's send lock (which must exist); false when it cannot be had.
bool rpcTakeSendLock(ConSrv& con, std::unique_lock<std::recursive_mutex>& lock);

}  // namespace zr::netio
