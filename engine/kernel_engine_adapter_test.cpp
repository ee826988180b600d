// The kernel host in adapter mode: host rates other than 48000 Hz converted to
// the kernel's rate and back. What is checked here is what a host hears and
// counts on: the reported latency, exact time keeping over any stream, block
// independence, conversion quality, channel routing, the failure road, and
// where changes sent in blocks of zero frames land, compared with the kernel's
// own rate.
#include "kernel_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "tvpr_plimb.h"

namespace norve {

// Reaches the adapter's frame counters, to stand a stream far along its
// timeline, and the kernel handle, to make the kernel fail on purpose.
struct KernelEngineAdapterAccess {
  // Puts a freshly set-up engine at host frame `host` and kernel frame
  // `kernel`, with empty histories, as if everything before had been rendered.
  static void jumpTo(KernelEngine& e, uint64_t host, uint64_t kernel) {
    e.hostInFrames = e.hostOutFrames = e.hostInBase = host;
    e.nextKernelFrame = e.kernelFramesRendered = e.kernelOutBase = kernel;
    e.hostInFill = e.kernelOutFill = 0;
  }
  static uint32_t swapHandle(KernelEngine& e, uint32_t handle) {
    const uint32_t old = e.kernelHandle;
    e.kernelHandle = handle;
    return old;
  }
};

}  // namespace norve

namespace {

using norve::KernelEngine;
using norve::KernelEngineAdapterAccess;

constexpr double kPi = 3.141592653589793;

struct Stereo {
  std::vector<float> left, right;
};

struct Tone {
  double freq;
  double amp;
};

// Sum of sines sampled at `rate`, the same on both channels.
Stereo tones(double rate, int frames, const std::vector<Tone>& ts) {
  Stereo s;
  s.left.resize(frames);
  for (int i = 0; i < frames; ++i) {
    double v = 0.0;
    for (const Tone& t : ts) v += t.amp * std::sin(2.0 * kPi * t.freq * i / rate);
    s.left[i] = static_cast<float>(v);
  }
  s.right = s.left;
  return s;
}

// A deterministic stereo programme: different sines per channel and a little
// noise, so both channels and the whole band carry something.
Stereo programme(int frames) {
  Stereo s;
  s.left.resize(frames);
  s.right.resize(frames);
  uint32_t x = 987654321u;
  for (int i = 0; i < frames; ++i) {
    x = x * 1664525u + 1013904223u;
    const double noise = (static_cast<double>(x >> 8) / 16777216.0 - 0.5) * 0.05;
    s.left[i] = static_cast<float>(0.3 * std::sin(i * 0.043) + noise);
    s.right[i] = static_cast<float>(0.25 * std::sin(i * 0.0071 + 0.5) - noise);
  }
  return s;
}

struct Automation {
  int frame;  // host frame counted from the start of the stream
  uint32_t index;
  double value;
};

// Flutter and head bump off: what is left of the kernel is close to linear at
// low levels, so the adapter's own transfer can be measured through it.
void makeNearTransparent(KernelEngine& e) {
  e.setParamValue(3, 0.0);
  e.setParamValue(6, 0.0);
}

// Feeds `in` to a set-up engine in blocks whose sizes repeat `blocks`,
// queueing every automation point in the block that holds it.
Stereo feed(KernelEngine& e, const Stereo& in, const std::vector<int>& blocks,
            const std::vector<Automation>& points = {}, bool notes = false) {
  const int total = static_cast<int>(in.left.size());
  Stereo out;
  out.left.assign(total, 0.0f);
  out.right.assign(total, 0.0f);
  size_t b = 0;
  for (int start = 0; start < total;) {
    const int n = std::min(blocks[b++ % blocks.size()], total - start);
    for (const Automation& a : points) {
      if (a.frame >= start && a.frame < start + n) e.pushParamNormalized(a.index, a.value, a.frame - start);
    }
    // The kernel refuses notes; they must change nothing.
    if (notes) e.pushNoteOn(60, 0.7, n / 2, 0, 0);
    const float* ins[2] = {in.left.data() + start, in.right.data() + start};
    float* outs[2] = {out.left.data() + start, out.right.data() + start};
    e.processBlock(ins, 2, outs, 2, n);
    EXPECT_FALSE(e.lastBlockDidFail()) << "block at " << start;
    start += n;
  }
  return out;
}

Stereo render(double rate, const Stereo& in, const std::vector<int>& blocks, const std::vector<Automation>& points = {},
              bool transparent = false, bool notes = false) {
  KernelEngine e;
  EXPECT_TRUE(e.setup(rate, 512));
  if (transparent) makeNearTransparent(e);
  return feed(e, in, blocks, points, notes);
}

// Amplitude of the component at `freq` in x[from .. from + n), through a
// 4-term Blackman-Harris window (side lobes below -92 dB), so neighbouring
// tones do not leak into the measurement.
double amplitudeAt(const std::vector<float>& x, size_t from, size_t n, double freq, double rate) {
  double re = 0.0, im = 0.0, wsum = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double a = 2.0 * kPi * static_cast<double>(i) / static_cast<double>(n - 1);
    const double w = 0.35875 - 0.48829 * std::cos(a) + 0.14128 * std::cos(2 * a) - 0.01168 * std::cos(3 * a);
    const double ph = 2.0 * kPi * freq * static_cast<double>(i) / rate;
    re += w * x[from + i] * std::cos(ph);
    im += w * x[from + i] * std::sin(ph);
    wsum += w;
  }
  return 2.0 * std::sqrt(re * re + im * im) / wsum;
}

