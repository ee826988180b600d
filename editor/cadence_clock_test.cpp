/*
 * Runs the cadence clock on real kernel timers and checks when, how often and on which thread
 * callbacks run. Each clock gets a Counter or SelfStopping as its user data, which the callback
 * updates and the test then reads. The usual order is to start a clock, wait on its descriptor
 * with waitDue, then call norveRunDueCadenceTicks, since no callback runs without that call.
 */
#include "cadence_clock.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct Counter {
  int ticks = 0;
  std::thread::id ranOn;
};

void count(void* data) {
  auto* c = static_cast<Counter*>(data);
  ++c->ticks;
  c->ranOn = std::this_thread::get_id();
}

// Waits until the clock's timer says a tick is due (at most a second).
bool waitDue(void* clock) {
  // Polling does not read the timer, so the tick stays due for the pump that follows. A stopped
  // clock gives descriptor -1, which poll ignores, so the wait times out and answers false.
  pollfd p{norveCadenceClockFd(clock), POLLIN, 0};
  return ::poll(&p, 1, 1000) == 1;
}

TEST(CadenceClock, StartTakesTheIntervalOrFallsBackToThirtyASecond) {
  Counter c;
  EXPECT_EQ(norveStartCadenceClock(nullptr, &c, 0.1), nullptr);
  const struct {
    double asked;
    double used;
  } cases[] = {
      {0.25, 0.25},
      {0.0, 1.0 / 30.0},
      {-1.0, 1.0 / 30.0},
      {std::numeric_limits<double>::quiet_NaN(), 1.0 / 30.0},
      {-std::numeric_limits<double>::infinity(), 1.0 / 30.0},
      {1e-12, 1e-6},  // a timer that would spin is kept at a microsecond
      {std::numeric_limits<double>::infinity(), 86400.0 * 365.0},
  };
  // No clock is pumped in this loop, so the tick count must still be 0 at the end.
  for (const auto& k : cases) {
    void* clock = norveStartCadenceClock(&count, &c, k.asked);
    ASSERT_NE(clock, nullptr) << k.asked;
    EXPECT_EQ(norve::cadenceClockIntervalSeconds(clock), k.used) << k.asked;
    norveStopCadenceClock(clock);
  }
  EXPECT_EQ(c.ticks, 0);
}

TEST(CadenceClock, TicksRunOnlyWhenTheOwningThreadAsks) {
  Counter c;
  void* clock = norveStartCadenceClock(&count, &c, 0.005);
  ASSERT_NE(clock, nullptr);
  ASSERT_TRUE(waitDue(clock));
  std::this_thread::sleep_for(30ms);  // several intervals pass
  EXPECT_EQ(c.ticks, 0);

  // Starts at a value the pump cannot answer, so the 0 below must have come from the other thread.
  int ranElsewhere = -1;
  std::thread other([&] { ranElsewhere = norveRunDueCadenceTicks(); });
  other.join();
  EXPECT_EQ(ranElsewhere, 0);
  EXPECT_EQ(c.ticks, 0);

  // The missed intervals fold into one tick, on this thread.
  EXPECT_EQ(norveRunDueCadenceTicks(), 1);
  EXPECT_EQ(c.ticks, 1);
  EXPECT_EQ(c.ranOn, std::this_thread::get_id());

  // The pump above consumed the count, so the descriptor becomes readable again only after another
  // interval.
  ASSERT_TRUE(waitDue(clock));
  EXPECT_EQ(norveRunDueCadenceTicks(), 1);
  EXPECT_EQ(c.ticks, 2);

  norveStopCadenceClock(clock);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(norveRunDueCadenceTicks(), 0);
  EXPECT_EQ(c.ticks, 2);
  EXPECT_EQ(norveCadenceClockFd(clock), -1);
}

TEST(CadenceClock, AClockOfAnotherThreadRunsThere) {
  Counter c;
  std::thread other([&] {
    void* clock = norveStartCadenceClock(&count, &c, 0.005);
    ASSERT_NE(clock, nullptr);
    ASSERT_TRUE(waitDue(clock));
    EXPECT_EQ(norveRunDueCadenceTicks(), 1);
    norveStopCadenceClock(clock);
  });
  // Taken before the join, because a joined thread object no longer reports its id.
  const std::thread::id otherId = other.get_id();
  other.join();
  EXPECT_EQ(c.ticks, 1);
  EXPECT_EQ(c.ranOn, otherId);
  EXPECT_EQ(norveRunDueCadenceTicks(), 0);
}

struct SelfStopping {
  void* self = nullptr;
  void* other = nullptr;
  int ticks = 0;
};

void stopBoth(void* data) {
  auto* s = static_cast<SelfStopping*>(data);
  ++s->ticks;
  norveStopCadenceClock(s->self);
  norveStopCadenceClock(s->other);
  s->self = s->other = nullptr;
}

TEST(CadenceClock, ACallbackMayStopClocksItsOwnIncluded) {
  SelfStopping a;
  SelfStopping b;
  a.self = norveStartCadenceClock(&stopBoth, &a, 0.005);
  b.self = norveStartCadenceClock(&stopBoth, &b, 0.005);
  ASSERT_NE(a.self, nullptr);
  ASSERT_NE(b.self, nullptr);
  a.other = b.self;  // a's tick stops b before b's turn comes
  void* bHandle = b.self;
  // Both clocks must be due before the pump; otherwise b could stay at 0 ticks merely because its
  // interval had not passed, not because a stopped it.
  ASSERT_TRUE(waitDue(a.self));
  ASSERT_TRUE(waitDue(b.self));
  EXPECT_EQ(norveRunDueCadenceTicks(), 1);
  EXPECT_EQ(a.ticks, 1);
  EXPECT_EQ(b.ticks, 0);
  EXPECT_EQ(norveCadenceClockFd(bHandle), -1);

  // Stopping again, or nothing, is ignored.
  norveStopCadenceClock(bHandle);
  norveStopCadenceClock(nullptr);
  EXPECT_EQ(norveRunDueCadenceTicks(), 0);
}

}  // namespace
