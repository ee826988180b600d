// Math, bitwise operators and Number methods with ECMA-262 semantics.
//
// Transcendental functions go through tvr_libm.h. The special cases that
// ECMAScript fixes and that a C libm may answer differently (pow with a NaN
// exponent of zero, the inverse hyperbolics at their edges, min/max on signed
// zeros) are decided here before the library is called.
#include "tvr_math.h"

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "tvr_bytes.h"
#include "tvr_error.h"
#include "tvr_libm.h"
#include "tvr_num.h"

namespace {

constexpr double kLn2 = 0.6931471805599453;
constexpr double kMaxSafe = 9007199254740991.0;

inline uint64_t bits_of(double x) { return std::bit_cast<uint64_t>(x); }
inline double from_bits(uint64_t b) { return std::bit_cast<double>(b); }
inline uint32_t high_word(double x) { return static_cast<uint32_t>(bits_of(x) >> 32); }

inline int32_t to_int32(double x) { return static_cast<int32_t>(tvr_to_uint32(x)); }

tvr_str* new_text(const char* text, size_t len) { return tvr_str_new(text, len); }
tvr_str* new_text(const char* text) { return tvr_str_new(text, std::strlen(text)); }

// ---- Exact big integers for toFixed --------------------------------------
//
// |x| < 1e21 (below 2^70) times at most 10^100 (below 2^333) fits in well
// under 512 bits, so a fixed array of limbs on the stack does.

constexpr int kLimbs = 20;

struct BigInt {
  uint32_t limb[kLimbs] = {};  // little-endian
  int n = 0;                   // limbs in use (no leading zero limbs)

