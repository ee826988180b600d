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
#include "runtime_health.h"
#include "pluginterfaces/gui/iplugview.h"
#include "pluginterfaces/vst/ivstmessage.h"
#include "state_document.h"
#include "web_view_editor.h"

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
// The processor writes every report to fit this intake.
constexpr uint32_t kMaxHealthReportBytes = kRuntimeHealthReportMaxBytes;
// Without a subscribed rate, an unchanged transport fact goes to the page
// at most this often (30 per second).
constexpr double kDefaultTransportIntervalMs = 1000.0 / 30.0;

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

void NorveController::handleViewMessage(const void* view, const char* data, size_t length) {
  const void* outer = messageView_;
  messageView_ = view;
  handleBridgeMessage(data, length);  // never throws
  messageView_ = outer;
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

  // The bank messages are the bank control's; what it does not take goes on.
  if (bankControl_.handleMessage(m)) return;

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

  // A page that subscribes to the transport sees the fact held so far at
  // once.
  if (transportFactHeld_ && bridgeSink_ && (subscribedFeeds_ & kDiagnosticFeedTransport) != 0) {
    sendTransportToPage(heldTransport_);
    lastTransportSendMs_ = lifecycleLog_.nowMs();
  }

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
  const std::string doc =
      writeStateJson(plain, -1, ccMapSet_ ? &ccMap_ : nullptr, SamplerAssetDiagnostic::kNone,
                     SamplerZoneProgram::kLegacySingleZone, nullptr, &bankControl_.pads(), nullptr);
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
  if (bankBridge_.applyPadOverrides(pads)) bankControl_.adoptRestoredPadOverrides(pads);
  bankControl_.sendBankState("restore", nullptr, nullptr);

  DiagnosticLifecycleEvent& event = recordLifecycle(DiagnosticLifecycleKind::kStateRestored);
  event.addNumber("stateBytes", static_cast<double>(length));
  event.addString("source", "ui");
  publishLastLifecycle();
}

// --- Controller to page ----------------------------------------------------

void NorveController::setBridgeSink(BridgeSink sink) {
  viewSinks_.clear();
  bridgeSink_ = std::move(sink);
}

void NorveController::addViewSink(const void* view, BridgeSink sink) {
  if (view == nullptr || !sink) return;
  bool replaced = false;
  for (auto& entry : viewSinks_) {
    if (entry.first == view) {
      entry.second = std::move(sink);
      replaced = true;
    }
  }
  if (!replaced) viewSinks_.emplace_back(view, std::move(sink));
  bridgeSink_ = [this](const std::string& text) { sendToViews(text, nullptr); };
}

void NorveController::sendToViews(const std::string& text, const void* exceptView) {
  // Each text goes to the senders as they stand when it is sent; a copy, so
  // that a page answering at once cannot change the list under the loop.
  std::vector<BridgeSink> senders;
  senders.reserve(viewSinks_.size());
  for (const auto& entry : viewSinks_)
    if (entry.first != exceptView) senders.push_back(entry.second);
  for (const BridgeSink& send : senders) send(text);
}

bool NorveController::removeViewSink(const void* view) {
  for (auto it = viewSinks_.begin(); it != viewSinks_.end(); ++it) {
    if (it->first != view) continue;
    viewSinks_.erase(it);
    if (viewSinks_.empty()) bridgeSink_ = {};
    return true;
  }
  return false;
}

void NorveController::sendToUi(const std::string& text) {
  if (bridgeSink_) bridgeSink_(text);
}

void NorveController::rememberPageEdit(int32_t paramId, double normalized) {
  echoParamId_ = paramId;
  echoValue_ = normalized;
  echoView_ = messageView_;
}

void NorveController::takePageEcho(uint32_t paramId, double normalized) {
  echoParamId_ = -1;
  // The page that made the change shows it already; a page of another view
  // of this controller would otherwise go on showing the old value.
  if (echoView_ != nullptr) sendParamChanged(paramId, normalized, echoView_);
  echoView_ = nullptr;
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
  appendDiagnosticHelloBlocks(text, DiagnosticTarget::kVst3, hostFacts_, presetState_);
  text += '}';
  if (bridgeSink_) bridgeSink_(text);
  helloSent_ = true;
}

void NorveController::sendParamChanged(uint32_t paramId, double normalized, const void* exceptView) {
  if (paramId >= NORVE_PARAM_COUNT || !bridgeSink_) return;
  const norve_param_desc& row = NORVE_PARAMS[paramId];
  std::string text = "{\"type\":\"norve.paramChanged\",\"path\":";
  jsonAppendQuoted(text, row.path);
  text += ",\"value\":";
  jsonAppendNumber(text, paramRowPlainValue(row, normalized));
  text += ",\"normalized\":";
  jsonAppendNumber(text, normalized);
  text += '}';
  if (exceptView != nullptr && !viewSinks_.empty()) {
    sendToViews(text, exceptView);
  } else {
    // No view's senders: the sink is one a diagnostics tool installed, not
    // the view's, so it hears of the change either way.
    bridgeSink_(text);
  }
}

