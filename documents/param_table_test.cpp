/*
 * Checks the parameter table and its conversions against literal expected values. The first two
 * tests pin the product's own rows; the later ones mostly build rows with the helpers below,
 * because the product table has no list, toggle, stepped or zero-width row to exercise those
 * branches. Text tests cover both directions, including input that must be refused, and the last
 * one repeats a few readings under a locale with a decimal comma. The tests share constant data,
 * but the locale test changes process-wide state and has to put it back.
 */
#include "param_table.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

// The null at index 3 stands for an entry without a label: it must display as an empty text and be
// passed over when a text is matched against the labels.
const char* const kFiveLabels[] = {"zero", "one", "two", nullptr, "four"};

norve_param_desc continuousRow(double min, double max, double step) {
  return {0, "t.c", "C", "G", NORVE_PARAM_CONTINUOUS, min, max, step, min, 0.0, "", 0, nullptr};
}
norve_param_desc listRow(int32_t count, const char* const* labels) {
  // The plain range follows the count, but the list conversions use count alone, so min and max do
  // not affect the results here.
  return {0, "t.l", "L", "G", NORVE_PARAM_LIST, 0, double(count - 1), 0, 0, 0, "", count, labels};
}
// Passing a range other than 0..1 makes the two plain conversions tell apart: paramToPlain ignores
// it for a toggle, paramRowPlainValue scales by it.
norve_param_desc toggleRow(double min = 0, double max = 1) {
  return {0, "t.t", "T", "G", NORVE_PARAM_TOGGLE, min, max, 0, 0, 0, "", 0, nullptr};
}

