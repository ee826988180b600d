/*
 * Drives the lifecycle log through its public calls and checks the exact JSON it produces,
 * character by character. The fixture hands each log a clock built on two globals, so a test moves
 * time by assigning to one of them, then records events and compares the resulting stamps. Tests
 * that need a particular event state fill in a DiagnosticLifecycleEvent directly and pass it to
 * the writers without a log. References returned by record point into the ring, so they are used
 * before enough further events arrive to reuse their slot.
 */
#include "lifecycle_log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using norve::DiagnosticLifecycleEvent;
using norve::DiagnosticLifecycleKind;
using norve::DiagnosticLifecycleLog;

// A clock the test sets by hand.
int64_t gClockNs = 0;
bool gClockWorks = true;
// The log takes a plain function pointer, which cannot carry state, so the time and the failure
// switch have to be globals. On failure `ns` is left untouched.
bool fakeClock(int64_t& ns) {
  if (!gClockWorks) return false;
  ns = gClockNs;
  return true;
}

// Only tests that build a log or write event JSON use this fixture; the kind and text-cut tests
// need no clock.
class LifecycleLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resets what an earlier test may have changed. The start is well above zero, so an origin of
    // 0 can only mean that the clock could not be read.
    gClockNs = 5'000'000'000;
    gClockWorks = true;
  }
  // The log is large; keep it off the stack.
  std::unique_ptr<DiagnosticLifecycleLog> makeLog() { return std::make_unique<DiagnosticLifecycleLog>(fakeClock); }
};

std::string eventJson(const DiagnosticLifecycleEvent& e) {
  std::string s;
  norve::writeDiagnosticLifecycleEventJson(s, e);
  return s;
}

TEST(LifecycleKind, NamesRoundTripAndLookupIsExact) {
  // Listed in enum order, because the loop below turns each index straight into a kind.
  const std::vector<std::string> expected = {"created",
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
                                             "runtimeDiagnostic"};
  // Must stop the test on a mismatch, since the loop's bound comes from this list and not from the
  // enum.
  ASSERT_EQ(expected.size(), norve::kDiagnosticLifecycleKindCount);
  for (uint32_t i = 0; i < expected.size(); ++i) {
    const auto kind = static_cast<DiagnosticLifecycleKind>(i);
    const char* name = norve::diagnosticLifecycleKindName(kind);
    // Stops here on null, because the next line compares a std::string with this pointer.
    ASSERT_NE(name, nullptr) << i;
    EXPECT_EQ(expected[i], name);
    // Starts from a real kind, so a lookup that answered true without setting it would fail for
    // every name but "stimulus".
    DiagnosticLifecycleKind back = DiagnosticLifecycleKind::kStimulus;
    EXPECT_TRUE(norve::diagnosticLifecycleKindFromName(name, back));
    EXPECT_EQ(back, kind);
  }
  // 25 is the first value past the list and 255 the largest the enum's uint8_t can hold.
  EXPECT_EQ(norve::diagnosticLifecycleKindName(static_cast<DiagnosticLifecycleKind>(25)), nullptr);
  EXPECT_EQ(norve::diagnosticLifecycleKindName(static_cast<DiagnosticLifecycleKind>(255)), nullptr);

  for (const char* bad :
       {"TempoChanged", "tempochanged", "tempo", "tempoChanged ", "", static_cast<const char*>(nullptr)}) {
    DiagnosticLifecycleKind kind = DiagnosticLifecycleKind::kReset;
    EXPECT_FALSE(norve::diagnosticLifecycleKindFromName(bad, kind)) << (bad ? bad : "(null)");
    EXPECT_EQ(kind, DiagnosticLifecycleKind::kReset);
  }
}