void NorveController::publishLastLifecycle() {
  if (!bridgeSink_ || (subscribedFeeds_ & kDiagnosticFeedLifecycle) == 0 || lifecycleLog_.count() == 0) return;
  std::string text;
  const DiagnosticLifecycleEvent& newest = lifecycleLog_.at(lifecycleLog_.count() - 1);
  if (writeDiagnosticLifecycleJson(text, &newest, 1, 0)) bridgeSink_(text);
}

void NorveController::emitLifecycle(DiagnosticLifecycleKind kind, long long atFrame) {
  recordLifecycle(kind, atFrame);
  publishLastLifecycle();
}

void NorveController::replayLifecycle() {
  if (!bridgeSink_ || (subscribedFeeds_ & kDiagnosticFeedLifecycle) == 0) return;
  std::string text;
  if (writeDiagnosticLifecycleReplayJson(text, lifecycleLog_)) bridgeSink_(text);
}

// --- Editor events ---------------------------------------------------------

void NorveController::onEditorOpened() {
  recordLifecycle(DiagnosticLifecycleKind::kEditorOpened);
  publishLastLifecycle();
}

void NorveController::onEditorClosed() {
  recordLifecycle(DiagnosticLifecycleKind::kEditorClosed);
  publishLastLifecycle();
  // Another editor view still attached keeps its page's subscription.
  if (!viewSinks_.empty()) return;
  subscribedFeeds_ = 0;
  subscriptionRate_ = 0.0;
  helloSent_ = false;
}

void NorveController::onEditorError(const char* reason) {
  DiagnosticLifecycleEvent& event = recordLifecycle(DiagnosticLifecycleKind::kEditorError);
  event.addString("reason", reason != nullptr ? reason : "unknown");
  publishLastLifecycle();
}

