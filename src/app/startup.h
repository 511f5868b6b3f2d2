// Start-up, the tray menu and the exit of the supervisor program.
#pragma once

#include <csignal>
#include <vector>

#include "app/app_state.h"
#include "app/toolkit_headless.h"

namespace zr::app {

// The tray menu's item texts.
inline constexpr char kMenuStop[] = "Parar o Servidor";
inline constexpr char kMenuRestart[] = "Reiniciar o Servidor";
inline constexpr char kMenuTestIp[] = "Testar IP";
inline constexpr char kMenuAbout[] = "Sobre";
inline constexpr char kMenuExit[] = "Sair";

// Start attempts at start-up before the program gives up.
inline constexpr int kStartRetries = 3;

// The signals that choose menu items when the program runs without a desktop.
std::vector<SignalChoice> headlessSignalChoices();

// Starts the server on C_PORT and C_ADDR, then up to three more times on the same port
// with the freshly detected address. True when it runs.
bool startWithRetries(AppState& st);

// Builds the tray menu into st.menu.
void buildMenu(AppState& st);

// The program: reads or writes the settings, starts the server (ending the process when it
// cannot), creates the hidden window, menu, timer and tray icon, logs the start and runs
// the message loop. Returns when the loop ends without the process having been ended.
void MAIN(AppState& st);

// The menu's exit: timer off, server stopped (logged when it ran), tray icon removed, then
// the process ends with exit code 0.
[[noreturn]] void SAIR(AppState& st);

// Closes the main window (if any) and ends the process with exit code 0.
[[noreturn]] void LIBERAR(AppState& st);

}  // namespace zr::app