double dB(double ratio) { return 20.0 * std::log10(ratio); }

// Kernel frames converted once `hostFrames` host frames have arrived: every
// kernel frame whose host position has 16 frames of look-ahead behind it,
// counted exactly.
uint64_t expectedKernelFrames(const KernelEngine& e, uint64_t hostFrames) {
  if (hostFrames <= 16) return 0;
  const unsigned __int128 scaled =
      static_cast<unsigned __int128>(hostFrames - 16) * e.rateFractionDenominator() * 48000u;
  const unsigned __int128 num = e.rateFractionNumerator();
  return static_cast<uint64_t>((scaled + num - 1) / num);
}

std::vector<norve_runtime_diagnostic> drained(KernelEngine& e) {
  e.drainRuntimeDiagnostics();
  const auto& log = e.runtimeDiagnostics();
  return {log.entries, log.entries + log.count};
}

}  // namespace

TEST(AdapterLatency, ReportedLatencyIsTheRunOfExactZerosBeforeTheFirstOutput) {
  struct Case {
    double rate;
    uint32_t latency;
  };
  const Case cases[] = {{44100, 35}, {88200, 53}, {96000, 56}, {192000, 96}, {22050, 26}, {48000, 0}};
  Stereo dc;
  dc.left.assign(512, 0.25f);
  dc.right.assign(512, -0.25f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    KernelEngine e;
    ASSERT_TRUE(e.setup(c.rate, 512));
    EXPECT_EQ(e.isRateConverted(), c.rate != 48000);
    EXPECT_EQ(e.latencySamples(), c.latency);
    const Stereo out = feed(e, dc, {512});
    for (uint32_t i = 0; i < c.latency; ++i) {
      ASSERT_EQ(out.left[i], 0.0f) << i;
      ASSERT_EQ(out.right[i], 0.0f) << i;
    }
    // Right after the latency the signal is there (the kernel itself adds at
    // most one frame of its own).
    float peak = 0.0f;
    for (uint32_t i = c.latency; i < c.latency + 3; ++i) peak = std::max(peak, std::fabs(out.left[i]));
    EXPECT_GT(peak, 1e-3f);
  }
}

