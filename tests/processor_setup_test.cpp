// The processor's buses, arrangements, sample sizes, processing setup and
// reported latency, through the host interfaces.
#include <limits>

#include "bundle_host.h"
#include "pluginterfaces/vst/vstspeaker.h"

namespace plimb::bundletest {
namespace {

using Vst::SpeakerArrangement;
namespace Arr = Vst::SpeakerArr;

// Reads up to the terminating zero, so the string must have one. A unit of 128 or more becomes
// '?', so a name with an unexpected character fails the comparison instead of being cut down to
// some other char.
std::string utf16ToAscii(const char16* s) {
  std::string out;
  for (; *s != 0; ++s) out.push_back(*s < 128 ? static_cast<char>(*s) : '?');
  return out;
}

// The rate 0.0 asks makeProcessor for a processor without a processing setup; the buses must
// already be there in that state.
TEST(Buses, OneStereoInputOneStereoOutputNoEventBuses) {
  auto p = makeProcessor(0.0);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->busCount(Vst::kAudio, Vst::kInput), 1);
  EXPECT_EQ(p->busCount(Vst::kAudio, Vst::kOutput), 1);
  EXPECT_EQ(p->busCount(Vst::kEvent, Vst::kInput), 0);
  EXPECT_EQ(p->busCount(Vst::kEvent, Vst::kOutput), 0);

  struct Case {
    Vst::BusDirection dir;
    const char* name;
  };
  for (Case c : {Case{Vst::kInput, "Stereo In"}, Case{Vst::kOutput, "Stereo Out"}}) {
    Vst::BusInfo info{};
    ASSERT_EQ(p->busInfo(Vst::kAudio, c.dir, 0, info), kResultOk);
    EXPECT_EQ(utf16ToAscii(info.name), c.name);
    EXPECT_EQ(info.channelCount, 2);
    EXPECT_EQ(info.busType, Vst::kMain);
    EXPECT_EQ(info.flags, static_cast<uint32>(Vst::BusInfo::kDefaultActive));
    EXPECT_EQ(info.mediaType, Vst::kAudio);
    EXPECT_EQ(info.direction, c.dir);
    // Zero is not a stereo arrangement, so a call that answers kResultOk without writing the
    // result still fails the next check.
    SpeakerArrangement arr = 0;
    ASSERT_EQ(p->busArrangement(c.dir, 0, arr), kResultOk);
    EXPECT_EQ(arr, Arr::kStereo);
    // No second bus of either kind.
    EXPECT_NE(p->busInfo(Vst::kAudio, c.dir, 1, info), kResultOk);
    // Event buses are asked for at index 0, not 1, because their count is zero and even the first
    // must be refused.
    EXPECT_NE(p->busInfo(Vst::kEvent, c.dir, 0, info), kResultOk);
    EXPECT_NE(p->busArrangement(c.dir, 1, arr), kResultOk);
  }
}

// One processor goes through all the cases in turn. After each request the arrangement and channel
// count are read back, so a refusal that had stored part of its request would show up.
TEST(Buses, OnlyStereoToStereoIsAcceptedAndRefusalsChangeNothing) {
  auto p = makeProcessor(0.0);
  ASSERT_TRUE(p);
  struct Case {
    const char* what;
    std::vector<SpeakerArrangement> ins, outs;
    tresult want;
  };
  const Case cases[] = {
      {"stereo/stereo", {Arr::kStereo}, {Arr::kStereo}, kResultOk},
      {"mono in", {Arr::kMono}, {Arr::kStereo}, kResultFalse},
      {"mono out", {Arr::kStereo}, {Arr::kMono}, kResultFalse},
      {"mono/mono", {Arr::kMono}, {Arr::kMono}, kResultFalse},
      {"two outputs", {Arr::kStereo}, {Arr::kStereo, Arr::kStereo}, kResultFalse},
      {"two inputs", {Arr::kStereo, Arr::kStereo}, {Arr::kStereo}, kResultFalse},
      {"no input", {}, {Arr::kStereo}, kResultFalse},
      {"no output", {Arr::kStereo}, {}, kResultFalse},
      {"nothing", {}, {}, kResultFalse},
      {"5.1 out", {Arr::kStereo}, {Arr::k51}, kResultFalse},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(p->setBusArrangements(c.ins, c.outs), c.want) << c.what;
    for (Vst::BusDirection dir : {Vst::kInput, Vst::kOutput}) {
      SpeakerArrangement arr = 0;
      ASSERT_EQ(p->busArrangement(dir, 0, arr), kResultOk) << c.what;
      EXPECT_EQ(arr, Arr::kStereo) << c.what;
      Vst::BusInfo info{};
      ASSERT_EQ(p->busInfo(Vst::kAudio, dir, 0, info), kResultOk);
      EXPECT_EQ(info.channelCount, 2) << c.what;
    }
  }
  // Counts that disagree with the arrays are refused without reading them.
  SpeakerArrangement stereo = Arr::kStereo;
  // These go to the raw interface because a vector cannot express a count of one with a null
  // array, or a negative count.
  EXPECT_EQ(p->audio()->setBusArrangements(nullptr, 1, &stereo, 1), kResultFalse);
  EXPECT_EQ(p->audio()->setBusArrangements(&stereo, 1, nullptr, 1), kResultFalse);
  EXPECT_EQ(p->audio()->setBusArrangements(&stereo, -1, &stereo, 1), kResultFalse);
}

TEST(SampleSize, OnlyThirtyTwoBitSamples) {
  auto p = makeProcessor(0.0);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->canProcessSampleSize(Vst::kSample32), kResultTrue);
  EXPECT_EQ(p->canProcessSampleSize(Vst::kSample64), kResultFalse);
  EXPECT_EQ(p->canProcessSampleSize(7), kResultFalse);
  EXPECT_EQ(p->canProcessSampleSize(-1), kResultFalse);
  // A refused setup must not block a later one: the same processor takes the 32-bit setup right
  // after.
  EXPECT_EQ(p->setup(48000.0, 512, Vst::kSample64), kResultFalse);
  EXPECT_EQ(p->setup(48000.0, 512, Vst::kSample32), kResultOk);
}

