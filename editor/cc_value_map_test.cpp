/*
 * These tests check the value mapping on its own first, then message resolution on top of it.
 * Small builders make rows, bindings and maps, and Router plays the host: it sends a message
 * through ccResolve, writes the results back to its parameter values and keeps the state for the
 * next message. Its two switches leave out the state or the reader, which shows what each mode
 * falls back to. Expected positions are mostly written as controller steps of a linear 0..1
 * mapping.
 */
#include "cc_value_map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace {

using norve::CcBinding;
using norve::CcCurve;
using norve::CcMap;
using norve::CcResolution;
using norve::CcRouterState;
using norve::CcTakeover;
using norve::CcValueMode;

// The expectations made with this row rely on it being continuous over 0..1, so that a linear
// binding gives exactly the controller value over 127.
const norve_param_desc& unitRow() { return NORVE_PARAMS[0]; }

// The initialiser is positional and has to follow the field order of norve_param_desc. Only kind,
// min, max and count vary between the tests.
norve_param_desc row(int32_t kind, double min, double max, int32_t count = 0) {
  return {0, "t.row", "Row", "G", kind, min, max, 0.0, min, 0.0, "", count, nullptr};
}

// Fields not set here keep their defaults, and the tests count on those meaning enabled, any
// channel, a linear curve and no range override.
CcBinding binding(uint32_t param, uint8_t cc, CcValueMode mode = CcValueMode::kAbsolute,
                  CcTakeover takeover = CcTakeover::kNone) {
  CcBinding b;
  b.paramIndex = param;
  b.cc = cc;
  b.valueMode = mode;
  b.takeover = takeover;
  return b;
}

// Appends at count without a bound check, so a list must not be longer than kCcMapCapacity.
CcMap mapOf(std::initializer_list<CcBinding> bindings) {
  CcMap m;
  for (const CcBinding& b : bindings) m.bindings[m.count++] = b;
  return m;
}

// The host's parameter values: readParam reads them and every resolution is
// applied back, as a host would.
struct Params {
  double values[NORVE_PARAM_COUNT] = {};
  // Logs every call of the reader, which lets a test count reads as well as check results.
  std::vector<uint32_t> reads;

  static double read(void* context, uint32_t index) {
    auto* p = static_cast<Params*>(context);
    p->reads.push_back(index);
    return p->values[index];
  }
};

// A host in miniature around one map. useState and useRead decide whether ccResolve gets the state
// and the reader or null in their place.
struct Router {
  CcMap map;
  CcRouterState state;
  Params params;
  bool useState = true;
  bool useRead = true;

  // Resolves one message and applies the results; answers them.
  std::vector<CcResolution> send(int32_t value, int32_t cc = 1, int32_t channel = 1) {
    CcResolution out[8];
    const uint32_t n = norve::ccResolve(map, cc, channel, value, useState ? &state : nullptr,
                                        useRead ? &Params::read : nullptr, &params, out, 8);
    std::vector<CcResolution> got(out, out + n);
    // Writing back only after ccResolve returns means the next message sees these values through
    // the reader. It happens with useRead off too, but then ccResolve cannot see them.
    for (const CcResolution& r : got) params.values[r.paramIndex] = r.normalized;
    return got;
  }
};

// Uses the same division by 127 as the mapping itself, which is why the tests can compare with
// EXPECT_EQ instead of a tolerance.
double step(int k) { return static_cast<double>(k) / 127.0; }

