// The kernel through its exported entry points only (plus a look at the
// instance table where a test needs to reach a state that would otherwise take
// 2^27 creations).
#include "tvpr_plimb.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tv_plimb_entry.h"
#include "tvr_alloc.h"
#include "tvr_trap.h"

namespace {

constexpr uint32_t kFrames = 128;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The clipper's fixed points are 0.954992...; a float rounding on top.
constexpr double kClipBound = 0.95500;

enum Param : uint32_t {
  kInput = 0, kTilt, kShape, kFlutter, kFlutterSpeed, kBias, kHeadBump, kHeadFrequency, kOutput
};

struct Instance {
  uint32_t handle = 0;
  float* in = nullptr;
  float* out = nullptr;
};

Instance make_instance() {
  Instance inst;
  const double h = tvpr_plimb_create(kFrames, 2, 2, 48000.0);
  EXPECT_GT(h, 0);
  inst.handle = static_cast<uint32_t>(h);
  uint64_t n = 0;
  tvpr_plimb_input_view(inst.handle, &inst.in, &n);
  EXPECT_EQ(n, 256u);
  tvpr_plimb_output_view(inst.handle, &inst.out, &n);
  EXPECT_EQ(n, 256u);
  return inst;
}

const KernelState* state_of(uint32_t handle) {
  const double s = tv_slotFor(handle);
  if (s < 0) return nullptr;
  return static_cast<const KernelState*>(tv_entry.states->slots[static_cast<size_t>(s)].ref);
}

// Stereo signal, planar.
struct Signal {
  std::vector<float> l, r;
  size_t size() const { return l.size(); }
};

Signal noise(size_t n, uint32_t seed, float amp) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-amp, amp);
  Signal s;
  for (size_t i = 0; i < n; ++i) {
    s.l.push_back(d(rng));
    s.r.push_back(d(rng));
  }
  return s;
}

struct Event {
  size_t at;  // absolute frame
  uint32_t param;
  double value;
};

// Renders the whole signal through the instance in chunks of the given sizes
// (cycled), pushing each event at its frame within the chunk that holds it.
Signal render(const Instance& inst, const Signal& x, const std::vector<uint32_t>& chunks,
              const std::vector<Event>& events = {}) {
  Signal y;
  y.l.resize(x.size());
  y.r.resize(x.size());
  size_t pos = 0;
  size_t c = 0;
  size_t e = 0;
  while (pos < x.size()) {
    const uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(chunks[c++ % chunks.size()], x.size() - pos));
    for (; e < events.size() && events[e].at < pos + chunk; ++e) {
      EXPECT_EQ(tvpr_plimb_push_event(inst.handle, 1, static_cast<uint32_t>(events[e].at - pos),
                                      events[e].param, events[e].value),
                0);
    }
    for (uint32_t i = 0; i < chunk; ++i) {
      inst.in[i] = x.l[pos + i];
      inst.in[kFrames + i] = x.r[pos + i];
    }
    EXPECT_EQ(tvpr_plimb_process(inst.handle, chunk), 0);
    for (uint32_t i = 0; i < chunk; ++i) {
      y.l[pos + i] = inst.out[i];
      y.r[pos + i] = inst.out[kFrames + i];
    }
    pos += chunk;
  }
  return y;
}

void expect_same(const Signal& a, const Signal& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(std::memcmp(&a.l[i], &b.l[i], sizeof(float)), 0) << "left frame " << i;
    ASSERT_EQ(std::memcmp(&a.r[i], &b.r[i], sizeof(float)), 0) << "right frame " << i;
  }
}

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override { tvpr_plimb_runtime_init(); }
  void TearDown() override {
    tvr_mem_set_gate(nullptr);
    tvpr_plimb_collect();
  }
};

// ---- handles and the instance table -----------------------------------------

