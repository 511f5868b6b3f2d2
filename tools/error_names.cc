/*
 * Maps the numeric error codes of the client, the network protocol and the file layer to a
 * symbolic name and a short English text. A constant table is built with macros that turn each
 * constant's identifier into its name string, so each name is spelled exactly as its constant.
 * Lookups scan the table in order. describeError joins the code, the name and, when known, the
 * text in parentheses; the CLI tests look for strings of this form, such as "2
 * FSERR_FILE_NOT_FOUND".
 */
#include "tools/error_names.h"

#include "client/client.h"
#include "fileio/fs.h"
#include "netio/protocol.h"
#include "netio/rpc_codes.h"

namespace zr::tools {

namespace {

// One table row: the numeric code, the constant's identifier as text and a short human
// description.
struct Entry {
  int32_t code;
  const char* name;
  const char* text;
};

// #n turns the constant's identifier into its name string, and each macro adds its namespace to
// the value.
#define ZR_NET(n, t) {netio::n, #n, t}
// The fileio constants are cast to int32_t so that every row's code has the same type.
#define ZR_FS(n, t) {int32_t(fileio::n), #n, t}
// On a duplicate code the first row wins, since find stops at the first match.
constexpr Entry kErrors[] = {
    {client::ERR_CONNECTION, "ERR_CONNECTION", "connection failed or closed by the server"},
    ZR_NET(ERR_UNKNOWN_MESSAGE, "request not understood by the server"),
    ZR_NET(ERR_BAD_PARAMETER, "bad parameter"),
    ZR_NET(ERR_BAD_PATH, "path refused (outside the server's root folder or malformed)"),
    ZR_NET(ERR_BAD_FILE_NUMBER, "no open file with that number"),
    ZR_NET(ERR_BAD_STREAM, "bad push stream"),
    ZR_NET(ERR_TOO_MANY_FILES, "too many open files on this connection"),
    ZR_NET(ERR_INCOMPLETE_REQUEST, "incomplete request"),
    ZR_NET(ERR_FILE_OP_FAILED, "file operation failed"),
    ZR_NET(ERR_NO_SUCH_PROCEDURE, "no such procedure"),
    ZR_NET(ERR_RPC_DISABLED, "procedure calls are disabled on this server"),
    ZR_NET(ERR_CANNOT_RUN, "the procedure cannot be run"),
    ZR_NET(ERR_PROC_FAILED, "the procedure failed"),
    ZR_FS(FSERR_FILE_NOT_FOUND, "file not found"),
    ZR_FS(FSERR_PATH_NOT_FOUND, "path not found"),
    ZR_FS(FSERR_TOO_MANY_OPEN_FILES, "too many open files"),
    ZR_FS(FSERR_ACCESS_DENIED, "access denied"),
    ZR_FS(FSERR_INVALID_HANDLE, "invalid handle"),
    ZR_FS(FSERR_NOT_ENOUGH_MEMORY, "not enough memory"),
    ZR_FS(FSERR_NOT_SAME_DEVICE, "not the same device"),
    ZR_FS(FSERR_GEN_FAILURE, "general failure"),
    ZR_FS(FSERR_SHARING_VIOLATION, "sharing violation"),
    ZR_FS(FSERR_LOCK_VIOLATION, "lock violation"),
    ZR_FS(FSERR_HANDLE_EOF, "end of file"),
    ZR_FS(FSERR_FILE_EXISTS, "file exists"),
    ZR_FS(FSERR_INVALID_PARAMETER, "invalid parameter"),
    ZR_FS(FSERR_DISK_FULL, "disk full"),
    ZR_FS(FSERR_INVALID_NAME, "invalid name"),
    ZR_FS(FSERR_NEGATIVE_SEEK, "negative seek"),
    ZR_FS(FSERR_DIR_NOT_EMPTY, "directory not empty"),
    ZR_FS(FSERR_NOT_LOCKED, "range not locked"),
    ZR_FS(FSERR_ALREADY_EXISTS, "already exists"),
    ZR_FS(FSERR_FILENAME_TOO_LONG, "file name too long"),
    ZR_FS(FSERR_IO_DEVICE, "I/O device error"),
    ZR_FS(FSERR_PRIVILEGE_NOT_HELD, "privilege not held"),
};
#undef ZR_NET
#undef ZR_FS

const Entry* find(int32_t code) {
  for (const Entry& e : kErrors)
    if (e.code == code) return &e;
  // nullptr for any code not in the table; both public lookups fall back on it.
  return nullptr;
}

}  // namespace

const char* errorName(int32_t code) {
  const Entry* e = find(code);
  return e ? e->name : "UNKNOWN";
}

const char* errorText(int32_t code) {
  const Entry* e = find(code);
  // An empty text for unknown codes tells describeError to leave out the parentheses.
  return e ? e->text : "";
}

std::string describeError(int32_t code) {
  std::string s = std::to_string(code) + " " + errorName(code);
  const char* t = errorText(code);
  // For a code not in the table, say 12345, the result is just "12345 UNKNOWN".
  if (*t) s += std::string(" (") + t + ")";
  return s;
}

}  // namespace zr::tools
