/*
 * Checks the runtime bank loader end to end by writing manifests, WAV files and documents into a
 * scratch folder, loading them and comparing outcome, exact message and staged contents. Replaced
 * global allocation operators keep a live and a peak byte count, which the shared-file test reads
 * through peakBytesDuring to show that one file named many times is held once. The fixture
 * supplies a valid asset and instrument document, so a test states just the manifest parts it
 * cares about. Loads within a test share one folder, and bank.json is rewritten before a load that
 * needs a different manifest. The last test exercises readWholeFile directly on regular files, a
 * directory, a pipe and a device.
 */
#include "bank_loader.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "bank_test_util.h"
#include "sha256.h"

// Every allocation of this program is counted, so a test can tell the most
// memory that was live at once during a call.
namespace {
// Both counters are constant-initialized, so allocations made by other static initializers before
// main already find them valid.
std::atomic<size_t> gLiveBytes{0};
std::atomic<size_t> gPeakBytes{0};

// Adds the block's usable size rather than the requested size, because countedFree can ask malloc
// for the same figure again and the two sums then cancel exactly.
void* countedAlloc(size_t size) {
  // A request for zero bytes still has to give a distinct non-null pointer, since operator new may
  // not return null for it, so it is raised to one byte.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) return nullptr;
  // The atomic += yields the new total, so this thread compares the exact value it produced even
  // if another thread allocates in between.
  const size_t live = gLiveBytes += malloc_usable_size(p);
  size_t peak = gPeakBytes.load();
  // Raises the peak without losing a higher value set meanwhile. A failed exchange reloads peak,
  // so the loop ends when the exchange succeeds or another thread has already recorded at least
  // this much.
  while (live > peak && !gPeakBytes.compare_exchange_weak(peak, live)) {
  }
  return p;
}

// The size must be read before the block goes back to free, as it cannot be asked for afterwards.
void countedFree(void* p) {
  if (p == nullptr) return;
  gLiveBytes -= malloc_usable_size(p);
  std::free(p);
}
}  // namespace

