/*
 * Moves numbers between doubles and 1 to 8 bytes of a buffer, in either byte order. A read checks
 * the offset, gathers the bytes into a uint64_t and reinterprets that pattern as the wanted type.
 * A write checks an integer's value, then the offset, and scatters the low bytes of the pattern.
 * The variable-width pair checks the width first, because the later checks and shifts are computed
 * from it. A failed check returns 0 before any byte is touched, so only the pending error tells it
 * from a real 0.
 */
#include "tvr_bufnum.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "tvr_buffer.h"
#include "tvr_error.h"
#include "tvr_num.h"

namespace {

constexpr size_t kMsgMax = 160;

// n is an snprintf result: the length the full text needs, not what was stored. It is cut to the
// 159 bytes that fit, and a negative failure result becomes an empty message.
void throw_range(const char* code, const char* msg, int n) {
  if (n < 0) n = 0;
  if (static_cast<size_t>(n) >= kMsgMax) n = static_cast<int>(kMsgMax - 1);
  tvr_throw_error_msg_code(TVR_ERR_RANGE, msg, static_cast<uint64_t>(n), code);
}

uint64_t type_size(tvr_num_type type) {
  // Indexed by type code, so the order must follow codes 0 to 7; the check below keeps the index
  // inside the table.
  static const uint8_t kSizes[8] = {1, 1, 2, 2, 4, 4, 4, 8};
  if (type < TVR_NUM_U8 || type > TVR_NUM_F64)
    tvr_trap("tolvc: internal error: number type out of range for a byte buffer\n");
  return kSizes[type];
}

// The offset rule: an integer in [0, length - size]; otherwise the bounds
// error for "offset".
bool offset_ok(const tvr_bytes* buf, uint64_t size, double offset) {
  // Computed in doubles so that a short buffer gives a negative limit instead of an unsigned wrap:
  // 2 bytes and a size of 4 give -2, which selects the out-of-bounds error.
  double max = static_cast<double>(buf->len) - static_cast<double>(size);
  // NaN fails the first comparison, and infinity equals its own floor but fails the last one, so
  // the callers' casts to uint64_t only see whole offsets in range.
  if (offset >= 0 && std::floor(offset) == offset && offset <= max) return true;
  tvr_bytes_bounds_error(nullptr, offset, max);
  return false;
}

bool width_ok(double byte_length) {
  if (std::floor(byte_length) == byte_length && byte_length >= 1 && byte_length <= 6) return true;
  tvr_bytes_bounds_error("byteLength", byte_length, 6);
  return false;
}

uint64_t load(const tvr_bytes* buf, uint64_t at, uint64_t size, bool little) {
  const uint8_t* p = static_cast<const uint8_t*>(buf->data) + at;
  uint64_t v = 0;
  for (uint64_t i = 0; i < size; i++) {
    // The most significant byte must come first, so little-endian walks backwards: bytes 01 02 are
    // taken as 02, 01 and give 0x0201, or 513.
    uint64_t b = p[little ? size - 1 - i : i];
    v = (v << 8) | b;
  }
  return v;
}

void store(tvr_bytes* buf, uint64_t at, uint64_t size, bool little, uint64_t v) {
  uint8_t* p = static_cast<uint8_t*>(buf->data) + at;
  for (uint64_t i = 0; i < size; i++) {
    // Byte i counts from the least significant. Bits above size bytes are dropped, so a
    // sign-extended -1 written in 2 bytes leaves ff ff.
    p[little ? i : size - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

// The value has passed the range check (or is NaN, which writes 0), so it
// lies well inside the 64-bit range.
uint64_t int_pattern(double value) {
  if (std::isnan(value)) return 0;
  // The step through int64_t is needed because converting a negative double straight to an
  // unsigned type is undefined; from int64_t it wraps, so -1 becomes all ones. Fractions drop
  // toward zero.
  return static_cast<uint64_t>(static_cast<int64_t>(std::trunc(value)));
}

}  // namespace

extern "C" {

void tvr_bytes_bounds_error(const char* name, double value, double max) {
  char received[TVR_NUM_RECEIVED_MAX];
  tvr_num_received(received, value);
  const char* shown = name != nullptr ? name : "offset";
  char msg[kMsgMax];
  int n;
  // NaN differs from itself and lands here, while infinity goes on to the range message. This test
  // precedes the one on max, so a fractional offset into a too short buffer is reported as not an
  // integer.
  if (std::floor(value) != value) {
    n = std::snprintf(msg, sizeof msg,
                      "The value of \"%s\" is out of range. It must be an integer. Received %s", shown,
                      received);
    throw_range("ERR_OUT_OF_RANGE", msg, n);
    return;
  }
  if (max < 0) {
    static const char kMsg[] = "Attempt to access memory outside buffer bounds";
    throw_range("ERR_BUFFER_OUT_OF_BOUNDS", kMsg, static_cast<int>(sizeof kMsg - 1));
    return;
  }
  char max_text[32];
  tvr_f64_to_str(max_text, max);
  // The lower limit follows from the name: an offset (null) starts at 0, a named width at 1.
  n = std::snprintf(msg, sizeof msg,
                    "The value of \"%s\" is out of range. It must be >= %d and <= %s. Received %s", shown,
                    name != nullptr ? 1 : 0, max_text, received);
  throw_range("ERR_OUT_OF_RANGE", msg, n);
}

int32_t tvr_bytes_check_int(const tvr_bytes* buf, uint64_t size, int32_t is_signed, double value,
                            double offset) {
  if (size < 1 || size > 6) tvr_trap("tolvc: internal error: integer width out of range for a byte buffer\n");
  const double bits = static_cast<double>(8 * size);
  // For 2 bytes the limits are -32768 to 32767 signed and 0 to 65535 unsigned. Up to 6 bytes they
  // are all exact in a double.
  const double lo = is_signed != 0 ? -std::ldexp(1.0, static_cast<int>(bits) - 1) : 0;
  const double hi = is_signed != 0 ? std::ldexp(1.0, static_cast<int>(bits) - 1) - 1
                                   : std::ldexp(1.0, static_cast<int>(bits)) - 1;
  // Written as two rejections so that NaN, false in both, passes and is later stored as 0.
  // Fractions are compared before truncation: 255.5 is too large for one unsigned byte.
  if (value < lo || value > hi) {
    char received[TVR_NUM_RECEIVED_MAX];
    tvr_num_received(received, value);
    char msg[kMsgMax];
    int n;
    // Limits of up to 4 bytes are printed in decimal, wider ones as powers of two.
    if (size <= 4) {
      char lo_text[32];
      char hi_text[32];
      tvr_f64_to_str(lo_text, lo);
      tvr_f64_to_str(hi_text, hi);
      n = std::snprintf(msg, sizeof msg,
                        "The value of \"value\" is out of range. It must be >= %s and <= %s. Received %s",
                        lo_text, hi_text, received);
    } else if (is_signed != 0) {
      n = std::snprintf(msg, sizeof msg,
                        "The value of \"value\" is out of range. It must be >= -(2 ** %zu) and < 2 ** %zu. "
                        "Received %s",
                        static_cast<size_t>(8 * size - 1), static_cast<size_t>(8 * size - 1), received);
    } else {
      n = std::snprintf(msg, sizeof msg,
                        "The value of \"value\" is out of range. It must be >= 0 and < 2 ** %zu. Received %s",
                        static_cast<size_t>(8 * size), received);
    }
    throw_range("ERR_OUT_OF_RANGE", msg, n);
    return 0;
  }
  return offset_ok(buf, size, offset) ? 1 : 0;
}

double tvr_bytes_read_num(const tvr_bytes* buf, tvr_num_type type, int32_t little_endian,
                          double offset) {
  const uint64_t size = type_size(type);
  if (!offset_ok(buf, size, offset)) return 0;
  const uint64_t v = load(buf, static_cast<uint64_t>(offset), size, little_endian != 0);
  // Narrowing to the signed type of the same width restores the sign: 0xffff read as I16 is -1.
  // Unsigned types take the default branch.
  switch (type) {
    case TVR_NUM_I8:
      return static_cast<int8_t>(v);
    case TVR_NUM_I16:
      return static_cast<int16_t>(v);
    case TVR_NUM_I32:
      return static_cast<int32_t>(v);
    case TVR_NUM_F32:
      return std::bit_cast<float>(static_cast<uint32_t>(v));
    case TVR_NUM_F64:
      return std::bit_cast<double>(v);
    default:
      return static_cast<double>(v);
  }
}

double tvr_bytes_write_num(tvr_bytes* buf, tvr_num_type type, int32_t little_endian, double value,
                           double offset) {
  const uint64_t size = type_size(type);
  uint64_t pattern;
  // Float types have no value check, only the offset check; integer types get both from
  // tvr_bytes_check_int.
  if (type == TVR_NUM_F32 || type == TVR_NUM_F64) {
    if (!offset_ok(buf, size, offset)) return 0;
    pattern = type == TVR_NUM_F32 ? std::bit_cast<uint32_t>(static_cast<float>(value))
                                  : std::bit_cast<uint64_t>(value);
  } else {
    const int32_t is_signed = type == TVR_NUM_I8 || type == TVR_NUM_I16 || type == TVR_NUM_I32;
    if (tvr_bytes_check_int(buf, size, is_signed, value, offset) == 0) return 0;
    pattern = int_pattern(value);
  }
  store(buf, static_cast<uint64_t>(offset), size, little_endian != 0, pattern);
  return offset + static_cast<double>(size);
}

double tvr_bytes_read_var(const tvr_bytes* buf, int32_t is_signed, int32_t little_endian,
                          double offset, double byte_length) {
  if (!width_ok(byte_length)) return 0;
  const uint64_t size = static_cast<uint64_t>(byte_length);
  if (!offset_ok(buf, size, offset)) return 0;
  const uint64_t v = load(buf, static_cast<uint64_t>(offset), size, little_endian != 0);
  const uint64_t top = uint64_t{1} << (8 * size - 1);
  if (is_signed != 0 && (v & top) != 0) {
    // With the sign bit set, the value is the unsigned one minus 2 to the 8 * size: ff ff ff gives
    // 16777215 - 16777216 = -1.
    return static_cast<double>(v) - std::ldexp(1.0, static_cast<int>(8 * size));
  }
  return static_cast<double>(v);
}

double tvr_bytes_write_var(tvr_bytes* buf, int32_t is_signed, int32_t little_endian, double value,
                           double offset, double byte_length) {
  if (!width_ok(byte_length)) return 0;
  const uint64_t size = static_cast<uint64_t>(byte_length);
  // width_ok has already limited size to 1 to 6, so the width trap in this check can't fire from
  // here.
  if (tvr_bytes_check_int(buf, size, is_signed, value, offset) == 0) return 0;
  store(buf, static_cast<uint64_t>(offset), size, little_endian != 0, int_pattern(value));
  return offset + byte_length;
}

}  // extern "C"
