/*
 * Holds the record of what the host has told the plug-in, and turns it into JSON. The record is
 * filled bus by bus or copied from raw bytes that pass a few checks, then written either in full
 * or as the difference between two records. The change message combines that difference with one
 * word for the kind of change. The difference writer and the kind function share the comparison
 * helpers for buses, tail and bypass, so both judge those alike.
 */
#include "host_facts.h"

#include <cstring>

#include "json_write.h"

namespace norve {

namespace {

// Texts are bounded by their fields, so a record whose NUL is missing can
// still be written and compared without reading past it.
template <size_t N>
size_t fieldLength(const char (&field)[N]) noexcept {
  return strnlen(field, N);
}

template <size_t N>
void appendField(std::string& out, const char (&field)[N]) {
  jsonAppendQuoted(out, field, fieldLength(field));
}

// Compares the texts up to their NUL only, so different leftover bytes behind the terminator do
// not count as a change.
template <size_t N>
bool sameField(const char (&a)[N], const char (&b)[N]) noexcept {
  const size_t n = fieldLength(a);
  return n == fieldLength(b) && std::memcmp(a, b, n) == 0;
}

template <size_t N>
bool terminated(const char (&field)[N]) noexcept {
  return std::memchr(field, '\0', N) != nullptr;
}

// Writes up to and including the NUL and leaves the rest of the field as it was. A null text
// becomes an empty one.
template <size_t N>
void copyCut(char (&field)[N], const char* text) noexcept {
  const size_t n = text != nullptr ? strnlen(text, N - 1) : 0;
  if (n != 0) std::memcpy(field, text, n);
  field[n] = '\0';
}

// Bounds the loops over the bus array, so a record with too large a count is not read past its
// end.
uint32_t heldBuses(const HostFacts& facts) noexcept {
  return facts.busCount < HostFacts::kMaxBuses ? facts.busCount : HostFacts::kMaxBuses;
}

// Exact comparison: a NaN differs from everything, itself included.
bool sameNumber(double a, double b) noexcept { return a == b; }

bool sameBuses(const HostFacts& a, const HostFacts& b) noexcept {
  if (a.busCount != b.busCount) return false;
  // The counts are equal at this point, so one bound serves both records. Order matters: the same
  // buses in another order count as changed.
  const uint32_t n = heldBuses(a);
  for (uint32_t i = 0; i < n; ++i) {
    const HostBus& x = a.buses[i];
    const HostBus& y = b.buses[i];
    if (x.direction != y.direction || x.channels != y.channels || x.active != y.active || !sameField(x.id, y.id) ||
        !sameField(x.layout, y.layout)) {
      return false;
    }
  }
  return true;
}

bool sameTail(const HostFacts& a, const HostFacts& b) noexcept {
  // The sample count is compared whatever the kind is, so a different count is a change even where
  // the written text stays the same.
  return a.tailKind == b.tailKind && a.tailSamples == b.tailSamples;
}

// The bypass state counts as changed only when it is known now and was
// unknown or different before; becoming unknown is no change.
bool bypassChanged(const HostFacts& previous, const HostFacts& current) noexcept {
  return current.bypassKnown == 1 && (previous.bypassKnown != 1 || previous.bypassed != current.bypassed);
}

const char* processModeName(uint8_t mode) noexcept {
  switch (mode) {
    case HostFacts::kProcessOffline:
      return "offline";
    case HostFacts::kProcessPrefetch:
      return "prefetch";
    // Realtime is also the answer for values that have no name here.
    default:
      return "realtime";
  }
}

void appendBool(std::string& out, bool value) { out += value ? "true" : "false"; }

void appendTail(std::string& out, const HostFacts& facts) {
  if (facts.tailKind == HostFacts::kTailInfinite) {
    out += "\"infinite\"";
  } else if (facts.tailKind == HostFacts::kTailSamples) {
    jsonAppendNumber(out, facts.tailSamples);
  } else {
    // Covers all other kinds, and tailSamples is then ignored.
    out += "\"unreported\"";
  }
}

void appendBuses(std::string& out, const HostFacts& facts) {
  out += '[';
  const uint32_t n = heldBuses(facts);
  for (uint32_t i = 0; i < n; ++i) {
    const HostBus& bus = facts.buses[i];
    if (i != 0) out += ',';
    out += "{\"id\":";
    appendField(out, bus.id);
    out += ",\"direction\":";
    // 1 is the input value that addBus stores; anything else is written as output.
    out += bus.direction == 1 ? "\"input\"" : "\"output\"";
    out += ",\"channels\":";
    jsonAppendNumber(out, bus.channels);
    out += ",\"active\":";
    appendBool(out, bus.active != 0);
    if (bus.layout[0] != '\0') {
      out += ",\"layout\":";
      appendField(out, bus.layout);
    }
    out += '}';
  }
  out += ']';
}

// Writes ",\"name\":" or "\"name\":" for the first member of an object.
class MemberWriter {
 public:
  explicit MemberWriter(std::string& out) : out_(out) {}
  // The name is put between quotes unescaped, so it has to be plain text that needs no escaping.
  // The caller appends the value to the returned string.
  std::string& key(const char* name) {
    out_ += first_ ? "\"" : ",\"";
    first_ = false;
    out_ += name;
    out_ += "\":";
    return out_;
  }
  // Lets the difference writer find out whether it has written a member at all.
  bool any() const { return !first_; }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace

// Takes the raw byte, so values outside the enum are allowed. Null means that there is no name,
// and the host writer then leaves the member out.
const char* validatorHostName(uint8_t value) noexcept {
  switch (static_cast<ValidatorHost>(value)) {
    case ValidatorHost::kPluginval:
      return "pluginval";
    case ValidatorHost::kClapValidator:
      return "clap-validator";
    case ValidatorHost::kAuval:
      return "auval";
    case ValidatorHost::kSteinbergValidator:
      return "steinberg-validator";
    case ValidatorHost::kNorveProbe:
      return "norve-probe";
    default:
      return nullptr;
  }
}

HostFacts::HostFacts() noexcept {
  // Clears the padding along with the members, and so gives every field its zero default. It has
  // to come before the two assignments below, or it would wipe them. It also limits the record to
  // plain data: a member such as std::string would be destroyed by it.
  std::memset(static_cast<void*>(this), 0, sizeof *this);
  lastBlockFrames = -1;
  sampleSize = 32;
}

void HostFacts::addBus(const char* id, bool input, int channels, bool active, const char* layout) noexcept {
  // Once the array is full, further buses are dropped without notice.
  if (busCount >= kMaxBuses) return;
  HostBus& bus = buses[busCount];
  // Clears the slot first, because copyCut leaves the bytes behind the NUL alone.
  std::memset(&bus, 0, sizeof bus);
  copyCut(bus.id, id);
  bus.direction = input ? 1 : 0;
  bus.channels = channels;
  bus.active = active ? 1 : 0;
  copyCut(bus.layout, layout);
  ++busCount;
}

bool readHostFactsRecord(const void* data, size_t size, HostFacts& out) noexcept {
  if (data == nullptr || size != kHostFactsRecordBytes) return false;
  // Works on a local copy, so out is changed only after every check has passed. Copying the bytes
  // also means that data needs no particular alignment.
  HostFacts facts;
  std::memcpy(static_cast<void*>(&facts), data, sizeof facts);
  // Has to come before the loop below, which uses the count to index the bus array.
  if (facts.busCount > HostFacts::kMaxBuses) return false;
  if (!terminated(facts.hostName) || !terminated(facts.hostVersion) || !terminated(facts.hostPath)) return false;
  // Only the buses in use are checked; the remaining slots may hold any bytes.
  for (uint32_t i = 0; i < facts.busCount; ++i) {
    if (!terminated(facts.buses[i].id) || !terminated(facts.buses[i].layout)) return false;
  }
  out = facts;
  return true;
}

void writeDiagnosticHostJson(std::string& out, const HostFacts& facts) {
  out += '{';
  MemberWriter m(out);
  if (facts.hostName[0] != '\0') appendField(m.key("hostName"), facts.hostName);
  if (facts.hostVersion[0] != '\0') appendField(m.key("hostVersion"), facts.hostVersion);
  if (facts.hostPath[0] != '\0') appendField(m.key("hostPath"), facts.hostPath);
  if (const char* validator = validatorHostName(facts.validatorHost)) {
    jsonAppendQuoted(m.key("validatorHost"), validator);
  }
  jsonAppendNumber(m.key("sampleRate"), facts.sampleRate);  // null when not finite
  jsonAppendNumber(m.key("maxBlockFrames"), facts.maxBlockFrames);
  // Zero frames is a valid size and is written, while a negative value means that no block size is
  // known.
  if (facts.lastBlockFrames >= 0) jsonAppendNumber(m.key("lastBlockFrames"), facts.lastBlockFrames);
  jsonAppendQuoted(m.key("processMode"), processModeName(facts.processMode));
  jsonAppendNumber(m.key("sampleSize"), facts.sampleSize);
  jsonAppendNumber(m.key("latencySamples"), facts.latencySamples);
  appendTail(m.key("tailSamples"), facts);
  // Left out when zero, negative or NaN, unlike sampleRate, which is written in each case.
  if (facts.internalSampleRate > 0) jsonAppendNumber(m.key("internalSampleRate"), facts.internalSampleRate);
  appendBuses(m.key("buses"), facts);
  if (facts.bypassKnown == 1) appendBool(m.key("bypassed"), facts.bypassed != 0);
  out += '}';
}

bool writeDiagnosticHostDeltaJson(std::string& out, const HostFacts& previous, const HostFacts& current) {
  // Built apart from out, so that the caller's string stays untouched when there is nothing to
  // report.
  std::string delta = "{";
  MemberWriter m(delta);
  const HostFacts& p = previous;
  const HostFacts& c = current;
  // A NaN rate never equals the one before, so it is reported each time, even if both records hold
  // NaN.
  if (!sameNumber(p.sampleRate, c.sampleRate)) jsonAppendNumber(m.key("sampleRate"), c.sampleRate);
  if (p.maxBlockFrames != c.maxBlockFrames) jsonAppendNumber(m.key("maxBlockFrames"), c.maxBlockFrames);
  // Going back to unknown is not reported: 512 to -1 adds no member, while -1 to 512 does.
  if (p.lastBlockFrames != c.lastBlockFrames && c.lastBlockFrames >= 0) {
    jsonAppendNumber(m.key("lastBlockFrames"), c.lastBlockFrames);
  }
  if (p.processMode != c.processMode) jsonAppendQuoted(m.key("processMode"), processModeName(c.processMode));
  if (p.sampleSize != c.sampleSize) jsonAppendNumber(m.key("sampleSize"), c.sampleSize);
  if (p.latencySamples != c.latencySamples) jsonAppendNumber(m.key("latencySamples"), c.latencySamples);
  if (!sameTail(p, c)) appendTail(m.key("tailSamples"), c);
  if (!sameNumber(p.internalSampleRate, c.internalSampleRate) && c.internalSampleRate > 0) {
    jsonAppendNumber(m.key("internalSampleRate"), c.internalSampleRate);
  }
  // One changed bus brings the full list of current buses, not just the bus that differs.
  if (!sameBuses(p, c)) appendBuses(m.key("buses"), c);
  if (bypassChanged(p, c)) appendBool(m.key("bypassed"), c.bypassed != 0);
  if (!m.any()) return false;
  delta += '}';
  out += delta;
  return true;
}

const char* diagnosticHostChangeKind(const HostFacts& previous, const HostFacts& current) noexcept {
  const HostFacts& p = previous;
  const HostFacts& c = current;
  // The first difference found names the change, so the order of these tests is a ranking. If rate
  // and latency change together, the answer is sampleRateChanged.
  if (!sameNumber(p.sampleRate, c.sampleRate)) return "sampleRateChanged";
  if (p.maxBlockFrames != c.maxBlockFrames) return "blockSizeChanged";
  if (!sameBuses(p, c)) return "busLayoutChanged";
  if (p.latencySamples != c.latencySamples) return "latencyChanged";
  if (!sameTail(p, c)) return "tailChanged";
  if (p.processMode != c.processMode) return "processModeChanged";
  if (bypassChanged(p, c)) return "bypassChanged";
  // Ranked below the other causes, so a different last block names the change only when nothing
  // above differs. Unlike the difference writer, this test also counts a step back to unknown.
  if (p.lastBlockFrames != c.lastBlockFrames) return "blockSizeChanged";
  if (p.sampleSize != c.sampleSize) return "configured";
  if (!sameNumber(p.internalSampleRate, c.internalSampleRate)) return "sampleRateChanged";
  return nullptr;
}

bool writeDiagnosticHostChangedJson(std::string& out, const HostFacts& previous, const HostFacts& current,
                                    uint32_t sequence, double timeMs) {
  std::string delta;
  // Decides whether there is a message at all. The kind alone would not do, since it can name a
  // change that the difference leaves out, such as lastBlockFrames going from 512 to -1.
  if (!writeDiagnosticHostDeltaJson(delta, previous, current)) return false;
  out += "{\"type\":\"norve.hostChanged\",\"host\":";
  out += delta;
  // Each difference that can produce a member also has a test in the kind function. A member added
  // to the difference needs one there as well, or its message goes out without the event.
  if (const char* kind = diagnosticHostChangeKind(previous, current)) {
    out += ",\"event\":{\"seq\":";
    jsonAppendNumber(out, sequence);
    out += ",\"timeMs\":";
    jsonAppendNumber(out, timeMs);  // null when not finite
    out += ",\"kind\":";
    jsonAppendQuoted(out, kind);
    out += '}';
  }
  out += '}';
  return true;
}

}  // namespace norve
