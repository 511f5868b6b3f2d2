// File requests of the connection worker (codes 2-13 and 24) and the mapping of client
// paths under the root folder.
#include <cstring>
#include <string>

#include "fileio/file.h"
#include "fileio/fs.h"
#include "netio/worker.h"

namespace zr::netio {

using fileio::OpenFileRecord;

// ---- path mapping ----------------------------------------------------------------------

static bool s_isSep(char c) { return c == '\\' || c == '/'; }

// Maps a client path under root into out; false when the path climbs above the root.
// Leading separators are dropped, so absolute paths, drive letters and server names are
// plain components below the root. Each component moves a depth counter: ".." down, "."
// nowhere, anything else one down into a folder; below zero the path is refused. Repeated
// separators form no component: the system collapses them, so counting them as folders
// would let "a\\\..\..\.." climb out.
static bool s_consrvFilePath(std::string_view path, std::string_view root, std::string& out) {
  if (size_t z = path.find('\0'); z != std::string_view::npos) path = path.substr(0, z);
  out.assign(root);
  if (root.empty()) {
    for (char c : path) out.push_back(c == '/' ? '\\' : c);
    return true;
  }
  size_t i = 0;
  while (i < path.size() && s_isSep(path[i])) ++i;
  int64_t depth = 0;
  bool atStart = true;
  for (; i < path.size(); ++i) {
    char c = path[i];
    if (s_isSep(c)) {
      atStart = true;
      out.push_back('\\');
      continue;
    }
    if (atStart) {
      atStart = false;
      auto endsAt = [&](size_t k) { return k >= path.size() || s_isSep(path[k]); };
      if (c == '.' && i + 1 < path.size() && path[i + 1] == '.' && endsAt(i + 2))
        --depth;
      else if (!(c == '.' && i + 1 < path.size() && s_isSep(path[i + 1])))
        ++depth;
      if (depth < 0) return false;
    }
    out.push_back(c);
  }
  return true;
}

std::optional<std::string> consrvFilePath(std::string_view path, std::string_view root) {
  std::string out;
  if (!s_consrvFilePath(path, root, out)) return std::nullopt;
  return out;
}

// ---- helpers ---------------------------------------------------------------------------

// The error a failed file operation reports: the file layer's code, or ERR_FILE_OP_FAILED
// when it gives none.
static int32_t s_fileError() {
  uint32_t e = fileio::fsError();
  return e ? int32_t(e) : ERR_FILE_OP_FAILED;
}

static OpenFileRecord* s_file(ConSrv& con, uint16_t number) {
  if (number >= MAX_FILES || con.openCount < 1 || number >= con.files.size()) return nullptr;
  return con.files[number].get();
}

static void s_error(WorkerCtx& ctx, int32_t code) { setReply(ctx.reply, errorReply(code)); }
static void s_ok(WorkerCtx& ctx, uint32_t code) { setReply(ctx.reply, Header(code)); }

// Reads an announced path into the payload buffer at `at` (after whatever is there) and
// gives false with the reply set when it did not arrive.
static bool s_readPath(WorkerCtx& ctx, size_t length, const char** path) {
  if (workerReadPayload(ctx.con, ctx.payload, length) != PayloadResult::Ok) {
    s_error(ctx, ERR_INCOMPLETE_REQUEST);  // a path never exceeds the buffered limit
    return false;
  }
  *path = reinterpret_cast<const char*>(ctx.payload.data());
  return true;
}

// ---- requests by path ------------------------------------------------------------------

static void s_existsOrDelete(WorkerCtx& ctx, const Header& h) {
  const char* path;
  if (!s_readPath(ctx, h.u16(OFF_PATHLEN), &path)) return;
  if (!s_consrvFilePath(path, ctx.con.root, ctx.pathA)) return s_error(ctx, ERR_BAD_PATH);
  if (h.code() == MSG_EXISTS) {
    // The existence test leaves the error state alone; clear it so that a missing file is
    // not reported with the code of some earlier operation.
    fileio::fsSetError(0);
    if (!fileio::fileExists(ctx.pathA)) return s_error(ctx, s_fileError());
  } else if (!fileio::fileDelete(ctx.pathA)) {
    return s_error(ctx, s_fileError());
  }
  s_ok(ctx, h.code());
}

static void s_rename(WorkerCtx& ctx, const Header& h) {
  const char* path;
  if (!s_readPath(ctx, h.u16(OFF_PATHLEN), &path)) return;
  bool firstOk = s_consrvFilePath(path, ctx.con.root, ctx.pathA);
  if (!s_readPath(ctx, h.u16(OFF_PATHLEN2), &path)) return;
  if (!firstOk) return s_error(ctx, ERR_BAD_PATH);
  if (!s_consrvFilePath(path, ctx.con.root, ctx.pathB)) return s_error(ctx, ERR_BAD_PATH);
  if (!fileio::fileRename(ctx.pathA, ctx.pathB)) return s_error(ctx, s_fileError());
  s_ok(ctx, MSG_RENAME);
}

// ---- open and close --------------------------------------------------------------------

static void s_open(WorkerCtx& ctx, const Header& h) {
  ConSrv& con = ctx.con;
  const char* path;
  if (!s_readPath(ctx, h.u16(OFF_PATHLEN), &path)) return;
  if (con.openCount >= int(MAX_FILES)) return s_error(ctx, ERR_TOO_MANY_FILES);
  if (!s_consrvFilePath(path, con.root, ctx.pathA)) return s_error(ctx, ERR_BAD_PATH);
  const char* ext = reinterpret_cast<const char*>(h.data() + OFF_DEFEXT);
  std::string_view defExt(ext, strnlen(ext, MAX_DEFAULT_EXT));
  fileio::FileRecordPtr rec = fileio::fileExtOpen(ctx.pathA, defExt, h.u16(OFF_OPENFLAGS));
  if (!rec) return s_error(ctx, s_fileError());

  size_t slot = size_t(con.freeHint);
  while (slot < con.files.size() && con.files[slot]) ++slot;
  if (slot == con.files.size()) con.files.emplace_back();
  con.files[slot] = std::move(rec);
  con.freeHint = int(slot);
  ++con.openCount;
  setReply(ctx.reply, Header(MSG_OPEN).setU16(4, uint16_t(slot)));
}

static void s_close(WorkerCtx& ctx, const Header& h) {
  ConSrv& con = ctx.con;
  uint16_t number = h.u16(OFF_FILE);
  if (!s_file(con, number)) return s_error(ctx, ERR_BAD_FILE_NUMBER);
  fileio::FileRecordPtr rec = std::move(con.files[number]);
  --con.openCount;
  if (number < con.freeHint) con.freeHint = number;
  fileio::fileClose(std::move(rec));
  s_ok(ctx, MSG_CLOSE);
}

// ---- transfers -------------------------------------------------------------------------

static void s_read(WorkerCtx& ctx, const Header& h) {
  size_t count = size_t(h.i32(OFF_COUNT));  // not negative: refused by its header
  if (count > MAX_BUFFERED_PAYLOAD) return s_error(ctx, ERR_BAD_PARAMETER);
  OpenFileRecord* f = s_file(ctx.con, h.u16(OFF_FILE));
  if (!f) return s_error(ctx, ERR_BAD_FILE_NUMBER);
  uint8_t* out = ctx.reply.resize(HEADER_SIZE + count);
  if (!out) return s_error(ctx, ERR_BAD_PARAMETER);
  uint32_t got = fileio::fileReadAt(*f, out + HEADER_SIZE, uint32_t(count),
                                    uint64_t(h.i64(OFF_OFFSET)));
  if (got > count) got = 0;
  Header r(MSG_READ);
  r.setI32(4, int32_t(got)).setI32(8, int32_t(fileio::fsError()));
  std::memcpy(out, r.data(), HEADER_SIZE);
  ctx.reply.resize(HEADER_SIZE + got);
}

static void s_write(WorkerCtx& ctx, const Header& h) {
  size_t count = size_t(h.i32(OFF_COUNT));  // not negative: refused by its header
  switch (workerReadPayload(ctx.con, ctx.payload, count)) {
    case PayloadResult::Incomplete:
      return s_error(ctx, ERR_INCOMPLETE_REQUEST);
    case PayloadResult::TooLarge:
      return s_error(ctx, ERR_BAD_PARAMETER);
    case PayloadResult::Ok:
      break;
  }
  OpenFileRecord* f = s_file(ctx.con, h.u16(OFF_FILE));
  if (!f) return s_error(ctx, ERR_BAD_FILE_NUMBER);
  uint32_t put = fileio::fileWriteAt(*f, ctx.payload.data(), uint32_t(count),
                                     uint64_t(h.i64(OFF_OFFSET)));
  setReply(ctx.reply, Header(MSG_WRITE).setI32(4, int32_t(put)).setI32(8, int32_t(fileio::fsError())));
}

// ---- requests by file number -----------------------------------------------------------

void fileRequest(WorkerCtx& ctx, const Header& h) {
  uint32_t code = h.code();
  switch (code) {
    case MSG_EXISTS:
    case MSG_DELETE:
      return s_existsOrDelete(ctx, h);
    case MSG_RENAME:
      return s_rename(ctx, h);
    case MSG_OPEN:
      return s_open(ctx, h);
    case MSG_CLOSE:
      return s_close(ctx, h);
    case MSG_READ:
      return s_read(ctx, h);
    case MSG_WRITE:
      return s_write(ctx, h);
    default:
      break;
  }
  OpenFileRecord* f = s_file(ctx.con, h.u16(OFF_FILE));
  uint64_t start = uint64_t(h.i64(OFF_RANGE_START));
  uint64_t length = uint64_t(h.i64(OFF_RANGE_LEN));
  uint16_t mode = h.u16(OFF_LOCKMODE);
  switch (code) {
    case MSG_COMMIT:  // acknowledged whatever happened
      if (f) fileio::fileCommit(*f);
      return setReply(ctx.reply, ackReply());
    case MSG_UNLOCK:  // the same work as a lock, acknowledged whatever happened
      if (f) fileio::fileLock(*f, start, length, mode);
      return setReply(ctx.reply, ackReply());
    default:
      break;
  }
  if (!f) return s_error(ctx, ERR_BAD_FILE_NUMBER);
  switch (code) {
    case MSG_SIZE: {
      uint64_t size = fileio::fileSize(*f);
      return setReply(ctx.reply, Header(MSG_SIZE).setI64(4, int64_t(size))
                                     .setI32(12, int32_t(fileio::fsError())));
    }
    case MSG_TRUNCATE:
      if (!fileio::fileTruncAt(*f, h.i64(OFF_TRUNCSIZE))) return s_error(ctx, s_fileError());
      return s_ok(ctx, MSG_TRUNCATE);
    case MSG_LOCK:
      if (!fileio::fileLock(*f, start, length, mode)) return s_error(ctx, s_fileError());
      return s_ok(ctx, MSG_LOCK);
    case MSG_LOCK_TEST: {
      int r = fileio::fileLockTest(*f, start, length, mode);
      return setReply(ctx.reply, Header(MSG_LOCK_TEST).setI32(4, r)
                                     .setI32(8, int32_t(fileio::fsError())));
    }
    default:
      return s_error(ctx, ERR_UNKNOWN_MESSAGE);
  }
}

}  // namespace zr::netio
