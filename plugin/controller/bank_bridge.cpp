// The controller's bank bridge: how the bank control reaches the page, the
// parameters, the lifecycle log and the processor. Main thread only.
#include <cmath>
#include <string>

#include "bank_cache.h"
#include "norve_controller.h"
#include "pluginterfaces/vst/ivstmessage.h"
#include "runtime_bank_text.h"

namespace norve {

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

// Releases a message however the code that fills it ends (filling it
// allocates, and running out of memory must not leak it).
class MessageRef {
 public:
  explicit MessageRef(IMessage* message) : message_(message) {}
  ~MessageRef() {
    if (message_ != nullptr) message_->release();
  }
  MessageRef(const MessageRef&) = delete;
  MessageRef& operator=(const MessageRef&) = delete;
  IMessage* operator->() const { return message_; }
  IMessage* get() const { return message_; }

 private:
  IMessage* message_;
};

double clamp01(double v) { return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v); }

}  // namespace

void NorveController::BankBridge::sendBankJson(const std::string& text) { owner_->sendToUi(text); }

void NorveController::BankBridge::editParam(uint32_t id, double value) {
  // A value that is not a number has no place in 0..1 and would reach the
  // host as one; the controller's own parameter path refuses it too.
  if (id >= NORVE_PARAM_COUNT || std::isnan(value)) return;
  const double v = clamp01(value);
  owner_->beginEdit(id);
  // The base operation: a bank preset's edit is no program change, and the
  // page hears of it whatever the echo marker holds.
  owner_->EditController::setParamNormalized(id, v);
  owner_->sendParamChanged(id, v);
  owner_->performEdit(id, v);
  owner_->endEdit(id);
}

double NorveController::BankBridge::readParam(uint32_t id) const {
  if (id >= NORVE_PARAM_COUNT) return 0.0;
  return clamp01(owner_->getParamNormalized(id));
}

void NorveController::BankBridge::requestRuntimeBank(const std::string& source, const std::string& locator,
                                                     const std::string& sha256, const std::string& instrument) {
  std::string text;
  if (!encodeRuntimeBankRequest(source, locator, sha256, instrument, text)) {
    // A field that would break the line framing is never sent.
    owner_->bankControl_.adoptRuntimeBankReply(std::string("bank-missing\n"));
    return;
  }
  bool sent = false;
  {
    MessageRef message(owner_->allocateMessage());
    if (message.get() != nullptr) {
      message->setMessageID("norve.loadRuntimeBank");
      if (IAttributeList* attributes = message->getAttributes()) {
        attributes->setBinary("json", text.data(), static_cast<uint32>(text.size()));
        sent = owner_->sendMessage(message.get()) == kResultOk;
      }
    }
  }
  // No processor took the request (none connected, or none that could be
  // given it), so no reply will come: the page sees the load fail as
  // "missing" rather than wait for ever.
  if (!sent) owner_->bankControl_.adoptRuntimeBankReply("missing\n" + locator);
}

bool NorveController::BankBridge::applyPadOverrides(const SamplerPadOverrides& pads) {
  return owner_->sendPadOverridesToProcessor(pads);
}

bool NorveController::BankBridge::pickFolder(std::string& path, std::string& error) {
  return pickBankFolder(path, error);
}

void NorveController::BankBridge::notePresetSelected(const std::string& id, const std::string& name) {
  PresetStateFacts& facts = owner_->presetState_;
  copyFactText(facts.currentId, id.c_str());
  copyFactText(facts.currentName, name.c_str());
  DiagnosticLifecycleEvent& event = owner_->recordLifecycle(DiagnosticLifecycleKind::kPresetLoaded);
  event.addString("id", facts.currentId);
  event.addString("name", facts.currentName);
  event.addString("origin", "bank");
  owner_->publishLastLifecycle();
  // The processor keeps the id whole, however long.
  owner_->sendPresetLoadedToProcessor(id);
}

void NorveController::sendPresetLoadedToProcessor(const std::string& id) {
  MessageRef message(allocateMessage());
  if (message.get() == nullptr) return;
  message->setMessageID("norve.diag.presetLoaded");
  if (IAttributeList* attributes = message->getAttributes())
    attributes->setBinary("json", id.data(), static_cast<uint32>(id.size()));
  sendMessage(message.get());
}

void NorveController::sendBankState(const char* reason, const char* errorCode, const char* requestedId) {
  bankControl_.sendBankState(reason, errorCode, requestedId);
}

}  // namespace norve
