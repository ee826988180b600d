/*
 * Drives a controller as a host would: it creates one through the factory function, initialises it
 * with a named host, connects a recording peer in the processor's place and sets a recording
 * component handler. The tests then change parameters, feed state documents or adopt CC maps, and
 * compare what came out on each side: calls to the host, messages to the processor, texts to the
 * page, and the lifecycle log. Several checks compare the whole recorded list, so an extra or
 * reordered call fails as surely as a lost one. Tests named ControllerCoreHost do without the
 * fixture, because they vary the host or need no controller.
 */
#include "norve_controller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "cc_map.h"
#include "controller_test_support.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivstunits.h"

namespace norve {
namespace {

using namespace Steinberg;
using namespace Steinberg::Vst;
using namespace norve::testing;

// In the VST 3 SDK a program list and its program-change parameter share one number, so this
// constant serves as a ParamID here and is cast back where a ProgramListID is compared.
constexpr ParamID kProgramChange = NorveController::kFactoryProgramListId;

// One controller made through its create function, initialised with a host
// context, joined to a recording peer and a recording component handler.
class ControllerCore : public ::testing::Test {
 protected:
  // The work sits in make so that a test can tear its controller down and build a second one
  // within the same fixture.
  void SetUp() override { make("Test Host"); }

  // Must run with no live controller in ctl, since it overwrites the pointer without releasing it.
  // The peer and the handler are not replaced, so what they recorded from an earlier controller
  // remains until the test clears it.
  void make(const std::string& hostName) {
    host = std::make_unique<NamedHost>(hostName);
    FUnknown* made = NorveController::createInstance(nullptr);
    // createInstance hands out the IEditController pointer as FUnknown. With several interface
    // bases the way back has to pass through the same IEditController, or the pointer would be
    // adjusted to the wrong address.
    ctl = static_cast<NorveController*>(static_cast<IEditController*>(made));
    ASSERT_EQ(ctl->initialize(static_cast<IHostApplication*>(host.get())), kResultOk);
    ASSERT_EQ(ctl->connect(&peer), kResultOk);
    ASSERT_EQ(ctl->setComponentHandler(&handler), kResultTrue);
  }

  // Undoes make in reverse. The sink goes first because it writes into this fixture's page, and
  // the host object goes last because the controller was given it as context. ctl keeps its old
  // value after the release, so a test that calls this itself must call make again before it ends.
  void TearDown() override {
    if (ctl != nullptr) {
      ctl->setBridgeSink({});
      ctl->disconnect(&peer);
      ctl->terminate();
      // Gives back the one reference createInstance handed to its caller.
      ctl->release();
    }
    host.reset();
  }

  // Reads ids 0 to 8 in order, so a position in the result is a parameter id. The program change
  // is left out.
  std::vector<double> values() {
    std::vector<double> v;
    for (ParamID i = 0; i < NORVE_PARAM_COUNT; ++i) v.push_back(ctl->getParamNormalized(i));
    return v;
  }

  // Plays the host handing over the processor's saved state. The stream reads straight from the
  // text's memory without copying it, which is enough because the call ends before the text goes
  // away; the cast is there only because the stream's constructor takes a non-const pointer.
  tresult restore(const std::string& text) {
    MemoryStream s(const_cast<char*>(text.data()), static_cast<TSize>(text.size()));
    return ctl->setComponentState(&s);
  }

  // The same for the controller's own small document, which carries a CC map and pads but does not
  // set parameters.
  tresult restoreController(const std::string& text) {
    MemoryStream s(const_cast<char*>(text.data()), static_cast<TSize>(text.size()));
    return ctl->setState(&s);
  }

  // Saves into a fresh stream each time, so two results can be compared as whole texts to show
  // that nothing changed in between.
  std::string controllerState() {
    MemoryStream s;
    EXPECT_EQ(ctl->getState(&s), kResultOk);
    return streamText(s);
  }

  // Without this call no page is attached and page stays empty. The lambda holds this fixture's
  // address, which is why TearDown replaces the sink before anything else.
  void installSink() {
    ctl->setBridgeSink([this](const std::string& t) { page.push_back(t); });
  }

