// The diagnostics blocks at the end of "norve.hello": who the plug-in is
// (identity, with facts read from the UI folder's manifest), what the host
// looks like, what diagnostics it offers, and the preset state.
//
// Main thread only, apart from the one-time reading of the UI manifest,
// which is safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host_facts.h"

namespace norve {

enum class DiagnosticTarget : uint8_t {
  kVst3 = 0,
  kClap = 1,
  kAu = 2,
  kStandalone = 3,
  kOffline = 4,
};

// The target's name; any value past the list is "offline".
const char* diagnosticTargetName(DiagnosticTarget target) noexcept;

// What the sample bank in use is, as far as it is known.
struct BankFacts {
  uint8_t present = 0;
  int32_t index = -1;  // -1 = unknown
  char id[128] = {};
  char name[128] = {};
  char kind[16] = {};
  char version[32] = {};
  char sha256[65] = {};
  char source[24] = {};
  char entryId[96] = {};
  int32_t zoneCount = -1;  // counts: -1 = unknown
  int32_t roundRobinGroups = -1;
  int32_t chokeGroups = -1;
  int32_t velocityLayers = -1;
  int32_t padCount = -1;
};

// The controller's view of its presets.
struct PresetStateFacts {
  uint32_t factoryCount = 0;
  char currentId[96] = {};
  char currentName[96] = {};
  uint8_t dirty = 0;
  uint8_t userPresetsSupported = 0;
  int64_t lastStateBytes = -1;  // length of the last state text read or written; -1 = none
  BankFacts bank;
};

// Copies `text` (null counts as empty) into a fixed field, cut to the
// field's size less one byte.
void copyFactText(char* field, size_t capacity, const char* text) noexcept;
template <size_t N>
void copyFactText(char (&field)[N], const char* text) noexcept {
  copyFactText(field, N, text);
}

// Facts the UI folder's "manifest.json" gives about the page's build; each
// empty when unknown.
struct UiBundleFacts {
  char buildTime[64] = {};
  char sourceRevision[64] = {};
  char sha256[80] = {};
};

// The facts of the manifest that belongs to the plug-in image at
// `imagePath` (Contents/<arch>/<file> -> Contents/Resources/ui/manifest.json).
// Any failure (no folder, no file, a file above 1 MiB) leaves every fact
// empty. The identity writer reads its own image's facts once per process;
// this is the same reading for any image.
UiBundleFacts readUiBundleFactsForImage(const char* imagePath);

// The top-level string member `key` of the manifest text, copied into
// `out` (capacity bytes, NUL-terminated). Empty when the member is missing
// or not a string, when its value does not fit in capacity - 2 bytes, or
// when the text ends inside it; a backslash in the value ends the copy
// there. Only members of the outermost object count; the first one named
// `key` decides.
void uiManifestString(const char* text, size_t length, const char* key, char* out, size_t capacity) noexcept;

// Appends ",\"identity\":…", ",\"host\":…" (only for host facts with a
// sample rate above 0), ",\"diagnostics\":…" and ",\"presetState\":…", for
// the hello that has written its own members already.
void appendDiagnosticHelloBlocks(std::string& out, DiagnosticTarget target, const HostFacts& host,
                                 const PresetStateFacts& presets);

// Appends the identity object; the "ui" member comes from this image's UI
// manifest.
void writeDiagnosticIdentityJson(std::string& out, DiagnosticTarget target);
// The same with the UI facts given.
void writeDiagnosticIdentityJson(std::string& out, DiagnosticTarget target, const UiBundleFacts& ui);
void writeDiagnosticCapabilitiesJson(std::string& out);
void writeDiagnosticPresetStateJson(std::string& out, const PresetStateFacts& facts);
void writeDiagnosticBankJson(std::string& out, const BankFacts& facts);

// Sample banks built into the plug-in: none in this product.
uint32_t compiledBankCount() noexcept;
// Resets `out` to the empty defaults and answers false: there is no
// compiled bank to describe.
bool describeCompiledBank(uint32_t index, BankFacts& out) noexcept;
// Writes nothing and answers false.
bool writeDiagnosticBanksJson(std::string& out);

}  // namespace norve