IPlugView* PLUGIN_API NorveController::createView(FIDString name) {
  if (name == nullptr || std::strcmp(name, ViewType::kEditor) != 0) return nullptr;
  return createWebViewEditor(this, nullptr);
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
      // Any length; a message without the reply text answers nothing.
      if (jsonAttribute(message, data, size)) {
        const char* bytes = static_cast<const char*>(data);
        bankControl_.adoptRuntimeBankReply(bytes != nullptr ? std::string(bytes, size) : std::string());
      }
      return kResultOk;
    }
    if (std::strcmp(id, "norve.diag.lifecycle") == 0) {
      if (jsonAttribute(message, data, size)) adoptLifecycleName(static_cast<const char*>(data), size);
      return kResultOk;
    }
    if (std::strcmp(id, "norve.diag.transport") == 0) {
      TransportFact fact;
      if (jsonAttribute(message, data, size) && readTransportFactRecord(data, size, fact)) adoptTransportFact(fact);
      return kResultOk;
    }
    if (std::strcmp(id, "norve.diag.signal") == 0) {
      if (jsonAttribute(message, data, size)) adoptSignalMessage(static_cast<const char*>(data), size);
      return kResultOk;
    }
    if (std::strcmp(id, "norve.diag.hostFacts") == 0) {
      // A record of the wrong size, with more than eight buses or with a
      // text that runs past its field is not a host-facts record.
      HostFacts facts;
      if (jsonAttribute(message, data, size) && readHostFactsRecord(data, size, facts)) adoptHostFacts(facts);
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

// --- Host and transport facts ----------------------------------------------

namespace {

const char* processModeName(uint8_t mode) {
  switch (mode) {
    case HostFacts::kProcessOffline:
      return "offline";
    case HostFacts::kProcessPrefetch:
      return "prefetch";
    default:
      return "realtime";
  }
}

// The frame of a transport fact as a lifecycle event frame; a frame past
// what the log can hold is no frame.
long long eventFrame(uint64_t frame) {
  return frame > static_cast<uint64_t>(std::numeric_limits<long long>::max()) ? -1 : static_cast<long long>(frame);
}

}  // namespace

void NorveController::adoptHostFacts(const HostFacts& facts) {
  const HostFacts previous = hostFacts_;
  HostFacts current = facts;
  // The processor cannot know who the host is; the controller asked it.
  std::memcpy(current.hostName, previous.hostName, sizeof current.hostName);
  std::memcpy(current.hostVersion, previous.hostVersion, sizeof current.hostVersion);
  std::memcpy(current.hostPath, previous.hostPath, sizeof current.hostPath);
  current.validatorHost = previous.validatorHost;
  hostFacts_ = current;

  DiagnosticLifecycleKind kind;
  const char* kindName = diagnosticHostChangeKind(previous, current);
  if (kindName != nullptr && diagnosticLifecycleKindFromName(kindName, kind)) {
    DiagnosticLifecycleEvent& event = recordLifecycle(kind);
    switch (kind) {
      case DiagnosticLifecycleKind::kLatencyChanged:
        event.addNumber("latencySamples", current.latencySamples);
        event.addNumber("previous", previous.latencySamples);
        event.addBool("reported", true);
        break;
      case DiagnosticLifecycleKind::kSampleRateChanged:
        event.addNumber("sampleRate", current.sampleRate);
        event.addNumber("previous", previous.sampleRate);
        break;
      case DiagnosticLifecycleKind::kBlockSizeChanged:
        event.addNumber("maxBlockFrames", current.maxBlockFrames);
        event.addNumber("previous", previous.maxBlockFrames);
        break;
      case DiagnosticLifecycleKind::kBusLayoutChanged: {
        const uint32_t buses = current.busCount < HostFacts::kMaxBuses ? current.busCount : HostFacts::kMaxBuses;
        event.addNumber("buses", buses);
        char layout[sizeof current.buses[0].layout] = {};
        if (buses > 0) std::memcpy(layout, current.buses[0].layout, sizeof layout - 1);
        event.addString("layout", layout);
        break;
      }
      case DiagnosticLifecycleKind::kProcessModeChanged:
        event.addString("processMode", processModeName(current.processMode));
        break;
      case DiagnosticLifecycleKind::kBypassChanged:
        event.addBool("bypassed", current.bypassed != 0);
        break;
      default:
        break;
    }
    publishLastLifecycle();
  }

  // Host changes are for a page that has been introduced to the host.
  if (!helloSent_ || !bridgeSink_) return;
  std::string text;
  if (writeDiagnosticHostChangedJson(text, previous, current, hostChangeSequence_ + 1, 0.0)) {
    ++hostChangeSequence_;
    bridgeSink_(text);
  }
}

void NorveController::adoptTransportFact(const TransportFact& fact) {
  if (fact.hasTempo != 0) {
    if (transportFactHeld_ && heldTransport_.hasTempo != 0 && !(fact.tempo == lastTempo_)) {
      DiagnosticLifecycleEvent& event =
          recordLifecycle(DiagnosticLifecycleKind::kTempoChanged, eventFrame(fact.atFrame));
      event.addNumber("tempo", fact.tempo);
      event.addNumber("previous", lastTempo_);
      publishLastLifecycle();
    }
    lastTempo_ = fact.tempo;
  }
  if (fact.hasTimeSignature != 0) {
    if (transportFactHeld_ && heldTransport_.hasTimeSignature != 0 &&
        (fact.numerator != lastNumerator_ || fact.denominator != lastDenominator_)) {
      DiagnosticLifecycleEvent& event =
          recordLifecycle(DiagnosticLifecycleKind::kTimeSignatureChanged, eventFrame(fact.atFrame));
      event.addNumber("numerator", fact.numerator);
      event.addNumber("denominator", fact.denominator);
      event.addNumber("previousNumerator", lastNumerator_);
      event.addNumber("previousDenominator", lastDenominator_);
      publishLastLifecycle();
    }
    lastNumerator_ = fact.numerator;
    lastDenominator_ = fact.denominator;
  }

  const bool changed = !transportFactHeld_ || fact.differsFrom(heldTransport_);
  heldTransport_ = fact;
  transportFactHeld_ = true;

  if (!bridgeSink_ || (subscribedFeeds_ & kDiagnosticFeedTransport) == 0) return;
  const double now = lifecycleLog_.nowMs();
  if (!changed) {
    // Only a running transport moves on its own; a stopped one that did not
    // change has nothing new to show.
    if (fact.playing == 0) return;
    const double interval = subscriptionRate_ > 0.0 ? 1000.0 / subscriptionRate_ : kDefaultTransportIntervalMs;
    if (lastTransportSendMs_ >= 0.0 && now - lastTransportSendMs_ < interval) return;
  }
  lastTransportSendMs_ = now;
  sendTransportToPage(fact);
}

void NorveController::sendTransportToPage(const TransportFact& fact) {
  if (!bridgeSink_) return;
  std::string text;
  writeDiagnosticTransportJson(text, fact);
  bridgeSink_(text);
}

void NorveController::adoptSignalMessage(const char* /*data*/, size_t /*length*/) {}
void NorveController::bridgeHostTempo(const TransportFact& /*fact*/) {}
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
