// Number <-> text conversion (ECMAScript semantics), independent of the
// process locale.
#include "tvr_num.h"

#include <locale.h>
#include <stdlib.h>
#include <string.h>

#include <charconv>
#include <cmath>
#include <cstdint>

#include "tvr_alloc.h"

namespace {

constexpr double kTwo32 = 4294967296.0;

// ---------------------------------------------------------------------------
// Code points and whitespace

bool is_str_white_space(uint32_t cp) {
  if (cp < 0x80) return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20;
  switch (cp) {
    case 0x00A0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Length of the UTF-8 sequence a lead byte announces (1 for ASCII and for any
// byte that cannot start a sequence, which then decodes as itself).
size_t seq_len(uint8_t b) {
  if (b >= 0xF0 && b <= 0xF7) return 4;
  if (b >= 0xE0) return b <= 0xEF ? 3 : 1;
  if (b >= 0xC0) return 2;
  return 1;
}

// Decodes the sequence of `n` bytes at p (continuation bytes are not checked).
uint32_t decode(const uint8_t* p, size_t n) {
  switch (n) {
    case 2: return (uint32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    case 3: return (uint32_t(p[0] & 0x0F) << 12) | (uint32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    case 4:
      return (uint32_t(p[0] & 0x07) << 18) | (uint32_t(p[1] & 0x3F) << 12) |
             (uint32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    default: return p[0];
  }
}

// Index of the first byte at or after i that does not start a whitespace code
// point. A sequence cut short by the end of the text is not whitespace.
size_t skip_ws_forward(const uint8_t* s, size_t i, size_t end) {
  while (i < end) {
    size_t n = seq_len(s[i]);
    if (n > end - i || !is_str_white_space(decode(s + i, n))) break;
    i += n;
  }
  return i;
}

// Moves `end` back over whitespace code points, never below `start`.
size_t skip_ws_backward(const uint8_t* s, size_t start, size_t end) {
  while (end > start) {
    size_t j = end - 1;
    while (j > start && (s[j] & 0xC0) == 0x80 && end - j < 4) j--;
    size_t n = end - j;
    if (seq_len(s[j]) != n || !is_str_white_space(decode(s + j, n))) break;
    end = j;
  }
  return end;
}

// ---------------------------------------------------------------------------
// Digits

uint32_t digit_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

bool is_dec(uint8_t c) { return c >= '0' && c <= '9'; }

// Exact value of a digit string whose value no longer fits in 64 bits: a
// growing little-endian array of 32-bit limbs, rounded once at the end. `acc`
// holds the value of the digits before d; `total` is the whole digit count.
double digits_big(uint64_t acc, const uint8_t* d, size_t count, size_t total, uint32_t radix) {
  size_t cap = total * 3 / 16 + 4;
  uint32_t* limb = static_cast<uint32_t*>(tvr_mem_alloc(cap * sizeof(uint32_t)));
  if (limb == nullptr) tvr_oom();
  limb[0] = uint32_t(acc);
  limb[1] = uint32_t(acc >> 32);
  size_t n = acc >> 32 ? 2 : 1;
  bool overflow = false;

  // Digits are folded in groups: multiply by radix^k, add the group's value,
  // with radix^k kept below 2^32 so each step is a single-limb multiply.
  size_t i = 0;
  while (i < count) {
    uint64_t mul = 1, add = 0;
    while (i < count && mul * radix <= 0xFFFFFFFFu) {
      mul *= radix;
      add = add * radix + digit_value(d[i]);
      i++;
    }
    uint64_t carry = add;
    for (size_t k = 0; k < n; k++) {
      uint64_t t = uint64_t(limb[k]) * mul + carry;
      limb[k] = uint32_t(t);
      carry = t >> 32;
    }
    if (carry != 0) {
      if (n == cap) {
        size_t ncap = cap * 2;
        uint32_t* grown = static_cast<uint32_t*>(tvr_mem_realloc(limb, ncap * sizeof(uint32_t)));
        if (grown == nullptr) {
          tvr_mem_free(limb);
          tvr_oom();
        }
        limb = grown;
        cap = ncap;
      }
      limb[n++] = uint32_t(carry);
    }
    // Past 2^1100 every further digit only makes the value larger: it is
    // already beyond the largest double.
    if (n > 1100 / 32) {
      overflow = true;
      break;
    }
  }

  double result;
  if (overflow) {
    result = HUGE_VAL;
  } else {
    // Bit length of the value, then the 53 bits from the highest set bit, the
    // round bit after them and a sticky bit for everything below.
    uint32_t top = limb[n - 1];
    int top_bits = 32 - __builtin_clz(top);
    int64_t bitlen = int64_t(n - 1) * 32 + top_bits;
    auto bit = [&](int64_t pos) -> uint64_t {  // pos counted from bit 0
      return (limb[pos >> 5] >> (pos & 31)) & 1u;
    };
    uint64_t mant = 0;
    for (int64_t p = bitlen - 1; p >= bitlen - 53; p--) mant = (mant << 1) | bit(p);
    uint64_t round = bit(bitlen - 54);
    bool sticky = false;
    int64_t low = bitlen - 54;  // bits [0, low) feed the sticky bit
    for (int64_t w = 0; w < (low >> 5) && !sticky; w++) sticky = limb[w] != 0;
    if (!sticky && (low & 31) != 0) sticky = (limb[low >> 5] & ((1u << (low & 31)) - 1)) != 0;
    int64_t exp = bitlen - 53;
    if (round && (sticky || (mant & 1))) {
      mant++;
      if (mant == (uint64_t(1) << 53)) {
        mant = uint64_t(1) << 52;
        exp++;
      }
    }
    result = std::ldexp(double(mant), int(exp));
  }
  tvr_mem_free(limb);
  return result;
}

// ---------------------------------------------------------------------------
// Decimal literals

// The "C" locale, made once: decimal text must read the same whatever locale
// the host has set for the process.
locale_t c_locale = nullptr;

double decimal_to_double(const char* text, size_t len) {
  char local[64];
  char* buf = local;
  if (len >= sizeof local) {
    buf = static_cast<char*>(tvr_mem_alloc(len + 1));
    if (buf == nullptr) tvr_oom();
  }
  memcpy(buf, text, len);
  buf[len] = '\0';
  if (c_locale == nullptr) c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  // Making the "C" locale only fails when memory runs out.
  if (c_locale == nullptr) tvr_oom();
  double v = strtod_l(buf, nullptr, c_locale);
  if (buf != local) tvr_mem_free(buf);
  return v;
}

// Length of the decimal literal at s[i..end): digits, optionally "." and
// digits, with a digit on at least one side of the "."; then an exponent when
// one is complete (an incomplete one stays behind as trailing text). 0 when
// there is no literal.
size_t scan_decimal(const uint8_t* s, size_t i, size_t end) {
  size_t start = i;
  size_t digits = 0;
  while (i < end && is_dec(s[i])) i++, digits++;
  if (i < end && s[i] == '.') {
    size_t j = i + 1;
    size_t frac = 0;
    while (j < end && is_dec(s[j])) j++, frac++;
    if (digits + frac == 0) return 0;
    i = j;
    digits += frac;
  }
  if (digits == 0) return 0;
  if (i < end && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < end && (s[j] == '+' || s[j] == '-')) j++;
    size_t ed = 0;
    while (j < end && is_dec(s[j])) j++, ed++;
    if (ed > 0) i = j;
  }
  return i - start;
}

int32_t to_int32(double x) {
  return static_cast<int32_t>(tvr_to_uint32(x));
}

const uint8_t* bytes_of(const tvr_str* s) { return reinterpret_cast<const uint8_t*>(s->data); }

}  // namespace

extern "C" {

uint32_t tvr_to_uint32(double x) {
  if (!std::isfinite(x)) return 0;
  double t = std::trunc(x);
  // Within (-2^32, 2^32) the reduction below is the identity; skip the fma.
  if (t >= 0 && t < kTwo32) return static_cast<uint32_t>(t);
  if (t < 0 && t > -kTwo32) return static_cast<uint32_t>(t + kTwo32);
  double r = std::fma(-kTwo32, std::trunc(t / kTwo32), t);
  if (r < 0) r += kTwo32;
  return static_cast<uint32_t>(r);
}

int32_t tvr_f64_digits(char* digits, int32_t* point, double x) {
  uint64_t bits;
  memcpy(&bits, &x, sizeof bits);
  int biased = int((bits >> 52) & 0x7FF);
  uint64_t frac = bits & ((uint64_t(1) << 52) - 1);
  int32_t n;
  int32_t e = 0;
  if (biased >= 1023 && biased <= 1075 &&
      (frac & ((uint64_t(1) << (1075 - biased)) - 1)) == 0) {
    // An integer below 2^53: plain division, trailing zeros into e.
    uint64_t m = uint64_t(x);
    while (m % 10 == 0) {
      m /= 10;
      e++;
    }
    char tmp[20];
    n = 0;
    while (m != 0) {
      tmp[n++] = char('0' + m % 10);
      m /= 10;
    }
    for (int32_t k = 0; k < n; k++) digits[k] = tmp[n - 1 - k];
  } else {
    // Shortest round-trip digits, scientific form "d[.ddd]e±XX".
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    const char* p = buf;
    n = 0;
    while (p < r.ptr && *p != 'e') {
      if (*p != '.') digits[n++] = *p;
      p++;
    }
    int32_t exp10 = 0;
    if (p < r.ptr) {
      p++;
      bool neg = *p == '-';
      if (*p == '-' || *p == '+') p++;
      std::from_chars(p, r.ptr, exp10);
      if (neg) exp10 = -exp10;
    }
    while (n > 1 && digits[n - 1] == '0') {  // never expected; keeps n minimal
      n--;
    }
    e = exp10 - (n - 1);
  }
  digits[n] = '\0';
  *point = n + e;
  return n;
}

uint64_t tvr_f64_to_str(char* dest, double x) {
  char* o = dest;
  if (std::isnan(x)) {
    memcpy(dest, "NaN", 4);
    return 3;
  }
  if (x == 0) {
    memcpy(dest, "0", 2);
    return 1;
  }
  if (std::isinf(x)) {
    if (x > 0) {
      memcpy(dest, "Infinity", 9);
      return 8;
    }
    memcpy(dest, "-Infinity", 10);
    return 9;
  }
  if (x < 0) {
    *o++ = '-';
    x = -x;
  }
  char d[18];
  int32_t k;
  int32_t n = tvr_f64_digits(d, &k, x);
  if (n <= k && k <= 21) {
    memcpy(o, d, size_t(n));
    o += n;
    for (int32_t i = n; i < k; i++) *o++ = '0';
  } else if (0 < k && k <= 21) {
    memcpy(o, d, size_t(k));
    o += k;
    *o++ = '.';
    memcpy(o, d + k, size_t(n - k));
    o += n - k;
  } else if (-6 < k && k <= 0) {
    *o++ = '0';
    *o++ = '.';
    for (int32_t i = 0; i < -k; i++) *o++ = '0';
    memcpy(o, d, size_t(n));
    o += n;
  } else {
    *o++ = d[0];
    if (n > 1) {
      *o++ = '.';
      memcpy(o, d + 1, size_t(n - 1));
      o += n - 1;
    }
    *o++ = 'e';
    *o++ = k >= 1 ? '+' : '-';
    int32_t ex = k - 1 < 0 ? 1 - k : k - 1;
    auto r = std::to_chars(o, o + 8, ex);
    o = r.ptr;
  }
  *o = '\0';
  return uint64_t(o - dest);
}

tvr_str* tvr_f64_to_tvrstr(double x) {
  char buf[32];
  uint64_t len = tvr_f64_to_str(buf, x);
  return tvr_str_new(buf, len);
}

tvr_str* tvr_bool_to_tvrstr(bool b) {
  return b ? TVR_LIT(tvr_lit_true) : TVR_LIT(tvr_lit_false);
}

double tvr_digits_to_double(const char* digits, size_t count, uint32_t radix) {
  const uint8_t* d = reinterpret_cast<const uint8_t*>(digits);
  bool exact = radix == 10 || radix == 2 || radix == 4 || radix == 8 || radix == 16 || radix == 32;
  if (exact) {
    uint64_t acc = 0;
    for (size_t i = 0; i < count; i++) {
      uint32_t v = digit_value(d[i]);
      if (acc > (UINT64_MAX - v) / radix) return digits_big(acc, d + i, count - i, count, radix);
      acc = acc * radix + v;
    }
    return double(acc);
  }
  // Groups of digits whose multiplier radix^k stays at most 119304647
  // (2^32 / 36), folded in with one fused multiply-add each.
  const uint32_t kMaxMultiplier = 0xFFFFFFFFu / 36;
  double x = 0;
  size_t i = 0;
  while (i < count) {
    uint32_t y = 1, z = 0;
    while (i < count) {
      uint32_t m = y * radix;
      if (m > kMaxMultiplier) break;
      z = z * radix + digit_value(d[i]);
      y = m;
      i++;
    }
    x = std::fma(x, double(y), double(z));
  }
  return x;
}

double tvr_parse_int(const tvr_str* text, double radix) {
  int32_t r = to_int32(radix);
  const uint8_t* s = bytes_of(text);
  size_t end = size_t(text->len);
  size_t i = skip_ws_forward(s, 0, end);
  double sign = 1;
  if (i < end && (s[i] == '-' || s[i] == '+')) {
    if (s[i] == '-') sign = -1;
    i++;
  }
  uint32_t base;
  if (r == 0) {
    base = 10;
  } else if (r < 2 || r > 36) {
    return NAN;
  } else {
    base = uint32_t(r);
  }
  if ((r == 0 || r == 16) && end - i >= 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    i += 2;
    base = 16;
  }
  size_t run = i;
  while (run < end && digit_value(s[run]) < base) run++;
  if (run == i) return NAN;
  while (i < run && s[i] == '0') i++;
  if (i == run) return sign < 0 ? -0.0 : 0.0;
  return sign * tvr_digits_to_double(reinterpret_cast<const char*>(s + i), run - i, base);
}

double tvr_parse_float(const tvr_str* text) {
  const uint8_t* s = bytes_of(text);
  size_t end = size_t(text->len);
  size_t i = skip_ws_forward(s, 0, end);
  size_t lit = i;
  bool neg = false;
  if (i < end && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    i++;
  }
  if (end - i >= 8 && memcmp(s + i, "Infinity", 8) == 0) return neg ? -HUGE_VAL : HUGE_VAL;
  size_t n = scan_decimal(s, i, end);
  if (n == 0) return NAN;
  return decimal_to_double(reinterpret_cast<const char*>(s + lit), i + n - lit);
}

double tvr_string_to_number(const tvr_str* text) {
  const uint8_t* s = bytes_of(text);
  size_t start = skip_ws_forward(s, 0, size_t(text->len));
  size_t end = skip_ws_backward(s, start, size_t(text->len));
  if (start == end) return 0.0;
  size_t len = end - start;
  const uint8_t* t = s + start;

  if (len >= 2 && t[0] == '0') {
    uint32_t base = 0;
    switch (t[1]) {
      case 'x': case 'X': base = 16; break;
      case 'o': case 'O': base = 8; break;
      case 'b': case 'B': base = 2; break;
      default: break;
    }
    if (base != 0) {
      if (len == 2) return NAN;
      for (size_t k = 2; k < len; k++) {
        if (digit_value(t[k]) >= base) return NAN;
      }
      size_t k = 2;
      while (k < len && t[k] == '0') k++;
      if (k == len) return 0.0;
      return tvr_digits_to_double(reinterpret_cast<const char*>(t + k), len - k, base);
    }
  }

  size_t i = 0;
  bool neg = false;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    i = 1;
  }
  if (len - i == 8 && memcmp(t + i, "Infinity", 8) == 0) return neg ? -HUGE_VAL : HUGE_VAL;
  // An "e" without exponent digits is left over as trailing text: NaN.
  size_t n = scan_decimal(t, i, len);
  if (n == 0 || i + n != len) return NAN;
  return decimal_to_double(reinterpret_cast<const char*>(t), len);
}

}  // extern "C"
