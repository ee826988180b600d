/*
 * Exercises stageInstrument by feeding it JSON text and in-memory WAV bytes, then checking the
 * arena, zones, outcome and message it leaves in a RuntimeBankLoad. A test first fills the
 * fixture's asset table, then stages a list of zones, a whole document, or one zone over a long
 * asset. The zone and document helpers all end in the same call, so they share that table.
 * Expected values are written out by hand, so a change to a default, a rounding rule or a message
 * text shows up here.
 */
#include "sampler_instrument.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bank_test_util.h"

namespace {

using norve::JsonValue;
using norve::RuntimeBankLoad;
using norve::RuntimeBankOutcome;
using norve::StagedZone;
using norve::VerifiedAsset;

// All 32 bits set marks a loop field that was not taken from the document, which keeps it distinct
// from a written frame 0.
constexpr uint32_t kAll = 0xFFFFFFFFu;

// googletest builds a new fixture for each TEST_F, so the asset table starts empty in each test
// but is kept between the cases looped over inside one.
class InstrumentStage : public ::testing::Test {
 protected:
  // Each call puts the bytes in a new shared vector, so two ids added here count as separate files
  // even when their contents are equal. Adding an id again replaces its entry.
  void addAsset(const std::string& id, std::vector<uint8_t> bytes) {
    assets_[id] = VerifiedAsset{id + ".wav", std::make_shared<const std::vector<uint8_t>>(std::move(bytes))};
  }

  // Stages a document holding `zones` (JSON array text).
  RuntimeBankLoad stage(const std::string& zones, unsigned long arenaFrames = 0) {
    // Supplies the accepted format string, so the zone tests get past the format check. The zones
    // text is pasted in as it stands.
    return stageDocument("{\"format\":\"norve-sampler-instrument/v1\",\"zones\":" + zones + "}", arenaFrames);
  }

  // The parse check is an EXPECT because googletest's ASSERT macros need a function that returns
  // void.
  RuntimeBankLoad stageDocument(const std::string& text, unsigned long arenaFrames = 0) {
    JsonValue document;
    EXPECT_TRUE(norve::parseJsonDocument(std::vector<uint8_t>(text.begin(), text.end()), document)) << text;
    RuntimeBankLoad load;
    // A non-empty id set beforehand lets the failure tests see that the bank was cleared: it must
    // come back empty.
    load.bank.id = "bank";
    norve::stageInstrument(document, assets_, arenaFrames, load);
    return load;
  }

  // The one zone staged from `members` over a 1000-frame asset.
  StagedZone zone(const std::string& members) {
    // Made at the first call and reused by later cases in the same test.
    if (assets_.count("long") == 0) addAsset("long", banktest::rampWav(1000));
    // The comma goes in only when there are members, so an empty string still gives a valid
    // object.
    RuntimeBankLoad load = stage("[{\"assetId\":\"long\"" + (members.empty() ? "" : "," + members) + "}]");
    EXPECT_EQ(load.outcome, RuntimeBankOutcome::kOk) << load.message;
    EXPECT_EQ(load.bank.zones.size(), 1u);
    // The fallback keeps a failed stage from indexing an empty vector; the failure is already
    // recorded by the checks above.
    return load.bank.zones.empty() ? StagedZone() : load.bank.zones[0];
  }

  std::map<std::string, VerifiedAsset> assets_;
};

}  // namespace

