/*
 * Checks transport facts along their whole path: the byte image that crosses between components,
 * the comparison that tells a change of state from mere movement, the JSON message, and the ring
 * that hands facts from one thread to another. Table-driven tests start from a default fact and
 * alter it in one small way per row, so a failure names the field concerned. The ring tests push
 * facts whose fields follow from their frame number, first on one thread to pin the drop count and
 * the newest-wins rule, then on two to look for torn or repeated facts.
 */
#include "transport_facts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

using norve::TransportFact;

// The writer appends to its argument, so starting from an empty string yields the message alone.
std::string transportJson(const TransportFact& fact) {
  std::string out;
  norve::writeDiagnosticTransportJson(out, fact);
  return out;
}

// Derives tempo, position and project time from the frame, so that a reader can check them against
// each other: frame 4 gives 4, 2 and 12. Halves and whole numbers of this size are exact in a
// double, which lets the tests compare with ==.
TransportFact factAt(uint64_t frame) {
  TransportFact f;
  f.atFrame = frame;
  f.source = TransportFact::kSourceHost;
  f.playing = 1;
  f.hasTempo = 1;
  f.tempo = static_cast<double>(frame);
  f.ppqPosition = static_cast<double>(frame) * 0.5;
  f.projectTimeSamples = static_cast<int64_t>(frame) * 3;
  return f;
}

TEST(TransportFact, DefaultImageAndMessage) {
  const TransportFact fact;
  // The image is zero apart from the tempo at offset 24 and the time signature at 32 and 36. The
  // padding bytes are part of the comparison, so they must be zero as well. Copying the values in
  // with memcpy keeps the platform's own byte order.
  std::vector<unsigned char> expected(88, 0);
  const double tempo = 120.0;
  const int32_t four = 4;
  std::memcpy(&expected[24], &tempo, 8);
  std::memcpy(&expected[32], &four, 4);
  std::memcpy(&expected[36], &four, 4);
  std::vector<unsigned char> bytes(sizeof fact);
  std::memcpy(bytes.data(), &fact, sizeof fact);
  EXPECT_EQ(bytes, expected);

  // The tempo and time signature are written with their default values although their capability
  // flags are false. The loop points and the sample rate are null instead: the first because
  // hasLoop is not set, the second because a rate of 0 is not above zero.
  EXPECT_EQ(transportJson(fact),
            "{\"type\":\"norve.transport\",\"frame\":{\"atFrame\":0,\"source\":\"none\",\"state\":{"
            "\"playing\":false,\"recording\":false,\"looping\":false,\"tempo\":120,"
            "\"timeSignature\":{\"numerator\":4,\"denominator\":4},\"ppqPosition\":0,\"barPositionPpq\":0,"
            "\"loopStartPpq\":null,\"loopEndPpq\":null,\"sampleRate\":null,\"projectTimeSamples\":0},"
            "\"capabilities\":{\"tempo\":false,\"timeSignature\":false,\"position\":false,\"loop\":false,"
            "\"canSetTempo\":false}}}");
}

TEST(TransportFact, MessageOfAReportedTransport) {
  TransportFact f;
  f.atFrame = 96000;
  f.source = TransportFact::kSourceInternal;
  f.playing = 1;
  f.looping = 1;
  // The writer gives loop points as numbers when hasLoop is exactly 1, which this sets. Recording
  // is left at 0, so one state member stays false among the true ones and a mix-up between them
  // would show.
  f.hasTempo = f.hasTimeSignature = f.hasPosition = f.hasLoop = f.canSetTempo = 1;
  f.tempo = 98.5;
  f.numerator = 7;
  f.denominator = 8;
  f.ppqPosition = 16.25;
  f.barPositionPpq = 14;
  f.loopStartPpq = 8;
  f.loopEndPpq = 24;
  f.sampleRate = 44100;
  f.projectTimeSamples = -512;
  EXPECT_EQ(transportJson(f),
            "{\"type\":\"norve.transport\",\"frame\":{\"atFrame\":96000,\"source\":\"internal\",\"state\":{"
            "\"playing\":true,\"recording\":false,\"looping\":true,\"tempo\":98.5,"
            "\"timeSignature\":{\"numerator\":7,\"denominator\":8},\"ppqPosition\":16.25,\"barPositionPpq\":14,"
            "\"loopStartPpq\":8,\"loopEndPpq\":24,\"sampleRate\":44100,\"projectTimeSamples\":-512},"
            "\"capabilities\":{\"tempo\":true,\"timeSignature\":true,\"position\":true,\"loop\":true,"
            "\"canSetTempo\":true}}}");
}

