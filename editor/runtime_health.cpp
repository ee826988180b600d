#include "runtime_health.h"

#include <charconv>
#include <cstring>
#include <vector>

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

constexpr size_t kNoLimit = static_cast<size_t>(-1);

// Bytes a text byte takes once written as JSON.
size_t escapedSize(unsigned char c) {
  switch (c) {
    case '"': case '\\': case '\b': case '\f': case '\n': case '\r': case '\t': return 2;
    default: return c < 0x20 ? 6 : 1;
  }
}

// The longest prefix of the text whose written form (quotes aside) takes at
// most `budget` bytes, ending before a UTF-8 continuation byte so that a cut
// never splits a character.
size_t fittingLength(const char* text, size_t length, size_t budget) {
  size_t used = 0;
  size_t i = 0;
  for (; i < length; ++i) {
    const size_t n = escapedSize(static_cast<unsigned char>(text[i]));
    if (n > budget - used) break;
    used += n;
  }
  if (i == length) return i;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return i;
}

// The written size (quotes aside) of a text field.
template <size_t N>
size_t writtenSize(const char (&field)[N]) {
  size_t n = 0;
  for (size_t i = 0, length = strnlen(field, N); i < length; ++i) n += escapedSize(static_cast<unsigned char>(field[i]));
  return n;
}

// A text field of a log entry, bounded by its field even if its NUL is
// missing, and written in at most `budget` bytes.
template <size_t N>
void appendField(std::string& out, const char (&field)[N], size_t budget) {
  const size_t length = strnlen(field, N);
  jsonAppendQuoted(out, field, budget == kNoLimit ? length : fittingLength(field, length, budget));
}

uint32_t heldEntries(const norve_runtime_diagnostic_ring& log) {
  return log.count < NORVE_DIAGNOSTIC_LOG_CAPACITY ? log.count : NORVE_DIAGNOSTIC_LOG_CAPACITY;
}

void appendRuntimeDiagnosticJson(std::string& out, const norve_runtime_diagnostic& entry, const char* moduleId,
                                 const char* version, double sampleRate, int maxBlockFrames, size_t textBudget) {
  out += "{\"format\":\"norve-plugin-runtime-diagnostic/v1\",\"schemaVersion\":1,\"sequence\":";
  appendUnsigned(out, entry.sequence);
  out += ",\"code\":";
  jsonAppendQuoted(out, diagnosticCodeName(entry.code));
  out += ",\"severity\":";
  jsonAppendQuoted(out, diagnosticSeverityName(entry.severity));
  out += ",\"phase\":";
  jsonAppendQuoted(out, diagnosticPhaseName(entry.phase));
  out += ",\"component\":\"shell\",\"message\":";
  appendField(out, entry.message, textBudget);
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
    appendField(out, entry.detail, textBudget);
    out += '}';
  }
  out += '}';
}

// The entry that "firstError" repeats, or null.
const norve_runtime_diagnostic* firstErrorEntry(const norve_runtime_diagnostic_ring& log) {
  if (log.firstErrorSequence == 0) return nullptr;
  for (uint32_t i = 0; i < heldEntries(log); ++i) {
    if (log.entries[i].sequence == log.firstErrorSequence) return &log.entries[i];
  }
  return nullptr;
}

// The report with every message and detail written in at most `textBudget`
// bytes each.
std::string writeReport(const norve_runtime_diagnostic_ring& log, const char* moduleId, const char* version,
                        double sampleRate, int maxBlockFrames, bool failed, size_t textBudget) {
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
    appendRuntimeDiagnosticJson(out, log.entries[i], moduleId, version, sampleRate, maxBlockFrames, textBudget);
  }
  out += ']';
  if (const norve_runtime_diagnostic* first = firstErrorEntry(log)) {
    out += ",\"firstError\":";
    appendRuntimeDiagnosticJson(out, *first, moduleId, version, sampleRate, maxBlockFrames, textBudget);
  }
  out += '}';
  return out;
}

}  // namespace

std::string writeRuntimeHealthJson(const norve_runtime_diagnostic_ring& log, const char* moduleId,
                                   const char* version, double sampleRate, int maxBlockFrames, bool failed) {
  std::string full = writeReport(log, moduleId, version, sampleRate, maxBlockFrames, failed, kNoLimit);
  if (full.size() <= kRuntimeHealthReportMaxBytes) return full;

  // Thirty-three records of texts made of control characters (six bytes
  // each when written) run past the intake, and the controller would drop
  // the whole report. Everything but the texts is measured with empty texts;
  // the room left goes to the texts: each gets up to a common cap, chosen as
  // large as the room allows, so short texts stay whole and only the long
  // ones are cut.
  const std::string bare = writeReport(log, moduleId, version, sampleRate, maxBlockFrames, failed, 0);
  std::vector<size_t> needs;
  const auto addNeeds = [&needs](const norve_runtime_diagnostic& e) {
    needs.push_back(writtenSize(e.message));
    if (e.detail[0] != '\0') needs.push_back(writtenSize(e.detail));
  };
  const uint32_t held = heldEntries(log);
  for (uint32_t i = 0; i < held; ++i) addNeeds(log.entries[i]);
  if (const norve_runtime_diagnostic* first = firstErrorEntry(log)) addNeeds(*first);
  if (bare.size() >= kRuntimeHealthReportMaxBytes) return bare;  // only the identity is that long
  const size_t room = kRuntimeHealthReportMaxBytes - bare.size();
  const auto usedUnder = [&needs](size_t cap) {
    size_t used = 0;
    for (size_t need : needs) used += need < cap ? need : cap;
    return used;
  };
  size_t low = 0, high = room;  // usedUnder(low) fits; the largest cap that fits lies in [low, high]
  while (low < high) {
    const size_t mid = low + (high - low + 1) / 2;
    if (usedUnder(mid) <= room) {
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  return writeReport(log, moduleId, version, sampleRate, maxBlockFrames, failed, low);
}

}  // namespace norve
