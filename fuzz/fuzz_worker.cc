// The whole connection worker, fed through a socket pair: a valid login, then the input's
// bytes as the request sequence. The root is a small file tree made afresh for every input,
// the working folder holds the data folder of the client procedures, and procedure calls
// are on (with the client procedures, an echo and a stream procedure registered).
//
// Input: the first byte picks the stream (bits 0-1: none, compressed, compressed and
// encrypted) and whether procedure calls are on (bit 2); the rest is what the client sends
// after its login. A client-side stream compresses (and encrypts) it as a real client would.
//
// Checked for every input: the worker ends when the client's bytes end, and once the
// connection is released no descriptor of the process is left open (files, locks and
// sockets all went with it).
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "fileio/fs.h"
#include "fuzz/fuzz_util.h"
#include "netio/consrv.h"
#include "netio/netio.h"
#include "netio/rpc.h"
#include "procs/procedures.h"
#include "serial/procs_registry.h"
#include "transport/znet.h"

using namespace zr;
using zr::fuzz::check;
using zr::fuzz::InputReader;
using zr::fuzz::LocalPair;

namespace {

constexpr char kPassword[] = "fuzz-password";
constexpr size_t kMaxInput = 64 * 1024;

std::string g_work;  // the working folder; the root is its "root/"
std::string g_root;

void put(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  check(f != nullptr, "cannot write a tree file");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

void freshTree() {
  zr::fuzz::removeTree(g_root);
  zr::fuzz::removeTree(g_work + "DB");
  check(::mkdir(g_root.c_str(), 0755) == 0, "mkdir root");
  check(::mkdir((g_root + "DATA").c_str(), 0755) == 0, "mkdir DATA");
  check(::mkdir((g_root + "DATA/SUB").c_str(), 0755) == 0, "mkdir SUB");
  check(::mkdir((g_work + "DB").c_str(), 0755) == 0, "mkdir DB");
  put(g_root + "A.DBF", std::string(600, 'a'));
  put(g_root + "DATA/B.TXT", "some text\r\n");
  put(g_root + "DATA/SUB/C.CDX", std::string(64, '\0'));
  put(g_work + "DB/XT000001.DBF", "scratch");
}

// (handle, stream id, [items to push], result): pushes each item and returns the result,
// or the stream id when none is given, so that the stream stays.
serial::ProcOutcome streamProcedure(std::span<serial::Value> args) {
  netio::Handle h = args.size() > 0 ? netio::rpcHandleOf(args[0]) : netio::Handle();
  int32_t id = args.size() > 1 ? int32_t(args[1].asInteger()) : 0;
  int kind = netio::NETIO_SRVSTATUS(h, id);
  if (args.size() > 2 && args[2].kind() == serial::Kind::Array) {
    for (size_t i = 0; i < args[2].size() && i < 16; ++i) {
      serial::Value item = args[2].at(i);
      if (kind == netio::SRVSTATUS_STREAM_DATA)
        netio::NETIO_SRVSENDDATA(h, id, item.asString());
      else
        netio::NETIO_SRVSENDITEM(h, id, item);
    }
  }
  if (args.size() > 3) return args[3];
  return serial::Value::integer(id);
}

// Takes the replies off the client's end so that the worker never blocks writing them.
void drainReplies(transport::SocketHandle s) {
  char buf[65536];
  while (::recv(int(s), buf, sizeof buf, 0) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // In memory when the system offers it: requests flush files to disk, and on a disk each
  // flush would cost more than the rest of the run.
  g_work = zr::fuzz::makeScratchFolder("fuzz-worker", "/dev/shm");
  g_root = g_work + "root/";
  check(::chdir(g_work.c_str()) == 0, "chdir");
  std::atexit([] { zr::fuzz::removeTree(g_work); });
  transport::socketInit();

  netio::rpcInstall();
  procs::registerClientProcedures();
  // The address procedures ask the system resolver, which may wait on the network: that
  // is not input handling, and it would only slow every run down.
  serial::procUnregister("OBTER_IP_MAQUINA");
  serial::procUnregister("VERIFICA_IP");
  serial::procRegister("F_ECHO", [](std::span<serial::Value> a) -> serial::ProcOutcome {
    return serial::Value::array(std::span<const serial::Value>(a.data(), a.size()));
  });
  serial::procRegister("F_FAIL", [](std::span<serial::Value>) -> serial::ProcOutcome {
    return serial::ProcOutcome::fail(7, "refused");
  });
  serial::procRegister("F_STREAM", &streamProcedure);
  // A waiting lock on a range that another open of the same connection holds waits for
  // itself: the worker, the only thread that could release it, is the one waiting. That
  // is how the platform's own lock call behaves too, and a fuzz run cannot tell it from a
  // hang, so locks here never wait.
  fileio::fsSetWaitLocksEnabled(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  InputReader in(data, size);
  const uint8_t setup = in.byte();
  const int streamKind = setup % 3;  // 0 none, 1 compressed, 2 compressed and encrypted
  const bool rpcOn = setup & 4;

  freshTree();
  const int fdsBefore = zr::fuzz::openFdCount();
  {
    LocalPair pair;
    auto con = std::make_shared<netio::ConSrv>(pair.b);
    pair.b = transport::kNoSocket;  // the connection owns it now
    con->root = g_root;
    con->rpcEnabled.store(rpcOn);
    transport::ZNetStream* client = nullptr;
    if (streamKind > 0) {
      con->stream = transport::znetOpen(-1, 0);
      client = transport::znetOpen(-1, 0);
      check(con->stream && client, "znetOpen");
      if (streamKind == 2) {
        transport::znetEncryptKey(con->stream, kPassword, sizeof kPassword - 1);
        transport::znetEncryptKey(client, kPassword, sizeof kPassword - 1);
      }
    }

    std::string bytes(reinterpret_cast<const char*>(netio::loginRequest().data()),
                      netio::HEADER_SIZE);
    bytes.append(reinterpret_cast<const char*>(netio::LOGIN_IDENT.data()),
                 netio::LOGIN_IDENT.size());
    bytes.append(in.rest());
    if (client) {
      check(transport::znetWrite(client, pair.a, bytes.data(), int64_t(bytes.size()), 5000) ==
                int64_t(bytes.size()),
            "client stream write");
      check(transport::znetFlush(client, pair.a, 5000) == 0, "client stream flush");
      transport::znetClose(client);
    } else {
      check(zr::fuzz::writeAll(pair.a, bytes.data(), bytes.size()), "client write");
    }
    pair.endA();

    std::thread drain(drainReplies, pair.a);
    netio::Handle handle(std::move(con));
    netio::NETIO_SERVER(handle);
    handle.reset();  // the last hold: closes the socket and every file
    drain.join();
  }
  const int fdsAfter = zr::fuzz::openFdCount();
  if (fdsAfter != fdsBefore)
    zr::fuzz::fail("descriptors left open: " + std::to_string(fdsBefore) + " before, " +
                   std::to_string(fdsAfter) + " after");
  return 0;
}