TEST(AdapterLatency, OutputIsTheDirectPathDelayedBy16HostFramesAnd20KernelFrames) {
  // Host output frame M carries the kernel's output for kernel time
  // (M - 16) x 48000 / rate - 20. Where that time is a whole kernel frame k,
  // the output equals the direct path's output at k, up to the interpolation
  // error of a low-frequency signal. Half a kernel frame off in either
  // direction would be an error of about 3e-4 here.
  struct Case {
    double rate;
    int hostStep;    // host frames per whole-kernel-frame position
    int kernelStep;  // kernel frames for the same time
  };
  const Case cases[] = {{96000, 2, 1}, {44100, 147, 160}, {192000, 4, 1}, {22050, 147, 320}};
  const std::vector<Tone> signal = {{700.0, 0.006}, {1900.0, 0.004}};
  const Stereo direct = render(48000, tones(48000, 12000, signal), {512}, {}, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    const int frames = static_cast<int>(12000 * c.rate / 48000);
    const Stereo out = render(c.rate, tones(c.rate, frames, signal), {512}, {}, true);
    int compared = 0;
    double worst = 0.0;
    for (int t = 1;; ++t) {
      const int m = 16 + t * c.hostStep;
      const int k = t * c.kernelStep - 20;
      if (m >= frames || k >= 12000) break;
      if (k < 200) continue;  // the clamped start of the stream
      worst = std::max(worst, static_cast<double>(std::fabs(out.left[m] - direct.left[k])));
      ++compared;
    }
    EXPECT_GT(compared, 30);
    EXPECT_LT(worst, 2e-5) << "signal peak 1e-2";
  }
}

TEST(AdapterTiming, FrameCountsFollowTheExactRateMappingOverAnyBlockSizes) {
  const double rates[] = {44100, 96000, 22050, 192000, 44100.25, 37800.123457, 8000};
  for (double rate : rates) {
    SCOPED_TRACE(rate);
    KernelEngine e;
    ASSERT_TRUE(e.setup(rate, 512));
    std::vector<float> l(512), r(512), in(512, 0.1f);
    const float* ins[2] = {in.data(), in.data()};
    float* outs[2] = {l.data(), r.data()};
    uint32_t x = 2463534242u;
    uint64_t total = 0;
    for (int block = 0; block < 600; ++block) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      // Mostly small blocks, now and then the largest one allowed.
      const int n = block % 7 == 6 ? 512 : static_cast<int>(x % 97) + 1;
      e.processBlock(ins, 2, outs, 2, n);
      ASSERT_FALSE(e.lastBlockDidFail());
      total += static_cast<uint64_t>(n);
      ASSERT_EQ(e.adapterHostFramesIn(), total);
      ASSERT_EQ(e.adapterHostFramesOut(), total);
      ASSERT_EQ(e.adapterKernelFramesRendered(), expectedKernelFrames(e, total)) << "after " << total;
    }
  }
}

TEST(AdapterTiming, AStreamFarAlongItsTimelineRendersExactlyLikeAFreshOne) {
  // Positions where host and kernel frames meet exactly repeat with the
  // rate's period; a stream started there must behave bit for bit like one
  // started at 0. The products of these counters and the rate need well over
  // 64 bits.
  struct Case {
    double rate;
    uint64_t host, kernel;
  };
  const Case cases[] = {
      {44100.25, 176401ull << 40, 192000ull << 40},  // 44100.25 Hz = 176401 / 4 Hz
      {44100, 147ull << 50, 160ull << 50},
      {96000, 1ull << 62, 1ull << 61},
  };
  const Stereo in = programme(5000);
  const std::vector<Automation> points = {{3, 0, 0.8}, {700, 1, 0.1}, {701, 1, 0.9}, {2500, 8, 0.3}, {4999, 2, 0.6}};
  const std::vector<int> blocks = {512, 37, 300, 1, 128};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    KernelEngine fresh;
    ASSERT_TRUE(fresh.setup(c.rate, 512));
    const Stereo ref = feed(fresh, in, blocks, points);
    KernelEngine far;
    ASSERT_TRUE(far.setup(c.rate, 512));
    KernelEngineAdapterAccess::jumpTo(far, c.host, c.kernel);
    const Stereo got = feed(far, in, blocks, points);
    EXPECT_EQ(got.left, ref.left);
    EXPECT_EQ(got.right, ref.right);
    EXPECT_EQ(far.adapterHostFramesOut() - c.host, fresh.adapterHostFramesOut());
    EXPECT_EQ(far.adapterKernelFramesRendered() - c.kernel, fresh.adapterKernelFramesRendered());
    for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(far.paramValue(i), fresh.paramValue(i)) << i;
  }
}

