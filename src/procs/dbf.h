// Creation of a new, empty DBF table file and, when its fields need one, its FPT memo file.
// Both files are written through the file layer, opened exclusively while they are written,
// flushed and closed before the call returns.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "procs/dbf_error.h"
#include "procs/dbf_layout.h"

namespace zr::procs {

// The only table driver this system creates files for.
inline constexpr std::string_view DBF_DRIVER_CDX = "DBFCDX";

struct CreateTableResult {
  // True when the table file (and the memo file, when needed) were created and closed.
  bool created = false;
  // Set when a raised error was not let go on (no handler installed, or it chose Abort):
  // the calling procedure must fail with this record instead of returning a result.
  std::optional<DbError> failure;
};

// Creates the table `path` (".dbf" appended when it has no extension; an existing file is
// replaced) with the columns of `fields` in order. `driverName` is folded to upper case;
// empty means the calling thread's default driver. Errors go through dbRaiseError:
//   malformed rows, unknown type, N/F wider than 255  argument error 1014 ("DBCMD")
//   unknown driver                                    argument error 1015 ("DBCMD")
//   more than 2046 descriptors                        create error 1021
//   table file cannot be opened exclusively           create error 1004, retry and default
//   memo file cannot be opened exclusively            create error 1005, retry
//   short write of the header, descriptors or memo    write error 1011
// A field name that is empty once prepared, or a record longer than 65535 bytes, makes the
// call return false without raising anything. While the process shuts down nothing is
// raised and the first failure returns false.
CreateTableResult createTable(std::string_view path, std::span<const FieldSpec> fields,
                              std::string_view driverName = {});

}  // namespace zr::procs
