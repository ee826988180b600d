#include "base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

std::string encode(const std::string& bytes) {
  std::string s;
  norve::base64Append(s, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return s;
}

TEST(Base64, EncodeTable) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"abcd", "YWJjZA=="}, {"\xff\xfe\xfd", "//79"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.in), c.want) << c.in;
  std::string s = "x";
  norve::base64Append(s, nullptr, 0);
  EXPECT_EQ(s, "x");
}

TEST(Base64, DigitOfEveryByte) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int c = 0; c < 256; ++c) {
    const size_t pos = alphabet.find(static_cast<char>(c));
    const int32_t want = c != 0 && pos != std::string::npos ? static_cast<int32_t>(pos) : -1;
    EXPECT_EQ(norve::base64Digit(static_cast<char>(c)), want) << c;
  }
}

TEST(Base64, DecodeTable) {
  const struct {
    const char* in;
    bool ok;
    const char* want;
  } cases[] = {
      {"", true, ""},
      {"YQ==", true, "a"},
      {"YWI=", true, "ab"},
      {"YWJj", true, "abc"},
      {"YW=j", true, "a`"},   // third "=", digit after it: the size rule keeps two bytes
      {"YQ=", false, ""},     // length 3
      {"Y=Q=", false, ""},    // "=" in the second place
      {"=QQ=", false, ""},
      {"YQ==YQ==", false, ""},  // "=" outside the last group
      {"YW=jYWJj", false, ""},
      {"YW J", false, ""},
      {"YWJ\n", false, ""},
      {"YWJ-", false, ""},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    EXPECT_EQ(norve::base64Decode(std::string(c.in), out, 1 << 20), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(std::string(out.begin(), out.end()), c.want) << c.in;
    }
  }
}

TEST(Base64, SizeLimitIsCheckedBeforeDecoding) {
  // 1048577 bytes: 349526 groups, the last with one "=".
  std::string text(349526 * 4, 'A');
  text[text.size() - 1] = '=';
  std::vector<uint8_t> out = {1, 2, 3};
  EXPECT_FALSE(norve::base64Decode(text, out, 1048576));
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));  // untouched
  EXPECT_TRUE(norve::base64Decode(text, out, 1048577));
  EXPECT_EQ(out.size(), 1048577u);
}

TEST(Base64, RoundTripsEveryLength) {
  std::mt19937 rng(3);
  for (size_t n = 0; n < 70; ++n) {
    std::string bytes(n, '\0');
    for (char& b : bytes) b = static_cast<char>(rng());
    const std::string text = encode(bytes);
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    std::vector<uint8_t> out;
    ASSERT_TRUE(norve::base64Decode(text, out, n));
    EXPECT_EQ(std::string(out.begin(), out.end()), bytes);
    if (n > 0) {
      EXPECT_FALSE(norve::base64Decode(text, out, n - 1));
    }
  }
}

}  // namespace
