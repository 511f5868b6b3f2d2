// Procedure-call constants that server and client library share beyond the message
// layouts: the answer to a procedure that failed, and the limit on a call's arguments.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zr::netio {

// MSG_ERROR code of a call whose procedure failed (returned a failure, or threw) or whose
// result has no byte form that fits a reply. The worker stays in service. A MSG_PROC_RUN
// is acknowledged all the same: its client never learns of a failure.
inline constexpr int32_t ERR_PROC_FAILED = 0xFF0D;

// The most arguments a call may have in all, the ones the server puts in front (gate
// reference, connection handle, stream id) included. A request that carries more answers
// ERR_BAD_PARAMETER without calling anything.
inline constexpr size_t MAX_CALL_ARGS = 65535;

// NETIO_SRVSTATUS results.
inline constexpr int SRVSTATUS_NOT_A_CONNECTION = -1;
inline constexpr int SRVSTATUS_SOCKET_CLOSED = -2;
inline constexpr int SRVSTATUS_STOPPED = -3;
inline constexpr int SRVSTATUS_RUNNING = 0;     // also: no push stream with that id
inline constexpr int SRVSTATUS_STREAM_DATA = 1;  // the push stream carries raw bytes
inline constexpr int SRVSTATUS_STREAM_ITEM = 2;  // the push stream carries values

// NETIO_SRVSTATUS queries of 0 or below that store something.
inline constexpr int SRVQUERY_OPEN_FILES = -1;
inline constexpr int SRVQUERY_BYTES_SENT = -2;
inline constexpr int SRVQUERY_BYTES_RECEIVED = -3;
inline constexpr int SRVQUERY_PEER_ADDRESS = -4;

}  // namespace zr::netio