// Both processors render the same input, and only probe has seen the refused block first. If that
// block had queued its gain change, probe's output would differ from reference's.
TEST(SampleSize, SixtyFourBitBlockIsRefusedAndQueuesNothing) {
  // A 64-bit block carrying a parameter change, then a 32-bit block without
  // one: the change must not show up in the second block.
  auto probe = makeProcessor();
  auto reference = makeProcessor();
  ASSERT_TRUE(probe && reference);
  Planar in = testSignal(512, 48000.0);

  std::vector<double> d0(512, 0.25), d1(512, 0.25);
  double* dch[2] = {d0.data(), d1.data()};
  Vst::AudioBusBuffers inBus{}, outBus{};
  inBus.numChannels = 2;
  // The 32-bit and 64-bit channel pointers share a union in the bus struct, so symbolicSampleSize
  // below is what tells the processor which one to read.
  inBus.channelBuffers64 = dch;
  std::vector<double> o0(512, 7.0), o1(512, 7.0);
  double* och[2] = {o0.data(), o1.data()};
  outBus.numChannels = 2;
  outBus.channelBuffers64 = och;
  ParameterChanges pc;
  pc.add(8, 0, 0.0);  // output gain all the way down
  Vst::ProcessData data{};
  data.symbolicSampleSize = Vst::kSample64;
  data.numSamples = 512;
  data.numInputs = 1;
  data.numOutputs = 1;
  data.inputs = &inBus;
  data.outputs = &outBus;
  data.inputParameterChanges = &pc;
  EXPECT_EQ(probe->process(data), kResultFalse);
  // The 7.0 differs both from the 0.25 input and from zero, so copying the input or clearing the
  // buffer would be noticed.
  EXPECT_EQ(o0[0], 7.0);  // not written

  Planar a(2), b(2);
  EXPECT_EQ(probe->processBlock(in, a, 512), kResultOk);
  EXPECT_EQ(reference->processBlock(in, b, 512), kResultOk);
  EXPECT_EQ(firstDifference(a, b), -1);

  // The same change in a 32-bit block is heard.
  auto control = makeProcessor();
  ASSERT_TRUE(control);
  Planar c(2);
  // Guards the equality above: if parameter 8 had no audible effect, that check would pass even
  // with the change wrongly kept.
  EXPECT_EQ(control->processBlock(in, c, 512, &pc), kResultOk);
  EXPECT_NE(firstDifference(c, b), -1);
}

// The latency is an exact count of samples, so a change to the adapter's delay means updating the
// table.
struct RateCase {
  double rate;
  uint32 latency;
};

// Every rate other than 48000 Hz runs behind the sample-rate adapter, whose
// latency is reported.
const RateCase kRates[] = {{22050.0, 26},  {44100.0, 35},  {48000.0, 0},     {88200.0, 53},
                           {96000.0, 56},  {192000.0, 96}, {1234.5678, 17},  {1234567.8, 531}};