TEST_F(InstrumentStage, SharedAssetsAreDecodedOnceAndLaidOutInFirstUseOrder) {
  addAsset("a", banktest::rampWav(4, 100, 44100));
  addAsset("b", banktest::rampWav(3, 200, 48000));
  addAsset("unused", banktest::rampWav(5, 300));
  // The trailing 7 is not an object. It is passed over without failing the load, which is why
  // three zones are expected from four elements.
  const RuntimeBankLoad load = stage(
      "[{\"id\":\"z1\",\"assetId\":\"b\"},{\"id\":\"z2\",\"assetId\":\"a\"},{\"id\":\"z3\",\"assetId\":\"b\"},7]");
  // ASSERT stops the test here, before the lines below index into zones.
  ASSERT_EQ(load.outcome, RuntimeBankOutcome::kOk) << load.message;
  EXPECT_TRUE(load.message.empty());
  // b first (frames 0..2), then a (frames 3..6); the unused asset is absent.
  std::vector<float> expected;
  // The decoder scales by 32767 and rounds, which returns small steps unchanged: 200 becomes
  // 199.99 and rounds back to 200, stored as 200/32768.
  for (int v : {200, 201, 202, 100, 101, 102, 103}) expected.push_back(static_cast<float>(v) / 32768.0f);
  EXPECT_EQ(load.bank.arena, expected);
  ASSERT_EQ(load.bank.zones.size(), 3u);
  EXPECT_EQ(load.bank.zones[0].assetOffset, 0u);
  EXPECT_EQ(load.bank.zones[1].assetOffset, 3u);
  // start is a position in the arena, not in the asset: offset 3 plus a trim of 0.
  EXPECT_EQ(load.bank.zones[1].start, 3u);
  EXPECT_EQ(load.bank.zones[1].frames, 4u);
  EXPECT_EQ(load.bank.zones[2].assetOffset, 0u);
  EXPECT_EQ(load.bank.zones[2].id, "z3");
  // The bank takes the first zone's rate; each zone keeps its own.
  EXPECT_EQ(load.bank.sampleRate, 48000.0);
  EXPECT_EQ(load.bank.zones[1].sourceRate, 44100.0);
}

TEST_F(InstrumentStage, AssetIdsNamingOneFileShareItsPlaceInTheArena) {
  // "soft" and "hard" are one file to the loader (it shares the bytes);
  // "copy" holds equal bytes of a file of its own.
  addAsset("soft", banktest::rampWav(5, 100));
  // Only the byte pointer is shared here; the path differs from that of "soft". The expected
  // offsets show that the shared pointer decides the place in the arena, not the path or equal
  // contents.
  assets_["hard"] = VerifiedAsset{"kick.wav", assets_["soft"].bytes};
  addAsset("copy", banktest::rampWav(5, 100));
  const RuntimeBankLoad load = stage(
      "[{\"id\":\"a\",\"assetId\":\"soft\"},{\"id\":\"b\",\"assetId\":\"hard\",\"startFrame\":2},"
      "{\"id\":\"c\",\"assetId\":\"copy\"}]");
  ASSERT_EQ(load.outcome, RuntimeBankOutcome::kOk) << load.message;
  // Five frames for the pair that shares bytes and five for the copy.
  ASSERT_EQ(load.bank.arena.size(), 10u);
  ASSERT_EQ(load.bank.zones.size(), 3u);
  EXPECT_EQ(load.bank.zones[1].assetOffset, 0u);
  // The asset's full length is kept although this zone starts two frames in.
  EXPECT_EQ(load.bank.zones[1].assetFrames, 5u);
  EXPECT_EQ(load.bank.zones[1].start, 2u);
  EXPECT_EQ(load.bank.zones[2].assetOffset, 5u);
}

// The asset has 1000 frames and sits alone in the arena at offset 0, so start equals the asset's
// own frame number. An end that is rejected falls back to the asset's length: a start of 100 with
// an end of 5000 gives 1000 - 100 = 900 frames. Fractions are cut off, so 20.9 ends at 20, and
// negative numbers read as 0.
TEST_F(InstrumentStage, TrimsStartAndEndWithinTheAsset) {
  struct Case {
    std::string members;
    uint32_t start, frames;
  };
  const Case cases[] = {
      {"", 0, 1000},
      {"\"startFrame\":100,\"endFrame\":150", 100, 50},
      {"\"startFrame\":999", 999, 1},
      {"\"startFrame\":1000", 0, 1000},             // at the end: ignored
      {"\"startFrame\":5000,\"endFrame\":10", 0, 10},  // ignored start counts as 0
      {"\"startFrame\":100,\"endFrame\":100", 100, 900},  // end not beyond start
      {"\"startFrame\":100,\"endFrame\":5000", 100, 900},  // end past the asset
      {"\"startFrame\":-4.5,\"endFrame\":20.9", 0, 20},
      {"\"startFrame\":\"10\",\"endFrame\":\"20\"", 0, 1000},  // present text reads 0
      {"\"startFrame\":null,\"endFrame\":null", 0, 1000},
      {"\"startFrame\":1e30", 0, 1000},  // saturates at 32 bits, beyond the asset
      {"\"startFrame\":nan,\"endFrame\":5", 0, 5},
  };
  for (const Case& c : cases) {
    const StagedZone z = zone(c.members);
    EXPECT_EQ(z.start, c.start) << c.members;
    EXPECT_EQ(z.frames, c.frames) << c.members;
    // Trimming must not alter the recorded asset length.
    EXPECT_EQ(z.assetFrames, 1000u) << c.members;
  }
}

