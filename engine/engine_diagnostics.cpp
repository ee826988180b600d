/*
 * Turns numeric failure codes into log entries and supplies the names for those codes. Every log
 * write here ends in recordDiagnostic, which numbers the attempt, fills a slot if one is free and
 * has copyTextCut trim both texts. The bank helpers format their arguments first and then call it.
 * Audio-side failures take a longer path: push stores a code without text, and drainInto later
 * chooses the message and logs it, so no formatting happens in the callback.
 */
#include "engine_diagnostics.h"

#include <cstdio>
#include <cstring>

namespace norve {

namespace {

// Position is meaning: code c is found at index c - 1, so 28 reads the last entry. Inserting or
// reordering names would shift every later code away from its DiagnosticCode value.
const char* const kCodeNames[] = {
    "runtime.kernel-create-failed",
    "runtime.rate-adapter-init-failed",
    "runtime.unsupported-processing-configuration",
    "runtime.process-failed",
    "runtime.suspicious-silence",
    "preset.bank-mismatch",
    "preset.processor-apply-failed",
    "state.decode-failed",
    "state.restore-failed",
    "editor.bundle-identity-mismatch",
    "editor.bridge-timeout",
    "install.artifact-stale",
    "install.duplicate-scan-candidate",
    "runtime.invalid-configuration",
    "runtime.engine-unavailable",
    "build.dependency-missing",
    "build.artifact-missing",
    "host.validator-missing",
    "runtime.realtime-violation",
    "runtime.nonfinite-audio",
    "runtime.callback-missing",
    "runtime.event-rejected",
    "runtime.host-connection-failed",
    "runtime.closed",
    "runtime.diagnostics-overflow",
    "runtime.unknown",
    "bank.missing",
    "bank.hash-mismatch",
};

// Indexed by the raw value, with no offset. The bounds 4 and 12 in the lookups below are literals
// and must change together with these two tables.
const char* const kSeverityNames[] = {"info", "warning", "error", "fatal"};

const char* const kPhaseNames[] = {"build", "package", "install", "scan",   "load",   "configure",
                                   "activate", "process", "preset", "state", "editor", "shutdown"};

}  // namespace

const char* diagnosticCodeName(uint32_t code) {
  // Code 0 has to be refused before the subtraction, which would otherwise wrap to a huge index.
  if (code >= 1 && code <= sizeof kCodeNames / sizeof kCodeNames[0]) return kCodeNames[code - 1];
  return "runtime.unknown";
}

const char* diagnosticSeverityName(uint32_t severity) {
  return severity < 4 ? kSeverityNames[severity] : "error";
}

const char* diagnosticPhaseName(uint32_t phase) { return phase < 12 ? kPhaseNames[phase] : "process"; }

// With capacity 192 and 190 letters followed by a two-byte character, n starts at 191, on the
// second byte of that character. One step back finds its lead byte at 190, so 190 bytes are kept.
// With 189 letters the character ends at byte 190, src[191] starts a new one, and all 191 bytes
// stay.
void copyTextCut(char* dst, size_t capacity, const char* src) {
  if (capacity == 0) return;
  if (src == nullptr) src = "";
  size_t n = std::strlen(src);
  if (n >= capacity) {
    n = capacity - 1;
    // The first byte left out is a continuation byte: step back to the lead
    // byte of its character (at most three bytes) and leave the whole
    // character out. Bytes that are not UTF-8 are cut at the byte limit.
    size_t k = n;
    int steps = 0;
    while (k > 0 && steps < 3 && (static_cast<unsigned char>(src[k]) & 0xC0) == 0x80) {
      --k;
      ++steps;
    }
    if (k != n && static_cast<unsigned char>(src[k]) >= 0xC0) n = k;
  }
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

void recordDiagnostic(norve_runtime_diagnostic_ring& log, uint32_t code, uint8_t severity, uint8_t phase,
                      const char* message, const char* detail) {
  const uint32_t sequence = log.nextSequence++;
  // Leaving here also skips firstErrorSequence, so that field always refers to an entry the log
  // holds.
  if (log.count >= NORVE_DIAGNOSTIC_LOG_CAPACITY) {
    ++log.dropped;
    return;
  }
  norve_runtime_diagnostic& e = log.entries[log.count];
  e.sequence = sequence;
  e.code = code;
  e.severity = severity;
  e.phase = phase;
  copyTextCut(e.message, sizeof e.message, message);
  copyTextCut(e.detail, sizeof e.detail, detail);
  ++log.count;
  // Zero can stand for none because sequences start at 1.
  if (severity > kSeverityWarning && log.firstErrorSequence == 0) log.firstErrorSequence = sequence;
}

void recordRuntimeBankFailure(norve_runtime_diagnostic_ring& log, uint32_t outcome, const char* outcomeName,
                              const char* message, const char* source) {
  if (outcome == 0) return;
  // Passing null to a %s conversion is undefined, so nulls become empty text before the
  // formatting.
  if (outcomeName == nullptr) outcomeName = "";
  if (message == nullptr) message = "";
  if (source == nullptr) source = "";
  // Formatted wide, then cut to the field on a character boundary.
  char text[512];
  char detail[384];
  std::snprintf(text, sizeof text, "runtime bank load refused (%s): %s", outcomeName, message);
  std::snprintf(detail, sizeof detail, "{\"reason\":\"%s\",\"source\":\"%s\"}", outcomeName, source);
  recordDiagnostic(log, outcome == 2 ? kDiagBankHashMismatch : kDiagBankMissing, kSeverityError, kPhaseLoad,
                   text, detail);
}

void recordBankRecallFailure(norve_runtime_diagnostic_ring& log, BankRecallOutcome outcome, const char* bankId) {
  const char* message;
  uint32_t code;
  switch (outcome) {
    case BankRecallOutcome::kBankNotContained:
      code = kDiagBankMissing;
      message =
          "state recall named a bank this build does not contain; parameters kept, output silent, no bank "
          "substituted";
      break;
    case BankRecallOutcome::kManifestHashDiffers:
      code = kDiagBankHashMismatch;
      message =
          "state recall named a bank whose manifest hash differs from the one compiled in; parameters kept, "
          "output silent";
      break;
    // Any other outcome leaves code and message unset, so it must not reach the logging below.
    default:
      return;
  }
  char detail[256];
  std::snprintf(detail, sizeof detail, "{\"bank\":\"%s\",\"banks\":%u}", bankId == nullptr ? "" : bankId, 0u);
  recordDiagnostic(log, code, kSeverityError, kPhaseState, message, detail);
}

AudioDiagnosticRing::AudioDiagnosticRing() noexcept {
  // An unwritten slot reads as an unknown error on the audio callback.
  for (Slot& s : slots_) s = Slot{kDiagUnknown, kSeverityError, kPhaseProcess};
}

void AudioDiagnosticRing::push(uint32_t code, uint8_t severity, uint8_t phase) noexcept {
  const uint32_t w = write_.load(std::memory_order_relaxed);
  // Pairs with the release store in drainInto: a slot seen as free has already been copied out by
  // the consumer.
  const uint32_t r = read_.load(std::memory_order_acquire);
  // The counters run freely and wrap. Unsigned subtraction still gives the unread count: w = 2 and
  // r = 4294967294 make 4.
  if (w - r < kSlots) {
    slots_[w % kSlots] = Slot{code, severity, phase};
    // Published only after the slot is written, so the consumer never reads a half-filled one.
    write_.store(w + 1, std::memory_order_release);
  } else {
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
}

void AudioDiagnosticRing::drainInto(norve_runtime_diagnostic_ring& log) {
  const uint32_t r = read_.load(std::memory_order_relaxed);
  // Read once, so pushes arriving during the loop wait for the next drain and the loop stays
  // bounded.
  const uint32_t w = write_.load(std::memory_order_acquire);
  for (uint32_t v = r; v != w; ++v) {
    const Slot s = slots_[v % kSlots];
    const char* message;
    if (s.code == kDiagProcessFailed)
      message = "audio process callback failed; output was cleared";
    else if (s.code == kDiagRateAdapterInitFailed)
      message = "sample-rate adapter failed; output was cleared";
    else
      message = "runtime diagnostic observed on the audio callback";
    recordDiagnostic(log, s.code, s.severity, s.phase, message, "audio callback");
  }
  // Slots are freed together, after the last copy. Until then a full ring keeps refusing pushes.
  read_.store(w, std::memory_order_release);
  // Reading and zeroing in one step means a drop counted meanwhile lands in this total or the
  // next, never in neither.
  const uint32_t n = dropped_.exchange(0, std::memory_order_acq_rel);
  if (n > 0) recordAudioOverflow(log, n);
}

void recordAudioOverflow(norve_runtime_diagnostic_ring& log, uint32_t n) {
  char detail[64];
  std::snprintf(detail, sizeof detail, "dropped=%u; source=audio callback", n);
  recordDiagnostic(log, kDiagDiagnosticsOverflow, kSeverityWarning, kPhaseProcess,
                   "audio diagnostic queue overflowed", detail);
}

bool AudioDiagnosticRing::hasUnread() const noexcept {
  const uint32_t w = write_.load(std::memory_order_acquire);
  const uint32_t r = read_.load(std::memory_order_acquire);
  // Drops are tested separately because a push refused during a drain may be counted after the
  // exchange, leaving no unread slot but a count still to report.
  return w != r || dropped_.load(std::memory_order_acquire) != 0;
}

}  // namespace norve
