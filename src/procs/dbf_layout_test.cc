/*
 * Pins down the bytes that dbfLayout, dbfHeader and dbfMemoFile produce. The tests cover whole
 * descriptors and headers for small tables, every entry of the type table, and the null-flag
 * descriptor. They also cover name preparation, the 16-bit reduction of lengths, each failure
 * status at its boundary, the row-shape check and both memo file images. The helpers wrap a single
 * row, expect a successful layout and cut one 32-byte descriptor out of the descriptor bytes.
 */
#include "procs/dbf_layout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace zr::procs {
namespace {

std::vector<FieldSpec> one(std::string name, std::string type, int64_t len, int64_t dec) {
  return {fieldSpec(std::move(name), std::move(type), len, dec)};
}

TableLayout layoutOf(const std::vector<FieldSpec>& rows) {
  TableLayout l;
  // EXPECT rather than ASSERT, because gtest's ASSERT cannot be used in a function that returns a
  // value; on failure the test goes on with whatever layout came back.
  EXPECT_EQ(dbfLayout(rows, l), LayoutStatus::Ok);
  return l;
}

// The descriptor at index i of a layout.
std::vector<uint8_t> descriptor(const TableLayout& l, size_t i) {
  // i must be below the descriptor count; the three trailing bytes never fall inside a slice.
  return {l.descriptors.begin() + 32 * i, l.descriptors.begin() + 32 * (i + 1)};
}

TEST(DbfLayout, LabelTableBytes) {
  std::vector<FieldSpec> rows = {fieldSpec("C1", "C", 57, 0), fieldSpec("C2", "C", 57, 0),
                                 fieldSpec("C3", "C", 57, 0)};
  TableLayout l = layoutOf(rows);
  // 32 + 3 x 32 + 2 = 130 and 1 + 3 x 57 = 172, which appear in the header below as 0x82 and 0xAC.
  EXPECT_EQ(l.headerLength, 130);
  EXPECT_EQ(l.recordLength, 172);
  EXPECT_EQ(l.memo, MemoForm::None);
  ASSERT_EQ(l.descriptors.size(), 3u * 32 + 3);

  const std::vector<uint8_t> c1 = {0x43, 0x31, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x43, 0, 0, 0, 0,
                                   0x39, 0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    0, 0, 0, 0};
  EXPECT_EQ(descriptor(l, 0), c1);
  for (size_t i = 1; i < 3; ++i) {
    std::vector<uint8_t> want = c1;
    // Only the second name character differs between the three descriptors.
    want[1] = static_cast<uint8_t>('1' + i);
    EXPECT_EQ(descriptor(l, i), want) << "descriptor " << i;
  }
  const std::vector<uint8_t> tail(l.descriptors.end() - 3, l.descriptors.end());
  EXPECT_EQ(tail, (std::vector<uint8_t>{0x0D, 0x00, 0x1A}));

  const std::array<uint8_t, 32> h = dbfHeader(l, 2024, 2, 29);
  // 2024 - 1900 = 124; elements after index 11 are zero-initialised.
  const std::array<uint8_t, 32> want = {0x03, 124, 2, 29, 0, 0, 0, 0, 0x82, 0x00, 0xAC, 0x00};
  EXPECT_EQ(h, want);
}

TEST(DbfLayout, EmptyFieldList) {
  TableLayout l = layoutOf({});
  // An empty list still gets the header and the two counted trailing bytes (32 + 2), and a
  // one-byte record holding the deletion mark.
  EXPECT_EQ(l.headerLength, 34);
  EXPECT_EQ(l.recordLength, 1);
  EXPECT_EQ(l.descriptors, (std::vector<uint8_t>{0x0D, 0x00, 0x1A}));
}

// The type table: what each type character stores in the descriptor, and which memo
// file the table then needs.
TEST(DbfLayout, TypeTable) {
  struct Case {
    const char* type;
    int64_t len, dec;
    uint8_t storedType;
    uint16_t width;
    uint8_t byte17, flags;
    bool autoIncrement;
    MemoForm memo;
  };
  const MemoForm none = MemoForm::None, big = MemoForm::Blocks1024, small = MemoForm::Blocks512;
  const Case cases[] = {
      {"C", 300, 5, 'C', 300, 0x01, 0, false, none},
      {"c", 0, 0, 'C', 0, 0, 0, false, none},
      {"Character", 10, 0, 'C', 10, 0, 0, false, none},
      {"C", 65534, 0, 'C', 65534, 0xFF, 0, false, none},
      {"L", 7, 3, 'L', 1, 0, 0, false, none},
      {"D", 3, 0, 'D', 3, 0, 0, false, none},
      {"D", 4, 0, 'D', 4, 0, 0, false, none},
      {"d", 0, 0, 'D', 8, 0, 0, false, none},
      {"D", 10, 2, 'D', 8, 0, 0, false, none},
      {"N", 10, 2, 'N', 10, 2, 0, false, none},
      {"N", 255, 300, 'N', 255, 44, 0, false, none},  // decimals keep their low byte
      {"f", 20, 4, 'F', 20, 4, 0, false, none},
      {"I", 8, 2, 'I', 8, 2, 0, false, none},
      {"I", 1, 0, 'I', 1, 0, 0, false, none},
      {"I", 3, 0, 'I', 3, 0, 0, false, none},
      {"I", 5, 0, 'I', 4, 0, 0, false, none},
      {"I", 0, 0, 'I', 4, 0, 0, false, none},
      {"2", 9, 9, 'I', 2, 0, 0, false, none},
      {"4", 9, 9, 'I', 4, 0, 0, false, none},
      {"Y", 3, 1, 'I', 8, 4, 0, false, none},
      {"B", 1, 3, 'B', 8, 3, 0, false, none},
      {"8", 1, 2, 'B', 8, 2, 0, false, none},
      {"Z", 1, 1, 'B', 8, 1, 0, false, none},
      {"T", 0, 0, 'T', 4, 0, 0, false, none},
      {"T", 4, 0, 'T', 4, 0, 0, false, none},
      {"T", 8, 0, '@', 8, 0, 4, false, none},
      {"@", 0, 0, '@', 8, 0, 4, false, none},
      {"=", 1, 0, '=', 8, 0, 0, false, none},
      {"^", 1, 0, '^', 8, 0, 0, true, none},
      {"+", 9, 0, '+', 4, 0, 0, true, none},
      {"Q", 0, 5, 'Q', 1, 0, 0, false, none},
      {"Q", 300, 0, 'Q', 255, 0, 0, false, none},
      {"V", 10, 0, 'V', 10, 0, 0, false, small},
      {"V", 300, 0, 'V', 300, 0x01, 0, false, small},
      {"V", 5, 0, 'V', 6, 0, 0, false, small},
      {"V", 2, 0, 'V', 6, 0, 0, false, small},
      {"V", 3, 0, 'V', 3, 0, 0, false, none},
      {"V", 4, 0, 'V', 4, 0, 0, false, none},
      {"M", 10, 0, 'M', 10, 0, 0, false, big},
      {"M", 4, 0, 'M', 4, 0, 0, false, big},
      {"m", 0, 3, 'M', 10, 0, 0, false, big},
      {"P", 4, 0, 'P', 4, 0, 4, false, big},
      {"W", 7, 0, 'W', 10, 0, 4, false, big},
      {"G", 10, 0, 'G', 10, 0, 4, false, big},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " len " << c.len << " dec " << c.dec);
    TableLayout l;
    ASSERT_EQ(dbfLayout(one("F", c.type, c.len, c.dec), l), LayoutStatus::Ok);
    const std::vector<uint8_t> d = descriptor(l, 0);
    EXPECT_EQ(d[11], c.storedType);
    // Only C and V put the width's high byte in byte 17. For the other types byte 17 holds
    // decimals or a fixed value, so it is not part of the width.
    EXPECT_EQ(d[16] | (c.storedType == 'C' || c.storedType == 'V' ? d[17] << 8 : 0), c.width);
    EXPECT_EQ(d[16], c.width & 0xFF);
    EXPECT_EQ(d[17], c.byte17);
    EXPECT_EQ(d[18], c.flags);
    // Auto-increment fields hold next value 1 at byte 19 and step 1 at byte 23; every other field
    // keeps zeros there.
    const uint8_t next = c.autoIncrement ? 1 : 0;
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + 19, d.begin() + 24),
              (std::vector<uint8_t>{next, 0, 0, 0, next}));
    EXPECT_EQ(l.memo, c.memo);
    const uint16_t nullBytes = c.storedType == 'Q' ? 1 : 0;
    // A single Q field adds one null-flag byte after its own width.
    EXPECT_EQ(l.recordLength, 1 + c.width + nullBytes);
    const uint8_t version = dbfHeader(l, 2000, 1, 1)[0];
    // The header's first byte follows the memo form alone.
    EXPECT_EQ(version, c.memo == none ? 0x03 : 0xF5);
  }
}

