/*
 * Pins the exact JSON text of the hello blocks and the rules for reading the UI manifest. The
 * writer tests fill fact records by hand and compare whole strings, so member order, commas and
 * left-out members are all checked. The scanner tests feed manifest texts straight to
 * uiManifestString, and the last test goes through real files in a scratch folder to cover the
 * path steps and the size limit.
 */
#include "hello_blocks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace norve {
namespace {

// The expected identity is split where the optional "ui" member goes. This half ends in a comma,
// so either the "ui" member or the tail can follow it directly.
const char* const kIdentityHead =
    "{\"moduleId\":\"com.norve.plimb\",\"name\":\"Plimb\",\"vendor\":\"Norve\",\"version\":\"0.1.0\","
    "\"hostClass\":\"effect\",\"target\":\"vst3\",\"sdkVersion\":\"0.0.0\","
    "\"build\":{\"mode\":\"production\",\"configuration\":\"Release\"},";
const char* const kIdentityTail =
    "\"ratePolicy\":{\"mode\":\"host-native\"},\"state\":{\"version\":1,\"maxBytes\":65536},\"ports\":["
    "{\"id\":\"in\",\"kind\":\"audio\",\"direction\":\"input\",\"busRole\":\"main\",\"channels\":2},"
    "{\"id\":\"out\",\"kind\":\"audio\",\"direction\":\"output\",\"busRole\":\"main\",\"channels\":2},"
    "{\"id\":\"midi-in\",\"kind\":\"midi\",\"direction\":\"input\",\"busRole\":\"main\"}]}";

TEST(HelloBlocks, IdentityCarriesTheUiFactsThatAreKnown) {
  std::string s;
  writeDiagnosticIdentityJson(s, DiagnosticTarget::kVst3, UiBundleFacts{});
  EXPECT_EQ(s, std::string(kIdentityHead) + kIdentityTail);

  // sourceRevision stays empty, so the expected text also shows that skipping a middle member
  // leaves no stray comma. The quote inside sha256 shows that facts are escaped on output.
  UiBundleFacts ui;
  copyFactText(ui.buildTime, "2026-12-01T10:00:00Z");
  copyFactText(ui.sha256, "ab\"c");
  s.clear();
  writeDiagnosticIdentityJson(s, DiagnosticTarget::kVst3, ui);
  EXPECT_EQ(s, std::string(kIdentityHead) + "\"ui\":{\"buildTime\":\"2026-12-01T10:00:00Z\",\"sha256\":\"ab\\\"c\"}," +
                   kIdentityTail);

  // This test program has no UI folder beside it.
  s.clear();
  // This overload goes through the facts cached for the process, so the first call in this program
  // decides what later calls see.
  writeDiagnosticIdentityJson(s, DiagnosticTarget::kVst3);
  EXPECT_EQ(s, std::string(kIdentityHead) + kIdentityTail);
}

// 7 lies outside the enumerators but is a valid value of the enum, whose underlying type is fixed
// as uint8_t.
TEST(HelloBlocks, TargetsAreNamedAndUnknownOnesAreOffline) {
  const struct {
    int value;
    const char* name;
  } cases[] = {{0, "vst3"}, {1, "clap"}, {2, "au"}, {3, "standalone"}, {4, "offline"}, {7, "offline"}};
  for (const auto& c : cases) {
    std::string s;
    writeDiagnosticIdentityJson(s, static_cast<DiagnosticTarget>(c.value), UiBundleFacts{});
    // The closing quote is part of the searched text, so a longer name that merely starts the same
    // would not match.
    EXPECT_NE(s.find(std::string("\"target\":\"") + c.name + "\""), std::string::npos) << c.value;
  }
}

TEST(HelloBlocks, BlocksInOrderWithTheHostOnlyOnceItsRateIsKnown) {
  PresetStateFacts presets;
  presets.factoryCount = 1;
  // Taken from the writer itself, so this test depends only on the order and the joining of the
  // blocks, not on what the identity contains.
  std::string identity;
  writeDiagnosticIdentityJson(identity, DiagnosticTarget::kVst3);
  const std::string tail = ",\"diagnostics\":{\"feeds\":[],\"commands\":[],\"maxFeedHz\":0},\"presetState\":"
                           "{\"factoryCount\":1,\"dirty\":false,\"userPresetsSupported\":false}";

  // The opening brace is never closed in the expected text either: the blocks are members of an
  // object that the caller finishes.
  std::string s = "{\"type\":\"norve.hello\"";
  // A default HostFacts has a sample rate of 0, which keeps the host block out.
  appendDiagnosticHelloBlocks(s, DiagnosticTarget::kVst3, HostFacts{}, presets);
  EXPECT_EQ(s, "{\"type\":\"norve.hello\",\"identity\":" + identity + tail);

  HostFacts host;
  host.sampleRate = 44100;
  std::string hostJson;
  writeDiagnosticHostJson(hostJson, host);
  s.clear();
  appendDiagnosticHelloBlocks(s, DiagnosticTarget::kVst3, host, presets);
  EXPECT_EQ(s, ",\"identity\":" + identity + ",\"host\":" + hostJson + tail);
}

TEST(HelloBlocks, PresetStateLeavesOutWhatIsUnknown) {
  PresetStateFacts p;
  std::string s;
  writeDiagnosticPresetStateJson(s, p);
  EXPECT_EQ(s, "{\"factoryCount\":0,\"dirty\":false,\"userPresetsSupported\":false}");

  p.factoryCount = 1;
  copyFactText(p.currentId, "default");
  copyFactText(p.currentName, "Default");
  p.dirty = 1;
  // Zero differs from the default of -1, so the member has to appear with the value 0.
  p.lastStateBytes = 0;
  // A bank that is present but has no id is not shown.
  p.bank.present = 1;
  copyFactText(p.bank.name, "Kit");
  s.clear();
  writeDiagnosticPresetStateJson(s, p);
  EXPECT_EQ(s, "{\"factoryCount\":1,\"currentId\":\"default\",\"currentName\":\"Default\",\"dirty\":true,"
               "\"userPresetsSupported\":false,\"lastStateBytes\":0}");

  // The id is what was lacking for the bank to show. Of the counts, zoneCount at 0 is written,
  // while those still at -1 are left out.
  copyFactText(p.bank.id, "B");
  p.bank.zoneCount = 0;
  p.bank.padCount = 16;
  s.clear();
  writeDiagnosticPresetStateJson(s, p);
  // The two closing braces at the end of the searched text pin the bank as the last member of the
  // preset state.
  EXPECT_NE(s.find(",\"bank\":{\"id\":\"B\",\"name\":\"Kit\",\"zoneCount\":0,\"padCount\":16}}"), std::string::npos)
      << s;

  // Every optional member is filled with a distinct value, so a swapped name or field would show.
  // The index is 0, the lowest value that is written.
  BankFacts full;
  copyFactText(full.id, "id");
  copyFactText(full.name, "n");
  copyFactText(full.kind, "k");
  copyFactText(full.version, "v");
  copyFactText(full.sha256, "s");
  copyFactText(full.source, "hosted");
  copyFactText(full.entryId, "e");
  full.index = 0;
  full.zoneCount = 1;
  full.roundRobinGroups = 2;
  full.chokeGroups = 3;
  full.velocityLayers = 4;
  full.padCount = 5;
  s.clear();
  writeDiagnosticBankJson(s, full);
  EXPECT_EQ(s, "{\"id\":\"id\",\"name\":\"n\",\"kind\":\"k\",\"version\":\"v\",\"sha256\":\"s\",\"source\":\"hosted\","
               "\"entryId\":\"e\",\"index\":0,\"zoneCount\":1,\"roundRobinGroups\":2,\"chokeGroups\":3,"
               "\"velocityLayers\":4,\"padCount\":5}");

  // No banks are compiled in: describing one gives the empty defaults.
  EXPECT_EQ(compiledBankCount(), 0u);
  // Uses the record filled above, so the defaults checked next can only come from the reset.
  EXPECT_FALSE(describeCompiledBank(0, full));
  EXPECT_EQ(full.present, 0);
  EXPECT_STREQ(full.id, "");
  EXPECT_EQ(full.index, -1);
  EXPECT_EQ(full.padCount, -1);
  s.clear();
  EXPECT_FALSE(writeDiagnosticBanksJson(s));
  EXPECT_TRUE(s.empty());
}

TEST(HelloBlocks, FactTextsAreCutToTheirField) {
  char field[8];
  // Filled with a non-zero byte first, so a missing terminator or an uncleared rest would not pass
  // by luck.
  std::memset(field, 'z', sizeof field);
  // The field has 8 bytes, so 7 letters and the NUL fit.
  copyFactText(field, "abcdefghij");
  EXPECT_STREQ(field, "abcdefg");
  copyFactText(field, nullptr);
  EXPECT_STREQ(field, "");
}

// Runs the scanner on a buffer filled with z, so that a result without its own NUL would show
// trailing letters. The default capacity of 64 is the size of the buildTime and sourceRevision
// fields; a capacity passed in must not exceed the 128 bytes here.
std::string manifestString(const std::string& text, const char* key, size_t capacity = 64) {
  char out[128];
  std::memset(out, 'z', sizeof out);
  uiManifestString(text.data(), text.size(), key, out, capacity);
  return out;
}

TEST(UiManifest, OnlyTopLevelStringMembersAreRead) {
  // These two lengths sit on either side of the limit for a capacity of 64: 64 - 2 = 62 bytes fit
  // and 63 do not.
  const std::string s62(62, 'r');
  const std::string s63(63, 'r');
  const struct {
    std::string text;
    const char* key;
    std::string want;
  } cases[] = {
      {"{\"buildTime\":\"today\"}", "buildTime", "today"},
      {" { \"a\" : 1 , \"buildTime\"\t:\n \"today\" } ", "buildTime", "today"},
      {"{\"sha256\":12}", "sha256", ""},
      {"{\"buildTime\":null,\"buildTime\":\"later\"}", "buildTime", ""},  // the first member decides
      {"{\"nested\":{\"buildTime\":\"inner\"},\"x\":[\"buildTime\",\"y\"]}", "buildTime", ""},
      {"{\"nested\":{\"buildTime\":\"inner\"},\"buildTime\":\"outer\"}", "buildTime", "outer"},
      {"{\"a\":\"buildTime\",\"b\":2}", "buildTime", ""},  // a value that reads like the key
      {"{\"a\":\"x\\\"buildTime\\\":\\\"no\",\"buildTime\":\"yes\"}", "buildTime", "yes"},  // escaped quotes
      {"{\"sourceRevision\":\"" + s62 + "\"}", "sourceRevision", s62},
      {"{\"sourceRevision\":\"" + s63 + "\"}", "sourceRevision", ""},
      {"{\"buildTime\":\"ab\\ncd\"}", "buildTime", "ab"},  // a backslash ends the copy
      {"{\"buildTime\":\"unfinished", "buildTime", ""},
      {"{\"buildTime\"", "buildTime", ""},
      {"{\"other\":\"x\"}", "buildTime", ""},
      {"{}{\"buildTime\":\"after\"}", "buildTime", ""},  // only the first object
      {"", "buildTime", ""},
  };
  // The manifest text is printed on failure, as the cases have no names.
  for (const auto& c : cases) EXPECT_EQ(manifestString(c.text, c.key), c.want) << c.text;

  // The sha256 field holds up to 78 bytes.
  EXPECT_EQ(manifestString("{\"sha256\":\"" + std::string(78, 'a') + "\"}", "sha256", 80), std::string(78, 'a'));
  // One byte above 80 - 2 = 78 empties the result; the value is not cut to fit.
  EXPECT_EQ(manifestString("{\"sha256\":\"" + std::string(79, 'a') + "\"}", "sha256", 80), "");
}

// A bundle's layout in a scratch folder: Contents/x86_64-linux/Plimb.so
// (the image path; no file needed) and Contents/Resources/ui.
class ScratchBundle {
 public:
  // The process id keeps test programs running at the same time apart. Removing the folder first
  // clears what an interrupted run with the same id may have left.
  ScratchBundle() {
    root_ = std::filesystem::temp_directory_path() / ("plimb-ui-" + std::to_string(getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "Contents/x86_64-linux");
  }
  ~ScratchBundle() {
    // The overload taking an error code reports a failed removal through it, where the other one
    // would throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string image() const { return (root_ / "Contents/x86_64-linux/Plimb.so").string(); }
  void writeManifest(const std::string& text) const {
    std::filesystem::create_directories(root_ / "Contents/Resources/ui");
    // Binary mode keeps the byte count exact, which the size limit test relies on. The temporary
    // stream is closed at the end of this statement, so the file is complete before it is read
    // back.
    std::ofstream(root_ / "Contents/Resources/ui/manifest.json", std::ios::binary) << text;
  }

 private:
  std::filesystem::path root_;
};

TEST(UiManifest, FactsComeFromTheManifestBesideTheImage) {
  ScratchBundle bundle;
  // Resources/ui does not exist yet, so opening the manifest fails. The same path gives other
  // facts below because this function keeps no cache.
  UiBundleFacts f = readUiBundleFactsForImage(bundle.image().c_str());
  EXPECT_STREQ(f.buildTime, "");

  bundle.writeManifest("{\"buildTime\":\"t\",\"sourceRevision\":\"r\",\"sha256\":\"h\",\"extra\":[1,2]}");
  f = readUiBundleFactsForImage(bundle.image().c_str());
  EXPECT_STREQ(f.buildTime, "t");
  EXPECT_STREQ(f.sourceRevision, "r");
  EXPECT_STREQ(f.sha256, "h");

  // Exactly 1 MiB is read; one byte more and nothing is.
  std::string big = "{\"buildTime\":\"t\",\"pad\":\"";
  // The 2 leaves room for the closing quote and brace added after the padding.
  big += std::string(1048576 - big.size() - 2, 'p') + "\"}";
  ASSERT_EQ(big.size(), 1048576u);
  bundle.writeManifest(big);
  EXPECT_STREQ(readUiBundleFactsForImage(bundle.image().c_str()).buildTime, "t");
  // A trailing space does not change the JSON, so only the size can account for the empty result.
  bundle.writeManifest(big + " ");
  EXPECT_STREQ(readUiBundleFactsForImage(bundle.image().c_str()).buildTime, "");

  // Paths with too few folders, or none, find nothing.
  for (const char* path : {"Plimb.so", "/Plimb.so", "", static_cast<const char*>(nullptr)}) {
    // The first path has no slash. The second has one, which the first cut uses up, so the second
    // cut finds none.
    f = readUiBundleFactsForImage(path);
    EXPECT_STREQ(f.buildTime, "") << (path ? path : "null");
  }
}

}  // namespace
}  // namespace norve
