// A hosted bank's whole road, as a host and its page drive it: the page asks
// for a bank published at an https URL; the bank control downloads it from a
// server on 127.0.0.1, checks it against its pin and unpacks it into the bank
// cache; the processor loads it from that cache folder, verifies every asset
// and offers it to the kernel host, which refuses it (this product's kernel
// has no sampler); the page hears the outcome as "norve.bankState".
//
// The server's certificate comes from an authority made here, and a download
// may trust another authority only through an internal option that no host,
// page or environment can set: it is not exported from the bundle. So this
// program links the controller and processor in, makes them through the
// plug-in's own factory and drives them through the VST 3 interfaces and the
// bridge functions exactly as the bundle tests drive the loaded bundle.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bank_test_util.h"
#include "bridge_exports.h"
#include "hosted_bank_fetch.h"
#include "sha256.h"
#include "test_host_controller.h"
#include "tls_test_server.h"
#include "zip_test_util.h"

namespace plimb::bundletest {
namespace {

namespace fs = std::filesystem;
using namespace Steinberg;
using banktest::file;
using banktest::pinOf;
using banktest::readText;
using banktest::Identity;
using banktest::Route;
using banktest::TlsServer;
using testhost::BridgeFunctions;
using testhost::Module;
using testhost::PageRecorder;
using testhost::SavedState;
using testhost::Session;

Module& linkedModule() {
  static std::unique_ptr<Module> m = [] {
    std::string error;
    auto made = Module::linked(&GetPluginFactory, &error);
    if (!made) ADD_FAILURE() << error;
    return made;
  }();
  if (!m) throw std::runtime_error("no plug-in factory");
  return *m;
}

const BridgeFunctions& bridge() {
  static const BridgeFunctions f = [] {
    BridgeFunctions b;
    b.abiVersion = &norveDiagnosticBridgeAbiVersion;
    b.installSink = &norveInstallDiagnosticBridgeSink;
    b.deliver = &norveDeliverDiagnosticBridgeMessage;
    b.tick = &norveTickDiagnosticCadence;
    return b;
  }();
  return f;
}

std::string wavText() {
  std::vector<uint8_t> wav = banktest::rampWav(32);
  return std::string(wav.begin(), wav.end());
}

// A bank that loads and verifies in full (its asset pinned by digest, so
// bytes damaged on the way through the archive would fail the load), zipped
// as a folder is zipped: everything under one top-level folder.
std::string bankArchive() {
  const std::string wav = wavText();
  const std::string manifest =
      "{\"format\":\"norve-sound-pack/v1\",\"id\":\"tape-kit\",\"assetTable\":[{\"id\":\"kick\",\"path\":"
      "\"samples/kick.wav\",\"sha256\":\"" +
      pinOf(wav) +
      "\"}],\"instruments\":[{\"id\":\"drums\",\"name\":\"Drums\",\"document\":\"inst/drums.json\"}],"
      "\"presets\":[{\"id\":\"warm\",\"document\":\"presets/warm.json\"}]}";
  return banktest::zipArchive({
      file("tape-kit/bank.json", manifest),
      file("tape-kit/samples/kick.wav", wav),
      file("tape-kit/inst/drums.json",
           "{\"format\":\"norve-sampler-instrument/v1\",\"zones\":[{\"id\":\"z\",\"assetId\":\"kick\"}]}"),
      file("tape-kit/presets/warm.json", "{\"params\":{\"plimb.tilt\":0.25}}"),
  });
}

// The bank state the page gets with nothing loaded, then the error.
std::string failedBankState(const std::string& code, const std::string& requestedId) {
  return "{\"type\":\"norve.bankState\",\"reason\":\"loadBank\",\"stateVersion\":1,\"pads\":{},\"banks\":[],"
         "\"presets\":{\"bankScoped\":false,\"items\":[{\"id\":\"default\",\"name\":\"Default\"}]},"
         "\"error\":{\"code\":\"" +
         code + "\",\"requestedId\":\"" + requestedId + "\"}}";
}

// A throwaway bank cache, a test authority and a server whose certificate it
// signed, and a host session with a page attached.
class HostedBankRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_.writeCertificate(dir_.str() + "/ca.pem");
    options_.download.caFile = dir_.str() + "/ca.pem";
    // Short enough that a server gone wrong ends the test, long enough for
    // a busy machine.
    options_.download.stallMs = 5000;
    options_.download.totalMs = 20000;
    norve::overrideHostedBankFetchOptions(&options_);
    std::string error;
    session_ = Session::open(linkedModule(), &error);
    ASSERT_TRUE(session_) << error;
    ASSERT_EQ(page_.attach(bridge(), ctl()), 1);
  }
  void TearDown() override {
    if (session_) PageRecorder::detach(bridge(), ctl());
    session_.reset();
    norve::overrideHostedBankFetchOptions(nullptr);
  }

