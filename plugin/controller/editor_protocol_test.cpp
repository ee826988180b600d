// The controller's side of the editor protocol, driven as a page would drive
// it: texts in through handleBridgeMessage, texts out through the sink, host
// edits through a recording component handler and processor messages through
// a recording peer.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cadence_clock.h"
#include "controller_test_support.h"
#include "norve_controller.h"
#include "state_document.h"

namespace norve {
namespace {

using namespace Steinberg;
using namespace Steinberg::Vst;
using namespace norve::testing;

// The factory program list's id is also the id of the parameter that selects a program, so the
// recorded host calls for a preset choice carry this number.
constexpr ParamID kProgramChange = NorveController::kFactoryProgramListId;

// Holds one controller joined to its three partners: the page (texts gathered in page), the host's
// component handler (calls gathered in handler) and the processor (messages gathered in peer).
// Tests clear these records between steps, since each one keeps growing until cleared and many
// checks compare it whole. A failed ASSERT in SetUp skips the test body, but TearDown still runs.
class EditorProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    host = std::make_unique<NamedHost>("Test Host");
    FUnknown* made = NorveController::createInstance(nullptr);
    // The created object comes back as an FUnknown pointer, so it goes through IEditController
    // before it becomes a NorveController. A direct cast from FUnknown would not compile or could
    // give a wrong address, because the class inherits FUnknown along more than one path.
    ctl = static_cast<NorveController*>(static_cast<IEditController*>(made));
    ASSERT_EQ(ctl->initialize(static_cast<IHostApplication*>(host.get())), kResultOk);
    ASSERT_EQ(ctl->connect(&peer), kResultOk);
    ASSERT_EQ(ctl->setComponentHandler(&handler), kResultTrue);
    // The sink is set last and captures this, so page holds nothing from the set-up calls and the
    // sink must be taken away before the fixture dies.
    ctl->setBridgeSink([this](const std::string& t) { page.push_back(t); });
  }

  void TearDown() override {
    if (ctl == nullptr) return;
    // The sink goes first, so that nothing said while disconnecting or terminating lands in page.
    ctl->setBridgeSink({});
    ctl->disconnect(&peer);
    ctl->terminate();
    ctl->release();
  }

  void send(const std::string& text) { ctl->handleBridgeMessage(text.data(), text.size()); }

  // The page texts of one type, in order.
  std::vector<std::string> pageOf(const std::string& type) const {
    // The head includes the closing quote of the type, so a longer type name with the same
    // beginning does not match. The character after it must be a comma or a closing brace; for a
    // text that ends right at the head, indexing a const string at its size reads a null
    // character, which fails the test instead of running past the end.
    const std::string head = "{\"type\":\"" + type + "\"";
    std::vector<std::string> out;
    for (const std::string& t : page)
      if (t.compare(0, head.size(), head) == 0 && (t[head.size()] == ',' || t[head.size()] == '}')) out.push_back(t);
    return out;
  }

  std::vector<double> values() {
    std::vector<double> v;
    // Parameter ids are the indexes 0 to NORVE_PARAM_COUNT - 1, so the vector's positions match
    // the rows of NORVE_PARAMS and the entries of kDefaults.
    for (ParamID i = 0; i < NORVE_PARAM_COUNT; ++i) v.push_back(ctl->getParamNormalized(i));
    return v;
  }

  // A processor message as the processor would send it.
  tresult deliverFromProcessor(const char* id, const std::string* json) {
    // The new message starts with one reference, which is given up after notify returns. A null
    // json leaves the "json" attribute out altogether, while an empty string sets it with zero
    // bytes; the tests use both cases.
    Message* m = new Message;
    m->setMessageID(id);
    if (json != nullptr) m->getAttributes()->setBinary("json", json->data(), static_cast<uint32>(json->size()));
    const tresult r = ctl->notify(m);
    m->release();
    return r;
  }

  // The polls the peer received, as their "reset" values.
  std::vector<int64> polls() const {
    // Filters out the feed drain messages that a cadence tick sends along with its poll. In the
    // result 1 stands for a poll that asks for a fresh start and 0 for a plain one.
    std::vector<int64> out;
    for (const RecordingPeer::Received& r : peer.messages)
      if (r.id == "norve.diag.transportPoll") out.push_back(r.reset);
    return out;
  }

  const DiagnosticLifecycleEvent& lastEvent() const {
    // The log must already hold an event, because count() - 1 names no entry of an empty log.
    const DiagnosticLifecycleLog& log = ctl->lifecycleLog();
    return log.at(log.count() - 1);
  }

  std::unique_ptr<NamedHost> host;
  NorveController* ctl = nullptr;
  RecordingPeer peer;
  RecordingHandler handler;
  std::vector<std::string> page;
};

// What values() returns for an untouched controller: 0.5 for each parameter.
const std::vector<double> kDefaults(NORVE_PARAM_COUNT, 0.5);

