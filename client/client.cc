/*
 * Implements the client side of the remote file protocol. connectOnly opens the TCP socket and,
 * unless the level is -2, a znet stream keyed with the password; login then exchanges the login
 * message. Every request leaves through sendMessage and sendRaw as one write plus one flush.
 * Replies come back through request, collectAcks and receiveReply, which read a header and then
 * the payload it announces. Push messages met while waiting for a reply go to pushes_, and replies
 * met while waiting for a push go to replies_. A transport failure or an out-of-step reply closes
 * the client, so later calls get ERR_CONNECTION.
 */
#include "client/client.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "transport/znet.h"

namespace zr::client {

using namespace zr::netio;
using namespace zr::transport;

namespace {

// Longer passwords are cut to this many bytes before keying the stream.
constexpr size_t MAX_KEY = 64;

// Monotonic milliseconds, used only to compute and check deadlines.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The payload length a server message announces in its header.
int64_t announced(const Header& h) {
  switch (h.code()) {
    case MSG_READ:
    case MSG_FUNC_CALL:
    case MSG_FUNC_STREAM:
      return h.i32(4);
    case MSG_PUSH_ITEM:
    case MSG_PUSH_DATA:
      return h.i32(8);
    default:
      return 0;
  }
}

bool isPush(uint32_t code) { return code == MSG_PUSH_ITEM || code == MSG_PUSH_DATA; }

}  // namespace

Client::~Client() { close(); }

// Both handles are reset, so connected() turns false after this call.
void Client::close() {
  znetClose(stream_);
  stream_ = nullptr;
  if (socket_ != kNoSocket) socketClose(socket_);
  socket_ = kNoSocket;
}

bool Client::connectOnly(const ClientOptions& o) {
  // Clears per-connection state so queued messages or owed acknowledgements from an earlier
  // connection cannot be taken for new ones.
  close();
  pushes_.clear();
  replies_.clear();
  pendingAcks_ = 0;
  timeoutMs_ = o.timeoutMs;
  socket_ = clientConnect(o.host, o.port, o.timeoutMs);
  if (socket_ == kNoSocket) return false;
  // Example: password "x" with no level gives -1 and a keyed stream; no password gives -2, meaning
  // raw socket I/O. An explicit -2 skips the stream and ignores the password.
  int level = o.level.value_or(o.password.empty() ? -2 : -1);
  if (level != -2) {
    stream_ = znetOpen(level, o.strategy);
    if (!stream_) {
      close();
      return false;
    }
    if (!o.password.empty())
      znetEncryptKey(stream_, o.password.data(), std::min(o.password.size(), MAX_KEY));
  }
  return true;
}

bool Client::connect(const ClientOptions& o) { return connectOnly(o) && login(); }

bool Client::login() {
  Header h = loginRequest();
  if (!sendMessage(h, LOGIN_IDENT.data(), LOGIN_IDENT.size())) return false;
  Message m;
  // The reply must be MSG_LOGIN carrying LOGIN_MAGIC at offset 4; anything else closes the
  // connection.
  if (!readMessage(m, timeoutMs_) || m.code() != MSG_LOGIN || m.header.u32(4) != LOGIN_MAGIC) {
    close();
    return false;
  }
  return true;
}

// ---- sending ---------------------------------------------------------------------------

bool Client::sendRaw(const void* data, size_t length) {
  if (socket_ == kNoSocket) return false;
  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < length) {
    int64_t n = stream_ ? znetWrite(stream_, socket_, p + done, int64_t(length - done), timeoutMs_)
                        : socketSend(socket_, p + done, int64_t(length - done), 0, timeoutMs_);
    if (n <= 0) {
      close();
      return false;
    }
    done += size_t(n);
  }
  if (stream_ && znetFlush(stream_, socket_, timeoutMs_) != 0) {
    close();
    return false;
  }
  return true;
}

