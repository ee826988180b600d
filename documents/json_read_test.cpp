/*
 * Checks the JSON cursor from outside: which texts it accepts, what it hands back and where it
 * stops. Apart from the locale case, the texts are copied into blocks of their exact size, so a
 * read beyond the end of a non-empty text lands outside the allocation. Tables pair an input with
 * its expected result, and the input is streamed into the failure message to tell which row broke.
 * A cursor only moves forward, so a new one is made for each text.
 */
#include "json_read.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <cmath>
#include <limits>
#include <string>

#include "json_test_util.h"

namespace {

using norve::JsonCursor;
using norve::testing::ExactBuffer;

// True only when one value is skipped and nothing but white space remains. The second half matters
// for texts with a valid start: in "1e" the number takes just "1", and the left-over "e" makes the
// result false.
bool skipsWhole(const std::string& text, int depth = 0) {
  ExactBuffer b(text);
  JsonCursor c(b.data(), b.size());
  return c.skipValue(depth) && c.atEnd();
}

TEST(JsonCursor, SkipsWellFormedValuesAndRefusesTheRest) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"\"abc\"", true},      {"\"ab", false},         {"\"a\\", false},       {"\"\\u00e9\"", true},
      {"\"\\u12\"", false},   // \u takes the closing quote as one of its four bytes
      {"[]", true},           {"[1,2]", true},         {"[1,]", false},        {"[,1]", false},
      {"[1 2]", false},       {"[", false},            {"{}", true},           {"{\"a\":1}", true},
      {"{\"a\":1,}", false},  {"{\"a\"}", false},      {"{a:1}", false},       {"{,}", false},
      {"{\"a\":1 \"b\":2}", false},
      {"true", true},         {"tru", false},          {"True", false},        {"false", true},
      {"null", true},         {"nul", false},          {"-1.5e3", true},       {"+1", true},
      {"0x1p4", true},        {"inf", true},           {"-Infinity", true},    {"nan", true},
      {"nan(123)", true},     {"-", false},            {".", false},           {"", false},
      {" \t\r\n1 \n", true},  {"\v1", false},          {"1\f", false},         {"1e", false},
      {"x", false},           {"'a'", false},
  };
  for (const auto& c : cases) EXPECT_EQ(skipsWhole(c.text), c.ok) << "'" << c.text << "'";
}

TEST(JsonCursor, NestingDeeperThan32Fails) {
  const auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // Skipped at depth 1 (as a member of a top-level object): 32 levels fit.
  EXPECT_TRUE(skipsWhole(nested(32), 1));
  // The outermost array stands at depth 1, so the 33rd would stand at depth 33, one over the
  // limit.
  EXPECT_FALSE(skipsWhole(nested(33), 1));
  // Starting at 0 instead, the innermost of the 33 arrays is at depth 32 and still fits.
  EXPECT_TRUE(skipsWhole(nested(33), 0));
  // Objects count like arrays: the two outer arrays take depths 0 and 1, the object 2, and the 31
  // inner arrays 3 to 33.
  EXPECT_FALSE(skipsWhole("[[{\"a\":" + nested(31) + "}]]", 0));
  EXPECT_FALSE(skipsWhole(nested(100000), 0));  // fails without exhausting the stack
  // The limit holds for a plain number too, not just for containers.
  EXPECT_FALSE(skipsWhole("1", 33));
}

TEST(JsonCursor, StringEscapes) {
  const struct {
    std::string text;
    bool ok;
    std::string want;
  } cases[] = {
      {"\"a\\\"b\"", true, "a\"b"},
      {"\"\\b\\f\\n\\r\\t\"", true, "\b\f\n\r\t"},
      {"\"\\/\\\\\\x\"", true, "/\\x"},
      {"\"caf\\u00e9!\"", true, "caf?!"},
      {"\"\\uZZ\"", false, ""},  // four bytes taken whatever they are, the quote included
      {"\"\\uZZZZ\"", true, "?"},
      {"\"raw\x01\n\xff\"", true, "raw\x01\n\xff"},
      {std::string("\"a\0b\"", 5), true, std::string("a\0b", 3)},
      {"\"\\u", false, ""},
      {"\"unterminated", false, ""},
  };
  for (const auto& c : cases) {
    ExactBuffer b(c.text);
    JsonCursor cur(b.data(), b.size());
    std::string out;
    EXPECT_EQ(cur.readString(out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, c.want) << c.text;
    }
  }
}

