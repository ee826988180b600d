// The edit controller as a host sees it: made through the factory from the
// class the processor names, joined to the processor, asked for its
// parameters, units, MIDI mapping, texts and states.
#include <clocale>
#include <cstring>
#include <string>
#include <vector>

#include "bundle_host.h"
#include "pluginterfaces/vst/ivstmidicontrollers.h"
#include "pluginterfaces/vst/ivstunits.h"
#include "test_host_controller.h"

namespace plimb::bundletest {
namespace {

using testhost::Controller;
using testhost::SavedState;
using testhost::Session;

// Serves both as the id of the program change parameter and, cast, as the id of the program list.
// It lies apart from the ids 0 to 8 of the sound parameters.
constexpr Vst::ParamID kProgramChange = 0x3F010001;

// The position in this list is the parameter id, so the order is part of the check. Each name is
// expected as both title and short title.
const char* const kNames[9] = {"Input",     "Tilt",      "Shape",          "Flutter", "Flutter Speed",
                               "Bias",      "Head Bump", "Head Frequency", "Output"};

// Needs zero-terminated text. Units of 128 and above become '?', so an unexpected character fails
// the comparison with plain text instead of being narrowed into some other letter.
std::string ascii(const Vst::TChar* s) {
  std::string out;
  for (; *s != 0; ++s) out.push_back(*s < 128 ? static_cast<char>(*s) : '?');
  return out;
}

// Writes at most units - 1 characters and then the terminator: with 128 units, a longer text is
// cut after 127. `units` must be at least 1, and the plain widening is right for ASCII text only.
void toUtf16(const char* text, Vst::TChar* out, size_t units) {
  size_t i = 0;
  for (; text[i] != 0 && i + 1 < units; ++i) out[i] = static_cast<Vst::TChar>(text[i]);
  out[i] = 0;
}

// A failure is recorded but does not end the test. The caller gets null and has to stop itself,
// which is why each use is followed by ASSERT_TRUE.
std::unique_ptr<Session> openSession(const SavedState* saved = nullptr, FUnknown* context = testhost::hostContext()) {
  std::string error;
  auto s = Session::open(module(), &error, saved, context);
  if (!s) ADD_FAILURE() << error;
  return s;
}

// The processor's state document with the given members after "params".
std::string stateWith(const std::string& params, const std::string& rest = "") {
  // `params` is raw member text without its braces, and `rest` has to bring its own leading comma:
  // "a":1 with ,"b":2 gives {"params":{"a":1},"b":2}.
  return "{\"params\":{" + params + "}" + rest + "}";
}

// One value for each of the ids 0 to 8; the program change parameter has no entry. 0.5 is exact in
// binary, so comparing with == is sound.
const std::vector<double> kDefaults(9, 0.5);

TEST(ControllerInHost, ShowsTenParametersTheRootUnitAndItsProgramList) {
  auto s = openSession();
  ASSERT_TRUE(s);
  Vst::IEditController* edit = s->controller->edit();
  ASSERT_EQ(edit->getParameterCount(), 10);
  for (int32 i = 0; i < 9; ++i) {
    Vst::ParameterInfo info{};
    ASSERT_EQ(edit->getParameterInfo(i, info), kResultOk);
    EXPECT_EQ(info.id, static_cast<Vst::ParamID>(i));
    EXPECT_EQ(ascii(info.title), kNames[i]);
    EXPECT_EQ(ascii(info.shortTitle), kNames[i]);
    EXPECT_EQ(ascii(info.units), "");
    EXPECT_EQ(info.stepCount, 0);
    EXPECT_EQ(info.defaultNormalizedValue, 0.5);
    EXPECT_EQ(info.unitId, Vst::kRootUnitId);
    // Compared as a whole rather than bit by bit, so an additional flag fails too.
    EXPECT_EQ(info.flags, Vst::ParameterInfo::kCanAutomate);
  }
  Vst::ParameterInfo pc{};
  ASSERT_EQ(edit->getParameterInfo(9, pc), kResultOk);
  EXPECT_EQ(pc.id, kProgramChange);
  EXPECT_EQ(ascii(pc.title), "Factory Presets");
  // The exact match also shows that this parameter is not offered for automation. A list's step
  // count is its number of entries minus one, which for the single program is 0.
  EXPECT_EQ(pc.flags, Vst::ParameterInfo::kIsList | Vst::ParameterInfo::kIsProgramChange);
  EXPECT_EQ(pc.stepCount, 0);
  Vst::ParameterInfo none{};
  EXPECT_EQ(edit->getParameterInfo(10, none), kResultFalse);
  EXPECT_EQ(edit->getParameterInfo(-1, none), kResultFalse);

  Vst::IUnitInfo* units = s->controller->query<Vst::IUnitInfo>();
  ASSERT_NE(units, nullptr);
  ASSERT_EQ(units->getUnitCount(), 1);
  Vst::UnitInfo unit{};
  ASSERT_EQ(units->getUnitInfo(0, unit), kResultOk);
  EXPECT_EQ(unit.id, Vst::kRootUnitId);
  EXPECT_EQ(unit.parentUnitId, Vst::kNoParentUnitId);
  EXPECT_EQ(ascii(unit.name), "Root");
  // This link is what ties the parameter to the list: unit, list and parameter all carry the same
  // number. The cast is needed because parameter ids are unsigned and list ids signed.
  EXPECT_EQ(unit.programListId, static_cast<Vst::ProgramListID>(kProgramChange));
  EXPECT_EQ(units->getUnitInfo(1, unit), kResultFalse);
  ASSERT_EQ(units->getProgramListCount(), 1);
  Vst::ProgramListInfo list{};
  ASSERT_EQ(units->getProgramListInfo(0, list), kResultOk);
  EXPECT_EQ(list.id, static_cast<Vst::ProgramListID>(kProgramChange));
  EXPECT_EQ(ascii(list.name), "Factory Presets");
  EXPECT_EQ(list.programCount, 1);
  Vst::String128 name{};
  ASSERT_EQ(units->getProgramName(list.id, 0, name), kResultOk);
  EXPECT_EQ(ascii(name), "Default");
  EXPECT_EQ(units->getProgramName(list.id, 1, name), kResultFalse);
  EXPECT_EQ(units->getSelectedUnit(), Vst::kRootUnitId);
  units->release();

  EXPECT_EQ(s->controller->values(), kDefaults);
}

TEST(ControllerInHost, StartsWithAnyHostName) {
  // The name decides the host kind the controller reports to its page; here
  // only that every kind of host gets a working controller.
  for (const char* name : {"pluginval", "auval validator", "clap_validator", "Validator", "Norve Host", "Some DAW",
                           ""}) {
    auto host = testhost::makeHostContext(name);
    auto s = openSession(nullptr, static_cast<Vst::IHostApplication*>(host.get()));
    ASSERT_TRUE(s) << name;
    EXPECT_EQ(s->controller->edit()->getParameterCount(), 10) << name;
    // Closes the session while the host context it was opened with still exists.
    s.reset();
  }
}

TEST(ControllerInHost, MidiMappingFollowsTheCcMap) {
  auto s = openSession();
  ASSERT_TRUE(s);
  // cc 7 on channel 1 drives the output; cc 1 on any channel names a
  // parameter that does not exist, and the next binding for cc 1 is used;
  // two bindings for cc 10: the first wins; cc 11 is disabled.
  const std::string map =
      "{\"ccMap\":{\"version\":1,\"bindings\":["
      "{\"cc\":7,\"path\":\"plimb.output\",\"channel\":1},"
      "{\"cc\":10,\"path\":\"plimb.tilt\"},{\"cc\":10,\"path\":\"plimb.bias\"},"
      "{\"cc\":11,\"path\":\"plimb.shape\",\"enabled\":false},"
      "{\"cc\":1,\"path\":\"plimb.headBump\",\"channel\":3}]}}";
  // The log is compared as a whole below, so whatever opening the session left in it has to go
  // first.
  s->handler.clear();
  ASSERT_EQ(s->controller->setState(map), kResultOk);
  EXPECT_EQ(s->handler.describe(), std::vector<std::string>{"restart " + std::to_string(Vst::kMidiCCAssignmentChanged)});

  Vst::IMidiMapping* midi = s->controller->query<Vst::IMidiMapping>();
  ASSERT_NE(midi, nullptr);
  struct Case {
    int32 bus;
    int16 channel;
    int16 cc;
    bool found;
    Vst::ParamID id;
  };
  // Bindings count channels from 1 while the host asks from 0: channel 1 in the map answers for 0
  // here, and channel 3 for 2. A binding without a channel answers for any, as cc 10 does on 5,
  // with id 1 (tilt) and not 5 (bias). Bus 1 finds nothing even for a cc that is mapped on bus 0.
  const Case cases[] = {
      {0, 0, 7, true, 8},   {0, 1, 7, false, 0},  {0, 5, 10, true, 1}, {0, 0, 11, false, 0},
      {0, 2, 1, true, 6},   {0, 0, 1, false, 0},  {1, 0, 7, false, 0}, {0, 0, 128, false, 0},
      {0, 0, -1, false, 0}, {0, 0, Vst::kPitchBend, false, 0},
  };
  for (const Case& c : cases) {
    // 999 is no parameter's id, so an answer of ok that leaves the id unwritten fails the
    // comparison. The id is not looked at when nothing is found.
    Vst::ParamID id = 999;
    const tresult r = midi->getMidiControllerAssignment(c.bus, c.channel, c.cc, id);
    EXPECT_EQ(r == kResultOk, c.found) << c.bus << "/" << c.channel << "/" << c.cc;
    if (c.found) {
      EXPECT_EQ(id, c.id) << c.bus << "/" << c.channel << "/" << c.cc;
    }
  }
  midi->release();
}

TEST(ControllerInHost, FactoryPresetIsNineEditsThenOneRestart) {
  auto s = openSession();
  ASSERT_TRUE(s);
  Vst::IEditController* edit = s->controller->edit();
  // Moves two parameters off their defaults. Without this the final comparison of the values would
  // hold even if the preset did nothing.
  ASSERT_EQ(edit->setParamNormalized(1, 0.9), kResultOk);
  ASSERT_EQ(edit->setParamNormalized(6, 0.1), kResultOk);
  s->handler.clear();

  ASSERT_EQ(edit->setParamNormalized(kProgramChange, 1.0), kResultOk);
  std::vector<std::string> expected;
  // All nine parameters are edited, including the seven that already stand at 0.5, each as a
  // complete gesture before the next begins. With the restart that makes 28 entries.
  for (int i = 0; i < 9; ++i) {
    expected.push_back("begin " + std::to_string(i));
    expected.push_back("perform " + std::to_string(i) + " 0.5");
    expected.push_back("end " + std::to_string(i));
  }
  expected.push_back("restart " + std::to_string(Vst::kParamValuesChanged));
  EXPECT_EQ(s->handler.describe(), expected);
  EXPECT_EQ(s->controller->values(), kDefaults);
}

TEST(ControllerInHost, TextsReadAndWriteWithAPointInAnyLocale) {
  auto s = openSession();
  ASSERT_TRUE(s);
  Vst::IEditController* edit = s->controller->edit();
  // Copied into a string because a later setlocale call may overwrite the text the pointer refers
  // to.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  // Returns null and leaves the locale as it was when this one is not installed. The test then
  // still runs, without the decimal comma.
  const bool comma = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  struct Shown {
    double value;
    const char* text;
  };
  // Texts and values are gathered under the changed locale and compared once it is restored.
  std::vector<std::string> shown;
  for (const Shown& c : {Shown{0.5, "0.5"}, Shown{1.0, "1"}, Shown{0.1, "0.1"}, Shown{1e-7, "1e-07"}}) {
    Vst::String128 t{};
    EXPECT_EQ(edit->getParamStringByValue(2, c.value, t), kResultOk);
    shown.push_back(ascii(t));
  }
  struct Read {
    const char* text;
    bool ok;
    double value;
  };
  // "0,75" reads as 0 because the number ends at the comma; a conversion that followed the locale
  // would give 0.75. Text after the number is ignored, 1.5 is limited to 1, and a refused text
  // leaves the caller's -1 in place.
  const Read reads[] = {{"0.25 dB", true, 0.25}, {"0,75", true, 0.0}, {"1.5", true, 1.0}, {"", false, -1.0},
                        {"abc", false, -1.0},    {"inf", false, -1.0}, {"nan", false, -1.0}};
  std::vector<std::pair<bool, double>> got;
  for (const Read& r : reads) {
    Vst::String128 t{};
    toUtf16(r.text, t, 128);
    Vst::ParamValue v = -1.0;
    const bool ok = edit->getParamValueByString(4, t, v) == kResultOk;
    got.emplace_back(ok, v);
  }
  // The locale belongs to the whole process, so it has to be put back before later tests run.
  std::setlocale(LC_ALL, saved.c_str());
  if (!comma) GTEST_LOG_(INFO) << "no de_DE.UTF-8 locale: texts checked in the C locale only";
  EXPECT_EQ(shown, (std::vector<std::string>{"0.5", "1", "0.1", "1e-07"}));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, reads[i].ok) << reads[i].text;
    EXPECT_EQ(got[i].second, reads[i].value) << reads[i].text;
  }
  Vst::String128 unknown{};
  EXPECT_EQ(edit->getParamStringByValue(42, 0.5, unknown), kResultFalse);
  EXPECT_NE(edit->getParamStringByValue(kProgramChange, 0.5, nullptr), kResultOk);
}

