/*
 * Checks the runtime health report by building diagnostic logs in memory, turning them into JSON
 * and comparing the text, in places the whole document character for character. The helper that
 * fills the logs leaves the first-error sequence alone, so a test that wants a firstError record
 * sets that number itself; one test logs through recordDiagnostic instead, which keeps it. The
 * later tests take the writer to its edges: missing identities, non-finite rates, texts that need
 * escaping, an impossible entry count and texts too long for the size limit. Where a log is
 * damaged or its texts are cut, the result must still be one complete JSON value.
 */
#include "runtime_health.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "engine_diagnostics.h"
#include "json_read.h"
#include "json_write.h"

namespace {

using norve::writeRuntimeHealthJson;

// Takes the next unused slot and the next sequence number, as the engine's log would, but without
// a capacity check: a caller may add at most NORVE_DIAGNOSTIC_LOG_CAPACITY entries to one log. It
// does not set firstErrorSequence, whatever the severity. The returned reference points into
// `log`, so a test can go on to overwrite the texts in place.
norve_runtime_diagnostic& addEntry(norve_runtime_diagnostic_ring& log, uint32_t code, uint8_t severity, uint8_t phase,
                                   const char* message = "", const char* detail = "") {
  norve_runtime_diagnostic& e = log.entries[log.count++];
  e.sequence = log.nextSequence++;
  e.code = code;
  e.severity = severity;
  e.phase = phase;
  // Bounded by the field size, so a longer text is cut and still ends in a NUL. The "%s" keeps a
  // percent sign in the text from being read as a format.
  std::snprintf(e.message, sizeof e.message, "%s", message);
  std::snprintf(e.detail, sizeof e.detail, "%s", detail);
  return e;
}

// Fixes the identity and the block size of 128, which the expected strings below repeat literally;
// changing them here means changing those too.
std::string report(const norve_runtime_diagnostic_ring& log, bool failed = false, double rate = 48000.0) {
  return writeRuntimeHealthJson(log, "com.norve.plimb", "0.1.0", rate, 128, failed);
}

// The atEnd check matters as much as the skip: a valid value followed by stray text would pass the
// skip alone.
bool isOneJsonValue(const std::string& text) {
  norve::JsonCursor cursor(text.data(), text.size());
  return cursor.skipValue(0) && cursor.atEnd();
}

// Gives the text after the first `from` up to the next `to`, or up to the end when `to` does not
// follow. With several records in a report it therefore sees the first match. A missing `from`
// comes back as a marker naming it, so a failed comparison shows which key was absent.
std::string between(const std::string& text, const std::string& from, const std::string& to) {
  const size_t a = text.find(from);
  if (a == std::string::npos) return "<missing " + from + ">";
  const size_t b = text.find(to, a + from.size());
  return text.substr(a + from.size(), b == std::string::npos ? std::string::npos : b - a - from.size());
}

// With nothing logged the diagnostics array is still written, empty, while the firstError member
// is left out altogether.
TEST(RuntimeHealthReport, EmptyLogIsHealthyWithNoFirstError) {
  norve_runtime_diagnostic_ring log;
  EXPECT_EQ(report(log),
            "{\"format\":\"norve-runtime-health/v1\",\"schemaVersion\":1,\"instanceId\":\"vst3\","
            "\"lifecycle\":\"configured\",\"status\":\"healthy\","
            "\"counters\":{\"diagnostics\":0,\"diagnostics.dropped\":0},\"diagnostics\":[]}");
}

// The rows pin an order of precedence: the failed flag or a severity of error and above gives
// "failed", otherwise a warning or a dropped entry gives "degraded", otherwise "healthy". The
// lifecycle follows the failed flag alone, so an error in the log leaves it "configured".
TEST(RuntimeHealthReport, StatusFollowsFailureDropsAndWorstSeverity) {
  struct Case {
    const char* name;
    bool failed;
    uint32_t dropped;
    int severities[3];  // -1 ends the list
    const char* lifecycle;
    const char* status;
  } cases[] = {
      {"dropped only", false, 3, {-1}, "configured", "degraded"},
      {"failed flag, empty log", true, 0, {-1}, "failed", "failed"},
      {"info only", false, 0, {0, 0, -1}, "configured", "healthy"},
      {"a warning", false, 0, {0, 1, -1}, "configured", "degraded"},
      {"an error beats drops", false, 5, {1, 2, -1}, "configured", "failed"},
      {"fatal", false, 0, {3, -1}, "configured", "failed"},
      {"unknown severity counts as error", false, 0, {7, -1}, "configured", "failed"},
      {"failed flag over info", true, 0, {0, -1}, "failed", "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    norve_runtime_diagnostic_ring log;
    log.dropped = c.dropped;
    for (int s : c.severities) {
      // The break is needed because a short initializer is padded with zeros: {-1} becomes {-1, 0,
      // 0}, and reading on would log two info entries that the row does not ask for.
      if (s < 0) break;
      addEntry(log, 4, static_cast<uint8_t>(s), 7);
    }
    const std::string json = report(log, c.failed);
    EXPECT_EQ(between(json, "\"lifecycle\":\"", "\""), c.lifecycle);
    EXPECT_EQ(between(json, "\"status\":\"", "\""), c.status);
    // The closing brace is the end mark and so is not part of the result, which is why the
    // expected text has none. For the row with an error and drops it ends as 2 diagnostics and 5
    // dropped.
    EXPECT_EQ(between(json, "\"counters\":", "}"),
              "{\"diagnostics\":" + std::to_string(log.count) + ",\"diagnostics.dropped\":" +
                  std::to_string(c.dropped));
  }
}

TEST(RuntimeHealthReport, RecordCarriesEveryMemberInOrder) {
  norve_runtime_diagnostic_ring log;
  // The detail is itself JSON text, yet the record carries it as an escaped string inside
  // "context", not as a nested object.
  addEntry(log, 2, 2, 5, "rate adapter could not start", "{\"rate\":44100}");
  // With this set, the same record must appear twice, once in the list and once as firstError, so
  // one expected string serves both places.
  log.firstErrorSequence = log.entries[0].sequence;
  const std::string record =
      "{\"format\":\"norve-plugin-runtime-diagnostic/v1\",\"schemaVersion\":1,\"sequence\":1,"
      "\"code\":\"runtime.rate-adapter-init-failed\",\"severity\":\"error\",\"phase\":\"configure\","
      "\"component\":\"shell\",\"message\":\"rate adapter could not start\",\"recoverable\":false,"
      "\"identity\":{\"moduleId\":\"com.norve.plimb\",\"version\":\"0.1.0\",\"target\":\"vst3\"},"
      "\"configuration\":{\"sampleRate\":44100,\"maxBlockFrames\":128},\"occurrence\":{\"count\":1},"
      "\"context\":{\"detail\":\"{\\\"rate\\\":44100}\"}}";
  EXPECT_EQ(report(log, true, 44100.0),
            "{\"format\":\"norve-runtime-health/v1\",\"schemaVersion\":1,\"instanceId\":\"vst3\","
            "\"lifecycle\":\"failed\",\"status\":\"failed\","
            "\"counters\":{\"diagnostics\":1,\"diagnostics.dropped\":0},\"diagnostics\":[" +
                record + "],\"firstError\":" + record + "}");
}

// Codes 0 and 29 lie just outside the named range and 1 and 28 at its ends. Phases 0 and 11 have
// names, while 12 and 255 fall back to "process", and severity 7 falls back to "error". In these
// rows an entry is recoverable at severities 0 and 1 and not at 2, 3 or 7.
TEST(RuntimeHealthReport, NamesOutsideTheirTablesFallBack) {
  struct Case {
    uint32_t code;
    uint8_t severity;
    uint8_t phase;
    const char* codeName;
    const char* severityName;
    const char* phaseName;
    const char* recoverable;
  } cases[] = {
      {0, 0, 0, "runtime.unknown", "info", "build", "true"},
      {29, 1, 11, "runtime.unknown", "warning", "shutdown", "true"},
      {1, 3, 12, "runtime.kernel-create-failed", "fatal", "process", "false"},
      {28, 7, 255, "bank.hash-mismatch", "error", "process", "false"},
      {22, 2, 7, "runtime.event-rejected", "error", "process", "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    norve_runtime_diagnostic_ring log;
    addEntry(log, c.code, c.severity, c.phase);
    const std::string json = report(log);
    EXPECT_EQ(between(json, "\"code\":\"", "\""), c.codeName);
    EXPECT_EQ(between(json, "\"severity\":\"", "\""), c.severityName);
    EXPECT_EQ(between(json, "\"phase\":\"", "\""), c.phaseName);
    EXPECT_EQ(between(json, "\"recoverable\":", ","), c.recoverable);
  }
}

TEST(RuntimeHealthReport, FirstErrorIsTheEntryWithThatSequenceOnlyWhileItIsHeld) {
  norve_runtime_diagnostic_ring log;
  addEntry(log, 22, 1, 7, "first");
  addEntry(log, 4, 2, 7, "second");
  addEntry(log, 15, 2, 7, "third");

  // The entries carry sequences 1, 2 and 3, so 2 must pick the middle one. A lookup that took the
  // number for an array index would pick the third.
  log.firstErrorSequence = 2;
  std::string json = report(log);
  EXPECT_NE(json.find("\"firstError\":{\"format\":\"norve-plugin-runtime-diagnostic/v1\",\"schemaVersion\":1,"
                      "\"sequence\":2,\"code\":\"runtime.process-failed\""),
            std::string::npos);
  // The search is limited to the firstError record, because "second" also appears in the
  // diagnostics list and would match there regardless.
  EXPECT_NE(between(json, "\"firstError\":", "\"recoverable\"").find("\"message\":\"second\""), std::string::npos);

  log.firstErrorSequence = 9;  // an entry no longer (or never) held
  json = report(log);
  EXPECT_EQ(json.find("firstError"), std::string::npos);
  EXPECT_EQ(json.back(), '}');
  // With no firstError member, the end of the diagnostics array is directly followed by the end of
  // the document; a leftover comma or a null member would show here.
  EXPECT_EQ(json.substr(json.size() - 2), "]}");
}

TEST(RuntimeHealthReport, LoggedEntriesReportTheirFirstError) {
  // Through the engine's own logging, which keeps the first-error sequence.
  norve_runtime_diagnostic_ring log;
  // The warning takes sequence 1 but must not count as the first error; the error logged next
  // takes sequence 2, and that is the number expected in the report.
  norve::recordDiagnostic(log, 22, 1, 7, "event refused", nullptr);
  norve::recordDiagnostic(log, 1, 2, 5, "kernel create failed", "{\"rate\":96000}");
  const std::string json = report(log, true);
  EXPECT_TRUE(isOneJsonValue(json)) << json;
  EXPECT_NE(json.find("\"firstError\":{\"format\":\"norve-plugin-runtime-diagnostic/v1\",\"schemaVersion\":1,"
                      "\"sequence\":2,\"code\":\"runtime.kernel-create-failed\""),
            std::string::npos)
      << json;
  // The warning has no detail and so no context.
  EXPECT_NE(json.find("\"occurrence\":{\"count\":1}},{"), std::string::npos) << json;
}

TEST(RuntimeHealthReport, IdentityAndConfigurationFallBacks) {
  norve_runtime_diagnostic_ring log;
  addEntry(log, 4, 1, 7, "m");
  // JSON has no way to write infinity or NaN, so these rates must come out as null. The block size
  // of -1 is passed through unchanged.
  for (double rate : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                      std::numeric_limits<double>::quiet_NaN()}) {
    const std::string json = writeRuntimeHealthJson(log, nullptr, nullptr, rate, -1, false);
    EXPECT_NE(json.find("\"identity\":{\"moduleId\":\"unknown\",\"version\":\"unknown\",\"target\":\"vst3\"},"
                        "\"configuration\":{\"sampleRate\":null,\"maxBlockFrames\":-1}"),
              std::string::npos)
        << json;
  }
  // The rate must be written briefly as 0.1, not with the long tail of digits that its binary
  // value has.
  const std::string json = writeRuntimeHealthJson(log, "id", "v", 0.1, 16384, false);
  EXPECT_NE(json.find("\"configuration\":{\"sampleRate\":0.1,\"maxBlockFrames\":16384}"), std::string::npos) << json;
}

TEST(RuntimeHealthReport, TextsAreEscaped) {
  norve_runtime_diagnostic_ring log;
  addEntry(log, 8, 2, 9, "bad \"state\"\n\\", "line1\tline2");
  const std::string json = writeRuntimeHealthJson(log, "a\"b", "1\x01", 48000.0, 128, false);
  EXPECT_TRUE(isOneJsonValue(json)) << json;
  EXPECT_NE(json.find("\"message\":\"bad \\\"state\\\"\\n\\\\\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"context\":{\"detail\":\"line1\\tline2\"}"), std::string::npos) << json;
  EXPECT_NE(json.find("\"moduleId\":\"a\\\"b\",\"version\":\"1\\u0001\""), std::string::npos) << json;
}

TEST(RuntimeHealthReport, DamagedLogStillGivesOneDocument) {
  // A count beyond the capacity and texts without their NUL: the report
  // reads no further than the log's own storage.
  norve_runtime_diagnostic_ring log;
  for (uint32_t i = 0; i < NORVE_DIAGNOSTIC_LOG_CAPACITY; ++i) {
    norve_runtime_diagnostic& e = addEntry(log, i, 0, 0);
    // Filling the whole field overwrites the terminating NUL too, so the field's size is the one
    // thing left to stop a reader.
    std::memset(e.message, 'm', sizeof e.message);
    std::memset(e.detail, 'd', sizeof e.detail);
  }
  // Set after the filling loop, since addEntry uses the count as its index. The report must bring
  // 1000 back to the 32 entries that exist.
  log.count = 1000;
  // Sequences run from 1 to 32, so this names the last entry: the search has to reach the end of
  // the array without going past it.
  log.firstErrorSequence = 32;
  const std::string json = report(log);
  EXPECT_TRUE(isOneJsonValue(json));
  EXPECT_NE(json.find("\"counters\":{\"diagnostics\":32,"), std::string::npos);
  EXPECT_NE(json.find("\"message\":\"" + std::string(192, 'm') + "\""), std::string::npos);
  EXPECT_NE(json.find("\"detail\":\"" + std::string(128, 'd') + "\""), std::string::npos);
  EXPECT_NE(json.find("\"firstError\":{"), std::string::npos);
}

// The controller takes reports of at most 64 KiB and drops larger ones, so
// the report is cut to fit however its texts are made: control characters
// (six bytes each once written) are the worst case.
TEST(RuntimeHealthReport, WorstCaseTextsAreCutToFitTheIntake) {
  struct Case {
    const char* name;
    std::string unit;  // fills the message after `lead` control characters (details are all control characters)
    size_t lead;       // plus the entry's index
    bool cut;          // whether the full texts would run past the intake
  } cases[] = {
      {"control characters", "\x01", 0, true},
      // The cut lands at a different place in each message, among two-byte
      // characters.
      {"control characters, then two-byte characters", "\xC3\xA9", 120, true},
      {"quotes and backslashes (fit whole)", "\"\\", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    norve_runtime_diagnostic_ring log;
    for (uint32_t i = 0; i < NORVE_DIAGNOSTIC_LOG_CAPACITY; ++i) {
      norve_runtime_diagnostic& e = addEntry(log, 4, 2, 7);
      // Whole units only, so that every character the entry holds is whole.
      const size_t unit = c.unit.size();
      size_t k = 0;
      for (; k < c.lead + i; ++k) e.message[k] = '\x01';
      // A control character takes six bytes once written, so the lead has an even written length;
      // the extra letter makes it odd. Entry 0 leads with 120 * 6 = 720 bytes, entry 1 with 121 *
      // 6 + 1 = 727. A limit that falls among the two-byte characters then splits one in either
      // the even or the odd entries unless the cut steps back.
      if (c.lead != 0 && i % 2 == 1) e.message[k++] = 'a';  // either parity of the cut
      // The strict comparison leaves the end of the field untouched. With 192 bytes and a two-byte
      // unit from 0, the last copy fills bytes 188 and 189.
      for (; k + unit < sizeof e.message; k += unit) std::memcpy(e.message + k, c.unit.data(), unit);
      // For the first row the texts alone come to 33 * (191 + 127) * 6 = 62964 bytes, which leaves
      // 2572 for the structure of 33 records, so a cut is unavoidable.
      std::memset(e.detail, '\x02', sizeof e.detail - 1);
    }
    log.firstErrorSequence = 1;  // a 33rd record
    const std::string json = report(log, true);
    EXPECT_LE(json.size(), norve::kRuntimeHealthReportMaxBytes);
    EXPECT_TRUE(isOneJsonValue(json));
    EXPECT_NE(json.find("\"firstError\":{"), std::string::npos);
    if (c.cut) {
      // Allows a loss of one six-byte character in both texts of 33 records, 396 bytes in all, so
      // the report must be longer than 65140.
      EXPECT_GT(json.size(), norve::kRuntimeHealthReportMaxBytes - 33 * 2 * 6);  // the room is used, not wasted
    } else {
      std::string whole;
      // Quoted with the same helper as other JSON text here; the comma in the search makes the
      // match end at the closing quote, so a shortened message cannot pass.
      norve::jsonAppendQuoted(whole, log.entries[0].message);
      EXPECT_NE(json.find("\"message\":" + whole + ","), std::string::npos);
    }
    // A cut never splits a character: every lead byte keeps its continuation.
    for (size_t i = json.find('\xC3'); i != std::string::npos; i = json.find('\xC3', i + 1)) {
      // Guards the read of the next byte below. Rows without two-byte characters never enter this
      // loop.
      ASSERT_LT(i + 1, json.size());
      ASSERT_EQ(json[i + 1], '\xA9') << i;
    }
  }

  // A report that fits keeps its texts whole.
  norve_runtime_diagnostic_ring small;
  // Control characters again, but few of them: cutting must depend on the size of the report, not
  // on the kind of text.
  addEntry(small, 4, 2, 7, "\x01\x01\x01", "\x02");
  EXPECT_NE(report(small).find("\"message\":\"\\u0001\\u0001\\u0001\""), std::string::npos);
}

}  // namespace
