// The processor's side of the facility as free functions over a kernel host
// (which, in this product, refuses every bank).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "bank_control.h"
#include "bank_test_util.h"
#include "kernel_engine.h"

namespace {

using norve::KernelEngine;

// A bank that loads and verifies: one asset, one instrument.
void writeValidBank(const banktest::ScratchDir& dir) {
  // The asset path, the asset id "kick" and the instrument's document path must agree across the
  // three files, so that the load passes its checks and a refusal can come only from the engine.
  dir.write("samples/kick.wav", banktest::rampWav(16));
  dir.write(
      "inst/drums.json",
      std::string("{\"format\":\"norve-sampler-instrument/v1\",\"zones\":[{\"id\":\"z\",\"assetId\":\"kick\"}]}"));
  dir.write("bank.json", std::string("{\"format\":\"norve-sound-pack/v1\",\"id\":\"B\",\"assetTable\":"
                                     "[{\"id\":\"kick\",\"path\":\"samples/kick.wav\"}],"
                                     "\"instruments\":[{\"id\":\"drums\",\"document\":\"inst/drums.json\"}]}"));
}

// The newest entry of the engine's diagnostic log.
const norve_runtime_diagnostic& lastEntry(const KernelEngine& engine) {
  const norve_runtime_diagnostic_ring& ring = engine.runtimeDiagnostics();
  // Needs at least one entry logged, since the index is count - 1: with two entries it reads
  // entries[1].
  return ring.entries[ring.count - 1];
}

// Goes through the real state parser instead of filling a StateChunk by hand, so the recall tests
// get the bank reference in the form a saved state yields. A text that does not parse is reported
// here, at its cause.
norve::StateChunk chunkOf(const std::string& bank) {
  const std::string doc = "{\"params\":{},\"bank\":" + bank + "}";
  norve::StateChunk chunk;
  EXPECT_TRUE(norve::parseStateJson(doc.data(), doc.size(), chunk)) << doc;
  return chunk;
}

TEST(LoadAndPublishRuntimeBank, AnswersTheReplyTextAndLogsEveryFailure) {
  banktest::ScratchDir dir("publish");
  KernelEngine engine;
  // Nothing has been written to the folder yet, so the load itself fails and the engine is not
  // asked to publish.
  std::string reply = norve::loadAndPublishRuntimeBank(engine, dir.str(), "user-folder", "");
  EXPECT_EQ(reply, "bank-missing\ncannot read " + dir.str() + "/bank.json");
  ASSERT_EQ(engine.runtimeDiagnostics().count, 1u);
  EXPECT_NE(std::strstr(lastEntry(engine).message, "cannot read"), nullptr);

  writeValidBank(dir);
  // The bank now stages, so this refusal takes the other path, through publishRuntimeBank
  // returning false. The engine is the same one, which is why the log must grow from one entry to
  // two.
  reply = norve::loadAndPublishRuntimeBank(engine, dir.str(), "user-folder", "drums");
  EXPECT_EQ(reply, "bank-too-large\nthe engine refused the staged bank (arena capacity)");
  ASSERT_EQ(engine.runtimeDiagnostics().count, 2u);
  EXPECT_STREQ(lastEntry(engine).message,
               "runtime bank load refused (bank-too-large): the engine refused the staged bank (arena capacity)");
  EXPECT_EQ(engine.publishedRuntimeBank(), nullptr);
}

TEST(RecallRuntimeBankFromChunk, LoadsWhatTheStateNamesAndNeverKeepsARefusedBank) {
  banktest::ScratchDir dir("recall");
  writeValidBank(dir);
  KernelEngine engine;
  // Four different letters, so that the joined text "slhi" shows at once whether an output was
  // cleared, changed or swapped.
  std::string source = "s", locator = "l", sha = "h", instrument = "i";

  // Nothing loadable named: nothing tried, the outputs left alone.
  for (const std::string& bank :
       {std::string("{\"version\":1,\"id\":\"B\",\"source\":\"embedded\",\"locator\":\"/x\"}"),
        std::string("{\"version\":1,\"id\":\"B\",\"source\":\"user-folder\"}"),
        std::string("{\"version\":1,\"id\":\"B\",\"source\":\"user-folder\",\"locator\":\"\"}")}) {
    EXPECT_FALSE(norve::recallRuntimeBankFromChunk(engine, chunkOf(bank), source, locator, sha, instrument)) << bank;
    EXPECT_EQ(source + locator + sha + instrument, "slhi");
  }
  // A load that was tried and failed would have logged an entry, so an empty log proves that none
  // was started.
  EXPECT_EQ(engine.runtimeDiagnostics().count, 0u);

  // A bank that verifies is refused by the kernel host: outputs emptied.
  const std::string named = "{\"version\":1,\"id\":\"B\",\"source\":\"user-folder\",\"locator\":\"" + dir.str() +
                            "\",\"instrument\":\"drums\"}";
  // The outputs still hold their letters on entry, so the empty text below can come only from the
  // refusal clearing them.
  EXPECT_FALSE(norve::recallRuntimeBankFromChunk(engine, chunkOf(named), source, locator, sha, instrument));
  EXPECT_EQ(source + locator + sha + instrument, "");
  EXPECT_STREQ(lastEntry(engine).message,
               "runtime bank load refused (bank-too-large): the engine refused the staged bank (arena capacity)");
}

TEST(RecallRuntimeBankFromChunk, AHostedBankIsReadFromTheCacheFolderOfItsPin) {
  banktest::ScratchDir data("recall-data");
  // Must be set before the recall, which works out the cache root while it runs.
  const banktest::ScopedEnv dataHome("XDG_DATA_HOME", data.str());

  KernelEngine engine;
  std::string source, locator, sha, instrument;
  // The state reader keeps only a pin of 64 lowercase hexadecimal digits; with any other text the
  // recall would use the locator as its folder.
  const std::string pin(64, 'd');
  const std::string bank =
      "{\"version\":1,\"id\":\"B\",\"source\":\"hosted\",\"locator\":\"https://x.invalid/b.zip\","
      "\"sha256\":\"" +
      pin + "\"}";
  EXPECT_FALSE(norve::recallRuntimeBankFromChunk(engine, chunkOf(bank), source, locator, sha, instrument));
  // Looked for in the cache, never at the URL.
  EXPECT_EQ(std::string(lastEntry(engine).message), "runtime bank load refused (bank-missing): cannot read " +
                                                        data.str() + "/Norve/banks/" + pin + "/bank.json");
}

TEST(FillBankStateRef, NamesNoBankWhileTheKernelHostHoldsNone) {
  KernelEngine engine;
  norve::BankStateRefOut out;
  std::string instrument = "kept";
  // The source is not empty, so the missing bank alone makes this false. Neither the out fields
  // nor the instrument may be written in that case.
  EXPECT_FALSE(norve::fillBankStateRef(engine, "user-folder", "/banks/a", "warm", out, instrument));
  EXPECT_EQ(out.id, nullptr);
  EXPECT_EQ(out.source, nullptr);
  EXPECT_EQ(instrument, "kept");
}

}  // namespace