TEST(ControllerState, TheProcessorsStateReachesTheController) {
  auto s = openSession();
  ASSERT_TRUE(s);
  const std::string doc =
      stateWith("\"plimb.input\":1.7,\"plimb.shape\":0.25,\"plimb.output\":0.125", ",\"variation\":2");
  // The document goes to the processor first, and the controller then gets the state from there.
  // On the way 1.7 is limited to 1, and the six parameters the document does not name stay at 0.5.
  ASSERT_EQ(s->processor->setState(doc), kResultOk);
  ASSERT_EQ(s->controller->setComponentStateFrom(*s->processor), kResultOk);
  std::vector<double> expected = kDefaults;
  expected[0] = 1.0;
  expected[2] = 0.25;
  expected[8] = 0.125;
  EXPECT_EQ(s->controller->values(), expected);
}

TEST(ControllerState, BadStatesAreRefusedAndChangeNothing) {
  auto s = openSession();
  ASSERT_TRUE(s);
  // A tilt of 0.75 differs from the default and from the 0.1 in a broken document below, so both a
  // reset and a half-applied state would show.
  ASSERT_EQ(s->controller->setComponentState(stateWith("\"plimb.tilt\":0.75")), kResultOk);
  ASSERT_EQ(s->controller->setState("{\"ccMap\":{\"bindings\":[{\"cc\":7,\"path\":\"plimb.output\"}]}}"), kResultOk);
  std::string controllerBefore;
  ASSERT_EQ(s->controller->getState(controllerBefore), kResultOk);
  const std::vector<double> before = s->controller->values();

  // The empty text is refused here, although the same text is accepted as a controller state. The
  // fourth entry is a complete object followed by a second one, so trailing content is refused as
  // well.
  for (const char* bad : {"{", "", "{\"params\":{\"plimb.tilt\":0.1}", "{\"params\":[]} {}", "\x01\x02"}) {
    EXPECT_EQ(s->controller->setComponentState(bad), kResultFalse) << bad;
    EXPECT_EQ(s->controller->values(), before) << bad;
  }
  for (const char* bad : {"{", "{\"ccMap\":{\"bindings\":[{\"cc\":7,\"path\":1}]}}", "x"}) {
    EXPECT_EQ(s->controller->setState(bad), kResultFalse) << bad;
    // The saved text stands in for the controller's own state: if it is unchanged, the earlier
    // binding for cc 7 survived the refused document.
    std::string now;
    ASSERT_EQ(s->controller->getState(now), kResultOk);
    EXPECT_EQ(now, controllerBefore) << bad;
  }
  // An empty controller state is a controller that never saved anything.
  EXPECT_EQ(s->controller->setState(""), kResultOk);
  // A value that is not finite never becomes a parameter value.
  ASSERT_EQ(s->controller->setComponentState(stateWith("\"plimb.tilt\":1e999,\"plimb.bias\":0.3")), kResultOk);
  // 1e999 is beyond the range of a double. Only that member is skipped: tilt keeps its earlier
  // 0.75 rather than falling back to 0.5, while bias from the same document is applied.
  EXPECT_EQ(s->controller->edit()->getParamNormalized(1), 0.75);
  EXPECT_EQ(s->controller->edit()->getParamNormalized(5), 0.3);
  EXPECT_NE(s->controller->edit()->setParamNormalized(1, std::nan("")), kResultOk);
  EXPECT_EQ(s->controller->edit()->getParamNormalized(1), 0.75);
}

