// Names of the error codes a server reply can carry: protocol errors (MSG_ERROR codes from
// 0xFF01 up), the file layer's Windows-numbered codes, and the client's own connection
// failure.
#pragma once

#include <cstdint>
#include <string>

namespace zr::tools {

// "ERR_BAD_PATH", "FSERR_FILE_NOT_FOUND", ...; "UNKNOWN" for a code without a name.
const char* errorName(int32_t code);
// A short description ("file not found"); "" for a code without one.
const char* errorText(int32_t code);
// "2 FSERR_FILE_NOT_FOUND (file not found)", as the command line prints an error.
std::string describeError(int32_t code);

}  // namespace zr::tools
