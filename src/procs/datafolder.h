// The data folder `DB` in the working folder, where clients keep their scratch tables and
// files, and the rules that keep the names clients send inside it.
#pragma once

#include <string>
#include <string_view>

namespace zr::procs {

// The data folder, relative to the process's working folder.
inline constexpr std::string_view DATA_FOLDER = "DB";

// "DB\" + name: the clients' form of a path in the data folder.
std::string dataPath(std::string_view name);

// True when a name or mask taken from a client would reach outside the data folder: it
// begins with a separator ("\" or "/"), names a drive (holds ":"), has ".." as one of its
// components (also written with trailing dots or blanks, which the clients' platform
// drops), or holds a zero byte (the platform would see a shorter name than was checked).
// Subfolders inside the data folder are fine.
bool nameLeavesDataFolder(std::string_view name);

// True when a prefix or suffix of a reserved name holds a separator, a drive colon or a
// zero byte, any of which would put the reserved file somewhere else.
bool affixLeavesDataFolder(std::string_view affix);

// True when the name holds a character that no file name may hold on the clients'
// platform (wildcards, < > " | or a control character): creating such a file fails there.
bool nameHasInvalidChars(std::string_view name);

}  // namespace zr::procs
