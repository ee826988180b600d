#include "lifecycle_log.h"

#include <time.h>

#include <cstring>

#include "json_write.h"

namespace norve {

namespace {

constexpr const char* kKindNames[kDiagnosticLifecycleKindCount] = {
    "created",
    "configured",
    "activated",
    "deactivated",
    "reset",
    "destroyed",
    "editorOpened",
    "editorClosed",
    "editorError",
    "stateSaved",
    "stateRestored",
    "presetLoaded",
    "presetSaved",
    "latencyChanged",
    "tailChanged",
    "tempoChanged",
    "timeSignatureChanged",
    "sampleRateChanged",
    "blockSizeChanged",
    "busLayoutChanged",
    "processModeChanged",
    "bypassChanged",
    "ccMapChanged",
    "stimulus",
    "runtimeDiagnostic",
};

// Copies at most N - 1 bytes of text and ends it; reads no further than the
// first byte it drops, so a long text costs nothing extra. A text that is cut
// loses the whole of a UTF-8 character the cut would split: half a character
// would make the page's message invalid UTF-8, and the page would lose every
// event sent with it, the replay of the whole log included.
template <size_t N>
void copyCut(char (&field)[N], const char* text) noexcept {
  size_t n = text != nullptr ? strnlen(text, N - 1) : 0;
  if (n == N - 1) {
    // Back to the lead byte of the character the first dropped byte belongs
    // to (at most three continuation bytes before it); text that is not
    // UTF-8 is cut where it falls.
    auto continuation = [&](size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
    size_t lead = n;
    for (int back = 0; back < 3 && lead > 0 && continuation(lead); ++back) --lead;
    if (lead != n && static_cast<unsigned char>(text[lead]) >= 0xC0) n = lead;
  }
  if (n != 0) std::memcpy(field, text, n);
  field[n] = '\0';
}

void appendEventsOpen(std::string& out) { out += "{\"type\":\"norve.lifecycle\",\"events\":["; }

void appendEventsClose(std::string& out, uint32_t dropped) {
  out += ']';
  if (dropped != 0) {
    out += ",\"dropped\":";
    jsonAppendNumber(out, dropped);
  }
  out += '}';
}

}  // namespace

const char* diagnosticLifecycleKindName(DiagnosticLifecycleKind kind) noexcept {
  const auto i = static_cast<uint32_t>(kind);
  return i < kDiagnosticLifecycleKindCount ? kKindNames[i] : nullptr;
}

bool diagnosticLifecycleKindFromName(const char* name, DiagnosticLifecycleKind& kind) noexcept {
  if (name == nullptr) return false;
  for (uint32_t i = 0; i < kDiagnosticLifecycleKindCount; ++i) {
    if (std::strcmp(name, kKindNames[i]) == 0) {
      kind = static_cast<DiagnosticLifecycleKind>(i);
      return true;
    }
  }
  return false;
}

DiagnosticLifecycleDetail* DiagnosticLifecycleEvent::append(const char* name) noexcept {
  if (detailCount >= kDiagnosticLifecycleMaxDetails) return nullptr;
  DiagnosticLifecycleDetail& d = details[detailCount++];
  d = DiagnosticLifecycleDetail{};
  copyCut(d.name, name);
  return &d;
}

void DiagnosticLifecycleEvent::addNumber(const char* name, double value) noexcept {
  if (DiagnosticLifecycleDetail* d = append(name)) {
    d->type = kLifecycleDetailNumber;
    d->number = value;
  }
}

void DiagnosticLifecycleEvent::addString(const char* name, const char* text) noexcept {
  if (DiagnosticLifecycleDetail* d = append(name)) {
    d->type = kLifecycleDetailString;
    copyCut(d->string, text);
  }
}

void DiagnosticLifecycleEvent::addBool(const char* name, bool value) noexcept {
  if (DiagnosticLifecycleDetail* d = append(name)) {
    d->type = kLifecycleDetailBool;
    d->boolValue = value ? 1 : 0;
  }
}

void DiagnosticLifecycleEvent::addNull(const char* name) noexcept {
  if (DiagnosticLifecycleDetail* d = append(name)) d->type = kLifecycleDetailNull;
}

void DiagnosticLifecycleEvent::clear() noexcept {
  sequence = 0;
  timeMs = 0.0;
  atFrame = -1;
  kind = DiagnosticLifecycleKind::kCreated;
  detailCount = 0;
}

bool systemMonotonicClock(int64_t& nanoseconds) noexcept {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return false;
  nanoseconds = static_cast<int64_t>(ts.tv_sec) * 1000000000 + static_cast<int64_t>(ts.tv_nsec);
  return true;
}

DiagnosticLifecycleLog::DiagnosticLifecycleLog(MonotonicClockFn clock) noexcept : clock_(clock) {
  int64_t now = 0;
  if (clock_ != nullptr && clock_(now)) origin_ = now;
}

double DiagnosticLifecycleLog::nowMs() const noexcept {
  int64_t now = 0;
  if (clock_ == nullptr || !clock_(now) || now <= origin_) return 0.0;
  // Unsigned difference: a clock that jumps by more than half the int64
  // range must not overflow.
  const uint64_t elapsed = static_cast<uint64_t>(now) - static_cast<uint64_t>(origin_);
  return static_cast<double>(elapsed) / 1e6;
}

DiagnosticLifecycleEvent& DiagnosticLifecycleLog::record(DiagnosticLifecycleKind kind, long long atFrame) noexcept {
  if (count_ == kCapacity) {
    head_ = static_cast<uint8_t>(head_ + 1);
    count_ = kCapacity - 1;
    ++dropped_;
  }
  DiagnosticLifecycleEvent& e = events_[(head_ + count_) % kCapacity];
  e.clear();
  e.sequence = ++sequence_;
  e.timeMs = nowMs();
  e.atFrame = atFrame;
  e.kind = kind;
  ++count_;
  return e;
}

const DiagnosticLifecycleEvent& DiagnosticLifecycleLog::at(uint32_t index) const noexcept {
  if (index >= count_) index = 0;
  return events_[(head_ + index) % kCapacity];
}

void writeDiagnosticLifecycleEventJson(std::string& out, const DiagnosticLifecycleEvent& event) {
  out += "{\"seq\":";
  jsonAppendNumber(out, event.sequence);
  out += ",\"timeMs\":";
  jsonAppendNumber(out, event.timeMs);  // null when not finite
  if (event.atFrame >= 0) {
    out += ",\"atFrame\":";
    jsonAppendNumber(out, static_cast<double>(event.atFrame));
  }
  out += ",\"kind\":";
  const char* name = diagnosticLifecycleKindName(event.kind);
  jsonAppendQuoted(out, name != nullptr ? name : "runtimeDiagnostic");
  const uint32_t n =
      event.detailCount < kDiagnosticLifecycleMaxDetails ? event.detailCount : kDiagnosticLifecycleMaxDetails;
  if (n != 0) {
    out += ",\"detail\":{";
    for (uint32_t i = 0; i < n; ++i) {
      const DiagnosticLifecycleDetail& d = event.details[i];
      if (i != 0) out += ',';
      // The fields are ended by their writers, but a slot copied in from
      // elsewhere may not be: never read past the arrays.
      jsonAppendQuoted(out, d.name, strnlen(d.name, sizeof d.name));
      out += ':';
      switch (d.type) {
        case kLifecycleDetailNumber:
          jsonAppendNumber(out, d.number);
          break;
        case kLifecycleDetailString:
          jsonAppendQuoted(out, d.string, strnlen(d.string, sizeof d.string));
          break;
        case kLifecycleDetailBool:
          out += d.boolValue ? "true" : "false";
          break;
        default:
          out += "null";
          break;
      }
    }
    out += '}';
  }
  out += '}';
}

bool writeDiagnosticLifecycleJson(std::string& out, const DiagnosticLifecycleEvent* events, uint32_t count,
                                  uint32_t dropped) {
  if (events == nullptr || count == 0) return false;
  if (count > DiagnosticLifecycleLog::kCapacity) count = DiagnosticLifecycleLog::kCapacity;
  appendEventsOpen(out);
  for (uint32_t i = 0; i < count; ++i) {
    if (i != 0) out += ',';
    writeDiagnosticLifecycleEventJson(out, events[i]);
  }
  appendEventsClose(out, dropped);
  return true;
}

bool writeDiagnosticLifecycleReplayJson(std::string& out, const DiagnosticLifecycleLog& log) {
  if (log.count() == 0) return false;
  appendEventsOpen(out);
  for (uint32_t i = 0; i < log.count(); ++i) {
    if (i != 0) out += ',';
    writeDiagnosticLifecycleEventJson(out, log.at(i));
  }
  appendEventsClose(out, log.dropped());
  return true;
}

}  // namespace norve
