// What the plug-in knows about its host and its processing setup: the host's
// identity, sample rate, block sizes, process mode, sample size, latency,
// tail, internal sample rate, bypass state and up to eight buses.
//
// The processor fills a HostFacts after each successful setup, activation
// change and bus arrangement and sends the record's memory image to the
// controller; the controller reports it to the editor page whole (the host
// object) or as a delta with the lifecycle kind of the change
// ("norve.hostChanged"). The record is plain data of a fixed layout, pinned
// below, so that its bytes can cross as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

namespace norve {

// Validator programs the controller can recognise as its host; any other
// value means none.
enum class ValidatorHost : uint8_t {
  kNone = 0,
  kPluginval = 1,
  kClapValidator = 2,
  kAuval = 3,
  kSteinbergValidator = 4,
  kNorveProbe = 5,
};

// The validator's name for values 1 to 5, null for any other.
const char* validatorHostName(uint8_t value) noexcept;

struct HostBus {
  char id[32];         // NUL-terminated ("in0", "out0")
  uint8_t direction;   // 1 input, 0 output
  uint8_t padding0[3];
  int32_t channels;
  uint8_t active;
  char layout[24];     // NUL-terminated; empty = none
  uint8_t padding1[3];
};

struct HostFacts {
  enum : uint8_t { kProcessRealtime = 0, kProcessOffline = 1, kProcessPrefetch = 2 };
  enum : uint8_t { kTailUnreported = 0, kTailSamples = 1, kTailInfinite = 2 };
  static constexpr uint32_t kMaxBuses = 8;

  char hostName[128];
  char hostVersion[64];
  char hostPath[512];
  uint8_t validatorHost;      // ValidatorHost
  uint8_t padding0[7];
  double sampleRate;          // Hz; 0 = not known yet
  int32_t maxBlockFrames;
  int32_t lastBlockFrames;    // -1 = none reported
  uint8_t processMode;        // kProcess*
  uint8_t padding1[3];
  int32_t sampleSize;         // bits per sample
  int32_t latencySamples;
  uint8_t tailKind;           // kTail*
  uint8_t padding2[3];
  int32_t tailSamples;        // meaningful for kTailSamples
  uint8_t padding3[4];
  double internalSampleRate;  // Hz; 0 = none
  uint8_t bypassKnown;        // 1 = `bypassed` is valid
  uint8_t bypassed;
  uint8_t padding4[2];
  HostBus buses[kMaxBuses];
  uint32_t busCount;          // 0..8

  // Every byte zero, then: last block frames -1, sample size 32.
  HostFacts() noexcept;

  // Fills the next bus while fewer than eight are held (id and layout cut to
  // 31 and 23 bytes, null giving an empty text); a ninth and later bus is
  // ignored.
  void addBus(const char* id, bool input, int channels, bool active, const char* layout) noexcept;
};

static_assert(std::is_trivially_copyable_v<HostFacts> && std::is_standard_layout_v<HostFacts>);
static_assert(sizeof(HostBus) == 68 && alignof(HostBus) == 4);
static_assert(offsetof(HostBus, direction) == 32 && offsetof(HostBus, channels) == 36 &&
              offsetof(HostBus, active) == 40 && offsetof(HostBus, layout) == 41);
static_assert(sizeof(HostFacts) == 1312);
static_assert(offsetof(HostFacts, hostVersion) == 128 && offsetof(HostFacts, hostPath) == 192 &&
              offsetof(HostFacts, validatorHost) == 704 && offsetof(HostFacts, sampleRate) == 712 &&
              offsetof(HostFacts, maxBlockFrames) == 720 && offsetof(HostFacts, lastBlockFrames) == 724 &&
              offsetof(HostFacts, processMode) == 728 && offsetof(HostFacts, sampleSize) == 732 &&
              offsetof(HostFacts, latencySamples) == 736 && offsetof(HostFacts, tailKind) == 740 &&
              offsetof(HostFacts, tailSamples) == 744 && offsetof(HostFacts, internalSampleRate) == 752 &&
              offsetof(HostFacts, bypassKnown) == 760 && offsetof(HostFacts, bypassed) == 761 &&
              offsetof(HostFacts, buses) == 764 && offsetof(HostFacts, busCount) == 1308);

// The size of the raw "norve.diag.hostFacts" payload.
constexpr size_t kHostFactsRecordBytes = sizeof(HostFacts);

// Reads a raw record received as a message payload. Accepts exactly
// kHostFactsRecordBytes bytes whose bus count is at most 8 and whose texts
// each end in a NUL within their field; anything else answers false and
// leaves `out` as it was.
bool readHostFactsRecord(const void* data, size_t size, HostFacts& out) noexcept;

// Appends the host object.
void writeDiagnosticHostJson(std::string& out, const HostFacts& facts);

// Appends the object of the reported members that differ from `previous` to
// `current` (with their current values) and answers true; appends nothing
// and answers false when none differs. Host identity is never part of it.
bool writeDiagnosticHostDeltaJson(std::string& out, const HostFacts& previous, const HostFacts& current);

// The lifecycle kind's name for the change from `previous` to `current`
// ("sampleRateChanged", "blockSizeChanged", "busLayoutChanged",
// "latencyChanged", "tailChanged", "processModeChanged", "bypassChanged",
// "configured"), judged by the first field that differs; null when nothing
// that counts differs.
const char* diagnosticHostChangeKind(const HostFacts& previous, const HostFacts& current) noexcept;

// Appends the "norve.hostChanged" message (delta and, when there is a change
// kind, the event with `sequence` and `timeMs`) and answers true; appends
// nothing and answers false when the delta is empty.
bool writeDiagnosticHostChangedJson(std::string& out, const HostFacts& previous, const HostFacts& current,
                                    uint32_t sequence, double timeMs);

}  // namespace norve
