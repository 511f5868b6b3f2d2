// The procedures that clients call on the server to manage scratch files in the data
// folder `DB`: SYS, SYS2, SYSTXT (reserve a unique name), CRIATEMP (a temporary table),
// CRIAETIQUETA (the label table), LIMPARTEMP (delete stale scratch files), APAGAINDICE
// (delete index files), EXISTE (existence by mask), OBTER_IP_MAQUINA and VERIFICA_IP
// (addresses).
//
// Each call runs on the calling client's connection thread; calls of different clients
// run at once and share nothing but the file system. A call fails (the client receives the
// server's answer for a failed procedure) when an argument is of the wrong kind, when no
// name can be reserved, or when a table cannot be created. Names and masks that would reach
// outside `DB` are refused without touching anything.
#pragma once

#include <cstdint>

namespace zr::procs {

// Failure codes the procedures report (the server keeps them for its own records; table
// creation failures report the subcode of the table error instead).
inline constexpr int32_t PROCS_FAIL_ARGUMENT = 1;  // an argument of the wrong kind
inline constexpr int32_t PROCS_FAIL_RESERVE = 2;   // no name could be reserved
inline constexpr int32_t PROCS_FAIL_CREATE = 3;    // the table was not created

// Registers every procedure above in the process-wide procedure registry under its name.
// Calling it again does no harm.
void registerClientProcedures();

}  // namespace zr::procs
