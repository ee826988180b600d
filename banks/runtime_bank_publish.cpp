// The processor's side of the bank facility as free functions over a kernel
// host: load a bank and offer it, recall the bank a restored state names,
// and describe the bank held for the state document.
#include <cstring>
#include <memory>

#include "bank_cache.h"
#include "bank_control.h"
#include "bank_loader.h"
#include "kernel_engine.h"

namespace norve {

namespace {

constexpr const char* kEngineRefusal = "the engine refused the staged bank (arena capacity)";

}  // namespace

bool isOkRuntimeBankReply(const std::string& reply) { return reply == "ok" || reply.compare(0, 3, "ok\n") == 0; }

bool namesLoadableRuntimeBank(const BankStateRef& ref) {
  return ref.present && ref.locatorPresent && ref.locator[0] != 0 && std::strcmp(ref.source, "embedded") != 0;
}

std::string loadAndPublishRuntimeBank(KernelEngine& engine, const std::string& folder, const std::string& source,
                                      const std::string& instrument) {
  RuntimeBankLoad load = loadRuntimeBank(folder, 0, instrument);
  if (load.outcome != RuntimeBankOutcome::kOk) {
    engine.recordRuntimeBankFailure(load.outcome, load.message.c_str(), source.c_str());
    return BankControl::encodeRuntimeBankReply(runtimeBankOutcomeName(load.outcome), load.message, nullptr);
  }
  auto bank = std::make_shared<const StagedBank>(std::move(load.bank));
  if (engine.publishRuntimeBank(bank)) return BankControl::encodeRuntimeBankReply("ok", "", bank.get());
  engine.recordRuntimeBankFailure(RuntimeBankOutcome::kBankTooLarge, kEngineRefusal, source.c_str());
  return BankControl::encodeRuntimeBankReply(runtimeBankOutcomeName(RuntimeBankOutcome::kBankTooLarge),
                                             kEngineRefusal, nullptr);
}

bool recallRuntimeBankFromChunk(KernelEngine& engine, const StateChunk& chunk, std::string& source,
                                std::string& locator, std::string& sha256, std::string& instrument) {
  const BankStateRef& ref = chunk.bank;
  if (!namesLoadableRuntimeBank(ref)) return false;
  std::string folder = ref.locator;
  // The state reader keeps a pin only when it is 64 lowercase hexadecimal
  // digits, so it can name nothing but a folder of the cache.
  if (std::strcmp(ref.source, "hosted") == 0 && ref.sha256[0] != 0) {
    const std::string root = hostedBankCacheRoot();
    if (!root.empty()) folder = root + "/" + ref.sha256;
  }
  const std::string reply = loadAndPublishRuntimeBank(engine, folder, ref.source, ref.instrument);
  if (isOkRuntimeBankReply(reply)) {
    source = ref.source;
    locator = ref.locator;
    sha256 = ref.sha256;
    instrument = ref.instrument;
    return true;
  }
  source.clear();
  locator.clear();
  sha256.clear();
  instrument.clear();
  return false;
}

bool fillBankStateRef(const KernelEngine& engine, const std::string& source, const std::string& locator,
                      const std::string& presetId, BankStateRefOut& out, std::string& instrument) {
  const StagedBank* bank = engine.publishedRuntimeBank();
  if (bank == nullptr || source.empty()) return false;
  out.id = bank->id.c_str();
  out.bankVersion = bank->version.c_str();
  out.sha256 = bank->manifestSha256.c_str();
  out.source = source.c_str();
  out.locator = locator.c_str();
  if (!bank->instrumentId.empty()) {
    instrument = bank->instrumentId;
    out.instrument = instrument.c_str();
  }
  if (!presetId.empty()) out.presetId = presetId.c_str();
  return true;
}

}  // namespace norve
