#include "engine_diagnostics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using norve::AudioDiagnosticRing;

struct Log {
  std::unique_ptr<norve_runtime_diagnostic_ring> ring = std::make_unique<norve_runtime_diagnostic_ring>();
  norve_runtime_diagnostic_ring* operator->() { return ring.get(); }
  norve_runtime_diagnostic_ring& operator*() { return *ring; }
};

TEST(DiagnosticLog, StartsEmptyAndKeepsItsFirst32EntriesForEver) {
  Log log;
  EXPECT_EQ(log->nextSequence, 1u);
  EXPECT_EQ(log->count, 0u);
  for (uint32_t i = 0; i < 40; ++i) norve::recordDiagnostic(*log, 14, 1, 5, "m", nullptr);
  EXPECT_EQ(log->count, 32u);
  EXPECT_EQ(log->dropped, 8u);
  EXPECT_EQ(log->nextSequence, 41u);  // dropped attempts take a sequence number too
  for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(log->entries[i].sequence, i + 1);
  EXPECT_STREQ(log->entries[31].detail, "");
  EXPECT_EQ(log->firstErrorSequence, 0u);  // warnings never set it
  norve::recordDiagnostic(*log, 1, 3, 5, "fatal but dropped", "");
  EXPECT_EQ(log->firstErrorSequence, 0u);
}

TEST(DiagnosticLog, FirstErrorSequencePointsAtTheFirstErrorOrFatal) {
  Log log;
  norve::recordDiagnostic(*log, 25, 1, 7, "warning", "");
  norve::recordDiagnostic(*log, 26, 0, 7, "info", "");
  norve::recordDiagnostic(*log, 1, 3, 5, "fatal", "");
  norve::recordDiagnostic(*log, 4, 2, 7, "error", "");
  EXPECT_EQ(log->firstErrorSequence, 3u);
}

TEST(DiagnosticLog, TextsAreCutToTheirFieldsOnCharacterBoundaries) {
  Log log;
  const std::string longText(300, 'x');
  norve::recordDiagnostic(*log, 4, 2, 7, longText.c_str(), longText.c_str());
  EXPECT_EQ(std::string(log->entries[0].message), longText.substr(0, 191));
  EXPECT_EQ(std::string(log->entries[0].detail), longText.substr(0, 127));

  // A two-byte character straddling byte 191 is left out whole.
  const std::string accents = std::string(190, 'a') + "\xc3\xa9" + "tail";
  norve::recordDiagnostic(*log, 4, 2, 7, accents.c_str(), "");
  EXPECT_EQ(std::string(log->entries[1].message), std::string(190, 'a'));
  // Exactly at the limit: kept.
  const std::string fits = std::string(189, 'a') + "\xc3\xa9" + "tail";
  norve::recordDiagnostic(*log, 4, 2, 7, fits.c_str(), "");
  EXPECT_EQ(std::string(log->entries[2].message), std::string(189, 'a') + "\xc3\xa9");
  // Bytes that are not UTF-8 are cut at the byte limit.
  const std::string junk(300, '\x80');
  norve::recordDiagnostic(*log, 4, 2, 7, junk.c_str(), "");
  EXPECT_EQ(std::string(log->entries[3].message).size(), 191u);
}

TEST(AudioRing, DrainLogsPendingCodesInOrder) {
  auto ring = std::make_unique<AudioDiagnosticRing>();
  Log log;
  EXPECT_FALSE(ring->hasUnread());
  ring->drainInto(*log);  // nothing pending: nothing logged, no sequence taken
  EXPECT_EQ(log->count, 0u);
  EXPECT_EQ(log->nextSequence, 1u);

  ring->push(4, 3, 7);
  ring->push(2, 2, 7);
  ring->push(22, 2, 7);
  EXPECT_TRUE(ring->hasUnread());
  ring->drainInto(*log);
  EXPECT_FALSE(ring->hasUnread());
  ASSERT_EQ(log->count, 3u);
  EXPECT_EQ(log->firstErrorSequence, 1u);
  const struct {
    uint32_t code;
    uint8_t severity;
    const char* message;
  } want[] = {
      {4, 3, "audio process callback failed; output was cleared"},
      {2, 2, "sample-rate adapter failed; output was cleared"},
      {22, 2, "runtime diagnostic observed on the audio callback"},
  };
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(log->entries[i].sequence, i + 1);
    EXPECT_EQ(log->entries[i].code, want[i].code);
    EXPECT_EQ(log->entries[i].severity, want[i].severity);
    EXPECT_EQ(log->entries[i].phase, 7);
    EXPECT_STREQ(log->entries[i].message, want[i].message);
    EXPECT_STREQ(log->entries[i].detail, "audio callback");
  }
  ring->drainInto(*log);
  EXPECT_EQ(log->count, 3u);

  // The slots are reused round the ring: 100 more, drained in small batches.
  for (int batch = 0; batch < 10; ++batch) {
    Log l;
    for (uint32_t i = 0; i < 10; ++i) ring->push(100 + i, 1, 7);
    ring->drainInto(*l);
    ASSERT_EQ(l->count, 10u);
    for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(l->entries[i].code, 100 + i);
  }
}

