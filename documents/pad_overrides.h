// Pad overrides: per-pad adjustments of a loaded sample bank (tuning, level,
// envelope, filter, grouping), one record per pad id holding only the fields
// the user set. They travel as one JSON object, the pad map:
// {"a":{"transpose":-2,"gain":0.8},"b":{"muted":1}}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace norve {

class JsonCursor;

constexpr size_t kPadOverridesMaxRecords = 256;
constexpr size_t kPadIdMaxBytes = 160;

// Presence bits, in the order the fields are written.
enum PadOverrideBit : uint32_t {
  kPadTranspose = 0x1,
  kPadFineTune = 0x2,
  kPadGain = 0x4,
  kPadPan = 0x8,
  kPadStart = 0x10,
  kPadEnd = 0x20,
  kPadAttack = 0x40,
  kPadRelease = 0x80,
  kPadFilterHz = 0x100,
  kPadResonance = 0x200,
  kPadReverse = 0x400,
  kPadMuted = 0x800,
  kPadChokeGroup = 0x1000,
  kPadRoundRobinGroup = 0x2000,
  kPadVelocitySensitivity = 0x4000,
};

struct SamplerPadOverride {
  std::string padId;
  uint32_t mask = 0;  // PadOverrideBit of every field that was set
  double transpose = 0.0;            // semitones, -24..24, whole
  double fineTune = 0.0;             // cents, -100..100
  double gain = 1.0;                 // linear factor, 0..4
  double pan = 0.0;                  // -1 left .. 1 right
  double start = 0.0;                // fraction of the sample, 0..1
  double end = 1.0;                  // fraction of the sample, 0..1
  double attack = 0.0;               // seconds, 0..2
  double release = 0.025;            // seconds, 0.001..4
  double filterHz = 20000.0;         // 20..20000
  double resonance = 0.7;            // 0.1..18
  double reverse = 0.0;              // 0 or 1
  double muted = 0.0;                // 0 or 1
  double chokeGroup = 0.0;           // 0..8, whole
  double roundRobinGroup = 0.0;      // 0..8, whole
  double velocitySensitivity = 1.0;  // 0..1
};

using SamplerPadOverrides = std::vector<SamplerPadOverride>;

// One field of the record: its bit, JSON key, valid range (both ends
// included), rules and default.
struct PadOverrideField {
  uint32_t bit;
  const char* key;
  double min;
  double max;
  bool whole;   // must be a whole number
  bool binary;  // must be exactly 0 or 1
  double defaultValue;
  double SamplerPadOverride::*member;
};

constexpr size_t kPadOverrideFieldCount = 15;
extern const PadOverrideField kPadOverrideFields[kPadOverrideFieldCount];

// Whether v is a value the field accepts (finite, in range, whole or 0/1
// where the field says so).
bool padOverrideValueValid(const PadOverrideField& field, double v);

// Appends the pad map: records with an empty id or nothing set are left
// out; set fields in bit order. An empty list is written as {}.
void writeSamplerPadOverridesJson(std::string& s, const SamplerPadOverrides& list);

// Reads a whole text that must be one pad map and nothing but white space
// after it. On success `out` is replaced by the list read; on failure it is
// left as it was.
bool parseSamplerPadOverridesJson(const char* data, size_t length, SamplerPadOverrides& out);

// Reads one pad map at the cursor into `out` (replaced), for documents that
// embed one; the caller adopts it only when its whole document succeeds.
// Invalid field values, unknown keys, members that are not objects, records
// with nothing set or with an id of more than 160 bytes, and records past
// the 256th are dropped; a map of more than 256 members reads as an empty
// list. Only malformed JSON (or a value that is not an object) fails.
bool readSamplerPadMap(JsonCursor& cursor, SamplerPadOverrides& out);

}  // namespace norve