TEST_F(KernelTest, HandleLifeCycle) {
  EXPECT_EQ(tvpr_plimb_abi_version(), 2);
  EXPECT_EQ(tvpr_plimb_create(128, 2, 2, 48000), 1);
  EXPECT_EQ(tvpr_plimb_destroy(1), 0);
  EXPECT_EQ(tvpr_plimb_destroy(1), 1);  // already gone
  EXPECT_EQ(tvpr_plimb_create(128, 2, 2, 48000), 33);

  // The stale handle is refused everywhere and sees an empty view.
  EXPECT_EQ(tvpr_plimb_process(1, 128), 1);
  EXPECT_EQ(tvpr_plimb_reset(1), 1);
  EXPECT_EQ(tvpr_plimb_push_event(1, 1, 0, 0, 0.5), 1);
  float* p = reinterpret_cast<float*>(1);
  uint64_t n = 99;
  tvpr_plimb_input_view(1, &p, &n);
  EXPECT_EQ(n, 0u);
  tvpr_plimb_output_view(1, &p, &n);
  EXPECT_EQ(n, 0u);
  for (uint32_t bad : {0u, 2u, 34u, 65u, 0xFFFFFFFFu}) {
    EXPECT_EQ(tvpr_plimb_process(bad, 1), 1) << bad;
  }

  // A second live instance takes slot 1 at its first generation.
  EXPECT_EQ(tvpr_plimb_create(128, 2, 2, 48000), 2);
  EXPECT_EQ(tvpr_plimb_process(33, 128), 0);
  EXPECT_EQ(tvpr_plimb_process(2, 128), 0);

  // Re-initialisation forgets everything: the first handle is 1 again.
  tvpr_plimb_runtime_init();
  EXPECT_EQ(tvpr_plimb_process(33, 1), 1);
  EXPECT_EQ(tvpr_plimb_create(128, 2, 2, 48000), 1);
}

TEST_F(KernelTest, CreateRefusals) {
  struct Case {
    uint32_t frames, in, out;
    double rate;
    bool consumes_generation;  // refused by the processor's check, after the slot was chosen
  };
  const Case cases[] = {
      {0, 2, 2, 48000, false},   {129, 2, 2, 48000, false}, {128, 1, 2, 48000, false},
      {128, 2, 3, 48000, false}, {128, 2, 2, 0, false},     {128, 2, 2, -48000, false},
      {128, 2, 2, kNaN, false},  {128, 2, 2, kInf, false},  {128, 2, 2, 44100, true},
      {64, 2, 2, 48000, true},   {128, 2, 2, 48000.002, true},
  };
  uint32_t generation = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(tvpr_plimb_create(c.frames, c.in, c.out, c.rate), 0)
        << c.frames << " " << c.in << " " << c.out << " " << c.rate;
    if (c.consumes_generation) ++generation;
    EXPECT_EQ(static_cast<uint32_t*>(tv_entry.generations->data)[0], generation) << c.rate;
  }
  // 48000.001 is 48000 as a 32-bit float, so it is accepted.
  EXPECT_EQ(tvpr_plimb_create(128, 2, 2, 48000.001), 1 + 32.0 * generation);
}

TEST_F(KernelTest, ThirtyThirdLiveInstanceIsRefused) {
  for (uint32_t i = 1; i <= 32; ++i) ASSERT_EQ(tvpr_plimb_create(128, 2, 2, 48000), i);
  EXPECT_EQ(tvpr_plimb_create(128, 2, 2, 48000), 0);
  // Freeing a middle slot lets the next create take exactly that slot.
  EXPECT_EQ(tvpr_plimb_destroy(17), 0);
  EXPECT_EQ(tvpr_plimb_create(128, 2, 2, 48000), 17 + 32);
  EXPECT_EQ(tvpr_plimb_create(128, 2, 2, 48000), 0);
}

TEST_F(KernelTest, WindowsStayPutAndAreZeroedOnCreate) {
  Instance a = make_instance();
  for (int i = 0; i < 256; ++i) a.in[i] = a.out[i] = 1.0f;
  ASSERT_EQ(tvpr_plimb_destroy(a.handle), 0);
  Instance b = make_instance();
  EXPECT_EQ(b.handle, 33u);
  EXPECT_EQ(b.in, a.in);
  EXPECT_EQ(b.out, a.out);
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(b.in[i], 0.0f);
    ASSERT_EQ(b.out[i], 0.0f);
  }
  // Two slots own disjoint windows of 256 floats.
  Instance c = make_instance();
  EXPECT_EQ(c.in - b.in, 256);
  EXPECT_EQ(c.out - b.out, 256);
}