TEST(CcApplyNormalized, CurvesRangesAndClampingOnAUnitRow) {
  CcBinding lin = binding(0, 1);
  CcBinding exp = lin, log = lin, s = lin;
  exp.curve = CcCurve::kExp;
  log.curve = CcCurve::kLog;
  s.curve = CcCurve::kSCurve;
  CcBinding half = lin;
  half.hasMax = 1;
  half.max = 0.5;
  CcBinding narrow = lin;
  narrow.hasMin = 1;
  narrow.min = 0.25;
  narrow.hasMax = 1;
  narrow.max = 0.75;
  CcBinding inverted = lin;
  inverted.hasMin = 1;
  inverted.min = 1.0;
  inverted.hasMax = 1;
  inverted.max = 0.0;
  CcBinding unknownCurve = lin;
  unknownCurve.curve = static_cast<CcCurve>(9);

  const double x64 = 64.0 / 127.0;
  const struct {
    const char* what;
    // The cases refer to the bindings instead of copying them, so each has to be a named local
    // that outlives the table.
    const CcBinding& b;
    int32_t v;
    double want;
  } cases[] = {
      {"linear top", lin, 127, 1.0},
      {"linear bottom", lin, 0, 0.0},
      {"linear middle", lin, 64, x64},
      {"above 127", lin, 300, 1.0},
      {"below 0", lin, -5, 0.0},
      {"int32 min", lin, std::numeric_limits<int32_t>::min(), 0.0},
      {"int32 max", lin, std::numeric_limits<int32_t>::max(), 1.0},
      {"exp", exp, 64, x64 * x64},
      {"log", log, 32, std::sqrt(32.0 / 127.0)},
      {"s-curve", s, 64, x64 * x64 * (3.0 - 2.0 * x64)},
      {"s-curve ends", s, 127, 1.0},
      {"unknown curve is linear", unknownCurve, 64, x64},
      {"max override", half, 127, 0.5},
      {"min and max override", narrow, 0, 0.25},
      {"min and max override top", narrow, 127, 0.75},
      {"inverted range", inverted, 127, 0.0},
      {"inverted range bottom", inverted, 0, 1.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(norve::ccApplyNormalized(c.b, unitRow(), c.v), c.want) << c.what;
  }
}

TEST(CcApplyNormalized, NormalisesByTheRowKind) {
  const CcBinding lin = binding(0, 1);
  // Five entries give indexes 0..4. Controller value 64 lands at about 2.016 and is divided by 4
  // as it is, giving about 0.504 rather than the 0.5 of index 2.
  const norve_param_desc list5 = row(NORVE_PARAM_LIST, 0, 4, 5);
  const norve_param_desc list1 = row(NORVE_PARAM_LIST, 0, 0, 1);
  // The switch falls between neighbouring controller values: 63 / 127 is about 0.496 and gives 0,
  // 64 / 127 is about 0.504 and gives 1.
  const norve_param_desc toggle = row(NORVE_PARAM_TOGGLE, 0, 1);
  const norve_param_desc flat = row(NORVE_PARAM_CONTINUOUS, 3, 3);
  const norve_param_desc db = row(NORVE_PARAM_CONTINUOUS, -24, 24);
  // The binding covers the middle half of the row: -12 is 12 of 48 units above the bottom, so
  // 0.25, and 12 is 36 of 48, so 0.75.
  CcBinding dbHalf = lin;
  dbHalf.hasMin = 1;
  dbHalf.min = -12;
  dbHalf.hasMax = 1;
  dbHalf.max = 12;
  CcBinding listWide = lin;  // a range past the list's last index is clamped
  listWide.hasMax = 1;
  listWide.max = 10;

  const struct {
    const char* what;
    const CcBinding& b;
    const norve_param_desc& r;
    int32_t v;
    double want;
  } cases[] = {
      {"list top", lin, list5, 127, 1.0},
      {"list is not rounded to an index", lin, list5, 64, (64.0 / 127.0 * 4.0) / 4.0},
      {"list past its end", listWide, list5, 127, 1.0},
      {"list of one entry", lin, list1, 127, 0.0},
      {"toggle below half", lin, toggle, 63, 0.0},
      {"toggle from half", lin, toggle, 64, 1.0},
      {"continuous without range", lin, flat, 127, 0.0},
      {"continuous scaled", dbHalf, db, 127, 0.75},
      {"continuous scaled bottom", dbHalf, db, 0, 0.25},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(norve::ccApplyNormalized(c.b, c.r, c.v), c.want) << c.what;
  }
}

TEST(CcApplyNormalized, NeverAnswersOutside0To1EvenForOverflowingRanges) {
  // hi - lo overflows to infinity, and 0 * infinity is NaN.
  CcBinding huge = binding(0, 1);
  huge.hasMin = 1;
  huge.min = -1e308;
  huge.hasMax = 1;
  huge.max = 1e308;
  const norve_param_desc list5 = row(NORVE_PARAM_LIST, 0, 4, 5);
  // Continuous and list rows clamp at different points, before and after the division, so both
  // have to absorb the infinite and NaN plain values.
  for (const norve_param_desc* r : {&unitRow(), &list5}) {
    for (int32_t v = 0; v <= 127; ++v) {
      const double x = norve::ccApplyNormalized(huge, *r, v);
      EXPECT_TRUE(x >= 0.0 && x <= 1.0) << "value " << v << " gave " << x;
    }
  }
  // At 0 the plain value is NaN and goes to the low end; at 127 it is plus infinity and is clamped
  // to the high end.
  EXPECT_EQ(norve::ccApplyNormalized(huge, unitRow(), 0), 0.0);
  EXPECT_EQ(norve::ccApplyNormalized(huge, unitRow(), 127), 1.0);
}

TEST(CcResolve, AbsoluteBindingsThatTakePart) {
  CcBinding ch2 = binding(1, 7);
  ch2.channel = 2;
  CcBinding off = binding(2, 7);
  off.enabled = 0;
  CcBinding oddEnabled = binding(2, 7);
  oddEnabled.enabled = 3;  // only exactly 1 counts as enabled
  // Parameter 8 stands before 3 so that results in map order differ from results in parameter
  // order. The last binding matches controller 7 but names parameter 9, which is past the table
  // and must be skipped.
  const CcMap map = mapOf({binding(8, 7), binding(3, 7), ch2, off, oddEnabled, binding(4, 8), binding(9, 7)});

  CcResolution out[8];
  ASSERT_EQ(norve::ccResolve(map, 7, 1, 127, nullptr, nullptr, nullptr, out, 8), 2u);
  EXPECT_EQ(out[0].paramIndex, 8u);
  EXPECT_EQ(out[0].normalized, 1.0);
  EXPECT_EQ(out[1].paramIndex, 3u);

  // Bindings with channel 0 answer on every channel, so channel 2 adds the third result without
  // taking away the first two.
  ASSERT_EQ(norve::ccResolve(map, 7, 2, 0, nullptr, nullptr, nullptr, out, 8), 3u);
  EXPECT_EQ(out[2].paramIndex, 1u);
  EXPECT_EQ(out[2].normalized, 0.0);

  // With room for one result the walk ends after the first binding, although three would take
  // part.
  ASSERT_EQ(norve::ccResolve(map, 7, 2, 64, nullptr, nullptr, nullptr, out, 1), 1u);
  EXPECT_EQ(out[0].paramIndex, 8u);

  EXPECT_EQ(norve::ccResolve(map, 8, 16, 64, nullptr, nullptr, nullptr, out, 8), 1u);
  EXPECT_EQ(norve::ccResolve(map, 9, 1, 64, nullptr, nullptr, nullptr, out, 8), 0u);
  EXPECT_EQ(norve::ccResolve(map, 7, 1, 64, nullptr, nullptr, nullptr, nullptr, 8), 0u);
  EXPECT_EQ(norve::ccResolve(map, 7, 1, 64, nullptr, nullptr, nullptr, out, 0), 0u);
}

TEST(CcResolve, ACountPastTheCapacityStopsAtTheLastBinding) {
  // On the heap, so that a read past the record is caught by the sanitizer.
  auto map = std::make_unique<CcMap>();
  // Every slot of the array matches and out has room for 200, so only the capacity limit can bring
  // the result down to 64.
  for (auto& b : map->bindings) b = binding(0, 5);
  map->count = 1000;
  auto state = std::make_unique<CcRouterState>();
  std::vector<CcResolution> out(200);
  EXPECT_EQ(norve::ccResolve(*map, 5, 1, 9, state.get(), nullptr, nullptr, out.data(), 200), 64u);
}

TEST(CcResolve, RelativeModesStepFromTheNearestControllerValue) {
  const struct {
    CcValueMode mode;
    int32_t value;
    int32_t from;  // controller step of the current value
    int want;      // resulting controller step, -1 for nothing
  } cases[] = {
      {CcValueMode::kRelativeBinaryOffset, 65, 64, 65},
      {CcValueMode::kRelativeBinaryOffset, 63, 64, 63},
      {CcValueMode::kRelativeBinaryOffset, 64, 64, -1},
      {CcValueMode::kRelativeBinaryOffset, 0, 64, 0},
      {CcValueMode::kRelativeBinaryOffset, 127, 100, 127},  // clamped at the top
      {CcValueMode::kRelativeBinaryOffset, 0, 10, 0},       // and at the bottom
      {CcValueMode::kRelativeSignedBit, 1, 64, 63},
      {CcValueMode::kRelativeSignedBit, 65, 64, 65},
      {CcValueMode::kRelativeSignedBit, 70, 64, 70},
      {CcValueMode::kRelativeSignedBit, 0, 64, -1},
      {CcValueMode::kRelativeSignedBit, 64, 64, -1},
      {CcValueMode::kRelativeSignedBit, 200, 64, 127},  // clamped to 127: 63 up
      {CcValueMode::kRelativeTwosComplement, 1, 64, 65},
      {CcValueMode::kRelativeTwosComplement, 127, 64, 63},
      {CcValueMode::kRelativeTwosComplement, 64, 64, -1},
      {CcValueMode::kRelativeTwosComplement, 0, 64, -1},
      {CcValueMode::kRelativeTwosComplement, 65, 64, 1},  // 65 - 128 = -63
  };
  for (const auto& c : cases) {
    // A fresh router for each case keeps one message's state from reaching the next.
    Router r;
    r.map = mapOf({binding(2, 1, c.mode)});
    // Placing the parameter exactly on a controller step makes the nearest-value search return
    // that step, so want is simply from plus the decoded movement, clamped to 0..127.
    r.params.values[2] = step(c.from);
    const auto got = r.send(c.value);
    const std::string what = "mode " + std::to_string(static_cast<int>(c.mode)) + " value " +
                             std::to_string(c.value);
    if (c.want < 0) {
      EXPECT_TRUE(got.empty()) << what;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << what;
    EXPECT_EQ(got[0].paramIndex, 2u);
    EXPECT_EQ(got[0].normalized, step(c.want)) << what;
  }
}

TEST(CcResolve, RelativeStepsWithoutAReaderFollowWhatWasSent) {
  Router r;
  r.map = mapOf({binding(4, 1, CcValueMode::kRelativeBinaryOffset)});
  r.useRead = false;
  r.params.values[4] = 0.9;  // invisible without a reader
  // 66 is two steps up in binary offset. The result is remembered as the last value sent, so the
  // next 66 goes from step 2 to 4, and 63 then goes one back to 3.
  EXPECT_EQ(r.send(66).at(0).normalized, step(2));  // from 0: nothing known yet
  EXPECT_EQ(r.send(66).at(0).normalized, step(4));
  EXPECT_EQ(r.send(63).at(0).normalized, step(3));

  r.useState = false;  // no memory at all: every step starts from 0
  EXPECT_EQ(r.send(66).at(0).normalized, step(2));
  EXPECT_EQ(r.send(66).at(0).normalized, step(2));
}

TEST(CcResolve, RelativeStepsStartFromTheLowestOfEqualControllerValues) {
  // A range wider than the row's: controller values 0..42 all map to 0 and
  // 85..127 all to 1.
  CcBinding wide = binding(0, 1, CcValueMode::kRelativeBinaryOffset);
  // The plain value is -1 + 3 * v / 127. It first exceeds 0 at v = 43 and first reaches 1 at v =
  // 85, which leaves flat stretches at both ends.
  wide.hasMin = 1;
  wide.min = -1.0;
  wide.hasMax = 1;
  wide.max = 2.0;
  Router r;
  r.map = mapOf({wide});
  r.params.values[0] = 0.0;
  // One step from 0 gives controller value 1, still on the flat stretch. Starting from 42 would
  // give 43 and a result above 0.
  EXPECT_EQ(r.send(65).at(0).normalized, 0.0);  // from 0, not from 42
  r.params.values[0] = 1.0;
  // From 85, not from 127: one step down leaves the top.
  EXPECT_EQ(r.send(63).at(0).normalized, norve::ccApplyNormalized(wide, unitRow(), 84));
}

TEST(CcResolve, TogglesOnRisingEdges) {
  Router r;
  r.map = mapOf({binding(6, 1, CcValueMode::kToggle)});
  r.useRead = false;
  std::vector<double> seen;
  // The first 100 turns on, its repeat is no edge, and 10 rearms the toggle so that the next 100
  // turns off. 63 is low enough to rearm, 64 turns on again, and 127 finds the controller already
  // high.
  for (int32_t v : {100, 100, 10, 100, 63, 64, 127}) {
    for (const auto& res : r.send(v)) seen.push_back(res.normalized);
  }
  EXPECT_EQ(seen, (std::vector<double>{1.0, 0.0, 1.0}));

  // Without a state there are no edges: every value from 64 up toggles the
  // parameter as read.
  Router loose;
  loose.map = r.map;
  loose.useState = false;
  seen.clear();
  // The second 100 toggles here although the controller never went low, while 63 stays below the
  // threshold and gives nothing.
  for (int32_t v : {100, 100, 63, 64}) {
    for (const auto& res : loose.send(v)) seen.push_back(res.normalized);
  }
  EXPECT_EQ(seen, (std::vector<double>{1.0, 0.0, 1.0}));
}

TEST(CcResolve, ToggleGoesBetweenTheEndsOfTheBindingsRange) {
  CcBinding b = binding(0, 1, CcValueMode::kToggle);
  b.hasMin = 1;
  b.min = 0.2;
  b.hasMax = 1;
  b.max = 0.8;
  const struct {
    double current;
    double want;
  } cases[] = {
      {0.7, 0.2},  // nearer on: off
      {0.3, 0.8},
      {0.5, 0.8},  // as near to both: on
      {5.0, 0.2},  // read values are clamped to 0..1 first
      {std::numeric_limits<double>::quiet_NaN(), 0.8},
  };
  for (const auto& c : cases) {
    Router r;
    r.map = mapOf({b});
    // Without a state the single 90 always counts as an edge, so the result depends on the current
    // value alone. NaN is read as 0, which is nearer off, and therefore turns on.
    r.useState = false;
    r.params.values[0] = c.current;
    const auto got = r.send(90);
    ASSERT_EQ(got.size(), 1u);
    // The upper end is computed as 0.2 + (0.8 - 0.2), which may miss 0.8 by a rounding error, so
    // this comparison allows a few units in the last place.
    EXPECT_DOUBLE_EQ(got[0].normalized, c.want) << c.current;
  }
}

TEST(CcResolve, PickupWaitsUntilTheControllerReachesTheParameter) {
  Router r;
  r.map = mapOf({binding(3, 1, CcValueMode::kAbsolute, CcTakeover::kPickup)});
  r.params.values[3] = step(64);
  // The first message has no previous value to cross from, and 10 to 50 stays below step 64, so
  // both are swallowed but remembered.
  EXPECT_TRUE(r.send(10).empty());
  EXPECT_TRUE(r.send(50).empty());
  ASSERT_EQ(r.send(70).size(), 1u);  // crossed 64
  EXPECT_EQ(r.params.values[3], step(70));
  // The parameter moves far from the controller here, yet 20 takes effect at once because the
  // pickup flag is not tested against the new distance.
  r.params.values[3] = step(120);  // picked up stays picked up
  EXPECT_EQ(r.send(20).at(0).normalized, step(20));
  // The reader is called once for each of the four messages, including the two that produced
  // nothing.
  EXPECT_EQ(r.params.reads, (std::vector<uint32_t>{3, 3, 3, 3}));

  // A state handed a different map forgets the pickup.
  const CcMap other = r.map;
  CcResolution out[2];
  r.params.values[3] = step(64);
  // other has equal contents but another address, which is enough to reset the state. Without that
  // reset the old pickup would let 10 through.
  EXPECT_EQ(norve::ccResolve(other, 1, 1, 10, &r.state, &Params::read, &r.params, out, 2), 0u);
  EXPECT_EQ(r.state.map, &other);

  // Landing on the parameter's step, or crossing it downwards, also picks up.
  for (const auto& moves : {std::vector<int32_t>{64}, std::vector<int32_t>{100, 30}}) {
    Router p;
    p.map = r.map;
    p.params.values[3] = step(64);
    std::size_t produced = 0;
    // A lone 64 lands on the step without needing a previous value. In the other sequence 100
    // gives nothing and 30 crosses 64 on the way down, so each sequence yields one result.
    for (int32_t v : moves) produced += p.send(v).size();
    EXPECT_EQ(produced, 1u);
  }
}

TEST(CcResolve, PickupNeedsAStateAndAKnownValue) {
  const CcMap map = mapOf({binding(3, 1, CcValueMode::kAbsolute, CcTakeover::kPickup)});
  Router noState;
  noState.map = map;
  noState.useState = false;
  noState.params.values[3] = step(64);
  // The parameter sits at step 64, but pickup has nowhere to keep its progress without a state, so
  // the binding acts as a plain absolute one.
  EXPECT_EQ(noState.send(10).size(), 1u);

  // Without a reader the first value jumps; after that the value sent is
  // the one to pick up.
  Router noRead;
  noRead.map = map;
  noRead.useRead = false;
  // This jump goes through the plain branch and does not set the pickup flag, so the message after
  // it still has to pick up step 10.
  EXPECT_EQ(noRead.send(10).at(0).normalized, step(10));
  EXPECT_EQ(noRead.send(90).size(), 0u);  // crossed nothing but 10 itself
}

TEST(CcResolve, ScaledTakeoverClosesTheGapOverTheRemainingTravel) {
  Router r;
  r.map = mapOf({binding(5, 1, CcValueMode::kAbsolute, CcTakeover::kScaled)});
  r.params.values[5] = step(32);
  // This message only stores 0 as the previous controller value, which the next one measures its
  // movement from.
  EXPECT_TRUE(r.send(0).empty());  // nothing to scale from yet
  // From 0 up to 64: 32 + 95/127 * 64 = 79.87, so step 80.
  EXPECT_EQ(r.send(64).at(0).normalized, step(80));
  EXPECT_TRUE(r.send(64).empty());  // no movement
  // From 64 down to 32, with 64 steps of room below and the parameter at
  // 80: 80 - 80/64 * 32 = 40.
  EXPECT_EQ(r.send(32).at(0).normalized, step(40));
  // All the way up reaches the top however far apart the two were.
  EXPECT_EQ(r.send(127).at(0).normalized, 1.0);

  // The reader makes the parameter known, so the scaled branch is taken, and lacking a previous
  // value it drops every message instead of jumping.
  Router noState;  // no previous value ever
  noState.map = r.map;
  noState.useState = false;
  EXPECT_TRUE(noState.send(64).empty());
  EXPECT_TRUE(noState.send(100).empty());

  // Nothing known about the parameter: plain jumps.
  Router blind;
  blind.map = r.map;
  // Both sources of a current value are switched off, which sends the binding past the scaled
  // branch to the plain absolute one.
  blind.useRead = false;
  blind.useState = false;
  EXPECT_EQ(blind.send(64).at(0).normalized, step(64));
}

}  // namespace