  FUnknown* ctl() const { return session_->controller->edit(); }

  void loadHosted(const std::string& url, const std::string& pin, const std::string& instrument) {
    const std::string text = "{\"type\":\"norve.loadBank\",\"source\":\"hosted\",\"url\":\"" + url +
                             "\",\"sha256\":\"" + pin + "\",\"instrument\":\"" + instrument + "\"}";
    ASSERT_EQ(PageRecorder::send(bridge(), ctl(), text), 1);
  }

  std::string onlyBankState() const {
    const std::vector<std::string> states = page_.ofType("norve.bankState");
    EXPECT_EQ(states.size(), 1u);
    return states.empty() ? std::string() : states.back();
  }

  std::string cacheRoot() const { return dir_.str() + "/data/Norve/banks"; }

  // What the cache holds besides finished banks: staging or set-aside
  // folders a fetch failed to remove.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    if (!fs::exists(cacheRoot())) return out;
    for (const auto& e : fs::directory_iterator(cacheRoot())) {
      const std::string name = e.path().filename().string();
      if (name.find('.') != std::string::npos) out.push_back(name);
    }
    return out;
  }

  banktest::ScratchDir dir_{"hosted-road"};
  banktest::ScopedEnv dataHome_{"XDG_DATA_HOME", dir_.str() + "/data"};
  Identity ca_ = Identity::authority("Plimb test authority");
  TlsServer server_{Identity::server(ca_, "IP:127.0.0.1,DNS:localhost")};
  norve::HostedBankFetchOptions options_;
  std::unique_ptr<Session> session_;
  PageRecorder page_;
};

TEST_F(HostedBankRoad, ADownloadedBankIsLoadedFromTheCacheAndRefusedByTheKernelHost) {
  const std::string zip = bankArchive();
  const std::string pin = pinOf(zip);
  const std::string url = server_.url("/banks/tape-kit.zip");
  server_.route("/banks/tape-kit.zip", Route::ok(zip));

  loadHosted(url, pin, "drums");
  // Every step up to the kernel host passed: it alone refused the bank.
  EXPECT_EQ(onlyBankState(), failedBankState("bank-too-large", "drums"));
  const std::vector<std::string> reports = page_.ofType("norve.runtimeDiagnostics");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("the engine refused the staged bank (arena capacity)"), std::string::npos)
      << reports[0];
  EXPECT_NE(page_.texts.front().find("norve.runtimeDiagnostics"), std::string::npos);

  // The archive's one folder became the cache folder of the pin; the
  // archive itself and the staging folder are gone.
  const fs::path cached = cacheRoot() + "/" + pin;
  EXPECT_TRUE(fs::is_regular_file(cached / "bank.json"));
  EXPECT_EQ(readText(cached / "samples/kick.wav"), wavText());
  EXPECT_FALSE(fs::exists(cached / "bank.zip"));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(server_.requests(), 1);

  // Asked again, with the server no longer offering it, the bank comes from
  // the cache; without an instrument the page hears of the URL.
  Route gone;
  gone.status = 404;
  server_.route("/banks/tape-kit.zip", gone);
  page_.clear();
  loadHosted(url, pin, "");
  EXPECT_EQ(onlyBankState(), failedBankState("bank-too-large", url));
  EXPECT_EQ(server_.requests(), 1);

  // A refused bank is not part of the project.
  SavedState saved;
  ASSERT_EQ(session_->save(saved), kResultOk);
  EXPECT_EQ(saved.processor.find("\"bank\""), std::string::npos) << saved.processor;
}

