// The controller's end of the editor bridge: the dispatch of every page
// message, the hello, the parameter echo, the processor's diagnostic
// messages, the page's diagnostics subscription, the editor's
// open/close/error events and the cadence.
//
// Everything here runs on the host's main thread. A page message never
// throws back into the web view or the caller of the exported functions: a
// text that does not parse, or a value that cannot be applied, is reported on
// standard error and changes nothing.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "cadence_clock.h"
#include "json_write.h"
#include "norve_controller.h"
#include "plugin_identity.h"
#include "pluginterfaces/gui/iplugview.h"
#include "pluginterfaces/vst/ivstmessage.h"
#include "state_document.h"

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

constexpr double kCadenceIntervalSeconds = 1.0 / 30.0;
constexpr double kMaxSubscriptionRate = 30.0;
constexpr uint32_t kMaxLifecycleNameBytes = 63;
constexpr uint32_t kMaxHealthReportBytes = 65536;
constexpr uint32_t kHostFactsBytes = 1312;
constexpr uint32_t kTransportFactBytes = 88;

bool is(const std::string& type, const char* name) { return type == name; }

// The binary "json" attribute of a processor message; false when the message
// has none.
bool jsonAttribute(IMessage* message, const void*& data, uint32& size) {
  data = nullptr;
  size = 0;
  IAttributeList* attributes = message->getAttributes();
  if (attributes == nullptr) return false;
  if (attributes->getBinary("json", data, size) != kResultOk) return false;
  if (data == nullptr) size = 0;
  return true;
}

