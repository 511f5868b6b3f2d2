/*
 * Checks the shared message layer. Header fields must be packed little-endian at their offsets,
 * and the login and error headers must have exact bytes. headerRefusal and announcedPayload must
 * split requests into those refused by their header alone and those whose payload is read first.
 */
#include "netio/protocol.h"

#include <gtest/gtest.h>

namespace zr::netio {
namespace {

// Reads a header written out by hand, then rebuilds it with the chained setters and expects
// identical bytes. In both, bytes 18 to 23 stay zero.
TEST(Protocol, FieldsAreLittleEndianAndPacked) {
  // A MSG_READ header written out byte by byte: file 0x0102, count 0x03040506,
  // offset 0x0708090A0B0C0D0E at its unaligned offset 10.
  const uint8_t bytes[HEADER_SIZE] = {0x08, 0, 0, 0, 0x02, 0x01, 0x06, 0x05, 0x04, 0x03,
                                      0x0E, 0x0D, 0x0C, 0x0B, 0x0A, 0x09, 0x08, 0x07};
  Header h = Header::from(bytes);
  EXPECT_EQ(h.code(), MSG_READ);
  EXPECT_EQ(h.u16(OFF_FILE), 0x0102);
  EXPECT_EQ(h.i32(OFF_COUNT), 0x03040506);
  EXPECT_EQ(h.i64(OFF_OFFSET), 0x0708090A0B0C0D0ELL);

  Header back = Header(MSG_READ).setU16(OFF_FILE, 0x0102).setI32(OFF_COUNT, 0x03040506)
                    .setI64(OFF_OFFSET, 0x0708090A0B0C0D0ELL);
  EXPECT_EQ(0, std::memcmp(back.data(), bytes, HEADER_SIZE));

  // Negative values are stored as two's complement. -2 at offset 6 puts 0xFE in byte 6, and the
  // top byte of -3 lands at 10+7=17 as 0xFF.
  Header neg = Header(MSG_WRITE).setI32(OFF_COUNT, -2).setI64(OFF_OFFSET, -3);
  EXPECT_EQ(neg.i32(OFF_COUNT), -2);
  EXPECT_EQ(neg.i64(OFF_OFFSET), -3);
  EXPECT_EQ(neg.bytes[6], 0xFE);
  EXPECT_EQ(neg.bytes[17], 0xFF);
}

TEST(Protocol, LoginMessages) {
  Header reply = loginReply();
  // Code 1, then LOGIN_MAGIC written low byte first. Every later byte must stay zero.
  const uint8_t expect[8] = {1, 0, 0, 0, 0xAD, 0xDE, 0x21, 0x43};
  EXPECT_EQ(0, std::memcmp(reply.data(), expect, 8));
  for (size_t i = 8; i < HEADER_SIZE; ++i) EXPECT_EQ(reply.bytes[i], 0) << i;

  // The request announces the identification's length, 23, in bytes 4-5. The last identification
  // byte is the version.
  Header req = loginRequest();
  EXPECT_EQ(req.code(), MSG_LOGIN);
  EXPECT_EQ(req.u16(4), 23);
  ASSERT_EQ(LOGIN_IDENT.size(), 23u);
  EXPECT_EQ(LOGIN_IDENT.back(), 7);
  for (size_t i = 0; i + 1 < LOGIN_IDENT.size(); ++i)  // printable ASCII text
    EXPECT_TRUE(LOGIN_IDENT[i] >= 0x41 && LOGIN_IDENT[i] <= 0x7A) << i;

  Header err = errorReply(ERR_BAD_PATH);
  // ERR_BAD_PATH, 0xFF03, is written low byte first after code 14.
  const uint8_t errBytes[8] = {14, 0, 0, 0, 0x03, 0xFF, 0, 0};
  EXPECT_EQ(0, std::memcmp(err.data(), errBytes, 8));
}

// Which requests are refused by their header alone (nothing after the header is read), and
// how many payload bytes every other request consumes.
TEST(Protocol, RefusalAndPayloadByHeader) {
  struct Case {
    Header h;
    bool rpc;
    int32_t refusal;
    uint64_t payload;
  };
  // Worked rows: a rename with both lengths 65535 announces 65535+65535=131070 bytes. A read
  // consumes nothing whatever its count. A func call with length 1 is under MIN_PROC_PAYLOAD, so
  // it is refused only with rpc on; with rpc off its byte is still read.
  const Case cases[] = {
      {Header(0), true, ERR_UNKNOWN_MESSAGE, 0},
      {Header(MSG_LOGIN).setU16(4, 23), true, ERR_UNKNOWN_MESSAGE, 0},
      {Header(MSG_ERROR), true, ERR_UNKNOWN_MESSAGE, 0},
      {Header(MSG_PUSH_ITEM).setI32(8, 100), true, ERR_UNKNOWN_MESSAGE, 0},
      {Header(MSG_PUSH_DATA).setI32(8, 100), true, ERR_UNKNOWN_MESSAGE, 0},
      {Header(25), true, ERR_UNKNOWN_MESSAGE, 0},
      {Header(0xFFFFFFFF), true, ERR_UNKNOWN_MESSAGE, 0},
      {Header(MSG_ACK), true, 0, 0},
      {Header(MSG_EXISTS).setU16(4, 0), true, ERR_BAD_PARAMETER, 0},
      {Header(MSG_EXISTS).setU16(4, 65535), true, 0, 65535},
      {Header(MSG_DELETE).setU16(4, 7), true, 0, 7},
      {Header(MSG_OPEN).setU16(4, 0).setU16(6, 0x42), true, ERR_BAD_PARAMETER, 0},
      {Header(MSG_OPEN).setU16(4, 9).setU16(6, 0x42), true, 0, 9},
      {Header(MSG_RENAME).setU16(4, 3).setU16(6, 0), true, ERR_BAD_PARAMETER, 0},
      {Header(MSG_RENAME).setU16(4, 0).setU16(6, 3), true, ERR_BAD_PARAMETER, 0},
      {Header(MSG_RENAME).setU16(4, 65535).setU16(6, 65535), true, 0, 131070},
      {Header(MSG_READ).setI32(6, -1), true, ERR_BAD_PARAMETER, 0},
      {Header(MSG_READ).setI32(6, 5000), true, 0, 0},
      {Header(MSG_WRITE).setI32(6, -1), true, ERR_BAD_PARAMETER, 0},
      {Header(MSG_WRITE).setI32(6, 0), true, 0, 0},
      {Header(MSG_WRITE).setI32(6, 0x7FFFFFFF), true, 0, 0x7FFFFFFF},
      {Header(MSG_FUNC_CALL).setI32(4, 1), true, ERR_BAD_PARAMETER, 1},
      {Header(MSG_FUNC_CALL).setI32(4, 1), false, 0, 1},
      {Header(MSG_PROC_RUN).setI32(4, -5), false, 0, 0},
      {Header(MSG_PROC_EXISTS).setI32(4, 2), true, 0, 2},
      {Header(MSG_FUNC_STREAM).setI32(4, 300), true, 0, 300},
      {Header(MSG_COMMIT).setU16(4, 9000), true, 0, 0},
      {Header(MSG_STREAM_CLOSE).setI32(4, 3), true, 0, 0},
      {Header(MSG_LOCK_TEST), true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << c.h.code() << " rpc " << c.rpc);
    EXPECT_EQ(headerRefusal(c.h, c.rpc), c.refusal);
    // The payload is checked only for requests that were not refused, because a refused request
    // has nothing read after its header.
    if (c.refusal == 0) {
      EXPECT_EQ(announcedPayload(c.h), c.payload);
    }
  }
}

}  // namespace
}  // namespace zr::netio
