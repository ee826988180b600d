// The processor module: coefficients, configuration check, parameter slots,
// the rendering of runs and the reset.
#include "tv_plimb_processor.h"

#include <gtest/gtest.h>

#include <complex>
#include <cstring>
#include <limits>
#include <string>

#include "tvpr_plimb.h"
#include "tvr_exc.h"

namespace {

// The same ratio recook derives from the sample rate, worked out here separately so that expected
// values do not depend on the code under test.
constexpr double kO = 48000.0 / 44100.0;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Each test starts with an unprepared state at the default parameters. The helpers retain the
// state before a call because the call consumes a reference, leaving the fixture's own one for
// TearDown.
class ProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tvpr_plimb_runtime_init();  // loads every module
    state_ = tv_createState();
    ASSERT_NE(state_, nullptr);
  }
  void TearDown() override {
    tv_kernel_state_release(state_);
    // Catches an exception that a test left pending, which would otherwise leak into the next
    // test.
    EXPECT_EQ(tvr_exc_pending(), 0);
  }

  bool prepare(double in, double frames, double out, double rate) {
    return tv_prepare(tv_kernel_state_retain(state_), tv_prepare_info_new(in, frames, out, rate)) != 0;
  }
  // The new string is handed over to the call, so there is nothing to release here.
  bool set(const std::string& path, double value) {
    return tv_setParameter(tv_kernel_state_retain(state_), tvr_str_new(path.data(), path.size()),
                           value) != 0;
  }
  const CookedCoefficients& cooked() const { return *state_->cooked; }
  // Goes through the state each time because prepare replaces the node; a pointer kept across a
  // prepare would refer to the released one.
  const float* slew() const { return static_cast<const float*>(state_->node->slew->data); }

  KernelState* state_ = nullptr;
};

TEST_F(ProcessorTest, CoefficientsAtTheDefaults) {
  const CookedCoefficients& c = cooked();
  struct Row {
    const char* name;
    double actual, expected;
  };
  // With each parameter at 0.5 the values follow by hand: 0.5 / kO is 0.459375, the flutter depth
  // is 50 * kO / 64, the flutter rate 0.125 * 0.02 / kO, and the shape coefficient 0.691 / kO.
  const Row rows[] = {
      {"biasActive", c.biasActive, 0},
      {"deEmphasisAmount", c.deEmphasisAmount, -1},
      {"deEmphasisCoef", c.deEmphasisCoef, 0.459375},
      {"preEmphasisAmount", c.preEmphasisAmount, 1},
      {"preEmphasisCoef", c.preEmphasisCoef, 0.459375},
      {"flutterDepth", c.flutterDepth, 0.8503401360544218},
      {"flutterRate", c.flutterRate, 0.002296875},
      {"bumpDrive", c.bumpDrive, 0.0459375},
      {"bumpMix", c.bumpMix, 0.25},
      {"inputGain", c.inputGain, 1},
      {"shapeCoef", c.shapeCoef, 0.63485625},
      {"outputGain", c.outputGain, 1},
      {"clipSpacing", c.clipSpacing, 1},
      {"lowCutCoef", c.lowCutCoef, 0.008 / kO},
      {"underbias", c.underbias, 0},
  };
  for (const Row& r : rows) EXPECT_DOUBLE_EQ(r.actual, r.expected) << r.name;

  // M = 1: the last stage's limit is 1 / O and each earlier stage's is GOLDEN
  // times wider; the stage memories are left alone.
  EXPECT_EQ(slew()[26], static_cast<float>(1 / kO));
  // Multiplies in the same order and precision as recook and rounds to float only when comparing,
  // which is why exact equality can be asked for.
  double v = 1 / kO;
  for (int k = 7; k >= 0; --k) {
    v *= 1.618033988749895;
    EXPECT_EQ(slew()[3 * k + 2], static_cast<float>(v)) << "stage " << k;
    EXPECT_EQ(slew()[3 * k], 0.0f);
    EXPECT_EQ(slew()[3 * k + 1], 0.0f);
  }
}