// Null has two causes here: a number that is not finite, and a value not known, such as loop
// points without their flag or a rate that is not above zero. A tiny positive rate is still a
// number. An unnamed source is written as "none", not null.
TEST(TransportFact, MessageWritesWhatIsNotKnownAsNull) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    // Applied to a fresh default fact for every row, so no row inherits a change from the one
    // before.
    std::function<void(TransportFact&)> edit;
    const char* fragment;
  } cases[] = {
      {"source beyond the names", [](TransportFact& f) { f.source = 9; }, "\"source\":\"none\""},
      {"host source", [](TransportFact& f) { f.source = 1; }, "\"source\":\"host\""},
      {"infinite loop end", [&](TransportFact& f) { f.hasLoop = 1; f.loopStartPpq = 4; f.loopEndPpq = inf; },
       "\"loopStartPpq\":4,\"loopEndPpq\":null"},
      {"loop points not reported", [](TransportFact& f) { f.loopStartPpq = 4; f.loopEndPpq = 8; },
       "\"loopStartPpq\":null,\"loopEndPpq\":null"},
      {"NaN tempo and positions", [&](TransportFact& f) { f.tempo = nan; f.ppqPosition = nan; f.barPositionPpq = inf; },
       "\"tempo\":null,\"timeSignature\":{\"numerator\":4,\"denominator\":4},\"ppqPosition\":null,"
       "\"barPositionPpq\":null"},
      {"zero rate", [](TransportFact& f) { f.sampleRate = 0; }, "\"sampleRate\":null"},
      {"negative rate", [](TransportFact& f) { f.sampleRate = -48000; }, "\"sampleRate\":null"},
      {"infinite rate", [&](TransportFact& f) { f.sampleRate = inf; }, "\"sampleRate\":null"},
      {"tiny rate", [](TransportFact& f) { f.sampleRate = 1e-6; }, "\"sampleRate\":1e-06"},
      {"any non-zero flag byte is true", [](TransportFact& f) { f.recording = 2; }, "\"recording\":true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransportFact f;
    c.edit(f);
    const std::string json = transportJson(f);
    EXPECT_NE(json.find(c.fragment), std::string::npos) << json;
  }
}

