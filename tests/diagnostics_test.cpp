// The processor's diagnostics as a page in the host process sees them: the
// host facts the processor sends after its setups and the health report it
// sends after a failure, carried by the host to the controller and from
// there, through a sink installed with the exported bridge functions, to the
// page. Also the UI manifest facts of a bundle that ships one.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bundle_host.h"
#include "test_host_controller.h"

namespace plimb::bundletest {
namespace {

using testhost::BridgeFunctions;
using testhost::PageRecorder;
using testhost::Session;

const BridgeFunctions& bridge() {
  static const BridgeFunctions f = BridgeFunctions::from(module());
  return f;
}

std::unique_ptr<Session> openSession(Module& m = module()) {
  std::string error;
  auto s = Session::open(m, &error);
  if (!s) ADD_FAILURE() << error;
  return s;
}

// The text of the member `name` (an object or array) inside `json`, by
// bracket matching; empty when it is missing. Good enough for the texts the
// controller writes, whose strings hold no brackets.
std::string member(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  const size_t at = json.find(key);
  if (at == std::string::npos) return "";
  const size_t start = at + key.size();
  int depth = 0;
  for (size_t i = start; i < json.size(); ++i) {
    if (json[i] == '{' || json[i] == '[') ++depth;
    if (json[i] == '}' || json[i] == ']') {
      if (--depth == 0) return json.substr(start, i + 1 - start);
    }
  }
  return "";
}

const char* const kStereoBuses =
    "[{\"id\":\"in0\",\"direction\":\"input\",\"channels\":2,\"active\":false,\"layout\":\"stereo\"},"
    "{\"id\":\"out0\",\"direction\":\"output\",\"channels\":2,\"active\":false,\"layout\":\"stereo\"}]";

TEST(Diagnostics, ProcessorSetupsReachTheIntroducedPageAsHostChanges) {
  PageRecorder page;  // outlives the controller, whose sink it stays
  auto s = openSession();
  ASSERT_TRUE(s);
  FUnknown* ctl = s->controller->edit();
  ASSERT_EQ(page.attach(bridge(), ctl), 1);

  // Changes before the page said "norve.ready" are not sent; the hello has
  // no host block while no rate is known.
  ASSERT_EQ(PageRecorder::send(bridge(), ctl, "{\"type\":\"norve.ready\"}"), 1);
  ASSERT_EQ(page.ofType("norve.hello").size(), 1u);
  EXPECT_EQ(member(page.texts[0], "host"), "");
  EXPECT_NE(member(page.texts[0], "identity"), "");

  // The first setup: everything the processor knows is new.
  page.clear();
  ASSERT_EQ(s->processor->setup(44100, 256), kResultOk);
  const uint32 latency = s->processor->latency();
  ASSERT_GT(latency, 0u);
  ASSERT_EQ(page.texts.size(), 1u);
  EXPECT_EQ(page.texts[0], "{\"type\":\"norve.hostChanged\",\"host\":{\"sampleRate\":44100,\"maxBlockFrames\":256,"
                           "\"latencySamples\":" +
                               std::to_string(latency) + ",\"buses\":" + kStereoBuses +
                               "},\"event\":{\"seq\":1,\"timeMs\":0,\"kind\":\"sampleRateChanged\"}}");

  // Activation and the same bus arrangement report the same facts: nothing
  // changed, nothing to tell.
  page.clear();
  ASSERT_EQ(s->processor->setActive(true), kResultOk);
  ASSERT_EQ(s->processor->setActive(false), kResultOk);
  ASSERT_EQ(s->processor->setBusArrangements({Vst::SpeakerArr::kStereo}, {Vst::SpeakerArr::kStereo}), kResultOk);
  EXPECT_TRUE(page.texts.empty()) << page.texts[0];

  // A new block size alone; then a rate at which the kernel runs directly,
  // so the latency goes with it.
  ASSERT_EQ(s->processor->setup(44100, 512), kResultOk);
  ASSERT_EQ(s->processor->setup(48000, 512), kResultOk);
  ASSERT_EQ(page.texts.size(), 2u);
  EXPECT_EQ(page.texts[0], "{\"type\":\"norve.hostChanged\",\"host\":{\"maxBlockFrames\":512},"
                           "\"event\":{\"seq\":2,\"timeMs\":0,\"kind\":\"blockSizeChanged\"}}");
  EXPECT_EQ(page.texts[1], "{\"type\":\"norve.hostChanged\",\"host\":{\"sampleRate\":48000,\"latencySamples\":0},"
                           "\"event\":{\"seq\":3,\"timeMs\":0,\"kind\":\"sampleRateChanged\"}}");

  // The next hello carries the whole host object, with the host's name as
  // the controller heard it.
  page.clear();
  PageRecorder::send(bridge(), ctl, "{\"type\":\"norve.ready\"}");
  ASSERT_EQ(page.texts.size(), 1u);
  EXPECT_EQ(member(page.texts[0], "host"),
            std::string("{\"hostName\":\"Plimb Test Host\",\"sampleRate\":48000,\"maxBlockFrames\":512,"
                        "\"processMode\":\"realtime\",\"sampleSize\":32,\"latencySamples\":0,"
                        "\"tailSamples\":\"unreported\",\"buses\":") +
                kStereoBuses + "}");

  // The lifecycle log kept one event per change, with its details.
  page.clear();
  PageRecorder::send(bridge(), ctl, "{\"type\":\"norve.diag.subscribe\",\"feeds\":[\"lifecycle\"]}");
  ASSERT_EQ(page.ofType("norve.lifecycle").size(), 1u);
  const std::string& replay = page.texts[0];
  EXPECT_NE(replay.find("\"kind\":\"sampleRateChanged\",\"detail\":{\"sampleRate\":44100,\"previous\":0}"),
            std::string::npos)
      << replay;
  EXPECT_NE(replay.find("\"kind\":\"blockSizeChanged\",\"detail\":{\"maxBlockFrames\":512,\"previous\":256}"),
            std::string::npos)
      << replay;
  EXPECT_NE(replay.find("\"kind\":\"sampleRateChanged\",\"detail\":{\"sampleRate\":48000,\"previous\":44100}"),
            std::string::npos)
      << replay;

}

TEST(Diagnostics, AFailedSetupsHealthReportReachesThePageAndTheNextHello) {
  PageRecorder page;  // outlives the controller, whose sink it stays
  auto s = openSession();
  ASSERT_TRUE(s);
  FUnknown* ctl = s->controller->edit();
  ASSERT_EQ(page.attach(bridge(), ctl), 1);
  PageRecorder::send(bridge(), ctl, "{\"type\":\"norve.diag.subscribe\",\"feeds\":[\"lifecycle\"]}");
  page.clear();

  EXPECT_NE(s->processor->setup(48000, 20000), kResultOk);
  const std::vector<std::string> reports = page.ofType("norve.runtimeDiagnostics");
  ASSERT_EQ(reports.size(), 1u);
  const std::string report = member(reports[0], "report");
  EXPECT_EQ(reports[0], "{\"type\":\"norve.runtimeDiagnostics\",\"report\":" + report + "}");
  EXPECT_NE(report.find("\"format\":\"norve-runtime-health/v1\""), std::string::npos) << report;
  EXPECT_NE(report.find("runtime.invalid-configuration"), std::string::npos) << report;
  // Logged as it arrived.
  const std::vector<std::string> events = page.ofType("norve.lifecycle");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("\"kind\":\"runtimeDiagnostic\",\"detail\":{\"reportBytes\":" +
                           std::to_string(report.size()) + "}"),
            std::string::npos)
      << events[0];