TEST_F(ProcessorTest, CoefficientsAtTheEdges) {
  struct Case {
    const char* path;
    double value;
    double CookedCoefficients::*field;
    double expected;
  };
  // The cases share one state and leave their settings behind. That does no harm because each
  // listed field depends on a single parameter. For bias 0.25, L is -0.5, its fourth power 0.0625,
  // and a quarter of that over kO is 0.01435546875. The 1.22e-16 is the sine of pi as a double,
  // which is not exactly zero.
  const Case cases[] = {
      {"plimb.flutter", 1, &CookedCoefficients::flutterDepth, 54.421768707483},
      {"plimb.flutter", 0, &CookedCoefficients::flutterDepth, 0},
      {"plimb.bias", 0.5, &CookedCoefficients::biasActive, 0},
      {"plimb.bias", 0.501, &CookedCoefficients::biasActive, 1},
      {"plimb.bias", 0.6, &CookedCoefficients::biasActive, 1},
      {"plimb.bias", 0.6, &CookedCoefficients::underbias, 0},
      {"plimb.bias", 0.25, &CookedCoefficients::underbias, 0.01435546875},
      {"plimb.bias", 0, &CookedCoefficients::underbias, 0.25 / kO},
      {"plimb.headBump", 0, &CookedCoefficients::bumpMix, 0},
      {"plimb.headBump", 0, &CookedCoefficients::lowCutCoef, 0},
      {"plimb.headBump", 1, &CookedCoefficients::bumpMix, 0.5},
      {"plimb.headBump", 1, &CookedCoefficients::lowCutCoef, 1.2246467991473532e-16 * 0.008 / kO},
      {"plimb.tilt", 0, &CookedCoefficients::deEmphasisAmount, -1},  // max(-1, -2)
      {"plimb.tilt", 1, &CookedCoefficients::deEmphasisAmount, 0},
      {"plimb.tilt", 1, &CookedCoefficients::preEmphasisAmount, 2},
      {"plimb.input", 1, &CookedCoefficients::inputGain, 4},
      {"plimb.output", 0, &CookedCoefficients::outputGain, 0},
      {"plimb.flutterSpeed", 1, &CookedCoefficients::flutterRate, 0.02 / kO},
      {"plimb.shape", 1, &CookedCoefficients::shapeCoef, 1 / kO},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(set(c.path, c.value));
    EXPECT_DOUBLE_EQ(cooked().*c.field, c.expected) << c.path << " = " << c.value;
  }
  // headBump 1 leaves a tiny positive low-cut coefficient: the tracker stays on.
  ASSERT_TRUE(set("plimb.headBump", 1));
  // The value is about 9.0e-19, so the bounds show it to be positive yet negligible.
  EXPECT_GT(cooked().lowCutCoef, 0);
  EXPECT_LT(cooked().lowCutCoef, 1e-18);
}

TEST_F(ProcessorTest, BiasSlewLimits) {
  struct Case {
    double bias, M;
  };
  // M = pow(1 - L, 3) for L >= 0, 1 below; L = 2 bias - 1.
  const Case cases[] = {{0.6, 0.512}, {0.25, 1}, {0, 1}, {1, 0}, {0.75, 0.125}};
  for (const Case& c : cases) {
    ASSERT_TRUE(set("plimb.bias", c.bias));
    for (int k = 0; k < 9; ++k) {
      // Stage k is widened 8 - k times: stage 8 keeps M / kO and stage 0 gets eight factors. The
      // comparison allows a few float steps because 2 * 0.6 - 1 is not exactly 0.2 in binary, so
      // the cube differs slightly from 0.512.
      double expected = c.M / kO;
      for (int i = k; i < 8; ++i) expected *= 1.618033988749895;
      EXPECT_FLOAT_EQ(slew()[3 * k + 2], static_cast<float>(expected)) << c.bias << " stage " << k;
    }
  }
}