TEST(ControllerState, ControllerStateRoundTrips) {
  auto s = openSession();
  ASSERT_TRUE(s);
  std::string empty;
  ASSERT_EQ(s->controller->getState(empty), kResultOk);
  EXPECT_EQ(empty, "{}");

  const std::string saved =
      "{\"ccMap\":{\"version\":1,\"bindings\":[{\"cc\":7,\"path\":\"plimb.output\"},{\"cc\":1,\"path\":"
      "\"plimb.flutter\",\"channel\":2}]},\"sampler\":{\"v\":1,\"pads\":{\"kick\":{\"gain\":0.5}}}}";
  ASSERT_EQ(s->controller->setState(saved), kResultOk);
  std::string out;
  ASSERT_EQ(s->controller->getState(out), kResultOk);
  // Compared as text, so member order and number spelling must survive too, as must the "sampler"
  // member beside the map.
  EXPECT_EQ(out, saved);

  // A second controller restored from it saves the same text.
  auto t = openSession();
  ASSERT_TRUE(t);
  ASSERT_EQ(t->controller->setState(out), kResultOk);
  std::string again;
  ASSERT_EQ(t->controller->getState(again), kResultOk);
  EXPECT_EQ(again, saved);
}

TEST(ControllerState, ACcMapFromTheComponentStateReachesTheProcessor) {
  auto s = openSession();
  ASSERT_TRUE(s);
  // Shows that the processor starts without a map, so one found later must have come through the
  // controller.
  std::string before;
  ASSERT_EQ(s->processor->getState(before), kResultOk);
  EXPECT_EQ(before.find("\"ccMap\""), std::string::npos);

  const std::string map = "{\"version\":1,\"bindings\":[{\"cc\":74,\"path\":\"plimb.tilt\"}]}";
  // Only the controller is given this document. The map has to cross the connection to the
  // processor before the call returns, since the processor's state is read right after it.
  ASSERT_EQ(s->controller->setComponentState(stateWith("\"plimb.input\":0.5", ",\"ccMap\":" + map)), kResultOk);
  std::string after;
  ASSERT_EQ(s->processor->getState(after), kResultOk);
  EXPECT_NE(after.find("\"ccMap\":" + map), std::string::npos) << after;

  Vst::IMidiMapping* midi = s->controller->query<Vst::IMidiMapping>();
  ASSERT_NE(midi, nullptr);
  // Starts at 0 so that the expected 1 (tilt) must have been written by the call. The binding
  // names no channel, so channel 9 finds it.
  Vst::ParamID id = 0;
  EXPECT_EQ(midi->getMidiControllerAssignment(0, 9, 74, id), kResultOk);
  EXPECT_EQ(id, 1u);
  midi->release();
}

}  // namespace
}  // namespace plimb::bundletest
