/*
 * Keeps one table-creation error handler per thread and turns a raised record into an action. No
 * handler means Abort, and a retry the record does not offer becomes Default. It also builds error
 * records whose description is chosen from the thread's language setting.
 */
#include "procs/dbf_error.h"

#include <utility>

#include "runtime/runtime.h"

namespace zr::procs {

namespace {
// thread_local, so installing a handler affects only the calling thread.
thread_local ErrorHandler t_handler;
}  // namespace

ErrorHandler dbSetErrorHandler(ErrorHandler handler) {
  return std::exchange(t_handler, std::move(handler));
}

ErrorAction dbRaiseError(const DbError& error) {
  if (!t_handler) return ErrorAction::Abort;
  ErrorAction action = t_handler(error);
  // The handler's Retry is honoured only when the record has canRetry set.
  if (action == ErrorAction::Retry && !error.canRetry) return ErrorAction::Default;
  return action;
}

std::string dbErrorDescription(uint16_t kind) {
  const bool pt = runtime::threadSettings().language == "PT";
  // Accented letters are Windows-1252: 0xE2 a-circumflex, 0xE7 c-cedilla, 0xE3 a-tilde.
  switch (kind) {
    case DBERR_KIND_ARGUMENT: return pt ? "Erro nos par\xE2" "metros" : "Argument error";
    case DBERR_KIND_CREATE: return pt ? "Erro de cria\xE7\xE3" "o" : "Create error";
    case DBERR_KIND_OPEN: return pt ? "Erro de abertura" : "Open error";
    case DBERR_KIND_WRITE: return pt ? "Erro de escrita" : "Write error";
    // A kind with no text here gets an empty description.
    default: return {};
  }
}

DbError dbMakeError(uint16_t kind, uint16_t subCode, std::string subsystem) {
  DbError e;
  e.kind = kind;
  e.subCode = subCode;
  e.subsystem = std::move(subsystem);
  e.description = dbErrorDescription(kind);
  return e;
}

}  // namespace zr::procs
