/*
 * Checks the JSON reader through its document entry point: each test feeds in text and inspects
 * acceptance or the resulting tree. Most are tables of cases, with the offending text printed on
 * failure. Number tests also use the C library's strtod as the reference, which depends on the
 * process's numeric locale, so the one test that changes the locale has to put it back.
 */
#include "bank_json.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using norve::JsonValue;

// Copies exactly the characters of the text with no terminating NUL, so the reader has only the
// length to tell it where to stop.
std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

bool parse(const std::string& text, JsonValue& out) { return norve::parseJsonDocument(bytesOf(text), out); }

bool parses(const std::string& text) {
  JsonValue v;
  return parse(text, v);
}

// nested(2, "1") gives "[[1]]". With an empty inner text the innermost array is itself the deepest
// value, so one more bracket fits within the same depth limit than around a number.
std::string nested(int depth, const std::string& inner) {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// The decoded text of a one-string document.
std::string decoded(const std::string& jsonString) {
  JsonValue v;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns a string.
  EXPECT_TRUE(parse(jsonString, v)) << jsonString;
  EXPECT_EQ(v.kind, JsonValue::kString);
  return v.string;
}

}  // namespace

TEST(BankJson, AcceptsOneValueAndRefusesBrokenStructure) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The last four cases pin the depth limit from both sides: a number inside 32 arrays and the
  // innermost of 33 empty arrays both sit at depth 32, the last one allowed.
  const Case cases[] = {
      {"[]", true},
      {"{}", true},
      {"  [1, 2]\r\n\t", true},
      {"{\"a\" : [true, false, null], \"b\": {\"c\": \"d\"}}", true},
      {"", false},
      {"   ", false},
      {"[1,]", false},
      {"[1 2]", false},
      {"[1", false},
      {"{\"a\":1,}", false},
      {"{\"a\" 1}", false},
      {"{a:1}", false},
      {"{\"a\":1", false},
      {"true1", false},
      {"[truex]", false},
      {"[nul]", false},
      {"1 2", false},
      {"\xEF\xBB\xBF{}", false},  // byte-order mark
      {"\"unterminated", false},
      {"\"bad escape \\x\"", false},
      {"\"trailing backslash\\", false},
      {"\"\\u12\"", false},
      {"\"\\u12G4\"", false},
      {"\"\\ud83d\\u00zz\"", false},  // bad digits after a lone high half
      {"-", false},
      {"+-1", false},
      {nested(32, "1"), true},
      {nested(33, "1"), false},
      {nested(33, ""), true},
      {nested(34, ""), false},
  };
  for (const Case& c : cases) EXPECT_EQ(parses(c.text), c.ok) << c.text;
}

TEST(BankJson, ObjectsKeepTheLastOfARepeatedKeyInByteOrder) {
  JsonValue v;
  ASSERT_TRUE(parse("{\"a\":1,\"B\":\"x\",\"a\":2,\"\":null}", v));
  ASSERT_EQ(v.kind, JsonValue::kObject);
  ASSERT_EQ(v.object.size(), 3u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : v.object) keys.push_back(key);
  // Byte order puts the empty key first, then "B" (0x42) before "a" (0x61). Four members were
  // written, but the repeated "a" leaves three.
  EXPECT_EQ(keys, (std::vector<std::string>{"", "B", "a"}));
  ASSERT_NE(v.find("a"), nullptr);
  EXPECT_EQ(v.find("a")->number, 2.0);
  EXPECT_EQ(v.find("missing"), nullptr);
  EXPECT_EQ(v.str("B", "fb"), "x");
  EXPECT_EQ(v.str("a", "fb"), "fb");  // not a string
  EXPECT_EQ(v.str("missing", ""), "");

  JsonValue array;
  ASSERT_TRUE(parse("[\"a\"]", array));
  EXPECT_EQ(array.find("a"), nullptr);  // members only on objects
  EXPECT_EQ(array.str("a", "fb"), "fb");
}