// The diagnostics blocks that end every hello of a controller that has no
// host facts yet: identity, capabilities, preset state.
std::string helloBlocks(const PresetStateFacts& presets) {
  // The preset facts are passed in because they change with the controller's state, so a caller
  // reads them from the controller at the time of the hello it checks. The empty HostFacts matches
  // a controller that has been told nothing about its host.
  std::string s;
  appendDiagnosticHelloBlocks(s, DiagnosticTarget::kVst3, HostFacts{}, presets);
  return s;
}

// The inside of the hello's "params" array, in table order and without the brackets. Plain and
// normalized value are the same 0.5 for these parameters.
std::string defaultParamsJson() {
  std::string s;
  for (uint32_t i = 0; i < NORVE_PARAM_COUNT; ++i) {
    if (i) s += ',';
    s += std::string("{\"path\":\"") + NORVE_PARAMS[i].path + "\",\"value\":0.5,\"normalized\":0.5}";
  }
  return s;
}

// The members of the default preset's "values" object, in table order and without the braces.
// Unlike the "params" entries they map a path straight to a plain value.
std::string factoryValuesJson() {
  std::string s;
  for (uint32_t i = 0; i < NORVE_PARAM_COUNT; ++i) {
    if (i) s += ',';
    s += std::string("\"") + NORVE_PARAMS[i].path + "\":0.5";
  }
  return s;
}

TEST_F(EditorProtocol, ReadyIsAnsweredWithTheHello) {
  EXPECT_FALSE(ctl->helloSent());
  send("{\"type\":\"norve.ready\"}");
  ASSERT_EQ(page.size(), 1u);
  // The whole text is compared, so a change in field order or number format fails here as well as
  // a wrong value.
  EXPECT_EQ(page[0],
            "{\"type\":\"norve.hello\",\"plugin\":{\"id\":\"com.norve.plimb\",\"name\":\"Plimb\",\"vendor\":\"Norve\","
            "\"version\":\"0.1.0\"},\"params\":[" +
                defaultParamsJson() + "],\"factoryPresets\":[{\"id\":\"default\",\"name\":\"Default\",\"values\":{" +
                factoryValuesJson() + "}}]" + helloBlocks(ctl->presetState()) + "}");
  EXPECT_TRUE(ctl->helloSent());
  EXPECT_NE(page[0].find(",\"identity\":{\"moduleId\":\"com.norve.plimb\","), std::string::npos);
  EXPECT_NE(page[0].find(",\"presetState\":{\"factoryCount\":1,\"dirty\":false,\"userPresetsSupported\":false}"),
            std::string::npos)
      << page[0];
  EXPECT_EQ(page[0].find("\"host\":"), std::string::npos);

  // The hello carries the current values, the CC map once there is one and
  // the last health report, in that order after the presets.
  page.clear();
  // This change, the new map and the health report can each send a text of their own, so page is
  // cleared again before the second hello is asked for.
  ctl->setParamNormalized(2, 0.25);
  CcMap map;
  map.count = 1;
  map.bindings[0].cc = 7;
  map.bindings[0].paramIndex = 3;
  ctl->adoptCcMap(map, false);
  const std::string report = "{\"schema\":\"norve-runtime-health/v1\"}";
  ASSERT_EQ(deliverFromProcessor("norve.runtimeDiagnostics", &report), kResultOk);
  page.clear();
  send("{\"type\":\"norve.ready\"}");
  ASSERT_EQ(page.size(), 1u);
  const std::string& hello = page[0];
  EXPECT_NE(hello.find("{\"path\":\"plimb.shape\",\"value\":0.25,\"normalized\":0.25}"), std::string::npos);
  std::string ccMap;
  writeCcMapJson(ccMap, map);
  // The tail starts with the brackets that close the preset's values, the preset and the preset
  // list. That proves nothing stands between the presets and the CC map, and the final brace
  // proves nothing follows the diagnostics blocks.
  const std::string tail =
      "}}],\"ccMap\":" + ccMap + ",\"runtimeHealth\":" + report + helloBlocks(ctl->presetState()) + "}";
  // Without this check a hello shorter than the tail would make the unsigned subtraction below
  // wrap, and substr would throw.
  ASSERT_GE(hello.size(), tail.size());
  EXPECT_EQ(hello.substr(hello.size() - tail.size()), tail);

  // Closing the editor forgets the hello; without a sink the hello is still
  // counted as said.
  ctl->onEditorClosed();
  EXPECT_FALSE(ctl->helloSent());
  ctl->setBridgeSink({});
  send("{\"type\":\"norve.ready\"}");
  EXPECT_TRUE(ctl->helloSent());
}