TEST(AdapterBlocks, OutputAndEventsDoNotDependOnHowTheHostCutsBlocks) {
  const Stereo in = programme(6000);
  // Events at block edges, two at the same frame, one at frame 0 of the
  // stream and one in the very last frame.
  const std::vector<Automation> points = {{0, 3, 0.9},    {0, 0, 0.3},    {1, 5, 0.2},    {127, 2, 0.95},
                                          {511, 0, 0.8},  {512, 6, 1.0},  {1000, 1, 0.0}, {1000, 1, 1.0},
                                          {2047, 7, 0.1}, {4321, 8, 0.2}, {5999, 4, 0.7}};
  for (double rate : {44100.0, 96000.0, 22050.0}) {
    SCOPED_TRACE(rate);
    const Stereo ref = render(rate, in, {512}, points, false, true);
    for (const std::vector<int>& blocks :
         std::vector<std::vector<int>>{{1}, {13}, {128}, {511}, {7, 512, 1, 300, 64}}) {
      SCOPED_TRACE(blocks.size() == 1 ? blocks[0] : -1);
      const Stereo got = render(rate, in, blocks, points, false, true);
      EXPECT_EQ(got.left, ref.left);
      EXPECT_EQ(got.right, ref.right);
    }
    // The automation is audible: without it the output differs.
    const Stereo plain = render(rate, in, {512});
    EXPECT_NE(plain.left, ref.left);
  }
}

TEST(AdapterQuality, EveryTableRowSumsToOne) {
  // Each tap is rounded to a float twice (before and after the row is
  // normalised), so a row can miss 1 by about two float roundings of its
  // largest taps: below 1e-7 at the usual rates, a little above at some
  // fractional ones. The interpolation divides by the taps' own total, so
  // this never shows in the output.
  struct Case {
    double rate;
    double bound;
  };
  const Case cases[] = {{22050, 1e-7},    {44100, 1e-7},    {88200, 1e-7},       {96000, 1e-7},
                        {192000, 1e-7},   {8000, 1e-7},     {44100.25, 1.2e-7}, {48000.5, 1.2e-7},
                        {37800.123457, 1.2e-7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    KernelEngine e;
    ASSERT_TRUE(e.setup(c.rate, 64));
    for (const float* table : {e.adapterDownTable(), e.adapterUpTable()}) {
      double worst = 0.0;
      for (int i = 0; i < KernelEngine::kTablePhases; ++i) {
        const float* row = table + i * KernelEngine::kTableTaps;
        double sum = 0.0;
        for (int j = 0; j < KernelEngine::kTableTaps; ++j) sum += row[j];
        worst = std::max(worst, std::fabs(sum - 1.0));
        // The window closes on both ends.
        ASSERT_EQ(row[0], 0.0f) << i;
        ASSERT_EQ(row[31], 0.0f) << i;
      }
      EXPECT_LT(worst, c.bound);
    }
  }
}

TEST(AdapterQuality, PassbandIsFlatTo20kHz) {
  // The adapter's gain at a frequency is the adapter path's level over the
  // direct path's level for the same tone: the kernel's own response cancels.
  struct Band {
    double freq;
    double maxDeviationDb;
  };
  const Band bands[] = {{50, 0.01},    {1000, 0.01},  {5000, 0.02},  {10000, 0.03},
                        {15000, 0.05}, {18000, 0.12}, {19000, 0.2},  {20000, 0.5}};
  const double amp = 0.01;  // -40 dBFS
  for (double rate : {44100.0, 96000.0}) {
    for (const Band& b : bands) {
      SCOPED_TRACE(testing::Message() << rate << " Hz, tone " << b.freq);
      const int frames = static_cast<int>(rate * 0.5);
      const Stereo a = render(rate, tones(rate, frames, {{b.freq, amp}}), {512}, {}, true);
      const Stereo d = render(48000, tones(48000, 24000, {{b.freq, amp}}), {512}, {}, true);
      const double through = amplitudeAt(a.left, 2000, static_cast<size_t>(frames) - 2000, b.freq, rate);
      const double direct = amplitudeAt(d.left, 2000, 22000, b.freq, 48000);
      EXPECT_LT(std::fabs(dB(through / direct)), b.maxDeviationDb) << dB(through / direct);
    }
  }
}

TEST(AdapterQuality, AliasesAndImagesStayFarBelowTheSignal) {
  // Each case names a tone and where its alias or image would land; the
  // bound is its level relative to the tone's input level.
  struct Case {
    double rate, tone, spur, maxDb;
    const char* what;
  };
  const Case cases[] = {
      {96000, 36000, 12000, -55, "above the kernel's Nyquist frequency, folded on the way in"},
      {96000, 30000, 18000, -40, "just past the input filter's transition"},
      {96000, 15000, 33000, -65, "image of the kernel's output on the way out"},
      {192000, 40000, 8000, -62, "folded on the way in"},
      {192000, 18000, 30000, -58, "image on the way out"},
      {44100, 10000, 13900, -85, "image of the input folded by the kernel's rate"},
      {44100, 18000, 21900, -55, "the same near the band edge"},
  };
  const double amp = 0.01;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, tone " << c.tone << ": " << c.what);
    const int frames = static_cast<int>(c.rate * 0.4);
    const Stereo out = render(c.rate, tones(c.rate, frames, {{c.tone, amp}}), {512}, {}, true);
    const double spur = amplitudeAt(out.left, 3000, static_cast<size_t>(frames) - 3000, c.spur, c.rate);
    EXPECT_LT(dB(spur / amp), c.maxDb);
  }
}