TEST(ParamTable, NineContinuousRowsInOrder) {
  const struct {
    const char* path;
    const char* name;
    const char* group;
  } want[] = {
      {"plimb.input", "Input", "Encode"},           {"plimb.tilt", "Tilt", "Encode"},
      {"plimb.shape", "Shape", "Tape"},             {"plimb.flutter", "Flutter", "Transport"},
      {"plimb.flutterSpeed", "Flutter Speed", "Transport"}, {"plimb.bias", "Bias", "Transport"},
      {"plimb.headBump", "Head Bump", "Head"},      {"plimb.headFrequency", "Head Frequency", "Head"},
      {"plimb.output", "Output", "Output"},
  };
  // Stops the build when the count changes, so that the want list above, which is indexed by the
  // same count, is updated with it.
  static_assert(NORVE_PARAM_COUNT == 9);
  for (uint32_t i = 0; i < NORVE_PARAM_COUNT; ++i) {
    const norve_param_desc& r = NORVE_PARAMS[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(r.id, i);
    EXPECT_STREQ(r.path, want[i].path);
    EXPECT_STREQ(r.name, want[i].name);
    EXPECT_STREQ(r.group, want[i].group);
    EXPECT_EQ(r.kind, NORVE_PARAM_CONTINUOUS);
    EXPECT_EQ(r.min, 0.0);
    EXPECT_EQ(r.max, 1.0);
    EXPECT_EQ(r.step, 0.0);
    EXPECT_EQ(r.defaultPlain, 0.5);
    EXPECT_EQ(r.defaultNormalized, 0.5);
    EXPECT_STREQ(r.unit, "");
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(r.labels, nullptr);
    EXPECT_EQ(norve::paramIndexForPath(r.path), static_cast<int32_t>(i));
  }
  // "plimb.tilt" has ten characters, so a length of nine passes "plimb.til" without a terminator
  // after it.
  EXPECT_EQ(norve::paramIndexForPath("plimb.tilt", 9), -1);  // a prefix is not the path
  EXPECT_EQ(norve::paramIndexForPath("plimb.Tilt"), -1);
  EXPECT_EQ(norve::paramIndexForPath(nullptr), -1);
}

TEST(ParamTable, ProductRowsPlainEqualsNormalisedInsideTheRange) {
  for (const norve_param_desc& r : NORVE_PARAMS) {
    for (double x : {0.0, 0.1, 0.5, 0.999, 1.0}) {
      // Exact equality is justified because the range is 0..1 and unstepped: 0 + x * (1 - 0)
      // returns x unchanged for these inputs.
      EXPECT_EQ(norve::paramToPlain(r, x), x);
      EXPECT_EQ(norve::paramRowPlainValue(r, x), x);
      EXPECT_EQ(norve::paramToNormalized(r, x), x);
      EXPECT_EQ(norve_param_normalize(&r, x), x);
    }
    EXPECT_EQ(norve::paramToPlain(r, 1.7), 1.0);
    EXPECT_EQ(norve::paramToPlain(r, -3), 0.0);
    EXPECT_EQ(norve::paramToNormalized(r, 4.0), 1.0);
  }
}

TEST(ParamTable, ConversionsByKind) {
  const norve_param_desc stepped = continuousRow(0, 10, 0.5);
  // With min equal to max the scaling would divide by zero, so whatever plain value goes in, 0
  // must come out.
  const norve_param_desc flat = continuousRow(3, 3, 0);
  const norve_param_desc list5 = listRow(5, nullptr);
  const norve_param_desc list1 = listRow(1, nullptr);
  const norve_param_desc toggle = toggleRow(2, 6);
  const double nan = std::nan("");

  EXPECT_EQ(norve::paramToPlain(stepped, 0.33), 3.5);  // 3.3 to the nearest 0.5
  // Step plays no part on the way back: 2.5 / 10 is 0.25.
  EXPECT_EQ(norve::paramToNormalized(stepped, 2.5), 0.25);
  EXPECT_EQ(norve::paramToNormalized(flat, 3.0), 0.0);
  EXPECT_EQ(norve_param_normalize(&flat, 100.0), 0.0);
  EXPECT_EQ(norve_param_normalize(nullptr, 0.7), 0.0);

  // 0.375 * 4 is 1.5, exactly between two indices, and pins the rule that halves round up.
  EXPECT_EQ(norve::paramToPlain(list5, 0.375), 2.0);
  EXPECT_EQ(norve::paramToPlain(list5, 9.0), 4.0);
  EXPECT_EQ(norve::paramToPlain(list5, -1.0), 0.0);
  // 2.4 / 4 is 0.6, whereas rounding to index 2 first would give 0.5.
  EXPECT_DOUBLE_EQ(norve::paramToNormalized(list5, 2.4), 0.6);  // no rounding to an index
  EXPECT_EQ(norve::paramToNormalized(list5, 7), 1.0);
  for (double v : {-1.0, 0.0, 0.5, 3.0}) EXPECT_EQ(norve::paramToNormalized(list1, v), 0.0);

  EXPECT_EQ(norve::paramToPlain(toggle, 0.5), 1.0);
  // Together with the line above this fixes the switching point: 0.5 itself already counts as on.
  EXPECT_EQ(norve::paramToPlain(toggle, 0.4999), 0.0);
  EXPECT_EQ(norve::paramToNormalized(toggle, 0.0), 0.0);
  EXPECT_EQ(norve::paramToNormalized(toggle, -2.0), 1.0);
  // NaN compares unequal to zero, and so takes the non-zero branch of the toggle rule.
  EXPECT_EQ(norve::paramToNormalized(toggle, nan), 1.0);
  // The kernel's and the editor's plain value treats a toggle as continuous.
  EXPECT_EQ(norve::paramRowPlainValue(toggle, 0.25), 3.0);
  EXPECT_EQ(norve::paramRowPlainValue(list5, 0.375), 2.0);
  EXPECT_EQ(norve::paramRowPlainValue(stepped, 0.33), 3.5);
}

TEST(ParamTable, ValueTexts) {
  const norve_param_desc& tilt = NORVE_PARAMS[1];
  const norve_param_desc labelled = listRow(5, kFiveLabels);
  const norve_param_desc unlabelled = listRow(5, nullptr);
  const norve_param_desc toggle = toggleRow();
  // Out-of-range inputs are included to show that the text is made from the clamped value: 2.0 on
  // a 0..1 row reads "1", and -5.0 on the labelled list names its first entry.
  const struct {
    const norve_param_desc* row;
    double x;
    const char* want;
  } cases[] = {
      {&tilt, 0.5, "0.5"},      {&tilt, 1.0, "1"},          {&tilt, 0.1, "0.1"},
      {&tilt, 1e-7, "1e-07"},   {&tilt, 2.0, "1"},          {&tilt, std::nan(""), "nan"},
      {&toggle, 0.5, "on"},     {&toggle, 0.4999, "off"},   {&labelled, 0.5, "two"},
      {&labelled, 0.75, ""},    // a null label
      {&labelled, 1.0, "four"}, {&labelled, -5.0, "zero"},  {&labelled, std::nan(""), ""},
      {&unlabelled, 0.5, "2"},
  };
  for (const auto& c : cases) EXPECT_EQ(norve::paramValueText(*c.row, c.x), c.want) << c.row->path << " " << c.x;
}

TEST(ParamTable, TextsReadBack) {
  const norve_param_desc& bias = NORVE_PARAMS[5];
  const norve_param_desc labelled = listRow(5, kFiveLabels);
  const norve_param_desc single = listRow(1, kFiveLabels);
  const norve_param_desc toggle = toggleRow();
  const norve_param_desc wide = continuousRow(-10, 10, 0);
  // Lies outside 0..1, so no successful reading can produce it; finding it in out after a refusal
  // proves that nothing was written.
  const double untouched = -42.0;
  // Numbers beyond the range are accepted and clamped, as "3" and "inf" show, while "nan" succeeds
  // just for the toggle. On the wide row, "5" gives (5 + 10) / 20 = 0.75. " on" is refused because
  // leading white space is skipped for numbers but not for words.
  const struct {
    const norve_param_desc* row;
    const char* text;
    bool ok;
    double want;
  } cases[] = {
      {&bias, "0.25 dB", true, 0.25},   {&bias, "  0.75", true, 0.75}, {&bias, "3", true, 1.0},
      {&bias, "-1e3", true, 0.0},       {&bias, "0x0.8p0", true, 0.5}, {&bias, "inf", true, 1.0},
      {&bias, "", false, untouched},    {&bias, "abc", false, untouched},
      {&bias, "nan", false, untouched},  // no normalised value to give
      {&wide, "5", true, 0.75},
      {&toggle, "true", true, 1.0},     {&toggle, "on", true, 1.0},    {&toggle, "off", true, 0.0},
      {&toggle, "false", true, 0.0},    {&toggle, "2", true, 1.0},     {&toggle, "0", true, 0.0},
      {&toggle, "TRUE", false, untouched}, {&toggle, " on", false, untouched},
      {&toggle, "nan", true, 1.0},
      {&labelled, "two", true, 0.5},    {&labelled, "four", true, 1.0}, {&labelled, "3", true, 0.75},
      {&labelled, "9", true, 1.0},      {&labelled, "Two", false, untouched},
      {&single, "zero", true, 0.0},     {&single, "4", true, 0.0},
  };
  for (const auto& c : cases) {
    // Reset for each case, or a refused text could be compared with the result of the case before.
    double out = untouched;
    EXPECT_EQ(norve::paramFromText(*c.row, c.text, out), c.ok) << c.row->path << " '" << c.text << "'";
    EXPECT_EQ(out, c.want) << c.row->path << " '" << c.text << "'";
  }
}

TEST(ParamTable, TextsIgnoreADecimalCommaLocale) {
  // A null answer means the locale is not installed and the current one was left in place, so
  // skipping here needs no clean-up.
  if (setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no de_DE.UTF-8 locale";
  double out = 0;
  EXPECT_TRUE(norve::paramFromText(NORVE_PARAMS[0], "0.25", out));
  EXPECT_EQ(out, 0.25);
  EXPECT_TRUE(norve::paramFromText(NORVE_PARAMS[0], "0,75", out));
  EXPECT_EQ(out, 0.0);  // "0" is the longest number prefix in the C locale
  EXPECT_EQ(norve::paramValueText(NORVE_PARAMS[0], 0.25), "0.25");
  // The locale belongs to the whole process. The EXPECT checks above do not leave the test when
  // they fail, so this reset is still reached.
  setlocale(LC_ALL, "C");
}

}  // namespace