TEST_F(HostedBankRoad, AFailedFetchReachesThePageAsTheUrlAndLeavesNothingBehind) {
  const std::string zip = bankArchive();
  const std::string escaping = banktest::zipArchive(
      {file("bank.json", "{}"), file("samples/../../../escaped.wav", "x")});
  server_.route("/banks/tape-kit.zip", Route::ok(zip));
  server_.route("/banks/escaping.zip", Route::ok(escaping));
  // Unpacked as it stands, the first entry would take the bank folder's place.
  const std::string dot = banktest::zipArchive({file(".", "x"), file("bank.json", "{}")});
  server_.route("/banks/dot.zip", Route::ok(dot));
  struct Case {
    const char* what;
    std::string path, pin;
  };
  const Case cases[] = {
      {"a pin the bytes do not hash to", "/banks/tape-kit.zip", std::string(64, 'a')},
      {"an archive naming a file outside its folder", "/banks/escaping.zip", pinOf(escaping)},
      {"an archive whose entry names its folder", "/banks/dot.zip", pinOf(dot)},
      {"nothing at the URL", "/banks/missing.zip", pinOf(zip)},
  };
  int requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    page_.clear();
    const std::string url = server_.url(c.path);
    loadHosted(url, c.pin, "drums");
    // The page hears only which URL failed; the download's own text (a
    // digest, a path) stays inside.
    EXPECT_EQ(page_.texts, std::vector<std::string>{failedBankState("bank-fetch-failed", url)});
    EXPECT_EQ(server_.requests(), ++requests);
    EXPECT_FALSE(fs::exists(cacheRoot() + "/" + c.pin));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
  EXPECT_FALSE(fs::exists(dir_.str() + "/data/escaped.wav"));
  EXPECT_FALSE(fs::exists(dir_.str() + "/data/Norve/escaped.wav"));
  // The processor was never asked, so it reported nothing either.
  EXPECT_TRUE(page_.ofType("norve.runtimeDiagnostics").empty());
}

TEST_F(HostedBankRoad, ARestoredProjectLoadsAHostedBankOnlyFromTheCache) {
  const std::string zip = bankArchive();
  const std::string pin = pinOf(zip);
  const std::string url = server_.url("/banks/tape-kit.zip");
  server_.route("/banks/tape-kit.zip", Route::ok(zip));
  // A project saved by a build whose kernel host took the bank names it by
  // URL and pin.
  const std::string project = "{\"params\":{},\"bank\":{\"version\":1,\"id\":\"tape-kit\",\"source\":\"hosted\","
                              "\"locator\":\"" + url + "\",\"sha256\":\"" + pin + "\",\"instrument\":\"drums\"}}";
  struct Case {
    const char* what;
    bool cached;
    std::string refusal;  // the processor's latest report of a load
  };
  const Case cases[] = {
      {"not in the cache: nothing is downloaded", false,
       "(bank-missing): cannot read " + cacheRoot() + "/" + pin + "/bank.json"},
      {"in the cache: loaded from there", true, "(bank-too-large): the engine refused the staged bank"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.cached) {
      loadHosted(url, pin, "drums");
      ASSERT_TRUE(fs::is_regular_file(cacheRoot() + "/" + pin + "/bank.json"));
    }
    page_.clear();
    const int before = server_.requests();
    ASSERT_EQ(session_->processor->setState(project), kResultOk);
    ASSERT_EQ(session_->controller->setComponentStateFrom(*session_->processor), kResultOk);
    const std::vector<std::string> reports = page_.ofType("norve.runtimeDiagnostics");
    ASSERT_EQ(reports.size(), 1u);
    // The report lists the instance's whole log (and repeats its first
    // error after it); the restore's load is the last entry of the list.
    const std::size_t latest = reports[0].rfind("runtime bank load refused ", reports[0].find("\"firstError\""));
    ASSERT_NE(latest, std::string::npos) << reports[0];
    EXPECT_EQ(reports[0].compare(latest + 26, c.refusal.size(), c.refusal), 0) << reports[0].substr(latest);
    EXPECT_EQ(server_.requests(), before);
    // Either way the bank is not held, so the page is told of no runtime
    // bank and the project saved again no longer names it.
    const std::vector<std::string> states = page_.ofType("norve.bankState");
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].find("\"runtime\""), std::string::npos) << states[0];
    SavedState saved;
    ASSERT_EQ(session_->save(saved), kResultOk);
    EXPECT_EQ(saved.processor.find("\"bank\""), std::string::npos) << saved.processor;
  }
}

}  // namespace
}  // namespace plimb::bundletest
