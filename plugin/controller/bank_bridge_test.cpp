// The bank messages of the page through the controller: the bank control
// reached through the dispatch, the bank bridge's requests to a recording
// processor peer, and the processor's replies fed back through notify.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "controller_test_support.h"
#include "norve_controller.h"

namespace norve {
namespace {

using namespace Steinberg;
using namespace Steinberg::Vst;
using namespace norve::testing;

class BankBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host = std::make_unique<NamedHost>("Test Host");
    FUnknown* made = NorveController::createInstance(nullptr);
    // The object has several FUnknown bases, so a direct cast down from FUnknown would be
    // ambiguous; the pointer goes back through IEditController instead.
    ctl = static_cast<NorveController*>(static_cast<IEditController*>(made));
    ASSERT_EQ(ctl->initialize(static_cast<IHostApplication*>(host.get())), kResultOk);
    ASSERT_EQ(ctl->connect(&peer), kResultOk);
    ASSERT_EQ(ctl->setComponentHandler(&handler), kResultTrue);
    // Installed last, so page starts with nothing from the set-up. The callable captures the
    // fixture, which is why TearDown removes it first.
    ctl->setBridgeSink([this](const std::string& t) { page.push_back(t); });
  }

  void TearDown() override {
    ctl->setBridgeSink({});
    ctl->disconnect(&peer);
    // Terminate comes after the disconnect and before the release, which gives up the reference
    // createInstance returned.
    ctl->terminate();
    ctl->release();
  }

  void send(const std::string& text) { ctl->handleBridgeMessage(text.data(), text.size()); }

  // Plays the processor's answer. kResultOk only says that notify took the message; whether the
  // bank changed shows in page.
  void reply(const std::string& text) {
    Message* m = new Message;
    m->setMessageID("norve.runtimeBankResult");
    m->getAttributes()->setBinary("json", text.data(), static_cast<uint32>(text.size()));
    EXPECT_EQ(ctl->notify(m), kResultOk);
    m->release();
  }

  // The texts the peer received with this id.
  std::vector<std::string> sent(const std::string& id) const {
    std::vector<std::string> out;
    for (const RecordingPeer::Received& r : peer.messages)
      if (r.id == id) out.push_back(r.json);
    return out;
  }

  std::unique_ptr<NamedHost> host;
  // Holds the one reference from createInstance; TearDown releases it, so tests must not.
  NorveController* ctl = nullptr;
  RecordingPeer peer;
  RecordingHandler handler;
  std::vector<std::string> page;
};

const char* kEmptyState =
    "{\"type\":\"norve.bankState\",\"reason\":\"query\",\"stateVersion\":1,\"pads\":{},\"banks\":[],"
    "\"presets\":{\"bankScoped\":false,\"items\":[{\"id\":\"default\",\"name\":\"Default\"}]}}";

TEST_F(BankBridgeTest, ALoadGoesToTheProcessorAsTheRequestAndItsReplyToThePage) {
  send("{\"type\":\"norve.getBankState\"}");
  EXPECT_EQ(page, std::vector<std::string>{kEmptyState});

  page.clear();
  send("{\"type\":\"norve.loadBank\",\"source\":\"user-folder\",\"bankPath\":\"/banks/a\",\"instrument\":\"keys\"}");
  // The four lines are source, locator, sha256 and instrument. The request named no sha256, so its
  // line stays empty and "keys" keeps the fourth place.
  EXPECT_EQ(sent("norve.loadRuntimeBank"), std::vector<std::string>{"user-folder\n/banks/a\n\nkeys"});
  // The bridge answers the page itself only when a request could not be sent; here the page waits
  // for the processor.
  EXPECT_TRUE(page.empty());

  reply("bank-too-large\nthe engine refused the staged bank (arena capacity)");
  ASSERT_EQ(page.size(), 1u);
  // Only the first line of the reply becomes the error code; the detail after it is not passed on.
  // The requested id is the instrument "keys", not the folder.
  EXPECT_EQ(page[0],
            "{\"type\":\"norve.bankState\",\"reason\":\"loadBank\",\"stateVersion\":1,\"pads\":{},\"banks\":[],"
            "\"presets\":{\"bankScoped\":false,\"items\":[{\"id\":\"default\",\"name\":\"Default\"}]},"
            "\"error\":{\"code\":\"bank-too-large\",\"requestedId\":\"keys\"}}");

  // A processor message without the reply text changes nothing.
  page.clear();
  Message* bare = new Message;
  bare->setMessageID("norve.runtimeBankResult");
  // The id is recognised, so the message counts as taken, but with no "json" attribute the bank
  // control is never called. An attribute of length zero would still reach it as an empty reply.
  EXPECT_EQ(ctl->notify(bare), kResultOk);
  bare->release();
  EXPECT_TRUE(page.empty());
}

