/*
 * Maps AppState to and from INI sections. loadSettings copies the keys that are present in HREAD
 * into the state. writeFirstSettings and ATUALIZAINI rebuild HWRITE's main and config sections and
 * write them to CFILEINI between the begin and end markers. passwordFromFile, set while loading,
 * decides whether a rewrite carries Password.
 */
#include "app/settings.h"

#include <climits>

#include "runtime/runtime.h"

namespace zr::app {

namespace {

ini::IniSection s_mainSection() {
  ini::IniSection m;
  m[kKeyDesc] = kDescValue;
  m[kKeyVer] = kVerValue;
  return m;
}

ini::IniSection s_configSection(const AppState& st, bool withPassword) {
  ini::IniSection c;
  c[kKeyPort] = st.C_PORT;
  c[kKeyPath] = st.C_PATH;
  c[kKeyAddr] = st.C_ADDR;
  c[kKeyServer] = st.C_SRVN;
  if (withPassword) c[kKeyPassword] = st.Password;
  return c;
}

// Leaves `into` untouched when the key is absent, so the default the caller set survives.
void s_take(const ini::IniSection& sec, const char* key, std::string& into) {
  auto it = sec.find(key);
  if (it != sec.end()) into = it->second;
}

}  // namespace

void CONFIG() {
  runtime::ThreadSettings& s = runtime::threadSettings();
  s.language = "PT";
  s.codePage = "PT850";
  s.dateFormat = "DD/MM/YY";
  s.century = true;
  s.tableDriver = "DBFCDX";
  s.optimize = true;
}

int portNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Checked after each digit, so the long long never overflows; "99999999999999" stops at
    // INT_MAX after ten digits.
    if (value > INT_MAX) return INT_MAX;  // no port; the listener refuses it
  }
  return static_cast<int>(value);
}

void loadSettings(AppState& st) {
  const ini::IniSection* sec = st.HREAD.find(kSectionConfig);
  if (sec == nullptr) return;
  s_take(*sec, kKeyPort, st.C_PORT);
  s_take(*sec, kKeyPath, st.C_PATH);
  s_take(*sec, kKeyAddr, st.C_ADDR);
  s_take(*sec, kKeyServer, st.C_SRVN);
  auto pw = sec->find(kKeyPassword);
  if (pw != sec->end()) {
    st.Password = pw->second;
    // Records that the file had the key, even with an empty value, so ATUALIZAINI writes it back.
    st.passwordFromFile = true;
  }
}

bool writeFirstSettings(AppState& st) {
  // Reset first, so the first file holds only the two sections built here.
  st.HWRITE = ini::IniSections{};
  st.HWRITE[ini::kIniMainSection] = s_mainSection();
  st.HWRITE[kSectionConfig] = s_configSection(st, false);
  return ini::iniWrite(st.CFILEINI, st.HWRITE, kIniBegin, kIniEnd);
}

bool ATUALIZAINI(AppState& st) {
  st.HWRITE[ini::kIniMainSection] = s_mainSection();
  // Unlike writeFirstSettings, this does not reset HWRITE; the two sections are replaced whole,
  // and any other section already in HWRITE stays.
  st.HWRITE[kSectionConfig] = s_configSection(st, st.passwordFromFile);
  return ini::iniWrite(st.CFILEINI, st.HWRITE, kIniBegin, kIniEnd);
}

}  // namespace zr::app
