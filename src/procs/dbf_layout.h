// The bytes of a new, empty DBF table (header, field descriptors) and of its FPT memo file,
// computed from a field list. Pure functions: no file is touched here (see dbf.h).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zr::procs {

// One element of a field row as the caller received it: a text, an integer, a floating
// number, or anything else (monostate), which makes the row malformed.
using FieldCell = std::variant<std::monostate, std::string, int64_t, double>;

// One row of a field list: name (text), type (text), length (number), decimals (number).
// Further elements are ignored.
using FieldSpec = std::vector<FieldCell>;

FieldSpec fieldSpec(std::string name, std::string type, int64_t length, int64_t decimals);

// Which memo file a table needs.
enum class MemoForm : uint8_t {
  None,
  Blocks1024,  // memo fields M, P, W, G: 1024-byte header file
  Blocks512,   // a V field of width 6 or more: 512-byte header file
};

struct TableLayout {
  std::vector<uint8_t> descriptors;  // 32 bytes per descriptor, then 0x0D 0x00 0x1A
  uint16_t headerLength = 0;         // 32 + 32 x descriptors + 2
  uint16_t recordLength = 0;         // deletion mark + widths (+ null-flag bytes)
  MemoForm memo = MemoForm::None;
};

enum class LayoutStatus {
  Ok,
  BadField,       // unknown type character, or N/F wider than 255
  EmptyName,      // a field name is empty once prepared
  RecordTooLong,  // record length above 65535
  HeaderTooLong,  // header length above 65535 (more than 2046 descriptors)
};

// True when every row has at least four elements: text, text, number, number.
bool dbfRowsWellFormed(std::span<const FieldSpec> rows);

// Prepares a field name: leading blanks, tabs, CR and LF skipped, at most 63 characters
// taken, trailing blanks removed, a-z folded to A-Z.
std::string dbfFieldName(std::string_view raw);

// Builds the descriptors of well-formed rows. Checks stop at the first failing row, in
// this order per row: type, name, record length; the header length is checked last.
LayoutStatus dbfLayout(std::span<const FieldSpec> rows, TableLayout& out);

// The 32-byte table header for a layout, dated year (e.g. 2024), month 1-12, day 1-31.
std::array<uint8_t, 32> dbfHeader(const TableLayout& layout, int year, int month, int day);

// The whole memo file of the given form (empty for MemoForm::None).
std::vector<uint8_t> dbfMemoFile(MemoForm form);

}  // namespace zr::procs
