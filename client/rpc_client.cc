/*
 * Builds procedure requests from a name and argument values, sends them through a Client and turns
 * the replies into error codes and decoded values. Every request payload is the name, one zero
 * byte, then the arguments as the value serializer writes them, and the header carries the
 * payload's length. s_call runs one exchange: send, collect outstanding acknowledgements, read one
 * reply. An unexpected reply code or an undecodable result closes the client. Push messages the
 * client has queued are handed over by deliverPushes, oldest first, each decoded by decodePush.
 */
#include "client/rpc_client.h"

#include "serial/serialize.h"

namespace zr::client {

using namespace zr::netio;

namespace {

// The payload of a procedure request: name, zero byte, arguments.
bool s_payload(std::string_view name, std::span<const Value> args, std::vector<uint8_t>& out) {
  // assign replaces whatever out held, so the payload always starts with the name.
  out.assign(name.begin(), name.end());
  out.push_back(0);
  return encodeArgs(args, out);
}

Header s_header(uint32_t code, size_t length) {
  return Header(code).setI32(OFF_PROCLEN, int32_t(length));
}

// Sends a procedure request and reads its reply; the reply's error, or 0 when it is the
// success reply `expect`. A reply of another code puts the connection out of step.
int32_t s_call(Client& c, const Header& h, const std::vector<uint8_t>& payload, uint32_t expect,
               Message& reply) {
  if (!c.sendMessage(h, payload.data(), payload.size()) || !c.collectAcks() ||
      !c.receiveReply(reply))
    return ERR_CONNECTION;
  if (reply.code() == expect) return 0;
  // The server's error code sits at header offset 4 and goes to the caller as it is.
  if (reply.code() == MSG_ERROR) return reply.header.i32(4);
  // Any other code means replies no longer match requests, so the connection is closed rather than
  // read further.
  c.close();
  return ERR_CONNECTION;
}

// Decodes the one value a code-19/20 reply carries; it must fill the payload exactly.
int32_t s_result(Client& c, const Message& reply, Value& out) {
  // valueDeserialize moves the view past what it read. Leftover bytes count as a broken reply,
  // just as a failed decode does.
  std::string_view bytes(reinterpret_cast<const char*>(reply.payload.data()), reply.payload.size());
  std::optional<Value> v = serial::valueDeserialize(bytes);
  if (!v || !bytes.empty()) {
    c.close();
    return ERR_CONNECTION;
  }
  out = std::move(*v);
  return 0;
}

int32_t s_simple(Client& c, uint32_t code, uint32_t expect, std::string_view name,
                 std::span<const Value> args) {
  std::vector<uint8_t> payload;
  if (!s_payload(name, args, payload)) return ERR_BAD_PARAMETER;
  Message reply;
  return s_call(c, s_header(code, payload.size()), payload, expect, reply);
}

}  // namespace

// All arguments are written into a temporary string first, so out stays untouched when any one of
// them fails.
bool encodeArgs(std::span<const Value> args, std::vector<uint8_t>& out) {
  std::string bytes;
  for (const Value& a : args)
    if (serial::valueSerializeAppend(bytes, a, true) == 0) return false;
  out.insert(out.end(), bytes.begin(), bytes.end());
  return true;
}

int32_t procExists(Client& c, std::string_view name) {
  return s_simple(c, MSG_PROC_EXISTS, MSG_PROC_EXISTS, name, {});
}

int32_t procWait(Client& c, std::string_view name, std::span<const Value> args) {
  return s_simple(c, MSG_PROC_WAIT, MSG_PROC_WAIT, name, args);
}

int32_t procRun(Client& c, std::string_view name, std::span<const Value> args) {
  // procRun expects MSG_ACK as its success reply, not its own code.
  return s_simple(c, MSG_PROC_RUN, MSG_ACK, name, args);
}

bool procRunNoWait(Client& c, std::string_view name, std::span<const Value> args) {
  std::vector<uint8_t> payload;
  if (!s_payload(name, args, payload)) return false;
  // Only sends. The result is the client's send result, and the acknowledgement stays outstanding.
  return c.sendNoWait(s_header(MSG_PROC_RUN, payload.size()), payload.data(), payload.size());
}

CallResult funcCall(Client& c, std::string_view name, std::span<const Value> args) {
  CallResult r;
  std::vector<uint8_t> payload;
  if (!s_payload(name, args, payload)) {
    r.error = ERR_BAD_PARAMETER;
    return r;
  }
  Message reply;
  r.error = s_call(c, s_header(MSG_FUNC_CALL, payload.size()), payload, MSG_FUNC_CALL, reply);
  if (r.ok()) r.error = s_result(c, reply, r.value);
  return r;
}

StreamResult funcStream(Client& c, std::string_view name, int32_t streamId, uint32_t kind,
                        std::span<const Value> args, const PushHandler& onPush) {
  StreamResult r;
  std::vector<uint8_t> payload;
  if (!s_payload(name, args, payload)) {
    r.error = ERR_BAD_PARAMETER;
    return r;
  }
  Header h = s_header(MSG_FUNC_STREAM, payload.size())
                 .setI32(OFF_STREAM_ID, streamId)
                 .setI32(OFF_STREAM_KIND, int32_t(kind));
  Message reply;
  r.error = s_call(c, h, payload, MSG_FUNC_STREAM, reply);
  if (r.ok()) r.error = s_result(c, reply, r.value);
  // kept is true only for a numeric result equal to streamId. For example, streamId 5 with result
  // 5 gives true; a nil or string result gives false.
  if (r.ok()) r.kept = r.value.isNumber() && r.value.asInteger() == streamId;
  // This runs even after a failed call. With the default timeout of 0 it never waits and hands
  // over only what is already queued.
  if (onPush) deliverPushes(c, onPush);
  return r;
}

Push decodePush(const Message& m) {
  Push p;
  p.code = m.code();
  p.streamId = m.header.i32(4);
  if (p.code == MSG_PUSH_DATA) {
    p.data.assign(m.payload.begin(), m.payload.end());
    return p;
  }
  std::string_view bytes(reinterpret_cast<const char*>(m.payload.data()), m.payload.size());
  std::optional<Value> v = serial::valueDeserialize(bytes);
  // An item is valid only when its payload holds exactly one value. A MSG_PUSH_DATA message has
  // returned already with its raw bytes and stays valid.
  p.valid = v.has_value() && bytes.empty();
  if (p.valid) p.value = std::move(*v);
  return p;
}

size_t deliverPushes(Client& c, const PushHandler& onPush, int64_t timeoutMs) {
  // Waits only when nothing is queued and the timeout is positive. Otherwise an empty queue
  // returns 0 at once.
  if (c.pushes().empty() && timeoutMs > 0) c.waitPush(timeoutMs);
  size_t n = 0;
  while (!c.pushes().empty()) {
    // The message is moved out and popped before onPush runs, so the handler never sees it still
    // in the queue.
    Message m = std::move(c.pushes().front());
    c.pushes().pop_front();
    onPush(decodePush(m));
    ++n;
  }
  return n;
}

}  // namespace zr::client