TEST(JsonCursor, NumbersEndWithinTheRange) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* text;
    size_t used;  // bytes the number takes; 0 = no number
    double want;
  } cases[] = {
      {"12", 2, 12},        {"-0.25", 5, -0.25}, {"1e3", 3, 1000}, {"1e", 1, 1},  {"0x10", 4, 16},
      {"0x1p-1", 6, 0.5},   {"inf", 3, inf},     {"-INF", 4, -inf}, {"12,", 2, 12}, {"3]", 1, 3},
      {"true", 0, 0},       {"null", 0, 0},      {"-", 0, 0},
  };
  for (const auto& c : cases) {
    ExactBuffer b(c.text);
    JsonCursor cur(b.data(), b.size());
    // A value no row expects, so that a refused read can be shown to leave the output alone.
    double v = -7;
    EXPECT_EQ(cur.readNumber(v), c.used != 0) << c.text;
    if (c.used != 0) {
      EXPECT_EQ(v, c.want) << c.text;
      // What follows the number is next.
      const std::string rest = std::string(c.text).substr(c.used);
      EXPECT_EQ(cur.peek(), rest.empty() ? '\0' : rest[0]) << c.text;
    } else {
      EXPECT_EQ(v, -7) << c.text;
    }
  }
  // A long run of digits is still read whole.
  const std::string longNumber = "0." + std::string(400, '0') + "1";
  ExactBuffer b(longNumber);
  JsonCursor cur(b.data(), b.size());
  double v = 0;
  ASSERT_TRUE(cur.readNumber(v));
  EXPECT_TRUE(cur.atEnd());
  EXPECT_EQ(v, 0.0);  // below the smallest subnormal: rounds to zero
}

TEST(JsonCursor, NumbersIgnoreADecimalCommaLocale) {
  if (setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no de_DE.UTF-8 locale";
  // Under a decimal comma, "0,25" would read as one number and "0.5" would stop after the 0. The
  // three elements 0.5, 0 and 25 come out only when the point is the decimal mark.
  const std::string text = "[0.5,0,25]";
  JsonCursor cur(text.data(), text.size());
  bool first = true;
  double a = 0, b = 0, c = 0;
  ASSERT_TRUE(cur.consume('['));
  ASSERT_EQ(cur.nextElement(first), JsonCursor::Step::kItem);
  ASSERT_TRUE(cur.readNumber(a));
  ASSERT_EQ(cur.nextElement(first), JsonCursor::Step::kItem);
  ASSERT_TRUE(cur.readNumber(b));
  ASSERT_EQ(cur.nextElement(first), JsonCursor::Step::kItem);
  ASSERT_TRUE(cur.readNumber(c));
  EXPECT_EQ(cur.nextElement(first), JsonCursor::Step::kEnd);
  EXPECT_EQ(a, 0.5);
  EXPECT_EQ(b, 0.0);
  EXPECT_EQ(c, 25.0);
  setlocale(LC_ALL, "C");
}

TEST(JsonCursor, WordsMustLieWhollyInTheText) {
  for (const char* w : {"true", "false", "null"}) {
    const std::string full = w;
    // Tries each proper prefix, the empty one included; "tru" in a three-byte block must fail
    // without a look at a fourth byte.
    for (size_t n = 0; n < full.size(); ++n) {
      ExactBuffer b(full.substr(0, n));
      JsonCursor cur(b.data(), b.size());
      EXPECT_FALSE(cur.readWord(w)) << n;
    }
    ExactBuffer b(full);
    JsonCursor cur(b.data(), b.size());
    EXPECT_TRUE(cur.readWord(w));
    EXPECT_TRUE(cur.atEnd());
  }
}

// Fractions are cut toward zero, so -3.7 gives -3 and not -4, and values beyond either end stick
// to that end. The lowest int32 is spelled -2147483647 - 1 because 2147483648 does not fit an int
// before the minus is applied.
TEST(JsonCursor, Int32Truncation) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double v;
    int32_t want;
  } cases[] = {
      {16.9, 16},  {-3.7, -3},        {1e300, 2147483647},  {-1e300, -2147483647 - 1},
      {inf, 2147483647}, {-inf, -2147483647 - 1}, {std::nan(""), 0}, {2147483647.5, 2147483647},
  };
  for (const auto& c : cases) EXPECT_EQ(norve::jsonToInt32(c.v), c.want) << c.v;
}

}  // namespace
