// The engine's diagnostic log and the audio thread's road into it.
//
// Failures met on the main thread (setup, bank loading, state recall) go
// straight into the 32-entry log. The audio thread must not touch the log, so
// it pushes compact codes into a wait-free single-producer single-consumer
// ring of 32 slots, which the main thread drains into the log whenever it is
// about to report. The log is never cleared: once full, later entries are
// only counted as dropped.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "state_document.h"

enum : uint32_t { NORVE_DIAGNOSTIC_LOG_CAPACITY = 32 };

// One log entry. Texts are NUL-terminated and cut (on a UTF-8 character
// boundary) to 191 and 127 bytes.
struct norve_runtime_diagnostic {
  uint32_t sequence;
  uint32_t code;      // 1..28, see norve::diagnosticCodeName
  uint8_t severity;   // 0 info, 1 warning, 2 error, 3 fatal
  uint8_t phase;      // 0 build .. 11 shutdown, see norve::diagnosticPhaseName
  char message[192];
  char detail[128];   // often a small JSON object
};

// The log; a plain record, copied whole into reports.
struct norve_runtime_diagnostic_ring {
  uint32_t nextSequence = 1;        // every attempt to log takes one, dropped or not
  uint32_t dropped = 0;             // entries that did not fit
  uint32_t firstErrorSequence = 0;  // first entry of severity error or fatal; 0 = none
  uint32_t count = 0;               // entries held
  norve_runtime_diagnostic entries[NORVE_DIAGNOSTIC_LOG_CAPACITY] = {};
};

namespace norve {

// The codes the engine itself emits.
enum DiagnosticCode : uint32_t {
  kDiagKernelCreateFailed = 1,
  kDiagRateAdapterInitFailed = 2,
  kDiagProcessFailed = 4,
  kDiagInvalidConfiguration = 14,
  kDiagEngineUnavailable = 15,
  kDiagEventRejected = 22,
  kDiagDiagnosticsOverflow = 25,
  kDiagUnknown = 26,
  kDiagBankMissing = 27,
  kDiagBankHashMismatch = 28,
};

enum DiagnosticSeverity : uint8_t { kSeverityInfo = 0, kSeverityWarning = 1, kSeverityError = 2, kSeverityFatal = 3 };

enum DiagnosticPhase : uint8_t {
  kPhaseBuild = 0,
  kPhasePackage = 1,
  kPhaseInstall = 2,
  kPhaseScan = 3,
  kPhaseLoad = 4,
  kPhaseConfigure = 5,
  kPhaseActivate = 6,
  kPhaseProcess = 7,
  kPhasePreset = 8,
  kPhaseState = 9,
  kPhaseEditor = 10,
  kPhaseShutdown = 11,
};

// Names of codes, severities and phases as reports spell them. Unknown codes
// are "runtime.unknown", severities above 3 "error", phases above 11
// "process".
const char* diagnosticCodeName(uint32_t code);
const char* diagnosticSeverityName(uint32_t severity);
const char* diagnosticPhaseName(uint32_t phase);


// Main thread. Logs one entry (null texts count as empty).
void recordDiagnostic(norve_runtime_diagnostic_ring& log, uint32_t code, uint8_t severity, uint8_t phase,
                      const char* message, const char* detail);

// Main thread. Logs a refused runtime bank: nothing for outcome 0 ("ok"),
// code 28 for outcome 2 ("bank-hash-mismatch"), code 27 otherwise. The
// caller passes the outcome's name as reports spell it.
void recordRuntimeBankFailure(norve_runtime_diagnostic_ring& log, uint32_t outcome, const char* outcomeName,
                              const char* message, const char* source);

// Main thread. Logs a failed bank recall from a restored state (outcomes 2
// and 3 only).
void recordBankRecallFailure(norve_runtime_diagnostic_ring& log, BankRecallOutcome outcome, const char* bankId);

// The audio thread's ring. Exactly one producer (the audio thread) calls
// push; exactly one consumer (the main thread) calls drainInto.
class AudioDiagnosticRing {
 public:
  static constexpr uint32_t kSlots = 32;

  AudioDiagnosticRing() noexcept;
  AudioDiagnosticRing(const AudioDiagnosticRing&) = delete;
  AudioDiagnosticRing& operator=(const AudioDiagnosticRing&) = delete;

  // Producer; wait-free, allocates nothing. A full ring counts the push as
  // dropped and leaves the slots alone.
  void push(uint32_t code, uint8_t severity, uint8_t phase) noexcept;

  // Consumer: logs every pending slot (messages by code, detail "audio
  // callback"), frees the slots, then logs one overflow entry (code 25) when
  // pushes were dropped since the last drain. Nothing pending: nothing logged.
  void drainInto(norve_runtime_diagnostic_ring& log);

  // Consumer side: whether a drain would log anything (unread slots or drops).
  bool hasUnread() const noexcept;

 private:
  struct Slot {
    uint32_t code;
    uint8_t severity;
    uint8_t phase;
  };
  Slot slots_[kSlots];
  std::atomic<uint32_t> write_{0};    // advanced only by the producer
  std::atomic<uint32_t> read_{0};     // advanced only by the consumer
  std::atomic<uint32_t> dropped_{0};  // pushes refused because every slot was unread
};

// Consumer side of the ring, also used by drainInto: logs the one warning
// entry (code 25) that reports n audio-thread pushes lost to a full ring.
void recordAudioOverflow(norve_runtime_diagnostic_ring& log, uint32_t n);

// Copies src into dst[capacity] NUL-terminated, cutting it to capacity - 1
// bytes without splitting a UTF-8 character. A null src gives "".
void copyTextCut(char* dst, size_t capacity, const char* src);

}  // namespace norve
