// The texts the supervisor shows, built from its state: window title, tray tooltip and the
// message boxes' texts. All are Windows-1252 bytes.
#pragma once

#include <string>
#include <string_view>

#include "app/app_state.h"

namespace zr::app {

// "//" + address + ":" + port + "/".
std::string serverDbText(const AppState& st);

// The working folder as the tooltip shows it: without a leading or trailing separator,
// with "\" between its parts.
std::string displayFolder(std::string_view cwd);

// Tray tooltip (before the tray cuts it).
std::string trayTooltip(const AppState& st, std::string_view cwd);

// Window title.
std::string mainWindowTitle(const AppState& st);

// Message of a start-up whose attempts all failed.
std::string startFailureMessage(const AppState& st);
// Message of a menu restart whose attempts all failed.
std::string restartFailureMessage(const AppState& st);
// Text of the About box.
std::string aboutText(const AppState& st);

}  // namespace zr::app
