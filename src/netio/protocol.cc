#include "netio/protocol.h"

namespace zr::netio {

int32_t headerRefusal(const Header& h, bool rpcEnabled) {
  switch (h.code()) {
    case MSG_EXISTS:
    case MSG_DELETE:
    case MSG_OPEN:
      return h.u16(OFF_PATHLEN) == 0 ? ERR_BAD_PARAMETER : 0;
    case MSG_RENAME:
      return (h.u16(OFF_PATHLEN) == 0 || h.u16(OFF_PATHLEN2) == 0) ? ERR_BAD_PARAMETER : 0;
    case MSG_READ:
    case MSG_WRITE:
      return h.i32(OFF_COUNT) < 0 ? ERR_BAD_PARAMETER : 0;
    case MSG_PROC_EXISTS:
    case MSG_PROC_RUN:
    case MSG_PROC_WAIT:
    case MSG_FUNC_CALL:
    case MSG_FUNC_STREAM:
      // With procedure calls off the payload is dropped whatever its length, so only a
      // connection that could run the call refuses a short payload by its header.
      return (rpcEnabled && h.i32(OFF_PROCLEN) < MIN_PROC_PAYLOAD) ? ERR_BAD_PARAMETER : 0;
    case MSG_COMMIT:
    case MSG_SIZE:
    case MSG_TRUNCATE:
    case MSG_LOCK:
    case MSG_UNLOCK:
    case MSG_CLOSE:
    case MSG_ACK:
    case MSG_STREAM_CLOSE:
    case MSG_LOCK_TEST:
      return 0;
    default:  // 0, a second login, server-only codes, anything above 24
      return ERR_UNKNOWN_MESSAGE;
  }
}

uint64_t announcedPayload(const Header& h) {
  switch (h.code()) {
    case MSG_EXISTS:
    case MSG_DELETE:
    case MSG_OPEN:
      return h.u16(OFF_PATHLEN);
    case MSG_RENAME:
      return uint64_t(h.u16(OFF_PATHLEN)) + h.u16(OFF_PATHLEN2);
    case MSG_WRITE: {
      int32_t n = h.i32(OFF_COUNT);
      return n > 0 ? uint64_t(n) : 0;
    }
    case MSG_PROC_EXISTS:
    case MSG_PROC_RUN:
    case MSG_PROC_WAIT:
    case MSG_FUNC_CALL:
    case MSG_FUNC_STREAM: {
      int32_t n = h.i32(OFF_PROCLEN);
      return n > 0 ? uint64_t(n) : 0;
    }
    default:
      return 0;
  }
}

}  // namespace zr::netio