// Handles are 32-bit: after 2^27 creations of one slot the next generation's
// handle would pass 2^32 - 1, so the slot's generations start over instead.
TEST_F(KernelTest, GenerationWrapKeepsHandlesInThirtyTwoBits) {
  uint32_t* generations = static_cast<uint32_t*>(tv_entry.generations->data);
  generations[0] = (1u << 27) - 1;
  const double top = tvpr_plimb_create(128, 2, 2, 48000);
  EXPECT_EQ(top, 4294967265.0);  // slot 0, generation 2^27: the last that fits
  const uint32_t h = static_cast<uint32_t>(top);
  EXPECT_EQ(tvpr_plimb_push_event(h, 1, 0, kTilt, 0.25), 0);
  EXPECT_EQ(tvpr_plimb_process(h, 128), 0);
  EXPECT_EQ(state_of(h)->tilt, 0.25);
  EXPECT_EQ(tvpr_plimb_reset(h), 0);
  EXPECT_EQ(tvpr_plimb_destroy(h), 0);

  EXPECT_EQ(tvpr_plimb_create(128, 2, 2, 48000), 1);
  EXPECT_EQ(generations[0], 1u);
  EXPECT_EQ(tvpr_plimb_process(h, 128), 1);  // the old top handle is stale

  // Slot 31 reaches 2^32 already at generation 2^27.
  for (uint32_t i = 2; i <= 31; ++i) ASSERT_EQ(tvpr_plimb_create(128, 2, 2, 48000), i);
  generations[31] = (1u << 27) - 1;
  EXPECT_EQ(tvpr_plimb_create(128, 2, 2, 48000), 32);
  EXPECT_EQ(generations[31], 1u);
}

// ---- the event queue ----------------------------------------------------------

TEST_F(KernelTest, PushStatusesInTheirOrder) {
  const uint32_t h = make_instance().handle;
  struct Case {
    uint32_t handle, kind, frame, param;
    double value;
    double status;
  };
  const Case cases[] = {
      {h, 1, 127, kTilt, 0.5, 0},     // the last frame of the block
      {h, 1, 128, kTilt, 0.5, 1},     // frame outside the block
      {h + 32, 1, 0, kTilt, 0.5, 1},  // not a live handle
      {h + 32, 2, 0, 9, kNaN, 1},     // handle first
      {h, 2, 128, 9, kNaN, 1},        // frame before kind
      {h, 2, 127, kTilt, 0.5, 2},     // note-on
      {h, 3, 127, kTilt, 0.5, 2},     // note-off
      {h, 1, 127, 9, 0.5, 2},         // parameter index past the last
      {h, 0, 127, 9, kNaN, 2},        // kind before value
      {h, 1, 127, kTilt, kNaN, 3},
      {h, 1, 127, kTilt, kInf, 3},
      {h, 1, 127, kTilt, -kInf, 3},
      {h, 1, 126, kTilt, kNaN, 3},    // value before order
      {h, 1, 126, kTilt, 0.5, 4},     // earlier than the last queued frame
      {h, 1, 127, kTilt, 7.0, 0},     // equal frame, out-of-range value: both accepted
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tvpr_plimb_push_event(c.handle, c.kind, c.frame, c.param, c.value), c.status)
        << "handle " << c.handle << " kind " << c.kind << " frame " << c.frame << " param "
        << c.param << " value " << c.value;
  }
  EXPECT_EQ(static_cast<uint32_t*>(tv_entry.eventCounts->data)[0], 2u);
}

TEST_F(KernelTest, QueueHoldsSixtyFourEvents) {
  const uint32_t h = make_instance().handle;
  for (uint32_t i = 0; i < 64; ++i) ASSERT_EQ(tvpr_plimb_push_event(h, 1, i, kTilt, 0.5), 0);
  EXPECT_EQ(tvpr_plimb_push_event(h, 1, 100, kTilt, 0.5), 3);
  EXPECT_EQ(tvpr_plimb_push_event(h, 1, 0, kTilt, 0.5), 3);  // full is checked before order
  EXPECT_EQ(tvpr_plimb_process(h, 128), 0);
  EXPECT_EQ(tvpr_plimb_push_event(h, 1, 0, kTilt, 0.5), 0);  // the process emptied it
}