  // Owned here and kept alive until the controller has been released.
  std::unique_ptr<NamedHost> host;
  // Holds the reference from createInstance; it is given back by release, never by delete.
  NorveController* ctl = nullptr;
  RecordingPeer peer;
  RecordingHandler handler;
  // The texts the sink received, oldest first.
  std::vector<std::string> page;
};

// The values both of a fresh controller and after the factory preset, which sets every parameter
// to 0.5.
const std::vector<double> kDefaults(NORVE_PARAM_COUNT, 0.5);

// Ten in all: the nine parameters at indexes 0 to 8 and the program change at index 9.
TEST_F(ControllerCore, ShowsNineParametersAndTheProgramChange) {
  ASSERT_EQ(ctl->getParameterCount(), 10);
  for (int32 i = 0; i < 9; ++i) {
    ParameterInfo info = {};
    ASSERT_EQ(ctl->getParameterInfo(i, info), kResultTrue);
    // For these nine the index and the id are the same number, which lets other tests use ids as
    // positions.
    EXPECT_EQ(info.id, static_cast<ParamID>(i));
    EXPECT_EQ(toUtf8(info.title), NORVE_PARAMS[i].name);
    EXPECT_EQ(toUtf8(info.shortTitle), NORVE_PARAMS[i].name);
    EXPECT_EQ(toUtf8(info.units), "");
    EXPECT_EQ(info.stepCount, 0);
    EXPECT_EQ(info.defaultNormalizedValue, 0.5);
    EXPECT_EQ(info.unitId, kRootUnitId);
    EXPECT_EQ(info.flags, ParameterInfo::kCanAutomate);
  }
  ParameterInfo pc = {};
  ASSERT_EQ(ctl->getParameterInfo(9, pc), kResultTrue);
  EXPECT_EQ(pc.id, kProgramChange);
  // The number is written out as well, 0x3F010001 in decimal, so a change to the constant is
  // caught. Hosts store automation under parameter ids, so a new id would lose its link to saved
  // projects.
  EXPECT_EQ(pc.id, 1057030145u);
  EXPECT_EQ(toUtf8(pc.title), "Factory Presets");
  EXPECT_EQ(pc.flags, ParameterInfo::kIsList | ParameterInfo::kIsProgramChange);
  // A list of n entries has n - 1 steps, so one program gives 0.
  EXPECT_EQ(pc.stepCount, 0);
  EXPECT_EQ(pc.unitId, kRootUnitId);

  // Indexes past either end are refused rather than thrown across the
  // boundary by the SDK's checked container access.
  ParameterInfo none = {};
  EXPECT_EQ(ctl->getParameterInfo(10, none), kResultFalse);
  EXPECT_EQ(ctl->getParameterInfo(-1, none), kResultFalse);

  EXPECT_EQ(values(), kDefaults);
}

TEST_F(ControllerCore, AnswersUnitAndProgramListThroughIUnitInfo) {
  IUnitInfo* units = nullptr;
  // A successful query adds a reference, which the release at the end of the test gives back.
  ASSERT_EQ(ctl->queryInterface(IUnitInfo::iid, reinterpret_cast<void**>(&units)), kResultOk);
  ASSERT_NE(units, nullptr);

  ASSERT_EQ(units->getUnitCount(), 1);
  UnitInfo unit = {};
  ASSERT_EQ(units->getUnitInfo(0, unit), kResultTrue);
  EXPECT_EQ(unit.id, kRootUnitId);
  EXPECT_EQ(unit.parentUnitId, kNoParentUnitId);
  EXPECT_EQ(toUtf8(unit.name), "Root");
  // This link is how a host finds the program list that belongs to the root unit.
  EXPECT_EQ(unit.programListId, static_cast<ProgramListID>(kProgramChange));
  EXPECT_EQ(units->getUnitInfo(1, unit), kResultFalse);
  EXPECT_EQ(units->getUnitInfo(-1, unit), kResultFalse);

  ASSERT_EQ(units->getProgramListCount(), 1);
  ProgramListInfo list = {};
  ASSERT_EQ(units->getProgramListInfo(0, list), kResultTrue);
  EXPECT_EQ(list.id, static_cast<ProgramListID>(kProgramChange));
  EXPECT_EQ(toUtf8(list.name), "Factory Presets");
  EXPECT_EQ(list.programCount, 1);
  String128 name = {};
  ASSERT_EQ(units->getProgramName(list.id, 0, name), kResultTrue);
  EXPECT_EQ(toUtf8(name), "Default");
  EXPECT_EQ(units->getProgramName(list.id, 1, name), kResultFalse);
  units->release();
}

TEST_F(ControllerCore, AnswersItsInterfacesAndClassNames) {
  struct Iid {
    const FUID& iid;
    const char* name;
  };
  const Iid iids[] = {{IMidiMapping::iid, "IMidiMapping"},         {IUnitInfo::iid, "IUnitInfo"},
                      {IEditController::iid, "IEditController"},   {IEditController2::iid, "IEditController2"},
                      {IConnectionPoint::iid, "IConnectionPoint"}, {IPluginBase::iid, "IPluginBase"},
                      {FUnknown::iid, "FUnknown"}};
  for (const Iid& i : iids) {
    void* obj = nullptr;
    EXPECT_EQ(ctl->queryInterface(i.iid, &obj), kResultOk) << i.name;
    ASSERT_NE(obj, nullptr) << i.name;
    // Each query added a reference. Left unreleased, it would keep the controller alive past
    // TearDown.
    static_cast<FUnknown*>(obj)->release();
  }
  void* obj = nullptr;
  // The processor's interface must be refused, because controller and processor are separate
  // components.
  EXPECT_NE(ctl->queryInterface(IComponent::iid, &obj), kResultOk);

  EXPECT_STREQ(ctl->isA(), "NorveController");
  EXPECT_TRUE(ctl->isA("NorveController"));
  // With true the question covers the base classes, with false only the object's own class, so
  // each base is expected to answer yes and then no.
  for (const char* base : {"EditControllerEx1", "EditController", "ComponentBase", "FObject"}) {
    EXPECT_TRUE(ctl->isTypeOf(base, true)) << base;
    EXPECT_FALSE(ctl->isTypeOf(base, false)) << base;
  }
  EXPECT_TRUE(ctl->isTypeOf("NorveController", false));
  EXPECT_FALSE(ctl->isTypeOf(nullptr, true));
}

// Some names contain more than one known word, and the order of the table decides. "Norve
// pluginval" is 1 and not 5, "my clap_validator" is 2 and "auval validator" is 3, although both of
// these also contain the plain "validator" that gives 4. Case counts too: "Pluginval" matches but
// "PLUGINVAL" falls to 0.
TEST(ControllerCoreHost, HostKindComesFromTheFirstMatchingName) {
  const struct {
    const char* name;
    uint8_t kind;
  } cases[] = {
      {"pluginval", 1},         {"Pluginval 1.0", 1}, {"auval validator", 3}, {"my clap_validator", 2},
      {"clap-validator", 2},    {"Validator", 4},     {"a validator", 4},     {"norve test host", 5},
      {"Norve", 5},             {"Some DAW", 0},      {"", 0},                {"PLUGINVAL", 0},
      {"Norve pluginval", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(NorveController::hostKindForName(c.name), c.kind) << c.name;
  // A null name is allowed and counts as an unknown host.
  EXPECT_EQ(NorveController::hostKindForName(nullptr), 0);
}

// Builds its own controllers because the host differs per case. Initialisation has to succeed in
// each of them, also with no context at all; then the name stays empty and the kind is 0.
TEST(ControllerCoreHost, InitializeCapturesTheHostIdentity) {
  struct Case {
    std::unique_ptr<NamedHost> host;
    bool withContext;
    std::string name;
    uint8_t kind;
  };
  // A name too long for the facts is cut to 127 bytes.
  const std::string longName = "pluginval " + std::string(200, 'x');
  Case cases[4];
  cases[0] = {std::make_unique<NamedHost>("pluginval"), true, "pluginval", 1};
  cases[1] = {std::make_unique<NamedHost>("", false), true, "", 0};
  cases[2] = {nullptr, false, "", 0};
  // The name is 210 characters long, 10 from the prefix and 200 of filler. The first 127 are kept,
  // and the word that decides the kind is among them.
  cases[3] = {std::make_unique<NamedHost>(longName), true, longName.substr(0, 127), 1};
  for (Case& c : cases) {
    FUnknown* made = NorveController::createInstance(nullptr);
    auto* ctl = static_cast<NorveController*>(static_cast<IEditController*>(made));
    FUnknown* context = c.withContext ? static_cast<IHostApplication*>(c.host.get()) : nullptr;
    ASSERT_EQ(ctl->initialize(context), kResultOk);
    EXPECT_EQ(std::string(ctl->hostName()), c.name);
    EXPECT_EQ(ctl->hostKind(), c.kind);
    EXPECT_EQ(ctl->getParameterCount(), 10);
    ctl->terminate();
    ctl->release();
  }
}

// A second round of registration would show as more than ten parameters.
TEST_F(ControllerCore, InitializeTwiceIsRefusedAndAddsNothing) {
  EXPECT_NE(ctl->initialize(static_cast<IHostApplication*>(host.get())), kResultOk);
  EXPECT_EQ(ctl->getParameterCount(), 10);
}

TEST_F(ControllerCore, RecordsCreatedAndDestroyed) {
  // The log is a member of the controller, so this reference outlives terminate and stays good
  // until the release in TearDown.
  const DiagnosticLifecycleLog& log = ctl->lifecycleLog();
  ASSERT_EQ(log.count(), 1u);
  EXPECT_EQ(log.at(0).kind, DiagnosticLifecycleKind::kCreated);
  // -1 marks an event recorded without a frame.
  EXPECT_EQ(log.at(0).atFrame, -1);
  // TearDown will call terminate a second time on this controller, so a repeated call has to be
  // harmless.
  ctl->terminate();
  ASSERT_EQ(log.count(), 2u);
  EXPECT_EQ(log.at(1).kind, DiagnosticLifecycleKind::kDestroyed);
  // Terminated, the controller holds no parameters any more.
  EXPECT_EQ(ctl->getParameterCount(), 0);
  EXPECT_EQ(ctl->setParamNormalized(0, 0.2), kResultFalse);
}

// Channel 0 stands for any channel and the others count from 1, while the host counts from 0.
// paramIndex is a parameter id, 0 to 8.
CcBinding binding(uint8_t cc, uint8_t channel, uint32_t param, uint8_t enabled = 1) {
  CcBinding b;
  b.cc = cc;
  b.channel = channel;
  b.paramIndex = param;
  b.enabled = enabled;
  return b;
}

// Fills the array from the front and raises count with each entry. The length is not checked, so
// the list must fit the map's array.
CcMap mapOf(std::initializer_list<CcBinding> bindings) {
  CcMap m;
  for (const CcBinding& b : bindings) m.bindings[m.count++] = b;
  return m;
}

// Each case puts its own map in place of the previous one, then asks once through the interface a
// host would use. Host channel 0 is channel 1 in the map, and host channel 15 is channel 16.
TEST_F(ControllerCore, MidiMappingAnswersFromTheCcMap) {
  struct Case {
    const char* what;
    CcMap map;
    int32 bus;
    int16 channel;
    int16 cc;
    bool found;
    ParamID id;
  };
  CcMap pastCount = mapOf({binding(7, 0, 1)});
  pastCount.count = 0;  // a binding past the count means nothing
  // The two cases for controller numbers outside 0 to 127 bind number 0 on purpose: 128 cut to
  // seven bits would be 0 and would wrongly find that binding. The disabled and index 9 cases
  // place a usable binding second, so they show that the search goes on rather than giving up.
  const Case cases[] = {
      {"channel 1 is host channel 0", mapOf({binding(7, 1, 3)}), 0, 0, 7, true, 3},
      {"channel 2 is not host channel 0", mapOf({binding(7, 2, 3)}), 0, 0, 7, false, 0},
      {"channel 2 is host channel 1", mapOf({binding(7, 2, 3)}), 0, 1, 7, true, 3},
      {"channel 0 is any", mapOf({binding(7, 0, 3)}), 0, 15, 7, true, 3},
      {"other controller number", mapOf({binding(7, 0, 3)}), 0, 0, 8, false, 0},
      {"bus 1", mapOf({binding(7, 0, 3)}), 1, 0, 7, false, 0},
      {"cc 128", mapOf({binding(0, 0, 3)}), 0, 0, 128, false, 0},
      {"cc -1", mapOf({binding(0, 0, 3)}), 0, 0, -1, false, 0},
      {"first binding wins", mapOf({binding(7, 0, 4), binding(7, 0, 5)}), 0, 0, 7, true, 4},
      {"disabled is passed over", mapOf({binding(7, 0, 4, 0), binding(7, 0, 5)}), 0, 0, 7, true, 5},
      {"index above 8 is passed over", mapOf({binding(7, 0, 9), binding(7, 0, 6)}), 0, 0, 7, true, 6},
      {"index 8 is a parameter", mapOf({binding(127, 0, 8)}), 0, 3, 127, true, 8},
      {"past the count", pastCount, 0, 0, 7, false, 0},
      {"empty map", CcMap{}, 0, 0, 0, false, 0},
  };
  IMidiMapping* midi = nullptr;
  ASSERT_EQ(ctl->queryInterface(IMidiMapping::iid, reinterpret_cast<void**>(&midi)), kResultOk);
  for (const Case& c : cases) {
    ctl->adoptCcMap(c.map, false);
    // An arbitrary value that no parameter has. It must survive a failed lookup, which shows that
    // the output is written only when a binding is found.
    ParamID id = 12345;
    const tresult r = midi->getMidiControllerAssignment(c.bus, c.channel, c.cc, id);
    EXPECT_EQ(r == kResultOk, c.found) << c.what;
    EXPECT_EQ(id, c.found ? c.id : 12345u) << c.what;
  }
  midi->release();
}

// One adoption has four effects: the host is asked to read the MIDI assignments again, the
// processor gets the map, the page gets a change text and the log gets an event.
TEST_F(ControllerCore, AdoptingACcMapTellsHostProcessorAndPage) {
  installSink();
  const CcMap map = mapOf({binding(7, 0, 8), binding(1, 3, 2)});
  ctl->adoptCcMap(map, true);
  EXPECT_TRUE(ctl->ccMapSet());
  EXPECT_EQ(handler.calls, std::vector<std::string>{"restart " + std::to_string(kMidiCCAssignmentChanged)});
  ASSERT_EQ(peer.ids(), std::vector<std::string>{"norve.ccMap"});
  std::string expected;
  writeCcMapJson(expected, map);
  EXPECT_EQ(peer.messages[0].json, expected);
  // Parsing the sent text again shows that the processor's side can read it, not merely that it
  // equals the writer's output.
  CcMap sent;
  ASSERT_TRUE(parseCcMapJson(peer.messages[0].json.data(), peer.messages[0].json.size(), sent));
  EXPECT_EQ(sent.count, 2u);
  ASSERT_EQ(page.size(), 1u);
  std::string changed;
  writeCcMapChangedJson(changed, map);
  EXPECT_EQ(page[0], changed);
  // The newest entry is at count - 1; index 0 is the creation event.
  const DiagnosticLifecycleEvent& e = ctl->lifecycleLog().at(ctl->lifecycleLog().count() - 1);
  EXPECT_EQ(e.kind, DiagnosticLifecycleKind::kCcMapChanged);
  ASSERT_EQ(e.detailCount, 1u);
  EXPECT_STREQ(e.details[0].name, "bindings");
  EXPECT_EQ(e.details[0].number, 2.0);

  // Not told: the page hears nothing.
  page.clear();
  ctl->adoptCcMap(map, false);
  EXPECT_TRUE(page.empty());
}

TEST_F(ControllerCore, FactoryPresetEditsEveryParameterThenRestarts) {
  ASSERT_EQ(ctl->setParamNormalized(2, 0.3), kResultOk);
  ASSERT_EQ(ctl->setParamNormalized(8, 1.0), kResultOk);
  handler.calls.clear();
  // Two parameters have moved, yet without an applied preset there is no snapshot to differ from.
  EXPECT_FALSE(ctl->presetDirty());  // no preset applied yet

  // With a single program every position of the parameter means program 0, so 0.7 applies the
  // preset just as 0.0 does.
  ASSERT_EQ(ctl->setParamNormalized(kProgramChange, 0.7), kResultOk);

  // The host must see each change as a complete gesture, begin, perform and end, before the next
  // parameter starts. The request to re-read the values comes once, after the last of them: 27
  // calls and then the restart.
  std::vector<std::string> expected;
  for (int i = 0; i < 9; ++i) {
    const std::string id = std::to_string(i);
    expected.push_back("begin " + id);
    expected.push_back("perform " + id + " 0.5");
    expected.push_back("end " + id);
  }
  expected.push_back("restart " + std::to_string(kParamValuesChanged));
  EXPECT_EQ(handler.calls, expected);
  EXPECT_EQ(values(), kDefaults);

  ASSERT_EQ(peer.messages.size(), 1u);
  EXPECT_EQ(peer.messages[0].id, "norve.diag.presetLoaded");
  EXPECT_TRUE(peer.messages[0].hasJson);
  EXPECT_EQ(peer.messages[0].json, "");

  EXPECT_STREQ(ctl->presetState().currentId, "default");
  EXPECT_STREQ(ctl->presetState().currentName, "Default");
  const DiagnosticLifecycleEvent& e = ctl->lifecycleLog().at(ctl->lifecycleLog().count() - 1);
  EXPECT_EQ(e.kind, DiagnosticLifecycleKind::kPresetLoaded);
  ASSERT_EQ(e.detailCount, 4u);
  EXPECT_STREQ(e.details[0].name, "id");
  EXPECT_STREQ(e.details[0].string, "default");
  EXPECT_STREQ(e.details[1].string, "Default");
  EXPECT_STREQ(e.details[2].name, "index");
  EXPECT_EQ(e.details[2].number, 0.0);
  EXPECT_STREQ(e.details[3].string, "factory");

  // Dirtiness is a comparison with the values held at the preset, not a flag that sticks.
  // Parameter 4 at 0.6 makes it dirty, and back at 0.5 it is clean again.
  EXPECT_FALSE(ctl->presetDirty());
  ASSERT_EQ(ctl->setParamNormalized(4, 0.6), kResultOk);
  EXPECT_TRUE(ctl->presetDirty());
  ASSERT_EQ(ctl->setParamNormalized(4, 0.5), kResultOk);
  EXPECT_FALSE(ctl->presetDirty());
}

// The parameters must be set by the controller itself, not by a host answering the edits. A
// missing handler or processor therefore costs only the notifications.
TEST_F(ControllerCore, FactoryPresetWithoutHandlerOrProcessorStillApplies) {
  ctl->setComponentHandler(nullptr);
  ctl->disconnect(&peer);
  ASSERT_EQ(ctl->setParamNormalized(1, 0.9), kResultOk);
  ASSERT_EQ(ctl->setParamNormalized(kProgramChange, 0.0), kResultOk);
  EXPECT_EQ(values(), kDefaults);
  EXPECT_TRUE(handler.calls.empty());
  EXPECT_TRUE(peer.messages.empty());
}

TEST_F(ControllerCore, PageEditsAreNotEchoedBack) {
  installSink();
  // Stands for a page edit whose change then comes back through the host as a parameter call.
  ctl->rememberPageEdit(2, 0.25);
  ASSERT_EQ(ctl->setParamNormalized(2, 0.25), kResultOk);
  EXPECT_TRUE(page.empty());
  // The first matching change used up the marker, so the same value arriving again counts as the
  // host's own and is sent.
  ASSERT_EQ(ctl->setParamNormalized(2, 0.25), kResultOk);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0], "{\"type\":\"norve.paramChanged\",\"path\":\"plimb.shape\",\"value\":0.25,\"normalized\":0.25}");

  // Another value, or another parameter, than the page's is sent.
  page.clear();
  // Both the parameter and the value must match the marker. The first call below has the right
  // parameter with 0.5 instead of 0.25, the second the right value on parameter 3, so both reach
  // the page.
  ctl->rememberPageEdit(2, 0.25);
  ASSERT_EQ(ctl->setParamNormalized(2, 0.5), kResultOk);
  ASSERT_EQ(ctl->setParamNormalized(3, 0.25), kResultOk);
  EXPECT_EQ(page.size(), 2u);

  // A value past the range is clamped before it is kept.
  page.clear();
  ASSERT_EQ(ctl->setParamNormalized(8, 1.5), kResultOk);
  EXPECT_EQ(ctl->getParamNormalized(8), 1.0);
  EXPECT_EQ(page.size(), 1u);
}

// NaN compares false with both ends of a range, so clamping alone would not keep it out; such
// values have to be refused before anything is stored or sent.
TEST_F(ControllerCore, NonFiniteAndUnknownHostValuesChangeNothing) {
  installSink();
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    EXPECT_NE(ctl->setParamNormalized(0, bad), kResultOk) << bad;
    // A refused program change must not apply the preset either, which the empty handler list
    // below confirms.
    EXPECT_NE(ctl->setParamNormalized(kProgramChange, bad), kResultOk) << bad;
  }
  EXPECT_EQ(ctl->setParamNormalized(42, 0.5), kResultFalse);
  EXPECT_EQ(values(), kDefaults);
  EXPECT_TRUE(page.empty());
  EXPECT_TRUE(handler.calls.empty());

