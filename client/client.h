// Client library for the remote file protocol: connects to a server, logs in through the
// compressed (and, with a password, encrypted) stream, and performs file and procedure
// requests one at a time. Replies come back as results: 0 for success, the server's
// MSG_ERROR code, or ERR_CONNECTION when the connection failed (after which the client is
// closed). Push messages that arrive between replies are kept in a queue.
//
// A Client is used by one thread at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "netio/protocol.h"
#include "transport/socket.h"

namespace zr::transport {
struct ZNetStream;
}

namespace zr::client {

using netio::Header;

// The connection failed: closed by the server, timed out, or a reply that does not fit
// its request. The client is closed afterwards.
inline constexpr int32_t ERR_CONNECTION = -1;

struct ClientOptions {
  std::string host = "127.0.0.1";
  int port = 2941;
  std::string password;       // empty: no encryption; at most the first 64 bytes are used
  std::optional<int> level;   // absent: -1 with a password, -2 (no stream) without
  int strategy = 0;
  int64_t timeoutMs = 30000;  // longest wait for the connection and each reply; <0: none
};

struct Status {
  int32_t error = 0;
  bool ok() const { return error == 0; }
};

struct OpenResult {
  uint16_t file = 0;
  int32_t error = 0;
  bool ok() const { return error == 0; }
};

// Read and write replies carry the count and the file layer's error code even when the
// operation itself failed; `error` is set only when the request was refused.
struct IoResult {
  int32_t count = 0;
  int32_t fileError = 0;
  int32_t error = 0;
  bool ok() const { return error == 0; }
};

// A read of many pieces: the bytes handed over, and why it ended short when it did.
struct SpanResult {
  int64_t bytes = 0;      // bytes handed to the sink
  int32_t fileError = 0;  // the file layer's code of the short read that ended it, else 0
  int32_t error = 0;      // a refused request (the span ends there)
  bool ok() const { return error == 0; }
};

struct SizeResult {
  int64_t size = 0;
  int32_t fileError = 0;
  int32_t error = 0;
  bool ok() const { return error == 0; }
};

struct LockTestResult {
  int32_t result = 0;  // 1 locked elsewhere, 0 free, -1 free but the probe stayed
  int32_t fileError = 0;
  int32_t error = 0;
  bool ok() const { return error == 0; }
};

// A whole message: its header and the payload the header announces.
struct Message {
  Header header;
  std::vector<uint8_t> payload;
  uint32_t code() const { return header.code(); }
};

// Reply to a procedure request: code 16/18 and MSG_ACK carry nothing; 19/20 carry the
// serialized result.
struct ProcResult {
  std::vector<uint8_t> result;
  int32_t error = 0;
  bool ok() const { return error == 0; }
};

class Client {
 public:
  Client() = default;
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects and logs in. False when the connection or the login failed (a server that
  // refuses a login closes the connection without a reply).
  bool connect(const ClientOptions& options);
  // Connects without logging in (to send a login of one's own, or none).
  bool connectOnly(const ClientOptions& options);
  // Sends the login message and checks the reply.
  bool login();
  void close();
  bool connected() const { return socket_ != transport::kNoSocket; }

  // ---- requests by path ----
  Status exists(std::string_view path);
  Status remove(std::string_view path);
  Status rename(std::string_view from, std::string_view to);

  // ---- files ----
  OpenResult open(std::string_view path, uint16_t flags, std::string_view defaultExt = {});
  Status closeFile(uint16_t file);
  // Reads up to count bytes at offset into out (resized to the bytes read).
  IoResult read(uint16_t file, int32_t count, int64_t offset, std::vector<uint8_t>& out);
  IoResult write(uint16_t file, const void* data, int32_t count, int64_t offset);
  // Reads from offset in reads of `chunk` bytes, up to `length` bytes (to the end of the
  // file when negative), with `depth` reads in flight: replies come back in order, so the
  // server prepares the next piece while this one is being inflated here. Each piece goes
  // to `sink` in order; the span ends at a short read, after `length` bytes, or when the
  // sink returns false. The replies of reads already sent are taken off the connection.
  SpanResult readSpan(uint16_t file, int64_t offset, int64_t length, int32_t chunk, int depth,
                      const std::function<bool(const uint8_t*, size_t)>& sink);
  SizeResult size(uint16_t file);
  Status truncate(uint16_t file, int64_t size);
  Status commit(uint16_t file);  // always acknowledged
  Status lock(uint16_t file, int64_t start, int64_t length, uint16_t mode);
  Status unlock(uint16_t file, int64_t start, int64_t length, uint16_t mode);  // acknowledged
  LockTestResult lockTest(uint16_t file, int64_t start, int64_t length, uint16_t mode);

  // ---- procedures ----
  // Sends a procedure request (codes 16-20): the name, a zero byte and the serialized
  // arguments. For MSG_FUNC_STREAM, streamId and kind propose the push stream.
  ProcResult procedure(uint32_t code, std::string_view name,
                       const std::vector<uint8_t>& serializedArgs = {}, int32_t streamId = 0,
                       int32_t kind = 0);
  Status closeStream(int32_t streamId);
  // Sends a request whose MSG_ACK the caller does not wait for (MSG_PROC_RUN without
  // waiting). The acknowledgement is taken off the connection when the next reply is
  // read, or by collectAcks.
  bool sendNoWait(const Header& header, const void* payload = nullptr, size_t length = 0);
  // Waits for the acknowledgements of every request sent with sendNoWait; false when the
  // connection failed or answered something else (the client is closed then).
  bool collectAcks();
  size_t pendingAcks() const { return pendingAcks_; }

  // ---- push messages ----
  // Push messages (codes 21 and 22) received so far, oldest first.
  std::deque<Message>& pushes() { return pushes_; }
  // Waits up to timeoutMs for a push message when none is queued; false when none came.
  // Replies that arrive meanwhile are kept for the next request.
  bool waitPush(int64_t timeoutMs);

  // ---- raw access (tests and tools) ----
  // Writes bytes as they are and flushes the stream.
  bool sendRaw(const void* data, size_t length);
  bool sendMessage(const Header& header, const void* payload = nullptr, size_t length = 0);
  // The next message that is not a push message (those join the queue).
  bool receiveReply(Message& out);
  // Waits up to timeoutMs for any byte from the server; true when the server sent
  // something (or the connection ended: see connected()). For checking that a message
  // produced no reply.
  bool anythingWithin(int64_t timeoutMs);
  // Total bytes of messages read (after decompression).
  int64_t bytesReceived() const { return received_; }
  transport::SocketHandle socket() const { return socket_; }

 private:
  bool readExact(void* buf, size_t n, int64_t timeoutMs);
  bool readMessage(Message& out, int64_t timeoutMs);
  Message* request(const Header& h, const void* payload, size_t length);
  int32_t replyError(const Message* m, uint32_t expect);

  transport::SocketHandle socket_ = transport::kNoSocket;
  transport::ZNetStream* stream_ = nullptr;
  int64_t timeoutMs_ = 30000;
  int64_t received_ = 0;
  std::deque<Message> pushes_;
  std::deque<Message> replies_;  // replies read while waiting for a push
  Message last_;                 // the latest reply
  size_t pendingAcks_ = 0;       // acknowledgements owed to sendNoWait requests
};

// Opens a TCP connection to host:port (dotted IPv4 or a host name) within timeoutMs, with
// no-delay set; kNoSocket on failure.
transport::SocketHandle clientConnect(const std::string& host, int port, int64_t timeoutMs);

}  // namespace zr::client
