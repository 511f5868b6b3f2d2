#include "procs/procedures.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fileio/fs.h"
#include "procs/datafolder.h"
#include "procs/dbf.h"
#include "procs/filesearch.h"
#include "procs/host_address.h"
#include "procs/tempnames.h"
#include "serial/procs_registry.h"
#include "serial/value.h"

namespace zr::procs {

namespace {

using serial::Kind;
using serial::ProcOutcome;
using serial::Value;

constexpr int64_t kDefaultAgeDays = 10;
constexpr int64_t kAgeLimit = int64_t(1) << 31;

Value s_arg(std::span<Value> args, size_t i) { return i < args.size() ? args[i] : Value(); }

ProcOutcome s_badArgument(const char* proc, const char* what) {
  return ProcOutcome::fail(PROCS_FAIL_ARGUMENT, std::string(proc) + ": " + what);
}

// A text argument that may be left out (nil): the text, the default, or nothing when the
// argument is of another kind.
std::optional<std::string> s_optText(const Value& v, std::string_view dflt) {
  if (v.isNil()) return std::string(dflt);
  if (!v.isString()) return std::nullopt;
  return std::string(v.asString());
}

// The failure a table creation ends in: its error record when one was raised, else the
// plain fact that no table was made.
ProcOutcome s_createFailure(const CreateTableResult& r, const std::string& path) {
  if (!r.failure) return ProcOutcome::fail(PROCS_FAIL_CREATE, "table not created: " + path);
  const DbError& e = *r.failure;
  std::string text = e.subsystem + "/" + std::to_string(e.subCode) + " " + e.description;
  if (!e.fileName.empty()) text += ": " + e.fileName;
  if (e.osCode != 0) text += " (file error " + std::to_string(e.osCode) + ")";
  return ProcOutcome::fail(e.subCode, std::move(text));
}

// The field rows a client sent, in the form table creation takes. Rows or cells of other
// kinds stay empty, which makes the list malformed there.
std::vector<FieldSpec> s_fieldRows(const Value& list) {
  std::vector<FieldSpec> rows;
  rows.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    const Value row = list.at(i);
    FieldSpec spec;
    if (row.isArray()) {
      // Only the first four cells are looked at.
      const size_t n = std::min<size_t>(row.size(), 4);
      for (size_t k = 0; k < n; ++k) {
        const Value cell = row.at(k);
        switch (cell.kind()) {
          case Kind::String: spec.emplace_back(std::string(cell.asString())); break;
          case Kind::Integer: spec.emplace_back(cell.asInteger()); break;
          case Kind::Double: spec.emplace_back(cell.asDouble()); break;
          default: spec.emplace_back(std::monostate{}); break;
        }
      }
    }
    rows.push_back(std::move(spec));
  }
  return rows;
}

// ---- name reservation ---------------------------------------------------------------

enum class ReserveResult { Path, Name };

ProcOutcome s_reserve(const char* proc, const Value& suffixArg, const Value& prefixArg,
                      std::string_view defaultPrefix, bool suffixRequired, ReserveResult form) {
  if (suffixRequired && suffixArg.isNil()) return s_badArgument(proc, "suffix missing");
  const std::optional<std::string> suffix = s_optText(suffixArg, "");
  const std::optional<std::string> prefix = s_optText(prefixArg, defaultPrefix);
  if (!suffix || !prefix) return s_badArgument(proc, "prefix and suffix must be texts");

  const Reservation r = reserveTempName(*prefix, *suffix);
  switch (r.status) {
    case ReserveStatus::Refused: return Value::string("");
    case ReserveStatus::Failed:
      return ProcOutcome::fail(PROCS_FAIL_RESERVE, std::string(proc) + ": " + r.description);
    case ReserveStatus::Reserved: break;
  }
  return Value::string(form == ReserveResult::Path ? r.path : *prefix + r.digits);
}

ProcOutcome s_SYS(std::span<Value> args) {
  return s_reserve("SYS", s_arg(args, 0), s_arg(args, 1), "XT", false, ReserveResult::Path);
}

ProcOutcome s_SYS2(std::span<Value> args) {
  return s_reserve("SYS2", s_arg(args, 0), s_arg(args, 1), "XT", false, ReserveResult::Name);
}

ProcOutcome s_SYSTXT(std::span<Value> args) {
  // The prefix is always "TX"; a second argument is not looked at.
  return s_reserve("SYSTXT", s_arg(args, 0), Value(), "TX", true, ReserveResult::Path);
}

// ---- tables -------------------------------------------------------------------------

ProcOutcome s_CRIATEMP(std::span<Value> args) {
  const Value list = s_arg(args, 0);
  // Checked before anything is reserved, so that a wrong call leaves no file behind.
  if (!list.isArray()) return s_badArgument("CRIATEMP", "field list must be an array");
  const std::vector<FieldSpec> rows = s_fieldRows(list);

  const Reservation r = reserveTempName("XT", ".DBF");
  if (r.status != ReserveStatus::Reserved)
    return ProcOutcome::fail(PROCS_FAIL_RESERVE, "CRIATEMP: " + r.description);
  // No extension: the table gets ".dbf", which names the reserved file, so the table
  // takes its place (names match without letter case). A failed creation leaves the empty
  // reservation file.
  const std::string name = "XT" + r.digits;
  const std::string path = dataPath(name);
  const CreateTableResult created = createTable(path, rows, DBF_DRIVER_CDX);
  if (!created.created) return s_createFailure(created, path);
  return Value::string(name);
}

ProcOutcome s_CRIAETIQUETA(std::span<Value> args) {
  const Value nameArg = s_arg(args, 0);
  if (!nameArg.isString()) return s_badArgument("CRIAETIQUETA", "name must be a text");
  const std::string_view name = nameArg.asString();
  if (nameLeavesDataFolder(name)) return Value::logical(false);

  // The table is tested under the name it is created with: a name without extension gets
  // ".dbf". Testing the bare name instead would answer false for a table just made and
  // make the next call create it again over the one in use.
  const std::string tableName = fileio::fsExtName(name, ".dbf", 0);
  const std::string tablePath = dataPath(tableName);
  if (fileMaskExists(tablePath)) return Value::logical(true);
  if (nameHasInvalidChars(tableName))
    return ProcOutcome::fail(PROCS_FAIL_CREATE, "CRIAETIQUETA: invalid table name " + tablePath);

  const std::vector<FieldSpec> rows = {fieldSpec("C1", "C", 57, 0), fieldSpec("C2", "C", 57, 0),
                                       fieldSpec("C3", "C", 57, 0)};
  const CreateTableResult created = createTable(dataPath(name), rows);
  if (created.failure) return s_createFailure(created, tablePath);
  return Value::logical(fileMaskExists(tablePath));
}

// ---- cleaning up --------------------------------------------------------------------

ProcOutcome s_LIMPARTEMP(std::span<Value> args) {
  const Value maskArg = s_arg(args, 0);
  const Value daysArg = s_arg(args, 1);
  if (!maskArg.isString()) return s_badArgument("LIMPARTEMP", "mask must be a text");
  if (!daysArg.isNil() && !daysArg.isNumber())
    return s_badArgument("LIMPARTEMP", "age must be a number of days");
  const std::string_view mask = maskArg.asString();
  if (nameLeavesDataFolder(mask)) return Value::logical(true);

  // Any age beyond a few million years reaches every date there is.
  const int64_t days = daysArg.isNil()
                           ? kDefaultAgeDays
                           : std::clamp<int64_t>(daysArg.asInteger(), -kAgeLimit, kAgeLimit);
  // Ages compare by calendar date: with 10 days on the 20th, files of the 10th and before go.
  const int64_t lastDay =
      std::clamp<int64_t>(int64_t(localToday()) - days, std::numeric_limits<int32_t>::min(),
                          std::numeric_limits<int32_t>::max());
  // Each match is tested and deleted where it was found, under the mask's path: the name
  // alone would point at a file of the same name directly in DB, whose age nobody checked.
  const std::string fullMask = dataPath(mask);
  const size_t cut = fullMask.find_last_of("\\/");
  const std::string folder = fullMask.substr(0, cut + 1);
  for (std::string name = FILESEEK(fullMask); !name.empty(); name = FILESEEK()) {
    const std::string path = folder + name;
    // Deleted by its own name, never as a mask: a name may hold wildcard characters here.
    if (FILEDATE() <= lastDay && fileio::fsFileExists(path)) fileio::fsDelete(path);
  }
  return Value::logical(true);
}

ProcOutcome s_APAGAINDICE(std::span<Value> args) {
  const Value maskArg = s_arg(args, 0);
  if (!maskArg.isString()) return s_badArgument("APAGAINDICE", "name must be a text");
  if (!nameLeavesDataFolder(maskArg.asString())) FILEDELETE(dataPath(maskArg.asString()));
  return Value::logical(true);
}

ProcOutcome s_EXISTE(std::span<Value> args) {
  const Value maskArg = s_arg(args, 0);
  if (!maskArg.isString()) return s_badArgument("EXISTE", "name must be a text");
  if (nameLeavesDataFolder(maskArg.asString())) return Value::logical(false);
  return Value::logical(fileMaskExists(dataPath(maskArg.asString())));
}

// ---- addresses ----------------------------------------------------------------------

ProcOutcome s_OBTER_IP_MAQUINA(std::span<Value> args) {
  const Value hostArg = s_arg(args, 0);
  if (!hostArg.isString()) return s_badArgument("OBTER_IP_MAQUINA", "host name must be a text");
  return Value::string(OBTER_IP_MAQUINA(std::string(hostArg.asString())));
}

ProcOutcome s_VERIFICA_IP(std::span<Value>) { return Value::string(VERIFICA_IP()); }

}  // namespace

void registerClientProcedures() {
  serial::procRegister("SYS", s_SYS);
  serial::procRegister("SYS2", s_SYS2);
  serial::procRegister("SYSTXT", s_SYSTXT);
  serial::procRegister("CRIATEMP", s_CRIATEMP);
  serial::procRegister("CRIAETIQUETA", s_CRIAETIQUETA);
  serial::procRegister("LIMPARTEMP", s_LIMPARTEMP);
  serial::procRegister("APAGAINDICE", s_APAGAINDICE);
  serial::procRegister("EXISTE", s_EXISTE);
  serial::procRegister("OBTER_IP_MAQUINA", s_OBTER_IP_MAQUINA);
  serial::procRegister("VERIFICA_IP", s_VERIFICA_IP);
}

}  // namespace zr::procs
