/*
 * Reads one JSON object in a single forward pass and stores each member straight into the caller's
 * BridgeMessage. MessageReader picks a destination from the key, and for nested members also from
 * the first character of the value, then hands the same cursor to the reader for that kind of
 * value. Once the whole text has been accepted, parseBridgeMessage derives the command from the
 * type.
 */
#include "bridge_message.h"

#include <cstring>
#include <new>
#include <utility>

#include "json_read.h"

namespace norve {

namespace {

// The one place that ties feed names to bits. The eleven bits run from 1 to 1024 without overlap,
// so a full mask is 2047.
constexpr struct {
  const char* name;
  uint32_t bit;
} kFeeds[] = {
    {"host", kDiagnosticFeedHost},           {"transport", kDiagnosticFeedTransport}, {"midiIn", kDiagnosticFeedMidiIn},
    {"midiOut", kDiagnosticFeedMidiOut},     {"meters", kDiagnosticFeedMeters},       {"scope", kDiagnosticFeedScope},
    {"lifecycle", kDiagnosticFeedLifecycle}, {"counters", kDiagnosticFeedCounters},   {"params", kDiagnosticFeedParams},
    {"presets", kDiagnosticFeedPresets},     {"clock", kDiagnosticFeedClock},
};

// The message object is depth 0, so its member values are skipped from
// depth 1 and the members of a "stimulus" object from depth 2.
constexpr int kMemberDepth = 1;
constexpr int kStimulusMemberDepth = 2;

// Good for one text: the cursor only moves forward, and the results go into a message that the
// caller owns and must keep alive meanwhile.
class MessageReader {
 public:
  MessageReader(const char* data, size_t length, BridgeMessage& m) : c_(data, length), m_(m) {}

  bool read() {
    if (!c_.consume('{')) return false;
    bool first = true;
    std::string key;
    for (;;) {
      const JsonCursor::Step step = c_.nextMember(first, key);
      if (step == JsonCursor::Step::kError) return false;
      if (step == JsonCursor::Step::kEnd) break;
      if (!member(key)) return false;
    }
    // Rejects anything but white space after the closing brace, so {}x fails although its object
    // is complete.
    return c_.atEnd();
  }

 private:
  // String and number keys are chosen by name alone, so a wrong type fails the parse: "value":"x"
  // is an error. The nested keys also look at the value's first character, so "map":7 falls
  // through to skipValue and is ignored.
  bool member(const std::string& key) {
    if (std::string* text = stringMember(key)) return c_.readString(*text);
    if (double* number = numberMember(key)) {
      if (!c_.readNumber(*number)) return false;
      // Comparing addresses shows which slot was filled. Only "value" has a flag, so a missing
      // note, velocity or hz looks the same as 0.
      if (number == &m_.value) m_.hasValue = true;
      return true;
    }
    // Only looks ahead; the opening bracket stays in place for the nested reader, which consumes
    // it itself.
    const char next = c_.peek();
    if (key == "state" && next == '{') {
      // A fresh chunk, so that a second "state" replaces the first whole
      // rather than mixing into it.
      StateChunk chunk;
      if (!readStateObject(c_, chunk)) return false;
      m_.state = std::move(chunk);
      m_.hasState = true;
      return true;
    }
    if (key == "map" && (next == '{' || next == '[')) {
      // A map such as {"version":1} is well formed but has no bindings, so it succeeds without
      // setting hasMap.
      bool bindingsRead = false;
      if (!readCcMapValue(c_, m_.map, bindingsRead)) return false;
      if (bindingsRead) m_.hasMap = true;
      return true;
    }
    if (key == "pads" && next == '{') {
      if (!readSamplerPadMap(c_, m_.pads)) return false;
      m_.hasPads = true;
      return true;
    }
    if (key == "feeds" && next == '[') return feeds();
    if (key == "stimulus" && next == '{') return stimulus();
    return c_.skipValue(kMemberDepth);
  }

  std::string* stringMember(const std::string& key) {
    if (key == "type") return &m_.type;
    if (key == "path") return &m_.path;
    if (key == "id") return &m_.id;
    if (key == "source") return &m_.source;
    if (key == "bankPath") return &m_.bankPath;
    if (key == "url") return &m_.url;
    if (key == "sha256") return &m_.sha256;
    if (key == "instrument") return &m_.instrument;
    return nullptr;
  }

  double* numberMember(const std::string& key) {
    if (key == "value") return &m_.value;
    if (key == "note") return &m_.note;
    if (key == "velocity") return &m_.velocity;
    if (key == "hz") return &m_.hz;
    return nullptr;
  }

  // Unknown names add no bits and do not fail, but an element that is not a string does:
  // ["transport","clock","x"] gives 2 | 1024 = 1026.
  bool feeds() {
    if (!c_.consume('[')) return false;
    bool first = true;
    std::string name;
    for (;;) {
      const JsonCursor::Step step = c_.nextElement(first);
      if (step == JsonCursor::Step::kError) return false;
      if (step == JsonCursor::Step::kEnd) return true;
      if (!c_.readString(name)) return false;
      m_.feeds |= diagnosticFeedBit(std::string_view(name));
    }
  }

  // Only "kind" is kept. A "note" in here is skipped and does not reach the message's own note.
  bool stimulus() {
    if (!c_.consume('{')) return false;
    bool first = true;
    std::string key;
    for (;;) {
      const JsonCursor::Step step = c_.nextMember(first, key);
      if (step == JsonCursor::Step::kError) return false;
      if (step == JsonCursor::Step::kEnd) return true;
      const bool ok = key == "kind" ? c_.readString(m_.stimulusKind) : c_.skipValue(kStimulusMemberDepth);
      if (!ok) return false;
    }
  }

  JsonCursor c_;
  BridgeMessage& m_;
};

// An unlisted type is no error: "norve.setParam" parses well and gets kNone.
DiagnosticCommand commandOf(const std::string& type) {
  if (type == "norve.diag.subscribe") return DiagnosticCommand::kSubscribe;
  if (type == "norve.diag.unsubscribe") return DiagnosticCommand::kUnsubscribe;
  if (type == "norve.diag.stimulus") return DiagnosticCommand::kStimulus;
  return DiagnosticCommand::kNone;
}

}  // namespace

uint32_t diagnosticFeedBit(std::string_view name) noexcept {
  for (const auto& feed : kFeeds) {
    if (name == feed.name) return feed.bit;
  }
  return 0;
}

// The null check comes first because building a string_view from a null pointer is undefined.
uint32_t diagnosticFeedBit(const char* name) noexcept {
  return name != nullptr ? diagnosticFeedBit(std::string_view(name)) : 0;
}

bool parseBridgeMessage(const char* data, size_t length, BridgeMessage& message) noexcept {
  // The text comes from a web page and its strings have no length limit;
  // running out of memory on one is a malformed message, never an exception
  // escaping into the host.
  try {
    if (!MessageReader(data, length, message).read()) return false;
    // Done after the full read, since "type" may be the last member or appear more than once.
    message.command = commandOf(message.type);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace norve
