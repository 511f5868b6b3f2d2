// The supervisor's state: settings in memory, the running listener, tray pictures, the
// hidden window and its timer. Owned and used by the GUI thread alone.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "app/server_control.h"
#include "app/toolkit.h"
#include "ini/ini.h"

namespace zr::app {

// Defaults and fixed names.
inline constexpr char kLogFileName[] = "SERVIDOR.LOG";
inline constexpr char kIniFileName[] = "NETIOSERVER.INI";
inline constexpr char kPathSeparator[] = "\\";
inline constexpr char kCrLf[] = "\r\n";
inline constexpr char kDefaultPort[] = "2816";
inline constexpr char kDefaultPassword[] = "tovik";
inline constexpr char kIconStart[] = "ICON_2";
inline constexpr char kIcon1[] = "ICON_1";
inline constexpr char kIcon2[] = "ICON_2";

// A listener that was just stopped: until it has let go of its socket, a new listener on
// the same port and a clashing address cannot bind.
struct StoppedListener {
  std::string address;
  int port = 0;
  std::chrono::steady_clock::time_point at;
};

struct AppState {
  // Collaborators (not owned).
  Toolkit* gui = nullptr;
  ServerControl* server = nullptr;

  std::string CFILELOG = kLogFileName;
  std::string CFILEINI = kIniFileName;
  std::string CCAMINHOSEPARA = kPathSeparator;
  std::string CRLF = kCrLf;
  std::string C_PORT = kDefaultPort;
  std::string C_PATH = std::string(kPathSeparator) + "DB";
  std::string C_ADDR;
  std::string C_SRVN;
  std::string Password = kDefaultPassword;
  // Whether the settings file held a Password entry at start; only then is it written back.
  bool passwordFromFile = false;

  ServerHandle PLISTENSOCKET;
  // Where the running listener was opened (C_ADDR and C_PORT may move on before a stop).
  std::string listenAddress;
  int listenPort = 0;
  std::string CSERVIDORDB;
  std::optional<int> NICON;
  IconHandle OICONINI = 0, OICON1 = 0, OICON2 = 0;
  WindowHandle OMAINWINDOW = 0;
  TimerHandle OTIMER = 0;
  MenuHandle menu = 0;
  ini::IniSections HREAD;
  ini::IniSections HWRITE;

  // Every log line also goes to stderr (headless: a service manager's journal shows it).
  bool echoLog = false;
  // Set by a stop; a start on the same port waits for the release (see supervisor.cc).
  std::optional<StoppedListener> lastStopped;
};

}  // namespace zr::app