TEST_F(BankBridgeTest, WithoutAProcessorToTakeItALoadFailsAsMissing) {
  // Not connected at all, and connected to a processor that refuses: either
  // way no reply can come, so the page is told at once.
  ctl->disconnect(&peer);
  send("{\"type\":\"norve.loadBank\",\"source\":\"user-folder\",\"bankPath\":\"/banks/a\"}");
  ASSERT_EQ(page.size(), 1u);
  // With no instrument in the request, the folder path serves as the requested id.
  EXPECT_NE(page[0].find("\"error\":{\"code\":\"missing\",\"requestedId\":\"/banks/a\"}"), std::string::npos)
      << page[0];

  ASSERT_EQ(ctl->connect(&peer), kResultOk);
  peer.refuse = true;
  page.clear();
  send("{\"type\":\"norve.loadBank\",\"source\":\"user-folder\",\"bankPath\":\"/banks/b\",\"instrument\":\"k\"}");
  ASSERT_EQ(page.size(), 1u);
  // The bridge's own reply is "missing" followed by "/banks/b", yet the page sees "k": the id
  // comes from the pending request, where the instrument goes before the path.
  EXPECT_NE(page[0].find("\"error\":{\"code\":\"missing\",\"requestedId\":\"k\"}"), std::string::npos) << page[0];
}

TEST_F(BankBridgeTest, AHostileFolderNeverReachesTheProcessor) {
  // The page's JSON escapes turn into the bytes that frame the request.
  send("{\"type\":\"norve.loadBank\",\"source\":\"user-folder\",\"bankPath\":\"/banks/a\\nhosted\\n/etc\"}");
  // Sent through, the folder above would fill three lines, putting "hosted" in the place of sha256
  // and "/etc" in that of the instrument. A tab in a field is refused as well.
  send("{\"type\":\"norve.loadBank\",\"source\":\"user-folder\",\"bankPath\":\"/banks/a\",\"sha256\":\"x\\ty\"}");
  EXPECT_TRUE(sent("norve.loadRuntimeBank").empty());
  ASSERT_EQ(page.size(), 2u);
  // The refusal still names the folder as asked for, its line breaks escaped again for JSON.
  EXPECT_NE(page[0].find("\"error\":{\"code\":\"bank-missing\",\"requestedId\":\"/banks/a\\nhosted\\n/etc\"}"),
            std::string::npos)
      << page[0];
  EXPECT_NE(page[1].find("\"code\":\"bank-missing\""), std::string::npos);
}

