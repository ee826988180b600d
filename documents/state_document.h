// The state document: the plug-in's whole saved state as one compact JSON
// object — parameter values by path, the tape variation, the CC map, the
// sampler's pad overrides and the reference of a loaded runtime bank, with
// room for sampler fields and an opaque authored-state payload. Members, in
// the order written (all but "params" optional):
//   "params", "variation", "ccMap", "samplerAssetFault", "samplerZoneAbi",
//   "samplerZoneVersion", "samplerZoneProgram", "sampler", "bank",
//   "authoredState".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cc_map.h"
#include "pad_overrides.h"
#include "param_table.h"

namespace norve {

class JsonCursor;

// Outcome of matching a state's bank reference against the banks compiled
// into the kernel. This product compiles none, so only 2 occurs.
enum class BankRecallOutcome : uint32_t {
  kNothing = 0,            // nothing to report
  kBankNotContained = 2,   // the state names a bank this build does not contain
  kManifestHashDiffers = 3 // the state names a bank whose manifest hash differs
};

enum class SamplerAssetDiagnostic : uint32_t {
  kNone = 0,
  kMissingInMemoryAsset = 0x53410001,
  kCorruptInMemoryAsset = 0x53410002,
  kMovedInMemoryAsset = 0x53410003,
  kChangedInMemoryAsset = 0x53410004,
  kUnsupportedStereoSource = 0x53410005,
};

enum class SamplerZoneProgram : uint32_t {
  kLegacySingleZone = 0,
  kOneShotDrum = 1,
  kLoopedPadRelease = 2,
  kVelocityRoundRobin = 3,
  kKeyZonesPitch = 4,
  kStereoMultiMic = 5,
  kChokeAndSustain = 6,
  kVoiceLimitSteal = 7,
};

// Largest authored-state payload a document may carry.
constexpr size_t kAuthoredStateMaxBytes = 1048576;

// The bank reference as read. Each text is NUL-terminated; the array size
// less one is the longest text kept.
struct BankStateRef {
  char id[128] = {};
  char bankVersion[32] = {};
  char sha256[65] = {};  // empty, or exactly 64 lowercase hexadecimal digits
  char source[24] = {};  // empty, or one of the four bank source names
  char presetId[64] = {};
  char instrument[64] = {};
  char locator[1024] = {};
  bool locatorPresent = false;
  bool present = false;
  bool presetIdPresent = false;
};

// The bank reference handed to the writer; null or empty texts are absent.
struct BankStateRefOut {
  const char* id = nullptr;
  const char* bankVersion = nullptr;
  const char* sha256 = nullptr;
  const char* source = nullptr;
  const char* presetId = nullptr;
  const char* instrument = nullptr;
  const char* locator = nullptr;
};

// The authored payload handed to the writer.
struct AuthoredStateOut {
  const uint8_t* bytes = nullptr;
  size_t length = 0;
  int32_t version = 0;
};

// The parsed document.
struct StateChunk {
  double params[NORVE_PARAM_COUNT] = {};
  bool paramPresent[NORVE_PARAM_COUNT] = {};
  int32_t variation = -1;  // -1 = absent
  CcMap ccMap;
  bool ccMapPresent = false;  // a bindings array was read
  SamplerAssetDiagnostic assetFault = SamplerAssetDiagnostic::kNone;
  bool assetFaultPresent = false;
  SamplerZoneProgram zoneProgram = SamplerZoneProgram::kLegacySingleZone;
  bool zoneProgramPresent = false;
  SamplerPadOverrides padOverrides;
  bool padOverridesPresent = false;  // a valid "sampler" block was read
  std::vector<uint8_t> authoredState;
  int32_t authoredStateVersion = 0;
  bool authoredStatePresent = false;
  BankStateRef bank;
};

// Writes the document. params points at the nine values (non-finite ones
// are written as null); the optional parts are written only when given:
// variation >= 0, a map, a non-zero fault or program, a bank reference with
// an id, a non-empty pad list, a payload with bytes.
std::string writeStateJson(const double* params, int32_t variation, const CcMap* ccMap,
                           SamplerAssetDiagnostic assetFault, SamplerZoneProgram zoneProgram,
                           const BankStateRefOut* bank, const SamplerPadOverrides* padOverrides,
                           const AuthoredStateOut* authored);

// Reads a whole text that must be one state document followed only by white
// space. On success `out` is replaced by the chunk read; on failure it is
// left as it was. A parameter value that is not finite counts as absent.
bool parseStateJson(const char* data, size_t length, StateChunk& out);

// Reads one state document object at the cursor (at nesting depth 0) into
// `out`, for messages that embed one; nothing is checked after it. Pass a
// fresh chunk and adopt it only when the whole message succeeds.
bool readStateObject(JsonCursor& cursor, StateChunk& out);

// True for "embedded", "module-relative", "user-folder" and "hosted".
bool bankSourceNameKnown(const char* text);

// 2 (the state names a bank this build does not contain) when the chunk
// carries a bank reference with an id, else 0. This build compiles no banks
// into the kernel, so index is never written.
BankRecallOutcome resolveBankStateRef(const StateChunk& chunk, uint32_t& index);

bool samplerZoneProgramNameKnown(const char* text);
SamplerZoneProgram samplerZoneProgramFromName(const char* text);  // 0 for null or unknown
const char* samplerZoneProgramName(SamplerZoneProgram program);     // 8 and above: "legacy-single-zone"
const char* samplerAssetDiagnosticName(SamplerAssetDiagnostic fault);  // unknown: "none"

}  // namespace norve
