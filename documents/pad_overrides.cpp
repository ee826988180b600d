/*
 * Reads and writes the pad map, with one field table steering both directions. Reading fills a
 * fresh record per pad from the numbers that pass their field's rule and merges it into a local
 * list; writing emits the fields whose mask bit is set. Values that break a rule are dropped
 * quietly, while malformed JSON stops the read. The caller's list is replaced only at the end, so
 * a failed read changes nothing there.
 */
#include "pad_overrides.h"

#include <cmath>

#include "json_read.h"
#include "json_write.h"

namespace norve {

// Rows stand in ascending bit order, which is also the order of the written fields; moving a row
// changes the output text.
const PadOverrideField kPadOverrideFields[kPadOverrideFieldCount] = {
    {kPadTranspose, "transpose", -24, 24, true, false, 0, &SamplerPadOverride::transpose},
    {kPadFineTune, "fineTune", -100, 100, false, false, 0, &SamplerPadOverride::fineTune},
    {kPadGain, "gain", 0, 4, false, false, 1, &SamplerPadOverride::gain},
    {kPadPan, "pan", -1, 1, false, false, 0, &SamplerPadOverride::pan},
    {kPadStart, "start", 0, 1, false, false, 0, &SamplerPadOverride::start},
    {kPadEnd, "end", 0, 1, false, false, 1, &SamplerPadOverride::end},
    {kPadAttack, "attack", 0, 2, false, false, 0, &SamplerPadOverride::attack},
    {kPadRelease, "release", 0.001, 4, false, false, 0.025, &SamplerPadOverride::release},
    {kPadFilterHz, "filterHz", 20, 20000, false, false, 20000, &SamplerPadOverride::filterHz},
    {kPadResonance, "resonance", 0.1, 18, false, false, 0.7, &SamplerPadOverride::resonance},
    {kPadReverse, "reverse", 0, 1, false, true, 0, &SamplerPadOverride::reverse},
    {kPadMuted, "muted", 0, 1, false, true, 0, &SamplerPadOverride::muted},
    {kPadChokeGroup, "chokeGroup", 0, 8, true, false, 0, &SamplerPadOverride::chokeGroup},
    {kPadRoundRobinGroup, "roundRobinGroup", 0, 8, true, false, 0, &SamplerPadOverride::roundRobinGroup},
    {kPadVelocitySensitivity, "velocitySensitivity", 0, 1, false, false, 1,
     &SamplerPadOverride::velocitySensitivity},
};

namespace {

// The pad map counts its skipped values from fixed depths of its own.
constexpr int kMapSkipDepth = 1;
// The map is depth 0, a pad's object 1 and the values inside it 2.
constexpr int kPadSkipDepth = 2;

const PadOverrideField* fieldForKey(const std::string& key) {
  for (const PadOverrideField& f : kPadOverrideFields) {
    if (key == f.key) return &f;
  }
  return nullptr;
}

// The caller has already seen the "{" with peek, so taking it cannot fail. A number is tried
// first; since a refused read takes nothing, skipValue can then start on the same value.
bool readPad(JsonCursor& c, SamplerPadOverride& rec) {
  c.consume('{');
  bool first = true;
  std::string key;
  for (;;) {
    const JsonCursor::Step step = c.nextMember(first, key);
    if (step == JsonCursor::Step::kEnd) return true;
    if (step == JsonCursor::Step::kError) return false;
    double v = 0.0;
    if (!c.readNumber(v)) {
      if (!c.skipValue(kPadSkipDepth)) return false;
      continue;
    }
    const PadOverrideField* f = fieldForKey(key);
    // A dropped value leaves both the member and its bit as they were, so {"gain":2,"gain":5}
    // keeps 2.
    if (f == nullptr || !padOverrideValueValid(*f, v)) continue;
    rec.*(f->member) = v;
    rec.mask |= f->bit;
  }
}

}  // namespace

bool padOverrideValueValid(const PadOverrideField& f, double v) {
  // NaN needs the isfinite test: both range comparisons are false for it, so it would otherwise
  // get past them.
  if (!std::isfinite(v) || v < f.min || v > f.max) return false;
  if (f.whole && std::floor(v) != v) return false;
  if (f.binary && v != 0.0 && v != 1.0) return false;
  return true;
}

void writeSamplerPadOverridesJson(std::string& s, const SamplerPadOverrides& list) {
  s += '{';
  // Tracks records actually written, not list positions: if the first record is skipped, the next
  // one must still go without a comma.
  bool anyRecord = false;
  for (const SamplerPadOverride& rec : list) {
    if (rec.padId.empty() || rec.mask == 0) continue;
    if (anyRecord) s += ',';
    anyRecord = true;
    jsonAppendQuoted(s, rec.padId.data(), rec.padId.size());
    s += ":{";
    bool anyField = false;
    for (const PadOverrideField& f : kPadOverrideFields) {
      if ((rec.mask & f.bit) == 0) continue;
      if (anyField) s += ',';
      anyField = true;
      jsonAppendQuoted(s, f.key);
      s += ':';
      jsonAppendNumber(s, rec.*(f.member));
    }
    s += '}';
  }
  s += '}';
}

bool readSamplerPadMap(JsonCursor& c, SamplerPadOverrides& out) {
  if (!c.consume('{')) return false;
  SamplerPadOverrides list;
  size_t members = 0;
  bool first = true;
  std::string key;
  for (;;) {
    const JsonCursor::Step step = c.nextMember(first, key);
    if (step == JsonCursor::Step::kError) return false;
    if (step == JsonCursor::Step::kEnd) break;
    // Counted before any filtering, so non-object and dropped members add up toward the limit too.
    ++members;
    if (c.peek() != '{') {
      if (!c.skipValue(kMapSkipDepth)) return false;
      continue;
    }
    SamplerPadOverride rec;
    rec.padId = key;
    if (!readPad(c, rec)) return false;
    // Every list this reader builds holds ids of 1 to 160 bytes.
    if (rec.mask == 0 || rec.padId.empty() || rec.padId.size() > kPadIdMaxBytes) continue;
    bool replaced = false;
    for (SamplerPadOverride& held : list) {
      if (held.padId == rec.padId) {
        held = std::move(rec);
        replaced = true;
        break;
      }
    }
    // The cap bounds the list, and with it the search above, however long the text is.
    if (!replaced && list.size() < kPadOverridesMaxRecords) list.push_back(std::move(rec));
  }
  if (members > kPadOverridesMaxRecords) list.clear();
  out = std::move(list);
  return true;
}

bool parseSamplerPadOverridesJson(const char* data, size_t length, SamplerPadOverrides& out) {
  JsonCursor c(data, length);
  SamplerPadOverrides scratch;
  // A map followed by other text, such as {} x, is read successfully and fails only at atEnd; the
  // scratch list keeps that result from reaching the caller.
  if (!readSamplerPadMap(c, scratch) || !c.atEnd()) return false;
  out = std::move(scratch);
  return true;
}

}  // namespace norve