TEST_F(BankBridgeTest, ABankPresetIsAppliedAsUserEditsAndNotedEverywhere) {
  send("{\"type\":\"norve.loadBank\",\"source\":\"user-folder\",\"bankPath\":\"/banks/a\"}");
  // In the last line \x01 marks a preset, tabs part its id, name, instrument and parameters, and
  // \x1f parts the path=value pairs. A hex escape swallows every hex digit after it, so a path
  // starting with a to f or a digit would need the literal split there.
  reply("ok\n\nkeys\tKeys\tinstruments\nkeys\tKeys\tinstruments\n"
        "\x01warm\tWarm\tkeys\tplimb.shape=1.7\x1fplimb.tilt=0.25\x1fother.path=1");
  ASSERT_EQ(page.size(), 1u);
  // The list shows the bank's values untouched, 1.7 and the unknown path included; clamping and
  // skipping happen only when the preset is applied.
  EXPECT_NE(page[0].find("\"presets\":{\"bankScoped\":true,\"items\":[{\"id\":\"warm\",\"name\":\"Warm\","
                         "\"instrument\":\"keys\",\"params\":{\"plimb.shape\":1.7,\"plimb.tilt\":0.25,"
                         "\"other.path\":1}}]}"),
            std::string::npos)
      << page[0];

  page.clear();
  handler.calls.clear();
  // The load request is among the peer's messages; clearing all three records leaves only what the
  // preset causes.
  peer.messages.clear();
  send("{\"type\":\"norve.loadBankPreset\",\"id\":\"warm\"}");
  // Each known parameter as one host gesture, clamped, and echoed to the
  // page; the unknown path is skipped.
  EXPECT_EQ(handler.calls, (std::vector<std::string>{"begin 2", "perform 2 1", "end 2", "begin 1", "perform 1 0.25",
                                                     "end 1"}));
  // The bank's 1.7 is clamped to 1 before it is stored, so controller, host and page agree on the
  // value.
  EXPECT_EQ(ctl->getParamNormalized(2), 1.0);
  ASSERT_EQ(page.size(), 3u);
  EXPECT_EQ(page[0], "{\"type\":\"norve.paramChanged\",\"path\":\"plimb.shape\",\"value\":1,\"normalized\":1}");
  EXPECT_EQ(page[1],
            "{\"type\":\"norve.paramChanged\",\"path\":\"plimb.tilt\",\"value\":0.25,\"normalized\":0.25}");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(page[2].rfind("{\"type\":\"norve.bankState\",\"reason\":\"loadBank\",", 0), 0u);
  EXPECT_EQ(page[2].find("\"error\""), std::string::npos);

  // The processor is told the preset id; the preset state and the
  // lifecycle log name it, from the bank.
  EXPECT_EQ(sent("norve.diag.presetLoaded"), std::vector<std::string>{"warm"});
  EXPECT_STREQ(ctl->presetState().currentId, "warm");
  EXPECT_STREQ(ctl->presetState().currentName, "Warm");
  const DiagnosticLifecycleEvent& e = ctl->lifecycleLog().at(ctl->lifecycleLog().count() - 1);
  EXPECT_EQ(e.kind, DiagnosticLifecycleKind::kPresetLoaded);
  // The bridge records the event without a frame, which the log keeps as -1.
  EXPECT_EQ(e.atFrame, -1);
  ASSERT_EQ(e.detailCount, 3u);
  EXPECT_STREQ(e.details[0].string, "warm");
  EXPECT_STREQ(e.details[1].string, "Warm");
  EXPECT_STREQ(e.details[2].name, "origin");
  EXPECT_STREQ(e.details[2].string, "bank");
}

TEST_F(BankBridgeTest, LongPresetTextsAreCutForThePresetStateButNotForTheProcessor) {
  const std::string id(200, 'i');
  const std::string name(120, 'n');
  ctl->bankBridge().notePresetSelected(id, name);
  // The preset state keeps 95 characters of each text.
  EXPECT_EQ(std::string(ctl->presetState().currentName), std::string(95, 'n'));
  EXPECT_EQ(std::string(ctl->presetState().currentId), std::string(95, 'i'));
  EXPECT_EQ(sent("norve.diag.presetLoaded"), std::vector<std::string>{id});
  const DiagnosticLifecycleEvent& e = ctl->lifecycleLog().at(ctl->lifecycleLog().count() - 1);
  // The event takes the name from the preset state, so it is cut twice: 120 to 95, then to 63.
  EXPECT_EQ(std::string(e.details[1].string), std::string(63, 'n'));
}

TEST_F(BankBridgeTest, EditAndReadKeepToTheNineParameters) {
  BankControlHost& bridge = ctl->bankBridge();
  // Valid ids run from 0 to 8, so 9 is the first one refused.
  bridge.editParam(9, 0.5);
  bridge.editParam(NorveController::kFactoryProgramListId, 0.5);
  // Both comparisons in the clamp are false for NaN, which would pass through unchanged; hence the
  // separate check ahead of beginEdit.
  bridge.editParam(3, std::numeric_limits<double>::quiet_NaN());
  EXPECT_TRUE(handler.calls.empty());
  EXPECT_TRUE(page.empty());

  bridge.editParam(4, -3.0);
  EXPECT_EQ(handler.calls, (std::vector<std::string>{"begin 4", "perform 4 0", "end 4"}));
  EXPECT_EQ(bridge.readParam(4), 0.0);
  EXPECT_EQ(bridge.readParam(0), 0.5);
  // An unknown id reads as 0.0, the same as a parameter at its minimum, so the result alone cannot
  // tell them apart.
  EXPECT_EQ(bridge.readParam(9), 0.0);
}

