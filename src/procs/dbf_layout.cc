/*
 * Turns a list of field rows into the bytes of an empty table. Each row's type character, length
 * and decimals go through a type table into a 32-byte descriptor. The widths add up to the record
 * length, and nullable fields add one extra descriptor for their flag bytes. dbfLayout fills a
 * TableLayout with the descriptors, both lengths and the memo form needed. dbfHeader and
 * dbfMemoFile then build the fixed header and the memo file from that layout alone. Rows should
 * pass dbfRowsWellFormed before dbfLayout sees them.
 */
#include "procs/dbf_layout.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zr::procs {

namespace {

constexpr size_t kHeaderSize = 32;
constexpr size_t kDescriptorSize = 32;
// Header length and record length are both stored in 16-bit fields, so neither may exceed this.
constexpr uint32_t kMaxLength = 65535;
constexpr size_t kMaxNameChars = 63;
// Only this many name bytes enter a descriptor; byte 10 stays zero after them.
constexpr size_t kStoredNameChars = 10;

// Descriptor flag values.
constexpr uint8_t kFlagNullFlags = 1;
constexpr uint8_t kFlagBinary = 4;

// Memo file signatures (block-size header forms).
constexpr uint8_t kMemo1024Signature[8] = {0x48, 0x61, 0x72, 0x62, 0x6F, 0x75, 0x72, 0x00};
constexpr uint8_t kMemo1024Marker[8] = {0x46, 0x6C, 0x65, 0x78, 0x46, 0x69, 0x6C, 0x65};
constexpr uint8_t kMemo512Signature[8] = {0x53, 0x49, 0x78, 0x4D, 0x65, 0x6D, 0x6F, 0x00};
// Written into every memo header; the first free block is the header size divided by it.
constexpr uint32_t kMemoBlockSize = 64;

constexpr char kNullFlagsName[] = "_NullFlags";

// What one field row becomes in its descriptor.
struct StoredField {
  std::string name;
  uint8_t type = 0;
  uint16_t width = 0;
  uint8_t byte17 = 0;  // decimals, or the width's high byte
  uint8_t flags = 0;
  // Set for ^ and +, whose descriptors then get next-value and step bytes.
  bool autoIncrement = false;
  bool memo = false;
  bool varMemo = false;  // V field that needs the memo file
  bool nullable = false;
};

bool s_isText(const FieldCell& c) { return std::holds_alternative<std::string>(c); }
bool s_isNumber(const FieldCell& c) {
  return std::holds_alternative<int64_t>(c) || std::holds_alternative<double>(c);
}

// A number truncated to an integer, negatives as 0, keeping the low 16 bits.
uint16_t s_number16(const FieldCell& c) {
  // Example: 65543 keeps its low 16 bits, 7; INT64_MAX keeps 0xFFFF.
  if (const auto* i = std::get_if<int64_t>(&c)) {
    return *i < 0 ? 0 : static_cast<uint16_t>(static_cast<uint64_t>(*i) & 0xFFFF);
  }
  const double d = std::get<double>(c);
  // NaN, infinities and non-positive values give 0; a positive value is truncated, then reduced
  // modulo 65536, so 262156.2 becomes 12.
  if (!std::isfinite(d) || d <= 0) return 0;
  return static_cast<uint16_t>(std::fmod(std::trunc(d), 65536.0));
}

uint8_t s_upper(uint8_t ch) { return (ch >= 'a' && ch <= 'z') ? ch - 'a' + 'A' : ch; }

// Applies the type table. False for a type the table does not know.
bool s_storeType(uint8_t typeChar, uint16_t len, uint16_t dec, StoredField& f) {
  // Only the low byte of decimals is stored, so 300 becomes 44.
  const uint8_t decByte = static_cast<uint8_t>(dec & 0xFF);
  switch (typeChar) {
    case 'C':
      f.type = 'C';
      f.width = len;
      // Widths above 255 spill into byte 17: a width of 300 stores 44 at byte 16 and 1 here.
      f.byte17 = static_cast<uint8_t>(len >> 8);
      return true;
    case 'L':
      f.type = 'L';
      f.width = 1;
      return true;
    case 'D':
      f.type = 'D';
      f.width = (len == 3 || len == 4) ? len : 8;
      return true;
    case 'N':
    case 'F':
      // Judged after the 16-bit reduction, so a length of 65536 + 256 arrives as 256 and is
      // rejected, while 65536 + 255 passes.
      if (len > 255) return false;
      f.type = typeChar;
      f.width = len;
      f.byte17 = decByte;
      return true;
    case 'I':
      f.type = 'I';
      // Any other integer width falls back to 4.
      f.width = (len == 1 || len == 2 || len == 3 || len == 4 || len == 8) ? len : 4;
      f.byte17 = decByte;
      return true;
    case '2':
    case '4':
      f.type = 'I';
      f.width = typeChar - '0';
      return true;
    case 'Y':
      f.type = 'I';
      f.width = 8;
      f.byte17 = 4;
      return true;
    case 'B':
    case '8':
    case 'Z':
      f.type = 'B';
      f.width = 8;
      f.byte17 = decByte;
      return true;
    case 'T':
      // Only a length of exactly 8 turns T into the 8-byte @ form with the binary flag; every
      // other length keeps a 4-byte T.
      if (len != 8) {
        f.type = 'T';
        f.width = 4;
        return true;
      }
      [[fallthrough]];
    case '@':
      f.type = '@';
      f.width = 8;
      f.flags = kFlagBinary;
      return true;
    case '=':
      f.type = '=';
      f.width = 8;
      return true;
    case '^':
    case '+':
      f.type = typeChar;
      f.width = typeChar == '^' ? 8 : 4;
      f.autoIncrement = true;
      return true;
    case 'Q':
      f.type = 'Q';
      // Clamped to 1..255; each Q field also counts toward the null-flag bytes.
      f.width = len == 0 ? 1 : (len > 255 ? 255 : len);
      f.nullable = true;
      return true;
    case 'V':
      f.type = 'V';
      // Lengths 0, 1, 2 and 5 become 6. Only widths of 6 or more need the memo file, so a V of 3
      // or 4 goes without one.
      f.width = (len == 5 || len < 3) ? 6 : len;
      f.byte17 = static_cast<uint8_t>(f.width >> 8);
      f.varMemo = f.width >= 6;
      return true;
    case 'M':
    case 'P':
    case 'W':
    case 'G':
      f.type = typeChar;
      // Only a length of 4 is kept; every other length becomes 10. All of these types except M
      // carry the binary flag.
      f.width = len == 4 ? 4 : 10;
      f.flags = typeChar == 'M' ? 0 : kFlagBinary;
      f.memo = true;
      return true;
    default:
      return false;
  }
}

void s_putDescriptor(std::vector<uint8_t>& out, std::string_view name, uint8_t type,
                     uint16_t width, uint8_t byte17, uint8_t flags, uint16_t recordOffset,
                     bool autoIncrement) {
  uint8_t d[kDescriptorSize] = {};
  std::memcpy(d, name.data(), std::min(name.size(), kStoredNameChars));
  d[11] = type;
  // Record offset, little-endian. Field descriptors pass 0; only the null-flag descriptor passes
  // its real offset.
  d[12] = static_cast<uint8_t>(recordOffset & 0xFF);
  d[13] = static_cast<uint8_t>(recordOffset >> 8);
  d[16] = static_cast<uint8_t>(width & 0xFF);
  d[17] = byte17;
  d[18] = flags;
  if (autoIncrement) {
    d[19] = 1;  // next value 1, little-endian u32
    d[23] = 1;  // step
  }
  out.insert(out.end(), d, d + kDescriptorSize);
}

// Big-endian, unlike the little-endian lengths in the table header; only the memo header uses it.
void s_putBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

FieldSpec fieldSpec(std::string name, std::string type, int64_t length, int64_t decimals) {
  return FieldSpec{std::move(name), std::move(type), length, decimals};
}

bool dbfRowsWellFormed(std::span<const FieldSpec> rows) {
  for (const FieldSpec& row : rows) {
    if (row.size() < 4 || !s_isText(row[0]) || !s_isText(row[1]) || !s_isNumber(row[2]) ||
        !s_isNumber(row[3])) {
      return false;
    }
  }
  return true;
}

std::string dbfFieldName(std::string_view raw) {
  size_t start = 0;
  while (start < raw.size() &&
         (raw[start] == ' ' || raw[start] == '\t' || raw[start] == '\r' || raw[start] == '\n')) {
    ++start;
  }
  // The cut to 63 comes before the trailing trim, so 62 letters, two blanks and a z lose the z and
  // then the blanks.
  std::string name(raw.substr(start, kMaxNameChars));
  while (!name.empty() && name.back() == ' ') name.pop_back();
  for (char& ch : name) ch = static_cast<char>(s_upper(static_cast<uint8_t>(ch)));
  return name;
}

// out is written only after every check below has passed, so on any failure status it keeps its
// earlier contents. The std::get calls assume rows that passed dbfRowsWellFormed.
LayoutStatus dbfLayout(std::span<const FieldSpec> rows, TableLayout& out) {
  std::vector<StoredField> fields;
  fields.reserve(rows.size());
  uint32_t recordLength = 1;  // deletion mark
  uint32_t nullableCount = 0;
  bool anyMemo = false;
  bool anyVarMemo = false;

  for (const FieldSpec& row : rows) {
    StoredField f;
    const std::string& type = std::get<std::string>(row[1]);
    // Only the first character counts, so Character is C. An empty type text yields 0, which the
    // type table rejects as BadField.
    const uint8_t typeChar = type.empty() ? 0 : s_upper(static_cast<uint8_t>(type[0]));
    if (!s_storeType(typeChar, s_number16(row[2]), s_number16(row[3]), f)) {
      return LayoutStatus::BadField;
    }
    f.name = dbfFieldName(std::get<std::string>(row[0]));
    if (f.name.empty()) return LayoutStatus::EmptyName;
    // Checked after each addition, so the uint32 total never passes 65535 + 65535 and cannot wrap.
    recordLength += f.width;
    if (recordLength > kMaxLength) return LayoutStatus::RecordTooLong;
    anyMemo = anyMemo || f.memo || f.varMemo;
    anyVarMemo = anyVarMemo || f.varMemo;
    nullableCount += f.nullable ? 1 : 0;
    fields.push_back(std::move(f));
  }

  // All nullable fields share one extra descriptor.
  const size_t descriptorCount = fields.size() + (nullableCount > 0 ? 1 : 0);
  // Example: three fields give 32 + 3 x 32 + 2 = 130. 2046 descriptors give 65506, and 2047 give
  // 65538, which is too long.
  const size_t headerLength = kHeaderSize + kDescriptorSize * descriptorCount + 2;
  if (headerLength > kMaxLength) return LayoutStatus::HeaderTooLong;

  // The flag bytes follow the last field, so their offset is the record length before they are
  // added: one Q of width 20 gives 1 + 20 = 21.
  const uint32_t nullFlagsOffset = recordLength;
  // One bit per nullable field, rounded up to whole bytes: 9 fields take 2 bytes.
  const uint32_t nullFlagsWidth = (nullableCount + 7) / 8;
  // The null-flag bytes count in the record length too; a length that no longer fits its
  // 16-bit header field would describe another record layout than the one declared.
  if (recordLength + nullFlagsWidth > kMaxLength) return LayoutStatus::RecordTooLong;
  recordLength += nullFlagsWidth;

  out.descriptors.clear();
  // The vector ends up headerLength - 32 + 1 bytes: the descriptors plus three trailing bytes, one
  // byte more than the header length counts.
  out.descriptors.reserve(headerLength - kHeaderSize + 1);
  for (const StoredField& f : fields) {
    s_putDescriptor(out.descriptors, f.name, f.type, f.width, f.byte17, f.flags, 0,
                    f.autoIncrement);
  }
  if (nullableCount > 0) {
    // Width and offset fit 16 bits here because the record length was checked just above.
    s_putDescriptor(out.descriptors, kNullFlagsName, '0', static_cast<uint16_t>(nullFlagsWidth),
                    static_cast<uint8_t>(nullFlagsWidth >> 8), kFlagNullFlags,
                    static_cast<uint16_t>(nullFlagsOffset), false);
  }
  out.descriptors.push_back(0x0D);
  out.descriptors.push_back(0x00);
  out.descriptors.push_back(0x1A);
  out.headerLength = static_cast<uint16_t>(headerLength);
  out.recordLength = static_cast<uint16_t>(recordLength);
  // A V field that needs a memo file picks the 512-byte form even when M, P, W or G fields are
  // present too.
  out.memo = anyVarMemo ? MemoForm::Blocks512 : (anyMemo ? MemoForm::Blocks1024 : MemoForm::None);
  return LayoutStatus::Ok;
}

std::array<uint8_t, 32> dbfHeader(const TableLayout& layout, int year, int month, int day) {
  std::array<uint8_t, 32> h{};
  // This byte only tells whether a memo file goes with the table.
  h[0] = layout.memo == MemoForm::None ? 0x03 : 0xF5;
  // Example: 2024 is stored as 124; each cast keeps only the low byte.
  h[1] = static_cast<uint8_t>(year - 1900);
  h[2] = static_cast<uint8_t>(month);
  h[3] = static_cast<uint8_t>(day);
  // 4..7: record count 0
  h[8] = static_cast<uint8_t>(layout.headerLength & 0xFF);
  h[9] = static_cast<uint8_t>(layout.headerLength >> 8);
  h[10] = static_cast<uint8_t>(layout.recordLength & 0xFF);
  h[11] = static_cast<uint8_t>(layout.recordLength >> 8);
  // 12..31: zero; no index belongs to the table and no code page is marked
  return h;
}

std::vector<uint8_t> dbfMemoFile(MemoForm form) {
  if (form == MemoForm::None) return {};
  const bool small = form == MemoForm::Blocks512;
  const uint32_t size = small ? 512 : 1024;
  std::vector<uint8_t> memo(size, 0);
  // 1024 / 64 = 16 for the large form, 512 / 64 = 8 for the small one.
  s_putBE32(&memo[0], size / kMemoBlockSize);  // first free block
  s_putBE32(&memo[4], kMemoBlockSize);
  if (small) {
    std::memcpy(&memo[8], kMemo512Signature, sizeof kMemo512Signature);
  } else {
    std::memcpy(&memo[8], kMemo1024Signature, sizeof kMemo1024Signature);
    // Only the large form carries this second marker at offset 512, followed by two fixed bytes;
    // every other byte past the signature stays zero.
    std::memcpy(&memo[512], kMemo1024Marker, sizeof kMemo1024Marker);
    memo[520] = 0x33;
    memo[521] = 0x03;
  }
  return memo;
}

}  // namespace zr::procs
