/*
 * Checks the VST 3 parameter object built from a table row: its info block, both conversion
 * directions, the text shown for a value and the text read back. Rows come from NORVE_PARAMS and
 * from small local rows that add lists, a toggle, a stepped range and null texts. Made holds the
 * parameter under test, while text and parse carry strings over the UTF-16 boundary a host would
 * use. Most expectations are exact, so a change in rounding, clamping or number format shows up
 * here.
 */
#include "norve_parameter.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <string>

#include "controller_test_support.h"
#include "host_text.h"

namespace norve {
namespace {

using namespace Steinberg;
using namespace Steinberg::Vst;
using norve::testing::toUtf8;

const char* const kLabels[] = {"a", "b", "c", "d", "e"};
const norve_param_desc kList5 = {20, "t.list", "List", "G", NORVE_PARAM_LIST, 0, 4, 0, 2, 0.5, "st", 5, kLabels};
// A list with a single label has an empty range, 0 to 0. The constructor still reports one step
// for it, since count - 1 would give 0, which means continuous in VST 3.
const norve_param_desc kList1 = {21, "t.one", "One", "G", NORVE_PARAM_LIST, 0, 0, 0, 0, 0.0, "", 1, kLabels};
const norve_param_desc kToggle = {22, "t.tog", "Toggle", "G", NORVE_PARAM_TOGGLE, 0, 1, 0, 0, 0.0, nullptr, 0, nullptr};
// A continuous row with a step of 0.5 keeps step count 0 towards the host; the snapping shows only
// in the conversion, where 0.33 becomes 3.3 and then 3.5.
const norve_param_desc kStepped = {23, "t.step", "Stepped", "G", NORVE_PARAM_CONTINUOUS, 0, 10, 0.5, 5, 0.5, "dB", 0,
                                   nullptr};
// Null name and unit must come out as empty titles and units.
const norve_param_desc kNoName = {24, "t.none", nullptr, "G", NORVE_PARAM_CONTINUOUS, 0, 1, 0, 0.5, 0.25, nullptr, 0,
                                  nullptr};

// Owns one reference to a parameter made from a row.
struct Made {
  explicit Made(const norve_param_desc& row) : p(new NorveParameter(row)) {}
  // The object is reference counted, so the reference from new is given back instead of deleting
  // it.
  ~Made() { p->release(); }
  NorveParameter* p;
};

// The buffer is filled with non-zero units first, so the terminator that ends the result has to
// come from toString itself.
std::string text(const NorveParameter& p, double v) {
  String128 s;
  for (auto& c : s) c = 0x7777;  // whatever the host's buffer held before
  p.toString(v, s);
  return toUtf8(s);
}

// The buffer is larger than the 256 bytes fromString works with, so a long text is cut there and
// not here.
bool parse(const NorveParameter& p, const std::string& t, double& out) {
  char16 s[512];
  utf8ToUtf16(t.c_str(), s, 512);
  return p.fromString(s, out);
}

TEST(NorveParameter, InfoFollowsTheRow) {
  struct Case {
    const norve_param_desc* row;
    const char* title;
    const char* units;
    int32 stepCount;
  };
  const Case cases[] = {
      {&NORVE_PARAMS[0], "Input", "", 0},      {&NORVE_PARAMS[7], "Head Frequency", "", 0},
      {&kList5, "List", "st", 4},              {&kList1, "One", "", 1},
      {&kToggle, "Toggle", "", 1},             {&kStepped, "Stepped", "dB", 0},
      {&kNoName, "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row->path);
    Made m(*c.row);
    const ParameterInfo& info = m.p->getInfo();
    EXPECT_EQ(toUtf8(info.title), c.title);
    EXPECT_EQ(toUtf8(info.shortTitle), c.title);
    EXPECT_EQ(toUtf8(info.units), c.units);
    EXPECT_EQ(info.id, c.row->id);
    EXPECT_EQ(info.stepCount, c.stepCount);
    EXPECT_EQ(info.defaultNormalizedValue, c.row->defaultNormalized);
    EXPECT_EQ(info.unitId, kRootUnitId);
    EXPECT_EQ(info.flags, ParameterInfo::kCanAutomate);
    EXPECT_EQ(m.p->getNormalized(), c.row->defaultNormalized);
    // The parameter points at the row instead of copying it, so the row has to outlive the
    // parameter.
    EXPECT_EQ(&m.p->row(), c.row);
  }
}

TEST(NorveParameter, ConversionsAreTheRowsOwn) {
  struct Case {
    const norve_param_desc* row;
    double normalized;
    double plain;
  };
  // Out-of-range input is clamped first: 1.7 gives 1. List positions round to a whole index, so
  // 0.375 * 4 = 1.5 gives 2, and a toggle switches on at exactly 0.5.
  const Case toPlain[] = {
      {&NORVE_PARAMS[0], 0.3, 0.3}, {&NORVE_PARAMS[0], 1.7, 1.0}, {&NORVE_PARAMS[8], -3.0, 0.0},
      {&kStepped, 0.33, 3.5},       {&kList5, 0.375, 2.0},        {&kToggle, 0.5, 1.0},
      {&kToggle, 0.4999, 0.0},
  };
  for (const Case& c : toPlain) {
    Made m(*c.row);
    EXPECT_EQ(m.p->toPlain(c.normalized), c.plain) << c.row->path << " " << c.normalized;
  }
  // The way back clamps but does not snap to a label: 2.4 of 4 stays 0.6, while 12 on a range
  // ending at 10 gives 1. The empty range of the one-label list gives 0.
  const Case toNormalized[] = {
      {&kList5, 0.6, 2.4}, {&kList1, 0.0, 3.0}, {&kToggle, 1.0, 7.0}, {&kStepped, 1.0, 12.0}, {&NORVE_PARAMS[2], 0.25, 0.25},
  };
  for (const Case& c : toNormalized) {
    Made m(*c.row);
    EXPECT_EQ(m.p->toNormalized(c.plain), c.normalized) << c.row->path << " " << c.plain;
  }
}

TEST(NorveParameter, TextsFillTheHostBuffer) {
  Made product(NORVE_PARAMS[3]);
  EXPECT_EQ(text(*product.p, 0.5), "0.5");
  EXPECT_EQ(text(*product.p, 1.0), "1");
  EXPECT_EQ(text(*product.p, 0.1), "0.1");
  EXPECT_EQ(text(*product.p, 1e-7), "1e-07");
  EXPECT_EQ(text(*product.p, 4.0), "1");
  // NaN is shown as it is, not clamped to an end of the range.
  EXPECT_EQ(text(*product.p, std::numeric_limits<double>::quiet_NaN()), "nan");
  Made toggle(kToggle);
  EXPECT_EQ(text(*toggle.p, 0.5), "on");
  EXPECT_EQ(text(*toggle.p, 0.4999), "off");
  Made list(kList5);
  EXPECT_EQ(text(*list.p, 0.5), "c");
  Made stepped(kStepped);
  EXPECT_EQ(text(*stepped.p, 0.33), "3.5");
}

TEST(NorveParameter, ReadsTextsAndRefusesWhatNamesNoValue) {
  // Lies outside 0 to 1, so a value left alone on failure cannot be mistaken for a result.
  constexpr double kUntouched = -42.0;
  struct Case {
    const norve_param_desc* row;
    const char* text;
    bool ok;
    double value;
  };
  // Text after a number is ignored and the number is taken as a plain value: "3" on the five-label
  // list gives 3 / 4 = 0.75. Keywords match by exact case, so "TRUE" is refused.
  const Case cases[] = {
      {&NORVE_PARAMS[0], "0.25 dB", true, 0.25},
      {&NORVE_PARAMS[0], "  0.75", true, 0.75},
      {&NORVE_PARAMS[0], "2", true, 1.0},
      {&NORVE_PARAMS[0], "-1", true, 0.0},
      {&NORVE_PARAMS[0], "0x1p-2", true, 0.25},
      {&NORVE_PARAMS[0], "", false, kUntouched},
      {&NORVE_PARAMS[0], "abc", false, kUntouched},
      // Not finite: no parameter value, even though clamping would pin an
      // infinity to an end of the range.
      {&NORVE_PARAMS[0], "inf", false, kUntouched},
      {&NORVE_PARAMS[0], "-Infinity", false, kUntouched},
      {&NORVE_PARAMS[0], "1e999", false, kUntouched},
      {&NORVE_PARAMS[0], "nan", false, kUntouched},
      {&NORVE_PARAMS[0], " NAN(1)", false, kUntouched},
      {&kToggle, "true", true, 1.0},
      {&kToggle, "off", true, 0.0},
      {&kToggle, "TRUE", false, kUntouched},
      {&kToggle, "2", true, 1.0},
      {&kToggle, "inf", false, kUntouched},
      {&kList5, "c", true, 0.5},
      {&kList5, "3", true, 0.75},
      {&kStepped, "2.5", true, 0.25},
      // A character outside ASCII is not taken for the digit its low byte
      // spells (U+0130 ends in 0x30, the digit zero).
      {&NORVE_PARAMS[0], "\xC4\xB0.5", false, kUntouched},
  };
  for (const Case& c : cases) {
    Made m(*c.row);
    double v = kUntouched;
    EXPECT_EQ(parse(*m.p, c.text, v), c.ok) << c.row->path << " '" << c.text << "'";
    EXPECT_EQ(v, c.value) << c.row->path << " '" << c.text << "'";
  }
}

TEST(NorveParameter, LongTextsAreCutAt255Bytes) {
  Made m(NORVE_PARAMS[0]);
  double v = -1.0;
  // 253 spaces, then "0.25": the cut leaves "0." to read.
  EXPECT_TRUE(parse(*m.p, std::string(253, ' ') + "0.25", v));
  EXPECT_EQ(v, 0.0);
  // A text far longer than the host's buffer is read without overrunning.
  EXPECT_TRUE(parse(*m.p, "0.5" + std::string(400, '0'), v));
  EXPECT_EQ(v, 0.5);
  EXPECT_FALSE(m.p->fromString(nullptr, v));
}

TEST(NorveParameter, TextsIgnoreADecimalCommaLocale) {
  // Copied into a string because a later setlocale call may overwrite the storage behind the
  // returned pointer.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no de_DE.UTF-8 locale";
  Made m(NORVE_PARAMS[1]);
  const std::string shown = text(*m.p, 0.25);
  double v = -1.0;
  const bool read = parse(*m.p, "0.75", v);
  double comma = -1.0;
  const bool readComma = parse(*m.p, "0,75", comma);
  // The locale is process-wide, so it is put back before the checks and does not carry over into
  // other tests.
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_EQ(shown, "0.25");
  EXPECT_TRUE(read);
  EXPECT_EQ(v, 0.75);
  // The comma is not a decimal point here: only the "0" before it is read.
  EXPECT_TRUE(readComma);
  EXPECT_EQ(comma, 0.0);
}

}  // namespace
}  // namespace norve