TEST_F(BankBridgeTest, PadOverridesAreRememberedOnlyWhenTheProcessorTakesThem) {
  send("{\"type\":\"norve.setPadOverrides\",\"pads\":{\"kick\":{\"gain\":2}}}");
  // The processor gets the bare pads object, without the "sampler" wrapper and version that the
  // saved state adds.
  EXPECT_EQ(sent("norve.padOverrides"), std::vector<std::string>{"{\"kick\":{\"gain\":2}}"});
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].rfind("{\"type\":\"norve.bankState\",\"reason\":\"setPadOverrides\",\"stateVersion\":1,"
                          "\"pads\":{\"kick\":{\"gain\":2}},",
                          0),
            0u);

  // The controller's own state and the page's state carry them.
  MemoryStream stream;
  ASSERT_EQ(ctl->getState(&stream), kResultOk);
  EXPECT_EQ(streamText(stream), "{\"sampler\":{\"v\":1,\"pads\":{\"kick\":{\"gain\":2}}}}");
  page.clear();
  send("{\"type\":\"norve.getState\"}");
  ASSERT_EQ(page.size(), 1u);
  EXPECT_NE(page[0].find("\"sampler\":{\"v\":1,\"pads\":{\"kick\":{\"gain\":2}}}"), std::string::npos) << page[0];

  // Refused: taken, nothing reported, nothing changed.
  peer.refuse = true;
  page.clear();
  send("{\"type\":\"norve.setPadOverrides\",\"pads\":{\"snare\":{\"gain\":1}}}");
  // A refused direct edit sends the page nothing, unlike the refused restore further down, which
  // always ends with a bank state.
  EXPECT_TRUE(page.empty());
  ASSERT_EQ(ctl->rememberedPadOverrides().size(), 1u);
  EXPECT_EQ(ctl->rememberedPadOverrides()[0].padId, "kick");

  // The page's own state: the pads the processor refused are not
  // remembered, and the page hears the bank state of the restore.
  page.clear();
  send("{\"type\":\"norve.setState\",\"state\":{\"sampler\":{\"v\":1,\"pads\":{\"snare\":{\"gain\":1}}}}}");
  ASSERT_EQ(page.size(), 1u);
  // The restore asked for "snare", but the pads are adopted only after the processor takes them,
  // so the page is shown "kick" again.
  EXPECT_EQ(page[0].rfind("{\"type\":\"norve.bankState\",\"reason\":\"restore\",\"stateVersion\":1,"
                          "\"pads\":{\"kick\":{\"gain\":2}},",
                          0),
            0u)
      << page[0];
}

TEST_F(BankBridgeTest, ARestoredControllerStateGivesThePadsToTheBankControl) {
  const std::string doc = "{\"sampler\":{\"v\":1,\"pads\":{\"hat\":{\"muted\":1}}}}";
  MemoryStream in;
  int32 written = 0;
  in.write(const_cast<char*>(doc.data()), static_cast<int32>(doc.size()), &written);
  // Writing leaves the position at the end; without the seek setState would find nothing to read.
  in.seek(0, IBStream::kIBSeekSet, nullptr);
  ASSERT_EQ(ctl->setState(&in), kResultOk);
  ASSERT_EQ(ctl->bankControl().pads().size(), 1u);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].rfind("{\"type\":\"norve.bankState\",\"reason\":\"restore\",\"stateVersion\":1,"
                          "\"pads\":{\"hat\":{\"muted\":1}},",
                          0),
            0u);
  MemoryStream out;
  ASSERT_EQ(ctl->getState(&out), kResultOk);
  // Compared as whole text, so saving must give back exactly the document that was restored.
  EXPECT_EQ(streamText(out), doc);
}

TEST_F(BankBridgeTest, TheFolderPickerIsNotInThisBuild) {
  send("{\"type\":\"norve.pickFolder\"}");
  // The request still gets an answer, with ok false and the picker's error text, so the page is
  // not left waiting.
  EXPECT_EQ(page, std::vector<std::string>{
                      "{\"type\":\"norve.folderPicked\",\"ok\":false,\"error\":\"this build has no folder picker\"}"});
}

}  // namespace
}  // namespace norve