// Both head-bump band-passes have unity gain at their centre frequency, which
// runs from 25 Hz (headFrequency 0) to 200 Hz (1); the second sits at 15/16.
TEST_F(ProcessorTest, HeadBumpBandPassesPeakAtTheirCentre) {
  // Evaluates the transfer function on the unit circle at hz. The numerator skips the first-order
  // term because the filter has none, and the feedback terms carry a plus sign, so they are
  // subtracted when the filter runs.
  auto gain = [](double b0, double b2, double a1, double a2, double hz) {
    const std::complex<double> z1 = std::polar(1.0, -2 * 3.141592653589793 * hz / 48000);
    return std::abs((b0 + b2 * z1 * z1) / (1.0 + a1 * z1 + a2 * z1 * z1));
  };
  struct Case {
    double headFrequency, centre;
  };
  // The centre grows with the square of the parameter: 0.5 gives 0.25 * 175 + 25 = 68.75 Hz, not
  // the midpoint of the range.
  for (const Case& c : {Case{0, 25}, Case{1, 200}, Case{0.5, 68.75}}) {
    ASSERT_TRUE(set("plimb.headFrequency", c.headFrequency));
    const PlimbNode& n = *state_->node;
    EXPECT_EQ(n.bumpB2, -n.bumpB0);
    EXPECT_NEAR(gain(n.bumpB0, n.bumpB2, n.bumpA1, n.bumpA2, c.centre), 1, 1e-9) << c.centre;
    // Two octaves away on either side the gain of this shape is about 0.4, so 0.5 leaves a margin
    // while still proving that the peak is selective.
    EXPECT_LT(gain(n.bumpB0, n.bumpB2, n.bumpA1, n.bumpA2, c.centre * 4), 0.5);
    EXPECT_LT(gain(n.bumpB0, n.bumpB2, n.bumpA1, n.bumpA2, c.centre / 4), 0.5);
    EXPECT_NEAR(gain(n.bump2B0, n.bump2B2, n.bump2A1, n.bump2A2, c.centre * 0.9375), 1, 1e-9);
  }
}

