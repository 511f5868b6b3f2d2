// The connection worker: login check, request loop, reading and writing whole messages,
// procedure-request framing, and what a connection releases when it ends.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <system_error>

#include "netio/consrv.h"
#include "netio/worker.h"
#include "runtime/runtime.h"
#include "transport/socket.h"
#include "transport/znet.h"

namespace zr::netio {

using namespace zr::transport;

namespace {
// Size of the stack scratch area workerDrain reads into, so bytes that are dropped are read in
// pieces of at most 16384 and never need a heap buffer.
constexpr size_t DRAIN_CHUNK = 16384;
// First heap size for a large payload; it doubles as bytes arrive.
constexpr size_t PAYLOAD_FIRST_STEP = size_t(1) << 20;
}  // namespace

// ---- message buffer -------------------------------------------------------------------

uint8_t* MessageBuffer::resize(size_t n) {
  // Until a heap block exists the capacity is the fixed MESSAGE_BUFFER_SIZE. A new block is
  // allocated only when n exceeds it, and a smaller n just shrinks size_ and keeps the capacity.
  size_t cap = heap_ ? capacity_ : MESSAGE_BUFFER_SIZE;
  if (n > cap) {
    std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[n]);
    if (!grown) return nullptr;
    // The old bytes are copied from data() before heap_ is replaced, so they come from whichever
    // storage was in use. If the allocation fails, nullptr is returned and the buffer is left as
    // it was.
    std::memcpy(grown.get(), data(), size_);
    heap_ = std::move(grown);
    capacity_ = n;
  }
  size_ = n;
  return data();
}

void setReply(MessageBuffer& reply, const Header& h) {
  // The reply becomes exactly one header; whatever the buffer held before is cut off.
  reply.resize(HEADER_SIZE);
  std::memcpy(reply.data(), h.data(), HEADER_SIZE);
}

// ---- closing ---------------------------------------------------------------------------

ConSrv::~ConSrv() {
  // The procedure table, gate and push streams are released before the transport closes. The file
  // loop stops once openCount reaches zero, so slots after the last open file are not visited.
  rpcTable.reset();
  rpcGate.reset();
  pushStreams.clear();
  // The exchange makes sure only one of the closers here or in s_closeTransport closes the socket.
  SocketHandle s = socket.exchange(kNoSocket);
  if (s != kNoSocket) socketClose(s);
  znetClose(stream);
  stream = nullptr;
  for (auto& slot : files) {
    if (openCount == 0) break;
    if (slot) {
      fileio::fileClose(std::move(slot));
      --openCount;
    }
  }
}

// ---- reading ---------------------------------------------------------------------------

bool workerRead(ConSrv& con, void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  size_t got = 0;
  while (got < n) {
    // The stop flag is checked before every read, so a stop takes effect within one read period.
    if (con.stopRequested.load(std::memory_order_relaxed)) return false;
    SocketHandle s = con.socket.load(std::memory_order_relaxed);
    int64_t r = con.stream ? znetRead(con.stream, s, p + got, int64_t(n - got), con.readLimitMs)
                           : socketRecv(s, p + got, int64_t(n - got), 0, con.readLimitMs);
    if (r > 0) {
      got += size_t(r);
      con.bytesReceived.fetch_add(r, std::memory_order_relaxed);
      continue;
    }
    // A failed read is retried only when it timed out and the process is not shutting down. Any
    // other error, or a shutdown, ends the read with false.
    if (socketGetError() != SOCKERR_ETIMEOUT || runtime::shuttingDown()) return false;
  }
  return true;
}

bool workerDrain(ConSrv& con, uint64_t n) {
  uint8_t scratch[DRAIN_CHUNK];
  while (n > 0) {
    // For example, n = 40000 is read as 16384, 16384 and then 7232 bytes.
    size_t chunk = size_t(std::min<uint64_t>(n, sizeof scratch));
    if (!workerRead(con, scratch, chunk)) return false;
    n -= chunk;
  }
  return true;
}