TEST(AudioRing, ThirtyThreePushesFillTheLogAndCountTheOverflow) {
  auto ring = std::make_unique<AudioDiagnosticRing>();
  for (uint32_t i = 0; i < 33; ++i) ring->push(i + 1, 2, 7);
  Log log;
  ring->drainInto(*log);
  ASSERT_EQ(log->count, 32u);
  for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(log->entries[i].code, i + 1);  // the 33rd was refused
  // The overflow entry follows the 32 slots; the 32-entry log has no room
  // left for it, so it is counted as dropped (and took a sequence number).
  EXPECT_EQ(log->dropped, 1u);
  EXPECT_EQ(log->nextSequence, 34u);
  EXPECT_FALSE(ring->hasUnread());  // the drop count was taken

  Log again;
  ring->drainInto(*again);
  EXPECT_EQ(again->count, 0u);
}

TEST(AudioRing, OverflowEntryNamesTheDropCountAndIsOnlyAWarning) {
  Log log;
  norve::recordAudioOverflow(*log, 7);
  ASSERT_EQ(log->count, 1u);
  EXPECT_EQ(log->entries[0].code, 25u);
  EXPECT_EQ(log->entries[0].severity, 1);
  EXPECT_EQ(log->entries[0].phase, 7);
  EXPECT_STREQ(log->entries[0].message, "audio diagnostic queue overflowed");
  EXPECT_STREQ(log->entries[0].detail, "dropped=7; source=audio callback");
  EXPECT_EQ(log->firstErrorSequence, 0u);
}

TEST(AudioRing, ProducerAndConsumerOnTwoThreadsLoseNothingUncounted) {
  auto ring = std::make_unique<AudioDiagnosticRing>();
  constexpr uint32_t kPushes = 200000;
  std::atomic<bool> done{false};
  std::vector<uint32_t> seen;
  uint64_t droppedTotal = 0;
  std::thread producer([&] {
    for (uint32_t i = 1; i <= kPushes; ++i) ring->push(i, 2, 7);
    done.store(true, std::memory_order_release);
  });
  bool overflowEntryLost = false;
  auto drainOnce = [&] {
    Log l;
    ring->drainInto(*l);
    for (uint32_t i = 0; i < l->count; ++i) {
      if (l->entries[i].code == 25 && l->entries[i].severity == 1) {  // pushes are all severity 2
        droppedTotal += std::stoul(std::string(l->entries[i].detail).substr(8));
      } else {
        seen.push_back(l->entries[i].code);
      }
    }
    // 32 slots and an overflow in one drain: the overflow entry found the
    // log full and only counts there.
    if (l->dropped != 0) overflowEntryLost = true;
  };
  while (!done.load(std::memory_order_acquire)) drainOnce();
  drainOnce();
  producer.join();
  ASSERT_FALSE(ring->hasUnread());
  // Codes arrive in push order, none twice, none invented.
  for (size_t i = 1; i < seen.size(); ++i) ASSERT_LT(seen[i - 1], seen[i]);
  if (!seen.empty()) {
    EXPECT_LE(seen.back(), kPushes);
  }
  if (overflowEntryLost) {
    EXPECT_LE(seen.size() + droppedTotal, kPushes);
  } else {
    EXPECT_EQ(seen.size() + droppedTotal, kPushes);
  }
}

}  // namespace
