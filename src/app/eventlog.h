// The event log: dated lines appended to SERVIDOR.LOG, and the append helper under it.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "app/app_state.h"

namespace zr::app {

// Event texts; each begins with ": ".
inline constexpr char kEvtStarted[] = ": ZIRAZOVA REDIR INICIADO";
inline constexpr char kEvtStopped[] = ": ZIRAZOVA REDIR PARADO";
inline constexpr char kEvtExitSuffix[] = " (SAIDA)";
inline constexpr char kEvtRestarted[] = ": ZIRAZOVA REDIR REINICIADO";
inline constexpr char kEvtStartError[] = ": ERRO NA INICIALIZACAO DO ZIRAZOVA REDIR";
inline constexpr char kEvtStoppedIpChange[] = ": ZIRAZOVA REDIR PARADO POR TROCA DE IP ";
inline constexpr char kEvtRestartedWithIp[] = ": ZIRAZOVA REDIR REINICIADO COM IP ";

// Writes data to the named file: appended after the last byte of an existing regular file,
// or into a new file with normal attributes. The bytes reach the disk before it returns.
// The number of bytes written; 0 when the file could not be opened or created.
size_t STRFILE(std::string_view data, const std::string& fileName, bool append = true);

// "DD/MM/YYYY HH:MM:SS" of a local time.
std::string logStamp(std::time_t when);

// Appends line + CR LF to the file; a failed write is silent.
void GRAVALOG(const std::string& fileName, std::string_view line);

// Logs an event text with the current local date and time (to the log file, and to stderr
// when the state asks for the echo).
void logEvent(const AppState& st, std::string_view eventText);

}  // namespace zr::app
