/*
 * Exercises KernelEngine through its public calls: setup, event pushes, processBlock, then the
 * values, audio and diagnostics that result. The audio tests mostly go through render, which cuts
 * a fixed signal into host blocks and turns absolute automation frames into block offsets, so two
 * renders can be compared sample by sample. At 48000 Hz the engine runs without rate conversion;
 * other rates go through the adapter, and several tests cover both. The allocation counters are
 * shared by the whole process, so a test has to compare readings taken around the code it
 * measures.
 */
#include "kernel_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "tvr_alloc.h"

namespace {

using norve::KernelEngine;

// Counts every allocation of the test binary, so a test can show that the
// audio road allocates nothing.
std::atomic<long> g_newCalls{0};
// Allocations seen by the gate given to tvr_mem_set_gate, kept apart from those that pass through
// operator new.
std::atomic<long> g_runtimeAllocs{0};

int countRuntimeAlloc(size_t) {
  g_runtimeAllocs.fetch_add(1);
  return 1;
}

// Both channels must have the same length: render takes the frame count from the left one alone.
struct Signal {
  std::vector<float> left, right;
};

// A deterministic stereo test signal: two sines and a little noise.
Signal testSignal(int frames) {
  Signal s;
  s.left.resize(frames);
  s.right.resize(frames);
  // The fixed seed makes each call give the same samples, so separate renders can be compared
  // exactly.
  uint32_t x = 12345;
  for (int i = 0; i < frames; ++i) {
    x = x * 1664525u + 1013904223u;
    // The upper 24 bits divided by 2^24 give a number from 0 up to but not including 1; centred
    // and scaled, the noise stays within -0.01 to 0.01.
    double noise = (static_cast<double>(x >> 8) / 16777216.0 - 0.5) * 0.02;
    s.left[i] = static_cast<float>(0.4 * std::sin(i * 0.031) + noise);
    s.right[i] = static_cast<float>(0.3 * std::sin(i * 0.017 + 1.0) - noise);
  }
  return s;
}

// One parameter change, placed by its position in the whole signal rather than in a block.
struct Automation {
  int frame;  // absolute host frame
  uint32_t index;
  double value;
};

// Renders `total` frames through a fresh engine in blocks of `block` frames,
// queueing each automation point in the block that holds it.
Signal render(double rate, int block, const Signal& in, const std::vector<Automation>& points, int maxBlock = 512) {
  KernelEngine engine;
  EXPECT_TRUE(engine.setup(rate, maxBlock));
  const int total = static_cast<int>(in.left.size());
  Signal out;
  out.left.assign(total, 0.0f);
  out.right.assign(total, 0.0f);
  for (int start = 0; start < total; start += block) {
    // The last block may be shorter: 3000 frames in blocks of 512 end with one of 440.
    int n = std::min(block, total - start);
    for (const Automation& a : points) {
      // The half-open range puts each point in exactly one block. With blocks of 300, frame 700
      // goes to the block starting at 600, at offset 100.
      if (a.frame >= start && a.frame < start + n) engine.pushParamNormalized(a.index, a.value, a.frame - start);
    }
    const float* ins[2] = {in.left.data() + start, in.right.data() + start};
    float* outs[2] = {out.left.data() + start, out.right.data() + start};
    engine.processBlock(ins, 2, outs, 2, n);
    EXPECT_FALSE(engine.lastBlockDidFail());
  }
  return out;
}

// Entries made while processing become readable only after the drain, whereas setup failures can
// be read from the log directly. The result is a copy, so later logging cannot change it.
std::vector<norve_runtime_diagnostic> drained(KernelEngine& engine) {
  engine.drainRuntimeDiagnostics();
  const auto& log = engine.runtimeDiagnostics();
  return {log.entries, log.entries + log.count};
}

}  // namespace

// Replacing the global allocation functions is the one way to see every
// allocation the engine could make; they forward to malloc and free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  // The default array and nothrow forms end up here as well, so they are counted too.
  g_newCalls.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be taken for exhausted memory, so a zero-size request
  // asks for one byte.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// The sized form is replaced as well, so that either form of delete gives back memory that came
// from malloc.
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