// The first five rows must not count as a change. Frame and positions move as the transport runs,
// and the padding row shows that the comparison goes by fields, not by memory image. The remaining
// rows each touch one compared field.
TEST(TransportFact, DiffersFromComparesStateButNotPosition) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::function<void(TransportFact&)> edit;
    bool differs;
  } cases[] = {
      {"frame", [](TransportFact& f) { f.atFrame = 1; }, false},
      {"ppq position", [](TransportFact& f) { f.ppqPosition = 3; }, false},
      {"bar position", [](TransportFact& f) { f.barPositionPpq = 3; }, false},
      {"project time", [](TransportFact& f) { f.projectTimeSamples = 480; }, false},
      {"padding", [](TransportFact& f) { f.padding[0] = 1; }, false},
      {"source", [](TransportFact& f) { f.source = 1; }, true},
      {"playing", [](TransportFact& f) { f.playing = 1; }, true},
      {"recording", [](TransportFact& f) { f.recording = 1; }, true},
      {"looping", [](TransportFact& f) { f.looping = 1; }, true},
      {"has tempo", [](TransportFact& f) { f.hasTempo = 1; }, true},
      {"has time signature", [](TransportFact& f) { f.hasTimeSignature = 1; }, true},
      {"has position", [](TransportFact& f) { f.hasPosition = 1; }, true},
      {"has loop", [](TransportFact& f) { f.hasLoop = 1; }, true},
      {"can set tempo", [](TransportFact& f) { f.canSetTempo = 1; }, true},
      {"tempo", [](TransportFact& f) { f.tempo = 121; }, true},
      {"numerator", [](TransportFact& f) { f.numerator = 3; }, true},
      {"denominator", [](TransportFact& f) { f.denominator = 8; }, true},
      {"loop start", [](TransportFact& f) { f.loopStartPpq = 1; }, true},
      {"loop end", [](TransportFact& f) { f.loopEndPpq = 1; }, true},
      {"sample rate", [](TransportFact& f) { f.sampleRate = 48000; }, true},
      {"NaN tempo", [&](TransportFact& f) { f.tempo = nan; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TransportFact a;
    TransportFact b;
    c.edit(b);
    // Checked in both directions, since callers may put the old or the new fact on either side.
    EXPECT_EQ(b.differsFrom(a), c.differs);
    EXPECT_EQ(a.differsFrom(b), c.differs);
  }
  // A NaN is unequal even to itself, so a fact holding one differs from its own copy, and a caller
  // that acts on differences would see a change every time.
  TransportFact both;
  both.tempo = nan;
  EXPECT_TRUE(both.differsFrom(both));
  EXPECT_FALSE(TransportFact().differsFrom(TransportFact()));
}

TEST(TransportFact, RawRecordIsAcceptedOnlyWhole) {
  const TransportFact sent = factAt(1234);
  std::vector<unsigned char> bytes(sizeof sent);
  std::memcpy(bytes.data(), &sent, sizeof sent);

  TransportFact received;
  ASSERT_TRUE(norve::readTransportFactRecord(bytes.data(), bytes.size(), received));
  // Compares the raw memory, so the frame, the positions and the padding are covered too, which
  // differsFrom leaves out.
  EXPECT_EQ(std::memcmp(&received, &sent, sizeof sent), 0);

  // Nothing, one byte short, one byte over, and far too long. The bytes are 0xFF so that a copy
  // reaching the flags or the tempo would make `out` differ from the default.
  for (size_t size : {size_t{0}, size_t{87}, size_t{89}, size_t{1312}}) {
    SCOPED_TRACE(size);
    std::vector<unsigned char> other(size, 0xFF);
    TransportFact out;
    EXPECT_FALSE(norve::readTransportFactRecord(other.data(), other.size(), out));
    EXPECT_FALSE(out.differsFrom(TransportFact()));
  }
  TransportFact out;
  // The size is the right one, so the null pointer is the sole reason to refuse.
  EXPECT_FALSE(norve::readTransportFactRecord(nullptr, 88, out));
}

TEST(DiagnosticTransportRing, DrainTakesTheNewestAndSkipsTheRest) {
  norve::DiagnosticTransportRing ring;
  // A recognisable frame, to show that a drain with nothing unread leaves its argument alone.
  TransportFact out = factAt(999);
  EXPECT_FALSE(ring.drainLatest(out));
  EXPECT_EQ(out.atFrame, 999u);  // untouched

  ring.push(factAt(1));
  ring.push(factAt(2));
  ring.push(factAt(3));
  ASSERT_TRUE(ring.drainLatest(out));
  EXPECT_EQ(out.atFrame, 3u);
  EXPECT_EQ(out.tempo, 3.0);
  EXPECT_FALSE(ring.drainLatest(out));
  EXPECT_EQ(ring.dropped(), 0u);

  // Many rounds wrap the slots; each drain still gives the last push.
  for (uint64_t round = 0; round < 100; ++round) {
    // Pushes from 1 to 40 facts per round, so some rounds overflow the 32 slots. Round 39 pushes
    // 40, loses the oldest 8 and must still yield frame 3939.
    for (uint64_t k = 0; k <= round % 40; ++k) ring.push(factAt(round * 100 + k));
    ASSERT_TRUE(ring.drainLatest(out));
    EXPECT_EQ(out.atFrame, round * 100 + round % 40);
    EXPECT_FALSE(ring.drainLatest(out));
  }
}

TEST(DiagnosticTransportRing, FullRingDropsTheOldest) {
  norve::DiagnosticTransportRing ring;
  // The first 32 pushes fill the slots; the 33rd finds the ring full and gives up the fact of
  // frame 1.
  for (uint64_t i = 1; i <= 33; ++i) ring.push(factAt(i));
  EXPECT_EQ(ring.dropped(), 1u);
  TransportFact out;
  ASSERT_TRUE(ring.drainLatest(out));
  EXPECT_EQ(out.atFrame, 33u);
  EXPECT_FALSE(ring.drainLatest(out));

  for (uint64_t i = 1; i <= 100; ++i) ring.push(factAt(i));
  // The drain above emptied the ring but did not reset the counter. Of the next 100 pushes 32 fit
  // and 68 drop one fact each, which makes 69 with the earlier drop.
  EXPECT_EQ(ring.dropped(), 1u + 100u - 32u);
  ASSERT_TRUE(ring.drainLatest(out));
  EXPECT_EQ(out.atFrame, 100u);
}

TEST(DiagnosticTransportRing, ConsumerOnAnotherThreadSeesOnlyWholeFactsInOrder) {
  // Every field of a pushed fact is derived from its frame, so a fact made
  // of two pushes shows up as a mismatch.
  norve::DiagnosticTransportRing ring;
  // Enough to go round the 32 slots 6250 times while the consumer reads.
  constexpr uint64_t kPushes = 200000;
  std::atomic<bool> done{false};
  std::thread producer([&] {
    for (uint64_t i = 1; i <= kPushes; ++i) ring.push(factAt(i));
    // The release pairs with the acquire load in the consumer's loop: once it sees true, every
    // push is visible to it.
    done.store(true, std::memory_order_release);
  });
  uint64_t last = 0;
  uint64_t drained = 0;
  bool whole = true;
  bool ordered = true;
  TransportFact out;
  for (;;) {
    // Read before draining, not after. If it is true, no more pushes can come and the drain that
    // follows picks up the last one; read afterwards, it could end the loop with a fact pushed in
    // between still unread.
    const bool finished = done.load(std::memory_order_acquire);
    while (ring.drainLatest(out)) {
      ++drained;
      // The results are gathered in flags and judged once after the loop, so the consumer keeps
      // pace with the producer.
      whole = whole && out.tempo == static_cast<double>(out.atFrame) &&
              out.ppqPosition == static_cast<double>(out.atFrame) * 0.5 &&
              out.projectTimeSamples == static_cast<int64_t>(out.atFrame) * 3 && out.playing == 1;
      // Strictly greater, so a fact delivered twice fails just as one delivered out of order does.
      // Frames start at 1, above the initial 0.
      ordered = ordered && out.atFrame > last;
      last = out.atFrame;
    }
    if (finished) break;
  }
  // The thread must be joined before it goes out of scope, as destroying a joinable std::thread
  // ends the program.
  producer.join();
  EXPECT_TRUE(whole);
  EXPECT_TRUE(ordered);
  EXPECT_GT(drained, 0u);
  // Older facts may be skipped or dropped, but the newest has to arrive, so the last one seen is
  // the last one pushed.
  EXPECT_EQ(last, kPushes);
}

}  // namespace
