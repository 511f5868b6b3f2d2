// How the supervisor starts and stops the file server. The supervisor keeps one opaque
// handle while the server runs; stopping asks the listener to end and drops the handle.
#pragma once

#include <memory>
#include <string>

namespace zr::app {

// A running listener as the supervisor holds it; empty while the server is stopped.
using ServerHandle = std::shared_ptr<void>;

class ServerControl {
 public:
  virtual ~ServerControl() = default;
  // Starts a listener on the address (dotted IPv4; empty = every local address) and port,
  // serving the executable's folder with procedure calls on and its connection streams
  // keyed with the password. Empty when the listener could not be opened.
  virtual ServerHandle start(int port, const std::string& address,
                             const std::string& password) = 0;
  // Asks the listener to stop. It lets go of its socket shortly afterwards, once its accept
  // loop notices; connections already accepted go on.
  virtual void stop(const ServerHandle& server) = 0;
};

// The file server of this program (the multithreaded listener with its accept loop).
std::unique_ptr<ServerControl> makeNetioServerControl();

}  // namespace zr::app