TEST(KernelEngineSetup, AcceptsRatesAndBlockSizesByTheTable) {
  struct Case {
    double rate;
    int32_t block;
    bool ok;
    bool converted;
    uint64_t num, den;
    const char* stderrHas;   // a line that must be printed, or null
    bool ceiling;            // the block-size ceiling line too
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The rate is held as a reduced fraction in steps of a millionth: 44100.25 becomes 176401/4,
  // while 44100.0000005 rounds to 44100000001/1000000, which cannot be reduced. The zero fractions
  // in the refused rows are not compared.
  const Case cases[] = {
      {48000, 512, true, false, 48000, 1, nullptr, false},
      {44100, 512, true, true, 44100, 1, nullptr, false},
      {96000, 1, true, true, 96000, 1, nullptr, false},
      {44100.25, 64, true, true, 176401, 4, nullptr, false},
      {44100.0000005, 64, true, true, 44100000001ull, 1000000, nullptr, false},
      {0, 512, false, false, 0, 0, "rejected host format (sampleRate=0, maxBlockFrames=512)", false},
      {nan, 512, false, false, 0, 0, "rejected host format (sampleRate=nan, maxBlockFrames=512)", false},
      {4000000.5, 512, false, false, 0, 0, "rejected host format (sampleRate=4000000.5, maxBlockFrames=512)",
       false},
      {48000, 16385, false, false, 0, 0, "rejected host format (sampleRate=48000, maxBlockFrames=16385)", true},
      {48000, 0, false, false, 0, 0, "rejected host format (sampleRate=48000, maxBlockFrames=0)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "rate " << c.rate << " block " << c.block);
    KernelEngine engine;
    testing::internal::CaptureStderr();
    // Only setup runs between the captures, so an accepted format can be required to print nothing
    // at all.
    bool ok = engine.setup(c.rate, c.block);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(engine.isReady(), c.ok);
    if (c.ok) {
      EXPECT_EQ(engine.isRateConverted(), c.converted);
      EXPECT_EQ(engine.rateFractionNumerator(), c.num);
      EXPECT_EQ(engine.rateFractionDenominator(), c.den);
      EXPECT_EQ(err, "");
      EXPECT_EQ(engine.runtimeDiagnostics().count, 0u);
    } else {
      ASSERT_EQ(engine.runtimeDiagnostics().count, 1u);
      const auto& e = engine.runtimeDiagnostics().entries[0];
      EXPECT_EQ(e.code, 14u);
      EXPECT_EQ(e.severity, norve::kSeverityError);
      EXPECT_EQ(e.phase, norve::kPhaseConfigure);
      EXPECT_STREQ(e.message, "host processing configuration is invalid");
      EXPECT_NE(err.find(std::string("norve-plugin-shell: ") + c.stderrHas + "\n"), std::string::npos) << err;
      // This compares both ways: the ceiling line must appear for 16385 frames and must be absent
      // for every other refusal.
      EXPECT_EQ(err.find("maxBlockFrames exceeds the 16384-frame ceiling") != std::string::npos, c.ceiling);
    }
  }
}

TEST(KernelEngineSetup, RefusesARateWhoseAdapterBuffersWouldBeTooLarge) {
  KernelEngine engine;
  testing::internal::CaptureStderr();
  // Each value passes the format check by itself, but 100 Hz needs 480 kernel frames per host
  // frame, so 16384 host frames would come to 7864320. This refusal is logged without a line on
  // stderr.
  EXPECT_FALSE(engine.setup(100, 16384));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(engine.runtimeDiagnostics().count, 1u);
  EXPECT_STREQ(engine.runtimeDiagnostics().entries[0].message, "host rate requires unsupported SRC FIFO capacity");
  // The rate was stored, but nothing renders.
  EXPECT_EQ(engine.hostSampleRate(), 100.0);
  EXPECT_FALSE(engine.isReady());
}

TEST(KernelEngineSetup, AdapterCapacityAndLatencyFollowTheRate) {
  struct Case {
    double rate;
    uint32_t latency;
  };
  // The nonzero figures agree with 16 + rate / 2400, rounded up: 96000 gives 16 + 40 = 56, and
  // 44100 gives 34.375, so 35. At 48000 nothing is converted and the latency is 0.
  const Case cases[] = {{44100, 35}, {88200, 53}, {96000, 56}, {192000, 96}, {22050, 26}, {48000, 0}};
  for (const Case& c : cases) {
    KernelEngine engine;
    ASSERT_TRUE(engine.setup(c.rate, 512));
    EXPECT_EQ(engine.latencySamples(), c.latency) << c.rate;
  }
  KernelEngine engine;
  ASSERT_TRUE(engine.setup(44100, 512));
  EXPECT_EQ(engine.adapterCapacity(), 1544u);
}

TEST(KernelEngineEvents, QueueHolds2048EventsAndRefusesBadOnes) {
  KernelEngine engine;
  // Events are accepted before setup. Parameters and notes share the one queue, so once it is full
  // both kinds are refused.
  for (int i = 0; i < 2048; ++i) ASSERT_TRUE(engine.pushParamNormalized(i % 9, 0.25, i % 64));
  EXPECT_FALSE(engine.pushParamNormalized(0, 0.25, 0));
  EXPECT_FALSE(engine.pushNoteOn(60, 1.0, 0, 0, 0));
  EXPECT_EQ(engine.queuedEventCount(), 2048);

  KernelEngine other;
  // Valid parameter indices are 0 to 8, so 9 is the first one refused. The controller number and
  // value below are likewise one past 127.
  EXPECT_FALSE(other.pushParamNormalized(9, 0.5, 0));
  EXPECT_FALSE(other.pushController(128, 0, 0, 0, 0));
  EXPECT_FALSE(other.pushController(1, 128, 0, 0, 0));
  // A non-finite value from the host is ignored: the parameter keeps its value.
  EXPECT_FALSE(other.pushParamNormalized(2, std::numeric_limits<double>::quiet_NaN(), 0));
  EXPECT_FALSE(other.pushParamNormalized(2, std::numeric_limits<double>::infinity(), 0));
  EXPECT_EQ(other.queuedEventCount(), 0);
}

TEST(KernelEngineEvents, SortIsStableForEqualFrames) {
  KernelEngine engine;
  engine.pushParamNormalized(0, 0.1, 5);
  engine.pushParamNormalized(0, 0.2, 3);
  engine.pushParamNormalized(0, 0.3, 5);
  engine.pushParamNormalized(0, 0.4, 3);
  engine.sortEventsInPlace();
  // A zero-frame block stores the values in sorted order: the last one wins.
  ASSERT_TRUE(engine.setup(48000, 64));
  engine.pushParamNormalized(0, 0.1, 5);
  engine.pushParamNormalized(0, 0.2, 3);
  engine.pushParamNormalized(0, 0.3, 5);
  engine.pushParamNormalized(0, 0.4, 3);
  // Sorted stably, the values are stored as 0.2, 0.4, 0.1, 0.3. Without the sort 0.4 would remain,
  // and a sort that swapped equal frames could leave 0.1.
  engine.processBlock(nullptr, 0, nullptr, 0, 0);
  EXPECT_EQ(engine.paramValue(0), 0.3);
  EXPECT_EQ(engine.queuedEventCount(), 0);
}

TEST(KernelEngineEvents, ClampsNormalizedValuesIntoTheRowRange) {
  KernelEngine engine;
  ASSERT_TRUE(engine.setup(48000, 64));
  // Finite values outside the range are accepted and clamped, unlike NaN and infinity, which the
  // push refuses.
  engine.pushParamNormalized(1, 1.5, 0);
  engine.pushParamNormalized(2, -0.5, 0);
  engine.processBlock(nullptr, 0, nullptr, 0, 0);
  EXPECT_EQ(engine.paramValue(1), 1.0);
  EXPECT_EQ(engine.paramValue(2), 0.0);
  // Index 9 is past the last parameter and reads as 0.
  EXPECT_EQ(engine.paramValue(9), 0.0);
}

TEST(KernelEngineAudio, OutputDoesNotDependOnHowTheHostCutsBlocks) {
  // The points cover the first and last frame, a frame just after a 128-frame boundary, and two
  // neighbouring frames that set the same parameter to opposite ends.
  const Signal in = testSignal(3000);
  const std::vector<Automation> points = {
      {0, 3, 0.9}, {100, 0, 0.7}, {129, 5, 0.2}, {700, 2, 0.95}, {701, 2, 0.1}, {1500, 6, 1.0}, {2999, 8, 0.3}};
  const Signal ref = render(48000, 512, in, points);
  // Blocks of 1 put each event at offset 0, while 7 and 300 do not line up with 128. The samples
  // must be equal bit for bit, not merely close.
  for (int block : {1, 7, 128, 300}) {
    SCOPED_TRACE(block);
    const Signal got = render(48000, block, in, points);
    EXPECT_EQ(got.left, ref.left);
    EXPECT_EQ(got.right, ref.right);
  }
}

TEST(KernelEngineAudio, AutomationChangesTheSound) {
  const Signal in = testSignal(2048);
  const Signal plain = render(48000, 256, in, {});
  // Frame 1000 lies at offset 232 of the block that starts at 768. Applying the change at the
  // block start would already alter frames 768 to 999, which the first comparison would catch.
  const Signal driven = render(48000, 256, in, {{1000, 0, 1.0}});
  // Before the change nothing differs; after it the output does.
  EXPECT_TRUE(std::equal(plain.left.begin(), plain.left.begin() + 1000, driven.left.begin()));
  EXPECT_FALSE(std::equal(plain.left.begin() + 1000, plain.left.end(), driven.left.begin() + 1000));
}

TEST(KernelEngineAudio, MapsChannelsAsTheHostGivesThem) {
  const Signal in = testSignal(256);
  KernelEngine stereo;
  KernelEngine mono;
  ASSERT_TRUE(stereo.setup(48000, 256));
  ASSERT_TRUE(mono.setup(48000, 256));
  // The 7 in b2 would remain if the fourth output were not written.
  std::vector<float> a0(256), a1(256), b0(256), b1(256), b2(256, 7.0f);
  // A single input channel feeds both kernel inputs.
  const float* twice[2] = {in.left.data(), in.left.data()};
  float* outA[2] = {a0.data(), a1.data()};
  stereo.processBlock(twice, 2, outA, 2, 256);
  const float* once[1] = {in.left.data()};
  float* outB[4] = {b0.data(), b1.data(), nullptr, b2.data()};
  mono.processBlock(once, 1, outB, 4, 256);
  EXPECT_EQ(a0, b0);
  EXPECT_EQ(a1, b1);
  // Outputs beyond two get the kernel's first channel; null pointers are skipped.
  EXPECT_EQ(b2, b0);
}

TEST(KernelEngineFailures, BlockBeforeSetupIsSilentWithAFatalCode) {
  KernelEngine engine;
  std::vector<float> l(64, 1.0f), r(64, 1.0f);
  float* outs[2] = {l.data(), r.data()};
  // The failed block also discards its events, which is why the queue is empty afterwards.
  engine.pushParamNormalized(0, 0.9, 0);
  engine.processBlock(nullptr, 0, outs, 2, 64);
  EXPECT_TRUE(engine.lastBlockDidFail());
  EXPECT_EQ(l, std::vector<float>(64, 0.0f));
  EXPECT_EQ(r, std::vector<float>(64, 0.0f));
  EXPECT_EQ(engine.queuedEventCount(), 0);
  auto log = drained(engine);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].code, 4u);
  EXPECT_EQ(log[0].severity, norve::kSeverityFatal);
  EXPECT_EQ(log[0].phase, norve::kPhaseProcess);
}