TEST_F(EditorProtocol, PageEditsReachTheHostAndAreNotEchoed) {
  send("{\"type\":\"norve.beginEdit\",\"path\":\"plimb.tilt\"}");
  send("{\"type\":\"norve.setParam\",\"path\":\"plimb.tilt\",\"value\":0.25}");
  send("{\"type\":\"norve.endEdit\",\"path\":\"plimb.tilt\"}");
  // Parameter 1 is plimb.tilt. The three page messages become three host calls in the same order,
  // and the page hears nothing back because it already shows the value it sent.
  EXPECT_EQ(handler.calls, (std::vector<std::string>{"begin 1", "perform 1 0.25", "end 1"}));
  EXPECT_EQ(ctl->getParamNormalized(1), 0.25);
  EXPECT_TRUE(page.empty());

  // A plain value past the range is clamped like any other.
  handler.calls.clear();
  // With no begin or end from the page, the host gets a bare perform: the controller adds no
  // gesture of its own. The value 7 is cut to 1 for parameter 8.
  send("{\"type\":\"norve.setParam\",\"path\":\"plimb.output\",\"value\":7}");
  EXPECT_EQ(handler.calls, (std::vector<std::string>{"perform 8 1"}));
  EXPECT_TRUE(page.empty());

  // A change the host makes afterwards goes to the page, the same value too.
  ASSERT_EQ(ctl->setParamNormalized(1, 0.25), kResultOk);
  // The call before this one repeats the 0.25 the controller already holds, and the page is still
  // told. The echo is therefore held back for the page's own edit, not by comparing old and new
  // values.
  ASSERT_EQ(ctl->setParamNormalized(1, 0.75), kResultOk);
  EXPECT_EQ(page, (std::vector<std::string>{
                      "{\"type\":\"norve.paramChanged\",\"path\":\"plimb.tilt\",\"value\":0.25,\"normalized\":0.25}",
                      "{\"type\":\"norve.paramChanged\",\"path\":\"plimb.tilt\",\"value\":0.75,\"normalized\":0.75}"}));
}

TEST_F(EditorProtocol, MessagesThatCannotBeAppliedChangeNothing) {
  // A marker for the table, not the full line: the loop turns it into the real message, which
  // contains the length of the text sent.
  const char* const kMalformed = "malformed";
  // Three kinds of refusal. Text that is not one complete JSON value, including a good object
  // followed by more characters, is reported as malformed. Well-formed text with an unknown type,
  // a missing field or an unknown path or id is dropped silently. The number 1e999 parses but
  // overflows to infinity, so setParam refuses it with a line that names the path.
  const struct {
    std::string text;
    std::string stderrLine;  // expected standard-error output, "" for none
  } cases[] = {
      {"{", kMalformed},
      {"{\"type\":\"norve.setParam\",\"path\":\"plimb.tilt\",\"value\":0.2", kMalformed},
      {"{\"type\":\"norve.setParam\",\"path\":\"plimb.tilt\",\"value\":0.2} x", kMalformed},
      {"{}", ""},
      {"{\"type\":\"norve.unknown\",\"path\":\"plimb.tilt\",\"value\":0.2}", ""},
      {"{\"type\":\"norve.setParam\",\"path\":\"plimb.tilt\"}", ""},
      {"{\"type\":\"norve.setParam\",\"path\":\"plimb.Tilt\",\"value\":0.2}", ""},
      {"{\"type\":\"norve.setParam\",\"path\":\"\",\"value\":0.2}", ""},
      {"{\"type\":\"norve.setParam\",\"path\":\"plimb.tilt\",\"value\":1e999}",
       "norve-plugin-shell: bridge norve.setParam refused for plimb.tilt: value is not finite\n"},
      {"{\"type\":\"norve.setParam\",\"path\":\"plimb.tilt\",\"value\":-1e999}",
       "norve-plugin-shell: bridge norve.setParam refused for plimb.tilt: value is not finite\n"},
      {"{\"type\":\"norve.beginEdit\",\"path\":\"plimb.nothing\"}", ""},
      {"{\"type\":\"norve.setCcMap\"}", ""},
      {"{\"type\":\"norve.setCcMap\",\"map\":{}}", ""},
      {"{\"type\":\"norve.setState\"}", ""},
      {"{\"type\":\"norve.setState\",\"state\":{\"params\":{\"plimb.tilt\":}}}", kMalformed},
      {"{\"type\":\"norve.setState\",\"state\":3}", ""},
      {"{\"type\":\"norve.loadFactoryPreset\",\"id\":\"other\"}", ""},
      {"{\"type\":\"norve.loadFactoryPreset\",\"id\":\"\"}", ""},
      {"{\"type\":\"norve.diag.stimulus\",\"stimulus\":{\"kind\":\"tempo\"}}", ""},
  };
  // Refused messages must leave no trace in the lifecycle log either, which is checked once after
  // the loop for the whole table.
  const uint32_t eventsBefore = ctl->lifecycleLog().count();
  for (const auto& c : cases) {
    // The comparison is between string contents, since stderrLine is a std::string. For the first
    // case, a single brace, the expected line says 1 bytes.
    const std::string line = c.stderrLine == kMalformed ? "norve-plugin-shell: malformed bridge message (" +
                                                              std::to_string(c.text.size()) + " bytes)\n"
                                                        : c.stderrLine;
    ::testing::internal::CaptureStderr();
    send(c.text);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), line) << c.text;
    EXPECT_EQ(values(), kDefaults) << c.text;
    EXPECT_TRUE(handler.calls.empty()) << c.text;
    EXPECT_TRUE(page.empty()) << c.text;
    EXPECT_TRUE(peer.messages.empty()) << c.text;
    EXPECT_FALSE(ctl->ccMapSet()) << c.text;
  }
  EXPECT_EQ(ctl->lifecycleLog().count(), eventsBefore);

  // Null data is a malformed message of its length, not a crash.
  ::testing::internal::CaptureStderr();
  ctl->handleBridgeMessage(nullptr, 4);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "norve-plugin-shell: malformed bridge message (4 bytes)\n");
}