// A note number as the page's line shows it: truncated toward zero, and
// kept inside int so that a huge or non-numeric note cannot make the
// conversion undefined.
int noteNumber(double note) {
  if (std::isnan(note)) return 0;
  if (note >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (note <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(note);
}

}  // namespace

// --- Page to controller ----------------------------------------------------

void NorveController::handleBridgeMessage(const char* data, size_t length) {
  try {
    BridgeMessage message;
    if (data == nullptr || !parseBridgeMessage(data, length, message)) {
      std::fprintf(stderr, "norve-plugin-shell: malformed bridge message (%zu bytes)\n", length);
      return;
    }
    dispatchBridgeMessage(message, length);
  } catch (...) {
    // Only running out of memory gets here; the message is dropped.
    std::fprintf(stderr, "norve-plugin-shell: bridge message dropped (%zu bytes): out of memory\n", length);
  }
}

void NorveController::dispatchBridgeMessage(const BridgeMessage& m, size_t length) {
  if (is(m.type, "norve.ready")) {
    sendHello();
    return;
  }
  switch (m.command) {
    case DiagnosticCommand::kSubscribe:
      subscribeDiagnostics(m);
      return;
    case DiagnosticCommand::kUnsubscribe:
      subscribedFeeds_ = 0;
      subscriptionRate_ = 0.0;
      return;
    case DiagnosticCommand::kStimulus:
      return;
    case DiagnosticCommand::kNone:
      break;
  }
  if (is(m.type, "norve.loadFactoryPreset") && !m.id.empty()) {
    if (m.id == "default") {
      // As a host would choose the program: an edit of the program-change
      // parameter, whose every value selects the one program.
      beginEdit(kFactoryProgramListId);
      setParamNormalized(kFactoryProgramListId, 0.0);
      performEdit(kFactoryProgramListId, 0.0);
      endEdit(kFactoryProgramListId);
    }
    return;
  }

  // HOOK(lead): the bank control is offered every message from here on
  // (BankControl::handleMessage) and ends the handling when it takes one;
  // until it exists, the bank messages ("norve.setPadOverrides",
  // "norve.getBankState", "norve.pickFolder", "norve.loadBank",
  // "norve.loadBankPreset") fall through to "ignored" below.

  if (is(m.type, "norve.setParam")) {
    if (m.hasValue) setParamFromPage(m);
    return;
  }
  if (is(m.type, "norve.beginEdit") || is(m.type, "norve.endEdit")) {
    const int32_t index = paramIndexForPath(m.path.data(), m.path.size());
    if (index < 0) return;
    if (is(m.type, "norve.beginEdit")) {
      beginEdit(static_cast<ParamID>(index));
    } else {
      endEdit(static_cast<ParamID>(index));
    }
    return;
  }
  if (is(m.type, "norve.getState")) {
    sendStateToPage();
    return;
  }
  if (is(m.type, "norve.setCcMap")) {
    if (m.hasMap) adoptCcMap(m.map, true);
    return;
  }
  if (is(m.type, "norve.setState")) {
    if (m.hasState) restoreStateFromPage(m.state, length);
    return;
  }
  if (is(m.type, "norve.noteOn") || is(m.type, "norve.noteOff")) {
    std::fprintf(stderr, "norve-plugin-shell: bridge %s note=%d\n", m.type.c_str(), noteNumber(m.note));
    return;
  }
  // Any other type is not for this product.
}

void NorveController::subscribeDiagnostics(const BridgeMessage& m) {
  subscribedFeeds_ = m.feeds;
  subscriptionRate_ = m.hz <= kMaxSubscriptionRate ? m.hz : kMaxSubscriptionRate;

  if (bridgeSink_ && (subscribedFeeds_ & kDiagnosticFeedLifecycle) != 0) {
    std::string replay;
    if (writeDiagnosticLifecycleReplayJson(replay, lifecycleLog_)) bridgeSink_(replay);
  }

  // HOOK(lead): with a transport fact held, a sink installed and the
  // transport feed subscribed, the held fact goes to the page here as
  // "norve.transport" (norve::writeDiagnosticTransportJson) and the time of
  // the last send becomes lifecycleLog_.nowMs().

  // The processor starts its transport view afresh; the next fact it
  // reports counts as changed and reaches the page at once.
  transportFactHeld_ = false;
  transportResetPending_ = true;
  if (sendTransportPoll(true)) transportResetPending_ = false;
}

void NorveController::setParamFromPage(const BridgeMessage& m) {
  const int32_t index = paramIndexForPath(m.path.data(), m.path.size());
  if (index < 0) return;
  if (!std::isfinite(m.value)) {
    std::fprintf(stderr, "norve-plugin-shell: bridge norve.setParam refused for %s: value is not finite\n",
                 m.path.c_str());
    return;
  }
  const ParamID id = static_cast<ParamID>(index);
  const double normalized = norve_param_normalize(&NORVE_PARAMS[index], m.value);
  rememberPageEdit(index, normalized);
  if (setParamNormalized(id, normalized) != kResultOk) {
    // Not applied, so nothing to tell the host, and no echo to hold back.
    echoParamId_ = -1;
    return;
  }
  performEdit(id, normalized);
}

void NorveController::sendStateToPage() {
  double plain[NORVE_PARAM_COUNT];
  for (uint32_t i = 0; i < NORVE_PARAM_COUNT; ++i)
    plain[i] = paramRowPlainValue(NORVE_PARAMS[i], getParamNormalized(i));
  // HOOK(lead): the pad overrides are the bank control's current ones once it
  // exists; until then the controller's remembered list.
  const std::string doc = writeStateJson(plain, -1, ccMapSet_ ? &ccMap_ : nullptr, SamplerAssetDiagnostic::kNone,
                                         SamplerZoneProgram::kLegacySingleZone, nullptr, &rememberedPads_, nullptr);
  presetState_.lastStateBytes = static_cast<int64_t>(doc.size());
  DiagnosticLifecycleEvent& event = recordLifecycle(DiagnosticLifecycleKind::kStateSaved);
  event.addNumber("stateBytes", static_cast<double>(doc.size()));
  event.addString("source", "ui");
  publishLastLifecycle();
  if (!bridgeSink_) return;
  std::string text = "{\"type\":\"norve.state\",\"state\":";
  text += doc;
  text += '}';
  bridgeSink_(text);
}

void NorveController::restoreStateFromPage(const StateChunk& chunk, size_t length) {
  for (uint32_t i = 0; i < NORVE_PARAM_COUNT; ++i) {
    if (!chunk.paramPresent[i]) continue;
    const double normalized = norve_param_normalize(&NORVE_PARAMS[i], chunk.params[i]);
    beginEdit(i);
    setParamNormalized(i, normalized);
    performEdit(i, normalized);
    endEdit(i);
  }
  if (chunk.ccMapPresent) adoptCcMap(chunk.ccMap, true);

  // The processor takes the pads first; the controller remembers only what
  // the processor holds.
  const SamplerPadOverrides none;
  const SamplerPadOverrides& pads = chunk.padOverridesPresent ? chunk.padOverrides : none;
  // HOOK(lead): with the bank control, the pads the processor took go to
  // BankControl::adoptRestoredPadOverrides, and then, whatever the
  // processor answered, BankControl::sendBankState("restore", none, none).
  if (sendPadOverridesToProcessor(pads)) rememberedPads_ = pads;

  DiagnosticLifecycleEvent& event = recordLifecycle(DiagnosticLifecycleKind::kStateRestored);
  event.addNumber("stateBytes", static_cast<double>(length));
  event.addString("source", "ui");
  publishLastLifecycle();
}

// --- Controller to page ----------------------------------------------------

void NorveController::setBridgeSink(BridgeSink sink) { bridgeSink_ = std::move(sink); }

void NorveController::sendToUi(const std::string& text) {
  if (bridgeSink_) bridgeSink_(text);
}

void NorveController::rememberPageEdit(int32_t paramId, double normalized) {
  echoParamId_ = paramId;
  echoValue_ = normalized;
}

void NorveController::sendHello() {
  std::string text = "{\"type\":\"norve.hello\",\"plugin\":{\"id\":";
  jsonAppendQuoted(text, kBundleIdentifier);
  text += ",\"name\":";
  jsonAppendQuoted(text, kPluginName);
  text += ",\"vendor\":";
  jsonAppendQuoted(text, kPluginVendor);
  text += ",\"version\":";
  jsonAppendQuoted(text, kPluginVersion);
  text += "},\"params\":[";
  for (uint32_t i = 0; i < NORVE_PARAM_COUNT; ++i) {
    const norve_param_desc& row = NORVE_PARAMS[i];
    const double normalized = getParamNormalized(i);
    if (i != 0) text += ',';
    text += "{\"path\":";
    jsonAppendQuoted(text, row.path);
    text += ",\"value\":";
    jsonAppendNumber(text, paramRowPlainValue(row, normalized));
    text += ",\"normalized\":";
    jsonAppendNumber(text, normalized);
    text += '}';
  }
  text += "],\"factoryPresets\":[{\"id\":\"default\",\"name\":\"Default\",\"values\":{";
  for (uint32_t i = 0; i < NORVE_PARAM_COUNT; ++i) {
    if (i != 0) text += ',';
    jsonAppendQuoted(text, NORVE_PARAMS[i].path);
    text += ":0.5";
  }
  text += "}}]";
  if (ccMapSet_) {
    text += ",\"ccMap\":";
    writeCcMapJson(text, ccMap_);
  }
  if (!lastHealthReport_.empty()) {
    text += ",\"runtimeHealth\":";
    text += lastHealthReport_;
  }
  refreshPresetState();
  // HOOK(lead): the identity, host, diagnostics and preset-state blocks
  // (norve::appendDiagnosticHelloBlocks for the vst3 target, the host facts
  // and presetState_) are appended here, each as ",\"name\":{...}".
  text += '}';
  if (bridgeSink_) bridgeSink_(text);
  helloSent_ = true;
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
  if (!bridgeSink_ || (subscribedFeeds_ & kDiagnosticFeedLifecycle) == 0 || lifecycleLog_.count() == 0) return;
  std::string text;
  const DiagnosticLifecycleEvent& newest = lifecycleLog_.at(lifecycleLog_.count() - 1);
  if (writeDiagnosticLifecycleJson(text, &newest, 1, 0)) bridgeSink_(text);
}

// --- Editor events ---------------------------------------------------------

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

IPlugView* PLUGIN_API NorveController::createView(FIDString /*name*/) {
  // The web-view editor is not part of this build.
  return nullptr;
}

// --- Processor to controller -----------------------------------------------

tresult PLUGIN_API NorveController::notify(IMessage* message) {
  if (message == nullptr) return EditControllerEx1::notify(message);
  const char* id = message->getMessageID();
  if (id == nullptr) return EditControllerEx1::notify(message);
  const void* data = nullptr;
  uint32 size = 0;
  try {
    if (std::strcmp(id, "norve.runtimeBankResult") == 0) {
      // HOOK(lead): the reply text (any length) goes to
      // BankControl::adoptRuntimeBankReply once the bank control exists.
      jsonAttribute(message, data, size);
      return kResultOk;
    }
    if (std::strcmp(id, "norve.diag.lifecycle") == 0) {
      if (jsonAttribute(message, data, size)) adoptLifecycleName(static_cast<const char*>(data), size);
      return kResultOk;
    }
    if (std::strcmp(id, "norve.diag.transport") == 0) {
      if (jsonAttribute(message, data, size) && size == kTransportFactBytes) {
        // HOOK(lead): copy the 88 bytes into a norve::TransportFact and hand
        // it to adoptTransportFact (tempo and time-signature events, the
        // held fact, the throttled "norve.transport" to a subscribed page).
      }
      return kResultOk;
    }
    if (std::strcmp(id, "norve.diag.signal") == 0) {
      if (jsonAttribute(message, data, size)) adoptSignalMessage(static_cast<const char*>(data), size);
      return kResultOk;
    }
    if (std::strcmp(id, "norve.diag.hostFacts") == 0) {
      if (jsonAttribute(message, data, size) && size == kHostFactsBytes) {
        // HOOK(lead): copy the 1312 bytes into a norve::HostFacts and hand it
        // to adoptHostFacts (the controller's own host identity kept, one
        // lifecycle event for the first field that changed, and
        // "norve.hostChanged" to a page that has said "norve.ready").
      }
      return kResultOk;
    }
    if (std::strcmp(id, "norve.runtimeDiagnostics") == 0) {
      if (jsonAttribute(message, data, size)) adoptRuntimeHealthReport(static_cast<const char*>(data), size);
      return kResultOk;
    }
  } catch (...) {
    // Out of memory while keeping a payload: the message is taken and
    // dropped, and what the controller held stays as it was.
    return kResultOk;
  }
  return EditControllerEx1::notify(message);
}

void NorveController::adoptLifecycleName(const char* data, size_t length) {
  if (data == nullptr || length < 1 || length > kMaxLifecycleNameBytes) return;
  // The whole payload is the name: a NUL inside it makes it no name.
  if (std::memchr(data, 0, length) != nullptr) return;
  char name[kMaxLifecycleNameBytes + 1] = {};
  std::memcpy(name, data, length);
  DiagnosticLifecycleKind kind;
  if (!diagnosticLifecycleKindFromName(name, kind)) return;
  recordLifecycle(kind);
  publishLastLifecycle();
}

void NorveController::adoptRuntimeHealthReport(const char* data, size_t length) {
  if (data == nullptr || length < 1 || length > kMaxHealthReportBytes) return;
  std::string report(data, length);
  std::string text;
  if (bridgeSink_) {
    text = "{\"type\":\"norve.runtimeDiagnostics\",\"report\":";
    text += report;
    text += '}';
  }
  // Everything that can fail is done; from here nothing allocates.
  lastHealthReport_.swap(report);
  DiagnosticLifecycleEvent& event = recordLifecycle(DiagnosticLifecycleKind::kRuntimeDiagnostic);
  event.addNumber("reportBytes", static_cast<double>(length));
  publishLastLifecycle();
  if (bridgeSink_ && !text.empty()) bridgeSink_(text);
}

void NorveController::adoptSignalMessage(const char* /*data*/, size_t /*length*/) {}
void NorveController::handleStimulus(const DiagnosticStimulusFact& /*stimulus*/, const char* /*kind*/) {}
void NorveController::sendStimulusToProcessor(const DiagnosticStimulusFact& /*stimulus*/) {}
void NorveController::sendDiagnosticReport() {}
bool NorveController::applyPresetStimulus(const DiagnosticStimulusFact& /*stimulus*/) { return false; }

// --- Controller to processor -----------------------------------------------

bool NorveController::sendTransportPoll(bool reset) {
  IMessage* message = allocateMessage();
  if (message == nullptr) return false;
  message->setMessageID("norve.diag.transportPoll");
  if (IAttributeList* attributes = message->getAttributes()) attributes->setInt("reset", reset ? 1 : 0);
  const bool taken = sendMessage(message) == kResultOk;
  message->release();
  return taken;
}

void NorveController::sendBareMessage(const char* id) {
  IMessage* message = allocateMessage();
  if (message == nullptr) return;
  message->setMessageID(id);
  sendMessage(message);
  message->release();
}

bool NorveController::sendPadOverridesToProcessor(const SamplerPadOverrides& pads) {
  IMessage* message = allocateMessage();
  if (message == nullptr) return false;
  bool taken = false;
  try {
    message->setMessageID("norve.padOverrides");
    if (IAttributeList* attributes = message->getAttributes()) {
      std::string text;
      writeSamplerPadOverridesJson(text, pads);
      attributes->setBinary("json", text.data(), static_cast<uint32>(text.size()));
      taken = sendMessage(message) == kResultOk;
    }
  } catch (...) {
    message->release();
    throw;
  }
  message->release();
  return taken;
}

void NorveController::pollTransport() {
  // A reset the processor did not take stays pending for the next tick.
  if (sendTransportPoll(transportResetPending_)) transportResetPending_ = false;
}

void NorveController::drainProcessorFeeds() { sendBareMessage("norve.diag.feedDrain"); }

void NorveController::sendResetCounters() { sendBareMessage("norve.diag.resetCounters"); }

void NorveController::tickCadence() {
  pollTransport();
  drainProcessorFeeds();
}

double NorveController::cadenceIntervalSeconds() const {
  double rate = subscriptionRate_ > 0.0 ? subscriptionRate_ : kMaxSubscriptionRate;
  if (rate < 1.0) rate = 1.0;
  if (rate > kMaxSubscriptionRate) rate = kMaxSubscriptionRate;
  return 1.0 / rate;
}

void NorveController::cadenceTick(void* controller) {
  // Runs from the clock's pump on the controller's own thread; nothing may
  // escape into the pump's caller.
  try {
    static_cast<NorveController*>(controller)->tickCadence();
  } catch (...) {
  }
}

void NorveController::startCadenceClock() {
  if (cadenceClock_ != nullptr) return;
  cadenceClock_ = norveStartCadenceClock(&NorveController::cadenceTick, this, kCadenceIntervalSeconds);
}

void NorveController::stopCadenceClock() {
  if (cadenceClock_ == nullptr) return;
  norveStopCadenceClock(cadenceClock_);
  cadenceClock_ = nullptr;
}

}  // namespace norve
