#include "runtime_health.h"

#include <charconv>
#include <cstring>

#include "json_write.h"

namespace norve {

namespace {

void appendUnsigned(std::string& out, uint64_t value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void appendInt(std::string& out, long long value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// A text field of a log entry, bounded by its field even if its NUL is
// missing.
template <size_t N>
void appendField(std::string& out, const char (&field)[N]) {
  jsonAppendQuoted(out, field, strnlen(field, N));
}

uint32_t heldEntries(const norve_runtime_diagnostic_ring& log) {
  return log.count < NORVE_DIAGNOSTIC_LOG_CAPACITY ? log.count : NORVE_DIAGNOSTIC_LOG_CAPACITY;
}

void appendRuntimeDiagnosticJson(std::string& out, const norve_runtime_diagnostic& entry, const char* moduleId,
                                 const char* version, double sampleRate, int maxBlockFrames) {
  out += "{\"format\":\"norve-plugin-runtime-diagnostic/v1\",\"schemaVersion\":1,\"sequence\":";
  appendUnsigned(out, entry.sequence);
  out += ",\"code\":";
  jsonAppendQuoted(out, diagnosticCodeName(entry.code));
  out += ",\"severity\":";
  jsonAppendQuoted(out, diagnosticSeverityName(entry.severity));
  out += ",\"phase\":";
  jsonAppendQuoted(out, diagnosticPhaseName(entry.phase));
  out += ",\"component\":\"shell\",\"message\":";
  appendField(out, entry.message);
  out += ",\"recoverable\":";
  out += entry.severity <= kSeverityWarning ? "true" : "false";
  out += ",\"identity\":{\"moduleId\":";
  jsonAppendQuoted(out, moduleId != nullptr ? moduleId : "unknown");
  out += ",\"version\":";
  jsonAppendQuoted(out, version != nullptr ? version : "unknown");
  out += ",\"target\":\"vst3\"},\"configuration\":{\"sampleRate\":";
  jsonAppendNumber(out, sampleRate);  // null when not finite
  out += ",\"maxBlockFrames\":";
  appendInt(out, maxBlockFrames);
  out += "},\"occurrence\":{\"count\":1}";
  if (entry.detail[0] != '\0') {
    out += ",\"context\":{\"detail\":";
    appendField(out, entry.detail);
    out += '}';
  }
  out += '}';
}

}  // namespace

std::string writeRuntimeHealthJson(const norve_runtime_diagnostic_ring& log, const char* moduleId,
                                   const char* version, double sampleRate, int maxBlockFrames, bool failed) {
  const uint32_t held = heldEntries(log);

  bool anyError = false;
  bool anyWarning = false;
  for (uint32_t i = 0; i < held; ++i) {
    if (log.entries[i].severity > kSeverityWarning) anyError = true;
    if (log.entries[i].severity == kSeverityWarning) anyWarning = true;
  }
  const char* status = "healthy";
  if (failed || anyError) {
    status = "failed";
  } else if (log.dropped != 0 || anyWarning) {
    status = "degraded";
  }

  std::string out;
  out.reserve(256 + held * 640);
  out += "{\"format\":\"norve-runtime-health/v1\",\"schemaVersion\":1,\"instanceId\":\"vst3\",\"lifecycle\":";
  out += failed ? "\"failed\"" : "\"configured\"";
  out += ",\"status\":";
  jsonAppendQuoted(out, status);
  out += ",\"counters\":{\"diagnostics\":";
  appendUnsigned(out, held);
  out += ",\"diagnostics.dropped\":";
  appendUnsigned(out, log.dropped);
  out += "},\"diagnostics\":[";
  for (uint32_t i = 0; i < held; ++i) {
    if (i != 0) out += ',';
    appendRuntimeDiagnosticJson(out, log.entries[i], moduleId, version, sampleRate, maxBlockFrames);
  }
  out += ']';
  if (log.firstErrorSequence != 0) {
    for (uint32_t i = 0; i < held; ++i) {
      if (log.entries[i].sequence != log.firstErrorSequence) continue;
      out += ",\"firstError\":";
      appendRuntimeDiagnosticJson(out, log.entries[i], moduleId, version, sampleRate, maxBlockFrames);
      break;
    }
  }
  out += '}';
  return out;
}

}  // namespace norve