  void set_u64(uint64_t v) {
    n = 0;
    while (v != 0) {
      limb[n++] = static_cast<uint32_t>(v);
      v >>= 32;
    }
  }
  bool is_zero() const { return n == 0; }
  void trim() {
    while (n > 0 && limb[n - 1] == 0) --n;
  }
  void mul_small(uint32_t k) {
    uint64_t carry = 0;
    for (int i = 0; i < n; ++i) {
      const uint64_t p = static_cast<uint64_t>(limb[i]) * k + carry;
      limb[i] = static_cast<uint32_t>(p);
      carry = p >> 32;
    }
    if (carry != 0) limb[n++] = static_cast<uint32_t>(carry);
  }
  void add_one() {
    for (int i = 0; i < n; ++i) {
      if (++limb[i] != 0) return;
    }
    limb[n++] = 1;
  }
  int bit_length() const {
    if (n == 0) return 0;
    return 32 * (n - 1) + (32 - std::countl_zero(limb[n - 1]));
  }
  bool bit(int i) const {
    if (i < 0 || i >= 32 * n) return false;
    return ((limb[i / 32] >> (i % 32)) & 1u) != 0;
  }
  void shl(int s) {
    if (n == 0 || s == 0) return;
    const int words = s / 32, b = s % 32;
    int m = n + words + 1;
    for (int i = m - 1; i >= 0; --i) {
      const int src = i - words;
      uint32_t hi = (src >= 0 && src < n) ? limb[src] : 0;
      uint32_t lo = (src - 1 >= 0 && src - 1 < n) ? limb[src - 1] : 0;
      limb[i] = b == 0 ? hi : ((hi << b) | (lo >> (32 - b)));
    }
    n = m;
    trim();
  }
  void shr(int s) {
    if (s >= bit_length()) {
      n = 0;
      return;
    }
    const int words = s / 32, b = s % 32;
    for (int i = 0; i < n - words; ++i) {
      uint32_t lo = limb[i + words];
      uint32_t hi = (i + words + 1 < n) ? limb[i + words + 1] : 0;
      limb[i] = b == 0 ? lo : ((lo >> b) | (hi << (32 - b)));
    }
    n -= words;
    trim();
  }
  // Divides by d in place and returns the remainder.
  uint32_t div_small(uint32_t d) {
    uint64_t rem = 0;
    for (int i = n - 1; i >= 0; --i) {
      const uint64_t cur = (rem << 32) | limb[i];
      limb[i] = static_cast<uint32_t>(cur / d);
      rem = cur % d;
    }
    trim();
    return static_cast<uint32_t>(rem);
  }
};

// Decimal digits of v (at least "0"), most significant first, into out;
// returns the count. Works in chunks of nine digits.
size_t big_to_decimal(BigInt v, char* out) {
  if (v.is_zero()) {
    out[0] = '0';
    return 1;
  }
  uint32_t chunks[64];
  int nc = 0;
  while (!v.is_zero()) chunks[nc++] = v.div_small(1000000000u);
  size_t at = 0;
  char tmp[16];
  for (int i = nc - 1; i >= 0; --i) {
    int len = 0;
    uint32_t c = chunks[i];
    do {
      tmp[len++] = static_cast<char>('0' + c % 10);
      c /= 10;
    } while (c != 0);
    if (i != nc - 1) {
      while (len < 9) tmp[len++] = '0';
    }
    while (len > 0) out[at++] = tmp[--len];
  }
  return at;
}

// m and q with |x| = m * 2^q (x finite).
void decompose(double x, uint64_t* m, int* q) {
  const uint64_t b = bits_of(x) & 0x7FFFFFFFFFFFFFFFull;
  const int e = static_cast<int>(b >> 52);
  const uint64_t frac = b & 0xFFFFFFFFFFFFFull;
  if (e == 0) {
    *m = frac;
    *q = -1074;
  } else {
    *m = frac | (1ull << 52);
    *q = e - 1075;
  }
}

// The integer nearest to |x| * 10^d, ties rounded up, exactly.
BigInt scaled_nearest(double x, int d) {
  uint64_t m;
  int q;
  decompose(x, &m, &q);
  BigInt v;
  v.set_u64(m);
  for (int i = 0; i < d; ++i) v.mul_small(5);
  const int s = q + d;
  if (s >= 0) {
    v.shl(s);
  } else {
    const bool round_up = v.bit(-s - 1);
    v.shr(-s);
    if (round_up) v.add_one();
  }
  return v;
}

// Text of a non-negative integer held exactly in a double.
size_t integer_decimal(double n, char* out) {
  uint64_t m;
  int q;
  decompose(n, &m, &q);
  BigInt v;
  v.set_u64(m);
  if (q >= 0) v.shl(q); else v.shr(-q);
  return big_to_decimal(v, out);
}

// Writes v in decimal without leading zeros; returns the count.
size_t write_uint(char* out, uint32_t v) {
  char tmp[12];
  int len = 0;
  do {
    tmp[len++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  size_t at = 0;
  while (len > 0) out[at++] = tmp[--len];
  return at;
}

// ---- Sleeping -------------------------------------------------------------

void sleep_for(time_t secs, long nsec) {
  timespec req{secs, nsec};
  timespec rem{};
  while (nanosleep(&req, &rem) == -1 && errno == EINTR) req = rem;
}

// Sleeps t milliseconds (t > 0, possibly infinite). Long waits go in chunks
// so that no out-of-range value is ever converted to time_t; an infinite
// wait never ends.
void sleep_ms(double t) {
  constexpr double kChunkSecs = 1073741824.0;  // about 34 years
  double secs = std::trunc(t / 1000.0);
  long nsec = 0;
  if (std::isfinite(t)) {
    double rest_ns = std::fmod(t, 1000.0) * 1000000.0;
    nsec = static_cast<long>(rest_ns);
    if (nsec < 0) nsec = 0;
    if (nsec > 999999999) nsec = 999999999;
  }
  while (secs > kChunkSecs) {
    sleep_for(static_cast<time_t>(kChunkSecs), 0);
    secs -= kChunkSecs;  // stays put for an infinite (or astronomically long) wait
  }
  sleep_for(static_cast<time_t>(secs), nsec);
}

}  // namespace

extern "C" {

// ---- Math -------------------------------------------------------------------

double tvr_math_sin(double x) { return tvr_libm_sin(x); }
double tvr_math_cos(double x) { return tvr_libm_cos(x); }
double tvr_math_tan(double x) { return tvr_libm_tan(x); }
double tvr_math_asin(double x) { return tvr_libm_asin(x); }
double tvr_math_acos(double x) { return tvr_libm_acos(x); }
double tvr_math_atan(double x) { return tvr_libm_atan(x); }
double tvr_math_atan2(double y, double x) { return tvr_libm_atan2(y, x); }
double tvr_math_sinh(double x) { return tvr_libm_sinh(x); }
double tvr_math_cosh(double x) { return tvr_libm_cosh(x); }

double tvr_math_tanh(double x) {
  const uint32_t jx = high_word(x);
  const uint32_t ix = jx & 0x7FFFFFFFu;
  const bool negative = (jx & 0x80000000u) != 0;
  if (ix >= 0x7FF00000u) {  // NaN or an infinity
    return negative ? 1.0 / x - 1.0 : 1.0 / x + 1.0;
  }
  double z;
  if (ix < 0x40360000u) {        // |x| < 22
    if (ix < 0x3E300000u) return x;  // |x| < 2^-28: tanh(x) rounds to x
    if (ix >= 0x3FF00000u) {     // |x| >= 1
      const double t = tvr_libm_expm1(2.0 * std::fabs(x));
      z = 1.0 - 2.0 / (t + 2.0);
    } else {
      const double t = tvr_libm_expm1(-2.0 * std::fabs(x));
      z = -t / (t + 2.0);
    }
  } else {
    z = 1.0;  // |x| >= 22 rounds to +-1
  }
  return negative ? -z : z;
}

double tvr_math_asinh(double x) {
  if (std::isnan(x) || x == 0.0 || std::isinf(x)) return x;
  const double a = std::fabs(x);
  double r;
  if (a > 1e154) {
    r = tvr_libm_log(a) + kLn2;
  } else {
    r = tvr_libm_log1p(a + a * a / (std::sqrt(a * a + 1.0) + 1.0));
  }
  return std::copysign(r, x);
}

double tvr_math_acosh(double x) {
  if (std::isnan(x) || x < 1.0) return std::nan("");
  if (std::isinf(x)) return x;
  if (x == 1.0) return 0.0;
  if (x > 1e154) return tvr_libm_log(x) + kLn2;
  // acosh(1 + t) = log1p(t + sqrt(2t + t^2)). t = x - 1 is exact near 1,
  // where it matters; no series shortcut, whose dropped terms cost up to
  // millions of ulps just above 1.
  const double t = x - 1.0;
  return tvr_libm_log1p(t + std::sqrt(2.0 * t + t * t));
}

double tvr_math_atanh(double x) {
  if (std::isnan(x) || x == 0.0) return x;
  if (x == 1.0) return HUGE_VAL;
  if (x == -1.0) return -HUGE_VAL;
  const double a = std::fabs(x);
  if (a > 1.0) return std::nan("");
  return std::copysign(0.5 * tvr_libm_log1p(2.0 * a / (1.0 - a)), x);
}

double tvr_math_cbrt(double x) {
  // Bit-level first estimate to about 5 bits, a polynomial step to 23 bits,
  // rounding to 23 bits away from zero, one Newton step to 53 bits.
  constexpr uint32_t B1 = 715094163;  // (1023 - 1023/3 - 0.03306235651) * 2^20
  constexpr uint32_t B2 = 696219795;  // (1023 - 1023/3 - 54/3 - 0.03306235651) * 2^20
  constexpr double P0 = 1.87595182427177009643;
  constexpr double P1 = -1.88497979543377169875;
  constexpr double P2 = 1.621429720105354466140;
  constexpr double P3 = -0.758397934778766047437;
  constexpr double P4 = 0.145996192886612446982;

  const uint64_t xb = bits_of(x);
  uint32_t hx = static_cast<uint32_t>(xb >> 32);
  const uint32_t low = static_cast<uint32_t>(xb);
  const uint32_t sign = hx & 0x80000000u;
  hx ^= sign;
  if (hx >= 0x7FF00000u) return x + x;  // NaN and infinities
  double t;
  if (hx < 0x00100000u) {  // zero or subnormal
    if ((hx | low) == 0) return x;
    t = from_bits(static_cast<uint64_t>(0x43500000u) << 32);  // 2^54
    t *= x;
    const uint32_t high = high_word(t);
    t = from_bits(static_cast<uint64_t>(sign | ((high & 0x7FFFFFFFu) / 3 + B2)) << 32);
  } else {
    t = from_bits(static_cast<uint64_t>(sign | (hx / 3 + B1)) << 32);
  }

  double r = (t * t) * (t / x);
  t = t * ((P0 + r * (P1 + r * P2)) + ((r * r) * r) * (P3 + r * P4));

  t = from_bits((bits_of(t) + 0x80000000ull) & 0xFFFFFFFFC0000000ull);

  const double s = t * t;
  r = x / s;
  const double w = t + t;
  r = (r - t) / (w + r);
  return t + t * r;
}

double tvr_math_exp(double x) { return tvr_libm_exp(x); }
double tvr_math_expm1(double x) { return tvr_libm_expm1(x); }
double tvr_math_log(double x) { return tvr_libm_log(x); }
double tvr_math_log1p(double x) { return tvr_libm_log1p(x); }
double tvr_math_log2(double x) { return tvr_libm_log2(x); }
double tvr_math_log10(double x) { return tvr_libm_log10(x); }

double tvr_math_pow(double x, double y) {
  if (y == 0.0) return 1.0;
  if (std::isnan(x) || std::isnan(y)) return std::nan("");
  // C answers 1 here; ECMAScript answers NaN.
  if (std::isinf(y) && (x == 1.0 || x == -1.0)) return std::nan("");
  return tvr_libm_pow(x, y);
}

double tvr_math_imul(double a, double b) {
  const uint32_t p = tvr_to_uint32(a) * tvr_to_uint32(b);
  return static_cast<double>(static_cast<int32_t>(p));
}

double tvr_math_min(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::nan("");
  if (a == 0.0 && b == 0.0) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}

double tvr_math_max(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::nan("");
  if (a == 0.0 && b == 0.0) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}

double tvr_math_round(double x) {
  if (std::isnan(x) || x == 0.0 || std::isinf(x)) return x;
  const double f = std::floor(x);
  const double r = (x - f < 0.5) ? f : f + 1.0;
  if (r == 0.0 && x < 0.0) return -0.0;
  return r;
}

double tvr_math_random(void) {
  uint64_t v = 0;
  arc4random_buf(&v, sizeof v);
  return static_cast<double>(v >> 11) * 0x1p-53;
}

// ---- Bitwise operators --------------------------------------------------------

double tvr_bit_and(double a, double b) {
  return static_cast<int32_t>(tvr_to_uint32(a) & tvr_to_uint32(b));
}
double tvr_bit_or(double a, double b) {
  return static_cast<int32_t>(tvr_to_uint32(a) | tvr_to_uint32(b));
}
double tvr_bit_xor(double a, double b) {
  return static_cast<int32_t>(tvr_to_uint32(a) ^ tvr_to_uint32(b));
}
double tvr_bit_shl(double a, double b) {
  return static_cast<int32_t>(tvr_to_uint32(a) << (tvr_to_uint32(b) & 31u));
}
double tvr_bit_shr(double a, double b) {
  return static_cast<int32_t>(tvr_to_uint32(a)) >> (tvr_to_uint32(b) & 31u);
}
double tvr_bit_ushr(double a, double b) {
  return static_cast<double>(tvr_to_uint32(a) >> (tvr_to_uint32(b) & 31u));
}
double tvr_bit_not(double a) { return static_cast<double>(~to_int32(a)); }

// ---- Number predicates ----------------------------------------------------------

int32_t tvr_num_is_finite(double x) { return std::isfinite(x) ? 1 : 0; }
int32_t tvr_num_is_nan(double x) { return std::isnan(x) ? 1 : 0; }
int32_t tvr_num_is_integer(double x) { return (std::isfinite(x) && x == std::trunc(x)) ? 1 : 0; }
int32_t tvr_num_is_safe_integer(double x) {
  return (tvr_num_is_integer(x) && std::fabs(x) <= kMaxSafe) ? 1 : 0;
}
int32_t tvr_num_same_value(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return 1;
  if (a == 0.0 && b == 0.0) return std::signbit(a) == std::signbit(b) ? 1 : 0;
  return a == b ? 1 : 0;
}

// ---- Number to text -------------------------------------------------------------

tvr_str* tvr_num_to_exponential(double x) {
  if (std::isnan(x)) return new_text("NaN");
  if (std::isinf(x)) return new_text(x > 0 ? "Infinity" : "-Infinity");
  if (x == 0.0) return new_text("0e+0");
  // The shortest digits that read back to x, written d.ddd e±k.
  char digits[24];
  int32_t point = 0;
  const int32_t n = tvr_f64_digits(digits, &point, std::fabs(x));
  char out[48];
  size_t at = 0;
  if (x < 0) out[at++] = '-';
  out[at++] = digits[0];
  if (n > 1) {
    out[at++] = '.';
    std::memcpy(out + at, digits + 1, static_cast<size_t>(n - 1));
    at += static_cast<size_t>(n - 1);
  }
  const int32_t e = point - 1;
  out[at++] = 'e';
  out[at++] = e < 0 ? '-' : '+';
  at += write_uint(out + at, static_cast<uint32_t>(e < 0 ? -e : e));
  return new_text(out, at);
}

tvr_str* tvr_num_to_fixed0(double x) {
  if (std::isnan(x)) return new_text("NaN");
  const double a = std::fabs(x);
  if (a >= 1e21) return tvr_f64_to_tvrstr(x);
  const double f = std::floor(a);
  const double n = (a - f >= 0.5) ? f + 1.0 : f;
  char out[32];
  size_t at = 0;
  if (x < 0) out[at++] = '-';
  at += integer_decimal(n, out + at);
  return new_text(out, at);
}

tvr_str* tvr_num_to_fixed(double x, double digits) {
  const double dd = std::isnan(digits) ? 0.0 : std::trunc(digits);
  if (dd < 0.0 || dd > 100.0) {
    static const char kMsg[] = "toFixed() digits argument must be between 0 and 100";
    tvr_throw_error_msg(TVR_ERR_RANGE, kMsg, sizeof kMsg - 1);
    return nullptr;
  }
  if (!std::isfinite(x) || std::fabs(x) >= 1e21) return tvr_f64_to_tvrstr(x);
  const int d = static_cast<int>(dd);

  char num[160];
  size_t len = big_to_decimal(scaled_nearest(x, d), num);

  // Pad with leading zeros to at least d + 1 digits, then put the point
  // before the last d.
  char padded[200];
  size_t plen = 0;
  for (size_t i = len; i < static_cast<size_t>(d) + 1; ++i) padded[plen++] = '0';
  std::memcpy(padded + plen, num, len);
  plen += len;
  const size_t int_digits = plen - static_cast<size_t>(d);

  char out[208];
  size_t at = 0;
  if (x < 0) out[at++] = '-';
  std::memcpy(out + at, padded, int_digits);
  at += int_digits;
  if (d > 0) {
    out[at++] = '.';
    std::memcpy(out + at, padded + int_digits, static_cast<size_t>(d));
    at += static_cast<size_t>(d);
  }
  return new_text(out, at);
}

tvr_str* tvr_intl_num_format_en_us(double x) {
  if (std::isnan(x)) return new_text("NaN");
  if (std::isinf(x)) return new_text(x > 0 ? "\xE2\x88\x9E" : "-\xE2\x88\x9E");
  if (x == 0.0) return new_text(std::signbit(x) ? "-0" : "0");
  const bool negative = x < 0;

  char d[24];
  int32_t k = 0;
  int32_t n = tvr_f64_digits(d, &k, std::fabs(x));

  // At most three fraction digits, rounded half up on the shortest digits.
  bool rounded_up = false;
  if (k >= -3 && n > k + 3) {
    const int32_t keep = k + 3;  // digits before position k + 3
    if (d[keep] >= '5') {
      rounded_up = true;
      int32_t i = keep - 1;
      while (i >= 0 && d[i] == '9') --i;
      if (i < 0) {
        // Carry through every kept digit (or no digit kept at all, k = -3).
        d[0] = '1';
        n = 1;
        k += 1;
      } else {
        d[i] = static_cast<char>(d[i] + 1);
        n = i + 1;
      }
    } else {
      n = keep;
    }
  }
  if (k < -3 || (k == -3 && !rounded_up)) return new_text(negative ? "-0" : "0");

  // Up to 309 integer digits, 102 group commas, the sign and four fraction
  // characters.
  char out[448];
  size_t at = 0;
  if (negative) out[at++] = '-';
  if (k <= 0) {
    out[at++] = '0';
  } else {
    for (int32_t i = 0; i < k; ++i) {
      if (i > 0 && (k - i) % 3 == 0) out[at++] = ',';
      out[at++] = i < n ? d[i] : '0';
    }
  }
  char frac[3];
  int flen = 0;
  for (int32_t p = k; p < k + 3; ++p) {
    frac[flen++] = (p >= 0 && p < n) ? d[p] : '0';
  }
  while (flen > 0 && frac[flen - 1] == '0') --flen;
  if (flen > 0) {
    out[at++] = '.';
    for (int i = 0; i < flen; ++i) out[at++] = frac[i];
  }
  return new_text(out, at);
}

// ---- Waiting --------------------------------------------------------------------

tvr_str* tvr_atomics_wait(tvr_bytes* array, double index, double value, double timeout_ms) {
  const double element = tvr_bytes_get(array, index);
  const double v = static_cast<double>(to_int32(value));
  if (element != v) return new_text("not-equal");
  const double t = timeout_ms >= 0.0 ? timeout_ms : 0.0;  // NaN counts as 0
  if (t > 0.0) sleep_ms(t);
  return new_text("timed-out");
}

}  // extern "C"