TEST(KernelEngineFailures, OversizedBlocksAndMissingOutputsFailWithoutTouchingTheKernel) {
  KernelEngine engine;
  ASSERT_TRUE(engine.setup(48000, 64));
  std::vector<float> l(65, 1.0f), r(65, 1.0f);
  float* outs[2] = {l.data(), r.data()};
  // One frame over the limit given to setup. The buffers hold 65 frames because the whole refused
  // block is still cleared.
  engine.processBlock(nullptr, 0, outs, 2, 65);
  EXPECT_TRUE(engine.lastBlockDidFail());
  EXPECT_EQ(l, std::vector<float>(65, 0.0f));
  // Missing outputs are an error only when there are frames to write; a zero-frame block without
  // outputs is how other tests store values.
  engine.processBlock(nullptr, 0, nullptr, 0, 32);
  EXPECT_TRUE(engine.lastBlockDidFail());
  // A block of exactly the maximum size succeeds, so an earlier failure does not stick, and it
  // adds no log entry.
  engine.processBlock(nullptr, 0, outs, 2, 64);
  EXPECT_FALSE(engine.lastBlockDidFail());
  auto log = drained(engine);
  ASSERT_EQ(log.size(), 2u);
  for (const auto& e : log) {
    EXPECT_EQ(e.code, 4u);
    EXPECT_EQ(e.severity, norve::kSeverityError);
  }
}

