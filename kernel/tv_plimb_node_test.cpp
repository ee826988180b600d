// The tape node on its own: generator, delay interpolation, the flutter ring,
// bias stages, clipper and the denormal guard.
#include "tv_plimb_node.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "tv_noise.h"
#include "tv_plimb_processor.h"
#include "tvpr_plimb.h"

namespace {

constexpr double kPi = 3.141592653589793;

TEST(NoiseTest, XorshiftSteps) {
  struct Case {
    double in, out;
  };
  const Case cases[] = {
      {2463534242.0, 723471715.0},  // the generator's published first step
      {1, 270369},
      {0, 0},                      // the fixed point
      {-1, 253983},                // taken modulo 2^32 first: 4294967295
      {4294967296.0 + 1, 270369},  // 2^32 + 1 is 1
      {1.75, 270369},              // truncated
      {std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(tv_xorshift32NextU32(c.in), c.out) << c.in;
  // Results stay non-negative integers below 2^32 along the kernel's seeds.
  double x = TV_PLIMB_NOISE_SEED_R;
  for (int i = 0; i < 10000; ++i) {
    x = tv_xorshift32NextU32(x);
    ASSERT_TRUE(x >= 0 && x < 4294967296.0 && x == std::floor(x));
  }
}

class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tvpr_plimb_runtime_init();
    state_ = tv_createState();
    ASSERT_TRUE(tv_prepare(tv_kernel_state_retain(state_), tv_prepare_info_new(2, 128, 2, 48000)));
  }
  void TearDown() override { tv_kernel_state_release(state_); }

  void set(const char* path, double v) {
    ASSERT_TRUE(tv_setParameter(tv_kernel_state_retain(state_), tvr_str_new(path, std::strlen(path)), v));
  }
  PlimbNode& node() { return *state_->node; }
  void tick(double l, double r) { tv_plimbNodeTick(state_->node, state_->cooked, l, r); }
  static float* line(tvr_bytes* a) { return static_cast<float*>(a->data); }

  KernelState* state_ = nullptr;
};

TEST_F(NodeTest, InterpolatedDelayReadsAndWraps) {
  tvr_bytes* d = tvr_bytes_new(TVR_BYTES_F32, 1002);
  float* v = line(d);
  for (int i = 0; i < 1002; ++i) v[i] = static_cast<float>(i);
  v[1000] = v[1001] = -1e9f;  // never read
  struct Case {
    double write, delay, expected;
  };
  const Case cases[] = {
      {10, 2.25, 12.25}, {10, 0, 10}, {998, 1.5, 0.5 * 999 + 0.5 * 0},
      {990, 20, 10},     {999, 0.5, 0.5 * 999}, {0, 995.75, 995.75},
  };
  for (const Case& c : cases) {
    tvr_bytes_retain(d);
    EXPECT_DOUBLE_EQ(tv_interpolateDelay(d, c.write, c.delay), c.expected) << c.write << " " << c.delay;
  }
  EXPECT_EQ(d->rc, 1);  // each call consumed the reference it was given
  tvr_bytes_release(d);
}

TEST_F(NodeTest, FreshNodeOutputsItsEmptyClipMemoryFirst) {
  tick(0.7, -0.7);
  EXPECT_EQ(node().outL, 0);
  EXPECT_EQ(node().outR, 0);
  tick(0.0, 0.0);
  EXPECT_NE(node().outL, 0);
  EXPECT_NE(node().outR, 0);
}

TEST_F(NodeTest, FlutterRingCountsDownFromZero) {
  set("plimb.flutter", 1);
  tick(0.5, 0.5);
  EXPECT_EQ(node().delayWriteIndex, -1);
  tick(0.4, 0.4);
  EXPECT_EQ(node().delayWriteIndex, 998);
  tick(0.3, 0.3);
  const float* dl = line(node().delayL);
  for (int i = 0; i < 1002; ++i) {
    const bool written = i == 0 || i == 999 || i == 998;
    ASSERT_EQ(dl[i] != 0.0f, written) << i;
  }
  // An index that went wrong is put back at the top of the ring.
  node().delayWriteIndex = std::numeric_limits<double>::quiet_NaN();
  tick(0.3, 0.3);
  EXPECT_EQ(node().delayWriteIndex, 998);
  node().delayWriteIndex = 1500;
  tick(0.3, 0.3);
  EXPECT_EQ(node().delayWriteIndex, 998);
}

TEST_F(NodeTest, WithoutFlutterOnlyTheNoiseMoves) {
  set("plimb.flutter", 0);
  double noiseL = TV_PLIMB_NOISE_SEED_L;
  double noiseR = TV_PLIMB_NOISE_SEED_R;
  for (int i = 0; i < 3000; ++i) {
    tick(std::sin(i * 0.01), std::cos(i * 0.01));
    noiseL = tv_xorshift32NextU32(noiseL);
    noiseR = tv_xorshift32NextU32(noiseR);
  }
  EXPECT_EQ(node().noiseL, noiseL);
  EXPECT_EQ(node().noiseR, noiseR);
  EXPECT_EQ(node().delayWriteIndex, 0);
  EXPECT_EQ(node().flutterPhaseL, kPi);
  EXPECT_EQ(node().flutterPhaseR, kPi);
  EXPECT_EQ(node().flutterMultiplierL, 0.5);
  EXPECT_EQ(node().flutterMultiplierR, 0.5);
  for (tvr_bytes* d : {node().delayL, node().delayR}) {
    for (int i = 0; i < 1002; ++i) ASSERT_EQ(line(d)[i], 0.0f);
  }
}

// With flutter on, the two channels run in step until the first phase wrap,
// where each draws its new speed from its own generator.
TEST_F(NodeTest, ChannelsPartAtTheFirstFlutterWrap) {
  int wrap = -1;
  int first_difference = -1;
  for (int i = 0; i < 8000; ++i) {
    const double x = 0.5 * std::sin(i * 0.013) + 0.6;  // never below the denormal guard
    const double before = node().flutterPhaseL;
    tick(x, x);
    if (wrap < 0 && node().flutterPhaseL < before) wrap = i;
    if (first_difference < 0 && node().outL != node().outR) first_difference = i;
  }
  ASSERT_GT(wrap, 0);
  EXPECT_GT(first_difference, wrap);
  EXPECT_NE(node().flutterMultiplierL, node().flutterMultiplierR);
  for (double m : {node().flutterMultiplierL, node().flutterMultiplierR}) {
    EXPECT_GE(m, 0.24);
    EXPECT_LE(m, 0.98);
  }
}

TEST_F(NodeTest, BiasStages) {
  // At 0.5 the stages are off and their memories never change.
  for (int i = 0; i < 200; ++i) tick(0.8 * std::sin(i * 0.1), 0.3);
  const float* slew = line(node().slew);
  for (int k = 0; k < 9; ++k) {
    EXPECT_EQ(slew[3 * k], 0.0f);
    EXPECT_EQ(slew[3 * k + 1], 0.0f);
  }
  // Some bias away from the middle: the memories follow the signal.
  set("plimb.bias", 0.6);
  for (int i = 0; i < 200; ++i) tick(0.8 * std::sin(i * 0.1), 0.3);
  EXPECT_NE(slew[0], 0.0f);
  EXPECT_NE(slew[25], 0.0f);

  // At 1 every limit is 0: nothing passes, so a loud input sounds like
  // silence once the memories have decayed (head bump off: its accumulators
  // would ring on for a long while).
  set("plimb.headBump", 0);
  set("plimb.bias", 1);
  for (int i = 0; i < 4000; ++i) tick(0.9 * std::sin(i * 0.05), -0.9);
  for (int i = 0; i < 100; ++i) {
    tick(0.9 * std::sin(i * 0.05), -0.9);
    ASSERT_LT(std::fabs(node().outL), 1e-6);
    ASSERT_LT(std::fabs(node().outR), 1e-6);
  }
}

// The clipper alone: shape split with coefficient 0 sends the whole signal to
// the high band, emphasis amounts 0 and the other stages off leave the input
// minus the saturated high band's offset (1 for |x| >= 1) at the clipper.
TEST_F(NodeTest, ClipperReplacesLoudSamples) {
  CookedCoefficients c{};
  c.rc = 1;
  c.inputGain = 1;
  c.outputGain = 1;
  c.clipSpacing = 1;
  c.preEmphasisCoef = c.deEmphasisCoef = 0.5;
  const float high = static_cast<float>(0.7058208);
  for (double loud : {6.0, 1000.0}) {  // 5 and 999 at the clipper: both held at 4
    tv_reset(tv_kernel_state_retain(state_));
    tv_plimbNodeTick(state_->node, &c, loud, -loud);
    EXPECT_EQ(node().outL, 0);
    EXPECT_EQ(node().clipWasHighL, 1);
    EXPECT_EQ(node().clipWasLowR, 1);
    // Still held high: the memory (the clipped first sample) moves towards the
    // bound and goes out.
    tv_plimbNodeTick(state_->node, &c, loud, -loud);
    EXPECT_EQ(node().outL, static_cast<double>(high) * 0.7390851 + 0.2491717);
    EXPECT_EQ(node().outR, -node().outL);
    std::vector<double> outs;
    for (int i = 0; i < 50; ++i) {
      tv_plimbNodeTick(state_->node, &c, loud, -loud);
      outs.push_back(node().outL);
      EXPECT_EQ(node().outR, -node().outL);
    }
    // Held high it climbs towards its bound and stays below it.
    for (size_t i = 1; i < outs.size(); ++i) EXPECT_GE(outs[i], outs[i - 1]);
    EXPECT_NEAR(outs.back(), 0.95499, 1e-4);
    EXPECT_LE(outs.back(), 0.9549926);
  }
  // A quiet sample goes through unclipped, one sample late.
  tv_reset(tv_kernel_state_retain(state_));
  tv_plimbNodeTick(state_->node, &c, 0.001, 0.001);
  const double in_clipper = static_cast<double>(static_cast<float>(node().clipMemoryL));
  tv_plimbNodeTick(state_->node, &c, 0, 0);
  EXPECT_EQ(node().clipWasHighL, 0);
  EXPECT_EQ(node().outL, in_clipper);
  EXPECT_NEAR(node().outL, 0.001, 1e-5);
}

// Tiny, NaN and infinite inputs all become the generator's noise floor.
TEST_F(NodeTest, DenormalGuardTakesTinyAndNonFiniteSamples) {
  KernelState* ref = tv_createState();
  ASSERT_TRUE(tv_prepare(tv_kernel_state_retain(ref), tv_prepare_info_new(2, 128, 2, 48000)));
  const double bad[] = {0.0, 1e-24, -1e-30, std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  for (int i = 0; i < 600; ++i) {
    const double x = 0.4 * std::sin(i * 0.07);
    const bool swap = i % 50 == 7;
    tick(swap ? bad[(i / 50) % 6] : x, swap ? bad[(i / 50 + 3) % 6] : -x);
    tv_plimbNodeTick(ref->node, ref->cooked, swap ? 0.0 : x, swap ? 0.0 : -x);
    ASSERT_EQ(node().outL, ref->node->outL) << i;
    ASSERT_EQ(node().outR, ref->node->outR) << i;
  }
  // The floor is the current generator state times 1.18e-17: a first tick on
  // silence leaves 305419896 * 1.18e-17 (times the unit input gain) in the
  // pre-emphasis low-pass, scaled by its coefficient.
  tv_reset(tv_kernel_state_retain(state_));
  tick(0, 0);
  EXPECT_DOUBLE_EQ(node().preEmphasisLowL, TV_PLIMB_NOISE_SEED_L * 1.18e-17 * state_->cooked->preEmphasisCoef);
  tv_kernel_state_release(ref);
}

}  // namespace
