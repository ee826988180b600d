// The controller's end of the editor bridge, as far as this build carries
// it: the sink, the parameter echo, the lifecycle feed and the editor's
// open/close/error events. Message dispatch, the hello, the processor's
// diagnostic messages and the editor view come with the editor protocol.
#include <cstring>

#include "json_write.h"
#include "norve_controller.h"
#include "pluginterfaces/gui/iplugview.h"
#include "pluginterfaces/vst/ivstmessage.h"

// The installed SDK copy declares the editor view's interface id but defines
// it nowhere, and its edit-controller code refers to it; the controller is
// the one user, so the definition lives with it.
namespace Steinberg {
DEF_CLASS_IID(IPlugView)
}  // namespace Steinberg

namespace norve {

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

constexpr uint32_t kFeedLifecycle = 64;

// The processor messages the controller takes; this build reads none of
// their payloads yet.
bool isProcessorMessage(const char* id) {
  static const char* const kIds[] = {
      "norve.runtimeBankResult", "norve.runtimeDiagnostics", "norve.diag.hostFacts",
      "norve.diag.lifecycle",    "norve.diag.transport",     "norve.diag.signal",
  };
  for (const char* known : kIds)
    if (std::strcmp(id, known) == 0) return true;
  return false;
}

}  // namespace

void NorveController::handleBridgeMessage(const char* /*data*/, size_t /*length*/) {
  // Page messages are parsed and dispatched by the editor protocol, which is
  // not part of this build yet: every message is dropped.
}

void NorveController::setBridgeSink(BridgeSink sink) { bridgeSink_ = std::move(sink); }

void NorveController::sendToUi(const std::string& text) {
  if (bridgeSink_) bridgeSink_(text);
}

void NorveController::rememberPageEdit(int32_t paramId, double normalized) {
  echoParamId_ = paramId;
  echoValue_ = normalized;
}

void NorveController::sendParamChanged(uint32_t paramId, double normalized) {
  if (paramId >= NORVE_PARAM_COUNT || !bridgeSink_) return;
  const norve_param_desc& row = NORVE_PARAMS[paramId];
  std::string text = "{\"type\":\"norve.paramChanged\",\"path\":";
  jsonAppendQuoted(text, row.path);
  text += ",\"value\":";
  jsonAppendNumber(text, paramRowPlainValue(row, normalized));
  text += ",\"normalized\":";
  jsonAppendNumber(text, normalized);
  text += '}';
  bridgeSink_(text);
}

void NorveController::publishLastLifecycle() {
  if (!bridgeSink_ || (subscribedFeeds_ & kFeedLifecycle) == 0 || lifecycleLog_.count() == 0) return;
  std::string text;
  const DiagnosticLifecycleEvent& newest = lifecycleLog_.at(lifecycleLog_.count() - 1);
  if (writeDiagnosticLifecycleJson(text, &newest, 1, 0)) bridgeSink_(text);
}

void NorveController::onEditorOpened() {
  recordLifecycle(DiagnosticLifecycleKind::kEditorOpened);
  publishLastLifecycle();
}

void NorveController::onEditorClosed() {
  recordLifecycle(DiagnosticLifecycleKind::kEditorClosed);
  publishLastLifecycle();
  subscribedFeeds_ = 0;
  subscriptionRate_ = 0.0;
  helloSent_ = false;
}

void NorveController::onEditorError(const char* reason) {
  DiagnosticLifecycleEvent& event = recordLifecycle(DiagnosticLifecycleKind::kEditorError);
  event.addString("reason", reason != nullptr ? reason : "unknown");
  publishLastLifecycle();
}

tresult PLUGIN_API NorveController::notify(IMessage* message) {
  if (message == nullptr) return EditControllerEx1::notify(message);
  const char* id = message->getMessageID();
  if (id != nullptr && isProcessorMessage(id)) return kResultOk;
  return EditControllerEx1::notify(message);
}

IPlugView* PLUGIN_API NorveController::createView(FIDString /*name*/) {
  // The web-view editor is not part of this build yet.
  return nullptr;
}

}  // namespace norve