TEST(KernelEngineFailures, NoteEventsAreRefusedByTheKernelWithCode22) {
  KernelEngine engine;
  ASSERT_TRUE(engine.setup(48000, 128));
  std::vector<float> l(128), r(128);
  float* outs[2] = {l.data(), r.data()};
  engine.pushNoteOn(60, 0.8, 3, 0, 0);
  engine.pushNoteOff(60, 90, 0, 0);
  engine.pushController(7, 100, 10, 0, 0);  // goes nowhere, reports nothing
  engine.processBlock(nullptr, 0, outs, 2, 128);
  // A refused event does not fail the block: the audio is still rendered, and each of the two
  // notes leaves its own entry. This holds at 48000 Hz; in adapter mode a note leaves no code.
  EXPECT_FALSE(engine.lastBlockDidFail());
  auto log = drained(engine);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].code, 22u);
  EXPECT_EQ(log[1].code, 22u);
}

TEST(KernelEngineAudio, TheAudioRoadAllocatesNothing) {
  const Signal in = testSignal(512);
  // One rate runs directly, the other through the adapter, so both roads are measured.
  for (double rate : {48000.0, 44100.0}) {
    SCOPED_TRACE(rate);
    KernelEngine engine;
    ASSERT_TRUE(engine.setup(rate, 512));
    std::vector<float> l(512), r(512);
    const float* ins[2] = {in.left.data(), in.right.data()};
    float* outs[2] = {l.data(), r.data()};
    engine.processBlock(ins, 2, outs, 2, 512);  // first block after setup
    tvr_mem_set_gate(countRuntimeAlloc);
    // No test macro may stand between here and the second reading, because it could allocate and
    // be counted.
    long before = g_newCalls.load();
    g_runtimeAllocs = 0;
    for (int b = 0; b < 8; ++b) {
      engine.pushParamNormalized(b % 9, 0.1 * b, 17 * b);
      engine.pushNoteOn(60, 1.0, 5, 0, 0);
      engine.processBlock(ins, 2, outs, 2, 512);
      // The zero-frame block takes a different road, storing values without calling the kernel,
      // and must not allocate either.
      engine.processBlock(ins, 2, outs, 2, 0);
    }
    long after = g_newCalls.load();
    // The gate outlives the engine, so it is taken out before the next setup, whose allocations
    // are allowed.
    tvr_mem_set_gate(nullptr);
    EXPECT_EQ(after - before, 0);
    EXPECT_EQ(g_runtimeAllocs.load(), 0);
  }
}

