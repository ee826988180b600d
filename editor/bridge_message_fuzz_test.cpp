// A mutation loop over the bridge message parser. Every input sits in a heap
// block of exactly its size, so AddressSanitizer sees any read past the
// range; nothing may crash, and what the parser accepts must hold together:
// the object closes the text (a byte after it, or a cut before it, fails),
// the feed mask holds only known bits and the command follows the type.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "bridge_message.h"
#include "json_test_util.h"

namespace {

using norve::BridgeMessage;
using norve::testing::ExactBuffer;

bool parse(const std::string& text, BridgeMessage& m) {
  ExactBuffer b(text);
  return norve::parseBridgeMessage(b.data(), b.size(), m);
}

bool accepts(const std::string& text) {
  BridgeMessage m;
  return parse(text, m);
}

std::string mutate(std::string s, std::mt19937& rng) {
  static const char kBytes[] = "{}[]\",:\\/0123456789.-+eExXpPtrufalsninfy \t\n\r\x01\x7f\xc3";
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    const size_t pos = s.empty() ? 0 : rng() % s.size();
    const char b = rng() % 4 == 0 ? static_cast<char>(rng()) : kBytes[rng() % (sizeof kBytes - 1)];
    switch (rng() % 5) {
      case 0:
        if (!s.empty()) s[pos] = b;
        break;
      case 1:
        s.insert(s.begin() + static_cast<long>(pos), b);
        break;
      case 2:
        if (!s.empty()) s.erase(pos, 1 + rng() % 3);
        break;
      case 3: {  // repeat a slice, which repeats keys and deepens nesting
        const size_t n = s.empty() ? 0 : rng() % (s.size() - pos + 1);
        s.insert(pos, s.substr(pos, n));
        break;
      }
      default:
        s.resize(pos);
    }
  }
  return s;
}

TEST(BridgeMessageFuzz, AcceptedTextsHoldTogether) {
  const std::vector<std::string> seeds = {
      R"({"type":"norve.setParam","path":"plimb.bias","value":0.7})",
      R"({"type":"norve.diag.subscribe","feeds":["lifecycle","transport","clock"],"hz":30})",
      R"({"type":"norve.diag.stimulus","stimulus":{"kind":"noteOn","note":60,"x":[1,{"y":null}]}})",
      R"({"type":"norve.setState","state":{"params":{"plimb.tilt":0.25,"plimb.bias":true},"variation":3,)"
      R"("ccMap":[{"cc":7,"path":"plimb.output"}],"sampler":{"v":1,"pads":{"a":{"gain":0.5}}}}})",
      R"({"type":"norve.setCcMap","map":{"version":1,"bindings":[{"cc":1,"path":"plimb.flutter","curve":"exp"}]}})",
      R"({"type":"norve.setPadOverrides","pads":{"kick":{"transpose":-2,"muted":1}},"u":[[{"a":"\u00e9\n"}]]})",
      R"({"type":"norve.loadBank","source":"hosted","url":"https://x/b.zip","sha256":"ab","instrument":"kit"})",
      "{}",
  };
  for (const std::string& s : seeds) ASSERT_TRUE(accepts(s)) << s;

  std::mt19937 rng(11);
  std::vector<std::string> pool = seeds;
  int accepted = 0;
  const int rounds = 60000;
  for (int i = 0; i < rounds; ++i) {
    const std::string text = mutate(pool[rng() % pool.size()], rng);
    BridgeMessage m;
    if (!parse(text, m)) continue;
    ++accepted;
    if (pool.size() < 200 && rng() % 8 == 0) pool.push_back(text);

    EXPECT_EQ(m.feeds & ~2047u, 0u) << text;
    const norve::DiagnosticCommand expected = m.type == "norve.diag.subscribe" ? norve::DiagnosticCommand::kSubscribe
                                              : m.type == "norve.diag.unsubscribe"
                                                  ? norve::DiagnosticCommand::kUnsubscribe
                                              : m.type == "norve.diag.stimulus" ? norve::DiagnosticCommand::kStimulus
                                                                                : norve::DiagnosticCommand::kNone;
    EXPECT_EQ(m.command, expected) << text;

    // The closing brace is the last byte but white space.
    const size_t last = text.find_last_not_of(" \t\n\r");
    ASSERT_NE(last, std::string::npos) << text;
    ASSERT_EQ(text[last], '}') << text;
    EXPECT_FALSE(accepts(text.substr(0, last))) << text;
    EXPECT_FALSE(accepts(text + "x")) << text;
  }
  EXPECT_GT(accepted, rounds / 100);  // the loop gets past the first byte
}

}  // namespace
