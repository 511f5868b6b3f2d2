// Creates one table through createTable, for checks by an independent DBF reader.
// Usage: dbf_make_table PATH [NAME:TYPE:LENGTH:DECIMALS ...]
// Exit code 0 when the table was created, 1 when not, 2 on bad usage.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "procs/dbf.h"
#include "runtime/runtime.h"

int main(int argc, char** argv) {
  using namespace zr::procs;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PATH [NAME:TYPE:LENGTH:DECIMALS ...]\n", argv[0]);
    return 2;
  }
  zr::runtime::threadSettings().tableDriver = "DBFCDX";
  std::vector<FieldSpec> rows;
  for (int i = 2; i < argc; ++i) {
    // Split from the right so that a name may hold ':'.
    std::string arg = argv[i];
    std::vector<std::string> parts;
    for (int k = 0; k < 3; ++k) {
      const size_t colon = arg.rfind(':');
      if (colon == std::string::npos) {
        std::fprintf(stderr, "bad field '%s'\n", argv[i]);
        return 2;
      }
      parts.insert(parts.begin(), arg.substr(colon + 1));
      arg.resize(colon);
    }
    rows.push_back(fieldSpec(arg, parts[0], std::strtoll(parts[1].c_str(), nullptr, 10),
                             std::strtoll(parts[2].c_str(), nullptr, 10)));
  }
  const CreateTableResult r = createTable(argv[1], rows);
  if (r.failure) {
    std::fprintf(stderr, "error %u/%u on '%s', OS code %u\n", r.failure->kind,
                 r.failure->subCode, r.failure->fileName.c_str(), r.failure->osCode);
  }
  return r.created ? 0 : 1;
}
