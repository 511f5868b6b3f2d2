// The per-connection record and the pieces of the worker that the procedure-call module
// shares: the message writer, the request hook for procedure codes, the filter setter and
// the message buffer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fileio/file.h"
#include "netio/netio.h"
#include "netio/protocol.h"
#include "transport/socket.h"

namespace zr::transport {
struct ZNetStream;
}

namespace zr::netio {

// The largest payload or read the worker buffers for one request (64 MiB). A write or a
// procedure payload announced beyond it is read and dropped in small chunks and answered
// with ERR_BAD_PARAMETER; so is a read asking for more. Memory per connection therefore
// stays bounded whatever a client announces, and a buffer of this size is only grown as
// its bytes actually arrive.
inline constexpr size_t MAX_BUFFERED_PAYLOAD = size_t(64) << 20;

// Size of the worker's message buffer: small requests and replies use it without
// allocating.
inline constexpr size_t MESSAGE_BUFFER_SIZE = 2048;

// A buffer of MESSAGE_BUFFER_SIZE bytes kept inline; larger contents get a heap buffer of
// their own that lives until release().
class MessageBuffer {
 public:
  MessageBuffer() = default;
  MessageBuffer(const MessageBuffer&) = delete;
  MessageBuffer& operator=(const MessageBuffer&) = delete;

  uint8_t* data() { return heap_ ? heap_.get() : inline_; }
  const uint8_t* data() const { return heap_ ? heap_.get() : inline_; }
  size_t size() const { return size_; }
  // Sets the size to n, keeping the first min(n, size()) bytes. nullptr (and the old
  // contents kept) when memory for n bytes cannot be had.
  uint8_t* resize(size_t n);
  // Frees a heap buffer and empties the buffer.
  void release() {
    heap_.reset();
    capacity_ = 0;
    size_ = 0;
  }
  bool onHeap() const { return heap_ != nullptr; }

 private:
  uint8_t inline_[MESSAGE_BUFFER_SIZE];
  std::unique_ptr<uint8_t[]> heap_;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

// One push stream of a connection: the client's id and the kind of message it carries
// (MSG_PUSH_ITEM or MSG_PUSH_DATA).
struct PushStream {
  int32_t id = 0;
  int32_t kind = 0;
};

struct ListenSd {
  ListenSd(transport::SocketHandle s, bool rpc, std::string r)
      : socket(s), rpcEnabled(rpc), root(std::move(r)) {}
  ListenSd(const ListenSd&) = delete;
  ListenSd& operator=(const ListenSd&) = delete;
  ~ListenSd();  // closes the listening socket if still open

  std::atomic<transport::SocketHandle> socket{transport::kNoSocket};
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> rpcEnabled{false};  // copied into each connection at accept time
  const std::string root;               // ends in a separator unless empty
};

struct ConSrv {
  explicit ConSrv(transport::SocketHandle s) : socket(s) {}
  ConSrv(const ConSrv&) = delete;
  ConSrv& operator=(const ConSrv&) = delete;
  // Releases everything the connection holds: push streams, socket, stream, then every
  // open file in slot order (closing a file releases its locks).
  ~ConSrv();

  std::atomic<transport::SocketHandle> socket{transport::kNoSocket};
  transport::ZNetStream* stream = nullptr;  // owned; none = bare socket

  // File table: a slot's index is the client's file number. It grows as files are opened
  // (at most MAX_FILES slots) so that an idle connection does not carry 8192 empty slots.
  std::vector<fileio::FileRecordPtr> files;
  std::atomic<int> openCount{0};  // atomic: NETIO_SRVSTATUS reads it from other threads
  int freeHint = 0;  // every slot below it is occupied

  std::atomic<bool> stopRequested{false};
  // How long the worker's receives wait before it looks at the stop flag again.
  static constexpr int64_t READ_PERIOD_MS = 1000;
  // The limit the worker passes to each receive: -1 once the socket itself gives up after
  // the read period (one system call per message instead of a wait and a receive).
  int64_t readLimitMs = READ_PERIOD_MS;
  std::atomic<bool> rpcEnabled{false};
  bool loggedIn = false;
  std::shared_ptr<RpcGate> rpcGate;
  std::shared_ptr<RpcTable> rpcTable;

  // The send lock: re-entrant, and only in use once created (createSendLock) by the first
  // push-stream request; before that the worker is the connection's only writer.
  std::recursive_mutex sendLockMutex;
  std::atomic<bool> sendLockCreated{false};
  void createSendLock() { sendLockCreated.store(true, std::memory_order_release); }
  bool hasSendLock() const { return sendLockCreated.load(std::memory_order_acquire); }

  std::vector<PushStream> pushStreams;  // guarded by the send lock; newest first

  std::atomic<int64_t> bytesSent{0};      // message bytes handed to the stream or socket
  std::atomic<int64_t> bytesReceived{0};  // message bytes delivered by the stream or socket

  std::string root;  // the listener's root, ending in a separator unless empty
};

// Writes one whole message to the connection, under the send lock when it exists, with one
// flush at the end. Returns the bytes written, 0 when the lock could not be taken, -1 when
// the final flush failed. The only way any message reaches a client.
int64_t srvSendAll(ConSrv& con, const void* data, size_t length);

// Installs a procedure filter on a connection: drops its name table; a gate becomes its
// gate; a table becomes its table; anything else leaves it with no filter. rpcEnabled is
// not changed.
void consrvSetFilter(ConSrv& con, const RpcArg& filter);

// Maps a client path under `root`; nothing when the path climbs above the root. Exposed
// for tests and tools; the worker uses the same mapping.
std::optional<std::string> consrvFilePath(std::string_view path, std::string_view root);

// ---- procedure requests ---------------------------------------------------------------
//
// Codes 16-20 and 23 are handed to one process-wide handler. Before calling it the worker
// has done the framing: for 16-20, with procedure calls off it dropped the payload and
// answered ERR_RPC_DISABLED; a length below 2 was answered ERR_BAD_PARAMETER; a payload
// above MAX_BUFFERED_PAYLOAD was dropped and answered ERR_BAD_PARAMETER; a payload that
// did not arrive in full was answered ERR_INCOMPLETE_REQUEST (MSG_PROC_RUN gets MSG_ACK
// for each of these). The handler receives the whole payload and writes its one reply
// message into `reply` (header and payload); the worker sends it.

struct RpcRequest {
  const Handle& connection;  // the worker's handle, for procedures that keep it
  ConSrv& con;
  const Header& header;
  const uint8_t* payload;  // the L payload bytes of 16-20; none for 23
  size_t length;
};
using RpcHandler = void (*)(RpcRequest& request, MessageBuffer& reply);

// Registers the handler (nullptr restores the default, which knows no procedure: 16-20 are
// answered ERR_NO_SUCH_PROCEDURE, MSG_ACK for 17, and 23 ERR_BAD_STREAM).
void setRpcHandler(RpcHandler handler);

// Helpers for handlers: a reply that is a header alone.
void setReply(MessageBuffer& reply, const Header& h);

}  // namespace zr::netio