TEST_F(KernelTest, ValuesAreQueuedAsFloatsAndClampedWhenApplied) {
  const uint32_t h = make_instance().handle;
  ASSERT_EQ(tvpr_plimb_push_event(h, 1, 0, kTilt, 1.5), 0);
  ASSERT_EQ(tvpr_plimb_push_event(h, 1, 0, kShape, 0.1), 0);
  ASSERT_EQ(tvpr_plimb_push_event(h, 1, 0, kBias, -3), 0);
  EXPECT_EQ(static_cast<float*>(tv_entry.eventValues->data)[0], 1.5f);
  ASSERT_EQ(tvpr_plimb_process(h, 1), 0);
  const KernelState* st = state_of(h);
  EXPECT_EQ(st->tilt, 1.0);
  EXPECT_EQ(st->shape, static_cast<double>(0.1f));
  EXPECT_EQ(st->bias, 0.0);
}

TEST_F(KernelTest, ProcessFrameCountsAndTheQueue) {
  const uint32_t h = make_instance().handle;
  ASSERT_EQ(tvpr_plimb_push_event(h, 1, 0, kTilt, 0.75), 0);
  EXPECT_EQ(tvpr_plimb_process(h, 129), 1);  // refused: the queue stays
  EXPECT_EQ(state_of(h)->tilt, 0.5);
  // Zero frames: nothing rendered, and even a frame-0 event lies outside the
  // block, so it is dropped with the rest of the queue.
  EXPECT_EQ(tvpr_plimb_process(h, 0), 0);
  EXPECT_EQ(state_of(h)->tilt, 0.5);
  EXPECT_EQ(static_cast<uint32_t*>(tv_entry.eventCounts->data)[0], 0u);
  ASSERT_EQ(tvpr_plimb_push_event(h, 1, 0, kTilt, 0.75), 0);
  ASSERT_EQ(tvpr_plimb_process(h, 1), 0);
  EXPECT_EQ(state_of(h)->tilt, 0.75);
  EXPECT_EQ(tvpr_plimb_push_event(h, 1, 0, kTilt, 0.5), 0);
  EXPECT_EQ(static_cast<uint32_t*>(tv_entry.eventCounts->data)[0], 1u);

  // An event past the rendered frames is dropped, not carried over.
  ASSERT_EQ(tvpr_plimb_process(h, 128), 0);
  ASSERT_EQ(tvpr_plimb_push_event(h, 1, 100, kTilt, 0.9), 0);
  EXPECT_EQ(tvpr_plimb_process(h, 64), 0);
  EXPECT_EQ(state_of(h)->tilt, 0.5);
  EXPECT_EQ(tvpr_plimb_process(h, 128), 0);
  EXPECT_EQ(state_of(h)->tilt, 0.5);
}

// Events cut the block into runs; the same changes made by hand between
// separate process calls give the same samples.
TEST_F(KernelTest, RunCuttingMatchesHandAppliedChanges) {
  const Signal x = noise(256, 7, 0.4f);
  Instance a = make_instance();
  Instance b = make_instance();

  // a: events at 0, 0 and 64 of a 128-frame block, then a plain block.
  std::vector<Event> events = {{0, kTilt, 0.9}, {0, kTilt, 0.2}, {64, kHeadBump, 1.0}};
  const Signal ya = render(a, x, {128}, events);

  // b: the two frame-0 changes before the first run, the third between runs.
  Signal yb;
  yb.l.resize(256);
  yb.r.resize(256);
  auto run = [&](size_t from, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      b.in[i] = x.l[from + i];
      b.in[kFrames + i] = x.r[from + i];
    }
    ASSERT_EQ(tvpr_plimb_process(b.handle, n), 0);
    for (uint32_t i = 0; i < n; ++i) {
      yb.l[from + i] = b.out[i];
      yb.r[from + i] = b.out[kFrames + i];
    }
  };
  ASSERT_EQ(tvpr_plimb_push_event(b.handle, 1, 0, kTilt, 0.9), 0);
  ASSERT_EQ(tvpr_plimb_push_event(b.handle, 1, 0, kTilt, 0.2), 0);
  run(0, 64);
  ASSERT_EQ(tvpr_plimb_push_event(b.handle, 1, 0, kHeadBump, 1.0), 0);
  run(64, 64);
  run(128, 128);
  expect_same(ya, yb);
  EXPECT_EQ(state_of(a.handle)->tilt, static_cast<double>(0.2f));

  // And the change really is in effect from frame 64 on, not earlier.
  Instance c = make_instance();
  const Signal yc = render(c, x, {128}, {{0, kTilt, 0.2}});
  for (size_t i = 0; i < 64; ++i) ASSERT_EQ(ya.l[i], yc.l[i]) << i;
  bool differs = false;
  for (size_t i = 64; i < 128; ++i) differs |= ya.l[i] != yc.l[i];
  EXPECT_TRUE(differs);
}