TEST_F(InstrumentStage, ZoneMembersReadTheirKindOrTheirDefault) {
  // No members beyond assetId, so each value below is a default.
  const StagedZone d = zone("");
  EXPECT_EQ(d.lowKey, 0u);
  EXPECT_EQ(d.highKey, 127u);
  EXPECT_EQ(d.rootKey, 60u);
  EXPECT_TRUE(d.keyTracking);
  EXPECT_EQ(d.lowVelocity, 0u);
  EXPECT_EQ(d.highVelocity, 127u);
  EXPECT_EQ(d.gain, 1.0);
  EXPECT_EQ(d.pan, 0.0);
  EXPECT_EQ(d.fineTuneCents, 0.0);
  EXPECT_EQ(d.trigger, 0u);
  EXPECT_EQ(d.attackSeconds, 0.001);
  EXPECT_EQ(d.releaseSeconds, 0.05);
  EXPECT_FALSE(d.reverse);
  EXPECT_EQ(d.filterCutoffHz, 0.0);
  EXPECT_EQ(d.filterResonance, 0.0);
  EXPECT_EQ(d.roundRobinGroup, 0u);
  EXPECT_EQ(d.chokeGroup, 0u);
  EXPECT_EQ(d.loopMode, 0u);
  EXPECT_EQ(d.loopStartFrame, kAll);
  EXPECT_EQ(d.loopEndFrame, kAll);
  EXPECT_EQ(d.loopCrossfadeFrames, kAll);

  // Mixes wrong kinds with numbers out of range. A wrong kind gives the default, while a number is
  // brought into the member's range.
  const StagedZone z = zone(
      "\"id\":\"pad\",\"lowKey\":\"C1\",\"highKey\":60.5,\"rootKey\":\"C4\",\"lowVelocity\":-3,"
      "\"highVelocity\":200,\"keyTracking\":0,\"reverse\":\"yes\",\"gain\":-2.5,\"pan\":\"left\","
      "\"fineTuneCents\":12,\"roundRobinGroup\":2.7,\"chokeGroup\":-1,\"trigger\":\"legato\","
      "\"attackSeconds\":0.25,\"releaseSeconds\":true,\"filterCutoffHz\":800,\"filterResonance\":0.4");
  EXPECT_EQ(z.id, "pad");
  EXPECT_EQ(z.lowKey, 0u);    // text
  EXPECT_EQ(z.highKey, 61u);  // halves round up
  EXPECT_EQ(z.rootKey, 60u);  // text: the default
  // Velocities are clamped to 0..127, so -3 becomes 0 and 200 becomes 127.
  EXPECT_EQ(z.lowVelocity, 0u);
  EXPECT_EQ(z.highVelocity, 127u);
  EXPECT_TRUE(z.keyTracking);  // a number is no boolean
  EXPECT_FALSE(z.reverse);
  // Gain is not clamped; a negative value goes through.
  EXPECT_EQ(z.gain, -2.5);
  EXPECT_EQ(z.pan, 0.0);
  EXPECT_EQ(z.fineTuneCents, 12.0);
  // Group numbers drop their fraction where keys round, so 2.7 gives 2. A negative group gives 0.
  EXPECT_EQ(z.roundRobinGroup, 2u);
  EXPECT_EQ(z.chokeGroup, 0u);
  EXPECT_EQ(z.trigger, 2u);
  EXPECT_EQ(z.attackSeconds, 0.25);
  // true is not a number, so the default stays.
  EXPECT_EQ(z.releaseSeconds, 0.05);
  EXPECT_EQ(z.filterCutoffHz, 800.0);
  EXPECT_EQ(z.filterResonance, 0.4);

  // The value is kept as raw JSON text so that a bare nan can be tried too.
  struct Key {
    const char* json;
    uint32_t rootKey;
  };
  // Keys are rounded and held to 0..127. A nan is still a number, so it gives 0 and not the
  // default of 60.
  for (const Key& k : {Key{"60.4", 60}, Key{"60.5", 61}, Key{"200", 127}, Key{"-3", 0}, Key{"0.4", 0},
                       Key{"0.5", 1}, Key{"nan", 0}, Key{"127.2", 127}}) {
    EXPECT_EQ(zone(std::string("\"rootKey\":") + k.json).rootKey, k.rootKey) << k.json;
  }
  for (const auto& [text, code] : std::vector<std::pair<std::string, uint32_t>>{
           {"attack", 0}, {"release", 1}, {"legato", 2}, {"Release", 0}, {"", 0}}) {
    EXPECT_EQ(norve::triggerCode(text), code) << text;
  }
}

