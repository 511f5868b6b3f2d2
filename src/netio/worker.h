// Internal to the connection worker: its per-connection working state and the reading
// helpers shared by the request handlers.
#pragma once

#include <string>

#include "netio/consrv.h"

namespace zr::netio {

// What one worker keeps while it serves its connection. The buffers live as long as the
// worker, so small requests reuse them without allocating.
struct WorkerCtx {
  const Handle& handle;
  ConSrv& con;
  MessageBuffer payload;  // request payload, followed by a zero byte
  MessageBuffer reply;    // the reply message being built
  std::string pathA;      // mapped paths (their capacity is kept between requests)
  std::string pathB;
};

// Reads exactly n bytes from the connection, waiting in periods of 1000 ms while the
// client is silent; fails when the client went away, the stream broke, the connection was
// stopped or the process is shutting down.
bool workerRead(ConSrv& con, void* buf, size_t n);

// Reads and drops n bytes in small chunks.
bool workerDrain(ConSrv& con, uint64_t n);

enum class PayloadResult { Ok, Incomplete, TooLarge };

// Reads an announced payload of n bytes into buf, followed by a zero byte. A payload above
// MAX_BUFFERED_PAYLOAD (or one that memory cannot be had for) is read and dropped and
// gives TooLarge. A heap buffer grows only as the bytes arrive.
PayloadResult workerReadPayload(ConSrv& con, MessageBuffer& buf, size_t n);

// Performs a file request (codes 2-13 and 24) whose header passed headerRefusal, leaving
// its reply in ctx.reply.
void fileRequest(WorkerCtx& ctx, const Header& h);

// Records the outcome of a handle check for the caller (see netioArgError).
bool netioCheckArg(bool ok);

}  // namespace zr::netio