TEST_F(KernelTest, ResetAndDestroy) {
  Instance a = make_instance();
  const Signal x = noise(512, 3, 0.5f);
  render(a, x, {128}, {{5, kFlutter, 1.0}, {7, kBias, 0.1}});
  for (int i = 0; i < 256; ++i) a.in[i] = 0.25f;
  ASSERT_EQ(tvpr_plimb_push_event(a.handle, 1, 3, kTilt, 0.1), 0);
  EXPECT_EQ(tvpr_plimb_reset(a.handle), 0);
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(a.in[i], 0.0f);
    ASSERT_EQ(a.out[i], 0.0f);
  }
  EXPECT_EQ(static_cast<uint32_t*>(tv_entry.eventCounts->data)[0], 0u);
  const KernelState* st = state_of(a.handle);
  ASSERT_NE(st, nullptr);
  for (double v : {st->bias, st->flutter, st->flutterSpeed, st->headBump, st->headFrequency,
                   st->input, st->output, st->shape, st->tilt}) {
    EXPECT_EQ(v, 0.5);
  }

  // After the reset the instance sounds exactly like a fresh one.
  Instance fresh = make_instance();
  expect_same(render(a, x, {128}), render(fresh, x, {128}));

  EXPECT_EQ(tvpr_plimb_destroy(a.handle), 0);
  EXPECT_EQ(tvpr_plimb_reset(a.handle), 1);
  EXPECT_EQ(tvpr_plimb_destroy(a.handle), 1);
}

// ---- properties of the sound ---------------------------------------------------

TEST_F(KernelTest, OutputDoesNotDependOnRunCuttingOrInstance) {
  const Signal x = noise(128 * 24, 11, 0.6f);
  const std::vector<Event> events = {{0, kFlutter, 1.0},   {0, kBias, 0.3},
                                     {700, kHeadBump, 0.9}, {701, kInput, 0.8},
                                     {1500, kBias, 0.8},   {2100, kFlutterSpeed, 1.0}};
  Instance a = make_instance();
  const Signal ref = render(a, x, {128}, events);
  const std::vector<std::vector<uint32_t>> cuttings = {{1}, {7, 64, 1, 56}, {127}, {3, 128, 100}};
  for (const auto& cutting : cuttings) {
    Instance b = make_instance();
    expect_same(ref, render(b, x, cutting, events));
    ASSERT_EQ(tvpr_plimb_destroy(b.handle), 0);
  }
}

TEST_F(KernelTest, PushingTheCurrentValueChangesNothing) {
  const Signal x = noise(128 * 8, 5, 0.5f);
  Instance a = make_instance();
  Instance b = make_instance();
  std::vector<Event> same;
  for (uint32_t p = 0; p < 9; ++p) same.push_back({37 + 100 * p, p, 0.5});
  same.push_back({950, kTilt, 0.5});
  expect_same(render(a, x, {128}), render(b, x, {128}, same));
}

TEST_F(KernelTest, OneSampleOfDelayWithoutFlutter) {
  Instance a = make_instance();
  // Mono white noise; the first 4800 frames let the filters settle.
  Signal x = noise(128 * 120, 1, 0.1f);
  x.r = x.l;
  const Signal y = render(a, x, {128}, {{0, kFlutter, 0.0}});
  int best = -1;
  double best_c = 0;
  for (int lag = 0; lag < 16; ++lag) {
    double c = 0;
    for (size_t n = 4800; n + 16 < x.size(); ++n) c += double(x.l[n]) * y.l[n + lag];
    if (c > best_c) {
      best_c = c;
      best = lag;
    }
  }
  EXPECT_EQ(best, 1);
  // A fresh node's first output is the clipper's empty memory.
  Instance b = make_instance();
  b.in[0] = b.in[kFrames] = 0.5f;
  ASSERT_EQ(tvpr_plimb_process(b.handle, 1), 0);
  EXPECT_EQ(b.out[0], 0.0f);
  EXPECT_EQ(b.out[kFrames], 0.0f);
}