TEST(DbfLayout, VarCharMemoWinsOverOtherMemoFields) {
  // A V of width 10 needs the memo file, so the 512-byte form wins over M.
  EXPECT_EQ(layoutOf({fieldSpec("A", "M", 10, 0), fieldSpec("B", "V", 10, 0)}).memo,
            MemoForm::Blocks512);
  // A V of width 4 needs no memo file, so G decides and the form is 1024.
  EXPECT_EQ(layoutOf({fieldSpec("A", "V", 4, 0), fieldSpec("B", "G", 10, 0)}).memo,
            MemoForm::Blocks1024);
}

TEST(DbfLayout, NullFlagsDescriptor) {
  // One Q field of length 20: the null-flag byte follows it at record offset 21.
  TableLayout l = layoutOf(one("Q1", "Q", 20, 0));
  // Deletion mark 1 + 20 + one flag byte = 22; the flag descriptor adds a second 32-byte entry to
  // the header.
  EXPECT_EQ(l.recordLength, 22);
  EXPECT_EQ(l.headerLength, 32 + 2 * 32 + 2);
  ASSERT_EQ(l.descriptors.size(), 2u * 32 + 3);
  const std::vector<uint8_t> want = {'_', 'N', 'u', 'l', 'l', 'F', 'l', 'a', 'g', 's', 0, '0',
                                     21,  0,   0,   0,   1,   0,   1,   0,   0,   0,   0, 0,
                                     0,   0,   0,   0,   0,   0,   0,   0};
  EXPECT_EQ(descriptor(l, 1), want);

  // Nine Q fields between other fields need two null-flag bytes after the last field.
  std::vector<FieldSpec> rows = {fieldSpec("A", "C", 300, 0)};
  // Nine nullable fields need (9 + 7) / 8 = 2 flag bytes.
  for (int i = 0; i < 9; ++i) rows.push_back(fieldSpec("Q" + std::to_string(i), "Q", 2, 0));
  rows.push_back(fieldSpec("Z", "L", 1, 0));
  TableLayout m = layoutOf(rows);
  // Deletion mark, the C of 300, nine Q of 2 and the L of 1: the flags start at byte 320.
  const uint16_t offset = 1 + 300 + 9 * 2 + 1;
  EXPECT_EQ(m.recordLength, offset + 2);
  // Eleven field descriptors come first, so the flag descriptor sits at index 11.
  const std::vector<uint8_t> flags = descriptor(m, 11);
  EXPECT_EQ(std::string(flags.begin(), flags.begin() + 11), std::string("_NullFlags\0", 11));
  EXPECT_EQ(flags[12] | flags[13] << 8, offset);
  EXPECT_EQ(flags[16], 2);
  EXPECT_EQ(flags[17], 0);
  EXPECT_EQ(flags[18], 1);
}