PayloadResult workerReadPayload(ConSrv& con, MessageBuffer& buf, size_t n) {
  // An oversized payload is still read and dropped, so the next read starts at the next header.
  // TooLarge is given only when the drain itself succeeded.
  if (n > MAX_BUFFERED_PAYLOAD)
    return workerDrain(con, n) ? PayloadResult::TooLarge : PayloadResult::Incomplete;
  // Room for the payload and its terminating zero; a large one starts small and grows as
  // the bytes arrive, so a length that is announced but never sent costs little.
  size_t first = n + 1 <= MESSAGE_BUFFER_SIZE ? n + 1 : std::min(n + 1, PAYLOAD_FIRST_STEP);
  if (!buf.resize(first))
    return workerDrain(con, n) ? PayloadResult::TooLarge : PayloadResult::Incomplete;
  size_t got = 0;
  while (got < n) {
    // The buffer grows only when it is full up to the slot kept for the zero byte. If the growth
    // fails, the n - got bytes still unread are drained.
    if (got == buf.size() - 1 && !buf.resize(std::min(n + 1, buf.size() * 2)))
      return workerDrain(con, n - got) ? PayloadResult::TooLarge : PayloadResult::Incomplete;
    size_t chunk = std::min(n, buf.size() - 1) - got;
    // A read failure here returns Incomplete at once, without draining the rest.
    if (!workerRead(con, buf.data() + got, chunk)) return PayloadResult::Incomplete;
    got += chunk;
  }
  buf.data()[n] = 0;
  return PayloadResult::Ok;
}

// ---- writing ---------------------------------------------------------------------------

static int64_t s_srvSendAll(ConSrv& con, const void* data, size_t length) {
  // The lock is taken only when the connection has a send lock. If taking it throws, 0 is
  // returned, which callers see as a short write.
  std::unique_lock<std::recursive_mutex> lock;
  if (con.hasSendLock()) {
    try {
      lock = std::unique_lock<std::recursive_mutex>(con.sendLockMutex);
    } catch (const std::system_error&) {
      return 0;
    }
  }
  const auto* p = static_cast<const uint8_t*>(data);
  SocketHandle s = con.socket.load(std::memory_order_relaxed);
  size_t written = 0;
  int64_t lastSend = 1;  // with a stream, a write that needed no send counts as success
  while (written < length && !con.stopRequested.load(std::memory_order_relaxed)) {
    int64_t taken;
    if (con.stream) {
      taken = znetWrite(con.stream, s, p + written, int64_t(length - written), -1, &lastSend);
    } else {
      taken = socketSend(s, p + written, int64_t(length - written), 0, -1);
      lastSend = taken;
    }
    if (taken > 0) {
      written += size_t(taken);
      con.bytesSent.fetch_add(taken, std::memory_order_relaxed);
    }
    // A timed-out send is tried again. Any other send error, or a shutdown, ends the loop with the
    // bytes written so far.
    if (lastSend <= 0 && (socketGetError() != SOCKERR_ETIMEOUT || runtime::shuttingDown()))
      break;
    if (taken <= 0 && lastSend > 0) break;  // the compressor refused: nothing will move
  }
  // The stream is flushed only after a successful last send. A failed flush returns -1 whatever
  // was written.
  if (con.stream && lastSend > 0 && !con.stopRequested.load(std::memory_order_relaxed)) {
    if (znetFlush(con.stream, s, -1) != 0) return -1;
  }
  return int64_t(written);
}

int64_t srvSendAll(ConSrv& con, const void* data, size_t length) {
  return s_srvSendAll(con, data, length);
}

// ---- login -----------------------------------------------------------------------------

static void s_closeTransport(ConSrv& con) {
  SocketHandle s = con.socket.exchange(kNoSocket);
  if (s != kNoSocket) socketClose(s);
  znetClose(con.stream);
  con.stream = nullptr;
}

static bool s_netio_login_accept(ConSrv& con) {
  // With no socket, or after a stop, nothing is read and the current login state is reported.
  if (con.socket.load() == kNoSocket || con.stopRequested.load()) return con.loggedIn;
  // The check runs once per connection; later calls succeed at once.
  if (con.loggedIn) return true;
  Header h;
  uint8_t ident[LOGIN_IDENT.size()];
  // The order of the && chain matters. The identifier is read only after the header has the login
  // code and its field at offset 4 equals the identifier's size. Any mismatch sends no reply.
  bool ok = workerRead(con, h.data(), HEADER_SIZE) && h.code() == MSG_LOGIN &&
            h.u16(4) == LOGIN_IDENT.size() && workerRead(con, ident, sizeof ident) &&
            std::memcmp(ident, LOGIN_IDENT.data(), sizeof ident) == 0;
  if (ok) {
    Header reply = loginReply();
    ok = s_srvSendAll(con, reply.data(), HEADER_SIZE) == int64_t(HEADER_SIZE);
  }
  if (ok) {
    con.loggedIn = true;
    return true;
  }
  // Closing the transport makes later calls see no socket, so they return the still-false
  // loggedIn.
  s_closeTransport(con);
  return false;
}

bool NETIO_VERIFYCLIENT(const Handle& connection) {
  ConSrv* con = connection.connection();
  if (!netioCheckArg(con != nullptr)) return false;
  return s_netio_login_accept(*con);
}

