/*
 * Writes the saved state as one compact JSON text and reads it back into a StateChunk. Writing
 * appends members in a fixed order to a string; reading goes through StateReader, which walks the
 * object once and accepts members in whatever order they come. The reader separates two kinds of
 * trouble: a reading step that fails ends the whole reading with false, while an unknown or
 * unusable value is left out and reading goes on. Presence flags in the chunk tell a value that
 * was read from a default. The name tables at the top serve both directions, so a renamed entry
 * changes what older texts mean.
 */
#include "state_document.h"

#include <cmath>
#include <cstring>

#include "base64.h"
#include "json_read.h"
#include "json_write.h"

namespace norve {

namespace {

// Sampler, authored-state and bank blocks skip their unknown members from a
// fixed depth of their own.
constexpr int kBlockSkipDepth = 1;

// The position is the enum value: the reader casts the index to SamplerZoneProgram and the writer
// indexes with the value. New names go at the end, and the literal 8 in the loops and the bounds
// check has to follow the length.
const char* const kZoneProgramNames[] = {
    "legacy-single-zone",   "one-shot-drum",  "looped-pad-release", "velocity-round-robin",
    "key-zones-pitch",      "stereo-multi-mic", "choke-and-sustain", "voice-limit-steal",
};

// Names are paired with codes here because the codes do not start at zero and cannot serve as
// indices. kNone is left out on purpose of lookup: a search that finds nothing means no fault.
const struct {
  SamplerAssetDiagnostic code;
  const char* name;
} kAssetFaults[] = {
    {SamplerAssetDiagnostic::kMissingInMemoryAsset, "missing-in-memory-asset"},
    {SamplerAssetDiagnostic::kCorruptInMemoryAsset, "corrupt-in-memory-asset"},
    {SamplerAssetDiagnostic::kMovedInMemoryAsset, "moved-in-memory-asset"},
    {SamplerAssetDiagnostic::kChangedInMemoryAsset, "changed-in-memory-asset"},
    {SamplerAssetDiagnostic::kUnsupportedStereoSource, "unsupported-stereo-source"},
};

const char* const kBankSources[] = {"embedded", "module-relative", "user-folder", "hosted"};

bool given(const char* s) { return s != nullptr && s[0] != '\0'; }

// Begins with a comma, so it may be used only after another member of the same object has been
// written. The key goes in unescaped and must need no escaping; the value is quoted by
// jsonAppendQuoted.
void appendMember(std::string& s, const char* key, const char* value) {
  s += ",\"";
  s += key;
  s += "\":";
  jsonAppendQuoted(s, value);
}

// Stores text into a fixed field known to be large enough.
template <size_t N>
void store(char (&field)[N], const std::string& text) {
  // Text that would not fit is cut to N - 1 bytes to leave room for the terminator; callers check
  // the size beforehand, so that a cut identifier is never stored.
  const size_t n = text.size() < N ? text.size() : N - 1;
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

template <size_t N>
void clear(char (&field)[N]) {
  field[0] = '\0';
}

// A pin that will be joined into a cache path: exactly 64 lowercase
// hexadecimal digits, so that no state can name a folder elsewhere.
bool validSha256(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Fills the chunk while it reads, so a failure part-way leaves it partly filled. It holds
// references to the cursor and the chunk, and both must outlive it.
class StateReader {
 public:
  StateReader(JsonCursor& cursor, StateChunk& chunk) : c_(cursor), chunk_(chunk) {}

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
    return true;
  }

 private:
  // Handles the value that follows a key and has to consume it entirely before returning true,
  // since nextMember carries on from where the cursor stands. False means that the document as a
  // whole is refused.
  bool member(const std::string& key) {
    if (key == "params") return params();
    if (key == "variation") {
      double v = 0.0;
      if (!c_.readNumber(v)) return false;
      chunk_.variation = jsonToInt32(v);
      return true;
    }
    if (key == "samplerAssetFault") {
      std::string name;
      if (!c_.readString(name)) return false;
      // Cleared before the search, so an unrecognised name also withdraws a fault set by an
      // earlier member of the same key. The zone program below has no such reset and keeps what it
      // had.
      chunk_.assetFault = SamplerAssetDiagnostic::kNone;
      chunk_.assetFaultPresent = false;
      for (const auto& f : kAssetFaults) {
        if (name == f.name) {
          chunk_.assetFault = f.code;
          chunk_.assetFaultPresent = true;
        }
      }
      return true;
    }
    if (key == "samplerZoneProgram") {
      std::string name;
      if (!c_.readString(name)) return false;
      for (uint32_t i = 0; i < 8; ++i) {
        if (name == kZoneProgramNames[i]) {
          chunk_.zoneProgram = static_cast<SamplerZoneProgram>(i);
          chunk_.zoneProgramPresent = true;
        }
      }
      return true;
    }
    // The structured members are entered only when the value opens with the expected bracket. With
    // another type, such as "bank":null, control falls to skipValue and the member counts as
    // absent.
    const char next = c_.peek();
    if (key == "ccMap" && (next == '{' || next == '[')) {
      bool bindingsRead = false;
      if (!readCcMapValue(c_, chunk_.ccMap, bindingsRead)) return false;
      // Reading the value successfully is not enough: the flag reports whether a bindings array
      // was found in it.
      chunk_.ccMapPresent = bindingsRead;
      return true;
    }
    if (next == '{') {
      if (key == "sampler") return sampler();
      if (key == "authoredState") return authoredState();
      if (key == "bank") return bank();
    }
    return c_.skipValue(1);
  }

  // Accepts numbers and the words true and false, stored as 1 and 0. Values are kept as read,
  // without clamping to the row's range.
  bool params() {
    if (!c_.consume('{')) return false;
    bool first = true;
    std::string key;
    for (;;) {
      const JsonCursor::Step step = c_.nextMember(first, key);
      if (step == JsonCursor::Step::kError) return false;
      if (step == JsonCursor::Step::kEnd) return true;
      double v = 0.0;
      const char next = c_.peek();
      if (next == 't') {
        if (!c_.readWord("true")) return false;
        v = 1.0;
      } else if (next == 'f') {
        if (!c_.readWord("false")) return false;
        v = 0.0;
      } else if (!c_.readNumber(v)) {
        // Something other than a number, such as a text or an object, is stepped over and its
        // parameter stays absent, so one odd value does not cost the rest of the state.
        if (!c_.skipValue(2)) return false;
        continue;
      }
      // A value the kernel would refuse for ever ("nan", "inf") is no value.
      if (!std::isfinite(v)) continue;
      // The value has been consumed by now, so an unknown path can be ignored without disturbing
      // the cursor. If a path comes twice, the later finite value replaces the earlier one.
      const int32_t index = paramIndexForPath(key.data(), key.size());
      if (index >= 0) {
        chunk_.params[index] = v;
        chunk_.paramPresent[index] = true;
      }
    }
  }

  bool sampler() {
    // The result needs no check, because member() calls this only after peeking the opening brace;
    // authoredState() and bank() rely on the same.
    c_.consume('{');
    bool first = true;
    std::string key;
    bool versionOne = false;
    bool padsRead = false;
    // Collected apart from the chunk because "v" may come after "pads", and whether the pads count
    // is known only at the end of the block.
    SamplerPadOverrides pads;
    for (;;) {
      const JsonCursor::Step step = c_.nextMember(first, key);
      if (step == JsonCursor::Step::kError) return false;
      if (step == JsonCursor::Step::kEnd) break;
      if (key == "v") {
        double v = 0.0;
        if (!c_.readNumber(v)) return false;
        versionOne = v == 1.0;
      } else if (key == "pads" && c_.peek() == '{') {
        if (!readSamplerPadMap(c_, pads)) return false;
        padsRead = true;
      } else if (!c_.skipValue(kBlockSkipDepth)) {
        return false;
      }
    }
    // A block without "v", or with a value other than 1, leaves the chunk's pads as they were, yet
    // the document is still accepted.
    if (versionOne && padsRead) {
      chunk_.padOverrides = std::move(pads);
      chunk_.padOverridesPresent = true;
    }
    return true;
  }

  bool authoredState() {
    c_.consume('{');
    bool first = true;
    std::string key;
    int32_t version = 0;
    std::string bytes;
    for (;;) {
      const JsonCursor::Step step = c_.nextMember(first, key);
      if (step == JsonCursor::Step::kError) return false;
      if (step == JsonCursor::Step::kEnd) break;
      if (key == "v") {
        double v = 0.0;
        if (!c_.readNumber(v)) return false;
        version = jsonToInt32(v);
      } else if (key == "bytes" && c_.peek() == '"') {
        if (!c_.readString(bytes)) return false;
      } else if (!c_.skipValue(kBlockSkipDepth)) {
        return false;
      }
    }
    if (!bytes.empty()) {
      // An undecodable or oversized payload is left out; the document stands.
      std::vector<uint8_t> decoded;
      // Decodes into a local vector and moves it over on success, so bytes, version and flag
      // change together or not at all.
      if (base64Decode(bytes, decoded, kAuthoredStateMaxBytes)) {
        chunk_.authoredState = std::move(decoded);
        chunk_.authoredStateVersion = version;
        chunk_.authoredStatePresent = true;
      }
    }
    return true;
  }

  bool bank() {
    c_.consume('{');
    bool first = true;
    std::string key;
    // Gathered as strings first, since the fields have fixed sizes and the lengths must be known
    // before anything is stored.
    std::string id, bankVersion, sha256, source, locator, instrument, presetId;
    for (;;) {
      const JsonCursor::Step step = c_.nextMember(first, key);
      if (step == JsonCursor::Step::kError) return false;
      if (step == JsonCursor::Step::kEnd) break;
      std::string* target = nullptr;
      if (key == "id") target = &id;
      else if (key == "bankVersion") target = &bankVersion;
      else if (key == "sha256") target = &sha256;
      else if (key == "source") target = &source;
      else if (key == "locator") target = &locator;
      else if (key == "instrument") target = &instrument;
      else if (key == "presetId") target = &presetId;
      if (target != nullptr && c_.peek() == '"') {
        if (!c_.readString(*target)) return false;
      } else if (!c_.skipValue(kBlockSkipDepth)) {
        return false;
      }
    }
    BankStateRef& ref = chunk_.bank;
    // The id is what makes a reference: without one the other members are dropped. An id of 128
    // bytes or more is dropped too, as 127 is the most that fits beside the terminator.
    if (id.empty()) return true;
    if (id.size() >= sizeof ref.id) {
      clear(ref.id);
      return true;
    }
    store(ref.id, id);
    if (bankVersion.size() < sizeof ref.bankVersion) store(ref.bankVersion, bankVersion);
    else clear(ref.bankVersion);
    if (validSha256(sha256)) store(ref.sha256, sha256);
    else clear(ref.sha256);
    // The known-name check stops at the first NUL, so the length comparison is needed to turn away
    // a text such as "hosted" followed by an escaped NUL and more characters.
    if (bankSourceNameKnown(source.c_str()) && source.size() == std::strlen(source.c_str()))
      store(ref.source, source);
    else
      clear(ref.source);
    ref.present = true;
    // A locator that is too long is left out rather than shortened, because a cut one would point
    // to a different place. The flag is set from the same test that guards the store.
    ref.locatorPresent = !locator.empty() && locator.size() < sizeof ref.locator;
    if (ref.locatorPresent) store(ref.locator, locator);
    else clear(ref.locator);
    ref.presetIdPresent = !presetId.empty() && presetId.size() < sizeof ref.presetId;
    if (ref.presetIdPresent) store(ref.presetId, presetId);
    else clear(ref.presetId);
    if (!instrument.empty() && instrument.size() < sizeof ref.instrument) store(ref.instrument, instrument);
    else clear(ref.instrument);
    return true;
  }

  JsonCursor& c_;
  StateChunk& chunk_;
};

}  // namespace

// Parameters are written every time, so the later parts can start with a comma without asking what
// came before. Each optional part is left out at its default, which the reader restores by leaving
// the chunk's initial value alone.
std::string writeStateJson(const double* params, int32_t variation, const CcMap* ccMap,
                           SamplerAssetDiagnostic assetFault, SamplerZoneProgram zoneProgram,
                           const BankStateRefOut* bank, const SamplerPadOverrides* padOverrides,
                           const AuthoredStateOut* authored) {
  std::string s;
  // Just a starting capacity to save reallocations; the string grows past it when needed.
  s.reserve(359);
  s += "{\"params\":{";
  for (uint32_t i = 0; i < NORVE_PARAM_COUNT; ++i) {
    if (i > 0) s += ',';
    jsonAppendQuoted(s, NORVE_PARAMS[i].path);
    s += ':';
    // A null params pointer writes the table's defaults, so a document without live values still
    // names each parameter.
    jsonAppendNumber(s, params != nullptr ? params[i] : NORVE_PARAMS[i].defaultPlain);
  }
  s += '}';
  if (variation >= 0) {
    s += ",\"variation\":";
    jsonAppendNumber(s, variation);
  }
  if (ccMap != nullptr) {
    s += ",\"ccMap\":";
    writeCcMapJson(s, *ccMap);
  }
  if (assetFault != SamplerAssetDiagnostic::kNone) {
    appendMember(s, "samplerAssetFault", samplerAssetDiagnosticName(assetFault));
  }
  if (zoneProgram != SamplerZoneProgram::kLegacySingleZone) {
    // The reader skips these two members as unknown; only samplerZoneProgram carries the choice
    // back.
    s += ",\"samplerZoneAbi\":\"norve-dual-stack-sampler/zone-layer/v1\",\"samplerZoneVersion\":1";
    appendMember(s, "samplerZoneProgram", samplerZoneProgramName(zoneProgram));
  }
  if (padOverrides != nullptr && !padOverrides->empty()) {
    s += ",\"sampler\":{\"v\":1,\"pads\":";
    writeSamplerPadOverridesJson(s, *padOverrides);
    s += '}';
  }
  if (bank != nullptr && given(bank->id)) {
    s += ",\"bank\":{\"version\":1";
    appendMember(s, "id", bank->id);
    if (given(bank->bankVersion)) appendMember(s, "bankVersion", bank->bankVersion);
    if (given(bank->sha256)) appendMember(s, "sha256", bank->sha256);
    if (given(bank->locator)) appendMember(s, "locator", bank->locator);
    // Unlike its neighbours, source is written even when absent, with "embedded" standing in.
    appendMember(s, "source", given(bank->source) ? bank->source : "embedded");
    if (given(bank->instrument)) appendMember(s, "instrument", bank->instrument);
    if (given(bank->presetId)) appendMember(s, "presetId", bank->presetId);
    s += '}';
  }
  if (authored != nullptr && authored->bytes != nullptr && authored->length != 0) {
    s += ",\"authoredState\":{\"v\":";
    jsonAppendNumber(s, authored->version);
    s += ",\"bytes\":\"";
    base64Append(s, authored->bytes, authored->length);
    s += "\"}";
  }
  s += '}';
  return s;
}

bool readStateObject(JsonCursor& cursor, StateChunk& out) { return StateReader(cursor, out).read(); }

bool parseStateJson(const char* data, size_t length, StateChunk& out) {
  JsonCursor cursor(data, length);
  StateChunk chunk;
  // atEnd() is checked here and not in readStateObject, because there the object may sit inside a
  // larger message with more text to follow.
  if (!readStateObject(cursor, chunk) || !cursor.atEnd()) return false;
  // Reading into a local chunk and moving it at the end is what keeps out unchanged on failure. It
  // also starts from fresh defaults, so nothing from an earlier state lingers.
  out = std::move(chunk);
  return true;
}

bool bankSourceNameKnown(const char* text) {
  if (text == nullptr) return false;
  for (const char* name : kBankSources) {
    if (std::strcmp(text, name) == 0) return true;
  }
  return false;
}

BankRecallOutcome resolveBankStateRef(const StateChunk& chunk, uint32_t& index) {
  (void)index;
  // Both tests are needed: bank() empties an over-long id without resetting present, so the flag
  // alone does not prove that there is a name.
  return chunk.bank.present && chunk.bank.id[0] != '\0' ? BankRecallOutcome::kBankNotContained
                                                        : BankRecallOutcome::kNothing;
}

bool samplerZoneProgramNameKnown(const char* text) {
  if (text == nullptr) return false;
  for (const char* name : kZoneProgramNames) {
    if (std::strcmp(text, name) == 0) return true;
  }
  return false;
}

// The fallback equals the value of the first name, so a caller that must tell an unknown text from
// "legacy-single-zone" has to ask samplerZoneProgramNameKnown first.
SamplerZoneProgram samplerZoneProgramFromName(const char* text) {
  if (text == nullptr) return SamplerZoneProgram::kLegacySingleZone;
  for (uint32_t i = 0; i < 8; ++i) {
    if (std::strcmp(text, kZoneProgramNames[i]) == 0) return static_cast<SamplerZoneProgram>(i);
  }
  return SamplerZoneProgram::kLegacySingleZone;
}

const char* samplerZoneProgramName(SamplerZoneProgram program) {
  const uint32_t v = static_cast<uint32_t>(program);
  // The cast to unsigned lets one comparison cover every value outside the table.
  return v < 8 ? kZoneProgramNames[v] : kZoneProgramNames[0];
}

const char* samplerAssetDiagnosticName(SamplerAssetDiagnostic fault) {
  for (const auto& f : kAssetFaults) {
    if (f.code == fault) return f.name;
  }
  // Also the answer for kNone, which has no entry. The reader does not know "none" either, so that
  // text reads back as no fault.
  return "none";
}

}  // namespace norve