bool Client::sendMessage(const Header& header, const void* payload, size_t length) {
  // A header-only message is sent straight from the header, with no copy.
  if (length == 0) return sendRaw(header.data(), HEADER_SIZE);
  // One buffer, one flush: the message leaves as a whole.
  std::vector<uint8_t> msg(HEADER_SIZE + length);
  std::memcpy(msg.data(), header.data(), HEADER_SIZE);
  std::memcpy(msg.data() + HEADER_SIZE, payload, length);
  return sendRaw(msg.data(), msg.size());
}

// ---- receiving -------------------------------------------------------------------------

bool Client::readExact(void* buf, size_t n, int64_t timeoutMs) {
  auto* p = static_cast<uint8_t*>(buf);
  size_t got = 0;
  int64_t deadline = timeoutMs < 0 ? -1 : nowMs() + timeoutMs;
  while (got < n) {
    if (socket_ == kNoSocket) return false;
    // Without a limit the receive simply blocks; with one it waits at most what is left.
    int64_t left = deadline < 0 ? -1 : std::max<int64_t>(0, deadline - nowMs());
    int64_t r = stream_ ? znetRead(stream_, socket_, p + got, int64_t(n - got), left)
                        : socketRecv(socket_, p + got, int64_t(n - got), 0, left);
    if (r > 0) {
      got += size_t(r);
      // received_ counts bytes after decompression.
      received_ += r;
      continue;
    }
    // A timeout with time left, or with no limit at all, loops again; any other error or a closed
    // peer fails.
    if (socketGetError() != SOCKERR_ETIMEOUT || (deadline >= 0 && nowMs() >= deadline))
      return false;
  }
  return true;
}

bool Client::readMessage(Message& out, int64_t timeoutMs) {
  // Only the header wait uses the given timeout; once a header has arrived, the payload gets
  // timeoutMs_.
  if (!readExact(out.header.data(), HEADER_SIZE, timeoutMs)) {
    close();
    return false;
  }
  int64_t n = announced(out.header);
  if (n < 0) {
    close();
    return false;
  }
  out.payload.resize(size_t(n));
  if (n > 0 && !readExact(out.payload.data(), size_t(n), timeoutMs_)) {
    close();
    return false;
  }
  return true;
}

bool Client::receiveReply(Message& out) {
  // Replies queued by anythingWithin are served first, in the order they arrived.
  if (!replies_.empty()) {
    out = std::move(replies_.front());
    replies_.pop_front();
    return true;
  }
  for (;;) {
    if (!readMessage(out, timeoutMs_)) return false;
    // Push messages met on the way are queued and reading goes on, so the caller only ever sees a
    // reply.
    if (!isPush(out.code())) return true;
    pushes_.push_back(std::move(out));
  }
}

bool Client::waitPush(int64_t timeoutMs) {
  if (!pushes_.empty()) return true;
  int64_t deadline = nowMs() + timeoutMs;
  while (pushes_.empty()) {
    int64_t left = deadline - nowMs();
    // anythingWithin reads the whole message that arrives and queues it by its kind.
    if (left <= 0 || !anythingWithin(left) || !connected()) return false;
  }
  return true;
}

