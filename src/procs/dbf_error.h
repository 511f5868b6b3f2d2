// Error records raised by table creation, and the per-thread error handler that decides
// what happens to them.
//
// A raised error goes to the handler installed in the calling thread. The handler may ask
// for a retry (honoured only when the record offers one), let the operation go on with a
// "false" result, or abort. With no handler installed a raised error aborts: the operation
// fails and hands the record to its caller, so that the procedure a client called can
// report the failure instead of a result.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace zr::procs {

// Generic kinds of a raised error.
inline constexpr uint16_t DBERR_KIND_ARGUMENT = 1;
inline constexpr uint16_t DBERR_KIND_CREATE = 20;
inline constexpr uint16_t DBERR_KIND_OPEN = 21;
inline constexpr uint16_t DBERR_KIND_WRITE = 24;

// Subcodes that table creation raises.
inline constexpr uint16_t DBERR_SUB_CREATE_TABLE = 1004;     // table file cannot be created
inline constexpr uint16_t DBERR_SUB_CREATE_MEMO = 1005;      // memo file cannot be created
inline constexpr uint16_t DBERR_SUB_WRITE = 1011;            // short write
inline constexpr uint16_t DBERR_SUB_BAD_ARGUMENT = 1014;     // malformed argument or field row
inline constexpr uint16_t DBERR_SUB_UNKNOWN_DRIVER = 1015;   // unknown table driver name
inline constexpr uint16_t DBERR_SUB_HEADER_TOO_LONG = 1021;  // header above 65535 bytes

// Subsystem of argument errors; the other errors carry the driver's name.
inline constexpr const char* DBERR_SUBSYSTEM_COMMAND = "DBCMD";

struct DbError {
  uint16_t kind = 0;        // DBERR_KIND_*
  uint16_t subCode = 0;     // DBERR_SUB_*
  std::string subsystem;    // driver name, or "DBCMD" for argument errors
  std::string description;  // text of the kind in the thread's language, Windows-1252
  std::string fileName;     // the file concerned, when there is one
  uint32_t osCode = 0;      // the file layer's error code of the failure, when there is one
  bool canRetry = false;
  bool canDefault = false;
  uint32_t tries = 0;       // 1 when first raised, one more for every retry of the same step
};

enum class ErrorAction {
  Abort,    // the operation fails; its caller receives the record
  Retry,    // try the failed step again (only when the record offers it)
  Default,  // go on: the operation returns false
};

using ErrorHandler = std::function<ErrorAction(const DbError&)>;

// Installs the calling thread's handler (an empty one removes it) and returns the previous
// one. Threads start with none.
ErrorHandler dbSetErrorHandler(ErrorHandler handler);

// Hands the record to the calling thread's handler and returns its decision: Abort when
// no handler is installed, Default when the handler asked for a retry the record does not
// offer.
ErrorAction dbRaiseError(const DbError& error);

// The description of a generic kind in the calling thread's language: Portuguese when its
// settings select "PT", English otherwise. Portuguese texts are Windows-1252 bytes.
std::string dbErrorDescription(uint16_t kind);

// A record of the given kind and subcode with its description filled in.
DbError dbMakeError(uint16_t kind, uint16_t subCode, std::string subsystem);

}  // namespace zr::procs
