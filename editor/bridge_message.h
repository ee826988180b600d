// The messages that the editor page sends to the controller. Each is one JSON
// object; parseBridgeMessage reads it into a BridgeMessage, a flat record
// with a slot for every member any handler uses, which the controller's
// dispatch and the bank control then read.
//
// The reading rules (white space, string escapes, numbers, skipping of
// unknown values, nesting limit) are the shared ones of json_read.h; the
// state document, CC map and pad map a message may carry are read by their
// own readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cc_map.h"
#include "pad_overrides.h"
#include "state_document.h"

namespace norve {

// What a diagnostics message asks for, taken from its "type" once the whole
// text was read.
enum class DiagnosticCommand : uint8_t {
  kNone = 0,
  kSubscribe = 1,    // "norve.diag.subscribe"
  kUnsubscribe = 2,  // "norve.diag.unsubscribe"
  kStimulus = 3,     // "norve.diag.stimulus"
};

// The diagnostics feeds a page can subscribe to, named by the strings of a
// "feeds" array. This product acts on transport and lifecycle only.
enum DiagnosticFeed : uint32_t {
  kDiagnosticFeedHost = 1,
  kDiagnosticFeedTransport = 2,
  kDiagnosticFeedMidiIn = 4,
  kDiagnosticFeedMidiOut = 8,
  kDiagnosticFeedMeters = 16,
  kDiagnosticFeedScope = 32,
  kDiagnosticFeedLifecycle = 64,
  kDiagnosticFeedCounters = 128,
  kDiagnosticFeedParams = 256,
  kDiagnosticFeedPresets = 512,
  kDiagnosticFeedClock = 1024,
};

// The bit of a feed name ("host", "transport", "midiIn", "midiOut",
// "meters", "scope", "lifecycle", "counters", "params", "presets",
// "clock"; exact comparison), or 0 for null and any other text.
uint32_t diagnosticFeedBit(const char* name) noexcept;
uint32_t diagnosticFeedBit(std::string_view name) noexcept;

// A stimulus a page could ask the plug-in to act out. Nothing in this
// product fills or reads one; the message only keeps the requested kind.
struct DiagnosticStimulusFact {};

struct BridgeMessage {
  std::string type;
  std::string path;
  std::string id;
  std::string source;
  std::string bankPath;
  std::string url;
  std::string sha256;
  std::string instrument;
  double value = 0.0;
  bool hasValue = false;
  double note = 0.0;
  double velocity = 0.0;
  StateChunk state;
  bool hasState = false;
  CcMap map;
  bool hasMap = false;  // the map reader read a bindings array
  SamplerPadOverrides pads;
  bool hasPads = false;
  DiagnosticCommand command = DiagnosticCommand::kNone;
  uint32_t feeds = 0;  // DiagnosticFeed bits
  double hz = 0.0;
  std::string stimulusKind;  // "kind" inside "stimulus"
  DiagnosticStimulusFact stimulus;
};

// Reads `length` bytes at `data` (no NUL needed, nothing read past the end)
// into `message`, which the caller makes fresh for every text. True only
// when the whole text is one well-formed object with nothing but white space
// after it; on false the message may be partly filled and is to be thrown
// away. Never throws: running out of memory is a false result too.
//
// Members by key (exact, case-sensitive; a repeated key is read again, the
// last string or number wins, feed bits add up and a has-flag stays set):
//  - "type", "path", "id", "source", "bankPath", "url", "sha256",
//    "instrument": must be strings; "value", "note", "velocity", "hz": must
//    be numbers ("value" also sets hasValue);
//  - "state" (an object: a state document), "map" (an object or array: a CC
//    map), "pads" (an object: a pad map), "feeds" (an array of strings),
//    "stimulus" (an object whose "kind" must be a string): read when the
//    value has that shape, skipped when it has another; a malformed value
//    fails the parse;
//  - anything else is skipped, and fails the parse only when malformed.
bool parseBridgeMessage(const char* data, size_t length, BridgeMessage& message) noexcept;

}  // namespace norve
