// What the service needs to know about the platform it runs on.
#pragma once

#include <string>

namespace zr::netio {

// The folder that holds the running program's executable, with its trailing separator, as
// the system reports the program's path; "" when it cannot be had.
std::string netioExecutableFolder();

}  // namespace zr::netio
