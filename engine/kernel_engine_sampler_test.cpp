/*
 * Drives the sampler-facing calls of KernelEngine and checks both what they return and the state
 * they leave behind: the published pad list and its generation, the diagnostics log and the
 * sensitivity of each key. Every test builds its own engine, so generations and log counts start
 * from nothing. Since publishing a bank is refused, the rules that join zones to pads are checked
 * by calling the refresh directly with a hand-made bank.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kernel_engine.h"
#include "state_document.h"

namespace {

using norve::KernelEngine;
using norve::SamplerPadOverride;
using norve::SamplerPadOverrides;

SamplerPadOverride pad(const std::string& id, double sensitivity = 0.25) {
  SamplerPadOverride p;
  p.padId = id;
  p.mask = norve::kPadVelocitySensitivity;
  p.velocitySensitivity = sensitivity;
  return p;
}

}  // namespace

TEST(KernelSampler, PadOverridesArePublishedOnlyWithinTheirLimits) {
  KernelEngine engine;
  SamplerPadOverrides good = {pad("kick"), pad("snare")};
  ASSERT_TRUE(engine.publishSamplerPadOverrides(good));
  EXPECT_EQ(engine.padOverridesPublicationGeneration(), 1u);
  ASSERT_TRUE(engine.currentPadOverrides());
  EXPECT_EQ(engine.currentPadOverrides()->size(), 2u);

  struct Case {
    const char* what;
    SamplerPadOverrides list;
  };
  // One record over the limit. The size is checked before the records are, so this refusal does
  // not depend on what they hold.
  SamplerPadOverrides tooMany(257, pad("p"));
  SamplerPadOverride noMask = pad("x");
  noMask.mask = 0;
  const Case refused[] = {
      {"257 records", tooMany},
      {"161-byte pad id", {pad(std::string(161, 'a'))}},
      {"empty pad id", {pad("")}},
      {"nothing set", {noMask}},
  };
  for (const Case& c : refused) {
    // All records are validated before the copy is made, so one bad record leaves the old list and
    // the generation untouched.
    EXPECT_FALSE(engine.publishSamplerPadOverrides(c.list)) << c.what;
    // The previous list stays.
    EXPECT_EQ(engine.currentPadOverrides()->size(), 2u) << c.what;
    EXPECT_EQ(engine.padOverridesPublicationGeneration(), 1u) << c.what;
  }
  // Both limits are inclusive: 160 bytes and 256 records pass. The 256 records share one id, so
  // duplicates are accepted too.
  EXPECT_TRUE(engine.publishSamplerPadOverrides({pad(std::string(160, 'a'))}));
  EXPECT_TRUE(engine.publishSamplerPadOverrides(SamplerPadOverrides(256, pad("p"))));
  // An empty list is a valid publication.
  EXPECT_TRUE(engine.publishSamplerPadOverrides({}));
  EXPECT_EQ(engine.currentPadOverrides()->size(), 0u);
  // Four successes are counted: the first list, the 160-byte id, the 256 records and the empty
  // list. The four refusals add nothing.
  EXPECT_EQ(engine.padOverridesPublicationGeneration(), 4u);
}

TEST(KernelSampler, GenerationCountsPublicationsAndKeysStayAtFullSensitivity) {
  KernelEngine engine;
  for (int i = 0; i < 32; ++i) {
    std::string id(1, 'k');
    id.append(std::to_string(i));
    // Each publication retires the list before it, and a retired list the audio side has not
    // acknowledged is released in the same call. The 0.1 would show in the loop below if it
    // reached a key.
    ASSERT_TRUE(engine.publishSamplerPadOverrides({pad(id, 0.1)}));
  }
  EXPECT_EQ(engine.padOverridesPublicationGeneration(), 32u);
  // Without a bank no key takes a pad's sensitivity.
  for (int k = 0; k < 128; ++k) EXPECT_EQ(engine.keySensitivity(k), 1.0f);
}

TEST(KernelSampler, BanksAreRefusedAndARecalledBankIsReported) {
  KernelEngine engine;
  EXPECT_FALSE(engine.publishRuntimeBank(nullptr));
  norve::StateChunk chunk;
  // A chunk without a bank resolves to kNothing, which returns 0 before anything is logged.
  EXPECT_EQ(engine.recallSampleBank(chunk), 0u);
  EXPECT_EQ(engine.runtimeDiagnostics().count, 0u);

  chunk.bank.present = true;
  std::strcpy(chunk.bank.id, "b1");
  // The return value is the outcome as a number; the log entry carries a separate code, 27.
  EXPECT_EQ(engine.recallSampleBank(chunk), 2u);
  ASSERT_EQ(engine.runtimeDiagnostics().count, 1u);
  const auto& e = engine.runtimeDiagnostics().entries[0];
  EXPECT_EQ(e.code, 27u);
  EXPECT_EQ(e.phase, norve::kPhaseState);
  EXPECT_STREQ(e.detail, "{\"bank\":\"b1\",\"banks\":0}");
}

TEST(KernelSampler, BankFailuresAreLoggedByOutcome) {
  KernelEngine engine;
  engine.recordRuntimeBankFailure(norve::RuntimeBankOutcome::kOk, "fine", "hosted");
  engine.recordRuntimeBankFailure(norve::RuntimeBankOutcome::kBankHashMismatch, "bad digest", "hosted");
  // Null texts are accepted, and the null source appears in the detail as an empty string.
  engine.recordRuntimeBankFailure(norve::RuntimeBankOutcome::kBankTooLarge, nullptr, nullptr);
  const auto& log = engine.runtimeDiagnostics();
  ASSERT_EQ(log.count, 2u);
  EXPECT_EQ(log.entries[0].code, 28u);
  EXPECT_STREQ(log.entries[0].message, "runtime bank load refused (bank-hash-mismatch): bad digest");
  EXPECT_STREQ(log.entries[0].detail, "{\"reason\":\"bank-hash-mismatch\",\"source\":\"hosted\"}");
  EXPECT_EQ(log.entries[1].code, 27u);
  EXPECT_STREQ(log.entries[1].detail, "{\"reason\":\"bank-too-large\",\"source\":\"\"}");
  EXPECT_STREQ(norve::runtimeBankOutcomeName(static_cast<norve::RuntimeBankOutcome>(7)), "bank-missing");
}

TEST(KernelSampler, FixedAnswersOfAnEffectWithoutSampler) {
  KernelEngine engine;
  EXPECT_EQ(KernelEngine::eventInputCount(), 0);
  EXPECT_EQ(KernelEngine::eventOutputCount(), 0);
  EXPECT_EQ(KernelEngine::eventRouteForInput(3), 0u);
  EXPECT_TRUE(KernelEngine::hasKernel());
  EXPECT_FALSE(engine.requestSampleBankIndex(0));
  EXPECT_EQ(engine.midiOutputEventCount(), 0);
  // No velocity parameters are set, so velocities pass unchanged.
  EXPECT_EQ(engine.resolveSamplerVelocity(60, 0.37), 0.37);
  float in[4] = {1, 2, 3, 4}, out[4] = {};
  engine.renderChannel(in, out, 4);
  EXPECT_EQ(out[3], 4.0f);
  float* outs[2] = {out, nullptr};
  // The buffer still holds the copied 1, 2, 3, 4, so a zero afterwards proves the clearing. The
  // null second output has to be skipped.
  engine.renderInstrumentBlock(outs, 2, 4);
  EXPECT_EQ(out[0], 0.0f);
}

TEST(KernelSampler, SingleKeyZonesTakeTheirPadsSensitivity) {
  // The kernel host never holds a bank here, but the refresh itself is
  // shared with sampler products: check it on a bank made by hand.
  KernelEngine engine;
  norve::StagedBank bank;
  auto zone = [](const char* id, uint32_t key, bool tracking) {
    norve::StagedZone z;
    z.id = id;
    z.lowKey = z.highKey = key;
    z.keyTracking = tracking;
    return z;
  };
  // Key 36 has two zones: kick sets 0.25 and marks the key, so kick2 with its 0.75 is passed over.
  // The snare zone tracks keys and is skipped before its pad is looked up, so the 0.5 goes unused.
  bank.zones = {zone("kick", 36, false), zone("snare", 38, true), zone("kick2", 36, false), zone("hat", 42, false)};
  SamplerPadOverride hat = pad("hat");
  hat.mask = norve::kPadGain;  // set, but not the sensitivity
  SamplerPadOverrides pads = {pad("kick", 0.25), pad("snare", 0.5), pad("kick2", 0.75), hat};
  engine.refreshSamplerPadVelocitySensitivity(&pads, &bank);
  EXPECT_EQ(engine.keySensitivity(36), 0.25f);  // the first zone of the key wins
  EXPECT_EQ(engine.keySensitivity(38), 1.0f);   // key-tracking zones are not pads
  EXPECT_EQ(engine.keySensitivity(42), 1.0f);   // the pad sets no sensitivity
  // The refresh puts all 128 keys back to 1 before it looks at the bank, so a missing bank also
  // wipes the 0.25 set above.
  engine.refreshSamplerPadVelocitySensitivity(&pads, nullptr);
  EXPECT_EQ(engine.keySensitivity(36), 1.0f);
}