TEST(Setup, LatencyAtEveryRateAfterSetupAndActivation) {
  for (const RateCase& c : kRates) {
    auto p = makeProcessor(0.0);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->latency(), 0u) << "before any setup";
    ASSERT_EQ(p->setup(c.rate, 1024), kResultOk) << c.rate;
    EXPECT_EQ(p->latency(), c.latency) << c.rate;
    ASSERT_EQ(p->setActive(true), kResultOk) << c.rate;
    // Activation runs the setup again, and this must give the same latency as the explicit setup
    // did.
    EXPECT_EQ(p->latency(), c.latency) << c.rate;
    EXPECT_EQ(p->tail(), 0u);
    ASSERT_EQ(p->setActive(false), kResultOk);
    EXPECT_EQ(p->latency(), c.latency) << "deactivation runs no setup";
  }
}

// The processor arrives active, so it is deactivated before the new setups, as the host interface
// demands. The latency goes 35, 0, 56 with no activation in between; the 0 shows that nothing of
// the adapter's delay is left over.
TEST(Setup, LatencyFollowsTheLastSetup) {
  auto p = makeProcessor(44100.0);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->latency(), 35u);
  ASSERT_EQ(p->setActive(false), kResultOk);
  ASSERT_EQ(p->setup(48000.0, 256), kResultOk);
  EXPECT_EQ(p->latency(), 0u);
  ASSERT_EQ(p->setup(96000.0, 256), kResultOk);
  EXPECT_EQ(p->latency(), 56u);
}

TEST(Setup, RefusedFormatsAnswerFalseAndLeaveSilence) {
  struct Case {
    double rate;
    int32 maxBlock;
  };
  // Some rows sit just past a limit: 16385 is one more than the 16384 that the last test accepts.
  // In the final row the block size alone is fine, but 16384 frames at 100 Hz become 16384 * 480 =
  // 7864320 frames at 48000 Hz.
  const Case bad[] = {
      {0.0, 512},
      {-48000.0, 512},
      {std::numeric_limits<double>::quiet_NaN(), 512},
      {std::numeric_limits<double>::infinity(), 512},
      {4000000.5, 512},
      {48000.0, 0},
      {48000.0, -1},
      {48000.0, 16385},
      {100.0, 16384},  // the adapter would need too large a buffer
  };
  for (const Case& c : bad) {
    auto p = makeProcessor(0.0);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->setup(c.rate, c.maxBlock), kResultFalse) << c.rate << " / " << c.maxBlock;
    // Activation sets up with the same stored setup, and fails the same way.
    EXPECT_EQ(p->setActive(true), kResultFalse) << c.rate << " / " << c.maxBlock;
    Planar in = testSignal(64, 48000.0);
    // Filled with 5.0 so that the zeros checked below must have been written by the failed block.
    Planar out(2, std::vector<float>(64, 5.0f));
    uint64 silence = 0;
    EXPECT_EQ(p->processBlock(in, out, 64, nullptr, nullptr, &silence), kResultFalse);
    for (const auto& ch : out)
      for (float v : ch) ASSERT_EQ(v, 0.0f);
    // One bit per channel: 1 + 2 for the two outputs.
    EXPECT_EQ(silence, 3u);
    // A good setup afterwards works.
    EXPECT_EQ(p->setup(48000.0, 512), kResultOk);
    // Must follow the good setup, since activation reuses the stored one and would otherwise fail
    // again.
    EXPECT_EQ(p->setActive(true), kResultOk);
    EXPECT_EQ(p->processBlock(in, out, 64), kResultOk);
  }
}

TEST(Setup, BlockBeforeAnySetupIsSilentFailure) {
  auto p = makeProcessor(0.0);
  ASSERT_TRUE(p);
  Planar in = testSignal(300, 48000.0);
  // Three channels, one more than the stereo bus has, show that a failed block clears whatever the
  // host passed; the flags are then 1 + 2 + 4 = 7.
  Planar out(3, std::vector<float>(300, 1.0f));
  uint64 silence = 0;
  EXPECT_EQ(p->processBlock(in, out, 300, nullptr, nullptr, &silence), kResultFalse);
  for (const auto& ch : out)
    for (float v : ch) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(silence, 7u);
}

// Takes both ends of the accepted range, 1 and 16384, and renders one block of exactly the maximum
// size at each.
TEST(Setup, ExtremeBlockSizesAreAccepted) {
  for (int32 maxBlock : {1, 16384}) {
    auto p = makeProcessor(48000.0, maxBlock);
    ASSERT_TRUE(p);
    Planar in = testSignal(static_cast<size_t>(maxBlock), 48000.0);
    Planar out(2);
    EXPECT_EQ(p->processBlock(in, out, maxBlock), kResultOk) << maxBlock;
  }
}

}  // namespace
}  // namespace plimb::bundletest