TEST_F(KernelTest, SilenceGivesNearButNotExactSilence) {
  Instance a = make_instance();
  const Signal x{std::vector<float>(128 * 40, 0.0f), std::vector<float>(128 * 40, 0.0f)};
  const Signal y = render(a, x, {128});
  size_t zeros = 0;
  for (size_t i = 0; i < y.size(); ++i) {
    ASSERT_LT(std::fabs(y.l[i]), 1e-6f);
    ASSERT_LT(std::fabs(y.r[i]), 1e-6f);
    zeros += (y.l[i] == 0.0f) + (y.r[i] == 0.0f);
  }
  EXPECT_EQ(zeros, 2u);  // only the very first frame of both channels
}

TEST_F(KernelTest, OutputStaysWithinTheClipperBound) {
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> param(-0.2, 1.2);
  std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
  const float extremes[] = {FLT_MAX, -FLT_MAX, 1e30f, -1e30f, 8.0f, -8.0f, 1e-30f, 0.0f};
  for (int round = 0; round < 12; ++round) {
    Instance a = make_instance();
    std::vector<Event> events;
    for (uint32_t p = 0; p < 9; ++p) events.push_back({0, p, param(rng)});
    // Some rounds with everything at an end of its range, some loud ones
    // with the bias stages off.
    if (round < 4) {
      for (auto& e : events) e.value = (round & 1) ? 1.0 : 0.0;
      events[kBias].value = round < 2 ? 1.0 : 0.0;
    } else if (round < 6) {
      events[kBias].value = 0.5;
      events[kInput].value = 1.0;
      events[kFlutter].value = round == 4 ? 1.0 : 0.3;
    }
    Signal x;
    const float scale = round % 3 == 0 ? 1.0f : (round % 3 == 1 ? 20.0f : 1e6f);
    for (int i = 0; i < 128 * 30; ++i) {
      const bool extreme = (rng() % 97) == 0;
      x.l.push_back(extreme ? extremes[rng() % 8] : sample(rng) * scale);
      x.r.push_back(extreme ? extremes[rng() % 8] : sample(rng) * scale);
    }
    const Signal y = render(a, x, {128}, events);
    for (size_t i = 0; i < y.size(); ++i) {
      ASSERT_LE(std::fabs(y.l[i]), kClipBound) << "round " << round << " frame " << i;
      ASSERT_LE(std::fabs(y.r[i]), kClipBound) << "round " << round << " frame " << i;
    }
    ASSERT_EQ(tvpr_plimb_destroy(a.handle), 0);
  }
}

// A non-finite input sample is taken like a silent one: it costs that one
// sample, and everything after it is exactly what silence there would give.
TEST_F(KernelTest, NonFiniteInputCostsOneSample) {
  const std::vector<Event> flutter_on = {{0, kFlutter, 1.0}, {0, kBias, 0.3}, {0, kHeadBump, 1.0}};
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    Signal x = noise(128 * 10, 9, 0.5f);
    Signal silent = x;
    x.l[300] = bad;
    x.r[301] = bad;
    silent.l[300] = 0.0f;
    silent.r[301] = 0.0f;
    Instance a = make_instance();
    Instance b = make_instance();
    expect_same(render(a, x, {128}, flutter_on), render(b, silent, {128}, flutter_on));
    ASSERT_EQ(tvpr_plimb_destroy(a.handle), 0);
    ASSERT_EQ(tvpr_plimb_destroy(b.handle), 0);
  }
}

