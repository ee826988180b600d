// A mutation loop over the three document readers: every input sits in a
// heap block of exactly its size (so AddressSanitizer sees any read past the
// range), nothing may crash, and whatever a reader accepts must write back
// into a document that reads and writes the same again.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cc_map.h"
#include "json_test_util.h"
#include "pad_overrides.h"
#include "state_document.h"

namespace {

using norve::testing::ExactBuffer;

std::string rewriteState(const norve::StateChunk& c) {
  double params[NORVE_PARAM_COUNT];
  for (uint32_t i = 0; i < NORVE_PARAM_COUNT; ++i) params[i] = c.paramPresent[i] ? c.params[i] : 0.5;
  const norve::BankStateRefOut bank{c.bank.id,
                                    c.bank.bankVersion,
                                    c.bank.sha256,
                                    c.bank.source,
                                    c.bank.presetIdPresent ? c.bank.presetId : nullptr,
                                    c.bank.instrument,
                                    c.bank.locatorPresent ? c.bank.locator : nullptr};
  const norve::AuthoredStateOut authored{c.authoredState.data(), c.authoredState.size(), c.authoredStateVersion};
  return norve::writeStateJson(
      params, c.variation, c.ccMapPresent ? &c.ccMap : nullptr,
      c.assetFaultPresent ? c.assetFault : norve::SamplerAssetDiagnostic::kNone,
      c.zoneProgramPresent ? c.zoneProgram : norve::SamplerZoneProgram::kLegacySingleZone,
      c.bank.present ? &bank : nullptr, c.padOverridesPresent ? &c.padOverrides : nullptr,
      c.authoredStatePresent ? &authored : nullptr);
}

bool readState(const std::string& text, std::string& rewritten) {
  ExactBuffer b(text);
  norve::StateChunk c;
  if (!norve::parseStateJson(b.data(), b.size(), c)) return false;
  rewritten = rewriteState(c);
  return true;
}

bool readPads(const std::string& text, std::string& rewritten) {
  ExactBuffer b(text);
  norve::SamplerPadOverrides list;
  if (!norve::parseSamplerPadOverridesJson(b.data(), b.size(), list)) return false;
  rewritten.clear();
  norve::writeSamplerPadOverridesJson(rewritten, list);
  return true;
}

bool readCcMap(const std::string& text, std::string& rewritten) {
  ExactBuffer b(text);
  norve::CcMap map;
  if (!norve::parseCcMapJson(b.data(), b.size(), map)) return false;
  rewritten.clear();
  norve::writeCcMapJson(rewritten, map);
  return true;
}

std::string mutate(std::string s, std::mt19937& rng) {
  static const char kBytes[] = "{}[]\",:\\/0123456789.-+eExXpPtrufalsninfy \t\n\r\x01\x7f\xc3\xa9";
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    const size_t pos = s.empty() ? 0 : rng() % s.size();
    const char b = rng() % 4 == 0 ? static_cast<char>(rng()) : kBytes[rng() % (sizeof kBytes - 1)];
    switch (rng() % 6) {
      case 0:
        if (!s.empty()) s[pos] = b;
        break;
      case 1:
        s.insert(s.begin() + static_cast<long>(pos), b);
        break;
      case 2:
        if (!s.empty()) s.erase(pos, 1 + rng() % 3);
        break;
      case 3: {  // repeat a slice
        const size_t n = s.empty() ? 0 : rng() % (s.size() - pos + 1);
        s.insert(pos, s.substr(pos, n));
        break;
      }
      case 4:
        s.resize(pos);
        break;
      default: {  // swap two slices' worth of structure
        if (s.size() > 2) std::swap(s[pos], s[rng() % s.size()]);
      }
    }
  }
  return s;
}