bool Client::anythingWithin(int64_t timeoutMs) {
  // No socket counts as "the connection ended", which the callers report as true.
  if (socket_ == kNoSocket) return true;
  // Peek through the socket: bytes may also already sit decoded in the stream, which a
  // zero-length read cannot tell; one byte of the next message is enough to decide.
  uint8_t b;
  int64_t r = stream_ ? znetRead(stream_, socket_, &b, 1, timeoutMs)
                      : socketRecv(socket_, &b, 1, 0, timeoutMs);
  if (r > 0) {
    // Keep the byte: push it back by reading the rest of its message around it.
    Message m;
    m.header.data()[0] = b;
    // A failure here closes the client but still returns true, because something did arrive or the
    // connection ended.
    if (!readExact(m.header.data() + 1, HEADER_SIZE - 1, timeoutMs_)) {
      close();
      return true;
    }
    // readExact already counted the other bytes; this adds the first byte, which was read outside
    // it.
    received_ += 1;
    int64_t n = announced(m.header);
    // The comma expression sizes the payload before reading into it; a length of 0 skips the read.
    if (n < 0 || (n > 0 && (m.payload.resize(size_t(n)),
                            !readExact(m.payload.data(), size_t(n), timeoutMs_)))) {
      close();
      return true;
    }
    (isPush(m.code()) ? pushes_ : replies_).push_back(std::move(m));
    return true;
  }
  // Only a timeout means nothing came; 0 bytes or any other error is treated as the end of the
  // connection.
  if (socketGetError() == SOCKERR_ETIMEOUT) return false;
  close();  // the server closed the connection or the stream broke
  return true;
}

// ---- requests --------------------------------------------------------------------------

Message* Client::request(const Header& h, const void* payload, size_t length) {
  if (!sendMessage(h, payload, length)) return nullptr;
  if (!collectAcks() || !receiveReply(last_)) return nullptr;
  return &last_;
}

// 0 when m is the success reply expect, the error code of a MSG_ERROR, else the
// connection is out of step and is closed.
int32_t Client::replyError(const Message* m, uint32_t expect) {
  if (!m) return ERR_CONNECTION;
  if (m->code() == expect) return 0;
  if (m->code() == MSG_ERROR) return m->header.i32(4);
  close();
  return ERR_CONNECTION;
}

// Only the length sits in the header, as 16 bits; the path bytes follow as the payload with no
// terminator.
static Header pathHeader(uint32_t code, size_t n) {
  return Header(code).setU16(OFF_PATHLEN, uint16_t(n));
}

Status Client::exists(std::string_view path) {
  return {replyError(request(pathHeader(MSG_EXISTS, path.size()), path.data(), path.size()),
                     MSG_EXISTS)};
}

Status Client::remove(std::string_view path) {
  return {replyError(request(pathHeader(MSG_DELETE, path.size()), path.data(), path.size()),
                     MSG_DELETE)};
}

Status Client::rename(std::string_view from, std::string_view to) {
  // The two names are sent back to back with no separator; the header's two lengths are what tell
  // them apart.
  Header h = pathHeader(MSG_RENAME, from.size()).setU16(OFF_PATHLEN2, uint16_t(to.size()));
  std::string both;
  both.append(from).append(to);
  return {replyError(request(h, both.data(), both.size()), MSG_RENAME)};
}

OpenResult Client::open(std::string_view path, uint16_t flags, std::string_view defaultExt) {
  Header h = pathHeader(MSG_OPEN, path.size()).setU16(OFF_OPENFLAGS, flags);
  // An extension longer than MAX_DEFAULT_EXT is cut to that many bytes.
  if (!defaultExt.empty())  // an empty view may have no data pointer at all
    std::memcpy(h.data() + OFF_DEFEXT, defaultExt.data(), std::min(defaultExt.size(), MAX_DEFAULT_EXT));
  Message* m = request(h, path.data(), path.size());
  OpenResult r;
  r.error = replyError(m, MSG_OPEN);
  // The file handle comes back at offset 4 of the reply header.
  if (r.ok()) r.file = m->header.u16(4);
  return r;
}

Status Client::closeFile(uint16_t file) {
  return {replyError(request(Header(MSG_CLOSE).setU16(OFF_FILE, file), nullptr, 0), MSG_CLOSE)};
}

IoResult Client::read(uint16_t file, int32_t count, int64_t offset, std::vector<uint8_t>& out) {
  Header h = Header(MSG_READ).setU16(OFF_FILE, file).setI32(OFF_COUNT, count).setI64(OFF_OFFSET, offset);
  Message* m = request(h, nullptr, 0);
  IoResult r;
  r.error = replyError(m, MSG_READ);
  if (r.ok()) {
    r.count = m->header.i32(4);
    r.fileError = m->header.i32(8);
    out.swap(m->payload);  // the buffers take turns: no allocation per read
  }
  return r;
}