TEST(AdapterChannels, AMonoInputFeedsKernelChannelZeroOnly) {
  const Stereo in = programme(2048);
  const std::vector<float> silence(2048, 0.0f);
  for (double rate : {44100.0, 96000.0}) {
    SCOPED_TRACE(rate);
    KernelEngine mono, nulled, stereo;
    ASSERT_TRUE(mono.setup(rate, 512));
    ASSERT_TRUE(nulled.setup(rate, 512));
    ASSERT_TRUE(stereo.setup(rate, 512));
    Stereo a, b, c;
    for (Stereo* s : {&a, &b, &c}) {
      s->left.assign(2048, 0.0f);
      s->right.assign(2048, 0.0f);
    }
    std::vector<float> third(2048, 5.0f);
    for (int start = 0; start < 2048; start += 512) {
      const float* one[1] = {in.left.data() + start};
      const float* withNull[2] = {in.left.data() + start, nullptr};
      const float* withSilence[2] = {in.left.data() + start, silence.data()};
      // A third output gets channel 0; a null output is skipped.
      float* outA[4] = {a.left.data() + start, a.right.data() + start, nullptr, third.data() + start};
      float* outB[2] = {b.left.data() + start, b.right.data() + start};
      float* outC[2] = {c.left.data() + start, c.right.data() + start};
      mono.processBlock(one, 1, outA, 4, 512);
      nulled.processBlock(withNull, 2, outB, 2, 512);
      stereo.processBlock(withSilence, 2, outC, 2, 512);
    }
    EXPECT_EQ(a.left, c.left);
    EXPECT_EQ(a.right, c.right);
    EXPECT_EQ(b.left, c.left);
    EXPECT_EQ(b.right, c.right);
    EXPECT_EQ(third, a.left);
    float leftPeak = 0.0f, rightPeak = 0.0f;
    for (int i = 0; i < 2048; ++i) {
      leftPeak = std::max(leftPeak, std::fabs(a.left[i]));
      rightPeak = std::max(rightPeak, std::fabs(a.right[i]));
    }
    EXPECT_GT(leftPeak, 0.05f);
    EXPECT_LT(rightPeak, 1e-6f);
  }
}

