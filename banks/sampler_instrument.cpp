/*
 * Turns a parsed instrument document and its verified assets into a staged bank: one arena of
 * samples and a list of zones that point into it. The work goes in passes that depend on each
 * other: check the document, decode each file in use, place the samples, then build the zones from
 * the offsets just fixed. The first failure sets the outcome and message in the load and ends the
 * staging. Failures after the arena has been started also reset the bank, so no partly filled one
 * is left.
 */
#include "sampler_instrument.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "wav_decode.h"

namespace norve {

namespace {

// Stands in a zone's loop frame fields for a number that was not read from the document.
// frameNumberOf gives the same value for numbers that saturate.
constexpr uint32_t kNotTaken = 0xFFFFFFFFu;

// Zone offsets and lengths are 32-bit, so no arena may outgrow them.
constexpr uint64_t kAddressableFrames = 0xFFFFFFFFull;

double numberOr(const JsonValue& zone, const char* name, double fallback) {
  const JsonValue* v = zone.find(name);
  return v != nullptr && v->kind == JsonValue::kNumber ? v->number : fallback;
}

bool booleanOr(const JsonValue& zone, const char* name, bool fallback) {
  const JsonValue* v = zone.find(name);
  return v != nullptr && v->kind == JsonValue::kBoolean ? v->boolean : fallback;
}

// Negative numbers and NaN count as 0, the fraction is dropped, and values
// beyond 32 bits saturate; anything but a number is 0.
uint32_t frameNumberOf(const JsonValue* v) {
  if (v == nullptr || v->kind != JsonValue::kNumber) return 0;
  const double x = v->number;
  // Written as a negated comparison so that NaN, which fails every comparison, also ends here.
  if (!(x > 0.0)) return 0;
  // Must come before the cast, because converting a double that does not fit into 32 bits is
  // undefined.
  if (x >= 4294967295.0) return kNotTaken;
  return static_cast<uint32_t>(x);
}

uint32_t frameNumber(const JsonValue& zone, const char* name) { return frameNumberOf(zone.find(name)); }

// Present: the member exists and is not null.
bool present(const JsonValue& zone, const char* name) {
  // A member of the wrong kind still counts as present; frameNumber then reads it as 0.
  const JsonValue* v = zone.find(name);
  return v != nullptr && v->kind != JsonValue::kNull;
}

// Keys and velocities round halves up into 0..127.
uint32_t midiNumber(const JsonValue& zone, const char* name, uint32_t fallback) {
  const JsonValue* v = zone.find(name);
  if (v == nullptr || v->kind != JsonValue::kNumber) return fallback;
  const double x = v->number;
  // For example 59.5 gives 60 and 0.4 gives 0. NaN fails both comparisons and gives 0 too; the
  // fallback is only for a missing member or one that is no number.
  if (x > 127.0) return 127;
  if (x > 0.0) return static_cast<uint32_t>(x + 0.5);
  return 0;
}

// One decoded file, shared by the zones that use it. The offset means nothing until placed is
// true.
struct DecodedAsset {
  WavAudio audio;
  bool placed = false;
  uint32_t offset = 0;
};

// Needs the asset already placed, since its offset is copied into the zone. Of an asset of 1000
// frames, startFrame 100 and endFrame 600 leave 500 frames beginning 100 after the asset's offset.
StagedZone buildZone(const JsonValue& zone, const DecodedAsset& asset) {
  StagedZone z;
  z.id = zone.str("id", "");
  z.assetOffset = asset.offset;
  z.assetFrames = static_cast<uint32_t>(asset.audio.samples.size());
  z.start = z.assetOffset;
  z.frames = z.assetFrames;
  z.sourceRate = asset.audio.rate;

  uint32_t s = 0;
  if (present(zone, "startFrame")) {
    s = frameNumber(zone, "startFrame");
    if (s < z.frames) {
      z.start += s;
      z.frames -= s;
    } else {
      // A start at or past the asset's end is ignored, and s returns to 0 because the end and loop
      // sums below subtract it.
      s = 0;
    }
  }
  if (present(zone, "endFrame")) {
    const uint32_t e = frameNumber(zone, "endFrame");
    // endFrame counts from the asset's first frame, hence e - s. An end at or before the start is
    // ignored, and one past the asset is held to the frames left.
    if (e > s) z.frames = std::min(e - s, z.frames);
  }

  z.lowKey = midiNumber(zone, "lowKey", 0);
  z.highKey = midiNumber(zone, "highKey", 127);
  z.rootKey = midiNumber(zone, "rootKey", 60);
  z.keyTracking = booleanOr(zone, "keyTracking", true);
  z.lowVelocity = midiNumber(zone, "lowVelocity", 0);
  z.highVelocity = midiNumber(zone, "highVelocity", 127);
  z.gain = numberOr(zone, "gain", 1.0);
  z.pan = numberOr(zone, "pan", 0.0);
  z.fineTuneCents = numberOr(zone, "fineTuneCents", 0.0);
  z.roundRobinGroup = frameNumber(zone, "roundRobinGroup");
  z.chokeGroup = frameNumber(zone, "chokeGroup");
  z.trigger = triggerCode(zone.str("trigger", "attack"));
  z.attackSeconds = numberOr(zone, "attackSeconds", 0.001);
  z.releaseSeconds = numberOr(zone, "releaseSeconds", 0.05);
  z.reverse = booleanOr(zone, "reverse", false);
  z.filterCutoffHz = numberOr(zone, "filterCutoffHz", 0.0);
  z.filterResonance = numberOr(zone, "filterResonance", 0.0);

  z.loopMode = 0;
  z.loopStart = z.loopEnd = z.loopCrossfade = 0;
  z.loopStartFrame = z.loopEndFrame = z.loopCrossfadeFrames = kNotTaken;
  if (zone.str("loopMode", "none") == "forward" && present(zone, "loopStartFrame") && present(zone, "loopEndFrame")) {
    const uint32_t ls = frameNumber(zone, "loopStartFrame");
    const uint32_t le = frameNumber(zone, "loopEndFrame");
    // Kept as the document gives them, even when the loop is then rejected and loopMode stays 0.
    z.loopStartFrame = ls;
    z.loopEndFrame = le;
    // The loop must lie inside the trimmed zone.
    if (ls >= s && le > ls && le - s <= z.frames) {
      z.loopMode = 1;
      // From here the loop counts from the trimmed start: with s 100 and 500 frames, a loop of 200
      // to 400 becomes 100 to 300. The condition above keeps both subtractions from going below
      // zero.
      z.loopStart = ls - s;
      z.loopEnd = le - s;
      const uint32_t c = frameNumber(zone, "loopCrossfadeFrames");
      z.loopCrossfadeFrames = c;
      // A crossfade longer than the loop is dropped, not shortened: for a loop of 200 frames 200
      // stands and 201 becomes 0.
      z.loopCrossfade = c <= z.loopEnd - z.loopStart ? c : 0;
    }
  }
  return z;
}

void fail(RuntimeBankLoad& load, RuntimeBankOutcome outcome, std::string message, bool clear) {
  load.outcome = outcome;
  load.message = std::move(message);
  if (clear) load.bank = StagedBank();
}

}  // namespace

// Any other text, "attack" included, gives 0.
uint32_t triggerCode(const std::string& trigger) {
  if (trigger == "release") return 1;
  if (trigger == "legato") return 2;
  return 0;
}

// An arenaFrames of 0 means that no kernel limit applies; the 32-bit limit on offsets holds
// regardless.
void stageInstrument(const JsonValue& document, const std::map<std::string, VerifiedAsset>& assets,
                     unsigned long arenaFrames, RuntimeBankLoad& load) {
  const std::string format = document.str("format", "");
  if (format != "norve-sampler-instrument/v1") {
    fail(load, RuntimeBankOutcome::kBankMalformed,
         "instrument document format is \"" + format + "\", expected norve-sampler-instrument/v1", false);
    return;
  }
  const JsonValue* zonesValue = document.find("zones");
  if (zonesValue == nullptr || zonesValue->kind != JsonValue::kArray || zonesValue->array.empty()) {
    fail(load, RuntimeBankOutcome::kBankMalformed, "instrument document declares no zones", false);
    return;
  }
  std::vector<const JsonValue*> zones;
  for (const JsonValue& element : zonesValue->array) {
    // Elements that are no objects are passed over without an error. If nothing else is in the
    // array, the check at the end refuses the bank.
    if (element.kind == JsonValue::kObject) zones.push_back(&element);
  }

  // Every used asset file is decoded once, however many zones name it and
  // under however many asset ids: ids naming one file (the loader gives them
  // the same bytes) share its samples and its place in the arena, so a bank
  // cannot multiply one file in memory by naming it many times.
  static const std::vector<uint8_t> kNoBytes;
  // Keyed by the address of the byte vector, which is how ids sharing one file meet in one entry.
  // Entries of a std::map do not move when others are added, so the pointers kept in byId stay
  // valid.
  std::map<const std::vector<uint8_t>*, DecodedAsset> decoded;
  std::map<std::string, DecodedAsset*> byId;
  for (const JsonValue* zone : zones) {
    const std::string assetId = zone->str("assetId", "");
    auto verified = assetId.empty() ? assets.end() : assets.find(assetId);
    if (verified == assets.end()) {
      fail(load, RuntimeBankOutcome::kBankMalformed,
           "zone \"" + zone->str("id", "") + "\" names asset \"" + assetId + "\" which the assetTable does not declare",
           false);
      return;
    }
    if (byId.count(assetId) != 0) continue;
    // An asset without bytes is handed to the decoder as an empty file, so no null pointer is
    // followed.
    const std::vector<uint8_t>* bytes = verified->second.bytes ? verified->second.bytes.get() : &kNoBytes;
    auto file = decoded.find(bytes);
    if (file == decoded.end()) {
      DecodedAsset asset;
      std::string error;
      if (!decodeWav(*bytes, asset.audio, error)) {
        fail(load, RuntimeBankOutcome::kBankUnsupportedCodec, "asset \"" + assetId + "\": " + error, false);
        return;
      }
      file = decoded.emplace(bytes, std::move(asset)).first;
    }
    byId.emplace(assetId, &file->second);
  }

  // Each asset file goes into the arena once, in the order zones first name it.
  std::vector<float>& arena = load.bank.arena;
  arena.clear();
  uint64_t total = 0;
  for (const auto& entry : decoded) total += entry.second.audio.samples.size();
  // Reserves once for all samples, but not when the total breaks a limit: a bank about to be
  // refused should not claim that memory first.
  if (total <= kAddressableFrames && (arenaFrames == 0 || total <= arenaFrames)) arena.reserve(total);
  for (const JsonValue* zone : zones) {
    // at() finds every id here, because the decoding pass returned early unless each zone's asset
    // was entered.
    DecodedAsset& asset = *byId.at(zone->str("assetId", ""));
    if (asset.placed) continue;
    // Summed in 64 bits and checked before the append, so the cast of the offset to 32 bits below
    // cannot lose anything.
    const uint64_t needed = static_cast<uint64_t>(arena.size()) + asset.audio.samples.size();
    if (needed > kAddressableFrames) {
      fail(load, RuntimeBankOutcome::kBankTooLarge,
           "bank needs " + std::to_string(needed) + " arena frames, more than a zone can address", true);
      return;
    }
    asset.placed = true;
    asset.offset = static_cast<uint32_t>(arena.size());
    arena.insert(arena.end(), asset.audio.samples.begin(), asset.audio.samples.end());
    if (arenaFrames != 0 && arena.size() > arenaFrames) {
      fail(load, RuntimeBankOutcome::kBankTooLarge,
           "bank needs " + std::to_string(arena.size()) + " arena frames, the kernel published " +
               std::to_string(arenaFrames),
           true);
      return;
    }
  }

  load.bank.zones.clear();
  for (const JsonValue* zone : zones) load.bank.zones.push_back(buildZone(*zone, *byId.at(zone->str("assetId", ""))));
  // The first zone's rate stands for the bank. Zones keep their own sourceRate, so files of
  // different rates can share the arena.
  load.bank.sampleRate = load.bank.zones.empty() ? 48000.0 : load.bank.zones.front().sourceRate;

  // The arena can be empty even with zones, when the files decoded to no samples.
  if (load.bank.zones.empty() || arena.empty()) {
    fail(load, RuntimeBankOutcome::kBankMalformed, "bank staged no zones or no samples", true);
    return;
  }
  load.outcome = RuntimeBankOutcome::kOk;
  load.message.clear();
}

}  // namespace norve
