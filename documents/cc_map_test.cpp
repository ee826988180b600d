#include "cc_map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "json_read.h"
#include "json_test_util.h"

namespace {

using norve::CcBinding;
using norve::CcMap;
using norve::testing::ExactBuffer;

std::string written(const CcMap& m) {
  std::string s;
  norve::writeCcMapJson(s, m);
  return s;
}

// The bindings part of a written map, for compact expectations.
std::string bindingsOf(const CcMap& m) {
  const std::string s = written(m);
  const std::string head = "{\"version\":1,\"bindings\":[";
  return s.substr(head.size(), s.size() - head.size() - 2);
}

TEST(CcMapRead, Table) {
  const char* kFail = "FAIL";
  const struct {
    std::string text;
    const char* bindings;  // kFail: the read fails
    bool flag;             // a bindings array was read
  } cases[] = {
      {"{\"version\":1,\"bindings\":[]}", "", true},
      {"[]", "", true},
      {" \n[ ] \t", "", true},
      {"{}", "", false},
      {"{\"version\":1}", "", false},
      {"{\"bindings\":3}", "", false},
      {"{\"bindings\":{\"cc\":1}}", "", false},
      {"[{\"cc\":7.5,\"path\":\"plimb.tilt\"}]", "{\"cc\":8,\"path\":\"plimb.tilt\"}", true},
      {"[{\"cc\":200,\"path\":\"plimb.tilt\"},{\"cc\":-3,\"path\":\"plimb.input\"}]",
       "{\"cc\":127,\"path\":\"plimb.tilt\"},{\"cc\":0,\"path\":\"plimb.input\"}", true},
      {"[{\"cc\":1,\"path\":\"plimb.bias\",\"channel\":0},{\"cc\":2,\"path\":\"plimb.bias\",\"channel\":99},"
       "{\"cc\":3,\"path\":\"plimb.bias\",\"channel\":2.5}]",
       "{\"cc\":1,\"path\":\"plimb.bias\",\"channel\":1},{\"cc\":2,\"path\":\"plimb.bias\",\"channel\":16},"
       "{\"cc\":3,\"path\":\"plimb.bias\",\"channel\":3}",
       true},
      // Huge, infinite and NaN numbers never reach an integer conversion.
      {"[{\"cc\":1e300,\"path\":\"plimb.bias\",\"channel\":-inf},{\"cc\":nan,\"path\":\"plimb.bias\"}]",
       "{\"cc\":127,\"path\":\"plimb.bias\",\"channel\":1}", true},
      {"[{\"path\":\"plimb.bias\"},{\"cc\":1,\"path\":\"plimb.nothing\"},{\"cc\":\"7\",\"path\":\"plimb.bias\"}]",
       "", true},
      {"[{\"cc\":1,\"path\":3}]", kFail, false},
      {"[{\"cc\":1,\"path\":\"plimb.bias\",\"curve\":1}]", kFail, false},
      {"[{\"cc\":1,\"path\":\"plimb.bias\",\"valueMode\":null}]", kFail, false},
      {"[{\"cc\":1,\"path\":\"plimb.bias\",\"takeover\":[]}]", kFail, false},
      {"[{\"cc\":1,\"path\":\"plimb.bias\",\"enabled\":tru}]", kFail, false},
      {"[1,\"x\",null,[],{},{\"cc\":1,\"path\":\"plimb.bias\"}]", "{\"cc\":1,\"path\":\"plimb.bias\"}", true},
      {"{\"bindings\":[{\"cc\":5,\"path\":\"plimb.output\",\"curve\":\"s-curve\",\"valueMode\":\"toggle\","
       "\"takeover\":\"scaled\",\"enabled\":false,\"min\":0,\"max\":0.5,\"extra\":{\"a\":[1]}}]}",
       "{\"cc\":5,\"path\":\"plimb.output\",\"min\":0,\"max\":0.5,\"curve\":\"s-curve\",\"valueMode\":\"toggle\","
       "\"takeover\":\"scaled\",\"enabled\":false}",
       true},
      {"[{\"cc\":5,\"path\":\"plimb.output\",\"curve\":\"EXP\",\"valueMode\":\"relative\",\"takeover\":\"x\","
       "\"enabled\":\"no\",\"min\":\"0\"}]",
       "{\"cc\":5,\"path\":\"plimb.output\"}", true},
      // The later of two keys wins.
      {"[{\"cc\":5,\"cc\":6,\"path\":\"plimb.nothing\",\"path\":\"plimb.shape\"}]",
       "{\"cc\":6,\"path\":\"plimb.shape\"}", true},
      {"[{\"cc\":5,\"path\":\"plimb.shape\",\"path\":\"plimb.nothing\"}]", "", true},
      // Two bindings arrays add up.
      {"{\"bindings\":[{\"cc\":1,\"path\":\"plimb.bias\"}],\"bindings\":[{\"cc\":2,\"path\":\"plimb.bias\"}]}",
       "{\"cc\":1,\"path\":\"plimb.bias\"},{\"cc\":2,\"path\":\"plimb.bias\"}", true},
      {"[] x", kFail, false},
      {"[][]", kFail, false},
      {"null", kFail, false},
      {"\"[]\"", kFail, false},
      {"", kFail, false},
      {"[{\"cc\":1,\"path\":\"plimb.bias\"}", kFail, false},
      {"{\"bindings\":[]", kFail, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    CcMap out;
    out.count = 1;
    out.bindings[0].cc = 99;
    ExactBuffer b(c.text);
    const bool ok = norve::parseCcMapJson(b.data(), b.size(), out);
    if (c.bindings == kFail) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(out.count, 1u);  // left as it was
      EXPECT_EQ(out.bindings[0].cc, 99);
      continue;
    }
    ASSERT_TRUE(ok);
    EXPECT_EQ(bindingsOf(out), c.bindings);
    // The flag, through the embedded reader.
    norve::JsonCursor cur(b.data(), b.size());
    CcMap m;
    bool flag = !c.flag;
    ASSERT_TRUE(norve::readCcMapValue(cur, m, flag));
    EXPECT_EQ(flag, c.flag);
  }
}

TEST(CcMapRead, EmbeddedValueOfAnotherKindIsNoMap) {
  for (const char* text : {"null", "3", "\"x\"", "true"}) {
    const std::string t = text;
    norve::JsonCursor cur(t.data(), t.size());
    CcMap m;
    m.count = 3;
    bool flag = true;
    EXPECT_TRUE(norve::readCcMapValue(cur, m, flag)) << text;
    EXPECT_TRUE(cur.atEnd());
    EXPECT_EQ(m.count, 0u);
    EXPECT_FALSE(flag);
  }
}

TEST(CcMapRead, KeepsTheFirst64Bindings) {
  std::string text = "[";
  for (int i = 0; i < 65; ++i) {
    if (i) text += ',';
    text += "{\"cc\":" + std::to_string(i) + ",\"path\":\"plimb.flutter\"}";
  }
  text += ']';
  CcMap m;
  ExactBuffer b(text);
  ASSERT_TRUE(norve::parseCcMapJson(b.data(), b.size(), m));
  ASSERT_EQ(m.count, 64u);
  EXPECT_EQ(m.bindings[63].cc, 63);
}

TEST(CcMapWrite, DefaultsAreLeftOut) {
  CcMap m;
  m.count = 5;
  m.bindings[0].paramIndex = 9;  // no parameter: left out, no leading comma
  m.bindings[0].cc = 1;
  m.bindings[1] = CcBinding{};
  m.bindings[1].paramIndex = 8;
  m.bindings[1].cc = 7;
  m.bindings[2].paramIndex = 3;
  m.bindings[2].cc = 1;
  m.bindings[2].channel = 2;
  m.bindings[2].hasMax = 1;
  m.bindings[2].max = 0.5;
  m.bindings[2].curve = norve::CcCurve::kSCurve;
  m.bindings[2].takeover = norve::CcTakeover::kPickup;
  m.bindings[3].paramIndex = 0;
  m.bindings[3].hasMin = 1;  // a minimum of 0 is still written
  m.bindings[3].enabled = 2;  // lowest bit 0: disabled
  m.bindings[4].paramIndex = 1;
  m.bindings[4].hasMin = 2;  // only exactly 1 counts
  m.bindings[4].enabled = 3;
  m.bindings[4].curve = static_cast<norve::CcCurve>(9);
  m.bindings[4].valueMode = static_cast<norve::CcValueMode>(5);
  m.bindings[4].takeover = static_cast<norve::CcTakeover>(3);
  EXPECT_EQ(written(m),
            "{\"version\":1,\"bindings\":[{\"cc\":7,\"path\":\"plimb.output\"},"
            "{\"cc\":1,\"path\":\"plimb.flutter\",\"channel\":2,\"max\":0.5,\"curve\":\"s-curve\",\"takeover\":"
            "\"pickup\"},{\"cc\":0,\"path\":\"plimb.input\",\"min\":0,\"enabled\":false},"
            "{\"cc\":0,\"path\":\"plimb.tilt\"}]}");
  CcMap empty;
  EXPECT_EQ(written(empty), "{\"version\":1,\"bindings\":[]}");
  std::string changed;
  norve::writeCcMapChangedJson(changed, empty);
  EXPECT_EQ(changed, "{\"type\":\"norve.ccMapChanged\",\"map\":{\"version\":1,\"bindings\":[]}}");

  // A count beyond the array is never followed past its end.
  CcMap corrupt;
  corrupt.count = 1000;
  for (CcBinding& b : corrupt.bindings) b.paramIndex = 2;
  CcMap back;
  const std::string s = written(corrupt);
  ASSERT_TRUE(norve::parseCcMapJson(s.data(), s.size(), back));
  EXPECT_EQ(back.count, 64u);
}

TEST(CcMapWrite, RandomMapsReadBackUnchanged) {
  std::mt19937 rng(11);
  const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  for (int round = 0; round < 300; ++round) {
    CcMap m;
    m.count = pick(65);
    for (uint32_t i = 0; i < m.count; ++i) {
      CcBinding& b = m.bindings[i];
      b.paramIndex = pick(9);
      b.cc = static_cast<uint8_t>(pick(128));
      b.channel = static_cast<uint8_t>(pick(17));
      b.curve = static_cast<norve::CcCurve>(pick(4));
      b.valueMode = static_cast<norve::CcValueMode>(pick(5));
      b.takeover = static_cast<norve::CcTakeover>(pick(3));
      b.enabled = static_cast<uint8_t>(pick(2));
      b.hasMin = static_cast<uint8_t>(pick(2));
      b.hasMax = static_cast<uint8_t>(pick(2));
      if (b.hasMin) b.min = std::ldexp(static_cast<double>(rng()), -static_cast<int>(pick(60)));
      if (b.hasMax) b.max = -std::ldexp(static_cast<double>(rng()), -static_cast<int>(pick(60)));
    }
    const std::string s = written(m);
    CcMap back;
    ExactBuffer buf(s);
    ASSERT_TRUE(norve::parseCcMapJson(buf.data(), buf.size(), back)) << s;
    ASSERT_EQ(back.count, m.count);
    for (uint32_t i = 0; i < m.count; ++i) {
      const CcBinding& a = m.bindings[i];
      const CcBinding& b = back.bindings[i];
      EXPECT_EQ(a.paramIndex, b.paramIndex);
      EXPECT_EQ(a.cc, b.cc);
      EXPECT_EQ(a.channel, b.channel);
      EXPECT_EQ(a.curve, b.curve);
      EXPECT_EQ(a.valueMode, b.valueMode);
      EXPECT_EQ(a.takeover, b.takeover);
      EXPECT_EQ(a.enabled, b.enabled);
      EXPECT_EQ(a.hasMin, b.hasMin);
      EXPECT_EQ(a.hasMax, b.hasMax);
      EXPECT_EQ(a.min, b.min);
      EXPECT_EQ(a.max, b.max);
    }
    EXPECT_EQ(written(back), s);
  }
}

}  // namespace