// A finite but enormous sample (beyond the float range once the input gain
// is applied) must not leave an infinity in the delay lines or bias stages.
TEST_F(KernelTest, HugeFiniteInputDoesNotPoisonTheState) {
  // Bias stays off: its slew limits would tame the infinity by themselves.
  // The low-cut tracker takes a good part of a second to forget a spike of
  // 1e38, hence the length.
  const std::vector<Event> loud = {{0, kInput, 1.0}, {0, kFlutter, 1.0}};
  Signal x = noise(128 * 240, 21, 0.3f);
  Signal clean = x;
  x.l[200] = FLT_MAX;
  x.r[200] = -FLT_MAX;
  Instance a = make_instance();
  Instance b = make_instance();
  const Signal y = render(a, x, {128}, loud);
  const Signal ref = render(b, clean, {128}, loud);
  for (size_t i = 0; i < y.size(); ++i) {
    ASSERT_TRUE(std::isfinite(y.l[i]) && std::isfinite(y.r[i])) << i;
  }
  // Long after the spike the two renderings agree again.
  for (size_t i = y.size() - 128; i < y.size(); ++i) {
    EXPECT_NEAR(y.l[i], ref.l[i], 1e-4) << i;
    EXPECT_NEAR(y.r[i], ref.r[i], 1e-4) << i;
  }
}

// ---- traps and misuse ------------------------------------------------------------

// Before the first initialisation there is no table: every call refuses
// rather than touching it. Run in a fresh process, where nothing has been
// initialised yet.
TEST(KernelBeforeInitTest, EntryPointsRefuse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool ok = tvpr_plimb_create(128, 2, 2, 48000) == 0;
        ok &= tvpr_plimb_push_event(1, 1, 0, 0, 0.5) == 1;
        ok &= tvpr_plimb_process(1, 128) == 1;
        ok &= tvpr_plimb_reset(1) == 1;
        ok &= tvpr_plimb_destroy(1) == 1;
        float* data = reinterpret_cast<float*>(8);
        uint64_t n = 5;
        tvpr_plimb_input_view(1, &data, &n);
        ok &= data == nullptr && n == 0;
        tvpr_plimb_output_view(1, nullptr, nullptr);
        ok &= tvpr_plimb_abi_version() == 2;
        tvpr_plimb_collect();
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(KernelTest, ViewsTolerateMissingOutParameters) {
  const uint32_t h = make_instance().handle;
  tvpr_plimb_input_view(h, nullptr, nullptr);
  uint64_t n = 0;
  tvpr_plimb_output_view(h, nullptr, &n);
  EXPECT_EQ(n, 256u);
  float* p = nullptr;
  tvpr_plimb_output_view(h + 1, &p, nullptr);
  EXPECT_NE(p, nullptr);  // the empty view still has its one-element block
}

// ---- traps -----------------------------------------------------------------------

void stderr_sink(void*, const uint8_t* record, uint64_t len, uint64_t) {
  std::string text(reinterpret_cast<const char*>(record), len);
  for (char& ch : text) {
    if (ch == '\x01') ch = '<';
    if (ch == '\x1f') ch = '|';
  }
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

using KernelDeathTest = KernelTest;

TEST_F(KernelDeathTest, EntryFromAHostCallbackTrapsWithItsOwnName) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    void (*call)();
  };
  const Case cases[] = {
      {"tvpr_plimb_create", [] { tvpr_plimb_create(128, 2, 2, 48000); }},
      {"tvpr_plimb_process", [] { tvpr_plimb_process(1, 128); }},
      {"tvpr_plimb_push_event", [] { tvpr_plimb_push_event(1, 1, 0, 0, 0.5); }},
      {"tvpr_plimb_set_panic_sink", [] { tvpr_plimb_set_panic_sink(stderr_sink, nullptr); }},
  };
  for (const Case& c : cases) {
    const std::string pattern = std::string("library entry '") + c.name +
                                "' invoked from a host callback.*\\|TV4026\\|" + c.name;
    EXPECT_DEATH(
        {
          tvpr_plimb_set_panic_sink(stderr_sink, nullptr);
          tvr_library_callback_begin();
          c.call();
        },
        pattern)
        << c.name;
  }
}

TEST_F(KernelDeathTest, OutOfMemoryInCreateTraps) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        tvpr_plimb_set_panic_sink(stderr_sink, nullptr);
        tvr_mem_set_gate([](size_t) { return 0; });
        tvpr_plimb_create(128, 2, 2, 48000);
      },
      "tolvc: out of memory.*\\|TV4017\\|tvpr_plimb_create");
}

}  // namespace
