// Maps shared by the reader, writer and file tests.
#pragma once

#include <optional>
#include <string>

#include "ini/ini.h"

namespace zr::ini::testing {

// The supervisor's settings as it writes them, with an optional hand-added password.
inline IniSections supervisorMap(const std::string& addr,
                                 const std::optional<std::string>& password = std::nullopt) {
  IniSections m;
  m["MAIN"] = {{"Desc", "Zirazova - RedIR - 2011"}, {"Ver", "Versao 2.0"}};
  IniSection& c = m["CONFIGURACAO"];
  c["Port"] = "2816";
  c["Path"] = "\\DB";
  c["Addres"] = addr;
  c["Servidor"] = "";
  if (password) c["Password"] = *password;
  return m;
}

}  // namespace zr::ini::testing
