// Procedure calls through a Client, in values: arguments are serialized, results and pushed
// values decoded. Results are as for every request of the client: error 0 for success, the
// server's MSG_ERROR code, or ERR_CONNECTION (after which the client is closed); a reply
// whose value cannot be decoded counts as ERR_CONNECTION too. An argument that has no byte
// form that fits gives ERR_BAD_PARAMETER and nothing is sent.
//
// Push messages can arrive before the reply to the MSG_FUNC_STREAM that proposed their
// stream, and between any later replies. The client keeps them in its queue; the calls
// below hand them to the caller's PushHandler, oldest first.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.h"
#include "netio/rpc_codes.h"
#include "serial/value.h"

namespace zr::client {

using serial::Value;

struct CallResult {
  Value value;  // the procedure's result (MSG_FUNC_CALL, MSG_FUNC_STREAM); else nil
  int32_t error = 0;
  bool ok() const { return error == 0; }
};

struct StreamResult {
  Value value;
  int32_t error = 0;
  bool kept = false;  // the procedure returned the stream id: the stream stays open
  bool ok() const { return error == 0; }
};

// One pushed message: a value (MSG_PUSH_ITEM) or raw bytes (MSG_PUSH_DATA).
struct Push {
  int32_t streamId = 0;
  uint32_t code = 0;
  Value value;       // MSG_PUSH_ITEM: the decoded value
  std::string data;  // MSG_PUSH_DATA: the bytes
  bool valid = true; // false: a MSG_PUSH_ITEM whose bytes hold no valid value
};
using PushHandler = std::function<void(Push&& push)>;

// Arguments as a procedure payload after the name's zero byte; false when one of them has
// no byte form that fits.
bool encodeArgs(std::span<const Value> args, std::vector<uint8_t>& out);

// MSG_PROC_EXISTS: 0 when the name may be called.
int32_t procExists(Client& c, std::string_view name);
// MSG_PROC_WAIT: runs the procedure and waits for its end.
int32_t procWait(Client& c, std::string_view name, std::span<const Value> args = {});
// MSG_PROC_RUN: the server acknowledges when the procedure has ended, whatever happened;
// procRun waits for that, procRunNoWait only sends (the acknowledgement is collected
// before the next reply, or by Client::collectAcks).
int32_t procRun(Client& c, std::string_view name, std::span<const Value> args = {});
bool procRunNoWait(Client& c, std::string_view name, std::span<const Value> args = {});
// MSG_FUNC_CALL: the procedure's result.
CallResult funcCall(Client& c, std::string_view name, std::span<const Value> args = {});
// MSG_FUNC_STREAM: proposes push stream `streamId` of `kind` (MSG_PUSH_ITEM or
// MSG_PUSH_DATA) and calls the procedure. Push messages received up to the reply are handed
// to onPush when given (else they stay queued in the client).
StreamResult funcStream(Client& c, std::string_view name, int32_t streamId, uint32_t kind,
                        std::span<const Value> args = {}, const PushHandler& onPush = {});

// Hands every queued push message to onPush; when none is queued, first waits up to
// timeoutMs for one. Returns the number handed over.
size_t deliverPushes(Client& c, const PushHandler& onPush, int64_t timeoutMs = 0);
// Decodes one push message.
Push decodePush(const Message& m);

}  // namespace zr::client
