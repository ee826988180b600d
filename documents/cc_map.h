// The CC map: which MIDI continuous controllers drive which parameters, and
// its JSON form. The map lives here beside the state document, which carries
// it; the editor and the controller use it from here.
//
// Document: {"version":1,"bindings":[{"cc":7,"path":"plimb.output"},...]};
// a binding writes "cc" and "path", then only what differs from the
// defaults: "channel", "min", "max", "curve", "valueMode", "takeover",
// "enabled":false. Readers also take the older form, a bare array of
// bindings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace norve {

class JsonCursor;

constexpr uint32_t kCcMapCapacity = 64;

enum class CcCurve : uint8_t { kLinear = 0, kExp = 1, kLog = 2, kSCurve = 3 };
enum class CcValueMode : uint8_t {
  kAbsolute = 0,
  kRelativeSignedBit = 1,
  kRelativeBinaryOffset = 2,
  kRelativeTwosComplement = 3,
  kToggle = 4,
};
enum class CcTakeover : uint8_t { kNone = 0, kPickup = 1, kScaled = 2 };

struct CcBinding {
  uint32_t paramIndex = 0;  // row of NORVE_PARAMS; above 8 means none
  uint8_t cc = 0;           // 0..127
  uint8_t channel = 0;      // 0 = any, else 1..16
  CcCurve curve = CcCurve::kLinear;
  CcValueMode valueMode = CcValueMode::kAbsolute;
  CcTakeover takeover = CcTakeover::kNone;
  uint8_t enabled = 1;
  uint8_t hasMin = 0;  // min replaces the row's minimum
  uint8_t hasMax = 0;  // max replaces the row's maximum
  double min = 0.0;    // plain values
  double max = 0.0;
};

// Copied whole by value wherever a map is held or passed. Only the first
// `count` bindings mean anything; the rest hold the defaults.
struct CcMap {
  uint32_t count = 0;
  CcBinding bindings[kCcMapCapacity];
};

// Appends the CC map document. Bindings naming no parameter are left out.
void writeCcMapJson(std::string& s, const CcMap& map);

// Appends the editor message {"type":"norve.ccMapChanged","map":<document>}.
void writeCcMapChangedJson(std::string& s, const CcMap& map);

// Reads a whole text: after white space it must begin with "{" or "[", hold
// one CC map value and nothing but white space after it. On failure `out` is
// left as it was.
bool parseCcMapJson(const char* data, size_t length, CcMap& out);

// Reads one CC map value at the cursor into `out` (emptied first), for
// documents that embed a map. `bindingsRead` tells whether a bindings array
// was read (the bare-array form, or a "bindings" array member); a value that
// is neither an object nor an array is skipped and reads as no map. Fails
// for malformed JSON and for a "path", "curve", "valueMode" or "takeover"
// that is not a string. Bindings without a cc, with an unknown path, or past
// the 64th are dropped; cc and channel numbers are rounded and clamped.
bool readCcMapValue(JsonCursor& cursor, CcMap& out, bool& bindingsRead);

}  // namespace norve