// Example: offset 0, length 100000, chunk 32768, depth 2 sends reads at 0 and 32768. Each reply it
// takes lets the next read go out, and the last read is 1696 bytes at 98304. Once the span has
// ended, the replies still in flight are read and dropped.
SpanResult Client::readSpan(uint16_t file, int64_t offset, int64_t length, int32_t chunk,
                           int depth, const std::function<bool(const uint8_t*, size_t)>& sink) {
  SpanResult r;
  if (!collectAcks()) {
    r.error = ERR_CONNECTION;
    return r;
  }
  // A negative length makes the end unbounded, so only a short read, an error or the sink stops
  // the span. A bad chunk or offset returns an empty success with nothing sent.
  const int64_t end = length < 0 ? INT64_MAX : offset + length;
  if (chunk <= 0 || offset < 0 || end < offset) return r;
  std::deque<int32_t> asked;  // sizes of the reads in flight, oldest first
  int64_t next = offset;
  bool ended = false;
  for (;;) {
    // A depth below 1 is treated as 1.
    while (!ended && asked.size() < size_t(std::max(depth, 1)) && next < end) {
      const auto n = int32_t(std::min<int64_t>(chunk, end - next));
      Header h = Header(MSG_READ).setU16(OFF_FILE, file).setI32(OFF_COUNT, n).setI64(OFF_OFFSET, next);
      if (!sendMessage(h)) {
        r.error = ERR_CONNECTION;
        return r;
      }
      asked.push_back(n);
      next += n;
    }
    // Nothing in flight and nothing left to send means the span is over.
    if (asked.empty()) return r;
    const int32_t want = asked.front();
    asked.pop_front();
    if (!receiveReply(last_)) {
      r.error = ERR_CONNECTION;
      return r;
    }
    if (ended) continue;  // a read sent before the end showed: its reply only leaves the line
    // A MSG_ERROR ends the span but the rest in flight is still drained; an out-of-step reply has
    // already closed the client, so it returns at once.
    if (int32_t e = replyError(&last_, MSG_READ)) {
      r.error = e;
      if (!connected()) return r;
      ended = true;
      continue;
    }
    const std::vector<uint8_t>& piece = last_.payload;
    r.bytes += int64_t(piece.size());
    if (!piece.empty() && !sink(piece.data(), piece.size())) ended = true;
    // A piece shorter than asked marks the end of the file or a failure; the file layer's code
    // sits at offset 8.
    if (piece.size() < size_t(want)) {
      r.fileError = last_.header.i32(8);
      ended = true;
    }
  }
}

IoResult Client::write(uint16_t file, const void* data, int32_t count, int64_t offset) {
  Header h = Header(MSG_WRITE).setU16(OFF_FILE, file).setI32(OFF_COUNT, count).setI64(OFF_OFFSET, offset);
  // A count of 0 or less sends no payload, but the count still goes in the header.
  Message* m = request(h, data, count > 0 ? size_t(count) : 0);
  IoResult r;
  r.error = replyError(m, MSG_WRITE);
  if (r.ok()) {
    r.count = m->header.i32(4);
    r.fileError = m->header.i32(8);
  }
  return r;
}

SizeResult Client::size(uint16_t file) {
  Message* m = request(Header(MSG_SIZE).setU16(OFF_FILE, file), nullptr, 0);
  SizeResult r;
  r.error = replyError(m, MSG_SIZE);
  if (r.ok()) {
    // The size is a 64-bit value at offset 4, with the file error at offset 12.
    r.size = m->header.i64(4);
    r.fileError = m->header.i32(12);
  }
  return r;
}

