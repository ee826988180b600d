/*
 * Exercises the buffer number functions with a table of cases, hand-written checks of exact bytes
 * and messages, and death tests for bad types and widths. Expected errors are collected with
 * take_error, which also clears them, so the next check starts with nothing pending. In SpotChecks
 * one buffer is reused across several writes, so its expected bytes depend on the order of the
 * calls.
 */
#include "tvr_bufnum.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>

#include "tvr_bytes_testing.h"

namespace {

using tvr_testing::buf_hex;
using tvr_testing::Bytes;
using tvr_testing::hex_of;
using tvr_testing::take_error;

// The value, offset, width and result fields hold the bit patterns of doubles, which lets a row
// state NaN, infinity or negative zero exactly; d() turns them back.
struct NumCase {
  int op;      // 0 read_num, 1 write_num, 2 read_var, 3 write_var
  int code;    // the number type, or the signed flag for 2 and 3
  int little;
  uint64_t value;
  uint64_t offset;
  uint64_t width;
  int len;     // bytes of kNumSource the buffer starts with
  uint64_t result;
  const char* after;  // the buffer's bytes afterwards
  const char* error;  // "Class|CODE|message", or "" for none
};

#include "tvr_bufnum_cases.inc"

double d(uint64_t b) { return std::bit_cast<double>(b); }

TEST(BufferNumbers, MatchTheReferenceTable) {
  const std::string source = kNumSource;
  for (const NumCase& c : kNumCases) {
    // Two hex digits make a byte, so a len of 4 takes the first 8 digits. Each row gets a fresh
    // buffer, so one row's write can't affect the next.
    Bytes b(buf_hex(source.substr(0, 2 * static_cast<size_t>(c.len))));
    double r = 0;
    switch (c.op) {
      case 0:
        r = tvr_bytes_read_num(b, c.code, c.little, d(c.offset));
        break;
      case 1:
        r = tvr_bytes_write_num(b, c.code, c.little, d(c.value), d(c.offset));
        break;
      case 2:
        r = tvr_bytes_read_var(b, c.code, c.little, d(c.offset), d(c.width));
        break;
      default:
        r = tvr_bytes_write_var(b, c.code, c.little, d(c.value), d(c.offset), d(c.width));
        break;
    }
    // Rows have no names, so a failure message spells out the inputs.
    const std::string where = "op " + std::to_string(c.op) + " code " + std::to_string(c.code) +
                              " little " + std::to_string(c.little) + " value " + std::to_string(d(c.value)) +
                              " offset " + std::to_string(d(c.offset)) + " width " +
                              std::to_string(d(c.width)) + " len " + std::to_string(c.len);
    // NaN read back from float bytes keeps its payload; compare NaNs as NaNs.
    if (std::isnan(d(c.result))) {
      EXPECT_TRUE(std::isnan(r)) << where;
    } else {
      // Comparing bits rather than values also tells 0 from -0.
      EXPECT_EQ(std::bit_cast<uint64_t>(r), c.result) << where << " got " << r;
    }
    // Checked after reads and failed calls too, so a stray write shows up.
    EXPECT_EQ(hex_of(b), c.after) << where;
    EXPECT_EQ(take_error(), c.error) << where;
  }
}

TEST(BufferNumbers, SpotChecks) {
  Bytes four(buf_hex("00000000"));
  // Two bytes out of four leave 2 as the last valid offset, so 3 is refused.
  EXPECT_EQ(tvr_bytes_read_num(four, TVR_NUM_U16, 1, 3), 0);
  EXPECT_EQ(take_error(),
            "RangeError|ERR_OUT_OF_RANGE|The value of \"offset\" is out of range. It must be >= 0 and <= 2. "
            "Received 3");
  // The value 1 is written big-endian at 0 as 00 01, then little-endian at 2 as 01 00.
  EXPECT_EQ(tvr_bytes_write_num(four, TVR_NUM_U16, 0, 1, 0), 2);
  EXPECT_EQ(hex_of(four), "00010000");
  EXPECT_EQ(tvr_bytes_write_num(four, TVR_NUM_U16, 1, 1, 2), 4);
  EXPECT_EQ(hex_of(four), "00010100");
  EXPECT_EQ(tvr_bytes_write_num(four, TVR_NUM_I32, 1, -1, 0), 4);
  EXPECT_EQ(hex_of(four), "ffffffff");
  // NaN passes the range check and is stored as 0, changing only byte 1.
  EXPECT_EQ(tvr_bytes_write_num(four, TVR_NUM_I8, 1, NAN, 1), 2);
  EXPECT_EQ(hex_of(four), "ff00ffff");
  EXPECT_EQ(tvr_bytes_write_num(four, TVR_NUM_U8, 1, 256, 0), 0);
  EXPECT_EQ(take_error(),
            "RangeError|ERR_OUT_OF_RANGE|The value of \"value\" is out of range. It must be >= 0 and <= 255. "
            "Received 256");
  // The refused 256 must leave the earlier bytes as they were.
  EXPECT_EQ(hex_of(four), "ff00ffff");

  Bytes six(buf_hex("000000000000"));
  // 2 to the 47 is one more than the largest signed 6-byte integer.
  EXPECT_EQ(tvr_bytes_write_var(six, 1, 1, std::ldexp(1.0, 47), 0, 6), 0);
  EXPECT_EQ(take_error(),
            "RangeError|ERR_OUT_OF_RANGE|The value of \"value\" is out of range. It must be >= -(2 ** 47) and < "
            "2 ** 47. Received 140_737_488_355_328");
  EXPECT_EQ(tvr_bytes_read_var(six, 0, 1, 0, 7), 0);
  EXPECT_EQ(take_error(),
            "RangeError|ERR_OUT_OF_RANGE|The value of \"byteLength\" is out of range. It must be >= 1 and <= 6. "
            "Received 7");
  Bytes ff(buf_hex("ffffff"));
  // All bytes are equal, so both byte orders must agree; only the signed flag changes the result,
  // from 16777215 to -1.
  EXPECT_EQ(tvr_bytes_read_var(ff, 1, 1, 0, 3), -1);
  EXPECT_EQ(tvr_bytes_read_var(ff, 1, 0, 0, 3), -1);
  EXPECT_EQ(tvr_bytes_read_var(ff, 0, 0, 0, 3), 16777215);

  // An access wider than the whole buffer, whatever the offset.
  Bytes two(buf_hex("0000"));
  EXPECT_EQ(tvr_bytes_read_num(two, TVR_NUM_U32, 1, 0), 0);
  EXPECT_EQ(take_error(), "RangeError|ERR_BUFFER_OUT_OF_BOUNDS|Attempt to access memory outside buffer bounds");
  // The value 1 fits in 4 bytes, so the error comes from the offset check, whose limit is 2 - 4 =
  // -2.
  EXPECT_EQ(tvr_bytes_check_int(two, 4, 0, 1, 0), 0);
  EXPECT_EQ(take_error(), "RangeError|ERR_BUFFER_OUT_OF_BOUNDS|Attempt to access memory outside buffer bounds");
  // Both checks pass at their edge: 65535 is the largest unsigned 2-byte value and 0 the only
  // offset that fits.
  EXPECT_EQ(tvr_bytes_check_int(two, 2, 0, 65535, 0), 1);
  EXPECT_EQ(tvr_exc_pending(), 0);
}

TEST(BufferNumbers, BoundsErrorTexts) {
  struct Case {
    const char* name;
    double value, max;
    const char* error;
  };
  // The NaN row with a negative max pins the order of the tests: not being an integer is reported
  // ahead of the short buffer. Infinity counts as an integer and gets the range text.
  const Case cases[] = {
      {nullptr, 1.5, 3,
       "RangeError|ERR_OUT_OF_RANGE|The value of \"offset\" is out of range. It must be an integer. Received 1.5"},
      {nullptr, INFINITY, 3,
       "RangeError|ERR_OUT_OF_RANGE|The value of \"offset\" is out of range. It must be >= 0 and <= 3. Received "
       "Infinity"},
      {nullptr, 5, -2, "RangeError|ERR_BUFFER_OUT_OF_BOUNDS|Attempt to access memory outside buffer bounds"},
      {nullptr, NAN, -2,
       "RangeError|ERR_OUT_OF_RANGE|The value of \"offset\" is out of range. It must be an integer. Received NaN"},
      {"byteLength", 0, 6,
       "RangeError|ERR_OUT_OF_RANGE|The value of \"byteLength\" is out of range. It must be >= 1 and <= 6. "
       "Received 0"},
  };
  for (const Case& c : cases) {
    tvr_bytes_bounds_error(c.name, c.value, c.max);
    EXPECT_EQ(take_error(), c.error) << c.value;
  }
}

// Offset 0 is valid for an 8-byte access to these 8-byte buffers, so the type or the width alone
// must cause the trap.
TEST(BufferNumberTraps, TypeAndWidthOutsideTheTable) {
  TVR_EXPECT_TRAP(
      {
        tvr_bytes* b = tvr_bytes_new(TVR_BYTES_U8, 8);
        tvr_bytes_read_num(b, TVR_NUM_U64, 1, 0);
      },
      "tolvc: internal error: number type out of range for a byte buffer\n", "TV4018");
  TVR_EXPECT_TRAP(
      {
        tvr_bytes* b = tvr_bytes_new(TVR_BYTES_U8, 8);
        tvr_bytes_check_int(b, 8, 0, 1, 0);
      },
      "tolvc: internal error: integer width out of range for a byte buffer\n", "TV4018");
}

}  // namespace