TEST(BankJson, StringEscapesDecodeToUtf8) {
  struct Case {
    std::string json;
    std::string bytes;
  };
  // Lone surrogate halves are expected as their plain three-byte encodings, not as errors. Two
  // expected values need care in C++: "\xBD" "A" is split because the hex escape would otherwise
  // swallow the A, and the NUL uses a sized constructor because a literal would end at it.
  const Case cases[] = {
      {"\"\\u00e9\"", "\xC3\xA9"},
      {"\"\\u20AC\"", "\xE2\x82\xAC"},
      {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
      {"\"\\ud83d\"", "\xED\xA0\xBD"},
      {"\"\\ude00x\"", "\xED\xB8\x80x"},
      {"\"\\ud83d\\u0041\"", "\xED\xA0\xBD" "A"},
      {"\"\\ud83d\\n\"", "\xED\xA0\xBD\n"},
      {"\"\\u0000\"", std::string(1, '\0')},
      {"\"\\\"\\/\\\\\\b\\f\\n\\r\\t\"", "\"/\\\b\f\n\r\t"},
      {"\"raw \x01\xFF bytes\"", "raw \x01\xFF bytes"},
  };
  for (const Case& c : cases) EXPECT_EQ(decoded(c.json), c.bytes) << c.json;

  // Keys decode the same way.
  JsonValue v;
  ASSERT_TRUE(parse("{\"caf\\u00e9\":1}", v));
  EXPECT_NE(v.find("caf\xC3\xA9"), nullptr);
}

TEST(BankJson, NumbersReadAsTheCLibraryReadsThem) {
  struct Case {
    std::string text;
    double value;
  };
  // Out-of-range numbers are accepted, not refused: 1e400 becomes infinity and 1e-400 becomes
  // zero, while the subnormal 1e-310 must survive as it is.
  const Case cases[] = {
      {"+1", 1.0},       {".5", 0.5},     {"5.", 5.0},          {"-0x10", -16.0},  {"0x1p4", 16.0},
      {"-2.5e-3", -2.5e-3}, {"1e400", INFINITY}, {"-1e400", -INFINITY},
      {"1e-400", 0.0},   {"0.0000001e-400", 0.0}, {"123456789e305", INFINITY}, {"1e-310", 1e-310},
      {"0x1p2000", INFINITY}, {"inf", INFINITY}, {"-Infinity", -INFINITY},
  };
  for (const Case& c : cases) {
    JsonValue v;
    // The closing bracket makes the parse succeed only if the number reading ends exactly at the
    // end of the case's text.
    ASSERT_TRUE(parse("[" + c.text + "]", v)) << c.text;
    ASSERT_EQ(v.array.at(0).kind, JsonValue::kNumber) << c.text;
    EXPECT_EQ(v.array[0].number, c.value) << c.text;
    EXPECT_EQ(v.array[0].number, std::strtod(c.text.c_str(), nullptr)) << c.text;  // the C locale's reading
  }
  // NaN compares unequal even to itself, so these spellings cannot go in the table above and are
  // checked with isnan.
  for (const char* text : {"nan", "NaN", "-nan"}) {
    JsonValue v;
    ASSERT_TRUE(parse(text, v)) << text;
    EXPECT_TRUE(std::isnan(v.number)) << text;
  }
  // What strtod leaves over ("e" without digits, "x" without hex digits)
  // is stray text.
  EXPECT_FALSE(parses("[1e]"));
  EXPECT_FALSE(parses("[0xg]"));
}

// The reader must stop exactly where strtod stops: a longer reading accepts
// text the C library refuses, and the document is then wrongly taken.
TEST(BankJson, NumberTokensStopWhereStrtodStops) {
  // Crafted tails that a general-purpose converter reads further than strtod:
  // a doubled exponent sign, an exponent letter without digits, a radix prefix
  // without digits, a NaN payload without its parenthesis.
  std::vector<std::string> tokens = {
      "0x1p+-3", "+0x51p+-7", "1e+-3",  "1e-+3", "0x1p",    "0x1P-",  "0x.p1", "0x",     "0x.",
      "1e",      "1e+",       ".e1",    ".",     "+.",      "-.5e-",  "0x1.8p1", "0X1P-1074", "nan(",
      "nan(12)", "nan(x_y)",  "infin",  "INFINITYy", "00x1", "1.5.5", "0x1.fffffffffffff8p1023",
      "+-0",     "++1",       "0x-1",   "0x+1",  "1p3",     "0x1e3",  "1e0x3", "-0",     "-0x0p0",
  };
  // Random tokens over the letters of every strtod form; no letter of the
  // JSON words, no separator, so a token is a number, or nothing.
  const std::string alphabet = "0123456789+-.eEpPxXaAfFnNiItTyY()_";
  // A fixed seed and wrapping unsigned arithmetic produce the same tokens on each run, so a
  // failure can be repeated. The values are taken from the upper bits because the low bits of such
  // a generator repeat after short periods.
  uint32_t seed = 0x2545F491u;
  for (int i = 0; i < 4000; ++i) {
    seed = seed * 1664525u + 1013904223u;
    // The remainder is 0 to 8, so a token has 1 to 9 characters and is never empty.
    const size_t length = 1 + (seed >> 24) % 9;
    std::string token;
    for (size_t k = 0; k < length; ++k) {
      seed = seed * 1664525u + 1013904223u;
      token.push_back(alphabet[(seed >> 16) % alphabet.size()]);
    }
    tokens.push_back(token);
  }

  for (const std::string& token : tokens) {
    char* stop = nullptr;
    const double expected = std::strtod(token.c_str(), &stop);
    // True when strtod consumed something and reached the terminator. For "1.5.5" it stops at the
    // second point, so the reader must refuse that token as well.
    const bool whole = stop != token.c_str() && *stop == '\0';
    JsonValue v;
    const bool ok = parse("[" + token + "]", v);
    ASSERT_EQ(ok, whole) << token;
    if (!ok) continue;
    ASSERT_EQ(v.array.at(0).kind, JsonValue::kNumber) << token;
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(v.array[0].number)) << token;
    } else {
      // Zero and negative zero compare equal, so the sign is checked separately; otherwise "-0"
      // read as 0 would pass.
      EXPECT_EQ(std::signbit(v.array[0].number), std::signbit(expected)) << token;
      EXPECT_EQ(v.array[0].number, expected) << token;
    }
  }
}

TEST(BankJson, NumbersIgnoreTheProcessLocale) {
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  // Copied before the next setlocale call, which may overwrite the string that previous points to.
  const std::string saved = previous != nullptr ? previous : "C";
  // A null return means the locale is not installed and nothing was changed, so skipping here
  // needs no restore.
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no decimal-comma locale";
  JsonValue v;
  const bool ok = parse("[1.25]", v);
  const bool commaRead = parses("[1,25]") && v.array.size() == 1;
  // Restored before the first ASSERT, which leaves the test at once on failure. Later tests in the
  // same process would otherwise compare against a strtod that expects a decimal comma.
  std::setlocale(LC_NUMERIC, saved.c_str());
  ASSERT_TRUE(ok);
  EXPECT_EQ(v.array.at(0).number, 1.25);
  EXPECT_TRUE(commaRead);  // two numbers, not one
}
