/*
 * Drives the bank control against a recording host and checks what it asks for, what it remembers
 * and which texts it sends to the page. Processor replies are fed in by hand through
 * adoptRuntimeBankReply, or from the fake's onRequest hook when a reply has to arrive inside the
 * request. The recorded lists are cleared between steps, so that a check sees only the texts of
 * its own step. The hosted test builds its own host and control over a scratch data folder.
 */
#include "bank_control.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bank_test_util.h"

namespace {

using norve::BankControl;
using norve::BankControlHost;
using norve::BankPageMessage;
using norve::SamplerPadOverrides;

// Records what the bank control asks of the plug-in; answers as the test
// says.
class FakeHost : public BankControlHost {
 public:
  struct Request {
    std::string source, locator, sha256, instrument;
    // Lets a test compare all four fields of a request in one expectation.
    bool operator==(const Request&) const = default;
  };
  std::vector<std::string> page;
  std::vector<std::pair<uint32_t, double>> edits;
  std::vector<Request> requests;
  std::vector<SamplerPadOverrides> appliedPads;
  std::vector<std::pair<std::string, std::string>> notes;
  bool padsTaken = true;
  bool pickOk = false;
  std::string pickPath, pickError;
  // Called inside requestRuntimeBank, as a processor that answers at once.
  std::function<void(const Request&)> onRequest;

  void sendBankJson(const std::string& text) override { page.push_back(text); }
  void editParam(uint32_t id, double value) override { edits.emplace_back(id, value); }
  // Needed by the interface; the bank control does not read parameters, so no expectation rests on
  // this value.
  double readParam(uint32_t) const override { return 0.5; }
  void requestRuntimeBank(const std::string& source, const std::string& locator, const std::string& sha256,
                          const std::string& instrument) override {
    requests.push_back({source, locator, sha256, instrument});
    // Recorded before the hook runs, so the request is in the list even when the reply comes at
    // once. The reference points into the vector: a hook that causes another request must not use
    // it afterwards.
    if (onRequest) onRequest(requests.back());
  }
  bool applyPadOverrides(const SamplerPadOverrides& pads) override {
    appliedPads.push_back(pads);
    return padsTaken;
  }
  bool pickFolder(std::string& path, std::string& error) override {
    path = pickPath;
    error = pickError;
    return pickOk;
  }
  void notePresetSelected(const std::string& id, const std::string& name) override { notes.emplace_back(id, name); }
};

// A page message with only the members a test sets.
struct Msg {
  // The arguments follow the order type, id, source, bankPath, instrument, url, sha256, and a test
  // stops at the last one it needs. Pads are set on the members instead.
  Msg(std::string type_, std::string id_ = "", std::string source_ = "", std::string bankPath_ = "",
      std::string instrument_ = "", std::string url_ = "", std::string sha256_ = "")
      : type(std::move(type_)),
        id(std::move(id_)),
        source(std::move(source_)),
        bankPath(std::move(bankPath_)),
        instrument(std::move(instrument_)),
        url(std::move(url_)),
        sha256(std::move(sha256_)) {}
  // These names are the ones the handleMessage template reads, so sending a Msg also covers the
  // conversion to BankPageMessage.
  std::string type, id, source, bankPath, instrument, url, sha256;
  SamplerPadOverrides pads;
  // While this is false the template passes null pads, even if pads has been filled.
  bool hasPads = false;
};

// Only the gain bit is set in the mask, which is why the state shows the pad as {"gain":2} and no
// other member.
SamplerPadOverrides kickGain() {
  norve::SamplerPadOverride p;
  p.padId = "kick";
  p.mask = norve::kPadGain;
  p.gain = 2.0;
  return {p};
}

// The state with nothing loaded. Its reason is "query", which is also what a null reason turns
// into.
const char* kEmptyState =
    "{\"type\":\"norve.bankState\",\"reason\":\"query\",\"stateVersion\":1,\"pads\":{},\"banks\":[],"
    "\"presets\":{\"bankScoped\":false,\"items\":[{\"id\":\"default\",\"name\":\"Default\"}]}}";

// The reply of a bank with instrument piano, positionings piano and drums,
// and presets soft (piano) and kit (drums).
const std::string kOkReply =
    "ok\n\npiano\tPiano\tinstruments\npiano\tPiano\tinstruments\ndrums\tDrums\tkits\n"
    "\x01soft\tSoft\tpiano\tplimb.tilt=0.25\x1fother.path=1\n"
    "\x01kit\tKit\tdrums\tplimb.bias=0.75";

// Each test gets a fresh host and control from GoogleTest, so no bank or pads carry over from one
// test to the next.
class BankControlTest : public ::testing::Test {
 protected:
  bool send(const Msg& m) { return control.handleMessage(m); }