  // The hello shows the last report, before the diagnostics blocks; the
  // refused setup reported no host facts.
  page.clear();
  PageRecorder::send(bridge(), ctl, "{\"type\":\"norve.ready\"}");
  ASSERT_EQ(page.ofType("norve.hello").size(), 1u);
  EXPECT_NE(page.texts.back().find(",\"runtimeHealth\":" + report + ",\"identity\":"), std::string::npos)
      << page.texts.back();
  EXPECT_EQ(member(page.texts.back(), "host"), "");
}

// A copy of the built bundle in a scratch folder, with a manifest in its
// UI folder.
class BundleWithManifest {
 public:
  explicit BundleWithManifest(const std::string& manifest) {
    namespace fs = std::filesystem;
    root_ = fs::temp_directory_path() / ("plimb-manifest-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    bundle_ = root_ / "Plimb.vst3";
    fs::copy(testhost::defaultBundlePath(), bundle_, fs::copy_options::recursive);
    fs::create_directories(bundle_ / "Contents/Resources/ui");
    std::ofstream(bundle_ / "Contents/Resources/ui/index.html") << "<!doctype html>";
    std::ofstream(bundle_ / "Contents/Resources/ui/manifest.json", std::ios::binary) << manifest;
  }
  ~BundleWithManifest() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string path() const { return bundle_.string(); }

 private:
  std::filesystem::path root_;
  std::filesystem::path bundle_;
};

TEST(Diagnostics, TheHelloNamesTheUiBuildOfABundleThatShipsAManifest) {
  // The built bundle ships the manifest the build stamps: when, from which
  // revision (where the source is a git checkout) and a digest of the page.
  {
    PageRecorder page;
    auto s = openSession();
    ASSERT_TRUE(s);
    ASSERT_EQ(page.attach(bridge(), s->controller->edit()), 1);
    PageRecorder::send(bridge(), s->controller->edit(), "{\"type\":\"norve.ready\"}");
    ASSERT_EQ(page.texts.size(), 1u);
    const std::string ui = member(member(page.texts[0], "identity"), "ui");
    // {"buildTime":"YYYY-MM-DDTHH:MM:SSZ"[,"sourceRevision":"<40 hex>"],"sha256":"<64 hex>"}
    auto text = [&ui](const std::string& name) {
      const std::string key = "\"" + name + "\":\"";
      const size_t at = ui.find(key);
      if (at == std::string::npos) return std::string();
      const size_t start = at + key.size();
      return ui.substr(start, ui.find('"', start) - start);
    };
    auto hex = [](const std::string& t, size_t n) {
      return t.size() == n && t.find_first_not_of("0123456789abcdef") == std::string::npos;
    };
    EXPECT_EQ(ui.rfind("{\"buildTime\":", 0), 0u) << ui;
    const std::string time = text("buildTime");
    EXPECT_TRUE(time.size() == 20 && time[10] == 'T' && time[19] == 'Z') << ui;
    EXPECT_TRUE(hex(text("sha256"), 64)) << ui;
    if (ui.find("\"sourceRevision\"") != std::string::npos) {
      EXPECT_TRUE(hex(text("sourceRevision"), 40)) << ui;
    }
  }

  BundleWithManifest copy(
      "{\"buildTime\":\"2026-12-18T09:30:00Z\",\"files\":{\"sha256\":\"nested\"},\"sourceRevision\":\"4f2a9c1\","
      "\"sha256\":42}");
  std::string error;
  auto m = Module::load(copy.path(), &error);
  ASSERT_TRUE(m) << error;
  {
    const BridgeFunctions f = BridgeFunctions::from(*m);
    ASSERT_TRUE(f.complete());
    PageRecorder page;
    auto s = openSession(*m);
    ASSERT_TRUE(s);
    ASSERT_EQ(page.attach(f, s->controller->edit()), 1);
    PageRecorder::send(f, s->controller->edit(), "{\"type\":\"norve.ready\"}");
    ASSERT_EQ(page.texts.size(), 1u);
    EXPECT_EQ(member(member(page.texts[0], "identity"), "ui"),
              "{\"buildTime\":\"2026-12-18T09:30:00Z\",\"sourceRevision\":\"4f2a9c1\"}")
        << page.texts[0];
  }
}

}  // namespace
}  // namespace plimb::bundletest