Status Client::truncate(uint16_t file, int64_t size) {
  Header h = Header(MSG_TRUNCATE).setU16(OFF_FILE, file).setI64(OFF_TRUNCSIZE, size);
  return {replyError(request(h, nullptr, 0), MSG_TRUNCATE)};
}

Status Client::commit(uint16_t file) {
  // The server answers a commit with MSG_ACK, not with MSG_COMMIT.
  return {replyError(request(Header(MSG_COMMIT).setU16(OFF_FILE, file), nullptr, 0), MSG_ACK)};
}

static Header rangeHeader(uint32_t code, uint16_t file, int64_t start, int64_t length,
                          uint16_t mode) {
  return Header(code)
      .setU16(OFF_FILE, file)
      .setI64(OFF_RANGE_START, start)
      .setI64(OFF_RANGE_LEN, length)
      .setU16(OFF_LOCKMODE, mode);
}

Status Client::lock(uint16_t file, int64_t start, int64_t length, uint16_t mode) {
  return {replyError(request(rangeHeader(MSG_LOCK, file, start, length, mode), nullptr, 0), MSG_LOCK)};
}

Status Client::unlock(uint16_t file, int64_t start, int64_t length, uint16_t mode) {
  // Unlock is answered with MSG_ACK, unlike lock, which echoes MSG_LOCK.
  return {replyError(request(rangeHeader(MSG_UNLOCK, file, start, length, mode), nullptr, 0), MSG_ACK)};
}

LockTestResult Client::lockTest(uint16_t file, int64_t start, int64_t length, uint16_t mode) {
  Message* m = request(rangeHeader(MSG_LOCK_TEST, file, start, length, mode), nullptr, 0);
  LockTestResult r;
  r.error = replyError(m, MSG_LOCK_TEST);
  if (r.ok()) {
    r.result = m->header.i32(4);
    r.fileError = m->header.i32(8);
  }
  return r;
}

ProcResult Client::procedure(uint32_t code, std::string_view name,
                             const std::vector<uint8_t>& serializedArgs, int32_t streamId,
                             int32_t kind) {
  // Payload layout: name, a zero byte, then the arguments; OFF_PROCLEN carries the length of all
  // three together.
  std::vector<uint8_t> payload(name.begin(), name.end());
  payload.push_back(0);
  payload.insert(payload.end(), serializedArgs.begin(), serializedArgs.end());
  Header h = Header(code).setI32(OFF_PROCLEN, int32_t(payload.size()));
  if (code == MSG_FUNC_STREAM) h.setI32(OFF_STREAM_ID, streamId).setI32(OFF_STREAM_KIND, kind);
  Message* m = request(h, payload.data(), payload.size());
  ProcResult r;
  // MSG_PROC_RUN is answered with MSG_ACK and every other code is echoed; the result payload is
  // moved out of last_.
  r.error = replyError(m, code == MSG_PROC_RUN ? MSG_ACK : code);
  if (r.ok()) r.result = std::move(m->payload);
  return r;
}

// An acknowledgement is counted as owed only after the send succeeded.
bool Client::sendNoWait(const Header& header, const void* payload, size_t length) {
  if (!sendMessage(header, payload, length)) return false;
  ++pendingAcks_;
  return true;
}

// Push messages in between are queued by receiveReply. Any reply other than MSG_ACK closes the
// client, because it would otherwise be taken as the answer to a later request.
bool Client::collectAcks() {
  // Replies come in the order of the requests, so the owed acknowledgements come first.
  while (pendingAcks_ > 0) {
    Message m;
    if (!receiveReply(m)) return false;
    if (m.code() != MSG_ACK) {
      close();
      return false;
    }
    --pendingAcks_;
  }
  return true;
}

Status Client::closeStream(int32_t streamId) {
  // The stream id is written at raw offset 4 of the header.
  return {replyError(request(Header(MSG_STREAM_CLOSE).setI32(4, streamId), nullptr, 0),
                     MSG_STREAM_CLOSE)};
}

}  // namespace zr::client