TEST(DbfLayout, FieldNamePreparation) {
  const std::pair<std::string, std::string> cases[] = {
      {"  id ", "ID"},
      {"\t\r\n nome", "NOME"},
      {"a b  ", "A B"},
      {"x\t", "X\t"},                  // only blanks are trimmed at the end
      {"\xE7" "a\xE3o", "\xE7" "A\xE3O"},  // only a-z change case
      {"dup", "DUP"},
      {std::string(70, 'k'), std::string(63, 'K')},
      {std::string(62, 'a') + "  z", std::string(62, 'A')},  // the cut comes before the trim
      {"    ", ""},
      {"", ""},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(dbfFieldName(raw), want) << "raw '" << raw << "'";

  // The descriptor keeps the first 10 characters and always ends the name with a zero.
  TableLayout l = layoutOf({fieldSpec("  a_long_field_name ", "C", 1, 0)});
  EXPECT_EQ(std::string(l.descriptors.begin(), l.descriptors.begin() + 11),
            std::string("A_LONG_FIE\0", 11));
  // Duplicates are accepted as they are.
  EXPECT_EQ(layoutOf({fieldSpec("x", "C", 1, 0), fieldSpec("X", "L", 1, 0)}).recordLength, 3);
}

TEST(DbfLayout, NumbersTruncateClampAndKeepLow16Bits) {
  const struct {
    FieldCell len;
    uint16_t width;
  } cases[] = {
      {int64_t{-5}, 0},         {int64_t{65536 + 7}, 7}, {57.9, 57},
      {-3.5, 0},                {65536.0 * 4 + 12.2, 12}, {1e300, 0},  // 1e300 is a multiple of 65536
      {std::nan(""), 0},        {int64_t{INT64_MAX}, 0xFFFF},
  };
  for (const auto& c : cases) {
    FieldSpec row = fieldSpec("A", "C", 0, 0);
    row[2] = c.len;
    TableLayout l;
    LayoutStatus s = dbfLayout(std::vector<FieldSpec>{row}, l);
    // INT64_MAX keeps 0xFFFF, and 1 + 65535 exceeds the record limit, so no width can be read
    // back.
    if (c.width == 0xFFFF) {
      EXPECT_EQ(s, LayoutStatus::RecordTooLong);
      continue;
    }
    ASSERT_EQ(s, LayoutStatus::Ok);
    // For a C field the width is split across byte 16 and byte 17.
    EXPECT_EQ(l.descriptors[16] | l.descriptors[17] << 8, c.width);
  }
  // An N field's width is judged after the conversion: 65536 + 256 is 256, too wide.
  TableLayout l;
  EXPECT_EQ(dbfLayout(one("N", "N", 65536 + 256, 0), l), LayoutStatus::BadField);
  EXPECT_EQ(dbfLayout(one("N", "N", 65536 + 255, 0), l), LayoutStatus::Ok);
}

TEST(DbfLayout, Failures) {
  auto status = [](const std::vector<FieldSpec>& rows) {
    TableLayout l;
    return dbfLayout(rows, l);
  };
  // 256 and 300 exceed the 255 limit of N and F; X and an empty type are not in the type table.
  EXPECT_EQ(status(one("N", "N", 256, 0)), LayoutStatus::BadField);
  EXPECT_EQ(status(one("F", "F", 300, 0)), LayoutStatus::BadField);
  EXPECT_EQ(status(one("X", "X", 1, 0)), LayoutStatus::BadField);
  EXPECT_EQ(status(one("X", "", 1, 0)), LayoutStatus::BadField);
  EXPECT_EQ(status(one("   ", "C", 1, 0)), LayoutStatus::EmptyName);
  // Rows are judged in order; an empty name ends the check before a later bad type.
  EXPECT_EQ(status({fieldSpec(" ", "C", 1, 0), fieldSpec("A", "X", 1, 0)}),
            LayoutStatus::EmptyName);
  EXPECT_EQ(status({fieldSpec("A", "X", 1, 0), fieldSpec(" ", "C", 1, 0)}),
            LayoutStatus::BadField);
  // Record length: the deletion mark plus 65534 bytes fits, one more does not.
  EXPECT_EQ(status(one("A", "C", 65534, 0)), LayoutStatus::Ok);
  EXPECT_EQ(status(one("A", "C", 65535, 0)), LayoutStatus::RecordTooLong);
  // The null-flag byte must fit as well.
  EXPECT_EQ(status({fieldSpec("A", "C", 65533, 0), fieldSpec("Q", "Q", 1, 0)}),
            LayoutStatus::RecordTooLong);
  EXPECT_EQ(status({fieldSpec("A", "C", 65532, 0), fieldSpec("Q", "Q", 1, 0)}),
            LayoutStatus::Ok);

  // Header length: 2046 descriptors fit (65506 bytes), 2047 do not, _NullFlags included.
  std::vector<FieldSpec> rows(2046, fieldSpec("L", "L", 1, 0));
  TableLayout l;
  ASSERT_EQ(dbfLayout(rows, l), LayoutStatus::Ok);
  EXPECT_EQ(l.headerLength, 65506);
  EXPECT_EQ(l.descriptors.size(), 65506u - 32 + 1);
  // Making the last field a Q keeps 2046 fields but adds the null-flag descriptor, so there are
  // 2047 descriptors.
  rows.back() = fieldSpec("Q", "Q", 1, 0);
  EXPECT_EQ(status(rows), LayoutStatus::HeaderTooLong);
  rows.back() = fieldSpec("L", "L", 1, 0);
  rows.push_back(fieldSpec("L", "L", 1, 0));
  EXPECT_EQ(status(rows), LayoutStatus::HeaderTooLong);
}

TEST(DbfLayout, RowShapes) {
  using Rows = std::vector<FieldSpec>;
  EXPECT_TRUE(dbfRowsWellFormed(Rows{}));
  EXPECT_TRUE(dbfRowsWellFormed(Rows{fieldSpec("A", "C", 1, 0)}));
  // Elements after the fourth are ignored whatever they hold, and a double length counts as a
  // number.
  EXPECT_TRUE(dbfRowsWellFormed(
      Rows{{std::string("A"), std::string("N"), 10.0, int64_t{2}, std::monostate{}}}));
  const Rows bad[] = {
      {{std::string("A"), std::string("C"), int64_t{1}}},
      {{int64_t{1}, std::string("C"), int64_t{1}, int64_t{0}}},
      {{std::string("A"), 1.0, int64_t{1}, int64_t{0}}},
      {{std::string("A"), std::string("C"), std::string("1"), int64_t{0}}},
      {{std::string("A"), std::string("C"), int64_t{1}, std::monostate{}}},
      {fieldSpec("A", "C", 1, 0), {}},
  };
  // Each list has one row that is too short or holds the wrong kind of element somewhere; in the
  // last list the second row is empty.
  for (const Rows& rows : bad) EXPECT_FALSE(dbfRowsWellFormed(rows));
}

TEST(DbfLayout, MemoFiles) {
  EXPECT_TRUE(dbfMemoFile(MemoForm::None).empty());

  const std::vector<uint8_t> big = dbfMemoFile(MemoForm::Blocks1024);
  ASSERT_EQ(big.size(), 1024u);
  // Free block 16 big-endian, then block size 64 big-endian, then the signature.
  const std::vector<uint8_t> bigHead = {0, 0, 0, 16, 0, 0, 0, 64,
                                        0x48, 0x61, 0x72, 0x62, 0x6F, 0x75, 0x72, 0x00};
  EXPECT_EQ(std::vector<uint8_t>(big.begin(), big.begin() + 16), bigHead);
  const std::vector<uint8_t> marker = {0x46, 0x6C, 0x65, 0x78, 0x46, 0x69, 0x6C, 0x65, 0x33, 0x03};
  EXPECT_EQ(std::vector<uint8_t>(big.begin() + 512, big.begin() + 522), marker);
  // Everything outside the head and the marker at 512..521 must be zero.
  for (size_t i = 16; i < 1024; ++i) {
    if (i >= 512 && i < 522) continue;
    ASSERT_EQ(big[i], 0) << "offset " << i;
  }

  const std::vector<uint8_t> small = dbfMemoFile(MemoForm::Blocks512);
  ASSERT_EQ(small.size(), 512u);
  // 512 / 64 gives 8 as the first free block.
  const std::vector<uint8_t> smallHead = {0, 0, 0, 8, 0, 0, 0, 64,
                                          0x53, 0x49, 0x78, 0x4D, 0x65, 0x6D, 0x6F, 0x00};
  EXPECT_EQ(std::vector<uint8_t>(small.begin(), small.begin() + 16), smallHead);
  for (size_t i = 16; i < 512; ++i) ASSERT_EQ(small[i], 0) << "offset " << i;
}

}  // namespace
}  // namespace zr::procs