TEST_F(InstrumentStage, ForwardLoopsMustLieInsideTheTrimmedZone) {
  // The first four numbers are the loop as staged, counted from the zone's first frame; the last
  // three are the members as written. A rejected loop has zeros in the first group but keeps its
  // written ends. An omitted crossfade reads 0 in an accepted loop and kAll in a rejected one.
  struct Case {
    std::string members;
    uint32_t mode, loopStart, loopEnd, crossfade;
    uint32_t startFrame, endFrame, crossfadeFrames;  // as written
  };
  const std::string fwd = "\"loopMode\":\"forward\",";
  // The loop end is exclusive: 1000 fits a 1000-frame asset and 1001 does not. Loop 10..30 is 20
  // frames long, so a crossfade of 20 is kept, while 25 is dropped to 0 and not shortened to 20.
  // With a zone start of 100, loop 150..200 is stored as 50..100. Without the exact mode text
  // "forward", or with one end absent, even the written fields stay kAll.
  const Case cases[] = {
      {fwd + "\"loopStartFrame\":10,\"loopEndFrame\":30,\"loopCrossfadeFrames\":5", 1, 10, 30, 5, 10, 30, 5},
      {fwd + "\"loopStartFrame\":10,\"loopEndFrame\":30,\"loopCrossfadeFrames\":25", 1, 10, 30, 0, 10, 30, 25},
      {fwd + "\"loopStartFrame\":10,\"loopEndFrame\":30,\"loopCrossfadeFrames\":20", 1, 10, 30, 20, 10, 30, 20},
      {fwd + "\"loopStartFrame\":10,\"loopEndFrame\":30", 1, 10, 30, 0, 10, 30, 0},
      {fwd + "\"loopStartFrame\":10,\"loopEndFrame\":10", 0, 0, 0, 0, 10, 10, kAll},
      {fwd + "\"loopStartFrame\":0,\"loopEndFrame\":1000", 1, 0, 1000, 0, 0, 1000, 0},
      {fwd + "\"loopStartFrame\":0,\"loopEndFrame\":1001", 0, 0, 0, 0, 0, 1001, kAll},
      // Counted from the asset, stored from the zone's first frame.
      {fwd + "\"startFrame\":100,\"loopStartFrame\":150,\"loopEndFrame\":200", 1, 50, 100, 0, 150, 200, 0},
      {fwd + "\"startFrame\":100,\"loopStartFrame\":50,\"loopEndFrame\":200", 0, 0, 0, 0, 50, 200, kAll},
      {fwd + "\"startFrame\":100,\"endFrame\":150,\"loopStartFrame\":100,\"loopEndFrame\":151", 0, 0, 0, 0, 100, 151,
       kAll},
      {fwd + "\"loopStartFrame\":10", 0, 0, 0, 0, kAll, kAll, kAll},
      {fwd + "\"loopStartFrame\":10,\"loopEndFrame\":null", 0, 0, 0, 0, kAll, kAll, kAll},
      {"\"loopMode\":\"Forward\",\"loopStartFrame\":10,\"loopEndFrame\":30", 0, 0, 0, 0, kAll, kAll, kAll},
      {"\"loopStartFrame\":10,\"loopEndFrame\":30", 0, 0, 0, 0, kAll, kAll, kAll},
  };
  for (const Case& c : cases) {
    const StagedZone z = zone(c.members);
    EXPECT_EQ(z.loopMode, c.mode) << c.members;
    EXPECT_EQ(z.loopStart, c.loopStart) << c.members;
    EXPECT_EQ(z.loopEnd, c.loopEnd) << c.members;
    EXPECT_EQ(z.loopCrossfade, c.crossfade) << c.members;
    // startFrame and endFrame in the case are the loop's written ends, not the zone's trim.
    EXPECT_EQ(z.loopStartFrame, c.startFrame) << c.members;
    EXPECT_EQ(z.loopEndFrame, c.endFrame) << c.members;
    EXPECT_EQ(z.loopCrossfadeFrames, c.crossfadeFrames) << c.members;
  }
}