TEST(AdapterFailure, AKernelFailureSilencesEveryBlockUntilTheNextSetup) {
  const Stereo in = programme(512);
  const double rate = 44100;
  KernelEngine e;
  ASSERT_TRUE(e.setup(rate, 512));
  std::vector<float> l(512), r(512);
  const float* ins[2] = {in.left.data(), in.right.data()};
  float* outs[2] = {l.data(), r.data()};
  auto filled = [&] {
    std::fill(l.begin(), l.end(), 1.0f);
    std::fill(r.begin(), r.end(), 1.0f);
  };
  const std::vector<float> zeros(512, 0.0f);
  e.processBlock(ins, 2, outs, 2, 512);
  ASSERT_FALSE(e.lastBlockDidFail());

  // The kernel instance disappears under the engine: its next chunk fails.
  ASSERT_EQ(tvpr_plimb_destroy(e.instanceToken()), 0.0);
  e.pushParamNormalized(0, 0.9, 500);  // would wait for a later block
  for (int block = 0; block < 4; ++block) {
    SCOPED_TRACE(block);
    filled();
    e.processBlock(ins, 2, outs, 2, block == 2 ? 100 : 512);
    EXPECT_TRUE(e.lastBlockDidFail());
    EXPECT_TRUE(e.hasRateAdapterFailed());
    EXPECT_EQ(std::vector<float>(l.begin(), l.begin() + 100), std::vector<float>(zeros.begin(), zeros.begin() + 100));
    if (block != 2) {
      EXPECT_EQ(l, zeros);
      EXPECT_EQ(r, zeros);
    }
    EXPECT_EQ(e.queuedEventCount(), 0);
    EXPECT_EQ(e.adapterHostFramesIn(), 0u);
    EXPECT_EQ(e.adapterKernelFramesRendered(), 0u);
  }
  const auto log = drained(e);
  ASSERT_EQ(log.size(), 4u);
  for (const auto& d : log) {
    EXPECT_EQ(d.code, 2u);
    EXPECT_EQ(d.severity, norve::kSeverityError);
    EXPECT_EQ(d.phase, norve::kPhaseProcess);
  }

  // A new setup revives it: the output is that of a fresh engine.
  ASSERT_TRUE(e.setup(rate, 512));
  EXPECT_FALSE(e.hasRateAdapterFailed());
  KernelEngine fresh;
  ASSERT_TRUE(fresh.setup(rate, 512));
  std::vector<float> fl(512), fr(512);
  float* freshOuts[2] = {fl.data(), fr.data()};
  for (int block = 0; block < 3; ++block) {
    e.processBlock(ins, 2, outs, 2, 512);
    fresh.processBlock(ins, 2, freshOuts, 2, 512);
    EXPECT_FALSE(e.lastBlockDidFail());
    EXPECT_EQ(l, fl);
    EXPECT_EQ(r, fr);
  }
  EXPECT_EQ(drained(e).size(), 4u);
}

TEST(AdapterFailure, TheAdapterStaysOffEvenWhenTheKernelWouldWorkAgain) {
  const Stereo in = programme(256);
  KernelEngine e;
  ASSERT_TRUE(e.setup(96000, 256));
  std::vector<float> l(256, 1.0f), r(256, 1.0f);
  const float* ins[2] = {in.left.data(), in.right.data()};
  float* outs[2] = {l.data(), r.data()};
  // One block against a handle the kernel does not know, then the real one back.
  const uint32_t real = KernelEngineAdapterAccess::swapHandle(e, 0xFFFFFFF0u);
  e.processBlock(ins, 2, outs, 2, 256);
  EXPECT_TRUE(e.lastBlockDidFail());
  KernelEngineAdapterAccess::swapHandle(e, real);
  for (int block = 0; block < 3; ++block) {
    std::fill(l.begin(), l.end(), 1.0f);
    e.processBlock(ins, 2, outs, 2, 256);
    EXPECT_TRUE(e.lastBlockDidFail());
    EXPECT_EQ(l, std::vector<float>(256, 0.0f));
  }
  EXPECT_EQ(drained(e).size(), 4u);
}

TEST(AdapterFailure, AnOversizedBlockFailsAloneAndLeavesTheAdapterOn) {
  const Stereo in = programme(1024);
  KernelEngine e;
  ASSERT_TRUE(e.setup(44100, 256));
  std::vector<float> l(1024, 1.0f), r(1024, 1.0f);
  const float* ins[2] = {in.left.data(), in.right.data()};
  float* outs[2] = {l.data(), r.data()};
  e.processBlock(ins, 2, outs, 2, 257);
  EXPECT_TRUE(e.lastBlockDidFail());
  EXPECT_FALSE(e.hasRateAdapterFailed());
  EXPECT_EQ(std::vector<float>(l.begin(), l.begin() + 257), std::vector<float>(257, 0.0f));
  const auto log = drained(e);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].code, 4u);
  e.processBlock(ins, 2, outs, 2, 256);
  EXPECT_FALSE(e.lastBlockDidFail());
  EXPECT_EQ(e.adapterHostFramesIn(), 256u);
}

