// Shared pieces of the remote file service tests: a temporary root folder, a server on
// 127.0.0.1 (port 0) in each of the three stream modes, and small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "client/client.h"
#include "netio/consrv.h"
#include "netio/netio.h"

namespace zr::netio::testing {

// How the connection stream is set up: compressed and encrypted, compressed only, or none.
enum class Mode { Encrypted, Compressed, Plain };
std::string modeName(const ::testing::TestParamInfo<Mode>& info);

StreamOptions serverStream(Mode m);
client::ClientOptions clientOptions(Mode m, int port);

// A fresh folder, removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }  // ends in '/'
  std::string file(const std::string& name) const { return path_ + name; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);  // "" when missing
bool fileExistsOnDisk(const std::string& path);
std::string pattern(size_t n, unsigned seed = 1);  // deterministic varied bytes

// The port a listener is bound to.
int listenerPort(const Handle& listener);

// Polls cond every 10 ms until it holds or the time runs out.
bool eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds limit = std::chrono::milliseconds(3000));

// Threads of this process right now.
int threadCount();
// Resident memory of this process in KiB.
long residentKiB();

// A running service (NETIO_MTSERVER) with its own root folder.
class Server {
 public:
  explicit Server(Mode mode, RpcArg rpc = RpcArg::flag(false), Worker worker = {});
  ~Server();
  // Stops the service and lets go of the listener (the root folder stays).
  void release();
  client::ClientOptions options() const { return clientOptions(mode_, port_); }
  // A client that has logged in (the test fails when it cannot).
  std::unique_ptr<client::Client> connect() const;
  const TempDir& root() const { return dir_; }
  const Handle& listener() const { return listener_; }
  int port() const { return port_; }
  Mode mode() const { return mode_; }

 private:
  Mode mode_;
  TempDir dir_;
  Handle listener_;
  int port_ = 0;
};

}  // namespace zr::netio::testing
