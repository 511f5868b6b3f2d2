// The process-wide table of procedure names and the registry of object classes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "serial/value.h"

namespace zr::serial {

// The longest procedure name; longer names are cut.
inline constexpr size_t kSymbolMaxLength = 63;
// The table stops growing at this many names, so that names sent by clients cannot fill
// memory; a name made beyond that is private to its values (compare symbols by name).
inline constexpr size_t kMaxSymbols = 65536;

// ASCII letters upper case; the name ends at its first space, tab or 0 byte and after
// kSymbolMaxLength characters.
std::string symbolNormalize(std::string_view name);
// The table's entry for an already normalised name, or null.
const Symbol* symbolFind(std::string_view normalized);
// The table's entry for the name (normalised first), added when missing; null when the
// table is full and lacks it.
const Symbol* symbolIntern(std::string_view name);
size_t symbolCount();

// Registers a class (returns the existing one for the same two names). Both names must be
// non-empty and free of 0 bytes, else null.
const Class* classRegister(std::string_view name, std::string_view creator);
// The class registered under exactly these two names, or null.
const Class* classFind(std::string_view name, std::string_view creator);

}  // namespace zr::serial