TEST(AdapterEvents, ZeroFrameBlocksKeepEveryValueTheHostSent) {
  // A value carried over from an earlier block and one queued in the
  // zero-frame block itself both end up in the stored values at once. Even
  // when nobody queues the second one again, the kernel gets both: the first
  // at its own time, the second as if the host had sent it at offset 0 of the
  // next block with frames.
  const Stereo in = programme(2048);
  for (double rate : {96000.0, 48000.0}) {
    SCOPED_TRACE(rate);
    KernelEngine e;
    ASSERT_TRUE(e.setup(rate, 512));
    std::vector<float> l(512), r(512);
    const float* ins[2] = {in.left.data(), in.right.data()};
    float* outs[2] = {l.data(), r.data()};
    e.pushParamNormalized(0, 0.9, 511);
    e.processBlock(ins, 2, outs, 2, 512);
    EXPECT_EQ(e.queuedEventCount(), rate == 48000 ? 0 : 1);  // adapter mode: still waiting
    e.pushParamNormalized(8, 0.2, 0);
    e.processBlock(ins, 2, outs, 2, 0);
    // Adapter mode: the waiting value and the held one stay queued.
    EXPECT_EQ(e.queuedEventCount(), rate == 48000 ? 0 : 2);
    EXPECT_EQ(e.paramValue(0), 0.9);
    EXPECT_EQ(e.paramValue(8), 0.2);

    // Reference: the second value sent at the start of the next block.
    KernelEngine ref;
    ASSERT_TRUE(ref.setup(rate, 512));
    std::vector<float> rl(512), rr(512);
    float* refOuts[2] = {rl.data(), rr.data()};
    ref.pushParamNormalized(0, 0.9, 511);
    ref.processBlock(ins, 2, refOuts, 2, 512);
    ref.pushParamNormalized(8, 0.2, 0);
    for (int start = 512; start < 2048; start += 512) {
      const float* blockIns[2] = {in.left.data() + start, in.right.data() + start};
      e.processBlock(blockIns, 2, outs, 2, 512);
      ref.processBlock(blockIns, 2, refOuts, 2, 512);
      EXPECT_EQ(l, rl) << start;
      EXPECT_EQ(r, rr) << start;
    }
  }
}