TEST_F(LifecycleLogTest, FreshLogIsEmptyAndReplaysNothing) {
  auto log = makeLog();
  EXPECT_EQ(log->count(), 0u);
  EXPECT_EQ(log->dropped(), 0u);
  EXPECT_EQ(log->sequence(), 0u);
  EXPECT_EQ(log->origin(), 5'000'000'000);
  EXPECT_EQ(log->at(0).atFrame, -1);
  EXPECT_EQ(log->at(0).detailCount, 0u);
  // Existing text shows that a refused write leaves the caller's string alone, not merely empty.
  std::string out = "keep";
  EXPECT_FALSE(norve::writeDiagnosticLifecycleReplayJson(out, *log));
  EXPECT_EQ(out, "keep");
}

TEST_F(LifecycleLogTest, TimeComesFromTheClockAndNeverGoesNegative) {
  auto log = makeLog();
  // 2,500,000 ns is 2.5 ms, which a double holds exactly, so plain equality is enough.
  gClockNs += 2'500'000;
  EXPECT_EQ(log->nowMs(), 2.5);
  EXPECT_EQ(log->record(DiagnosticLifecycleKind::kCreated, -1).timeMs, 2.5);
  gClockNs = 4'000'000'000;  // before the origin
  EXPECT_EQ(log->nowMs(), 0.0);
  gClockNs = 5'000'000'000;  // exactly the origin
  EXPECT_EQ(log->nowMs(), 0.0);
  gClockWorks = false;
  EXPECT_EQ(log->nowMs(), 0.0);

  // A clock that cannot be read at construction leaves the origin at 0.
  auto blind = makeLog();
  // The clock is still switched off from the check above, so this log was constructed without a
  // reading.
  EXPECT_EQ(blind->origin(), 0);
  EXPECT_EQ(blind->record(DiagnosticLifecycleKind::kCreated, -1).timeMs, 0.0);

  // The real clock moves forward from a non-zero origin.
  auto real = std::make_unique<DiagnosticLifecycleLog>();
  EXPECT_GT(real->origin(), 0);
  EXPECT_GE(real->nowMs(), 0.0);
}

TEST_F(LifecycleLogTest, FullRingDropsTheOldestAndReplaysInOrder) {
  auto log = makeLog();
  // Details on the first event, so that reusing its slot must clear them.
  log->record(DiagnosticLifecycleKind::kCreated, 7).addNumber("n", 1);
  // Event i gets frame i and sequence i + 1; with the first event this fills all 256 slots without
  // dropping one.
  for (int i = 1; i < 256; ++i) log->record(DiagnosticLifecycleKind::kReset, i);
  EXPECT_EQ(log->count(), 256u);
  EXPECT_EQ(log->dropped(), 0u);
  EXPECT_EQ(log->at(0).sequence, 1u);
  EXPECT_EQ(log->at(255).sequence, 256u);

  // The 257th event takes slot 0 again, so the head moves to 1 and sequence 2 becomes the oldest.
  // The first event's frame 7 and its detail must not show through.
  DiagnosticLifecycleEvent& e257 = log->record(DiagnosticLifecycleKind::kDestroyed, -1);
  EXPECT_EQ(e257.sequence, 257u);
  EXPECT_EQ(e257.detailCount, 0u);
  EXPECT_EQ(e257.atFrame, -1);
  EXPECT_EQ(log->count(), 256u);
  EXPECT_EQ(log->dropped(), 1u);
  EXPECT_EQ(log->head(), 1);
  EXPECT_EQ(log->at(0).sequence, 2u);
  EXPECT_EQ(log->at(255).sequence, 257u);
  EXPECT_EQ(log->at(256).sequence, 2u);  // out of range: the oldest

  std::string out;
  ASSERT_TRUE(norve::writeDiagnosticLifecycleReplayJson(out, *log));
  // rfind with position 0 matches only at the start of the text. Sequence 2 carries frame 1, and
  // its time is 0 because the clock has not moved since construction.
  EXPECT_EQ(out.rfind("{\"type\":\"norve.lifecycle\",\"events\":[{\"seq\":2,\"timeMs\":0,\"atFrame\":1,"
                      "\"kind\":\"reset\"},",
                      0),
            0u)
      << out.substr(0, 120);
  const std::string tail = "{\"seq\":257,\"timeMs\":0,\"kind\":\"destroyed\"}],\"dropped\":1}";
  // Keeps the subtraction below from wrapping round on a short result.
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);

  // The head wraps round the 8-bit slot index many times over.
  for (int i = 0; i < 1000; ++i) log->record(DiagnosticLifecycleKind::kStimulus, -1);
  // 1257 events recorded in all, less the 256 held, gives 1001 dropped and an oldest sequence of
  // 1002. The head stands at 1001 mod 256 = 233.
  EXPECT_EQ(log->count(), 256u);
  EXPECT_EQ(log->dropped(), 1001u);
  EXPECT_EQ(log->at(0).sequence, 1257u - 255u);
  EXPECT_EQ(log->at(255).sequence, 1257u);
}