TEST_F(ProcessorTest, SetParameterClampsIgnoresAndRefuses) {
  struct Case {
    const char* path;
    double value;
    bool accepted;
    double stored;  // tilt afterwards
  };
  // The rows depend on their order, since a refused or ignored value must leave the tilt of the
  // row before. Infinity is accepted but not clamped to 1, and paths match whole and
  // case-sensitively, so a trailing space is enough for a refusal.
  const Case cases[] = {
      {"plimb.tilt", 1.5, true, 1},       {"plimb.tilt", -0.25, true, 0},
      {"plimb.tilt", 0.3, true, 0.3},     {"plimb.tilt", kNaN, true, 0.3},
      {"plimb.tilt", kInf, true, 0.3},    {"plimb.tilt", -kInf, true, 0.3},
      {"plimb.Tilt", 0.9, false, 0.3},    {"tilt", 0.9, false, 0.3},
      {"plimb.tilt ", 0.9, false, 0.3},   {"", 0.9, false, 0.3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(set(c.path, c.value), c.accepted) << "'" << c.path << "' " << c.value;
    EXPECT_EQ(state_->tilt, c.stored) << "'" << c.path << "' " << c.value;
    EXPECT_DOUBLE_EQ(cooked().preEmphasisAmount, 2 * c.stored);  // recooked on change
  }
  // Every path reaches its own field.
  const struct {
    const char* path;
    double KernelState::*field;
  } fields[] = {
      {"plimb.input", &KernelState::input},       {"plimb.tilt", &KernelState::tilt},
      {"plimb.shape", &KernelState::shape},       {"plimb.flutter", &KernelState::flutter},
      {"plimb.flutterSpeed", &KernelState::flutterSpeed}, {"plimb.bias", &KernelState::bias},
      {"plimb.headBump", &KernelState::headBump}, {"plimb.headFrequency", &KernelState::headFrequency},
      {"plimb.output", &KernelState::output},
  };
  // The values run from 0.01 to 0.81 in steps of 0.1. They differ from each other and from the
  // default 0.5, so a path that wrote to another field would leave its own field with the wrong
  // value.
  double v = 0.01;
  for (const auto& f : fields) {
    ASSERT_TRUE(set(f.path, v));
    EXPECT_EQ(state_->*f.field, v) << f.path;
    v += 0.1;
  }
}

TEST_F(ProcessorTest, PrepareAcceptsOnlyTheOneConfiguration) {
  struct Case {
    double in, frames, out, rate;
    bool ok;
  };
  // The rate 48000.00390625 is the next 32-bit float above 48000, so even the smallest float
  // deviation has to be refused.
  const Case cases[] = {
      {2, 128, 2, 44100, false}, {2, 64, 2, 48000, false},   {1, 128, 2, 48000, false},
      {2, 128, 3, 48000, false}, {2, 128, 2, kNaN, false},   {2, 128, 2, kInf, false},
      {2, 128, 2, 48000.00390625, false},                    {2, 128, 2, 48000, true},
  };
  for (const Case& c : cases) {
    // A successful prepare before each row makes the flag 1, so a refusal is seen to clear it
    // rather than merely leave it at 0.
    ASSERT_TRUE(prepare(2, 128, 2, 48000));
    EXPECT_EQ(prepare(c.in, c.frames, c.out, c.rate), c.ok) << c.in << " " << c.frames << " " << c.rate;
    EXPECT_EQ(state_->prepared, c.ok ? 1 : 0);  // a refusal also unprepares
  }
}

TEST_F(ProcessorTest, PrepareStartsFromAFreshNodeAndDefaults) {
  ASSERT_TRUE(prepare(2, 128, 2, 48000));
  ASSERT_TRUE(set("plimb.tilt", 0.9));
  PlimbNode* before = state_->node;
  // Marks the old node with values a fresh one does not have. The next prepare releases that node,
  // so the pointer must not be used after it.
  before->outL = 0.3;
  before->noiseL = 17;
  ASSERT_TRUE(prepare(2, 128, 2, 48000));
  EXPECT_EQ(state_->tilt, 0.5);
  EXPECT_DOUBLE_EQ(cooked().preEmphasisAmount, 1);
  EXPECT_EQ(state_->node->outL, 0);
  EXPECT_EQ(state_->node->noiseL, TV_PLIMB_NOISE_SEED_L);
  EXPECT_EQ(state_->sampleRate, 48000);
}

struct Windows {
  tvr_bytes* in;
  tvr_bytes* out;
};

// The length counts floats over both channels, so a stride of 128 needs 256. The caller owns one
// reference to each window and releases both.
Windows make_windows(double length) {
  Windows w{tvr_bytes_new(TVR_BYTES_F32, length), tvr_bytes_new(TVR_BYTES_F32, length)};
  float* in = static_cast<float*>(w.in->data);
  float* out = static_cast<float*>(w.out->data);
  for (uint64_t i = 0; i < w.in->len; ++i) {
    in[i] = 0.25f;
    out[i] = 7.0f;  // sentinel: untouched frames keep it
  }
  return w;
}

TEST_F(ProcessorTest, ProcessChecksTheBlockRecord) {
  ASSERT_TRUE(prepare(2, 128, 2, 48000));
  struct Case {
    double stride, count, offset, inChannels, outChannels, window;
    bool ok;
  };
  // An empty run at offset 128 is valid because it ends exactly at the stride. A count of 129
  // fails on the frame limit although a stride of 256 has room for it, and a window of 255 is one
  // float short of two channels.
  const Case cases[] = {
      {128, 28, 100, 2, 2, 256, true},    {128, 29, 100, 2, 2, 256, false},
      {128, 0, 128, 2, 2, 256, true},     {128, 128, 0, 2, 2, 256, true},
      {256, 129, 0, 2, 2, 512, false},    {128, 8, 0.5, 2, 2, 256, false},
      {128, 2.5, 0, 2, 2, 256, false},    {128, 8, -1, 2, 2, 256, false},
      {0, 0, 0, 2, 2, 256, false},        {127.5, 8, 0, 2, 2, 256, false},
      {128, 8, 0, 1, 2, 256, false},      {128, 8, 0, 2, 1, 256, false},
      {128, 8, 0, 2, 2, 255, false},      {64, 64, 0, 2, 2, 128, true},
      {128, kNaN, 0, 2, 2, 256, false},
  };
  for (const Case& c : cases) {
    // The windows are retained for the block because tv_process releases the block and, with it,
    // the block's window references; the output is still read below.
    Windows w = make_windows(c.window);
    BlockView* b = tv_block_view_new(c.stride, c.count, c.offset, tvr_bytes_retain(w.in), c.inChannels,
                                     tvr_bytes_retain(w.out), c.outChannels);
    const bool ok = tv_process(tv_kernel_state_retain(state_), b) != 0;
    EXPECT_EQ(ok, c.ok) << c.stride << " " << c.count << " " << c.offset;
    // Exactly the frames of the run are written, on both channels.
    const float* out = static_cast<const float*>(w.out->data);
    for (uint64_t i = 0; i < w.out->len; ++i) {
      // Maps an element to its frame within its channel: with stride 128, element 228 is frame 100
      // of the second channel.
      const double f = static_cast<double>(i) < c.stride ? i : i - c.stride;
      const bool in_run = ok && f >= c.offset && f < c.offset + c.count;
      ASSERT_EQ(out[i] != 7.0f, in_run) << "element " << i;
    }
    tvr_bytes_release(w.in);
    tvr_bytes_release(w.out);
  }

  // Unprepared: refused, nothing rendered.
  KernelState* raw = tv_createState();
  Windows w = make_windows(256);
  BlockView* b = tv_block_view_new(128, 128, 0, tvr_bytes_retain(w.in), 2, tvr_bytes_retain(w.out), 2);
  // The state is passed without a retain, so this call takes its only reference and no release
  // follows.
  EXPECT_FALSE(tv_process(raw, b));
  EXPECT_EQ(static_cast<float*>(w.out->data)[0], 7.0f);
  tvr_bytes_release(w.in);
  tvr_bytes_release(w.out);
}

TEST_F(ProcessorTest, ResetOnlyActsOnAPreparedState) {
  // Not prepared: not even the coefficients move.
  state_->tilt = 0.9;
  // The tilt was written directly, bypassing recook. Had the reset recooked, the pre-emphasis
  // amount would now be 1.8 instead of 1.
  tv_reset(tv_kernel_state_retain(state_));
  EXPECT_DOUBLE_EQ(cooked().preEmphasisAmount, 1);

  ASSERT_TRUE(prepare(2, 128, 2, 48000));
  ASSERT_TRUE(set("plimb.flutter", 1));
  // Full flutter and an off-centre bias bring the delay lines and bias stages into use, so the
  // reset has real contents to clear there.
  ASSERT_TRUE(set("plimb.bias", 0.2));
  Windows w = make_windows(256);
  float* in = static_cast<float*>(w.in->data);
  // A repeating ramp of 37 steps from -0.9 to 0.9, the same on both channels apart from its
  // starting point.
  for (int i = 0; i < 256; ++i) in[i] = static_cast<float>((i % 37) / 20.0 - 0.9);
  BlockView* b = tv_block_view_new(128, 128, 0, tvr_bytes_retain(w.in), 2, tvr_bytes_retain(w.out), 2);
  ASSERT_TRUE(tv_process(tv_kernel_state_retain(state_), b));
  tv_reset(tv_kernel_state_retain(state_));
  // The parameters stay; the running state is that of a fresh node cooked
  // with the same parameters.
  EXPECT_EQ(state_->flutter, 1);

  KernelState* ref = tv_createState();
  // The reference state is prepared before its parameters are set, because prepare puts them back
  // to the defaults.
  ASSERT_TRUE(tv_prepare(tv_kernel_state_retain(ref), tv_prepare_info_new(2, 128, 2, 48000)));
  ASSERT_TRUE(tv_setParameter(tv_kernel_state_retain(ref), tvr_str_new("plimb.flutter", 13), 1));
  ASSERT_TRUE(tv_setParameter(tv_kernel_state_retain(ref), tvr_str_new("plimb.bias", 10), 0.2));
  const PlimbNode& a = *state_->node;
  const PlimbNode& r = *ref->node;
  // Treats the node as a row of eight-byte words, which relies on each field having that size. A
  // smaller field added to PlimbNode would break this walk.
  const double* da = reinterpret_cast<const double*>(&a);
  const double* dr = reinterpret_cast<const double*>(&r);
  const size_t pointers[] = {offsetof(PlimbNode, clipHistoryL), offsetof(PlimbNode, clipHistoryR),
                             offsetof(PlimbNode, delayL), offsetof(PlimbNode, delayR),
                             offsetof(PlimbNode, slew)};
  // Starts after the reference count, which is not part of the running state. The array pointers
  // differ between two nodes by nature, so they are skipped and their contents compared below.
  // Comparing bytes is stricter than comparing doubles: it tells 0 from -0 and accepts identical
  // NaNs.
  for (size_t off = sizeof(int64_t); off < sizeof(PlimbNode); off += sizeof(double)) {
    bool is_pointer = false;
    for (size_t p : pointers) is_pointer |= p == off;
    if (is_pointer) continue;
    EXPECT_EQ(std::memcmp(da + off / 8, dr + off / 8, sizeof(double)), 0) << "field at " << off;
  }
  tvr_bytes* lines_a[] = {a.clipHistoryL, a.clipHistoryR, a.delayL, a.delayR, a.slew};
  tvr_bytes* lines_r[] = {r.clipHistoryL, r.clipHistoryR, r.delayL, r.delayR, r.slew};
  for (int i = 0; i < 5; ++i) {
    // The lengths must agree first, since the byte comparison uses the length of one side for
    // both.
    ASSERT_EQ(lines_a[i]->len, lines_r[i]->len);
    EXPECT_EQ(std::memcmp(lines_a[i]->data, lines_r[i]->data, lines_a[i]->len * sizeof(float)), 0)
        << "array " << i;
  }
  tv_kernel_state_release(ref);
  tvr_bytes_release(w.in);
  tvr_bytes_release(w.out);
}

}  // namespace