TEST(KernelEngineThreads, ParallelEnginesRenderAsTheyWouldOneAfterAnother) {
  const Signal in = testSignal(4096);
  const std::vector<Automation> points = {{10, 3, 0.8}, {2000, 1, 0.1}};
  // The references are rendered before any thread starts, so they cannot be affected by the
  // parallel work.
  const Signal refA = render(48000, 256, in, points);
  const Signal refB = render(44100, 100, in, points);

  Signal gotA, gotB;
  std::atomic<bool> stop{false};
  std::thread a([&] { gotA = render(48000, 256, in, points); });
  std::thread b([&] { gotB = render(44100, 100, in, points); });
  std::thread setups([&] {
    KernelEngine busy;
    int n = 0;
    // At least 20 setups run even if both renders finish first. Switching between 48000 and 96000
    // goes in and out of adapter mode, so state shared between engines would show in the other two
    // outputs.
    while (!stop.load() || n < 20) {
      busy.setup(n % 2 ? 96000 : 48000, 256);
      ++n;
    }
  });
  // Both renders are joined before stop is set, so the setups go on for as long as either one
  // runs. The joins also make gotA and gotB ready to read.
  a.join();
  b.join();
  stop = true;
  setups.join();
  EXPECT_EQ(gotA.left, refA.left);
  EXPECT_EQ(gotA.right, refA.right);
  EXPECT_EQ(gotB.left, refB.left);
  EXPECT_EQ(gotB.right, refB.right);
}

TEST(KernelEngineEvents, AZeroFrameBlockKeepsTheNewestValueInAdapterMode) {
  // At 96 kHz an event near the end of a block waits for a later block; a
  // newer value sent in a zero-frame block must win over it.
  KernelEngine engine;
  ASSERT_TRUE(engine.setup(96000, 512));
  std::vector<float> l(512), r(512);
  float* outs[2] = {l.data(), r.data()};
  // Host frame 511 is kernel frame 255.5, rounded up to 256, but this block converts only 248
  // kernel frames, so the event stays queued.
  engine.pushParamNormalized(2, 0.875, 511);
  engine.processBlock(nullptr, 0, outs, 2, 512);
  ASSERT_EQ(engine.queuedEventCount(), 1);  // carried over
  engine.pushParamNormalized(2, 0.25, 0);
  engine.processBlock(nullptr, 0, nullptr, 0, 0);
  EXPECT_EQ(engine.paramValue(2), 0.25);
}