TEST_F(LifecycleLogTest, AtPastTheCountGivesTheOldest) {
  auto log = makeLog();
  for (int i = 0; i < 10; ++i) log->record(DiagnosticLifecycleKind::kReset, -1);
  EXPECT_EQ(log->at(300).sequence, 1u);
  EXPECT_EQ(log->at(10).sequence, 1u);
  EXPECT_EQ(log->at(9).sequence, 10u);
}

TEST_F(LifecycleLogTest, DetailsAreCutCappedAndWrittenInOrder) {
  auto log = makeLog();
  gClockNs += 1'250'000;
  // Frame 0 is a real frame and must be written; only negative frames are left out.
  DiagnosticLifecycleEvent& e = log->record(DiagnosticLifecycleKind::kTempoChanged, 0);
  e.addNumber("bpm", 120.5);
  e.addString("from", "host \"x\"\n");
  e.addBool("playing", true);
  e.addNull("bar");
  // Two fallbacks at once: the null name becomes an empty key and the NaN becomes null. The detail
  // still takes up one of the six places.
  e.addNumber(nullptr, std::nan(""));
  // Both temporaries are gone after this statement, so the event must hold its own copies. The
  // name is cut from 30 bytes to 23 and the value from 100 to 63.
  e.addString(std::string(30, 'n').c_str(), std::string(100, 's').c_str());
  e.addNumber("seventh", 7);  // past the sixth: ignored
  e.addNull("eighth");
  EXPECT_EQ(e.detailCount, 6u);
  EXPECT_EQ(eventJson(e),
            "{\"seq\":1,\"timeMs\":1.25,\"atFrame\":0,\"kind\":\"tempoChanged\",\"detail\":{"
            "\"bpm\":120.5,\"from\":\"host \\\"x\\\"\\n\",\"playing\":true,\"bar\":null,\"\":null,\"" +
                std::string(23, 'n') + "\":\"" + std::string(63, 's') + "\"}}");

  // Takes the second slot while `e` stays valid, and has the same time because the clock was not
  // moved.
  DiagnosticLifecycleEvent& f = log->record(DiagnosticLifecycleKind::kEditorError, -1);
  f.addString("why", nullptr);
  f.addBool("ok", false);
  f.addNumber("inf", std::numeric_limits<double>::infinity());
  // Small numbers come out in exponent form with a two-digit exponent.
  f.addNumber("tiny", 1e-7);
  EXPECT_EQ(eventJson(f),
            "{\"seq\":2,\"timeMs\":1.25,\"kind\":\"editorError\",\"detail\":{"
            "\"why\":\"\",\"ok\":false,\"inf\":null,\"tiny\":1e-07}}");
}