void fuzz(const std::vector<std::string>& seeds, bool (*read)(const std::string&, std::string&), int rounds,
          uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> pool = seeds;
  int accepted = 0;
  for (const std::string& s : seeds) {
    std::string w;
    ASSERT_TRUE(read(s, w)) << "seed does not read: " << s;
  }
  for (int i = 0; i < rounds; ++i) {
    const std::string text = mutate(pool[rng() % pool.size()], rng);
    std::string w1;
    if (!read(text, w1)) continue;
    ++accepted;
    if (pool.size() < 200 && rng() % 8 == 0) pool.push_back(text);
    // What was read writes back into a document that is stable from its
    // second writing on (escaped control bytes read back as "?" once).
    std::string w2, w3;
    ASSERT_TRUE(read(w1, w2)) << "input: " << text << "\nrewritten: " << w1;
    ASSERT_TRUE(read(w2, w3)) << w2;
    ASSERT_EQ(w3, w2) << "input: " << text;
  }
  EXPECT_GT(accepted, rounds / 100);  // the loop reaches past the first byte
}

TEST(DocumentFuzz, StateDocument) {
  norve::CcMap map;
  map.count = 2;
  map.bindings[0] = {8, 7, 0, norve::CcCurve::kExp, norve::CcValueMode::kToggle, norve::CcTakeover::kPickup,
                     1, 1, 0, 0.25, 0};
  map.bindings[1] = {3, 1, 2, norve::CcCurve::kLinear, norve::CcValueMode::kAbsolute, norve::CcTakeover::kNone,
                     0, 0, 1, 0, 0.5};
  norve::SamplerPadOverrides pads(2);
  pads[0].padId = "kick";
  pads[0].mask = norve::kPadGain | norve::kPadTranspose;
  pads[0].gain = 0.8;
  pads[0].transpose = -2;
  pads[1].padId = "snare";
  pads[1].mask = norve::kPadMuted;
  pads[1].muted = 1;
  const norve::BankStateRefOut bank{"drums", "1.0", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
                                    "hosted", "preset", "kit", "/banks/drums"};
  const uint8_t bytes[] = {1, 2, 3, 4, 5};
  const norve::AuthoredStateOut authored{bytes, sizeof bytes, 2};
  const double params[NORVE_PARAM_COUNT] = {0.5, 0.1, 1, 0, 0.25, 1e-7, 0.75, 0.3, 0.9};
  const std::vector<std::string> seeds = {
      norve::writeStateJson(params, 16, &map, norve::SamplerAssetDiagnostic::kMovedInMemoryAsset,
                            norve::SamplerZoneProgram::kOneShotDrum, &bank, &pads, &authored),
      "{\"params\":{\"plimb.tilt\":true,\"plimb.bias\":0x1p-2},\"ccMap\":[{\"cc\":7,\"path\":\"plimb.output\"}],"
      "\"unknown\":[[{\"a\":\"\\u00e9\\n\"}]]}",
      "{}",
  };
  fuzz(seeds, readState, 60000, 1);
}

TEST(DocumentFuzz, PadOverrides) {
  const std::vector<std::string> seeds = {
      "{\"a\":{\"transpose\":-2,\"gain\":0.8},\"b\":{\"muted\":1,\"filterHz\":440,\"x\":[1,{}]}}",
      "{\"p\":{\"release\":0.001,\"chokeGroup\":8},\"p\":{\"pan\":-1},\"q\":3}",
      "{}",
  };
  fuzz(seeds, readPads, 60000, 2);
}

TEST(DocumentFuzz, CcMap) {
  const std::vector<std::string> seeds = {
      "{\"version\":1,\"bindings\":[{\"cc\":7,\"path\":\"plimb.output\"},{\"cc\":1,\"path\":\"plimb.flutter\","
      "\"channel\":2,\"max\":0.5,\"curve\":\"s-curve\",\"takeover\":\"pickup\",\"enabled\":false}]}",
      "[{\"cc\":7.5,\"path\":\"plimb.tilt\",\"valueMode\":\"relative-signed-bit\",\"min\":-1}]",
      "[]",
  };
  fuzz(seeds, readCcMap, 60000, 3);
}

}  // namespace