  // A user-folder bank asked for and answered with kOkReply.
  void loadPiano() {
    // The request has to come first: the reply carries no source or locator, and without a source
    // the state would leave out "runtime".
    Msg m{"norve.loadBank", "", "user-folder", "/banks/piano", "piano"};
    ASSERT_TRUE(send(m));
    // In this reply the outcome is followed by an empty message line, the loaded instrument and
    // the positionings. Lines that begin with \x01 are presets, and \x1f separates their
    // parameters.
    control.adoptRuntimeBankReply(kOkReply);
    // Drops what the loading itself recorded, so tests can count from zero.
    host.page.clear();
    host.requests.clear();
  }

  // Declared before the control, which is given its address.
  FakeHost host;
  BankControl control{&host};
};

TEST_F(BankControlTest, BankStateDocumentsOfTheMainStates) {
  // Nothing loaded, no pads.
  EXPECT_EQ(control.bankStateJson(nullptr, nullptr, nullptr), kEmptyState);

  // An error with and without a requested id.
  EXPECT_EQ(control.bankStateJson("loadBank", "bank-missing", "x"),
            "{\"type\":\"norve.bankState\",\"reason\":\"loadBank\",\"stateVersion\":1,\"pads\":{},\"banks\":[],"
            "\"presets\":{\"bankScoped\":false,\"items\":[{\"id\":\"default\",\"name\":\"Default\"}]},"
            "\"error\":{\"code\":\"bank-missing\",\"requestedId\":\"x\"}}");
  // A null requested id is written as an empty string; the member is not left out.
  EXPECT_NE(control.bankStateJson("loadBank", "missing", nullptr).find("\"requestedId\":\"\"}"), std::string::npos);

  // A loaded bank with its instrument, positionings, presets and pads.
  loadPiano();
  control.adoptRestoredPadOverrides(kickGain());
  // "other.path" appears here although the parameter table does not know it: the state repeats
  // what the bank declares, and unknown paths are skipped only when a preset is applied.
  EXPECT_EQ(control.bankStateJson("loadBank", nullptr, nullptr),
            "{\"type\":\"norve.bankState\",\"reason\":\"loadBank\",\"stateVersion\":1,"
            "\"pads\":{\"kick\":{\"gain\":2}},\"banks\":[],"
            "\"runtime\":{\"source\":\"user-folder\",\"locator\":\"/banks/piano\","
            "\"instrument\":{\"id\":\"piano\",\"name\":\"Piano\",\"list\":\"instruments\"},"
            "\"positionings\":[{\"id\":\"piano\",\"name\":\"Piano\",\"list\":\"instruments\"},"
            "{\"id\":\"drums\",\"name\":\"Drums\",\"list\":\"kits\"}]},"
            "\"presets\":{\"bankScoped\":true,\"items\":["
            "{\"id\":\"soft\",\"name\":\"Soft\",\"instrument\":\"piano\","
            "\"params\":{\"plimb.tilt\":0.25,\"other.path\":1}},"
            "{\"id\":\"kit\",\"name\":\"Kit\",\"instrument\":\"drums\",\"params\":{\"plimb.bias\":0.75}}]}}");

  // An ok reply without instrument or preset lines: active, but the page
  // gets the default preset item.
  control.adoptRuntimeBankReply("ok\n");
  // Source and locator are still those of the earlier request, because an ok reply does not touch
  // them. The instrument went away with its empty id, and the pads stayed.
  EXPECT_EQ(control.bankStateJson("loadBank", nullptr, nullptr),
            "{\"type\":\"norve.bankState\",\"reason\":\"loadBank\",\"stateVersion\":1,"
            "\"pads\":{\"kick\":{\"gain\":2}},\"banks\":[],"
            "\"runtime\":{\"source\":\"user-folder\",\"locator\":\"/banks/piano\",\"positionings\":[]},"
            "\"presets\":{\"bankScoped\":false,\"items\":[{\"id\":\"default\",\"name\":\"Default\"}]}}");
}

TEST_F(BankControlTest, TextsFromTheBankAreWrittenAsJsonStrings) {
  Msg m{"norve.loadBank", "", "user-folder", "/banks/\"quoted\"\\dir", ""};
  ASSERT_TRUE(send(m));
  control.adoptRuntimeBankReply("ok\n\nid\tName \"x\"\tinstruments\n\x01p\\q\tP\t\tplimb.tilt=0.1");
  // The error code and the requested id get a quote and a line feed to show that they are escaped
  // like the texts of the bank.
  const std::string s = control.bankStateJson("loadBank", "code\"", "req\n");
  EXPECT_NE(s.find("\"locator\":\"/banks/\\\"quoted\\\"\\\\dir\""), std::string::npos) << s;
  EXPECT_NE(s.find("\"name\":\"Name \\\"x\\\"\""), std::string::npos) << s;
  // 0.1 is written with 17 significant digits, enough to read back the same double. The empty
  // instrument comes from the two tabs in a row in the reply.
  EXPECT_NE(s.find("{\"id\":\"p\\\\q\",\"name\":\"P\",\"instrument\":\"\",\"params\":{\"plimb.tilt\":"
                   "0.10000000000000001}}"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("\"error\":{\"code\":\"code\\\"\",\"requestedId\":\"req\\n\"}"), std::string::npos) << s;
}

TEST_F(BankControlTest, WhichPageMessagesAreTaken) {
  struct Case {
    Msg message;
    bool taken;
    std::string page;  // a part of the one text sent, or "" for none
  };
  // The rows differ in what is left empty. "user-folder" without a path goes the runtime way and
  // stops at the empty folder, while "embedded" without an id is not taken at all.
  const Case cases[] = {
      {{"norve.getBankState"}, true, kEmptyState},
      // A bank named by id alone, or by a runtime source without a folder,
      // is missing.
      {{"norve.loadBank", "x", "embedded"}, true, "\"error\":{\"code\":\"bank-missing\",\"requestedId\":\"x\"}"},
      {{"norve.loadBank", "x"}, true, "\"error\":{\"code\":\"bank-missing\",\"requestedId\":\"x\"}"},
      {{"norve.loadBank", "", "user-folder"}, true,
       "\"error\":{\"code\":\"bank-missing\",\"requestedId\":\"user-folder\"}"},
      {{"norve.loadBank"}, false, ""},
      {{"norve.loadBank", "", "embedded"}, false, ""},
      {{"norve.loadBankPreset"}, false, ""},
      {{"norve.setPadOverrides"}, false, ""},
      {{"norve.setParam", "x", "user-folder", "/b"}, false, ""},
      {{"norve.loadFactoryPreset", "default"}, false, ""},
  };
  for (const Case& c : cases) {
    host.page.clear();
    EXPECT_EQ(send(c.message), c.taken) << c.message.type << " " << c.message.id << " " << c.message.source;
    if (c.page.empty()) {
      // A message that is not taken must send nothing, since it goes on to the controller's own
      // dispatch.
      EXPECT_TRUE(host.page.empty()) << c.message.type;
      continue;
    }
    ASSERT_EQ(host.page.size(), 1u) << c.message.type;
    EXPECT_NE(host.page[0].find(c.page), std::string::npos) << host.page[0];
  }
  // Checked once after the loop: none of the rows got as far as asking the processor.
  EXPECT_TRUE(host.requests.empty());
}

TEST_F(BankControlTest, ALoadIsRequestedAndItsReplyDecidesTheState) {
  ASSERT_TRUE(send({"norve.loadBank", "", "module-relative", "/banks/a", "keys", "", "ab12"}));
  ASSERT_EQ(host.requests.size(), 1u);
  // The request puts the pin before the instrument, the other way round from the page message.
  EXPECT_EQ(host.requests[0], (FakeHost::Request{"module-relative", "/banks/a", "ab12", "keys"}));
  // Nothing is reported until the reply.
  EXPECT_TRUE(host.page.empty());
  // What was asked for is remembered at once; only the reply can make the bank active.
  EXPECT_EQ(control.source(), "module-relative");
  EXPECT_EQ(control.locator(), "/banks/a");
  EXPECT_FALSE(control.runtimeActive());

  // A failed load names the instrument asked for and forgets the bank, but
  // not the instrument.
  control.adoptRuntimeBankReply("bank-malformed\nbank.json declares no id");
  ASSERT_EQ(host.page.size(), 1u);
  EXPECT_NE(host.page[0].find("\"error\":{\"code\":\"bank-malformed\",\"requestedId\":\"keys\"}"),
            std::string::npos);
  EXPECT_EQ(host.page[0].find("\"runtime\""), std::string::npos);
  EXPECT_TRUE(control.source().empty());
  EXPECT_TRUE(control.locator().empty());
  EXPECT_EQ(control.requestedInstrument(), "keys");

  // Without an instrument asked for, the folder is the requested id.
  host.page.clear();
  // Loads a bank first, so that the failure below has an active bank and presets to clear.
  loadPiano();
  // The empty instrument also replaces the "piano" asked for before, which leaves the folder as
  // the requested id.
  send({"norve.loadBank", "", "user-folder", "/banks/b"});
  control.adoptRuntimeBankReply("bank-too-large\nthe engine refused the staged bank (arena capacity)");
  ASSERT_EQ(host.page.size(), 1u);
  EXPECT_NE(host.page[0].find("\"error\":{\"code\":\"bank-too-large\",\"requestedId\":\"/banks/b\"}"),
            std::string::npos);
  EXPECT_EQ(host.page[0].find("\"runtime\""), std::string::npos);
  EXPECT_FALSE(control.runtimeActive());
  EXPECT_TRUE(control.presets().empty());
}

TEST_F(BankControlTest, AFolderThatCannotBeFramedIsNotRequested) {
  // The explicit length of 10 counts the eight characters of "/banks/a", the zero byte and the
  // "b". Built from a plain C string the text would end after eight and be an acceptable folder.
  for (const std::string& folder : {std::string("/banks/a\nhosted"), std::string("/banks/a\tb"),
                                    std::string("/banks/a\0b", 10)}) {
    host.page.clear();
    ASSERT_TRUE(send({"norve.loadBank", "", "user-folder", folder}));
    EXPECT_TRUE(host.requests.empty());
    ASSERT_EQ(host.page.size(), 1u);
    EXPECT_NE(host.page[0].find("\"code\":\"bank-missing\""), std::string::npos) << host.page[0];
    // The members are written only after all checks, so a refused folder leaves no trace.
    EXPECT_TRUE(control.locator().empty());
  }
  // The same for the pin and the instrument.
  send({"norve.loadBank", "", "user-folder", "/banks/a", "keys\n", "", ""});
  send({"norve.loadBank", "", "user-folder", "/banks/a", "", "", "ab\n"});
  send({"norve.loadBank", "", "user\tfolder", "/banks/a"});
  EXPECT_TRUE(host.requests.empty());
}

TEST(BankControlHosted, AFailedFetchNamesTheUrlAndACachedBankIsLoadedFromTheCache) {
  banktest::ScratchDir data("bank-control-data");
  // Moves the cache root into the scratch folder, so the cached bank written below is found there.
  const banktest::ScopedEnv dataHome("XDG_DATA_HOME", data.str());

  FakeHost host;
  BankControl control(&host);
  const std::string url = "https://banks.invalid/piano.zip";
  // A pin that is not 64 hexadecimal digits fails before anything is fetched.
  ASSERT_TRUE(control.handleMessage(Msg{"norve.loadBank", "", "hosted", "", "", url, std::string(63, 'a')}));
  EXPECT_TRUE(host.requests.empty());
  ASSERT_EQ(host.page.size(), 1u);
  // The page hears the URL, neither the pin nor the fetch's own error text.
  EXPECT_NE(host.page[0].find("\"error\":{\"code\":\"bank-fetch-failed\",\"requestedId\":\"" + url + "\"}"),
            std::string::npos);

  // A bank already in the cache: the processor is asked for the cache
  // folder, and the bank is remembered by its URL.
  const std::string pin(64, 'c');
  // Only a folder that holds a manifest counts as the cached bank.
  data.write("Norve/banks/" + pin + "/bank.json", "{}");
  // The bankPath "ignored" must not show up anywhere: for a hosted bank the fetch puts the cache
  // folder in its place.
  ASSERT_TRUE(control.handleMessage(Msg{"norve.loadBank", "", "hosted", "ignored", "keys", url, pin}));
  ASSERT_EQ(host.requests.size(), 1u);
  EXPECT_EQ(host.requests[0], (FakeHost::Request{"hosted", data.str() + "/Norve/banks/" + pin, pin, "keys"}));
  EXPECT_EQ(control.locator(), url);
  EXPECT_EQ(control.sha256(), pin);

  // An instrument that cannot be framed is refused before the bank is had.
  host.page.clear();
  // The bank is in the cache, so a fetch would succeed; only the check of the instrument can
  // refuse this one. The request count therefore stays at one.
  ASSERT_TRUE(control.handleMessage(Msg{"norve.loadBank", "", "hosted", "", "keys\nx", url, pin}));
  EXPECT_EQ(host.requests.size(), 1u);
  ASSERT_EQ(host.page.size(), 1u);
  EXPECT_NE(host.page[0].find("\"error\":{\"code\":\"bank-missing\",\"requestedId\":\"keys\\nx\"}"),
            std::string::npos)
      << host.page[0];
}

TEST_F(BankControlTest, PadOverridesAreKeptOnlyWhenTheProcessorTakesThem) {
  Msg m{"norve.setPadOverrides"};
  m.pads = kickGain();
  m.hasPads = true;

  host.padsTaken = false;
  // The message counts as taken even when the processor refuses the pads. The refusal shows only
  // in the missing state text and the unchanged pads.
  EXPECT_TRUE(send(m));
  EXPECT_EQ(host.appliedPads.size(), 1u);
  EXPECT_TRUE(host.page.empty());
  EXPECT_TRUE(control.pads().empty());

  host.padsTaken = true;
  EXPECT_TRUE(send(m));
  ASSERT_EQ(control.pads().size(), 1u);
  ASSERT_EQ(host.page.size(), 1u);
  // rfind with position 0 matches only at the start, so this checks how the text begins.
  EXPECT_EQ(host.page[0].rfind("{\"type\":\"norve.bankState\",\"reason\":\"setPadOverrides\",\"stateVersion\":1,"
                               "\"pads\":{\"kick\":{\"gain\":2}},",
                               0),
            0u)
      << host.page[0];
}

TEST_F(BankControlTest, ABankPresetEditsTheKnownParametersAndIsNoted) {
  loadPiano();
  ASSERT_TRUE(send({"norve.loadBankPreset", "soft"}));
  // The preset sets plimb.tilt and other.path; only the first is a known parameter, at index 1, so
  // a single edit comes out.
  EXPECT_EQ(host.edits, (std::vector<std::pair<uint32_t, double>>{{1, 0.25}}));
  EXPECT_EQ(host.notes, (std::vector<std::pair<std::string, std::string>>{{"soft", "Soft"}}));
  EXPECT_EQ(control.selectedPresetId(), "soft");
  // The preset's instrument is the loaded one, so no bank is asked for and the state is sent
  // straight away.
  EXPECT_TRUE(host.requests.empty());
  ASSERT_EQ(host.page.size(), 1u);
  EXPECT_EQ(host.page[0].find("\"error\""), std::string::npos);

  // An unknown preset is a missing bank; nothing is edited.
  host.page.clear();
  host.edits.clear();
  // "Soft" is the name of the preset whose id is "soft"; only ids are compared.
  ASSERT_TRUE(send({"norve.loadBankPreset", "Soft"}));
  EXPECT_TRUE(host.edits.empty());
  ASSERT_EQ(host.page.size(), 1u);
  EXPECT_NE(host.page[0].find("\"error\":{\"code\":\"bank-missing\",\"requestedId\":\"Soft\"}"), std::string::npos);
}

TEST_F(BankControlTest, APresetOfAnotherInstrumentAsksTheSameBankForIt) {
  loadPiano();
  ASSERT_TRUE(send({"norve.loadBankPreset", "kit"}));
  ASSERT_EQ(host.requests.size(), 1u);
  // Source and folder come from the loaded bank, and only the instrument is new. The pin is empty
  // because loadPiano gives none.
  EXPECT_EQ(host.requests[0], (FakeHost::Request{"user-folder", "/banks/piano", "", "drums"}));
  // The edit is made although no reply has come yet.
  EXPECT_EQ(host.edits, (std::vector<std::pair<uint32_t, double>>{{5, 0.75}}));
  EXPECT_EQ(host.notes.size(), 1u);
  // The bank state follows the reply.
  EXPECT_TRUE(host.page.empty());
  EXPECT_EQ(control.requestedInstrument(), "drums");
}

TEST_F(BankControlTest, AReplyThatArrivesDuringThePresetsRequestIsSafe) {
  // A connected processor answers inside the request, replacing (or
  // clearing) the presets the control is applying.
  for (const std::string& reply : {kOkReply, std::string("bank-instrument-unknown\nno drums")}) {
    // Assigned in place, so the host keeps its address and the new control can point to it again.
    host = FakeHost{};
    control = BankControl(&host);
    loadPiano();
    // Set after loadPiano, which makes a request of its own and would set off the hook too early.
    host.onRequest = [&](const FakeHost::Request&) { control.adoptRuntimeBankReply(reply); };
    ASSERT_TRUE(send({"norve.loadBankPreset", "kit"}));
    // With the second reply the presets are cleared in the middle of the call, so the value and
    // the name checked here can only come from the control's copy.
    EXPECT_EQ(host.edits, (std::vector<std::pair<uint32_t, double>>{{5, 0.75}}));
    EXPECT_EQ(host.notes, (std::vector<std::pair<std::string, std::string>>{{"kit", "Kit"}}));
    ASSERT_EQ(host.page.size(), 1u);  // the reply's own state only
  }
}

TEST_F(BankControlTest, TheFolderPickerAnswersOkErrorOrCancelled) {
  struct Case {
    bool ok;
    std::string path, error, text;
  };
  const Case cases[] = {
      {false, "", "this build has no folder picker",
       "{\"type\":\"norve.folderPicked\",\"ok\":false,\"error\":\"this build has no folder picker\"}"},
      {true, "/banks/a", "", "{\"type\":\"norve.folderPicked\",\"ok\":true,\"path\":\"/banks/a\"}"},
      {false, "", "", "{\"type\":\"norve.folderPicked\",\"ok\":false,\"cancelled\":true}"},
  };
  for (const Case& c : cases) {
    host.page.clear();
    host.pickOk = c.ok;
    host.pickPath = c.path;
    host.pickError = c.error;
    ASSERT_TRUE(send({"norve.pickFolder"}));
    // Comparing the whole list also shows that no bank state is sent along with the picker's
    // answer.
    EXPECT_EQ(host.page, (std::vector<std::string>{c.text}));
  }
}

TEST_F(BankControlTest, ACompiledBankAndARestoredReferenceChangeNoActiveBank) {
  control.handleCompiledBank("factory");
  ASSERT_EQ(host.page.size(), 1u);
  EXPECT_NE(host.page[0].find("\"error\":{\"code\":\"bank-missing\",\"requestedId\":\"factory\"}"),
            std::string::npos);
  control.adoptRestoredRef("user-folder", "/banks/a", "", "keys", "soft");
  EXPECT_FALSE(control.runtimeActive());
  EXPECT_EQ(control.selectedPresetId(), "soft");
  // The restored source and folder stay out of the text because no reply has made the bank active.
  EXPECT_EQ(control.bankStateJson(nullptr, nullptr, nullptr), kEmptyState);
}

}  // namespace