TEST(LifecycleDetail, CutsNeverSplitAUtf8Character) {
  const std::string a62(62, 'a');
  const std::string e = "\xc3\xa9";          // 2 bytes
  const std::string g = "\xf0\x9d\x84\x9e";  // 4 bytes
  const struct {
    std::string text;
    std::string kept;
  } cases[] = {
      {std::string(63, 'a'), std::string(63, 'a')},
      {std::string(64, 'a'), std::string(63, 'a')},
      {std::string(61, 'a') + e, std::string(61, 'a') + e},  // exactly 63: whole
      {a62 + e, a62},                                        // the cut falls inside the character
      {a62 + e + "zz", a62},
      {std::string(60, 'a') + g, std::string(60, 'a')},
      {std::string(59, 'a') + g + "z", std::string(59, 'a') + g},
      {std::string(61, 'a') + g, std::string(61, 'a')},
      // Not UTF-8: a run of continuation bytes is cut where it falls.
      {std::string(70, '\x80'), std::string(63, '\x80')},
  };
  // The 64-byte field keeps at most 63 bytes of text. With 62 letters and a 2-byte character the
  // total is 64, so the limit falls inside the character and the cut moves back to 62. With 59
  // letters and a 4-byte character it falls exactly after the character, which stays.
  for (const auto& c : cases) {
    DiagnosticLifecycleEvent ev;
    ev.addString("s", c.text.c_str());
    EXPECT_EQ(std::string(ev.details[0].string), c.kept) << c.text.size();
  }
  DiagnosticLifecycleEvent ev;
  // Names follow the same rule with a limit of 23: 22 letters and a 2-byte character make 24, so
  // the whole character goes.
  ev.addNull((std::string(22, 'n') + e).c_str());
  EXPECT_EQ(std::string(ev.details[0].name), std::string(22, 'n'));
}

TEST_F(LifecycleLogTest, EventFormsForFrameKindAndTime) {
  DiagnosticLifecycleEvent e;
  e.sequence = 9;
  // Outside the list, so the writer must fall back to "runtimeDiagnostic" rather than use a null
  // name.
  e.kind = static_cast<DiagnosticLifecycleKind>(200);
  e.timeMs = std::numeric_limits<double>::quiet_NaN();
  e.atFrame = 48000;
  EXPECT_EQ(eventJson(e), "{\"seq\":9,\"timeMs\":null,\"atFrame\":48000,\"kind\":\"runtimeDiagnostic\"}");
  // Any negative frame counts as none, not just the default -1.
  e.atFrame = -5;
  e.timeMs = 0.1;
  e.kind = DiagnosticLifecycleKind::kCreated;
  EXPECT_EQ(eventJson(e), "{\"seq\":9,\"timeMs\":0.1,\"kind\":\"created\"}");
}

TEST_F(LifecycleLogTest, MessageWriterTakesAtMost256EventsAndAppends) {
  std::vector<DiagnosticLifecycleEvent> events(300);
  for (uint32_t i = 0; i < events.size(); ++i) events[i].sequence = i + 1;

  std::string out = "x";
  EXPECT_FALSE(norve::writeDiagnosticLifecycleJson(out, nullptr, 3, 0));
  // A dropped count alone does not justify a message; without events nothing is written.
  EXPECT_FALSE(norve::writeDiagnosticLifecycleJson(out, events.data(), 0, 4));
  EXPECT_EQ(out, "x");

  ASSERT_TRUE(norve::writeDiagnosticLifecycleJson(out, events.data(), 1, 0));
  EXPECT_EQ(out, "x{\"type\":\"norve.lifecycle\",\"events\":[{\"seq\":1,\"timeMs\":0,\"kind\":\"created\"}]}");

  out.clear();
  // The first 256 events are kept and the other 44 are left out. They are not added to "dropped",
  // which repeats the caller's 12.
  ASSERT_TRUE(norve::writeDiagnosticLifecycleJson(out, events.data(), 300, 12));
  EXPECT_NE(out.find("{\"seq\":256,"), std::string::npos);
  EXPECT_EQ(out.find("{\"seq\":257,"), std::string::npos);
  const std::string tail = "{\"seq\":256,\"timeMs\":0,\"kind\":\"created\"}],\"dropped\":12}";
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
}

}  // namespace
