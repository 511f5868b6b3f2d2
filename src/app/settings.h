// The settings file NETIOSERVER.INI: its keys and defaults, what start-up takes from it,
// the first file and the rewrite; and the process-wide settings made at start.
#pragma once

#include <string>
#include <string_view>

#include "app/app_state.h"

namespace zr::app {

inline constexpr char kSectionConfig[] = "CONFIGURACAO";
inline constexpr char kKeyDesc[] = "Desc";
inline constexpr char kKeyVer[] = "Ver";
inline constexpr char kKeyPort[] = "Port";
inline constexpr char kKeyPath[] = "Path";
inline constexpr char kKeyAddr[] = "Addres";
inline constexpr char kKeyServer[] = "Servidor";
inline constexpr char kKeyPassword[] = "Password";
inline constexpr char kDescValue[] = "Zirazova - RedIR - 2011";
inline constexpr char kVerValue[] = "Versao 2.0";
inline constexpr char kIniBegin[] = "--- Inicio ---";
inline constexpr char kIniEnd[] = "--- Fim ---";

// Process-wide settings made once before anything else: messages in Portuguese, code page
// 850 with Portuguese collation, dates DD/MM/YYYY, DBF tables with compound indexes. Threads
// started later take them over.
void CONFIG();

// The numeric value of a port text: leading blanks skipped, then the decimal digits up to
// the first other character; no digits gives 0.
int portNumber(std::string_view text);

// Takes Port, Path, Addres, Servidor (and Password when present) from the settings read
// into HREAD. A missing section or key keeps the value already in the state (the default).
void loadSettings(AppState& st);

// Writes the first settings file from the state's values (no Password entry).
bool writeFirstSettings(AppState& st);

// Rewrites the settings file from the state; Password only when the file held it at start.
// A failed write is silent (false).
bool ATUALIZAINI(AppState& st);

}  // namespace zr::app
