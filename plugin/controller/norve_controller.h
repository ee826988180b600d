// The plug-in's VST 3 edit controller: the nine parameters, the root unit
// with the "Factory Presets" program list and its one program, the factory
// preset, the processor's state read into the controller, the controller's
// own small state document, the CC map answered through MIDI mapping and sent
// to the processor, and the controller's end of the editor bridge.
//
// Everything runs on the host's main thread. The controller shares no memory
// with the processor: what it tells the processor goes as a message.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bank_control.h"
#include "bridge_host.h"
#include "bridge_message.h"
#include "cc_map.h"
#include "hello_blocks.h"
#include "host_facts.h"
#include "lifecycle_log.h"
#include "pad_overrides.h"
#include "param_table.h"
#include "pluginterfaces/vst/ivstmidicontrollers.h"
#include "public.sdk/source/vst/vsteditcontroller.h"
#include "transport_facts.h"

namespace norve {

class NorveController : public Steinberg::Vst::EditControllerEx1,
                        public Steinberg::Vst::IMidiMapping,
                        public BridgeHost {
 public:
  // The program list "Factory Presets"; also the id of its program-change
  // parameter.
  static constexpr Steinberg::Vst::ProgramListID kFactoryProgramListId = 0x3F010001;

  // Host kinds, from the host application's name; the values are those of
  // the host facts' validator host.
  enum HostKind : uint8_t {
    kHostOther = 0,
    kHostPluginval = 1,
    kHostClapValidator = 2,
    kHostAuval = 3,
    kHostValidator = 4,
    kHostNorve = 5,
  };

  // The bank control's host: the page's sink, the parameters, the lifecycle
  // log and the messages to the processor, all of the owning controller.
  class BankBridge : public BankControlHost {
   public:
    explicit BankBridge(NorveController* owner) : owner_(owner) {}
    void sendBankJson(const std::string& text) override;
    void editParam(uint32_t id, double value) override;
    double readParam(uint32_t id) const override;
    void requestRuntimeBank(const std::string& source, const std::string& locator, const std::string& sha256,
                            const std::string& instrument) override;
    bool applyPadOverrides(const SamplerPadOverrides& pads) override;
    bool pickFolder(std::string& path, std::string& error) override;
    void notePresetSelected(const std::string& id, const std::string& name) override;

   private:
    NorveController* owner_;
  };

  // The factory's create function: a new controller, handed out as its
  // IEditController with one reference for the caller. The context is unused.
  static Steinberg::FUnknown* createInstance(void* context);

  NorveController();
  // With the clock the lifecycle log and the transport throttle read (a
  // test's own clock).
  explicit NorveController(MonotonicClockFn clock);
  ~NorveController() override;

  // IPluginBase
  Steinberg::tresult PLUGIN_API initialize(Steinberg::FUnknown* context) override;
  Steinberg::tresult PLUGIN_API terminate() override;

  // IConnectionPoint
  Steinberg::tresult PLUGIN_API notify(Steinberg::Vst::IMessage* message) override;

  // IEditController
  Steinberg::tresult PLUGIN_API setComponentState(Steinberg::IBStream* state) override;
  Steinberg::tresult PLUGIN_API setState(Steinberg::IBStream* state) override;
  Steinberg::tresult PLUGIN_API getState(Steinberg::IBStream* state) override;
  Steinberg::tresult PLUGIN_API setParamNormalized(Steinberg::Vst::ParamID tag,
                                                   Steinberg::Vst::ParamValue value) override;
  Steinberg::IPlugView* PLUGIN_API createView(Steinberg::FIDString name) override;
  Steinberg::tresult PLUGIN_API getParameterInfo(Steinberg::int32 paramIndex,
                                                 Steinberg::Vst::ParameterInfo& info) override;
  Steinberg::tresult PLUGIN_API getParamStringByValue(Steinberg::Vst::ParamID tag,
                                                      Steinberg::Vst::ParamValue valueNormalized,
                                                      Steinberg::Vst::String128 string) override;
  Steinberg::tresult PLUGIN_API getParamValueByString(Steinberg::Vst::ParamID tag, Steinberg::Vst::TChar* string,
                                                      Steinberg::Vst::ParamValue& valueNormalized) override;

  // IUnitInfo
  Steinberg::tresult PLUGIN_API getUnitInfo(Steinberg::int32 unitIndex,
                                            Steinberg::Vst::UnitInfo& info) override;

  // IMidiMapping: the parameter the CC map binds to this controller number
  // on this channel (host channels count from 0), on event bus 0 only.
  Steinberg::tresult PLUGIN_API getMidiControllerAssignment(Steinberg::int32 busIndex,
                                                            Steinberg::int16 channel,
                                                            Steinberg::Vst::CtrlNumber midiControllerNumber,
                                                            Steinberg::Vst::ParamID& id) override;

  // BridgeHost
  void handleBridgeMessage(const char* data, size_t length) override;
  void handleViewMessage(const void* view, const char* data, size_t length) override;
  void setBridgeSink(BridgeSink sink) override;
  void addViewSink(const void* view, BridgeSink sink) override;
  bool removeViewSink(const void* view) override;
  void onEditorOpened() override;
  void onEditorClosed() override;
  void onEditorError(const char* reason) override;

  // Reads the host's name from the context's IHostApplication into the host
  // facts and derives the host kind (the facts' validator host); nothing
  // changes without a context, interface or name.
  void captureHostIdentity(Steinberg::FUnknown* context);
  // Program 0 ("Default"): every parameter to 0.5 as host edits. Any other
  // index does nothing.
  void applyFactoryPreset(uint32_t index);
  // Whether a parameter moved away from the last applied preset.
  bool presetDirty();
  void refreshPresetState();
  // Takes the map whole, asks the host to re-read the MIDI mapping, tells
  // the processor and (when asked and a page is attached) the page.
  void adoptCcMap(const CcMap& map, bool tellPage);
  void sendCcMapToProcessor();
  // Bank side: "norve.diag.presetLoaded" with a preset id, and the bank
  // control's state to the page.
  void sendPresetLoadedToProcessor(const std::string& id);
  void sendBankState(const char* reason, const char* errorCode, const char* requestedId);

  // Editor side.
  // Answers "norve.ready": identity, parameter values, factory presets, CC
  // map, last health report.
  void sendHello();
  // "norve.paramChanged" to every page; with `exceptView`, to every
  // attached view's page but that one.
  void sendParamChanged(uint32_t paramId, double normalized, const void* exceptView = nullptr);
  void sendToUi(const std::string& text);
  void publishLastLifecycle();
  // The lifecycle log for code that drives the controller: record an event
  // (frame -1 without one), record and publish it, or send the whole log to
  // a page subscribed to the lifecycle feed.
  DiagnosticLifecycleEvent& recordLifecycle(DiagnosticLifecycleKind kind);
  DiagnosticLifecycleEvent& recordLifecycle(DiagnosticLifecycleKind kind, long long atFrame);
  void emitLifecycle(DiagnosticLifecycleKind kind, long long atFrame = -1);
  void replayLifecycle();
  // The page has just set this parameter to this value; the change it
  // causes is not echoed back to the page (and, for a view's page, goes to
  // the other views' pages).
  void rememberPageEdit(int32_t paramId, double normalized);
  // The change that matches the echo marker: the marker is spent, and the
  // pages of the views other than the one that made it hear of the change.
  void takePageEcho(uint32_t paramId, double normalized);
  // Whether this change is the one the echo marker holds.
  bool isPageEcho(uint32_t paramId, double normalized) const {
    return echoParamId_ >= 0 && static_cast<uint32_t>(echoParamId_) == paramId && echoValue_ == normalized;
  }

  // The processor's host facts, with the host identity the controller
  // captured itself: one lifecycle event for the first field that changed,
  // and "norve.hostChanged" to a page that has said "norve.ready".
  void adoptHostFacts(const HostFacts& facts);
  // A transport fact from the processor: tempo and time-signature events,
  // the held fact, and "norve.transport" to a page subscribed to the
  // transport feed (a fact that changed at once; an unchanged one only
  // while playing, at most at the subscribed rate).
  void adoptTransportFact(const TransportFact& fact);

  // Diagnostics this product receives or could act on but does nothing with.
  void adoptSignalMessage(const char* data, size_t length);
  void bridgeHostTempo(const TransportFact& fact);
  void handleStimulus(const DiagnosticStimulusFact& stimulus, const char* kind);
  void sendStimulusToProcessor(const DiagnosticStimulusFact& stimulus);
  void sendDiagnosticReport();
  bool applyPresetStimulus(const DiagnosticStimulusFact& stimulus);

  // The cadence: a clock started in initialize and stopped in terminate
  // whose every tick polls the processor's transport view and drains its
  // feeds. The clock's ticks run on the thread that called initialize (see
  // cadence_clock.h).
  void startCadenceClock();
  void stopCadenceClock();
  void tickCadence();
  // "norve.diag.transportPoll" with "reset" 1 while a reset is pending (the
  // flag is cleared once the processor took the message) and 0 otherwise.
  void pollTransport();
  void drainProcessorFeeds();
  void sendResetCounters();
  // 1 / the page's rate (30 when it asked for none), kept within 1/30..1 s.
  double cadenceIntervalSeconds() const;

  // What the controller holds, for its callers and tests.
  const char* hostName() const { return hostFacts_.hostName; }
  uint8_t hostKind() const { return hostFacts_.validatorHost; }
  const HostFacts& hostFacts() const { return hostFacts_; }
  uint32_t hostChangeSequence() const { return hostChangeSequence_; }
  bool transportFactHeld() const { return transportFactHeld_; }
  const TransportFact& heldTransportFact() const { return heldTransport_; }
  const CcMap& ccMap() const { return ccMap_; }
  bool ccMapSet() const { return ccMapSet_; }
  const PresetStateFacts& presetState() const { return presetState_; }
  const DiagnosticLifecycleLog& lifecycleLog() const { return lifecycleLog_; }
  const SamplerPadOverrides& rememberedPadOverrides() const { return bankControl_.pads(); }
  const BankControl& bankControl() const { return bankControl_; }
  BankControlHost& bankBridge() { return bankBridge_; }
  bool helloSent() const { return helloSent_; }
  uint32_t subscribedFeeds() const { return subscribedFeeds_; }
  double subscriptionRate() const { return subscriptionRate_; }
  bool transportResetPending() const { return transportResetPending_; }
  const std::string& lastHealthReport() const { return lastHealthReport_; }
  bool cadenceClockRunning() const { return cadenceClock_ != nullptr; }
  void* cadenceClockHandle() const { return cadenceClock_; }

  // Host kind of a host application name (first match of a fixed table).
  static uint8_t hostKindForName(const char* name);

  OBJ_METHODS(NorveController, EditControllerEx1)
  Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** obj) override;
  REFCOUNT_METHODS(EditControllerEx1)

