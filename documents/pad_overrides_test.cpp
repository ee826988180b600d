/*
 * Checks reading and writing of the pad map largely by pairing them: a text is read, the list is
 * written back and the result compared, so expectations can be plain JSON. Separate cases look at
 * what the text form cannot show, such as the defaults of fields that were not set, and at the
 * record, member and id-length limits. A final case sends random lists through both directions and
 * compares them field by field.
 */
#include "pad_overrides.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "json_test_util.h"

namespace {

using norve::SamplerPadOverride;
using norve::SamplerPadOverrides;
using norve::testing::ExactBuffer;

std::string written(const SamplerPadOverrides& list) {
  std::string s;
  norve::writeSamplerPadOverridesJson(s, list);
  return s;
}

// For example, pads(2) gives {"p0":{"gain":2},"p1":{"gain":2}}; the ids are distinct, so n members
// make n records as long as the body sets something.
std::string pads(int n, const char* body = "{\"gain\":2}") {
  std::string s = "{";
  for (int i = 0; i < n; ++i) {
    if (i) s += ',';
    s += "\"p" + std::to_string(i) + "\":" + body;
  }
  return s + "}";
}

TEST(PadOverridesRead, Table) {
  // Used as a marker by address: the check below compares pointers, so a row must name kFail
  // itself and not repeat its text.
  const char* kFail = "FAIL";
  const struct {
    std::string text;
    const char* want;  // the list read, written back; kFail: the read fails
  } cases[] = {
      {"{}", "{}"},
      {" {\"p\":{\"gain\":2}} \n", "{\"p\":{\"gain\":2}}"},
      {"{\"p\":{\"gain\":5}}", "{}"},  // the only field out of range: nothing set
      {"{\"p\":{\"gain\":2,\"pan\":-2}}", "{\"p\":{\"gain\":2}}"},
      {"{\"p\":{\"transpose\":1.5}}", "{}"},
      {"{\"p\":{\"transpose\":-24,\"chokeGroup\":8,\"roundRobinGroup\":0}}",
       "{\"p\":{\"transpose\":-24,\"chokeGroup\":8,\"roundRobinGroup\":0}}"},
      {"{\"p\":{\"chokeGroup\":9,\"roundRobinGroup\":2.5}}", "{}"},
      {"{\"p\":{\"reverse\":0.5,\"muted\":1}}", "{\"p\":{\"muted\":1}}"},
      {"{\"p\":{\"velocitySensitivity\":0.3}}", "{\"p\":{\"velocitySensitivity\":0.3}}"},
      {"{\"p\":{\"velocitySensitivity\":1.5}}", "{}"},
      {"{\"p\":{\"release\":0.001,\"filterHz\":20000,\"resonance\":0.1,\"fineTune\":-100}}",
       "{\"p\":{\"fineTune\":-100,\"release\":0.001,\"filterHz\":20000,\"resonance\":0.1}}"},
      {"{\"p\":{\"release\":0.0009,\"filterHz\":19.99,\"resonance\":18.01}}", "{}"},
      {"{\"p\":{\"gain\":nan,\"pan\":inf,\"start\":-inf,\"end\":0.5}}", "{\"p\":{\"end\":0.5}}"},
      {"{\"p\":{\"gain\":\"2\"}}", "{}"},
      {"{\"p\":{\"gain\":2,\"bogus\":1,\"x\":[{}],\"y\":true}}", "{\"p\":{\"gain\":2}}"},
      // Fields are written in bit order whatever order they were read in.
      {"{\"p\":{\"attack\":0.5,\"transpose\":3}}", "{\"p\":{\"transpose\":3,\"attack\":0.5}}"},
      {"{\"p\":{\"gain\":2},\"p\":{\"pan\":1}}", "{\"p\":{\"pan\":1}}"},  // replaced whole
      {"{\"a\":{\"gain\":2},\"b\":{\"pan\":1},\"a\":{\"muted\":1}}", "{\"a\":{\"muted\":1},\"b\":{\"pan\":1}}"},
      {"{\"p\":3,\"q\":\"x\",\"r\":[1],\"s\":{\"gain\":1}}", "{\"s\":{\"gain\":1}}"},
      {"{\"\":{\"gain\":1}}", "{}"},  // an empty id
      {"{\"\\u00e9\":{\"gain\":1}}", "{\"?\":{\"gain\":1}}"},
      {"{\"p\":{\"gain\":2}} x", kFail},
      {"{\"p\":{\"gain\":2}}{}", kFail},
      {"{\"p\":{\"gain\":2x}}", kFail},
      {"{\"p\":{\"gain\":}}", kFail},
      {"{\"p\":{\"gain\":2},}", kFail},
      {"{\"p\":{\"gain\":2}", kFail},
      {"[]", kFail},
      {"", kFail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts with one record, so that a failed read can be seen to leave it and a successful one
    // to replace it, even when the list read is empty.
    SamplerPadOverrides out(1);
    out[0].padId = "kept";
    out[0].mask = 1;
    ExactBuffer b(c.text);
    const bool ok = norve::parseSamplerPadOverridesJson(b.data(), b.size(), out);
    if (c.want == kFail) {
      EXPECT_FALSE(ok);
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].padId, "kept");
      continue;
    }
    ASSERT_TRUE(ok);
    EXPECT_EQ(written(out), c.want);
  }
}

