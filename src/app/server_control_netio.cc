/*
 * Adapts the netio multithreaded server to the ServerControl interface. start puts the password
 * into netio's stream options, asks netio for a server on the given port and address, and wraps a
 * valid handle in a shared ServerHandle; stop casts that handle back to netio's type.
 * makeNetioServerControl installs the call handling before it hands out a control.
 */
#include <optional>

#include "app/server_control.h"
#include "netio/netio.h"
#include "netio/rpc.h"

namespace zr::app {

namespace {

class NetioServerControl final : public ServerControl {
 public:
  ServerHandle start(int port, const std::string& address,
                     const std::string& password) override {
    netio::StreamOptions stream;
    stream.password = password;
    netio::Handle h = netio::NETIO_MTSERVER(port, address, std::nullopt,
                                            netio::RpcArg::flag(true), stream);
    if (!h) return nullptr;
    return std::make_shared<netio::Handle>(std::move(h));
  }

  void stop(const ServerHandle& server) override {
    // start stores a netio::Handle inside the ServerHandle, and this cast relies on that; a null
    // handle is skipped.
    if (server) netio::NETIO_SERVERSTOP(*static_cast<const netio::Handle*>(server.get()));
  }
};

}  // namespace

std::unique_ptr<ServerControl> makeNetioServerControl() {
  // The workers answer procedure requests only once the call handling is installed.
  netio::rpcInstall();
  return std::make_unique<NetioServerControl>();
}

}  // namespace zr::app
