// Listener, accept loop, stop flags and stream switching.
#include <algorithm>
#include <mutex>
#include <utility>

#include "netio/consrv.h"
#include "netio/netio.h"
#include "netio/platform.h"
#include "netio/worker.h"
#include "runtime/runtime.h"
#include "transport/socket.h"
#include "transport/znet.h"

namespace zr::netio {

using namespace zr::transport;

namespace {

// Kept per thread, so concurrent workers and callers each read back the result of their own last
// handle-taking call through netioArgError.
thread_local int t_argError = 0;

constexpr int LISTEN_BACKLOG = 10;
// Used when the caller asks for no limit: each accept waits this long, then the loop rechecks the
// stop flag and process shutdown, so a stop is noticed within about a second.
constexpr int64_t ACCEPT_PERIOD_MS = 1000;
// Longest password passed to znetEncryptKey; longer passwords key the stream with their first 64
// bytes.
constexpr size_t MAX_KEY = 64;
constexpr int LEVEL_NO_STREAM = -2;

// socketInit runs once per process, on the first listen from any thread.
std::once_flag g_socketInit;

}  // namespace

// The variant's active index decides the kind, so asking for the other kind, or for an empty
// handle, gives null instead of throwing.
ListenSd* Handle::listener() const {
  auto* p = std::get_if<std::shared_ptr<ListenSd>>(&rec_);
  return p ? p->get() : nullptr;
}
ConSrv* Handle::connection() const {
  auto* p = std::get_if<std::shared_ptr<ConSrv>>(&rec_);
  return p ? p->get() : nullptr;
}
std::shared_ptr<ConSrv> Handle::sharedConnection() const {
  auto* p = std::get_if<std::shared_ptr<ConSrv>>(&rec_);
  return p ? *p : nullptr;
}

int netioArgError() { return t_argError; }

bool netioCheckArg(bool ok) {
  t_argError = ok ? 0 : NETIO_ARG_ERROR;
  return ok;
}

// The exchange takes the handle out atomically, so the socket is closed at most once even if it is
// swapped out elsewhere.
ListenSd::~ListenSd() {
  SocketHandle s = socket.exchange(kNoSocket);
  if (s != kNoSocket) socketClose(s);
}

// The root text a listener keeps: at most 263 characters, ending in a separator unless
// empty (the separator replaces the last character of a text that is already full).
static std::string s_listenRoot(const std::optional<std::string>& given) {
  // Example: "C:\data" (7 characters) becomes "C:\data\"; a 300-character text is cut to 263 and
  // its last character becomes '\', so the result never exceeds NETIO_ROOT_MAX.
  std::string root = given ? *given : netioExecutableFolder();
  if (root.size() > NETIO_ROOT_MAX) root.resize(NETIO_ROOT_MAX);
  if (!root.empty() && root.back() != '\\' && root.back() != '/') {
    if (root.size() == NETIO_ROOT_MAX)
      root.back() = '\\';
    else
      root.push_back('\\');
  }
  return root;
}

Handle NETIO_LISTEN(std::optional<int> port, const std::string& address,
                    const std::optional<std::string>& root, bool rpc) {
  std::call_once(g_socketInit, [] { socketInit(); });
  auto addr = socketInetAddr(address, port.value_or(NETIO_DEFAULT_PORT));
  // An address that does not parse fails before any socket exists.
  if (!addr) return {};
  SocketHandle s = socketOpen(SOCKET_AF_INET, SOCKET_SOCK_STREAM, 0);
  if (s == kNoSocket) return {};
  // Bind or listen failure closes the socket here, so a failed call leaves nothing open.
  if (socketBind(s, *addr) != 0 || socketListen(s, LISTEN_BACKLOG) != 0) {
    socketClose(s);
    return {};
  }
  return Handle(std::make_shared<ListenSd>(s, rpc, s_listenRoot(root)));
}

static bool s_hasPassword(const StreamOptions& o) { return o.password && !o.password->empty(); }

// Opens the stream a connection gets under these options: nullptr with *ok true means no
// stream (level -2); *ok false means the stream could not be opened.
static ZNetStream* s_openStream(const StreamOptions& o, bool* ok) {
  // With password "pw" and no level the level is -1 and the stream gets keyed; with no password it
  // is -2. An explicit -2 returns before keying, so a password then has no effect.
  int level = o.level.value_or(s_hasPassword(o) ? -1 : LEVEL_NO_STREAM);
  *ok = true;
  if (level == LEVEL_NO_STREAM) return nullptr;
  ZNetStream* z = znetOpen(level, o.strategy.value_or(0));
  if (!z) {
    *ok = false;
    return nullptr;
  }
  if (s_hasPassword(o))
    znetEncryptKey(z, o.password->data(), std::min(o.password->size(), MAX_KEY));
  return z;
}

Handle NETIO_ACCEPT(const Handle& listener, int64_t wait, const StreamOptions& stream) {
  ListenSd* l = listener.listener();
  if (!netioCheckArg(l != nullptr)) return {};
  SocketHandle ls = l->socket.load();
  if (ls == kNoSocket || l->stopRequested.load()) return {};

  SocketHandle s;
  if (wait >= 0) {
    s = socketAccept(ls, wait);
    if (s == kNoSocket) return {};
  } else {
    // Only a timeout keeps waiting; a stop request, shutdown or any other socket error ends the
    // accept with an empty handle.
    while ((s = socketAccept(ls, ACCEPT_PERIOD_MS)) == kNoSocket) {
      if (l->stopRequested.load() || socketGetError() != SOCKERR_ETIMEOUT ||
          runtime::shuttingDown())
        return {};
    }
  }
  socketSetKeepAlive(s, true);
  socketSetNoDelay(s, true);

  auto con = std::make_shared<ConSrv>(s);
  // When the socket takes the receive period itself, the worker passes -1 and each receive costs
  // one system call.
  if (socketSetReceivePeriod(s, ConSrv::READ_PERIOD_MS) == 0) con->readLimitMs = -1;
  // Copied once, so later changes to the listener's flag do not reach connections already
  // accepted.
  con->rpcEnabled.store(l->rpcEnabled.load());
  con->root = l->root;
  bool ok;
  con->stream = s_openStream(stream, &ok);
  if (!ok) return {};  // releasing the record closes the new socket
  return Handle(std::move(con));
}

void NETIO_SRVLOOP(Handle listener, RpcArg rpc, Worker worker, StreamOptions stream) {
  if (!netioCheckArg(listener.listener() != nullptr)) return;
  for (;;) {
    Handle con = NETIO_ACCEPT(listener, -1, stream);
    // An empty handle (stop, accept error or shutdown) ends the loop and with it the accept
    // thread.
    if (!con) return;
    if (!rpc.empty()) consrvSetFilter(*con.connection(), rpc);
    // A connection whose worker cannot be started is dropped with the last hold below.
    runtime::startThread([con, worker]() mutable {
      if (worker)
        worker(con);
      else
        NETIO_SERVER(con);
      // Drops the thread's share as soon as the worker returns, so the record is released then if
      // no other holder remains.
      con.reset();
    });
  }
}

Handle NETIO_MTSERVER(std::optional<int> port, const std::string& address,
                      const std::optional<std::string>& root, const RpcArg& rpc,
                      const StreamOptions& stream, Worker worker) {
  // Gate, table or a true logical turns calls on; Other or a false logical turns them off.
  bool rpcOn = rpc.kind == RpcArg::Kind::Gate || rpc.kind == RpcArg::Kind::Table ||
               (rpc.kind == RpcArg::Kind::Logical && rpc.logical);
  Handle listener = NETIO_LISTEN(port, address, root, rpcOn);
  if (!listener) return {};
  // A listener without its accept thread would take no connection while looking started,
  // so a thread that cannot be started fails the whole call.
  bool started = runtime::startThread(
      [listener, rpc, worker = std::move(worker), stream]() mutable {
        NETIO_SRVLOOP(std::move(listener), std::move(rpc), std::move(worker), std::move(stream));
      });
  if (!started) return {};
  return listener;
}

bool NETIO_SERVERSTOP(const Handle& handle, bool stop) {
  // Only the flag is set: the accept loop sees it within one accept period, a worker after its
  // current receive.
  if (ListenSd* l = handle.listener()) {
    netioCheckArg(true);
    l->stopRequested.store(stop);
    return true;
  }
  if (ConSrv* c = handle.connection()) {
    netioCheckArg(true);
    c->stopRequested.store(stop);
    return true;
  }
  netioCheckArg(false);
  return false;
}

void NETIO_COMPRESS(const Handle& connection, const StreamOptions& stream) {
  ConSrv* c = connection.connection();
  if (!netioCheckArg(c != nullptr)) return;
  // A closed or stopped connection, or a stream that fails to open, keeps its current stream.
  if (c->socket.load() == kNoSocket || c->stopRequested.load()) return;
  bool ok;
  ZNetStream* z = s_openStream(stream, &ok);
  if (!ok) return;
  znetClose(c->stream);
  c->stream = z;
}

void consrvSetFilter(ConSrv& con, const RpcArg& filter) {
  con.rpcTable.reset();
  if (filter.kind == RpcArg::Kind::Gate) {
    con.rpcGate = filter.gate;
    return;
  }
  // Any non-gate filter clears the gate, so a table leaves only the table and Logical or Other
  // leave no filter.
  con.rpcGate.reset();
  if (filter.kind == RpcArg::Kind::Table) con.rpcTable = filter.table;
}

}  // namespace zr::netio
