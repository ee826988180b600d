// The page's bank messages end to end: delivered through the bundle's
// exported bridge functions to a controller joined to its processor as a
// host joins them, so every load runs the real loader on a bank folder on
// disk and the processor's reply comes back to the page as the bank state.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bundle_host.h"
#include "test_host_controller.h"

namespace plimb::bundletest {
namespace {

namespace fs = std::filesystem;
using testhost::BridgeFunctions;
using testhost::PageRecorder;
using testhost::SavedState;
using testhost::Session;

const BridgeFunctions& bridge() {
  static const BridgeFunctions f = BridgeFunctions::from(module());
  return f;
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A mono 16-bit WAV of 32 frames.
std::string wavBytes() {
  std::string wav = "RIFF";
  auto u32 = [&wav](uint32_t v) {
    for (int i = 0; i < 4; ++i) wav += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto u16 = [&wav](uint32_t v) {
    for (int i = 0; i < 2; ++i) wav += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  const uint32_t frames = 32;
  u32(36 + frames * 2);
  wav += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(48000);
  u32(96000);
  u16(2);
  u16(16);
  wav += "data";
  u32(frames * 2);
  for (uint32_t i = 0; i < frames; ++i) u16(i * 100);
  return wav;
}

void writeFile(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::FILE* f = std::fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr) << file;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

std::string readFile(const fs::path& file) {
  std::string out;
  if (std::FILE* f = std::fopen(file.c_str(), "rb")) {
    char b[4096];
    size_t n;
    while ((n = std::fread(b, 1, sizeof b, f)) > 0) out.append(b, n);
    std::fclose(f);
  }
  return out;
}

const char* kInstrument =
    "{\"format\":\"norve-sampler-instrument/v1\",\"zones\":[{\"id\":\"z\",\"assetId\":\"kick\"}]}";

// A scratch folder holding a bank that loads and verifies: one WAV asset,
// one instrument "drums" and a preset. Removed with the object.
struct BankFolder {
  fs::path dir;
  explicit BankFolder(const std::string& tag) {
    static int counter = 0;
    dir = fs::temp_directory_path() /
          ("plimb-bankbridge-" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(dir);
    write("samples/kick.wav", wavBytes());
    write("inst/drums.json", kInstrument);
    write("presets/warm.json", "{\"params\":{\"plimb.tilt\":0.25}}");
    write("bank.json", manifest());
  }
  ~BankFolder() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void write(const std::string& relative, const std::string& bytes) const { writeFile(dir / relative, bytes); }

  static std::string manifest(
      const std::string& asset = "{\"id\":\"kick\",\"path\":\"samples/kick.wav\"}",
      const std::string& instruments = "[{\"id\":\"drums\",\"name\":\"Drums\",\"document\":\"inst/drums.json\"}]") {
    return "{\"format\":\"norve-sound-pack/v1\",\"id\":\"B\",\"assetTable\":[" + asset +
           "],\"instruments\":" + instruments + ",\"presets\":[{\"id\":\"warm\",\"document\":\"presets/warm.json\"}]}";
  }
};

class BankBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    session = Session::open(module(), &error);
    ASSERT_TRUE(session) << error;
    ASSERT_EQ(page.attach(bridge(), ctl()), 1);
  }
  void TearDown() override {
    if (session) PageRecorder::detach(bridge(), ctl());
  }

  FUnknown* ctl() const { return session->controller->edit(); }
  void send(const std::string& text) { ASSERT_EQ(PageRecorder::send(bridge(), ctl(), text), 1); }

  void loadBank(const std::string& source, const std::string& folder, const std::string& instrument = "") {
    send("{\"type\":\"norve.loadBank\",\"source\":" + quoted(source) + ",\"bankPath\":" + quoted(folder) +
         ",\"instrument\":" + quoted(instrument) + "}");
  }

  // The one bank state the page got since the last clear.
  std::string onlyBankState() const {
    const std::vector<std::string> states = page.ofType("norve.bankState");
    EXPECT_EQ(states.size(), 1u);
    return states.empty() ? std::string() : states.back();
  }

  static std::string error(const std::string& code, const std::string& requestedId) {
    return ",\"error\":{\"code\":" + quoted(code) + ",\"requestedId\":" + quoted(requestedId) + "}}";
  }

  static bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  }

  std::unique_ptr<Session> session;
  PageRecorder page;
};

TEST_F(BankBridge, AValidBankIsVerifiedAndThenRefusedByTheKernelHost) {
  BankFolder bank("valid");
  loadBank("user-folder", bank.dir.string(), "drums");
  const std::string state = onlyBankState();
  EXPECT_EQ(state,
            "{\"type\":\"norve.bankState\",\"reason\":\"loadBank\",\"stateVersion\":1,\"pads\":{},\"banks\":[],"
            "\"presets\":{\"bankScoped\":false,\"items\":[{\"id\":\"default\",\"name\":\"Default\"}]}" +
                error("bank-too-large", "drums"));
  // The processor's health report, with the refusal, came first.
  const std::vector<std::string> reports = page.ofType("norve.runtimeDiagnostics");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("the engine refused the staged bank (arena capacity)"), std::string::npos);
  EXPECT_NE(page.texts.front().find("norve.runtimeDiagnostics"), std::string::npos);
}

TEST_F(BankBridge, ABankThatFailsAtEachStepOfTheLoaderIsReportedWithItsOutcome) {
  struct Case {
    const char* step;
    std::function<void(const BankFolder&)> spoil;
    std::string instrument;
    const char* code;
  };
  const std::string wav = wavBytes();
  const Case cases[] = {
      {"no manifest", [](const BankFolder& b) { fs::remove(b.dir / "bank.json"); }, "", "bank-missing"},
      {"manifest not JSON", [](const BankFolder& b) { b.write("bank.json", "{"); }, "", "bank-malformed"},
      {"wrong format", [](const BankFolder& b) { b.write("bank.json", "{\"format\":\"x\",\"id\":\"B\"}"); }, "",
       "bank-malformed"},
      {"no id",
       [](const BankFolder& b) {
         b.write("bank.json", "{\"format\":\"norve-sound-pack/v1\",\"assetTable\":[{\"id\":\"a\",\"path\":\"a\"}]}");
       },
       "", "bank-malformed"},
      {"no assets",
       [](const BankFolder& b) {
         b.write("bank.json", "{\"format\":\"norve-sound-pack/v1\",\"id\":\"B\",\"assetTable\":[]}");
       },
       "", "bank-malformed"},
      {"asset path escapes",
       [](const BankFolder& b) {
         b.write("bank.json", BankFolder::manifest("{\"id\":\"kick\",\"path\":\"../kick.wav\"}"));
       },
       "", "bank-malformed"},
      {"asset codec",
       [](const BankFolder& b) {
         b.write("bank.json",
                 BankFolder::manifest("{\"id\":\"kick\",\"path\":\"samples/kick.wav\",\"codec\":\"flac\"}"));
       },
       "", "bank-unsupported-codec"},
      {"asset file missing", [](const BankFolder& b) { fs::remove(b.dir / "samples/kick.wav"); }, "", "bank-missing"},
      {"asset size",
       [](const BankFolder& b) {
         b.write("bank.json", BankFolder::manifest("{\"id\":\"kick\",\"path\":\"samples/kick.wav\",\"bytes\":1}"));
       },
       "", "bank-hash-mismatch"},
      {"asset digest",
       [](const BankFolder& b) {
         b.write("bank.json", BankFolder::manifest("{\"id\":\"kick\",\"path\":\"samples/kick.wav\",\"sha256\":\"" +
                                                   std::string(64, '0') + "\"}"));
       },
       "", "bank-hash-mismatch"},
      {"instrument unknown", [](const BankFolder&) {}, "piano", "bank-instrument-unknown"},
      {"no instrument document",
       [](const BankFolder& b) {
         b.write("bank.json",
                 BankFolder::manifest("{\"id\":\"kick\",\"path\":\"samples/kick.wav\"}", "[{\"id\":\"drums\"}]"));
       },
       "", "bank-malformed"},
      {"instrument document missing", [](const BankFolder& b) { fs::remove(b.dir / "inst/drums.json"); }, "",
       "bank-missing"},
      {"instrument document not an object", [](const BankFolder& b) { b.write("inst/drums.json", "[]"); }, "",
       "bank-malformed"},
      {"asset does not decode", [](const BankFolder& b) { b.write("samples/kick.wav", "not audio"); }, "",
       "bank-unsupported-codec"},
      {"nothing wrong", [](const BankFolder&) {}, "", "bank-too-large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    BankFolder bank("step");
    c.spoil(bank);
    page.clear();
    loadBank("user-folder", bank.dir.string(), c.instrument);
    const std::string state = onlyBankState();
    EXPECT_TRUE(endsWith(state, error(c.code, c.instrument.empty() ? bank.dir.string() : c.instrument))) << state;
    EXPECT_EQ(state.find("\"runtime\""), std::string::npos);
    // Every failed load is also in the processor's health report.
    EXPECT_EQ(page.ofType("norve.runtimeDiagnostics").size(), 1u);
  }
}

TEST_F(BankBridge, EachBankMessageOfThePageIsAnswered) {
  struct Case {
    const char* message;
    const char* type;      // of the one answer
    std::string contains;  // part of it
  };
  const Case cases[] = {
      {"{\"type\":\"norve.getBankState\"}", "norve.bankState", "\"reason\":\"query\""},
      {"{\"type\":\"norve.loadBank\",\"source\":\"embedded\",\"id\":\"factory\"}", "norve.bankState",
       error("bank-missing", "factory")},
      {"{\"type\":\"norve.loadBank\",\"source\":\"user-folder\",\"bankPath\":\"\"}", "norve.bankState",
       error("bank-missing", "user-folder")},
      {"{\"type\":\"norve.loadBank\",\"source\":\"module-relative\",\"bankPath\":\"/nonexistent/plimb\"}",
       "norve.bankState", error("bank-missing", "/nonexistent/plimb")},
      {"{\"type\":\"norve.loadBank\",\"source\":\"hosted\",\"url\":\"https://127.0.0.1:9/b.zip\",\"sha256\":\"abc\"}",
       "norve.bankState", error("bank-fetch-failed", "https://127.0.0.1:9/b.zip")},
      {"{\"type\":\"norve.loadBankPreset\",\"id\":\"warm\"}", "norve.bankState", error("bank-missing", "warm")},
      {"{\"type\":\"norve.pickFolder\"}", "norve.folderPicked",
       "{\"type\":\"norve.folderPicked\",\"ok\":false,\"error\":\"this build has no folder picker\"}"},
      {"{\"type\":\"norve.setPadOverrides\",\"pads\":{\"kick\":{\"gain\":2}}}", "norve.bankState",
       "\"reason\":\"setPadOverrides\",\"stateVersion\":1,\"pads\":{\"kick\":{\"gain\":2}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    page.clear();
    send(c.message);
    const std::vector<std::string> answers = page.ofType(c.type);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_NE(answers[0].find(c.contains), std::string::npos) << answers[0];
  }
  // The pads reached the processor: they are in its saved state.
  SavedState saved;
  ASSERT_EQ(session->save(saved), kResultOk);
  EXPECT_NE(saved.processor.find("\"sampler\":{\"v\":1,\"pads\":{\"kick\":{\"gain\":2}}}"), std::string::npos)
      << saved.processor;
  EXPECT_EQ(saved.controller, "{\"sampler\":{\"v\":1,\"pads\":{\"kick\":{\"gain\":2}}}}");
}

TEST_F(BankBridge, AHostedBankInTheCacheIsLoadedFromItsCacheFolder) {
  BankFolder data("data");
  const char* old = std::getenv("XDG_DATA_HOME");
  const std::string saved = old != nullptr ? old : "";
  setenv("XDG_DATA_HOME", data.dir.c_str(), 1);

  // The cache folder of the pin holds the bank; the page names only its URL.
  const std::string pin(64, 'e');
  BankFolder bank("cached");
  fs::create_directories(data.dir / "Norve" / "banks");
  fs::rename(bank.dir, data.dir / "Norve" / "banks" / pin);
  const std::string url = "https://banks.invalid/drums.zip";
  send("{\"type\":\"norve.loadBank\",\"source\":\"hosted\",\"url\":" + quoted(url) + ",\"sha256\":\"" + pin + "\"}");
  // Verified from the cache, then refused; the page hears of the URL.
  EXPECT_TRUE(endsWith(onlyBankState(), error("bank-too-large", url)));

  if (old != nullptr) {
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
  } else {
    unsetenv("XDG_DATA_HOME");
  }
}

// Names, kinds, sizes, contents and modification times of everything under
// a folder, links not followed.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                       std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISLNK(st.st_mode)) {
      what += " -> " + fs::read_symlink(e.path()).string();
    } else if (S_ISREG(st.st_mode)) {
      what += " " + readFile(e.path());
    }
    out[fs::relative(e.path(), root).string()] = what;
  }
  return out;
}

TEST_F(BankBridge, ABankMadeOfSymbolicLinksIsReadThroughThemAndNothingIsWritten) {
  // The user's bank folder links its manifest, its samples folder and its
  // instrument document to files kept elsewhere.
  BankFolder store("store");
  BankFolder linked("linked");
  fs::remove_all(linked.dir);
  fs::create_directories(linked.dir / "inst");
  fs::create_symlink(store.dir / "bank.json", linked.dir / "bank.json");
  fs::create_directory_symlink(store.dir / "samples", linked.dir / "samples");
  fs::create_symlink(store.dir / "inst" / "drums.json", linked.dir / "inst" / "drums.json");
  fs::create_symlink(store.dir / "presets", linked.dir / "presets");
  const auto storeBefore = snapshot(store.dir);
  const auto linkedBefore = snapshot(linked.dir);

  loadBank("user-folder", linked.dir.string() + "/");
  // Every check passed through the links: only the kernel host refused it.
  EXPECT_TRUE(endsWith(onlyBankState(), error("bank-too-large", linked.dir.string() + "/")));
  // A preset load and a state save and restore touch no bank file either.
  send("{\"type\":\"norve.loadBankPreset\",\"id\":\"warm\"}");
  SavedState saved;
  ASSERT_EQ(session->save(saved), kResultOk);
  EXPECT_EQ(snapshot(store.dir), storeBefore);
  EXPECT_EQ(snapshot(linked.dir), linkedBefore);
}

TEST_F(BankBridge, HostileFolderNamesCannotAddALineToTheRequest) {
  // A folder whose name holds a line feed could otherwise make the
  // processor load another source, folder or instrument than the page named.
  // (The page's "\u" escapes read as "?", so a raw byte stands for the rest.)
  BankFolder bank("framed");
  for (const std::string& folder :
       {bank.dir.string() + "\nhosted", bank.dir.string() + "\ttab", bank.dir.string() + "\x01"}) {
    page.clear();
    std::string escaped;
    for (char c : folder) {
      if (c == '\n') {
        escaped += "\\n";
      } else if (c == '\t') {
        escaped += "\\t";
      } else {
        escaped += c;
      }
    }
    send("{\"type\":\"norve.loadBank\",\"source\":\"user-folder\",\"bankPath\":\"" + escaped + "\"}");
    const std::string state = onlyBankState();
    EXPECT_NE(state.find("\"code\":\"bank-missing\""), std::string::npos) << state;
    // Nothing was loaded, so the processor logged and reported nothing.
    EXPECT_TRUE(page.ofType("norve.runtimeDiagnostics").empty());
  }
}

TEST(BankBridgeRestore, PadsAndABankReferenceComeBackFromASavedState) {
  BankFolder bank("restore");
  // A project saved by a build whose kernel host took the bank: the state
  // names it, with pads for its pads.
  SavedState saved;
  saved.processor =
      "{\"params\":{\"plimb.tilt\":0.25},\"sampler\":{\"v\":1,\"pads\":{\"kick\":{\"gain\":2}}},"
      "\"bank\":{\"version\":1,\"id\":\"B\",\"source\":\"user-folder\",\"locator\":" +
      quoted(bank.dir.string()) + ",\"instrument\":\"drums\"}}";
  saved.controller = "{\"sampler\":{\"v\":1,\"pads\":{\"kick\":{\"gain\":2}}}}";
  std::string why;
  auto s = Session::open(module(), &why, &saved);
  ASSERT_TRUE(s) << why;
  EXPECT_EQ(s->controller->values()[1], 0.25);

  // The pads are the bank control's; the bank was loaded again, verified and
  // refused, so no runtime bank is announced.
  PageRecorder page;
  ASSERT_EQ(page.attach(bridge(), s->controller->edit()), 1);
  ASSERT_EQ(PageRecorder::send(bridge(), s->controller->edit(), "{\"type\":\"norve.getBankState\"}"), 1);
  EXPECT_EQ(page.texts,
            std::vector<std::string>{"{\"type\":\"norve.bankState\",\"reason\":\"query\",\"stateVersion\":1,"
                                     "\"pads\":{\"kick\":{\"gain\":2}},\"banks\":[],\"presets\":{\"bankScoped\":false,"
                                     "\"items\":[{\"id\":\"default\",\"name\":\"Default\"}]}}"});

  // Saved again, the reference is gone and the pads stay.
  SavedState again;
  ASSERT_EQ(s->save(again), kResultOk);
  EXPECT_EQ(again.processor.find("\"bank\""), std::string::npos) << again.processor;
  EXPECT_NE(again.processor.find("\"pads\":{\"kick\":{\"gain\":2}}"), std::string::npos);
  EXPECT_EQ(again.controller, saved.controller);

  // Restored into the open instance, as a host loads a preset: the page
  // hears the processor's report of the refused bank and the restored pads.
  page.clear();
  const std::string other =
      "{\"params\":{},\"sampler\":{\"v\":1,\"pads\":{\"snare\":{\"muted\":1}}},"
      "\"bank\":{\"version\":1,\"id\":\"B\",\"source\":\"user-folder\",\"locator\":" +
      quoted(bank.dir.string()) + "}}";
  ASSERT_EQ(s->processor->setState(other), kResultOk);
  ASSERT_EQ(s->controller->setComponentStateFrom(*s->processor), kResultOk);
  const std::vector<std::string> reports = page.ofType("norve.runtimeDiagnostics");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("bank-too-large"), std::string::npos);
  const std::vector<std::string> states = page.ofType("norve.bankState");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].rfind("{\"type\":\"norve.bankState\",\"reason\":\"restore\",\"stateVersion\":1,"
                            "\"pads\":{\"snare\":{\"muted\":1}},\"banks\":[],",
                            0),
            0u)
      << states[0];
  PageRecorder::detach(bridge(), s->controller->edit());
}

}  // namespace
}  // namespace plimb::bundletest