// ---- procedure requests ----------------------------------------------------------------

static void s_defaultRpcHandler(RpcRequest& req, MessageBuffer& reply) {
  uint32_t code = req.header.code();
  if (code == MSG_STREAM_CLOSE) {
    setReply(reply, errorReply(ERR_BAD_STREAM));
    return;
  }
  if (code == MSG_PROC_RUN) {
    setReply(reply, ackReply());
    return;
  }
  // A payload holding a zero byte within its length counts as naming a procedure. Without one the
  // request is a bad parameter.
  bool named = std::memchr(req.payload, 0, req.length) != nullptr;
  setReply(reply, errorReply(named ? ERR_NO_SUCH_PROCEDURE : ERR_BAD_PARAMETER));
}

// An atomic pointer lets setRpcHandler swap the handler while workers are calling it; a null
// handler puts the default back.
static std::atomic<RpcHandler> g_rpcHandler{&s_defaultRpcHandler};

void setRpcHandler(RpcHandler handler) {
  g_rpcHandler.store(handler ? handler : &s_defaultRpcHandler);
}

static void s_callRpcHandler(WorkerCtx& ctx, const Header& h, const uint8_t* payload,
                             size_t length) {
  RpcRequest req{ctx.handle, ctx.con, h, payload, length};
  g_rpcHandler.load()(req, ctx.reply);
}

// Codes 16-20: the framing every procedure request gets before its handler sees it.
static void s_procedureRequest(WorkerCtx& ctx, const Header& h) {
  // A run-without-waiting request learns nothing of a failure: it is acknowledged anyway.
  auto fail = [&](int32_t err) {
    setReply(ctx.reply, h.code() == MSG_PROC_RUN ? ackReply() : errorReply(err));
  };
  int32_t length = h.i32(OFF_PROCLEN);
  // With procedures disabled, a positive announced length is drained so the next header is read in
  // step. A zero or negative length reads nothing.
  if (!ctx.con.rpcEnabled.load()) {
    if (length > 0 && !workerDrain(ctx.con, uint64_t(length)))
      return fail(ERR_INCOMPLETE_REQUEST);
    return fail(ERR_RPC_DISABLED);
  }
  // A length below MIN_PROC_PAYLOAD, negative ones included, is refused before any payload byte is
  // read.
  if (length < MIN_PROC_PAYLOAD) return fail(ERR_BAD_PARAMETER);
  switch (workerReadPayload(ctx.con, ctx.payload, size_t(length))) {
    case PayloadResult::Incomplete:
      return fail(ERR_INCOMPLETE_REQUEST);
    case PayloadResult::TooLarge:
      return fail(ERR_BAD_PARAMETER);
    case PayloadResult::Ok:
      break;
  }
  // The handler sees length bytes, with the zero byte that workerReadPayload placed at
  // payload[length].
  s_callRpcHandler(ctx, h, ctx.payload.data(), size_t(length));
}

// ---- request loop ----------------------------------------------------------------------

static void s_dispatch(WorkerCtx& ctx, const Header& h) {
  uint32_t code = h.code();
  // Procedure codes are framed before headerRefusal is consulted, so they never pass through it.
  if (isProcedureRequest(code)) return s_procedureRequest(ctx, h);
  if (int32_t refusal = headerRefusal(h, ctx.con.rpcEnabled.load())) {
    setReply(ctx.reply, errorReply(refusal));  // nothing after the header is read
    return;
  }
  // A stream close carries no payload and goes to the procedure handler with none.
  if (code == MSG_STREAM_CLOSE) return s_callRpcHandler(ctx, h, nullptr, 0);
  fileRequest(ctx, h);
}

void NETIO_SERVER(const Handle& connection) {
  ConSrv* con = connection.connection();
  if (!netioCheckArg(con != nullptr)) return;
  if (!s_netio_login_accept(*con)) return;
  // The payload, reply and path buffers outlive each request so their storage is reused.
  WorkerCtx ctx{connection, *con, {}, {}, {}, {}};
  for (;;) {
    Header h;
    if (!workerRead(*con, h.data(), HEADER_SIZE)) return;
    if (h.code() == MSG_ACK) continue;  // acknowledgements from the client get no reply
    s_dispatch(ctx, h);
    size_t n = ctx.reply.size();
    int64_t written = s_srvSendAll(*con, ctx.reply.data(), n);
    // Both buffers are released after every send, whether or not it was complete.
    ctx.reply.release();
    ctx.payload.release();
    // A short or failed send ends the worker, because the client cannot be kept in step
    // afterwards.
    if (written < int64_t(n)) return;
  }
}

}  // namespace zr::netio
