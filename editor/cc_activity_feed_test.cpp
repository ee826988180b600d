/*
 * These tests drive a feed that keeps one waiting record for each controller and hands the waiting
 * ones out when polled. record() overwrites the controller's waiting value, and drain() copies out
 * what is due at the clock time its caller passes, holding back controllers reported shortly
 * before. Time is an argument, so the tests reach exact boundaries without sleeping. The last test
 * runs both calls on two threads to check that coalescing never costs the final value.
 */
#include "cc_activity_feed.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

namespace {

using norve::CcActivityFeed;
using norve::CcActivityRecord;

// The vector gets at least one element so that its data pointer is usable even with maxOut 0. The
// default of 128 leaves room for all controllers 0..127 in one call.
std::vector<CcActivityRecord> drain(CcActivityFeed& feed, int64_t now, uint32_t maxOut = 128) {
  std::vector<CcActivityRecord> out(maxOut == 0 ? 1 : maxOut);
  out.resize(feed.drain(now, out.data(), maxOut));
  return out;
}

constexpr int64_t kT = 1'000'000;

TEST(CcActivityFeed, KeepsTheLatestValuePerControllerAndHoldsRepeatsBack) {
  CcActivityFeed feed;
  EXPECT_FALSE(feed.hasPending());
  feed.record(1, 2, 10);
  feed.record(1, 3, 20);
  EXPECT_TRUE(feed.hasPending());

  auto got = drain(feed, kT);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].cc, 1);
  EXPECT_EQ(got[0].channel, 3);
  EXPECT_EQ(got[0].value, 20);
  EXPECT_FALSE(feed.hasPending());

  feed.record(1, 3, 21);
  feed.record(2, 1, 5);  // another controller is not held back
  got = drain(feed, kT + 32);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].cc, 2);
  EXPECT_TRUE(feed.hasPending());
  EXPECT_TRUE(drain(feed, kT + 32).empty());

  // The report at kT holds controller 1 back at kT + 32 and no longer at kT + 33, which pins the
  // boundary exactly.
  got = drain(feed, kT + 33);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].value, 21);
  EXPECT_FALSE(feed.hasPending());
  EXPECT_TRUE(drain(feed, kT + 1000).empty());
}

TEST(CcActivityFeed, DrainsInControllerOrderUpToItsRoom) {
  CcActivityFeed feed;
  for (int32_t cc : {127, 3, 0, 64}) feed.record(cc, 1, cc);
  // A null buffer or zero room must consume nothing, or the four records would be lost before the
  // real drain below.
  EXPECT_EQ(feed.drain(kT, nullptr, 4), 0u);
  CcActivityRecord one;
  EXPECT_EQ(feed.drain(kT, &one, 0), 0u);
  EXPECT_TRUE(feed.hasPending());

  auto got = drain(feed, kT, 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].cc, 0);
  EXPECT_EQ(got[1].cc, 3);
  EXPECT_EQ(got[2].cc, 64);
  EXPECT_TRUE(feed.hasPending());
  // Draining again at the same time works because 127 was left over for lack of room, not
  // reported, so no hold applies to it.
  got = drain(feed, kT, 3);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].cc, 127);
  EXPECT_FALSE(feed.hasPending());
}

TEST(CcActivityFeed, IgnoresUnknownControllersAndMasksChannelAndValue) {
  CcActivityFeed feed;
  feed.record(-1, 1, 1);
  feed.record(128, 1, 1);
  feed.record(std::numeric_limits<int32_t>::min(), 1, 1);
  EXPECT_FALSE(feed.hasPending());
  EXPECT_TRUE(drain(feed, kT).empty());

  // The channel keeps its low eight bits, 0x1F3 to 0xF3, and the value its low seven, 200 to 72.
  feed.record(5, 0x1F3, 200);
  auto got = drain(feed, kT);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].channel, 0xF3);
  EXPECT_EQ(got[0].value, 200 & 0x7F);
}

TEST(CcActivityFeed, ClockTimesFarApartDoNotOverflow) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  CcActivityFeed feed;
  feed.record(9, 1, 1);
  ASSERT_EQ(drain(feed, kMax).size(), 1u);
  feed.record(9, 1, 2);
  // Subtracting kMax from kMin + 5 does not fit int64_t, so an elapsed time computed plainly would
  // overflow here.
  EXPECT_TRUE(drain(feed, kMin + 5).empty());  // long before the last report
  EXPECT_TRUE(drain(feed, kMax).empty());
  feed.record(10, 1, 3);
  ASSERT_EQ(drain(feed, kMin).size(), 0u);  // 10 was never reported: "at 0"
  EXPECT_TRUE(feed.hasPending());
}

TEST(CcActivityFeed, WritesTheMidiCcMessage) {
  std::string s = "x";
  norve::writeMidiCcJson(s, CcActivityRecord{7, 16, 127});
  EXPECT_EQ(s, "x{\"type\":\"norve.midiCc\",\"cc\":7,\"channel\":16,\"value\":127}");
}

// A producer records while a consumer drains: after the producer stops, the
// feed must still say it has work until the consumer has seen the last value
// of every controller.
TEST(Threads, CcActivityFeedLosesNoFinalValue) {
  constexpr int kRounds = 20000;
  CcActivityFeed feed;
  // Drained values are masked to 0..127, so -1 can only mean that a controller never came out.
  int lastValue[128];
  for (int& v : lastValue) v = -1;
  std::atomic<bool> done{false};

  std::thread producer([&] {
    for (int i = 0; i < kRounds; ++i) feed.record(i % 128, 1, i / 128);
    done.store(true, std::memory_order_release);
  });

  int64_t now = 1000;
  CcActivityRecord out[16];
  auto take = [&] {
    const uint32_t n = feed.drain(now, out, 16);
    for (uint32_t i = 0; i < n; ++i) lastValue[out[i].cc] = out[i].value;
    // Each pass moves the clock by 40, more than the 33 that end a hold, so a held value is due by
    // the next pass.
    now += 40;
  };
  while (!done.load(std::memory_order_acquire)) take();
  // Joining first guarantees that no record() can follow the final hasPending() loop.
  producer.join();
  while (feed.hasPending()) take();

  for (int cc = 0; cc < 128; ++cc) {
    // The last i is 19999 = 156 * 128 + 31, so controllers 0..31 end on 156 and the others on 155;
    // masked to seven bits these are 28 and 27.
    const int rounds = (kRounds - 1 - cc) / 128;  // last i with i % 128 == cc
    EXPECT_EQ(lastValue[cc], rounds & 0x7F) << cc;
  }
}

}  // namespace