// Parameter changes that a host sends in a block of zero frames. The processor
// hands such changes to the kernel host twice: once in the zero-frame block,
// which only stores them, and once more queued for the next block with
// frames. What a listener must get is the sound of the same changes sent at
// offset 0 of that next block, at every rate, whatever the automation around
// them and wherever the change falls in the adapter's kernel chunks.
namespace {

struct Change {
  uint32_t index;
  double value;
};

// Output down, Shape and Head Bump up: a change that is loud in the output.
const std::vector<Change> kChange = {{8, 0.15}, {2, 1.0}, {6, 0.9}};

enum class Send { InZeroFrameBlock, AtNextBlockStart, Never };

void push(KernelEngine& e, const std::vector<Change>& changes, int32_t offset) {
  for (const Change& c : changes) e.pushParamNormalized(c.index, c.value, offset);
}

// Blocks of changing sizes, with a boundary forced at `changeAt`. The block
// that starts there has `firstAfter` frames when that is given. Every block
// carries automation, one point of it on its last frame, which in adapter
// mode is often still waiting for the kernel when the next block comes.
Stereo renderAroundChange(double rate, int total, int changeAt, int firstAfter, bool landsOnChunkStart,
                          Send send) {
  static const int kSizes[] = {512, 300, 129, 64, 1, 480, 256, 77};
  KernelEngine e;
  EXPECT_TRUE(e.setup(rate, 512));
  const Stereo in = programme(total);
  Stereo out;
  out.left.assign(total, 0.0f);
  out.right.assign(total, 0.0f);
  size_t b = 0;
  for (int start = 0; start < total; ++b) {
    int n = std::min(kSizes[b % std::size(kSizes)], total - start);
    if (start < changeAt && changeAt < start + n) n = changeAt - start;
    if (start == changeAt && firstAfter > 0) n = firstAfter;
    if (start == changeAt && send == Send::InZeroFrameBlock) {
      // What the processor does with a zero-frame block: the kernel host
      // stores the changes, then they are queued once more.
      push(e, kChange, 0);
      e.processBlock(nullptr, 0, nullptr, 0, 0);
      push(e, kChange, 0);
    }
    if (start == changeAt && send == Send::AtNextBlockStart) push(e, kChange, 0);
    const double phase = static_cast<double>(b) * 0.37;
    e.pushParamNormalized(3, 0.2 + 0.6 * (phase - std::floor(phase)), n / 2);
    e.pushParamNormalized(8, 0.35 + 0.3 * std::sin(phase), n - 1);
    const float* ins[2] = {in.left.data() + start, in.right.data() + start};
    float* outs[2] = {out.left.data() + start, out.right.data() + start};
    e.processBlock(ins, 2, outs, 2, n);
    EXPECT_FALSE(e.lastBlockDidFail()) << "block at " << start;
    if (start == changeAt && landsOnChunkStart) {
      // The change is still queued and its kernel frame is where the next
      // block's first chunk begins.
      const uint64_t kernelFrame = (static_cast<uint64_t>(changeAt) * 48000 + static_cast<uint64_t>(rate) / 2) /
                                   static_cast<uint64_t>(rate);
      EXPECT_EQ(e.adapterKernelFramesRendered(), kernelFrame);
      EXPECT_GT(e.queuedEventCount(), 0);
    }
    start += n;
  }
  return out;
}

long firstStereoDifference(const Stereo& a, const Stereo& b) {
  for (size_t i = 0; i < a.left.size(); ++i) {
    if (a.left[i] != b.left[i] || a.right[i] != b.right[i]) return static_cast<long>(i);
  }
  return -1;
}

struct Case {
  double rate;
  int changeAt;    // host frame of the block boundary that gets the change
  int firstAfter;  // frames of the block that starts there (0: the usual sizes)
  bool landsOnChunkStart;  // the kernel frame of the change begins a later block's first chunk
  const char* what;
};

}  // namespace

TEST(ZeroFrameChanges, SoundLikeTheSameChangesAtTheNextBlocksStart) {
  const Case cases[] = {
      {48000.0, 1024, 0, false, "kernel rate, at a chunk boundary"},
      {48000.0, 3001, 0, false, "kernel rate, inside a chunk"},
      {44100.0, 0, 0, false, "before the first frame"},
      {44100.0, 1000, 0, false, "early in the stream"},
      {44100.0, 7777, 0, false, "inside a block"},
      {44100.0, 7777, 1, false, "followed by a one-frame block"},
      {44100.0, 4000, 16, true, "the next block renders the kernel up to the change's frame exactly"},
      {96000.0, 9600, 0, false, "inside a block"},
      {96000.0, 5000, 3, false, "followed by a block too short to reach the change"},
      {22050.0, 5000, 0, false, "inside a block"},
      {22050.0, 2222, 512, false, "followed by a full block"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, change at " << c.changeAt << ": " << c.what);
    const int total = static_cast<int>(c.rate * 0.4);
    const Stereo zero = renderAroundChange(c.rate, total, c.changeAt, c.firstAfter, c.landsOnChunkStart,
                                           Send::InZeroFrameBlock);
    const Stereo next = renderAroundChange(c.rate, total, c.changeAt, c.firstAfter, c.landsOnChunkStart,
                                           Send::AtNextBlockStart);
    const Stereo none = renderAroundChange(c.rate, total, c.changeAt, c.firstAfter, c.landsOnChunkStart,
                                           Send::Never);
    EXPECT_EQ(firstStereoDifference(zero, next), -1);
    EXPECT_NE(firstStereoDifference(zero, none), -1);  // the change is heard at all
  }
}