// Checked on the record itself, because the writer shows only fields with their bit set. Here pan
// and release are both out of range, so the mask holds gain alone.
TEST(PadOverridesRead, DroppedFieldsKeepTheirDefaults) {
  const std::string text = "{\"p\":{\"gain\":2,\"pan\":-2,\"release\":9}}";
  SamplerPadOverrides out;
  ASSERT_TRUE(norve::parseSamplerPadOverridesJson(text.data(), text.size(), out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].padId, "p");
  EXPECT_EQ(out[0].mask, norve::kPadGain);
  EXPECT_EQ(out[0].gain, 2.0);
  EXPECT_EQ(out[0].pan, 0.0);
  EXPECT_EQ(out[0].release, 0.025);
  EXPECT_EQ(out[0].end, 1.0);
  EXPECT_EQ(out[0].filterHz, 20000.0);
  EXPECT_EQ(out[0].resonance, 0.7);
  EXPECT_EQ(out[0].velocitySensitivity, 1.0);
}

TEST(PadOverridesRead, RecordAndMemberLimits) {
  const auto count = [](const std::string& text) -> long {
    SamplerPadOverrides out;
    ExactBuffer b(text);
    // The -1 keeps a failed read apart from a map that reads as an empty list, which gives 0.
    if (!norve::parseSamplerPadOverridesJson(b.data(), b.size(), out)) return -1;
    return static_cast<long>(out.size());
  };
  EXPECT_EQ(count(pads(256)), 256);
  EXPECT_EQ(count(pads(257)), 0);  // more than 256 members: the map reads as empty
  // 200 pads and 57 members that are not pads still count as 257 members.
  std::string mixed = pads(200);
  // Takes off the closing brace so that more members can follow.
  mixed.pop_back();
  for (int i = 0; i < 57; ++i) mixed += ",\"n" + std::to_string(i) + "\":1";
  mixed += "}";
  EXPECT_EQ(count(mixed), 0);
  // 256 members of which some repeat: fewer records, no emptying.
  std::string repeats = pads(250);
  repeats.pop_back();
  // 250 + 6 = 256 members, exactly the limit, and the six repeats replace p0 instead of adding
  // records.
  for (int i = 0; i < 6; ++i) repeats += ",\"p0\":{\"pan\":1}";
  repeats += "}";
  EXPECT_EQ(count(repeats), 250);

  const std::string id160(160, 'i'), id161(161, 'i');
  // 160 bytes is the longest id kept; at 161 the record is dropped but the read still succeeds,
  // hence 0 and not -1.
  EXPECT_EQ(count("{\"" + id160 + "\":{\"gain\":1}}"), 1);
  EXPECT_EQ(count("{\"" + id161 + "\":{\"gain\":1}}"), 0);
}

TEST(PadOverridesWrite, LeavesOutRecordsWithNothingSet) {
  SamplerPadOverrides list(3);
  // The first record has an id but no bit, the second a bit but no id: either lack alone is enough
  // to be left out.
  list[0].padId = "unset";
  list[1].padId = "";
  list[1].mask = norve::kPadGain;
  list[2].padId = "q\"uote";
  list[2].mask = norve::kPadMuted | norve::kPadTranspose;
  list[2].muted = 1;
  list[2].transpose = -2;
  // The field transpose was assigned after muted but comes first, as its bit is lower.
  EXPECT_EQ(written(list), "{\"q\\\"uote\":{\"transpose\":-2,\"muted\":1}}");
  // Only the two records that are not written remain now, and no stray comma or key may show.
  list.pop_back();
  EXPECT_EQ(written(list), "{}");
  EXPECT_EQ(written({}), "{}");
}

TEST(PadOverridesWrite, RandomListsReadBackUnchanged) {
  std::mt19937 rng(5);
  for (int round = 0; round < 200; ++round) {
    SamplerPadOverrides list(rng() % 40);
    for (size_t i = 0; i < list.size(); ++i) {
      SamplerPadOverride& r = list[i];
      // The index makes the ids unique, since equal ones would merge on reading, and the longest
      // is 4 + 2 + 149 = 155 bytes, under the limit of 160.
      r.padId = "pad-" + std::to_string(i) + std::string(rng() % 150, 'x');
      for (const norve::PadOverrideField& f : norve::kPadOverrideFields) {
        if (rng() % 2) continue;
        double v;
        if (f.binary) {
          v = static_cast<double>(rng() % 2);
        } else if (f.whole) {
          // Both ends can be drawn: for transpose, 24 - (-24) + 1 = 49 values give -24 to 24.
          v = f.min + static_cast<double>(rng() % static_cast<uint32_t>(f.max - f.min + 1));
        } else {
          // The divisor is the generator's largest output, so u runs from 0 to 1 with both
          // included.
          const double u = static_cast<double>(rng()) / 4294967295.0;
          // About one draw in eight takes an exact end of the range, which the interpolation would
          // hardly ever hit.
          v = rng() % 8 == 0 ? (rng() % 2 ? f.min : f.max) : f.min + u * (f.max - f.min);
          // Rounding in the sum could end just above max, and the reader would then drop the
          // field.
          if (v > f.max) v = f.max;
        }
        r.*(f.member) = v;
        r.mask |= f.bit;
      }
      // A record with nothing set is not written, which would make the sizes below differ.
      if (r.mask == 0) {
        r.mask = norve::kPadGain;
        r.gain = 4;
      }
    }
    const std::string s = written(list);
    SamplerPadOverrides back;
    ExactBuffer b(s);
    ASSERT_TRUE(norve::parseSamplerPadOverridesJson(b.data(), b.size(), back)) << s;
    ASSERT_EQ(back.size(), list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(back[i].padId, list[i].padId);
      EXPECT_EQ(back[i].mask, list[i].mask);
      for (const norve::PadOverrideField& f : norve::kPadOverrideFields) {
        // Exact equality holds because numbers are written in a form that reads back to the same
        // double; unset fields match too, as both sides still have the default.
        EXPECT_EQ(back[i].*(f.member), list[i].*(f.member)) << f.key;
      }
    }
  }
}

}  // namespace