  // Host text that names no value is refused the same way.
  char16 inf[8];
  utf8ToUtf16("inf", inf, 8);
  // Starts at a value neither text names, so a refusal that still wrote the output would show.
  ParamValue v = 0.125;
  EXPECT_EQ(ctl->getParamValueByString(0, inf, v), kResultFalse);
  EXPECT_EQ(v, 0.125);
  char16 quarter[8];
  utf8ToUtf16("0.25", quarter, 8);
  EXPECT_EQ(ctl->getParamValueByString(0, quarter, v), kResultTrue);
  EXPECT_EQ(v, 0.25);
  String128 shown = {};
  EXPECT_EQ(ctl->getParamStringByValue(5, 0.75, shown), kResultTrue);
  EXPECT_EQ(toUtf8(shown), "0.75");

  // The program change shows and reads its one program's name; a missing
  // text buffer is refused for every parameter.
  EXPECT_EQ(ctl->getParamStringByValue(kProgramChange, 0.7, shown), kResultTrue);
  EXPECT_EQ(toUtf8(shown), "Default");
  char16 name[16];
  utf8ToUtf16("Default", name, 16);
  v = 0.125;
  EXPECT_EQ(ctl->getParamValueByString(kProgramChange, name, v), kResultTrue);
  // The name is turned into the position of program 0, whatever the variable held before.
  EXPECT_EQ(v, 0.0);
  for (ParamID id : {ParamID{0}, kProgramChange}) {
    EXPECT_EQ(ctl->getParamStringByValue(id, 0.5, nullptr), kInvalidArgument);
    EXPECT_EQ(ctl->getParamValueByString(id, nullptr, v), kInvalidArgument);
  }
}

// Restoring is not editing: the host gets no begin, perform or end, only the notice about MIDI
// assignments. The parameters are not sent to the processor, whose own state this document is.
TEST_F(ControllerCore, ComponentStateSetsParametersAndAdoptsTheCcMap) {
  installSink();
  // Covers each kind of value: 1.7 is cut to 1, -2 is raised to 0, 0.25 is kept, and 1e999 is too
  // large for a double, so plimb.output stays at 0.5. The binding names no channel and so answers
  // on any of them, as the lookup on host channel 4 shows.
  const std::string doc =
      "{\"params\":{\"plimb.input\":1.7,\"plimb.tilt\":0.25,\"plimb.bias\":-2,\"plimb.output\":1e999},"
      "\"variation\":3,\"ccMap\":{\"version\":1,\"bindings\":[{\"cc\":7,\"path\":\"plimb.output\"}]},"
      "\"sampler\":{\"v\":1,\"pads\":{\"kick\":{\"gain\":0.5}}}}";
  ASSERT_EQ(restore(doc), kResultOk);

  std::vector<double> expected = kDefaults;
  expected[0] = 1.0;   // clamped
  expected[1] = 0.25;
  expected[5] = 0.0;   // clamped
  EXPECT_EQ(values(), expected);  // a value that is not finite counts as absent

  EXPECT_TRUE(ctl->ccMapSet());
  ParamID id = 0;
  EXPECT_EQ(ctl->getMidiControllerAssignment(0, 4, 7, id), kResultOk);
  EXPECT_EQ(id, 8u);
  EXPECT_EQ(handler.calls, std::vector<std::string>{"restart " + std::to_string(kMidiCCAssignmentChanged)});
  ASSERT_EQ(peer.ids(), std::vector<std::string>{"norve.ccMap"});

  ASSERT_EQ(ctl->rememberedPadOverrides().size(), 1u);
  EXPECT_EQ(ctl->rememberedPadOverrides()[0].padId, "kick");
  EXPECT_EQ(ctl->presetState().lastStateBytes, static_cast<int64_t>(doc.size()));

  // Every value the document carried went to the page, then the map, then
  // the bank state with the restored pads.
  ASSERT_EQ(page.size(), 5u);
  EXPECT_EQ(page[0], "{\"type\":\"norve.paramChanged\",\"path\":\"plimb.input\",\"value\":1,\"normalized\":1}");
  EXPECT_EQ(page[3].rfind("{\"type\":\"norve.ccMapChanged\"", 0), 0u);
  EXPECT_EQ(page[4].rfind("{\"type\":\"norve.bankState\",\"reason\":\"restore\",\"stateVersion\":1,"
                          "\"pads\":{\"kick\":{\"gain\":0.5}},",
                          0),
            0u)
      << page[4];

  // The restore is logged last, after the event for the adopted map, so it is the newest entry.
  const DiagnosticLifecycleEvent& e = ctl->lifecycleLog().at(ctl->lifecycleLog().count() - 1);
  EXPECT_EQ(e.kind, DiagnosticLifecycleKind::kStateRestored);
  ASSERT_EQ(e.detailCount, 2u);
  EXPECT_STREQ(e.details[0].name, "stateBytes");
  EXPECT_EQ(e.details[0].number, static_cast<double>(doc.size()));
  EXPECT_STREQ(e.details[1].name, "source");
  EXPECT_STREQ(e.details[1].string, "component");

  // A later document without a sampler block empties the pads again.
  ASSERT_EQ(restore("{\"params\":{}}"), kResultOk);
  EXPECT_TRUE(ctl->rememberedPadOverrides().empty());
  EXPECT_TRUE(ctl->ccMapSet());  // nothing unsets a map
}

// The marker also applies to values arriving with a state document, so the tilt the page set
// itself is not sent back to it.
TEST_F(ControllerCore, ComponentStateHonoursThePageMarker) {
  installSink();
  ctl->rememberPageEdit(1, 0.25);
  ASSERT_EQ(restore("{\"params\":{\"plimb.tilt\":0.25,\"plimb.shape\":0.75}}"), kResultOk);
  ASSERT_EQ(page.size(), 2u);  // the shape, and the bank state of the restore
  EXPECT_NE(page[0].find("plimb.shape"), std::string::npos);
  EXPECT_NE(page[1].find("norve.bankState"), std::string::npos);
}

// A document takes effect whole or not at all. The last bad text has a valid parameter ahead of a
// binding whose path is a number, and the one before it has stray text after a complete document;
// applying values while reading would leave plimb.input at 0.9.
TEST_F(ControllerCore, BadComponentStateChangesNothing) {
  ASSERT_EQ(ctl->setParamNormalized(3, 0.1), kResultOk);
  const std::vector<double> before = values();
  const size_t events = ctl->lifecycleLog().count();
  const char* const bad[] = {
      "", "{", "[1]", "{\"params\":{\"plimb.input\":0.9}} x", "{\"params\":{\"plimb.input\":0.9},\"ccMap\":{\"bindings\":[{\"cc\":7,\"path\":3}]}}",
  };
  for (const char* text : bad) {
    // Empty text is refused here, although setState accepts it.
    EXPECT_EQ(restore(text), kResultFalse) << text;
    EXPECT_EQ(values(), before) << text;
  }
  EXPECT_EQ(ctl->setComponentState(nullptr), kResultFalse);
  EXPECT_FALSE(ctl->ccMapSet());
  EXPECT_TRUE(peer.messages.empty());
  // -1 means that no state has been restored yet.
  EXPECT_EQ(ctl->presetState().lastStateBytes, -1);
  EXPECT_EQ(ctl->lifecycleLog().count(), events);
}

TEST_F(ControllerCore, StateStreamsAreReadToTheirEnd) {
  // Exactly one 4096-byte piece: the empty read after it ends the text.
  std::string exact = "{\"params\":{\"plimb.flutter\":0.125}}";
  // Trailing spaces are allowed after the document, so padding can set the length without changing
  // its meaning.
  exact += std::string(4096 - exact.size(), ' ');
  ASSERT_EQ(exact.size(), 4096u);
  ASSERT_EQ(restore(exact), kResultOk);
  EXPECT_EQ(ctl->getParamNormalized(3), 0.125);

  // Several whole pieces and a short last one.
  std::string big = std::string(9000, ' ') + "{\"params\":{\"plimb.flutter\":0.375}}";
  ASSERT_EQ(restore(big), kResultOk);
  EXPECT_EQ(ctl->getParamNormalized(3), 0.375);

  // A stream whose reads come up short ends with that read.
  ChunkedStream shortReads(big, 1000);
  EXPECT_EQ(ctl->setComponentState(&shortReads), kResultFalse);
  EXPECT_EQ(shortReads.reads, 1);
  EXPECT_EQ(ctl->getParamNormalized(3), 0.375);
}

TEST_F(ControllerCore, NothingThrownInsideAStateCallReachesTheHost) {
  // Gives the controller something to lose; with the bare "{}" state a wiped map would go
  // unnoticed.
  ctl->adoptCcMap(mapOf({binding(7, 0, 8)}), false);
  const std::string before = controllerState();
  ThrowingStream broken;
  // Hosts call through a binary interface that C++ exceptions must not cross, so the throw is
  // caught inside and turned into a result code.
  EXPECT_EQ(ctl->setComponentState(&broken), kOutOfMemory);
  EXPECT_EQ(ctl->setState(&broken), kOutOfMemory);
  EXPECT_EQ(ctl->getState(&broken), kOutOfMemory);
  EXPECT_EQ(values(), kDefaults);
  EXPECT_EQ(controllerState(), before);
}

TEST_F(ControllerCore, ControllerStateRoundTrips) {
  // Blocks with nothing to save are left out rather than written empty.
  EXPECT_EQ(controllerState(), "{}");

  const CcMap map = mapOf({binding(7, 0, 8)});
  ctl->adoptCcMap(map, false);
  std::string mapJson;
  writeCcMapJson(mapJson, map);
  EXPECT_EQ(controllerState(), "{\"ccMap\":" + mapJson + "}");

  const std::string pads = "{\"sampler\":{\"v\":1,\"pads\":{\"snare\":{\"transpose\":-2,\"muted\":1}}}}";
  // Carries no ccMap block, so the map adopted above must still be in the saved text, ahead of the
  // sampler block.
  ASSERT_EQ(restoreController(pads), kResultOk);
  const std::string saved = controllerState();
  EXPECT_EQ(saved, "{\"ccMap\":" + mapJson + ",\"sampler\":{\"v\":1,\"pads\":{\"snare\":{\"transpose\":-2,\"muted\":1}}}}");

  // Pads without a map.
  TearDown();
  // These recorders outlive the controller, so the first one's message and restart call are
  // dropped before the second is checked.
  peer.messages.clear();
  handler.calls.clear();
  make("Test Host");
  ASSERT_EQ(restoreController(pads), kResultOk);
  EXPECT_EQ(controllerState(), "{\"sampler\":{\"v\":1,\"pads\":{\"snare\":{\"transpose\":-2,\"muted\":1}}}}");
  EXPECT_FALSE(ctl->ccMapSet());

  // A fresh controller given the saved text saves the same text, adopts the
  // map (telling the processor) and leaves the parameters alone.
  ASSERT_EQ(restoreController(saved), kResultOk);
  EXPECT_EQ(controllerState(), saved);
  EXPECT_EQ(peer.ids(), std::vector<std::string>{"norve.ccMap"});
  // Parameters belong to the component state. The controller's own document may contain them
  // without effect.
  ASSERT_EQ(restoreController("{\"params\":{\"plimb.input\":0.9}}"), kResultOk);
  EXPECT_EQ(values(), kDefaults);
}

// Empty text means there is nothing to restore and succeeds without touching the map. Text that is
// present but not exactly one complete document fails, also without touching it.
TEST_F(ControllerCore, ControllerStateAcceptsEmptyAndRefusesMalformed) {
  ctl->adoptCcMap(mapOf({binding(7, 0, 8)}), false);
  const std::string before = controllerState();
  EXPECT_EQ(restoreController(""), kResultOk);
  EXPECT_EQ(controllerState(), before);
  for (const char* bad : {"{", "{\"ccMap\":", "nope", "{} {}"}) {
    EXPECT_EQ(restoreController(bad), kResultFalse) << bad;
    EXPECT_EQ(controllerState(), before) << bad;
  }
  // A null stream is refused in both directions, unlike an empty one.
  EXPECT_EQ(ctl->setState(nullptr), kResultFalse);
  EXPECT_EQ(ctl->getState(nullptr), kResultFalse);
}

TEST_F(ControllerCore, EditorEventsAreLogged) {
  ctl->onEditorOpened();
  ctl->onEditorError(nullptr);
  ctl->onEditorError("webview allocation failed");
  ctl->onEditorClosed();
  const DiagnosticLifecycleLog& log = ctl->lifecycleLog();
  // The creation event and the four from the editor, so the first editor event is at index 1.
  ASSERT_EQ(log.count(), 5u);
  EXPECT_EQ(log.at(1).kind, DiagnosticLifecycleKind::kEditorOpened);
  // A null reason is replaced by a word, so the log entry always has text to show.
  EXPECT_STREQ(log.at(2).details[0].string, "unknown");
  EXPECT_STREQ(log.at(3).details[0].string, "webview allocation failed");
  EXPECT_EQ(log.at(4).kind, DiagnosticLifecycleKind::kEditorClosed);
}

}  // namespace
}  // namespace norve