TEST_F(EditorProtocol, NotesArePrintedOnly) {
  // The note number is cut towards zero, so 60.9 gives 60 and -3.9 gives -3, and a missing note
  // counts as 0. Values beyond a 32-bit integer stop at its limits: 1e300 prints 2147483647 and
  // minus infinity prints -2147483648.
  const struct {
    const char* text;
    const char* line;
  } cases[] = {
      {"{\"type\":\"norve.noteOn\",\"note\":60.9}", "norve-plugin-shell: bridge norve.noteOn note=60\n"},
      {"{\"type\":\"norve.noteOff\",\"note\":-3.9}", "norve-plugin-shell: bridge norve.noteOff note=-3\n"},
      {"{\"type\":\"norve.noteOn\"}", "norve-plugin-shell: bridge norve.noteOn note=0\n"},
      {"{\"type\":\"norve.noteOn\",\"note\":1e300}", "norve-plugin-shell: bridge norve.noteOn note=2147483647\n"},
      {"{\"type\":\"norve.noteOn\",\"note\":-1e999}", "norve-plugin-shell: bridge norve.noteOn note=-2147483648\n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    send(c.text);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line) << c.text;
  }
  // A note from the page causes no host edit and no answer; the printed line is its whole effect
  // here.
  EXPECT_TRUE(handler.calls.empty());
  EXPECT_TRUE(page.empty());
}

TEST_F(EditorProtocol, FactoryPresetIsChosenThroughTheProgramChange) {
  // Moves one parameter off its default, so that loading the preset has something to put back.
  ctl->setParamNormalized(4, 0.1);
  page.clear();
  send("{\"type\":\"norve.loadFactoryPreset\",\"id\":\"default\"}");
  // 31 calls: the program change's begin and the first parameter's begin are at 0 and 1, the nine
  // parameters take three calls each up to index 27, the restart is at 28, and the program
  // change's perform and end close the list at 29 and 30. The whole preset is thus wrapped in the
  // program change's gesture.
  ASSERT_EQ(handler.calls.size(), 2u + 9u * 3u + 2u);
  EXPECT_EQ(handler.calls.front(), "begin " + std::to_string(kProgramChange));
  EXPECT_EQ(handler.calls[1], "begin 0");
  EXPECT_EQ(handler.calls[handler.calls.size() - 3], "restart " + std::to_string(kParamValuesChanged));
  // The preset is the first and only one in the factory list, so its normalized program value is
  // 0.
  EXPECT_EQ(handler.calls[handler.calls.size() - 2], "perform " + std::to_string(kProgramChange) + " 0");
  EXPECT_EQ(handler.calls.back(), "end " + std::to_string(kProgramChange));
  EXPECT_EQ(values(), kDefaults);
  // The page is told of all nine parameters although it asked for the preset itself and one value
  // had moved, because it did not send these values.
  EXPECT_EQ(pageOf("norve.paramChanged").size(), 9u);
  EXPECT_STREQ(ctl->presetState().currentId, "default");
  EXPECT_FALSE(ctl->presetDirty());
}

TEST_F(EditorProtocol, StateGoesToThePageAndComesBack) {
  ctl->setParamNormalized(0, 0.125);
  CcMap map;
  map.count = 1;
  map.bindings[0].cc = 11;
  map.bindings[0].paramIndex = 6;
  ctl->adoptCcMap(map, false);
  page.clear();
  // Drops whatever adopting the map sent to the processor, so that the list of ids checked after
  // the restore holds the restore's messages alone.
  peer.messages.clear();

  send("{\"type\":\"norve.getState\"}");
  ASSERT_EQ(page.size(), 1u);
  double plain[NORVE_PARAM_COUNT] = {0.125, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5};
  // The expected document comes from the same writer the program uses. The test therefore pins
  // what goes into the state, the values and the map, and the envelope around it, not the
  // document's format.
  const std::string doc = writeStateJson(plain, -1, &map, SamplerAssetDiagnostic::kNone,
                                         SamplerZoneProgram::kLegacySingleZone, nullptr, nullptr, nullptr);
  EXPECT_EQ(page[0], "{\"type\":\"norve.state\",\"state\":" + doc + "}");
  // The remembered size is that of the state document alone, without the envelope sent to the
  // page.
  EXPECT_EQ(ctl->presetState().lastStateBytes, static_cast<int64_t>(doc.size()));
  EXPECT_EQ(lastEvent().kind, DiagnosticLifecycleKind::kStateSaved);
  EXPECT_EQ(lastEvent().details[0].number, static_cast<double>(doc.size()));
  EXPECT_STREQ(lastEvent().details[1].string, "ui");

  // The page restores another state: each parameter it names as one host
  // gesture, the CC map adopted, the pads handed to the processor.
  page.clear();
  handler.calls.clear();
  // Names two of the nine parameters. The value 2 for plimb.output lies past the range and arrives
  // at the host as 1, and plimb.bias in the map resolves to parameter index 5.
  const std::string restore =
      "{\"type\":\"norve.setState\",\"state\":{\"params\":{\"plimb.tilt\":0.75,\"plimb.output\":2},"
      "\"ccMap\":{\"bindings\":[{\"cc\":1,\"path\":\"plimb.bias\"}]},"
      "\"sampler\":{\"v\":1,\"pads\":{\"kick\":{\"gain\":2}}}}}";
  send(restore);
  EXPECT_EQ(handler.calls[0], "begin 1");
  EXPECT_EQ(handler.calls[1], "perform 1 0.75");
  EXPECT_EQ(handler.calls[2], "end 1");
  EXPECT_EQ(handler.calls[3], "begin 8");
  EXPECT_EQ(handler.calls[4], "perform 8 1");
  EXPECT_EQ(handler.calls[5], "end 8");
  // The restart for the new map comes after the parameter gestures. It tells the host to ask again
  // which controller drives which parameter.
  EXPECT_EQ(handler.calls[6], "restart " + std::to_string(kMidiCCAssignmentChanged));
  EXPECT_EQ(ctl->getParamNormalized(0), 0.125);  // not named: kept
  EXPECT_EQ(ctl->getParamNormalized(1), 0.75);
  ASSERT_TRUE(ctl->ccMapSet());
  EXPECT_EQ(ctl->ccMap().count, 1u);
  EXPECT_EQ(ctl->ccMap().bindings[0].paramIndex, 5u);
  // The restored values are the page's own, but they came as a whole state,
  // so the page hears of each; and of the new map.
  EXPECT_EQ(pageOf("norve.paramChanged").size(), 2u);
  EXPECT_EQ(pageOf("norve.ccMapChanged").size(), 1u);
  // The map goes to the processor before the pads, so messages[1] below is the pad message.
  ASSERT_EQ(peer.ids(), (std::vector<std::string>{"norve.ccMap", "norve.padOverrides"}));
  EXPECT_EQ(peer.messages[1].json, "{\"kick\":{\"gain\":2}}");
  EXPECT_EQ(ctl->rememberedPadOverrides().size(), 1u);
  EXPECT_EQ(lastEvent().kind, DiagnosticLifecycleKind::kStateRestored);
  // Here the recorded size is that of the whole bridge message, envelope included, whereas the
  // saved event above counts the state document alone.
  EXPECT_EQ(lastEvent().details[0].number, static_cast<double>(restore.size()));
  EXPECT_STREQ(lastEvent().details[1].string, "ui");

  // The pads the processor did not take are not remembered; a state without
  // pads clears them.
  peer.refuse = true;
  // The processor refuses the snare pad, so the controller keeps remembering kick, the last set
  // the processor did take.
  send("{\"type\":\"norve.setState\",\"state\":{\"sampler\":{\"v\":1,\"pads\":{\"snare\":{\"gain\":1}}}}}");
  ASSERT_EQ(ctl->rememberedPadOverrides().size(), 1u);
  EXPECT_EQ(ctl->rememberedPadOverrides()[0].padId, "kick");
  peer.refuse = false;
  send("{\"type\":\"norve.setState\",\"state\":{}}");
  EXPECT_TRUE(ctl->rememberedPadOverrides().empty());
  // Clearing is sent as an empty object instead of being left unsaid, so the processor drops its
  // pads too.
  EXPECT_EQ(peer.messages.back().json, "{}");
}

TEST_F(EditorProtocol, CcMapFromThePageIsAdopted) {
  // Here the map is a bare array of bindings, while the state above wraps the same kind of list in
  // an object with "bindings".
  send("{\"type\":\"norve.setCcMap\",\"map\":[{\"cc\":7,\"path\":\"plimb.flutter\",\"channel\":2}]}");
  ASSERT_TRUE(ctl->ccMapSet());
  ParamID id = 99;
  // The page counts channels from 1 and the VST 3 interface from 0, so the binding for channel 2
  // answers on channel 1. The id starts at 99 so that the check below fails if the call succeeds
  // without writing it.
  EXPECT_EQ(ctl->getMidiControllerAssignment(0, 1, 7, id), kResultOk);
  EXPECT_EQ(id, 3u);
  EXPECT_EQ(handler.calls, (std::vector<std::string>{"restart " + std::to_string(kMidiCCAssignmentChanged)}));
  EXPECT_EQ(peer.ids(), (std::vector<std::string>{"norve.ccMap"}));
  ASSERT_EQ(page.size(), 1u);
  std::string expected;
  writeCcMapChangedJson(expected, ctl->ccMap());
  EXPECT_EQ(page[0], expected);
}

TEST_F(EditorProtocol, SubscriptionRepliesThenFeedsTheLifecycle) {
  send("{\"type\":\"norve.diag.subscribe\",\"feeds\":[\"lifecycle\"],\"hz\":120}");
  EXPECT_EQ(ctl->subscribedFeeds(), kDiagnosticFeedLifecycle);
  // The 120 asked for is held to the upper limit of 30.
  EXPECT_EQ(ctl->subscriptionRate(), 30.0);
  ASSERT_EQ(page.size(), 1u);
  std::string replay;
  ASSERT_TRUE(writeDiagnosticLifecycleReplayJson(replay, ctl->lifecycleLog()));
  EXPECT_EQ(page[0], replay);
  // The processor is asked to start its transport view afresh.
  EXPECT_EQ(polls(), (std::vector<int64>{1}));
  EXPECT_FALSE(ctl->transportResetPending());

  page.clear();
  ctl->onEditorError("boom");
  ASSERT_EQ(page.size(), 1u);
  std::string one;
  // Written from the log's newest entry as a list of one event: a subscribed page gets new events
  // singly, not as another replay.
  writeDiagnosticLifecycleJson(one, &lastEvent(), 1, 0);
  EXPECT_EQ(page[0], one);

  send("{\"type\":\"norve.diag.unsubscribe\"}");
  EXPECT_EQ(ctl->subscribedFeeds(), 0u);
  page.clear();
  // The controller is unsubscribed by now, so opening the editor sends the page nothing.
  ctl->onEditorOpened();
  EXPECT_TRUE(page.empty());

  // Rates as given up to 30; a subscription without the lifecycle feed
  // sends no replay.
  const struct {
    const char* text;
    double rate;
  } rates[] = {
      {"{\"type\":\"norve.diag.subscribe\",\"feeds\":[\"transport\"],\"hz\":10}", 10.0},
      {"{\"type\":\"norve.diag.subscribe\",\"feeds\":[\"transport\"],\"hz\":0}", 0.0},
      {"{\"type\":\"norve.diag.subscribe\",\"feeds\":[\"transport\"],\"hz\":-5}", -5.0},
      {"{\"type\":\"norve.diag.subscribe\",\"feeds\":[\"transport\"]}", 0.0},
      {"{\"type\":\"norve.diag.subscribe\",\"feeds\":[\"transport\"],\"hz\":30}", 30.0},
  };
  // The cases run on one controller without unsubscribing. Each subscription replaces the rate and
  // feeds before it: the message without hz gives 0, not the -5 of the case before. Zero and
  // negative rates are stored as given; the cadence interval deals with them separately.
  for (const auto& r : rates) {
    send(r.text);
    EXPECT_EQ(ctl->subscriptionRate(), r.rate) << r.text;
    EXPECT_EQ(ctl->subscribedFeeds(), kDiagnosticFeedTransport) << r.text;
  }
  EXPECT_TRUE(page.empty());

  // Closing the editor ends the subscription.
  ctl->onEditorClosed();
  EXPECT_EQ(ctl->subscribedFeeds(), 0u);
  EXPECT_EQ(ctl->subscriptionRate(), 0.0);
}

TEST_F(EditorProtocol, LifecycleHelpersRecordPublishAndReplay) {
  // Not subscribed: recorded, nothing reaches the page.
  const uint32_t before = ctl->lifecycleLog().count();
  ctl->emitLifecycle(DiagnosticLifecycleKind::kActivated);
  ctl->replayLifecycle();
  // One more event for two calls: emitLifecycle records, and replayLifecycle adds nothing to the
  // log.
  EXPECT_EQ(ctl->lifecycleLog().count(), before + 1);
  EXPECT_EQ(lastEvent().kind, DiagnosticLifecycleKind::kActivated);
  // An event emitted without a frame carries -1.
  EXPECT_EQ(lastEvent().atFrame, -1);
  EXPECT_TRUE(page.empty());

  send("{\"type\":\"norve.diag.subscribe\",\"feeds\":[\"lifecycle\"]}");
  page.clear();
  ctl->emitLifecycle(DiagnosticLifecycleKind::kReset, 480);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(lastEvent().atFrame, 480);
  std::string one;
  writeDiagnosticLifecycleJson(one, &lastEvent(), 1, 0);
  EXPECT_EQ(page[0], one);

  // recordLifecycle alone publishes nothing; the replay then carries it.
  ctl->recordLifecycle(DiagnosticLifecycleKind::kDeactivated, 7).addBool("quiet", true);
  ASSERT_EQ(page.size(), 1u);
  ctl->replayLifecycle();
  ASSERT_EQ(page.size(), 2u);
  std::string replay;
  ASSERT_TRUE(writeDiagnosticLifecycleReplayJson(replay, ctl->lifecycleLog()));
  EXPECT_EQ(page[1], replay);
  EXPECT_NE(page[1].find("{\"seq\":" + std::to_string(lastEvent().sequence) +
                         ",\"timeMs\":"),
            std::string::npos);

  // Without a sink the replay goes nowhere and nothing breaks.
  ctl->setBridgeSink({});
  ctl->replayLifecycle();
  ctl->emitLifecycle(DiagnosticLifecycleKind::kActivated);
  EXPECT_EQ(page.size(), 2u);
}

TEST_F(EditorProtocol, AResetThatDidNotReachTheProcessorWaitsForTheNextTick) {
  // With no subscription at all, a tick still polls the transport and drains the feeds, and the
  // poll asks for no reset.
  ctl->tickCadence();
  EXPECT_EQ(peer.ids(), (std::vector<std::string>{"norve.diag.transportPoll", "norve.diag.feedDrain"}));
  EXPECT_EQ(polls(), (std::vector<int64>{0}));

  // Subscribing sends its own reset, so the next tick's poll has none.
  peer.messages.clear();
  send("{\"type\":\"norve.diag.subscribe\",\"feeds\":[\"transport\"]}");
  ctl->tickCadence();
  EXPECT_EQ(polls(), (std::vector<int64>{1, 0}));

  // A processor that does not take the subscription's poll gets the reset
  // with the next tick it does take.
  peer.messages.clear();
  // The recording peer notes a message even when it refuses it, so refused polls show up in the
  // list checked below.
  peer.refuse = true;
  send("{\"type\":\"norve.diag.subscribe\",\"feeds\":[\"transport\"]}");
  EXPECT_TRUE(ctl->transportResetPending());
  ctl->tickCadence();
  EXPECT_TRUE(ctl->transportResetPending());
  peer.refuse = false;
  ctl->tickCadence();
  ctl->tickCadence();
  // The four polls in order: the refused one from the subscription, the refused one from the first
  // tick, the one that is taken and clears the pending reset, and a plain one.
  EXPECT_EQ(polls(), (std::vector<int64>{1, 1, 1, 0}));
  EXPECT_FALSE(ctl->transportResetPending());

  // Without a processor nothing is sent and the reset stays pending.
  ctl->disconnect(&peer);
  peer.messages.clear();
  send("{\"type\":\"norve.diag.subscribe\",\"feeds\":[\"transport\"]}");
  ctl->tickCadence();
  EXPECT_TRUE(peer.messages.empty());
  EXPECT_TRUE(ctl->transportResetPending());
}

TEST_F(EditorProtocol, CadenceIntervalFollowsTheSubscribedRate) {
  // The interval is 1 / hz with the rate held between 1 and 30: 10 gives 0.1 s, while 0.25 would
  // give 4 s and is held to 1 s. Zero, a negative rate and no subscription give the default of
  // 1/30 s. The case without a subscription must come first, since later cases leave theirs in
  // place.
  const struct {
    const char* hz;  // null: no subscription
    double seconds;
  } cases[] = {
      {nullptr, 1.0 / 30.0}, {"30", 1.0 / 30.0}, {"120", 1.0 / 30.0}, {"10", 0.1},
      {"1", 1.0},            {"0.25", 1.0},      {"0", 1.0 / 30.0},   {"-4", 1.0 / 30.0},
  };
  for (const auto& c : cases) {
    if (c.hz != nullptr) send(std::string("{\"type\":\"norve.diag.subscribe\",\"hz\":") + c.hz + "}");
    EXPECT_DOUBLE_EQ(ctl->cadenceIntervalSeconds(), c.seconds) << (c.hz ? c.hz : "none");
  }
}

TEST_F(EditorProtocol, ProcessorDiagnosticsAreTakenByTheirSize) {
  // Health reports of 1 to 65536 bytes are kept and shown to the page.
  const std::string empty;
  const std::string small = "{\"a\":1}";
  // The quotes count as bytes: 65534 + 2 is exactly the limit of 65536, and the next string is one
  // byte over it.
  const std::string largest = "\"" + std::string(65534, 'x') + "\"";
  const std::string tooLarge = "\"" + std::string(65535, 'x') + "\"";
  // An empty report and a missing attribute are answered with success but leave no report and send
  // nothing to the page.
  EXPECT_EQ(deliverFromProcessor("norve.runtimeDiagnostics", &empty), kResultOk);
  EXPECT_EQ(deliverFromProcessor("norve.runtimeDiagnostics", nullptr), kResultOk);
  EXPECT_TRUE(ctl->lastHealthReport().empty());
  EXPECT_TRUE(page.empty());

  EXPECT_EQ(deliverFromProcessor("norve.runtimeDiagnostics", &small), kResultOk);
  EXPECT_EQ(ctl->lastHealthReport(), small);
  EXPECT_EQ(page, (std::vector<std::string>{"{\"type\":\"norve.runtimeDiagnostics\",\"report\":{\"a\":1}}"}));
  EXPECT_EQ(lastEvent().kind, DiagnosticLifecycleKind::kRuntimeDiagnostic);
  EXPECT_STREQ(lastEvent().details[0].name, "reportBytes");
  EXPECT_EQ(lastEvent().details[0].number, 7.0);

  EXPECT_EQ(deliverFromProcessor("norve.runtimeDiagnostics", &largest), kResultOk);
  EXPECT_EQ(ctl->lastHealthReport().size(), 65536u);
  const uint32_t events = ctl->lifecycleLog().count();
  // The oversized report is also answered with success; that it was dropped shows in the kept size
  // and the unchanged event count.
  EXPECT_EQ(deliverFromProcessor("norve.runtimeDiagnostics", &tooLarge), kResultOk);
  EXPECT_EQ(ctl->lastHealthReport().size(), 65536u);
  EXPECT_EQ(ctl->lifecycleLog().count(), events);

  // Lifecycle names from the processor: only a known name of 1 to 63 bytes.
  const struct {
    std::string name;
    bool recorded;
  } names[] = {
      {"tempoChanged", true},
      {"latencyChanged", true},
      {"tempochanged", false},
      {"", false},
      {std::string("created\0x", 9), false},
      {std::string(64, 'a'), false},
      {"created" + std::string(56, ' '), false},
  };
  for (const auto& n : names) {
    const uint32_t before = ctl->lifecycleLog().count();
    // The processor gets success whether or not the name was recorded, so only the log tells the
    // two apart.
    EXPECT_EQ(deliverFromProcessor("norve.diag.lifecycle", &n.name), kResultOk);
    EXPECT_EQ(ctl->lifecycleLog().count(), before + (n.recorded ? 1u : 0u)) << n.name;
    if (n.recorded) {
      EXPECT_STREQ(diagnosticLifecycleKindName(lastEvent().kind), n.name.c_str());
    }
  }

  // The other diagnostics ids answer success whatever they carry; ids the
  // controller does not know go to the SDK's base.
  const std::string shortBytes(10, '\0');
  for (const char* id :
       {"norve.diag.transport", "norve.diag.hostFacts", "norve.diag.signal", "norve.runtimeBankResult"}) {
    EXPECT_EQ(deliverFromProcessor(id, &shortBytes), kResultOk) << id;
    EXPECT_EQ(deliverFromProcessor(id, nullptr), kResultOk) << id;
  }
  EXPECT_EQ(deliverFromProcessor("norve.somethingElse", &small), kResultFalse);
  // A null message is turned away before its id is looked at.
  EXPECT_EQ(ctl->notify(nullptr), kInvalidArgument);
}

TEST_F(EditorProtocol, ClockTicksOnlyWhenItsThreadRunsThem) {
  ASSERT_TRUE(ctl->cadenceClockRunning());
  EXPECT_DOUBLE_EQ(cadenceClockIntervalSeconds(ctl->cadenceClockHandle()), 1.0 / 30.0);

  // However long it waits, a clock runs nothing on its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_TRUE(peer.messages.empty());

  // Another thread cannot run this controller's ticks.
  int elsewhere = -1;
  // The join comes before elsewhere is read, so the result needs no lock. It starts at -1 so that
  // a thread that never ran the call cannot pass for a count of 0.
  std::thread other([&] { elsewhere = norveRunDueCadenceTicks(); });
  other.join();
  EXPECT_EQ(elsewhere, 0);
  EXPECT_TRUE(peer.messages.empty());

  // Its own thread runs one tick for all the intervals missed.
  EXPECT_EQ(norveRunDueCadenceTicks(), 1);
  EXPECT_EQ(peer.ids(), (std::vector<std::string>{"norve.diag.transportPoll", "norve.diag.feedDrain"}));
  // The single tick used up the backlog, so a call straight after it finds nothing due.
  EXPECT_EQ(norveRunDueCadenceTicks(), 0);

  // Terminated, the controller's clock is gone.
  void* handle = ctl->cadenceClockHandle();
  ctl->terminate();
  EXPECT_FALSE(ctl->cadenceClockRunning());
  EXPECT_EQ(cadenceClockIntervalSeconds(handle), 0.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(norveRunDueCadenceTicks(), 0);
}

// Stands outside the fixture because TearDown would terminate the controller, and the case here is
// a host that releases it without doing so.
TEST(EditorProtocolLifetime, AControllerReleasedWithoutTerminateLeavesNoClock) {
  NamedHost host("Test Host");
  FUnknown* made = NorveController::createInstance(nullptr);
  auto* ctl = static_cast<NorveController*>(static_cast<IEditController*>(made));
  ASSERT_EQ(ctl->initialize(static_cast<IHostApplication*>(&host)), kResultOk);
  // Read while the controller is alive, since after the release nothing may be asked of it and the
  // handle is the one thing left to check with.
  void* handle = ctl->cadenceClockHandle();
  ASSERT_NE(handle, nullptr);
  ctl->release();
  EXPECT_EQ(cadenceClockIntervalSeconds(handle), 0.0);
  // Longer than the 33.3 ms interval, so a clock left behind would be due by the next call.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // A tick would run into the freed controller; none runs.
  EXPECT_EQ(norveRunDueCadenceTicks(), 0);
}

}  // namespace
}  // namespace norve
