/*
 * Checks the number and string writers against fixed tables, and the number writer also by reading
 * random doubles back. Two small helpers start from an empty string to get one value's text, while
 * the append cases start from text already there to show that it is kept.
 */
#include "json_write.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace {

std::string number(double x) {
  std::string s;
  norve::jsonAppendNumber(s, x);
  return s;
}

std::string quoted(const char* t) {
  std::string s;
  norve::jsonAppendQuoted(s, t);
  return s;
}

TEST(JsonAppendNumber, ShortestFormTable) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double x;
    const char* want;
  } cases[] = {
      {0.5, "0.5"},     {1.0, "1"},         {120.0, "120"},  {16.0, "16"},   {0.1, "0.1"},
      {1e-7, "1e-07"},  {1e22, "1e+22"},    {-0.0, "-0"},    {0.0, "0"},     {-2.5, "-2.5"},
      {1e21, "1e+21"},  {123456.0, "123456"}, {1.5e300, "1.5e+300"}, {5e-324, "5e-324"},
      {inf, "null"},    {-inf, "null"},     {std::nan(""), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(number(c.x), c.want) << c.x;
}

TEST(JsonAppendNumber, AppendsAndReadsBackExactly) {
  locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  ASSERT_NE(c, static_cast<locale_t>(nullptr));
  // A fixed seed gives the same 20000 bit patterns on every run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double x;
    std::memcpy(&x, &bits, sizeof x);
    // Random bits include infinities and NaNs, which are written as null and cannot be read back.
    if (!std::isfinite(x)) continue;
    std::string s = "[";
    norve::jsonAppendNumber(s, x);
    ASSERT_EQ(s[0], '[');
    const double back = strtod_l(s.c_str() + 1, nullptr, c);
    // Compares bits, not values: == would take -0 for 0 and hide a lost sign.
    ASSERT_EQ(std::memcmp(&back, &x, sizeof x), 0) << s;
  }
  freelocale(c);
}

TEST(JsonAppendNumber, IgnoresADecimalCommaLocale) {
  if (setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no de_DE.UTF-8 locale";
  // With a comma as the locale's decimal mark, a locale-aware formatter would give "0,5".
  EXPECT_EQ(number(0.5), "0.5");
  EXPECT_EQ(number(1234.25), "1234.25");
  setlocale(LC_ALL, "C");
}

TEST(JsonAppendQuoted, EscapesQuoteBackslashAndControlBytesOnly) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "\"\""},
      {"plimb.tilt", "\"plimb.tilt\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nbreak\ttab\r", "\"line\\nbreak\\ttab\\r\""},
      {"\b\f", "\"\\b\\f\""},
      {"\x01\x1f", "\"\\u0001\\u001f\""},
      {"/ \x7f", "\"/ \x7f\""},
      {"caf\xc3\xa9 \xff", "\"caf\xc3\xa9 \xff\""},  // not validated, copied as is
  };
  for (const auto& c : cases) EXPECT_EQ(quoted(c.in), c.want) << c.in;
  EXPECT_EQ(quoted(nullptr), "\"\"");
}

TEST(JsonAppendQuoted, AppendsToWhatIsThere) {
  std::string s = "{\"k\":";
  norve::jsonAppendQuoted(s, "v");
  s += ',';
  norve::jsonAppendNumber(s, 2);
  EXPECT_EQ(s, "{\"k\":\"v\",2");
  std::string z;
  // The length is passed because strlen would stop at the NUL and see just "a".
  norve::jsonAppendQuoted(z, "a\0b", 3);
  EXPECT_EQ(z, "\"a\\u0000b\"");
}

}  // namespace