// Replacing the global operators also catches allocations made inside the loader and the standard
// library, not just those written in the tests.
void* operator new(size_t size) {
  if (void* p = countedAlloc(size)) return p;
  throw std::bad_alloc();
}
// Goes through the scalar form, so an array allocation is counted once and throws in the same way.
void* operator new[](size_t size) { return operator new(size); }
// The nothrow forms report failure by returning null, which countedAlloc already does, so they
// call it directly.
void* operator new(size_t size, const std::nothrow_t&) noexcept { return countedAlloc(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return countedAlloc(size); }
// The delete forms have to be replaced together with the new forms: the blocks come from malloc
// and were counted, so another deallocator would leave gLiveBytes too high. The size passed to the
// sized forms is ignored, because malloc knows the usable size.
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
void operator delete(void* p, size_t) noexcept { countedFree(p); }
void operator delete[](void* p, size_t) noexcept { countedFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { countedFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { countedFree(p); }

namespace {

// The most bytes live at once while `run` ran, beyond what was live before.
template <typename Run>
size_t peakBytesDuring(Run&& run) {
  // The peak is reset to the current level first, so earlier, higher peaks do not count. With 10
  // MB live before and a highest level of 30 MB during the run, the result is 20 MB. Memory that
  // run leaves allocated is included. The peak counter is shared, so calls must not be nested or
  // overlap.
  const size_t before = gLiveBytes.load();
  gPeakBytes = before;
  run();
  return gPeakBytes.load() - before;
}

using norve::RuntimeBankLoad;
using norve::RuntimeBankOutcome;

std::string sha(const std::vector<uint8_t>& bytes) { return norve::sha256Hex(bytes.data(), bytes.size()); }

// The single zone plays the whole of "kick", so a bank staged from this document has an arena of
// 16 frames whatever else its assetTable lists.
const char* kInstrumentDoc =
    "{\"format\":\"norve-sampler-instrument/v1\",\"zones\":[{\"id\":\"z\",\"assetId\":\"kick\"}]}";

// A scratch bank folder with a 16-frame asset "kick" at samples/kick.wav and
// an instrument document at inst/drums.json; each test writes its manifest.
class BankFolder : public ::testing::Test {
 protected:
  // The test framework builds a new fixture for each test, and ScratchDir picks a new folder name
  // each time, so files written by one test are not seen by the next.
  BankFolder() : dir_("bank-loader") {
    kick_ = banktest::rampWav(16, 1000);
    dir_.write("samples/kick.wav", kick_);
    dir_.write("inst/drums.json", std::string(kInstrumentDoc));
  }

  // A manifest with the given assetTable and the rest of its members.
  static std::string manifest(const std::string& assetTable, const std::string& rest = "") {
    // Both arguments are pasted in as raw JSON text, which lets a case pass a wrong type or a
    // broken list. The comma is added only when there is more to follow, because a trailing comma
    // would make the manifest unparsable and hide the fault under test.
    return "{\"format\":\"norve-sound-pack/v1\",\"id\":\"B\",\"assetTable\":" + assetTable +
           (rest.empty() ? "" : "," + rest) + "}";
  }

  // The extra members are given without a leading comma, for example "bytes":12.
  static std::string kickEntry(const std::string& extra = "") {
    return "{\"id\":\"kick\",\"path\":\"samples/kick.wav\"" + (extra.empty() ? "" : "," + extra) + "}";
  }

  static std::string drums() { return "\"instruments\":[{\"id\":\"drums\",\"document\":\"inst/drums.json\"}]"; }

  // Overwrites bank.json and leaves the other files in place, so a test may call it repeatedly
  // over the same assets. The loader takes the arena limit before the instrument; here they are
  // swapped, so that the more often used argument can be given alone.
  RuntimeBankLoad load(const std::string& bankJson, const std::string& instrument = "", unsigned long arena = 0) {
    dir_.write("bank.json", bankJson);
    return norve::loadRuntimeBank(dir_.str(), arena, instrument);
  }

  banktest::ScratchDir dir_;
  // Kept in memory so that tests can derive the true size and digest of the file they declare in a
  // manifest.
  std::vector<uint8_t> kick_;
};

}  // namespace

TEST_F(BankFolder, StagesAVerifiedBankWithItsPositioningsAndPresets) {
  // The rate differs from the kick's 48000, so the sampleRate check further down can tell which of
  // the two the bank reports.
  const std::vector<uint8_t> snare = banktest::rampWav(8, 2000, 44100);
  dir_.write("samples/snare.wav", snare);
  // No zone uses this file, and the load still succeeds although it is not a WAV: unused assets
  // are checked against the manifest but not decoded.
  dir_.write("unused.wav", std::string("not audio at all"));
  // The number 1e400 is too large for a double and becomes infinity, and "x" is a string, so just
  // the two plimb values may survive.
  dir_.write("presets/warm.json", std::string("{\"params\":{\"plimb.tilt\":0.2,\"plimb.input\":0.7,\"x\":\"s\",\"y\":1e400}}"));
  // The sole param is a string, so no usable value is left and the preset is dropped.
  dir_.write("presets/words.json", std::string("{\"params\":{\"plimb.tilt\":\"0.2\"}}"));
  dir_.write("presets/list.json", std::string("[1]"));
  // The zones name the snare before the kick, the reverse of the assetTable, so the arena layout
  // shows which order is followed.
  dir_.write("inst/kit.json",
             std::string("{\"format\":\"norve-sampler-instrument/v1\",\"zones\":["
                         "{\"id\":\"s\",\"assetId\":\"snare\",\"startFrame\":2},{\"id\":\"k\",\"assetId\":\"kick\"}]}"));
  // Mixes valid entries with ones the loader has to pass over: a bare string in assetTable, a
  // number among the instruments, a negative size, an instrument without a document, and presets
  // with a missing, escaping or non-object document or an empty id. The snare's path also carries
  // a redundant "./" and a double slash.
  const std::string bankJson = manifest(
      "[" + kickEntry("\"bytes\":" + std::to_string(kick_.size()) + ",\"sha256\":\"" + sha(kick_) + "\"") +
          ",{\"id\":\"snare\",\"path\":\"./samples//snare.wav\",\"codec\":\"wav\",\"sha256\":\"" + sha(snare) +
          "\"},\"skipped\",{\"id\":\"spare\",\"path\":\"unused.wav\",\"bytes\":-5}]",
      "\"version\":\"1.2\",\"name\":\"Drum Bank\","
      "\"instruments\":[{\"id\":\"keys\",\"name\":\"Keys\"},{\"id\":\"\",\"document\":\"inst/drums.json\"},3],"
      "\"kits\":[{\"id\":\"kit\",\"name\":\"Kit One\",\"document\":\"inst/kit.json\"}],"
      "\"presets\":[{\"id\":\"warm\",\"name\":\"\",\"instrument\":\"kit\",\"document\":\"presets/warm.json\"},"
      "{\"id\":\"words\",\"document\":\"presets/words.json\"},{\"id\":\"list\",\"document\":\"presets/list.json\"},"
      "{\"id\":\"gone\",\"document\":\"presets/gone.json\"},{\"id\":\"out\",\"document\":\"../warm.json\"},"
      "{\"id\":\"\",\"document\":\"presets/warm.json\"},{\"id\":\"named\",\"name\":\"Named\",\"document\":\"presets/warm.json\"}]");

  // The this-> is needed because the local variable is already in scope in its own initializer and
  // hides the member function.
  RuntimeBankLoad load = this->load(bankJson, "kit");
  ASSERT_EQ(load.outcome, RuntimeBankOutcome::kOk) << load.message;
  EXPECT_TRUE(load.message.empty());
  const norve::StagedBank& bank = load.bank;
  EXPECT_EQ(bank.id, "B");
  EXPECT_EQ(bank.version, "1.2");
  EXPECT_EQ(bank.name, "Drum Bank");
  // The digest covers the manifest's bytes exactly as stored, not a parsed or reformatted form.
  EXPECT_EQ(bank.manifestSha256, sha(std::vector<uint8_t>(bankJson.begin(), bankJson.end())));
  EXPECT_EQ(bank.instrumentId, "kit");
  EXPECT_EQ(bank.instrumentName, "Kit One");
  EXPECT_EQ(bank.instrumentList, "kits");

  ASSERT_EQ(bank.positionings.size(), 2u);  // the empty id is not listed
  // "keys" has no document and could not be staged, yet it is listed.
  EXPECT_EQ(bank.positionings[0].id, "keys");
  EXPECT_EQ(bank.positionings[0].name, "Keys");
  EXPECT_EQ(bank.positionings[0].list, "instruments");
  EXPECT_EQ(bank.positionings[1].id, "kit");
  EXPECT_EQ(bank.positionings[1].list, "kits");

  // Params in key order, non-numbers and infinities left out; presets
  // without usable params or documents are dropped silently.
  ASSERT_EQ(bank.presets.size(), 2u);
  EXPECT_EQ(bank.presets[0].id, "warm");
  // The manifest gives this preset an empty name, so its id stands in.
  EXPECT_EQ(bank.presets[0].name, "warm");
  EXPECT_EQ(bank.presets[0].instrument, "kit");
  // The document has tilt before input; the expected order is by key.
  const std::vector<std::pair<std::string, double>> params = {{"plimb.input", 0.7}, {"plimb.tilt", 0.2}};
  EXPECT_EQ(bank.presets[0].params, params);
  EXPECT_EQ(bank.presets[1].name, "Named");

  // Arena: snare (8 frames) first, as its zone comes first, then kick.
  ASSERT_EQ(bank.arena.size(), 24u);
  // 16-bit samples are scaled by 32768, and the first frame of each ramp tells which asset begins
  // there.
  EXPECT_EQ(bank.arena[0], 2000.0f / 32768.0f);
  EXPECT_EQ(bank.arena[8], 1000.0f / 32768.0f);
  ASSERT_EQ(bank.zones.size(), 2u);
  // The zone skips two of the snare's eight frames, which leaves six. The skipped frames stay in
  // the arena, so the kick still begins at offset 8.
  EXPECT_EQ(bank.zones[0].start, 2u);
  EXPECT_EQ(bank.zones[0].frames, 6u);
  EXPECT_EQ(bank.zones[1].assetOffset, 8u);
  EXPECT_EQ(bank.sampleRate, 44100.0);

  // With no instrument asked for, the first instruments entry with a
  // document wins, its empty id included; kits are not consulted.
  load = this->load(bankJson);
  // "keys" comes first but has no document, so the entry with the empty id is staged. Its document
  // uses just the kick, hence 16 frames instead of 24.
  ASSERT_EQ(load.outcome, RuntimeBankOutcome::kOk) << load.message;
  EXPECT_EQ(load.bank.instrumentId, "");
  EXPECT_EQ(load.bank.instrumentList, "instruments");
  EXPECT_EQ(load.bank.arena.size(), 16u);
}

TEST_F(BankFolder, ManifestAndAssetFaultsAreReportedWithTheirOutcome) {
  // A file of exactly one byte, to match a declared size of 1.9 once the fraction is dropped.
  dir_.write("one.bin", std::vector<uint8_t>{7});
  const std::string kickSha = sha(kick_);
  std::string upper = kickSha;
  // The cast keeps the argument in the range toupper accepts. The upper-case digest is expected to
  // mismatch, so digests are compared by exact case.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string kickSize = std::to_string(kick_.size());

  struct Case {
    std::string bankJson;
    RuntimeBankOutcome outcome;
    std::string message;
  };
  const auto M = RuntimeBankOutcome::kBankMalformed;
  // Most manifests below list no instruments, so this message also proves that their assets
  // passed: asset checks come before the instrument is chosen.
  const std::string noDocument = "bank.json names no readable instrument/kit document";
  // The cases follow the order of the checks: JSON, format, id, assetTable, then the entries. An
  // entry with a numeric id in the manifest and an assetTable of [1] thus reports the id. A size
  // of 1e30 does not fit 64 bits and is held at 18446744073709551615 rather than wrapping to
  // something that might match.
  const Case cases[] = {
      {"", M, "bank.json is not a JSON object"},
      {"[1]", M, "bank.json is not a JSON object"},
      {"{\"format\":\"norve-sound-pack/v1\",}", M, "bank.json is not a JSON object"},
      {"{\"id\":\"B\"}", M, "bank.json format is \"\", expected norve-sound-pack/v1"},
      {"{\"format\":\"norve-sound-pack/v2\",\"id\":\"B\"}", M,
       "bank.json format is \"norve-sound-pack/v2\", expected norve-sound-pack/v1"},
      {"{\"format\":\"norve-sound-pack/v1\",\"id\":7,\"assetTable\":[1]}", M, "bank.json declares no id"},
      {manifest("[]"), M, "bank.json declares no assetTable"},
      {manifest("{}"), M, "bank.json declares no assetTable"},
      {manifest("[1,\"x\"]"), M, noDocument},  // no assets, no instruments
      {manifest("[{\"path\":\"samples/kick.wav\"}]"), M, "assetTable entry missing id or path"},
      {manifest("[{\"id\":\"kick\",\"path\":7}]"), M, "assetTable entry missing id or path"},
      {manifest("[{\"id\":\"a\",\"path\":\"/abs.wav\"}]"), M, "asset \"a\" path escapes the bank directory"},
      {manifest("[{\"id\":\"a\",\"path\":\"a/../b.wav\"}]"), M, "asset \"a\" path escapes the bank directory"},
      {manifest("[{\"id\":\"a\",\"path\":\"..\"}]"), M, "asset \"a\" path escapes the bank directory"},
      {manifest("[{\"id\":\"a\",\"path\":\"x/..\"}]"), M, "asset \"a\" path escapes the bank directory"},
      {manifest("[{\"id\":\"a\",\"path\":\"samples\\\\kick.wav\"}]"), M, "asset \"a\" path escapes the bank directory"},
      // A NUL would cut the path short of what was checked.
      {manifest("[{\"id\":\"a\",\"path\":\"samples/kick.wav\\u0000.txt\"}]"), M,
       "asset \"a\" path escapes the bank directory"},
      {manifest("[" + kickEntry("\"codec\":\"flac\"") + "]"), RuntimeBankOutcome::kBankUnsupportedCodec,
       "asset \"kick\" codec \"flac\" is not decoded by the native runtime loader (wav only)"},
      {manifest("[" + kickEntry("\"codec\":\"WAV\"") + "]"), RuntimeBankOutcome::kBankUnsupportedCodec,
       "asset \"kick\" codec \"WAV\" is not decoded by the native runtime loader (wav only)"},
      {manifest("[{\"id\":\"a\",\"path\":\"samples/gone.wav\"}]"), RuntimeBankOutcome::kBankMissing,
       "asset \"a\" file missing: samples/gone.wav"},
      {manifest("[" + kickEntry("\"bytes\":12") + "]"), RuntimeBankOutcome::kBankHashMismatch,
       "asset \"kick\" is " + kickSize + " bytes, manifest declares 12"},
      {manifest("[" + kickEntry("\"bytes\":1e30") + "]"), RuntimeBankOutcome::kBankHashMismatch,
       "asset \"kick\" is " + kickSize + " bytes, manifest declares 18446744073709551615"},
      {manifest("[" + kickEntry("\"sha256\":\"" + upper + "\"") + "]"), RuntimeBankOutcome::kBankHashMismatch,
       "asset \"kick\" sha256 " + kickSha.substr(0, 16) + "\xE2\x80\xA6 does not match the manifest"},
      // Every declared asset is verified, used or not, and a repeated id is
      // checked again.
      {manifest("[" + kickEntry() + "," + kickEntry("\"sha256\":\"00\"") + "]", drums()),
       RuntimeBankOutcome::kBankHashMismatch,
       "asset \"kick\" sha256 " + kickSha.substr(0, 16) + "\xE2\x80\xA6 does not match the manifest"},
      // Sizes: the fraction is dropped, negative declares nothing; a
      // non-string codec is the default.
      {manifest("[" + kickEntry() + ",{\"id\":\"one\",\"path\":\"one.bin\",\"bytes\":1.9,\"codec\":5}," +
                    "{\"id\":\"neg\",\"path\":\"one.bin\",\"bytes\":-5}]"),
       M, noDocument},
      {manifest("[" + kickEntry() + ",{\"id\":\"x\",\"path\":\"./samples/kick.wav\"},"
                    "{\"id\":\"y\",\"path\":\"samples//kick.wav\"},{\"id\":\"z\",\"path\":\"..a.wav\"}]"),
       RuntimeBankOutcome::kBankMissing, "asset \"z\" file missing: ..a.wav"},  // contained, just absent
  };
  for (const Case& c : cases) {
    const RuntimeBankLoad load = this->load(c.bankJson);
    EXPECT_EQ(load.outcome, c.outcome) << c.bankJson;
    EXPECT_EQ(load.message, c.message) << c.bankJson;
  }
}

TEST_F(BankFolder, MissingManifestNamesTheJoinedPath) {
  const std::string folder = dir_.str() + "/nothing";
  // With or without a trailing slash the message must show one slash before bank.json.
  for (const std::string& f : {folder, folder + "/"}) {
    // Calls the loader directly, since the fixture's load would write a manifest first.
    const RuntimeBankLoad load = norve::loadRuntimeBank(f, 0, "");
    EXPECT_EQ(load.outcome, RuntimeBankOutcome::kBankMissing);
    EXPECT_EQ(load.message, "cannot read " + folder + "/bank.json");
  }
  // A folder where the manifest should be is unreadable, not a crash.
  std::filesystem::create_directories(dir_.str() + "/odd/bank.json");
  const RuntimeBankLoad odd = norve::loadRuntimeBank(dir_.str() + "/odd", 0, "");
  // The exact outcome is left open here; what matters is that the load fails with a reason.
  EXPECT_NE(odd.outcome, RuntimeBankOutcome::kOk);
  EXPECT_FALSE(odd.message.empty());
}

TEST_F(BankFolder, SelectionFindsTheRequestedInstrumentOrKit) {
  dir_.write("inst/bad.json", std::string("[\"not an object\"]"));
  const std::string assets = "[" + kickEntry() + "]";
  // The id "a" appears in both lists, without a document in the first, so a search that stopped at
  // the first matching id would fail.
  const std::string lists =
      "\"instruments\":[{\"id\":\"a\",\"name\":\"A\"},{\"id\":\"b\",\"document\":\"inst/drums.json\"}],"
      "\"kits\":[{\"id\":\"a\",\"name\":\"Kit A\",\"document\":\"inst/drums.json\"},{\"id\":\"k\",\"document\":"
      "\"inst/drums.json\"}]";
  struct Case {
    std::string rest;
    std::string instrument;
    RuntimeBankOutcome outcome;
    std::string message;
    std::string id = "", name = "", list = "";
  };
  const auto ok = RuntimeBankOutcome::kOk;
  const auto unknown = RuntimeBankOutcome::kBankInstrumentUnknown;
  const auto M = RuntimeBankOutcome::kBankMalformed;
  // The known ids are reported from both lists in order, repeats and entries without a document
  // included. An instruments member that is an object instead of an array counts as an empty list.
  const Case cases[] = {
      {lists, "", ok, "", "b", "", "instruments"},
      {lists, "b", ok, "", "b", "", "instruments"},
      // "a" in instruments has no document: passed over, the kit is found.
      {lists, "a", ok, "", "a", "Kit A", "kits"},
      {lists, "k", ok, "", "k", "", "kits"},
      {lists, "x", unknown, "bank B has no instrument or kit \"x\" (known: a, b, a, k)"},
      {"\"instruments\":[{\"id\":\"a\"}],\"kits\":[{\"id\":\"k\"}]", "x", unknown,
       "bank B has no instrument or kit \"x\" (known: a, k)"},
      {"", "x", unknown, "bank B has no instrument or kit \"x\" (the bank lists none)"},
      {"\"instruments\":{\"id\":\"a\",\"document\":\"inst/drums.json\"}", "a", unknown,
       "bank B has no instrument or kit \"a\" (the bank lists none)"},
      {"\"instruments\":[{\"id\":\"a\"}]", "", M, "bank.json names no readable instrument/kit document"},
      {"\"instruments\":[{\"id\":\"a\",\"document\":\"../drums.json\"}]", "", M,
       "bank.json names no readable instrument/kit document"},
      {"\"instruments\":[{\"id\":\"a\",\"document\":\"inst/none.json\"}]", "", RuntimeBankOutcome::kBankMissing,
       "instrument document missing: inst/none.json"},
      {"\"instruments\":[{\"id\":\"a\",\"document\":\"inst/bad.json\"}]", "", M,
       "instrument document is not a JSON object"},
  };
  for (const Case& c : cases) {
    const RuntimeBankLoad load = this->load(manifest(assets, c.rest), c.instrument);
    EXPECT_EQ(load.outcome, c.outcome) << c.rest << " / " << c.instrument;
    EXPECT_EQ(load.message, c.message) << c.rest << " / " << c.instrument;
    // The selection fields have expected values just for successful loads.
    if (c.outcome == ok) {
      EXPECT_EQ(load.bank.instrumentId, c.id) << c.instrument;
      EXPECT_EQ(load.bank.instrumentName, c.name) << c.instrument;
      EXPECT_EQ(load.bank.instrumentList, c.list) << c.instrument;
    }
    if (c.outcome == unknown) {
      // The message still names bank B, so the id had been read by then; the partly filled bank
      // must not reach the caller.
      EXPECT_TRUE(load.bank.id.empty());  // cleared
      EXPECT_TRUE(load.bank.positionings.empty());
    }
  }
}

TEST_F(BankFolder, ArenaLimitReachesTheInstrumentStage) {
  // The kick needs 16 frames against a limit of 10.
  const RuntimeBankLoad load = this->load(manifest("[" + kickEntry() + "]", drums()), "", 10);
  EXPECT_EQ(load.outcome, RuntimeBankOutcome::kBankTooLarge);
  EXPECT_EQ(load.message, "bank needs 16 arena frames, the kernel published 10");
}

TEST_F(BankFolder, EntriesNamingOneFileShareOneCopyOfIt) {
  // 4 MiB of audio named by 48 entries, in several spellings and through a
  // hard link: read and held once, however many entries name it.
  const std::vector<uint8_t> big = banktest::rampWav(2u << 20);
  dir_.write("samples/big.wav", big);
  // The hard link is a second name for the same file. Its path has nothing in common with the
  // first, so comparing tidied path text alone would hold the data twice.
  ASSERT_EQ(::link((dir_.str() + "/samples/big.wav").c_str(), (dir_.str() + "/linked.wav").c_str()), 0);
  const char* spellings[] = {"samples/big.wav", "./samples/big.wav", "samples//big.wav", "linked.wav"};
  std::string table = "[" + kickEntry();
  // The four spellings are used in turn, and all 48 entries declare size and digest, so sharing
  // the copy must also work when every entry is verified.
  for (int i = 0; i < 48; ++i) {
    table += ",{\"id\":\"big" + std::to_string(i) + "\",\"path\":\"" + spellings[i % 4] + "\",\"sha256\":\"" +
             sha(big) + "\",\"bytes\":" + std::to_string(big.size()) + "}";
  }
  table += "]";
  // Zones name the file under several of its ids, as a kit might lay one
  // sample on several pads.
  std::string zones;
  // Steps of three give ids 0 to 45, which is 16 zones, and pass through all four spellings: 0, 3,
  // 2, 1 and round again.
  for (int i = 0; i < 48; i += 3) {
    zones += std::string(zones.empty() ? "" : ",") + "{\"assetId\":\"big" + std::to_string(i) + "\"}";
  }
  dir_.write("inst/big.json", "{\"format\":\"norve-sampler-instrument/v1\",\"zones\":[" + zones + "]}");
  dir_.write("bank.json", manifest(table, "\"instruments\":[{\"id\":\"big\",\"document\":\"inst/big.json\"}]"));

  RuntimeBankLoad load;
  // The result is declared outside the measured call, so the staged arena is still alive when the
  // peak is read and counts towards it.
  const size_t peak = peakBytesDuring([&] { load = norve::loadRuntimeBank(dir_.str(), 0, ""); });
  ASSERT_EQ(load.outcome, RuntimeBankOutcome::kOk) << load.message;
  // One copy is 2097152 frames, though 16 zones refer to it.
  EXPECT_EQ(load.bank.arena.size(), 2u << 20);
  ASSERT_EQ(load.bank.zones.size(), 16u);
  // The last zone points to the same start as the first, so the zones share the arena copy as
  // well.
  EXPECT_EQ(load.bank.zones[15].assetOffset, 0u);
  // The file once, its decoded samples and the arena (each twice the file,
  // as floats): near five copies' worth, where one copy per entry is 48.
  EXPECT_LT(peak, 7 * big.size()) << peak;
}

TEST_F(BankFolder, AssetsPastTheMemoryLimitAreRefusedBeforeTheyAreRead) {
  const std::vector<uint8_t> snare = banktest::rampWav(64, 3000);
  dir_.write("samples/snare.wav", snare);
  // The kick file is 76 bytes (44 of header and 16 two-byte frames) and the snare 172, so the sum
  // is 248.
  const uint64_t both = kick_.size() + snare.size();
  // Each file counts once however it is named; an entry after a fault in
  // the table is never read, so it does not count either.
  const std::string shared = "[" + kickEntry() + ",{\"id\":\"again\",\"path\":\"./samples/kick.wav\"}," +
                             "{\"id\":\"snare\",\"path\":\"samples/snare.wav\"}]";
  // The limit used with this table is the kick's 76 bytes. Were the snare counted despite the
  // fault before it, the outcome would be too large instead of malformed.
  const std::string badFirst = "[" + kickEntry() + ",{\"id\":\"x\",\"path\":\"../x.wav\"}," +
                               "{\"id\":\"snare\",\"path\":\"samples/snare.wav\"}]";
  // Refused before anything is read or hashed: the wrong digest is never
  // found.
  const std::string wrongDigest = "[" + kickEntry("\"sha256\":\"00\"") +
                                  ",{\"id\":\"snare\",\"path\":\"samples/snare.wav\"}]";
  struct Case {
    std::string table;
    uint64_t limit;
    RuntimeBankOutcome outcome;
    std::string message;
  };
  const std::string tooLarge = "bank assets need " + std::to_string(both) + " bytes of memory, more than the " +
                               std::to_string(both - 1) + " a bank may hold";
  // The limit is inclusive: 248 bytes pass at 248 and are refused at 247. The first case also
  // shows that the kick's second entry adds nothing, as the sum would otherwise be 324.
  const Case cases[] = {
      {shared, both, RuntimeBankOutcome::kOk, ""},
      {shared, both - 1, RuntimeBankOutcome::kBankTooLarge, tooLarge},
      {badFirst, kick_.size(), RuntimeBankOutcome::kBankMalformed, "asset \"x\" path escapes the bank directory"},
      {wrongDigest, both - 1, RuntimeBankOutcome::kBankTooLarge, tooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    dir_.write("bank.json", manifest(c.table, drums()));
    // Uses the form with an explicit byte limit, which the fixture's load does not offer.
    const RuntimeBankLoad load = norve::loadRuntimeBank(dir_.str(), 0, "", c.limit);
    EXPECT_EQ(load.outcome, c.outcome);
    EXPECT_EQ(load.message, c.message);
  }
}

TEST_F(BankFolder, EveryTruncatedManifestFailsCleanly) {
  // The preset's document p.json is not written, which drops the preset without failing the load,
  // so the full text is a valid starting point.
  const std::string full = manifest("[" + kickEntry("\"sha256\":\"" + sha(kick_) + "\"") + "]",
                                    drums() + ",\"presets\":[{\"id\":\"p\",\"document\":\"p.json\"}]");
  ASSERT_EQ(load(full).outcome, RuntimeBankOutcome::kOk);
  // Goes from the empty text to the one lacking just the final brace. The object is closed by the
  // last character, so no shorter prefix is complete JSON.
  for (size_t n = 0; n < full.size(); ++n) {
    const RuntimeBankLoad load = this->load(full.substr(0, n));
    EXPECT_NE(load.outcome, RuntimeBankOutcome::kOk) << n;
    EXPECT_FALSE(load.message.empty()) << n;
  }
}

TEST(ReadWholeFile, ReadsFilesWholeAndFailsOnWhatIsNoFile) {
  banktest::ScratchDir dir("read-whole");
  dir.write("empty", std::vector<uint8_t>{});
  dir.write("three", std::vector<uint8_t>{1, 2, 3});
  // Starts with content, so the check after the empty file shows that old bytes are cleared.
  // Refills further down serve the same purpose for the failures.
  std::vector<uint8_t> bytes = {9};
  // An empty file is a success with no bytes, which only the return value tells apart from a
  // failure.
  EXPECT_TRUE(norve::readWholeFile(dir.str() + "/empty", bytes));
  EXPECT_TRUE(bytes.empty());
  EXPECT_TRUE(norve::readWholeFile(dir.str() + "/three", bytes));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_FALSE(norve::readWholeFile(dir.str() + "/missing", bytes));
  EXPECT_TRUE(bytes.empty());
  bytes = {9};
  EXPECT_FALSE(norve::readWholeFile(dir.str(), bytes));  // a directory
  EXPECT_TRUE(bytes.empty());

  // A named pipe with no writer: refused at once, not waited on.
  const std::string fifo = dir.str() + "/pipe";
  // The owner may read the pipe, so the refusal does not come from permissions. An ordinary
  // blocking open for reading would wait for a writer and hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  bytes = {9};
  EXPECT_FALSE(norve::readWholeFile(fifo, bytes));
  EXPECT_TRUE(bytes.empty());
  // Reading this device gives end of file at once and would pass for an empty file, so the refusal
  // has to rest on the kind of file.
  EXPECT_FALSE(norve::readWholeFile("/dev/null", bytes));  // a device
}