 private:
  // The text to the senders of the attached views, all but `exceptView`.
  void sendToViews(const std::string& text, const void* exceptView);
  // The transport fact to the page as "norve.transport" (a sink installed).
  void sendTransportToPage(const TransportFact& fact);
  // The dispatch of one parsed page message; `length` is the text's size.
  void dispatchBridgeMessage(const BridgeMessage& message, size_t length);
  void subscribeDiagnostics(const BridgeMessage& message);
  void setParamFromPage(const BridgeMessage& message);
  void sendStateToPage();
  void restoreStateFromPage(const StateChunk& chunk, size_t length);
  void adoptRuntimeHealthReport(const char* data, size_t length);
  void adoptLifecycleName(const char* data, size_t length);
  // Sends the poll; true when the processor took it.
  bool sendTransportPoll(bool reset);
  // Sends a message without attributes.
  void sendBareMessage(const char* id);
  // The processor's copy of the pad overrides: "norve.padOverrides". True
  // when the processor took it.
  bool sendPadOverridesToProcessor(const SamplerPadOverrides& pads);
  static void cadenceTick(void* controller);
  // Replaces the remembered pad overrides after a restore and reports the
  // bank state to the page.
  void adoptRestoredPads(const SamplerPadOverrides& pads);

  BankBridge bankBridge_{this};
  BankControl bankControl_{&bankBridge_};

