#include "bank_json.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using norve::JsonValue;

std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

bool parse(const std::string& text, JsonValue& out) { return norve::parseJsonDocument(bytesOf(text), out); }

bool parses(const std::string& text) {
  JsonValue v;
  return parse(text, v);
}

std::string nested(int depth, const std::string& inner) {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// The decoded text of a one-string document.
std::string decoded(const std::string& jsonString) {
  JsonValue v;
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
  const Case cases[] = {
      {"+1", 1.0},       {".5", 0.5},     {"5.", 5.0},          {"-0x10", -16.0},  {"0x1p4", 16.0},
      {"-2.5e-3", -2.5e-3}, {"1e400", INFINITY}, {"-1e400", -INFINITY},
      {"1e-400", 0.0},   {"0.0000001e-400", 0.0}, {"123456789e305", INFINITY}, {"1e-310", 1e-310},
      {"0x1p2000", INFINITY}, {"inf", INFINITY}, {"-Infinity", -INFINITY},
  };
  for (const Case& c : cases) {
    JsonValue v;
    ASSERT_TRUE(parse("[" + c.text + "]", v)) << c.text;
    ASSERT_EQ(v.array.at(0).kind, JsonValue::kNumber) << c.text;
    EXPECT_EQ(v.array[0].number, c.value) << c.text;
    EXPECT_EQ(v.array[0].number, std::strtod(c.text.c_str(), nullptr)) << c.text;  // the C locale's reading
  }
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

TEST(BankJson, NumbersIgnoreTheProcessLocale) {
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  const std::string saved = previous != nullptr ? previous : "C";
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no decimal-comma locale";
  JsonValue v;
  const bool ok = parse("[1.25]", v);
  const bool commaRead = parses("[1,25]") && v.array.size() == 1;
  std::setlocale(LC_NUMERIC, saved.c_str());
  ASSERT_TRUE(ok);
  EXPECT_EQ(v.array.at(0).number, 1.25);
  EXPECT_TRUE(commaRead);  // two numbers, not one
}
