/*
 * Builds the supervisor's visible texts by plain concatenation of AppState fields, with no
 * conversion, so they stay Windows-1252 bytes. trayTooltip and mainWindowTitle read CSERVIDORDB,
 * so serverDbText's result must be stored there first.
 */
#include "app/texts.h"

namespace zr::app {

namespace {

// "Servidor n\xE3o pode ser inicializado em " in Windows-1252.
constexpr char kCannotStart[] = "Servidor n\xE3o pode ser inicializado em ";
// " ou j\xE1 est\xE1 em uso." in Windows-1252.
constexpr char kInUse[] = " ou j\xE1 est\xE1 em uso.";

bool s_isSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::string serverDbText(const AppState& st) { return "//" + st.C_ADDR + ":" + st.C_PORT + "/"; }

std::string displayFolder(std::string_view cwd) {
  // A drive prefix is one ASCII letter and a colon: "C:\Programas\Servidor\" loses "C:", then its
  // outer separators, giving "Programas\Servidor".
  if (cwd.size() >= 2 && cwd[1] == ':' &&
      ((cwd[0] >= 'A' && cwd[0] <= 'Z') || (cwd[0] >= 'a' && cwd[0] <= 'z')))
    cwd.remove_prefix(2);
  while (!cwd.empty() && s_isSeparator(cwd.front())) cwd.remove_prefix(1);
  while (!cwd.empty() && s_isSeparator(cwd.back())) cwd.remove_suffix(1);
  std::string out(cwd);
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

std::string trayTooltip(const AppState& st, std::string_view cwd) {
  // CSERVIDORDB already ends in "/", so the text reads "…//addr:port/:" before the folder; it may
  // run past kTrayTipMax, which the tray cuts.
  return "Zirazova RedIR (r2011-11) - " + st.C_SRVN + st.CRLF + st.CSERVIDORDB + ":" +
         st.CCAMINHOSEPARA + displayFolder(cwd);
}

std::string mainWindowTitle(const AppState& st) { return "Zirazova RedIR - " + st.CSERVIDORDB; }

std::string startFailureMessage(const AppState& st) {
  return kCannotStart + st.C_ADDR + ":" + st.C_PORT + kInUse;
}

// Same opening as startFailureMessage, without the in-use tail.
std::string restartFailureMessage(const AppState& st) {
  return kCannotStart + st.C_ADDR + ":" + st.C_PORT;
}

std::string aboutText(const AppState& st) {
  return "Zirazova RedIR" + st.CRLF + "Desenvolvido por Equipe Zirazova RedIR" + st.CRLF +
         "Contato: administrador deste servidor";
}

}  // namespace zr::app