  BridgeSink bridgeSink_;
  // The senders of the attached editor views, oldest first; while there is
  // one, bridgeSink_ hands every text to each of them.
  std::vector<std::pair<const void*, BridgeSink>> viewSinks_;
  int32_t echoParamId_ = -1;
  double echoValue_ = -1.0;
  // The view whose page set the echo marker; null for a page without a view
  // (a sink installed with setBridgeSink).
  const void* echoView_ = nullptr;
  // The view whose page message is being handled, null outside one.
  const void* messageView_ = nullptr;

  CcMap ccMap_;
  bool ccMapSet_ = false;

  std::string lastHealthReport_;

  // What the processor reported of the host and its processing setup, with
  // the host's name and kind as the controller captured them.
  HostFacts hostFacts_;
  uint32_t hostChangeSequence_ = 0;

  bool helloSent_ = false;
  PresetStateFacts presetState_;
  double presetSnapshot_[NORVE_PARAM_COUNT] = {};
  bool presetSnapshotValid_ = false;

  uint32_t subscribedFeeds_ = 0;
  double subscriptionRate_ = 0.0;

  // The transport view: the last fact the processor reported, when the page
  // was last sent one (lifecycle-clock ms; negative = never), and the last
  // tempo and time signature seen, for their change events.
  TransportFact heldTransport_;
  bool transportFactHeld_ = false;
  bool transportResetPending_ = false;
  double lastTransportSendMs_ = -1.0;
  double lastTempo_ = 0.0;
  int32_t lastNumerator_ = 0;
  int32_t lastDenominator_ = 0;

  DiagnosticLifecycleLog lifecycleLog_;

  void* cadenceClock_ = nullptr;
};

}  // namespace norve
