// The audio road through the host interfaces: every rate and block size,
// automation, zero-frame blocks, silence flags and malformed blocks.
#include <random>

#include "bundle_host.h"

namespace plimb::bundletest {
namespace {

constexpr int32 kParamCount = 9;

const double kAllRates[] = {22050.0, 44100.0, 48000.0, 88200.0, 96000.0, 192000.0, 1234.5678, 1234567.8};

// Frames of the latency plus some, so adapter-mode output has started.
size_t settle(double rate) { return static_cast<size_t>(rate * 20.0 / 48000.0) + 64; }

TEST(Process, EveryRateEveryBlockSizeUpToTheMaximum) {
  constexpr int32 kMax = 2048;
  // Zero-frame blocks mixed in, sizes around the 128-frame chunk, and the
  // maximum itself.
  const std::vector<int32> blocks = {0, 1, 2, 3, 127, 128, 129, 0, 255, 256, 300, 511, 512, 513, 1000,
                                     kMax, 7, kMax - 1};
  for (double rate : kAllRates) {
    auto p = makeProcessor(rate, kMax);
    ASSERT_TRUE(p);
    size_t frames = 0;
    for (int32 b : blocks) frames += static_cast<size_t>(b);
    frames *= 2;
    // A tone well below the rate's Nyquist frequency.
    Planar in = testSignal(frames, rate, std::min(220.0, rate / 20.0));
    RenderResult r = render(*p, in, blocks);
    EXPECT_EQ(r.failed, 0) << rate;
    EXPECT_TRUE(r.finite) << rate;
    EXPECT_LT(r.peak, 2.0) << rate;
    EXPECT_GT(energy(r.out, settle(rate)), 1.0) << rate << ": the signal came through";
  }
}

TEST(Process, CeilingBlockSizeAtTheCommonRates) {
  constexpr int32 kMax = 16384;
  for (double rate : {44100.0, 48000.0, 192000.0}) {
    auto p = makeProcessor(rate, kMax);
    ASSERT_TRUE(p);
    Planar in = testSignal(3 * kMax, rate);
    RenderResult r = render(*p, in, {kMax});
    EXPECT_EQ(r.failed, 0) << rate;
    EXPECT_TRUE(r.finite) << rate;
    EXPECT_GT(energy(r.out, settle(rate)), 1.0) << rate;
  }
}

TEST(Process, BlockLongerThanTheMaximumIsSilentFailureAndTheNextBlockWorks) {
  for (double rate : {48000.0}) {
    auto p = makeProcessor(rate, 256);
    ASSERT_TRUE(p);
    Planar in = testSignal(257, rate);
    Planar out(2, std::vector<float>(257, 3.0f));
    uint64 silence = 0;
    EXPECT_EQ(p->processBlock(in, out, 257, nullptr, nullptr, &silence), kResultFalse) << rate;
    for (const auto& ch : out)
      for (float v : ch) ASSERT_EQ(v, 0.0f) << rate;
    EXPECT_EQ(silence, 3u);
    Planar good = testSignal(256, rate);
    EXPECT_EQ(p->processBlock(good, out, 256), kResultOk) << rate;
  }
}

TEST(Process, OutputDoesNotDependOnHowTheHostCutsBlocks) {
  // The direct path is exact whatever the block sizes; so is the adapter,
  // whose buffers carry the stream across block edges.
  for (double rate : {48000.0, 44100.0, 96000.0}) {
    Planar in = testSignal(20000, rate);
    auto a = makeProcessor(rate, 1024);
    auto b = makeProcessor(rate, 1024);
    ASSERT_TRUE(a && b);
    RenderResult ra = render(*a, in, {512});
    RenderResult rb = render(*b, in, {1, 0, 1024, 37, 128, 0, 129, 700, 3});
    ASSERT_EQ(ra.failed + rb.failed, 0);
    EXPECT_EQ(firstDifference(ra.out, rb.out), -1) << rate;
  }
}

TEST(Process, AutomationIsSampleAccurateOnEveryParameter) {
  // A change at offset k of a block sounds exactly like the same change at
  // offset 0 of a block that starts at k.
  constexpr int32 kAt = 200;
  const double values[kParamCount] = {0.9, 0.1, 0.95, 1.0, 0.8, 0.05, 1.0, 0.2, 0.15};
  Planar in = testSignal(4096, 48000.0);
  auto plain = makeProcessor();
  ASSERT_TRUE(plain);
  RenderResult untouched = render(*plain, in, {512});
  for (int32 id = 0; id < kParamCount; ++id) {
    auto a = makeProcessor(48000.0, 1024);
    auto b = makeProcessor(48000.0, 1024);
    ASSERT_TRUE(a && b);
    const size_t at = 1024 + kAt;
    RenderResult ra = render(*a, in, {512}, [&](size_t start, int32, ParameterChanges& pc) {
      if (start == 1024) pc.add(static_cast<Vst::ParamID>(id), kAt, values[id]);
    });
    RenderResult rb = render(*b, in, {1024, kAt, 512 - kAt, 512},
                             [&](size_t start, int32, ParameterChanges& pc) {
                               if (start == at) pc.add(static_cast<Vst::ParamID>(id), 0, values[id]);
                             });
    ASSERT_EQ(ra.failed + rb.failed, 0) << id;
    EXPECT_EQ(firstDifference(ra.out, rb.out), -1) << "parameter " << id;
    // The change is heard from its sample on, not before.
    long diff = firstDifference(ra.out, untouched.out);
    EXPECT_GE(diff, static_cast<long>(at)) << "parameter " << id;
    EXPECT_NE(diff, -1) << "parameter " << id << " changed nothing";
  }
}

TEST(Process, ManyPointsPerBlockOnEveryParameterAtEveryRate) {
  // Ramps on all nine parameters with dozens of points per block (far more
  // than the kernel takes per chunk), also out-of-range offsets and values.
  for (double rate : {48000.0, 44100.0, 1234567.8}) {
    auto p = makeProcessor(rate, 512);
    ASSERT_TRUE(p);
    Planar in = testSignal(512 * 12, rate);
    std::mt19937 rng(7);
    RenderResult r = render(*p, in, {512, 100, 0, 512}, [&](size_t, int32 frames, ParameterChanges& pc) {
      for (int32 id = 0; id < kParamCount; ++id) {
        for (int32 k = 0; k < 40; ++k) {
          int32 off = frames > 0 ? static_cast<int32>(rng() % static_cast<uint32>(frames)) : 0;
          pc.add(static_cast<Vst::ParamID>(id), off, static_cast<double>(rng() % 1000) / 999.0);
        }
      }
      pc.add(3, -5, 0.7);
      pc.add(3, frames + 10, 0.7);
      pc.add(4, 0, -1.0);
      pc.add(5, 0, 2.0);
    });
    EXPECT_EQ(r.failed, 0) << rate;
    EXPECT_TRUE(r.finite) << rate;
    EXPECT_LT(r.peak, 4.0) << rate;
  }
}

TEST(Process, EventQueueOverflowDropsPointsWithoutFailing) {
  auto p = makeProcessor();
  ASSERT_TRUE(p);
  Planar in = testSignal(2048, 48000.0);
  RenderResult r = render(*p, in, {512}, [&](size_t, int32 frames, ParameterChanges& pc) {
    for (int32 id = 0; id < kParamCount; ++id)
      for (int32 k = 0; k < 300; ++k) pc.add(static_cast<Vst::ParamID>(id), k % frames, 0.5 + 0.001 * k);
  });
  EXPECT_EQ(r.failed, 0);
  EXPECT_TRUE(r.finite);
}

TEST(Process, NonFiniteAndUnknownParameterChangesAreHarmless) {
  Planar in = testSignal(2048, 48000.0);
  auto reference = makeProcessor();
  ASSERT_TRUE(reference);
  RenderResult untouched = render(*reference, in, {256});

  // Ids past the nine parameters are ignored outright.
  auto p = makeProcessor();
  ASSERT_TRUE(p);
  RenderResult r = render(*p, in, {256}, [](size_t, int32, ParameterChanges& pc) {
    for (Vst::ParamID id : {9u, 100u, 0x7FFFFFFFu, 0xFFFFFFFFu}) pc.add(id, 0, 0.0);
  });
  EXPECT_EQ(r.failed, 0);
  EXPECT_EQ(firstDifference(r.out, untouched.out), -1);

  // A NaN or infinite value never reaches the audio.
  auto q = makeProcessor();
  ASSERT_TRUE(q);
  RenderResult rn = render(*q, in, {256}, [](size_t start, int32, ParameterChanges& pc) {
    if (start == 0) {
      pc.add(0, 0, std::numeric_limits<double>::quiet_NaN());
      pc.add(8, 10, std::numeric_limits<double>::infinity());
    }
  });
  EXPECT_EQ(rn.failed, 0);
  EXPECT_TRUE(rn.finite);
  EXPECT_GT(energy(rn.out), 1.0);
}

TEST(Process, ZeroFrameBlockChangesReachTheNextBlock) {
  // A: the changes arrive in a zero-frame block after the first 512 frames.
  // B: the same changes come with the block that starts there.
  // C: no changes. A must sound exactly like B, and not like C, at the
  // kernel's own rate and behind the sample-rate adapter.
  for (double rate : {48000.0, 44100.0}) {
    SCOPED_TRACE(rate);
    Planar in = testSignal(2048, rate);
    Planar head{{in[0].begin(), in[0].begin() + 512}, {in[1].begin(), in[1].begin() + 512}};
    Planar rest{{in[0].begin() + 512, in[0].end()}, {in[1].begin() + 512, in[1].end()}};
    auto addChanges = [](ParameterChanges& pc) {
      pc.add(8, 0, 0.1);
      pc.add(2, 0, 1.0);
    };
    auto a = makeProcessor(rate, 512);
    auto b = makeProcessor(rate, 512);
    auto c = makeProcessor(rate, 512);
    ASSERT_TRUE(a && b && c);
    for (Processor* p : {a.get(), b.get(), c.get()}) ASSERT_EQ(render(*p, head, {512}).failed, 0);

    ParameterChanges pc;
    addChanges(pc);
    Planar empty(2, std::vector<float>());
    EXPECT_EQ(a->processBlock(empty, empty, 0, &pc), kResultOk);
    RenderResult ra = render(*a, rest, {512});
    RenderResult rb = render(*b, rest, {512}, [&](size_t start, int32, ParameterChanges& changes) {
      if (start == 0) addChanges(changes);
    });
    RenderResult rc = render(*c, rest, {512});
    EXPECT_EQ(ra.failed + rb.failed + rc.failed, 0);
    EXPECT_EQ(firstDifference(ra.out, rb.out), -1);
    EXPECT_NE(firstDifference(ra.out, rc.out), -1);
  }
}

// The tape's own noise floor keeps a rendered channel from ever being
// exactly zero, so all-zero channels come from failed blocks and from
// channels the host left without a buffer.
Vst::ProcessData blockOf(int32 n, Vst::AudioBusBuffers* in, Vst::AudioBusBuffers* out) {
  Vst::ProcessData data{};
  data.symbolicSampleSize = Vst::kSample32;
  data.numSamples = n;
  data.numInputs = in != nullptr ? 1 : 0;
  data.inputs = in;
  data.numOutputs = 1;
  data.outputs = out;
  return data;
}

TEST(Process, SilenceFlagsMarkAllZeroChannels) {
  auto p = makeProcessor(48000.0, 512);
  ASSERT_TRUE(p);
  const int32 n = 256;
  Planar stereo = testSignal(n, 48000.0);
  std::vector<float*> inPtrs = {stereo[0].data(), stereo[1].data()};
  Vst::AudioBusBuffers inBus{};
  inBus.numChannels = 2;
  inBus.channelBuffers32 = inPtrs.data();

  // Rendered channels are never flagged, a channel without a buffer always;
  // stale flags from the host are cleared.
  std::vector<std::vector<float>> store(64, std::vector<float>(n, 5.0f));
  struct Case {
    const char* what;
    std::vector<int> present;  // 1: the channel has a buffer
    uint64 want;
  };
  const Case cases[] = {
      {"stereo", {1, 1}, 0},
      {"left missing", {0, 1}, 1},
      {"right missing", {1, 0}, 2},
      {"three, middle missing", {1, 0, 1}, 2},
  };
  for (const Case& c : cases) {
    std::vector<float*> ptrs;
    for (size_t i = 0; i < c.present.size(); ++i) ptrs.push_back(c.present[i] ? store[i].data() : nullptr);
    Vst::AudioBusBuffers outBus{};
    outBus.numChannels = static_cast<int32>(ptrs.size());
    outBus.channelBuffers32 = ptrs.data();
    outBus.silenceFlags = ~uint64(0);
    Vst::ProcessData data = blockOf(n, &inBus, &outBus);
    EXPECT_EQ(p->process(data), kResultOk) << c.what;
    EXPECT_EQ(outBus.silenceFlags, c.want) << c.what;
  }

  // 64 channels without buffers: only the first 63 have a flag.
  std::vector<float*> none(64, nullptr);
  Vst::AudioBusBuffers wide{};
  wide.numChannels = 64;
  wide.channelBuffers32 = none.data();
  Vst::ProcessData data = blockOf(n, &inBus, &wide);
  EXPECT_EQ(p->process(data), kResultOk);
  EXPECT_EQ(wide.silenceFlags, (uint64(1) << 63) - 1);

  // A failed block is silent on every channel.
  Planar out(2);
  uint64 flags = 0;
  EXPECT_EQ(p->processBlock(testSignal(513, 48000.0), out, 513, nullptr, nullptr, &flags), kResultFalse);
  EXPECT_EQ(flags, 3u);
}

TEST(Process, ChannelLayoutsAHostMayPass) {
  const int32 n = 200;
  // One input channel: at the kernel's rate it feeds both kernel inputs;
  // behind the adapter it feeds the first and the second hears silence.
  for (double rate : {48000.0, 44100.0}) {
    Planar stereo = testSignal(4 * n, rate);
    Planar mono{stereo[0]};
    Planar twin{stereo[0], rate == 48000.0 ? stereo[0] : std::vector<float>(stereo[0].size(), 0.0f)};
    auto a = makeProcessor(rate);
    auto b = makeProcessor(rate);
    ASSERT_TRUE(a && b);
    RenderResult ra = render(*a, mono, {n});
    RenderResult rb = render(*b, twin, {n});
    EXPECT_EQ(ra.failed + rb.failed, 0);
    EXPECT_EQ(firstDifference(ra.out, rb.out), -1) << rate;
  }

  auto p = makeProcessor();
  ASSERT_TRUE(p);
  Planar stereo = testSignal(n, 48000.0);
  // Three outputs: the third repeats the first channel.
  Planar three(3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(p->processBlock(stereo, three, n), kResultOk);
  EXPECT_EQ(firstDifference({three[0]}, {three[2]}), -1);
  EXPECT_NE(firstDifference({three[0]}, {three[1]}), -1);

  // No input bus at all: rendered from silence, leaving only the tape's
  // noise floor.
  Planar none, out(2);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(p->processBlock(none, out, n), kResultOk);
  for (const auto& ch : out)
    for (float v : ch) ASSERT_LT(std::fabs(v), 1e-4f);
}

TEST(Process, BlocksWithoutUsableOutputsAreRefused) {
  auto p = makeProcessor();
  ASSERT_TRUE(p);
  const int32 n = 64;
  Planar stereo = testSignal(n, 48000.0);
  std::vector<float*> inPtrs = {stereo[0].data(), stereo[1].data()};
  Vst::AudioBusBuffers inBus{};
  inBus.numChannels = 2;
  inBus.channelBuffers32 = inPtrs.data();

  Vst::AudioBusBuffers noChannels{};
  noChannels.numChannels = 0;
  std::vector<float> l(n);
  float* lp[1] = {l.data()};
  Vst::AudioBusBuffers nullArray{};
  nullArray.numChannels = 2;
  nullArray.channelBuffers32 = nullptr;
  Vst::AudioBusBuffers oneChannel{};
  oneChannel.numChannels = 1;
  oneChannel.channelBuffers32 = lp;

  struct Case {
    const char* what;
    int32 numOutputs;
    Vst::AudioBusBuffers* outputs;
    tresult want;
  };
  const Case cases[] = {
      {"no output bus", 0, nullptr, kResultFalse},
      {"count without array", 1, nullptr, kResultFalse},
      {"bus without channels", 1, &noChannels, kResultFalse},
      {"bus with a null channel array", 1, &nullArray, kResultFalse},
      {"one output channel", 1, &oneChannel, kResultOk},
  };
  for (const Case& c : cases) {
    Vst::ProcessData data{};
    data.symbolicSampleSize = Vst::kSample32;
    data.numSamples = n;
    data.numInputs = 1;
    data.inputs = &inBus;
    data.numOutputs = c.numOutputs;
    data.outputs = c.outputs;
    EXPECT_EQ(p->process(data), c.want) << c.what;
  }
  // Inputs announced but not given are read as silence.
  Vst::ProcessData data{};
  data.symbolicSampleSize = Vst::kSample32;
  data.numSamples = n;
  data.numInputs = 1;
  data.inputs = nullptr;
  data.numOutputs = 1;
  data.outputs = &oneChannel;
  EXPECT_EQ(p->process(data), kResultOk);
}

TEST(Process, NoteEventsChangeNothing) {
  Planar in = testSignal(1024, 48000.0);
  auto a = makeProcessor();
  ASSERT_TRUE(a);
  RenderResult ra = render(*a, in, {256});
  // The same signal with notes in every block: on, off, a zero-velocity on
  // from a negative bus index, and an event type the processor ignores. The
  // kernel refuses notes; the blocks still succeed.
  auto c = makeProcessor();
  ASSERT_TRUE(c);
  EventList events;
  Vst::Event on{};
  on.type = Vst::Event::kNoteOnEvent;
  on.sampleOffset = 10;
  on.noteOn.pitch = 60;
  on.noteOn.velocity = 0.8f;
  Vst::Event off = on;
  off.type = Vst::Event::kNoteOffEvent;
  off.sampleOffset = 100;
  off.noteOff.pitch = 60;
  Vst::Event silentOn = on;
  silentOn.noteOn.velocity = 0.0f;
  silentOn.busIndex = -3;
  Vst::Event other{};
  other.type = Vst::Event::kPolyPressureEvent;
  for (Vst::Event* e : {&on, &off, &silentOn, &other}) events.addEvent(*e);
  Planar out(2), seg(2);
  Planar got(2, std::vector<float>());
  for (size_t pos = 0; pos < 1024; pos += 256) {
    for (int ch = 0; ch < 2; ++ch)
      seg[ch].assign(in[ch].begin() + static_cast<ptrdiff_t>(pos),
                     in[ch].begin() + static_cast<ptrdiff_t>(pos + 256));
    EXPECT_EQ(c->processBlock(seg, out, 256, nullptr, &events), kResultOk);
    for (int ch = 0; ch < 2; ++ch) got[ch].insert(got[ch].end(), out[ch].begin(), out[ch].end());
  }
  EXPECT_EQ(firstDifference(got, ra.out), -1);
}

}  // namespace
}  // namespace plimb::bundletest