TEST_F(InstrumentStage, FailuresNameTheirCause) {
  addAsset("a", banktest::rampWav(8));
  // Three bytes are below the decoder's 44-byte minimum, so decoding fails at its first check.
  addAsset("broken", {1, 2, 3});
  struct Case {
    std::string document;
    RuntimeBankOutcome outcome;
    std::string message;
  };
  const std::string fmt = "\"format\":\"norve-sampler-instrument/v1\",";
  // A missing format reads as empty text, and zones that are an object count as none declared. The
  // list [1,"a"] passes that check and fails later, once neither element has produced a zone. One
  // unknown asset fails the whole load even when an earlier zone was good.
  const Case cases[] = {
      {"{\"zones\":[]}", RuntimeBankOutcome::kBankMalformed,
       "instrument document format is \"\", expected norve-sampler-instrument/v1"},
      {"{\"format\":\"norve-sampler-instrument/v2\"}", RuntimeBankOutcome::kBankMalformed,
       "instrument document format is \"norve-sampler-instrument/v2\", expected norve-sampler-instrument/v1"},
      {"{" + fmt + "\"zones\":[]}", RuntimeBankOutcome::kBankMalformed, "instrument document declares no zones"},
      {"{" + fmt + "\"zones\":{}}", RuntimeBankOutcome::kBankMalformed, "instrument document declares no zones"},
      {"{" + fmt + "\"zones\":[1,\"a\"]}", RuntimeBankOutcome::kBankMalformed, "bank staged no zones or no samples"},
      {"{" + fmt + "\"zones\":[{\"id\":\"z\",\"assetId\":\"a\"},{\"id\":\"q\",\"assetId\":\"nope\"}]}",
       RuntimeBankOutcome::kBankMalformed, "zone \"q\" names asset \"nope\" which the assetTable does not declare"},
      {"{" + fmt + "\"zones\":[{\"id\":\"q\"}]}", RuntimeBankOutcome::kBankMalformed,
       "zone \"q\" names asset \"\" which the assetTable does not declare"},
      {"{" + fmt + "\"zones\":[{\"id\":\"z\",\"assetId\":\"broken\"}]}", RuntimeBankOutcome::kBankUnsupportedCodec,
       "asset \"broken\": not a RIFF/WAVE file"},
  };
  for (const Case& c : cases) {
    const RuntimeBankLoad load = stageDocument(c.document);
    EXPECT_EQ(load.outcome, c.outcome) << c.document;
    EXPECT_EQ(load.message, c.message) << c.document;
  }
  // An empty result leaves no half-staged bank behind.
  const RuntimeBankLoad empty = stageDocument("{" + fmt + "\"zones\":[1]}");
  EXPECT_TRUE(empty.bank.id.empty());
  // No asset was decoded in this load, yet the rate reads 48000 and not 0.
  EXPECT_EQ(empty.bank.sampleRate, 48000.0);
}

TEST_F(InstrumentStage, ArenaLimitIsTestedAfterEachAppendedAsset) {
  addAsset("a", banktest::rampWav(600));
  addAsset("b", banktest::rampWav(600));
  // "a" is used twice but stored once, so the arena needs 600 + 600 = 1200 frames.
  const std::string zones = "[{\"assetId\":\"a\"},{\"assetId\":\"a\"},{\"assetId\":\"b\"}]";
  // The first asset fits in 1000 frames; the second brings the total to 1200 and fails the load.
  RuntimeBankLoad load = stage(zones, 1000);
  EXPECT_EQ(load.outcome, RuntimeBankOutcome::kBankTooLarge);
  EXPECT_EQ(load.message, "bank needs 1200 arena frames, the kernel published 1000");
  EXPECT_TRUE(load.bank.arena.empty());
  EXPECT_TRUE(load.bank.id.empty());  // cleared

  // A total equal to the limit is accepted.
  load = stage(zones, 1200);
  EXPECT_EQ(load.outcome, RuntimeBankOutcome::kOk) << load.message;
  EXPECT_EQ(load.bank.arena.size(), 1200u);
  // The first asset alone passes this limit, so the message gives 600, the total reached so far,
  // and not the 1200 the whole bank would need.
  load = stage(zones, 599);
  EXPECT_EQ(load.message, "bank needs 600 arena frames, the kernel published 599");
}
