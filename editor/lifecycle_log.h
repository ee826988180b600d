// The lifecycle log: what happened to this plug-in instance (created,
// configured, editor opened, state saved, tempo changed, ...), kept by the
// controller in a ring of the last 256 events and sent to a page that has
// subscribed to the "lifecycle" feed.
//
// Every event has a sequence number, a time in milliseconds since the log was
// made, an optional sample frame, a kind and up to six named details. All
// storage is fixed-size, so recording never allocates; the log lives as long
// as its controller and is never cleared.
//
// Main thread only; no locks.
#pragma once

#include <cstdint>
#include <string>

namespace norve {

// The kinds in their fixed order; the names answered by
// diagnosticLifecycleKindName are their only outside form.
enum class DiagnosticLifecycleKind : uint8_t {
  kCreated = 0,
  kConfigured,
  kActivated,
  kDeactivated,
  kReset,
  kDestroyed,
  kEditorOpened,
  kEditorClosed,
  kEditorError,
  kStateSaved,
  kStateRestored,
  kPresetLoaded,
  kPresetSaved,
  kLatencyChanged,
  kTailChanged,
  kTempoChanged,
  kTimeSignatureChanged,
  kSampleRateChanged,
  kBlockSizeChanged,
  kBusLayoutChanged,
  kProcessModeChanged,
  kBypassChanged,
  kCcMapChanged,
  kStimulus,
  kRuntimeDiagnostic,
};

constexpr uint32_t kDiagnosticLifecycleKindCount = 25;

// The kind's name, or null for a value outside the list.
const char* diagnosticLifecycleKindName(DiagnosticLifecycleKind kind) noexcept;

// True, setting `kind`, for a name of the list (exact, case-sensitive);
// false for null or any other text, leaving `kind` as it was.
bool diagnosticLifecycleKindFromName(const char* name, DiagnosticLifecycleKind& kind) noexcept;

enum DiagnosticLifecycleDetailType : uint8_t {
  kLifecycleDetailNull = 0,
  kLifecycleDetailNumber = 1,
  kLifecycleDetailString = 2,
  kLifecycleDetailBool = 3,
};

// One named detail. Both texts are NUL-terminated; the array size less one
// is the longest text kept.
struct DiagnosticLifecycleDetail {
  char name[24] = {};
  uint8_t type = kLifecycleDetailNull;
  double number = 0.0;
  uint8_t boolValue = 0;
  char string[64] = {};
};

constexpr uint32_t kDiagnosticLifecycleMaxDetails = 6;

struct DiagnosticLifecycleEvent {
  uint32_t sequence = 0;  // 1 for the log's first event, then counting up
  double timeMs = 0.0;    // milliseconds since the log was made
  int64_t atFrame = -1;   // sample frame the event refers to; -1 = none
  DiagnosticLifecycleKind kind = DiagnosticLifecycleKind::kCreated;
  DiagnosticLifecycleDetail details[kDiagnosticLifecycleMaxDetails];
  uint32_t detailCount = 0;

  // Each appends one detail while fewer than six are held and does nothing
  // after that. The name is cut to 23 bytes and a string value to 63 (less
  // where the cut would split a UTF-8 character); a null name or text counts
  // as empty.
  void addNumber(const char* name, double value) noexcept;
  void addString(const char* name, const char* text) noexcept;
  void addBool(const char* name, bool value) noexcept;
  void addNull(const char* name) noexcept;

  // Back to a freshly cleared slot: no details, no frame.
  void clear() noexcept;

 private:
  DiagnosticLifecycleDetail* append(const char* name) noexcept;
};

// Reads a monotonic clock in nanoseconds; false when it cannot be read.
using MonotonicClockFn = bool (*)(int64_t& nanoseconds);

// The system's monotonic clock.
bool systemMonotonicClock(int64_t& nanoseconds) noexcept;

class DiagnosticLifecycleLog {
 public:
  static constexpr uint32_t kCapacity = 256;

  // Every slot cleared, nothing recorded, the origin read from `clock`
  // (0 when it cannot be read). The clock is kept for nowMs; a test may
  // hand in a fixed one.
  explicit DiagnosticLifecycleLog(MonotonicClockFn clock = systemMonotonicClock) noexcept;

  // Milliseconds since the origin; 0 when the clock cannot be read or has
  // not moved past the origin.
  double nowMs() const noexcept;

  // Takes the next slot (pushing out the oldest event when the ring is
  // full), stamps it and answers it so that the caller can add details.
  DiagnosticLifecycleEvent& record(DiagnosticLifecycleKind kind, long long atFrame) noexcept;

  // The index-th oldest event; an index not below count gives the oldest.
  const DiagnosticLifecycleEvent& at(uint32_t index) const noexcept;

  uint8_t head() const noexcept { return head_; }
  uint32_t count() const noexcept { return count_; }
  uint32_t dropped() const noexcept { return dropped_; }
  uint32_t sequence() const noexcept { return sequence_; }
  int64_t origin() const noexcept { return origin_; }

 private:
  DiagnosticLifecycleEvent events_[kCapacity];
  uint8_t head_ = 0;  // slot of the oldest event
  uint32_t count_ = 0;
  uint32_t dropped_ = 0;   // events pushed out of the ring
  uint32_t sequence_ = 0;  // last sequence given
  int64_t origin_ = 0;     // clock nanoseconds at construction
  MonotonicClockFn clock_;
};

// Appends one event as a JSON object:
// {"seq":…,"timeMs":…,"atFrame":…,"kind":…,"detail":{…}}; "atFrame" only for
// a frame of 0 or more, "detail" only when there are details. A kind outside
// the list is written "runtimeDiagnostic"; a time or number that is not
// finite is written null.
void writeDiagnosticLifecycleEventJson(std::string& out, const DiagnosticLifecycleEvent& event);

// Appends {"type":"norve.lifecycle","events":[…],"dropped":…} for up to 256
// events read one after another from `events` ("dropped" only when not 0).
// With a null pointer or a count of 0 nothing is written and the answer is
// false.
bool writeDiagnosticLifecycleJson(std::string& out, const DiagnosticLifecycleEvent* events, uint32_t count,
                                  uint32_t dropped);

// Appends the same message with every event of the log, oldest first, and
// the log's dropped count. An empty log writes nothing and answers false.
bool writeDiagnosticLifecycleReplayJson(std::string& out, const DiagnosticLifecycleLog& log);

}  // namespace norve
