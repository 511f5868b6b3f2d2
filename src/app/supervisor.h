// The supervisor: stops and restarts the file server, and every 5000 ms checks the
// machine's address, moves the server when it changed and swaps the tray picture.
#pragma once

#include <chrono>
#include <string>

#include "app/app_state.h"

namespace zr::app {

// Period of the address watch.
inline constexpr int kWatchPeriodMs = 5000;
// Name of the window slot that holds the address-watch timer.
inline constexpr char kTimerSlot[] = "oTimer";
// How long after a stop a start on a clashing address and the same port waits for the
// stopped listener to let go of its socket.
inline constexpr std::chrono::milliseconds kReleaseWait{2000};
// How many further ports a menu restart tries after the current one.
inline constexpr int kRestartExtraPorts = 10;

// One start attempt on C_PORT and C_ADDR into PLISTENSOCKET (waiting first, within
// kReleaseWait of a stop, for the stopped listener to release a clashing socket). True
// when the server runs.
bool startServerOnce(AppState& st);

// Stops a running server and logs it (with " (SAIDA)" when the program exits). Nothing
// while the server is stopped.
void PARARSERVIDOR(AppState& st, bool exiting = false);

// Starts a stopped server on the current port, then on up to ten following ports. When all
// fail: logs it, shows the message and closes the main window, which ends the program.
void INICIARSERVIDOR(AppState& st);

// The timer tick: address check (and move), tray picture and tooltip, next timer.
void MUDAICONE(AppState& st);

// On: arms a new address-watch timer on the window; off: ends the window's current one.
void LIGA_TIMER(AppState& st, WindowHandle window, bool on);

// Changes the tray's picture and tooltip and repaints the main window.
void MUDA_ICONE(AppState& st, IconHandle icon, const std::string& tip);

// The menu's address-change simulation: the next tick finds the address changed.
void testarIp(AppState& st);

// Waits until a socket can be bound to the address and port, or the deadline passes.
// Returns at once, false, for any refusal other than "address in use".
bool waitAddressFree(const std::string& address, int port,
                     std::chrono::steady_clock::time_point deadline);

// The process's current folder ("" when it cannot be had).
std::string currentFolder();

}  // namespace zr::app
