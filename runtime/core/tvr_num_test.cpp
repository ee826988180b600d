#include "tvr_num.h"

#include <gtest/gtest.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tvr_alloc.h"
#include "tvr_str.h"

namespace {

#include "tvr_num_cases.inc"

double from_bits(unsigned long long b) {
  double x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

// Same value, NaN equal to NaN, and +0 told apart from -0.
bool same(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b && std::signbit(a) == std::signbit(b);
}

std::string show(double x) {
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, x);
  return std::string(buf, r.ptr);
}

// Printable form of a test text, so a failing case can be read.
std::string quote(const char* s, size_t len) {
  std::string out = "'";
  for (size_t i = 0; i < len; i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out + "'";
}

// A string block sized exactly to its text, so the sanitizer sees any read
// past the end.
struct Text {
  tvr_str* s;
  Text(const char* bytes, size_t len) : s(tvr_str_new(bytes, len)) {}
  explicit Text(const std::string& t) : Text(t.data(), t.size()) {}
  ~Text() { tvr_str_release(s); }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
};

double parse_int(const std::string& t, double radix) { return tvr_parse_int(Text(t).s, radix); }
double parse_float(const std::string& t) { return tvr_parse_float(Text(t).s); }
double to_number(const std::string& t) { return tvr_string_to_number(Text(t).s); }

// Failures of a large table are reported one by one, but only the first few.
constexpr int kMaxReported = 20;

TEST(NumToStr, MatchesEngineForTableOfDoubles) {
  int failures = 0;
  for (const auto& c : kNumToStr) {
    double x = from_bits(c.bits);
    char buf[64];
    std::memset(buf, 0x7F, sizeof buf);
    uint64_t len = tvr_f64_to_str(buf, x);
    bool ok = len < 32 && len == std::strlen(c.text) && std::memcmp(buf, c.text, len + 1) == 0;
    for (size_t i = len + 1; ok && i < sizeof buf; i++) ok = buf[i] == 0x7F;  // nothing beyond the NUL
    if (!ok && ++failures <= kMaxReported) {
      ADD_FAILURE() << "bits " << std::hex << c.bits << ": got '" << std::string(buf, len < 64 ? len : 0)
                    << "' (len " << std::dec << len << "), expected '" << c.text << "'";
    }
    uint32_t u = tvr_to_uint32(x);
    if (u != c.uint32 && ++failures <= kMaxReported) {
      ADD_FAILURE() << "ToUint32(" << show(x) << ") = " << u << ", expected " << c.uint32;
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(NumToStr, TvrStrHoldsTheTextInAnExactBlock) {
  struct {
    double x;
    const char* text;
  } cases[] = {{-1.5e-7, "-1.5e-7"}, {0.0, "0"}, {-1.7976931348623157e308, "-1.7976931348623157e+308"},
               {NAN, "NaN"}, {-INFINITY, "-Infinity"}};
  for (const auto& c : cases) {
    tvr_str* s = tvr_f64_to_tvrstr(c.x);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->rc, 1);
    EXPECT_EQ(s->len, std::strlen(c.text));
    EXPECT_EQ(s->cap, s->len);
    EXPECT_STREQ(s->data, c.text);
    tvr_str_release(s);
  }
  EXPECT_EQ(tvr_bool_to_tvrstr(true), TVR_LIT(tvr_lit_true));
  EXPECT_EQ(tvr_bool_to_tvrstr(false), TVR_LIT(tvr_lit_false));
  EXPECT_EQ(tvr_bool_to_tvrstr(true)->rc, TVR_IMMORTAL);
}

TEST(NumF64Digits, GivesShortestDigitsAndPointPosition) {
  struct {
    double x;
    const char* digits;
    int32_t point;
  } cases[] = {
      {1200, "12", 4},                          // integer path: trailing zeros leave the digits
      {1, "1", 1},
      {9007199254740991, "9007199254740991", 16},  // 2^53 - 1, last integer of the plain path
      {9007199254740992, "9007199254740992", 16},  // 2^53 goes through the shortest search
      {1e23, "1", 24},
      {0.1, "1", 0},
      {123.456, "123456", 3},
      {5e-324, "5", -323},
      {2.2250738585072014e-308, "22250738585072014", -307},
      {1.7976931348623157e308, "17976931348623157", 309},
      {2251799813685248.5, "22517998136852485", 16},  // 2^51 + 0.5: not an integer
  };
  for (const auto& c : cases) {
    char d[18];
    std::memset(d, 'x', sizeof d);
    int32_t point = 12345;
    int32_t n = tvr_f64_digits(d, &point, c.x);
    EXPECT_STREQ(d, c.digits) << show(c.x);
    EXPECT_EQ(n, static_cast<int32_t>(std::strlen(c.digits))) << show(c.x);
    EXPECT_EQ(point, c.point) << show(c.x);
  }
}

TEST(NumToUint32, ReducesModulo2To32) {
  struct {
    double x;
    uint32_t want;
  } cases[] = {{-1, 4294967295u},        {4294967296.5, 0},      {NAN, 0},
               {INFINITY, 0},            {-INFINITY, 0},         {-0.0, 0},
               {-0.9, 0},                {4294967295.9, 4294967295u}, {-4294967297.0, 4294967295u},
               {1e300, 0},               {18446744073709551616.0 + 4096 * 3, 12288},
               {-2147483648.5, 2147483648u}};
  for (const auto& c : cases) EXPECT_EQ(tvr_to_uint32(c.x), c.want) << show(c.x);
}

TEST(NumParseInt, MatchesEngineForAllRadixes) {
  int failures = 0;
  for (const auto& c : kParseInt) {
    double radix = from_bits(c.radix_bits);
    double got = tvr_parse_int(Text(c.text, c.len).s, radix);
    double want = from_bits(c.bits);
    if (!same(got, want) && ++failures <= kMaxReported) {
      ADD_FAILURE() << "parseInt(" << quote(c.text, c.len) << ", " << show(radix) << ") = " << show(got)
                    << ", expected " << show(want);
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(NumParseFloatAndNumber, MatchEngineIncludingEveryWhitespace) {
  int failures = 0;
  for (const auto& c : kTextToNumber) {
    Text t(c.text, c.len);
    double pf = tvr_parse_float(t.s);
    if (!same(pf, from_bits(c.parse_float_bits)) && ++failures <= kMaxReported) {
      ADD_FAILURE() << "parseFloat(" << quote(c.text, c.len) << ") = " << show(pf) << ", expected "
                    << show(from_bits(c.parse_float_bits));
    }
    double num = tvr_string_to_number(t.s);
    if (!same(num, from_bits(c.number_bits)) && ++failures <= kMaxReported) {
      ADD_FAILURE() << "Number(" << quote(c.text, c.len) << ") = " << show(num) << ", expected "
                    << show(from_bits(c.number_bits));
    }
  }
  EXPECT_EQ(failures, 0);
}

// Byte sequences that are not valid UTF-8 (which no engine string can hold):
// decoding must stay inside the text and never take them for whitespace.
TEST(NumTextToNumber, BrokenUtf8IsNeverWhitespaceAndNeverReadPastTheEnd) {
  struct {
    std::string text;
    double number, parse_float, parse_int;
  } cases[] = {
      {"\xE3\x80\x80" "7", 7, 7, 7},         // U+3000, whole
      {"7\xE3\x80\x80", 7, 7, 7},
      {"7\xE3\x80", NAN, 7, 7},              // U+3000 cut short at the end
      {"\xE3\x80", NAN, NAN, NAN},
      {"\xE2\x80", NAN, NAN, NAN},
      {"\xE1", NAN, NAN, NAN},
      {"7\x80\x80\x80\x80", NAN, 7, 7},      // continuation bytes with no lead
      {"\x80" "7", NAN, NAN, NAN},
      {"\xF0\x80\x80", NAN, NAN, NAN},
      {"\xC2\xA0" "1\xC2\xA0", 1, 1, 1},     // U+00A0 on both sides
      {"1\xC2", NAN, 1, 1},
  };
  for (const auto& c : cases) {
    std::string q = quote(c.text.data(), c.text.size());
    EXPECT_TRUE(same(to_number(c.text), c.number)) << q;
    EXPECT_TRUE(same(parse_float(c.text), c.parse_float)) << q;
    EXPECT_TRUE(same(parse_int(c.text, 0), c.parse_int)) << q;
  }
}

TEST(NumDigitsToDouble, RoundsExactlyPast64Bits) {
  // 2^64 + 2^12: the first value past 64 bits whose conversion needs the
  // sticky bits. Then a tie that rounds to even, and one that rounds up.
  struct {
    std::string digits;
    uint32_t radix;
    double want;
  } cases[] = {
      {"18446744073709555712", 10, 18446744073709555712.0},
      {"18446744073709553664", 10, 18446744073709551616.0},  // 2^64 + 2^11: tie, down to even
      {"18446744073709553665", 10, 18446744073709555712.0},  // just above the tie
      {"18446744073709557760", 10, 18446744073709559808.0},  // 2^64 + 3*2^11: tie, up to even
      {"1" + std::string(64, '0') + "1", 2, 18446744073709551616.0 * 2},
      {std::string(53, '1') + "1", 2, 18014398509481984.0},   // 54 ones: mantissa rounds up to 2^53
      {"1" + std::string(300, '0'), 10, 1e300},
      {std::string(400, '9'), 10, INFINITY},
      {std::string(2000, 'f'), 16, INFINITY},
      {std::string(1024, '1'), 2, INFINITY},
      {std::string(1023, '1') + "0", 2, INFINITY},                  // 2^1024 - 2 rounds up past the top
      {std::string(53, '1') + std::string(971, '0'), 2, 0x1.fffffffffffffp1023},  // exactly the largest double
      {std::string(54, '1') + std::string(970, '0'), 2, INFINITY},  // one more 1 rounds past it
      {"zz", 36, 1295},
      {"120", 3, 15},
      {"", 10, 0},
  };
  for (const auto& c : cases) {
    double got = tvr_digits_to_double(c.digits.data(), c.digits.size(), c.radix);
    EXPECT_TRUE(same(got, c.want)) << c.digits.substr(0, 40) << " radix " << c.radix << ": " << show(got)
                                   << " vs " << show(c.want);
  }
}

// Writes the trap record to stderr with 0x1F shown as "|", for the death test.
void stderr_sink(void*, const uint8_t* rec, uint64_t len, uint64_t) {
  std::string out;
  for (uint64_t i = 0; i < len; i++) {
    char b = static_cast<char>(rec[i]);
    out += b == 0x1F ? '|' : b == '\n' ? '~' : b == 0x01 ? '^' : b;
  }
  std::fprintf(stderr, "record[%s]\n", out.c_str());
  std::fflush(stderr);
}

int refuse_all(size_t) { return 0; }

TEST(NumDeathTest, AllocationFailureTrapsOutOfMemory) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string long_literal = "1." + std::string(70, '5');
  const std::string long_digits(40, '7');
  const char* expected = "record\\[\\^tolvc: out of memory~\\|TV4017\\|";
  auto arm = [] {
    tvr_library_set_sink(stderr_sink, nullptr);
    tvr_mem_set_gate(refuse_all);
  };
  EXPECT_DEATH((arm(), tvr_f64_to_tvrstr(1.5)), expected);
  EXPECT_DEATH(
      {
        Text t(long_literal);  // made before allocation is refused
        arm();
        tvr_parse_float(t.s);
      },
      expected);
  EXPECT_DEATH((arm(), tvr_digits_to_double(long_digits.data(), long_digits.size(), 10)), expected);
}

// Under a decimal-comma locale the C library's own strtod and printf change;
// number text here must not.
TEST(NumLocale, DecimalCommaLocaleLeavesNumberTextUnchanged) {
  const char* names[] = {"de_DE.UTF-8", "de_DE.utf8"};
  const char* set = nullptr;
  for (const char* n : names) {
    if ((set = std::setlocale(LC_ALL, n)) != nullptr) break;
  }
  if (set == nullptr) {
    GTEST_SKIP() << "no de_DE.UTF-8 locale on this machine (make one with: localedef -i de_DE -f UTF-8 "
                    "de_DE.UTF-8)";
  }
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  EXPECT_EQ(std::strtod("2.5", nullptr), 2.0);  // the locale is really in effect

  char buf[32];
  tvr_f64_to_str(buf, 1234.5);
  EXPECT_STREQ(buf, "1234.5");
  tvr_f64_to_str(buf, -1.25e-7);
  EXPECT_STREQ(buf, "-1.25e-7");
  EXPECT_EQ(parse_float("3.25"), 3.25);
  EXPECT_EQ(parse_float("3,25"), 3);
  EXPECT_EQ(to_number(" 2.5e3 "), 2500);
  EXPECT_TRUE(std::isnan(to_number("2,5")));
  EXPECT_EQ(parse_float("0." + std::string(70, '0') + "15"), 1.5e-71);  // the allocated-buffer path
  EXPECT_EQ(parse_int("1234.5", 10), 1234);
  std::setlocale(LC_ALL, "C");
}

}  // namespace
