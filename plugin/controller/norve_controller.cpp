/*
 * Answers the host's calls on a VST 3 edit controller: setup, parameters, saved state, MIDI CC
 * assignment and a one-entry factory program list. initialize builds the parameters, unit and
 * program list that later calls index, then starts the cadence clock, which terminate and the
 * destructor stop. Incoming values and state are stored here first and then passed on, as messages
 * to the processor, text to the bridge sink, edits or restart requests to the host, and lifecycle
 * events in the log. Those events are recorded, filled in and then published, in that order.
 */
#include "norve_controller.h"

#include <cmath>
#include <cstring>
#include <new>

#include "host_text.h"
#include "norve_parameter.h"
#include "pluginterfaces/base/ibstream.h"
#include "pluginterfaces/vst/ivsthostapplication.h"
#include "pluginterfaces/vst/ivstmessage.h"
#include "state_document.h"

namespace norve {

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

// Reads the whole stream in 4096-byte pieces; a short, empty or failed read
// ends the text.
std::string readWholeStream(IBStream* stream) {
  std::string text;
  char buffer[4096];
  for (;;) {
    int32 got = 0;
    const tresult r = stream->read(buffer, static_cast<int32>(sizeof buffer), &got);
    if (r != kResultOk || got < 1) break;
    // A stream that reports more than was asked for would otherwise make append read past the
    // buffer.
    if (got > static_cast<int32>(sizeof buffer)) got = static_cast<int32>(sizeof buffer);
    text.append(buffer, static_cast<size_t>(got));
    // 5000 bytes arrive as 4096 and 904 and end here; exactly 8192 need a third read that brings
    // nothing.
    if (got < static_cast<int32>(sizeof buffer)) break;
  }
  return text;
}

double clamp01(double v) { return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v); }

// The answer for an exception caught at the host boundary (called inside a
// catch block): nothing is ever thrown into the host.
tresult refusalForException() noexcept {
  // The bare throw raises the current exception again so the handlers below can sort it by type;
  // with none being handled it would end the process.
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  } catch (...) {
    return kInternalError;
  }
}

}  // namespace

FUnknown* NorveController::createInstance(void* /*context*/) {
  // Storage starts zeroed, so that nothing the constructor leaves alone holds
  // stray bytes.
  void* storage = ::operator new(sizeof(NorveController));
  std::memset(storage, 0, sizeof(NorveController));
  NorveController* controller;
  try {
    controller = new (storage) NorveController();
  } catch (...) {
    ::operator delete(storage);
    // Placement new does not free storage it was handed, so the block above has to give it back
    // before the exception goes on.
    throw;
  }
  // The class reaches FUnknown through several interfaces, so the cast names the one path to use.
  return static_cast<IEditController*>(controller);
}

NorveController::NorveController() = default;

NorveController::NorveController(MonotonicClockFn clock) : lifecycleLog_(clock) {}

NorveController::~NorveController() {
  // A host that releases the controller without terminating it must not
  // leave a clock behind that would tick into freed memory.
  stopCadenceClock();
}

// The casts matter: each interface has its own subobject, and the host must get the address of the
// one it asked for. The reference added here is the caller's to release.
tresult PLUGIN_API NorveController::queryInterface(const TUID iid, void** obj) {
  if (obj == nullptr) return kInvalidArgument;
  if (FUnknownPrivate::iidEqual(iid, IMidiMapping::iid)) {
    addRef();
    *obj = static_cast<IMidiMapping*>(this);
    return kResultOk;
  }
  if (FUnknownPrivate::iidEqual(iid, IUnitInfo::iid)) {
    addRef();
    *obj = static_cast<IUnitInfo*>(this);
    return kResultOk;
  }
  return EditControllerEx1::queryInterface(iid, obj);
}

// Plain case-sensitive substring search, hence two spellings in most rows. A name such as
// "clap-validator" also contains "validator", so moving the generic row up would change its
// answer.
uint8_t NorveController::hostKindForName(const char* name) {
  if (name == nullptr) return kHostOther;
  struct Rule {
    const char* a;
    const char* b;
    uint8_t kind;
  };
  // Searched in this order; the first hit decides ("auval" before the
  // generic "validator", "clap_validator" before it too).
  static const Rule kRules[] = {
      {"pluginval", "Pluginval", kHostPluginval},
      {"auval", nullptr, kHostAuval},
      {"clap-validator", "clap_validator", kHostClapValidator},
      {"Validator", "validator", kHostValidator},
      {"Norve", "norve", kHostNorve},
  };
  for (const Rule& rule : kRules) {
    if (std::strstr(name, rule.a) != nullptr) return rule.kind;
    if (rule.b != nullptr && std::strstr(name, rule.b) != nullptr) return rule.kind;
  }
  return kHostOther;
}

// Leaves hostFacts_ as it was when there is no context, no IHostApplication or no name.
void NorveController::captureHostIdentity(FUnknown* context) {
  if (context == nullptr) return;
  IHostApplication* app = nullptr;
  if (context->queryInterface(IHostApplication::iid, reinterpret_cast<void**>(&app)) != kResultOk ||
      app == nullptr)
    return;
  String128 name = {};
  if (app->getName(name) == kResultOk) {
    name[127] = 0;  // a host that fills the whole buffer still ends here
    // The text is built in a zeroed local and copied whole, so the bytes after its NUL are zero in
    // hostFacts_ as well.
    char text[sizeof hostFacts_.hostName] = {};
    utf16ToUtf8(name, text, sizeof text);
    std::memcpy(hostFacts_.hostName, text, sizeof hostFacts_.hostName);
    hostFacts_.validatorHost = hostKindForName(hostFacts_.hostName);
  }
  // Balances the reference that queryInterface added.
  app->release();
}

// The host-facing operations that allocate (texts, state, parameter objects)
// catch whatever escapes them and answer with a result instead.
tresult PLUGIN_API NorveController::initialize(FUnknown* context) try {
  // The base class goes first; if it refuses, nothing is added and no clock starts.
  const tresult base = EditControllerEx1::initialize(context);
  if (base != kResultOk) return base;

  captureHostIdentity(context);

  // Other methods use the loop index itself as the parameter ID, so entry i of NORVE_PARAMS must
  // carry ID i.
  for (uint32_t i = 0; i < NORVE_PARAM_COUNT; ++i) parameters.addParameter(new NorveParameter(NORVE_PARAMS[i]));

  String128 text = {};
  utf8ToUtf16("Root", text, 128);
  // The root unit names the program list by ID; the list added below must use the same one for the
  // host to link them.
  addUnit(new Unit(text, kRootUnitId, kNoParentUnitId, kFactoryProgramListId));

  utf8ToUtf16("Factory Presets", text, 128);
  auto* list = new ProgramList(text, kFactoryProgramListId, kRootUnitId);
  utf8ToUtf16("Default", text, 128);
  list->addProgram(text);
  addProgramList(list);

  // Choosing a program is the user's act, not something to automate.
  Parameter* programChange = list->getParameter();
  // This parameter carries the list's ID, by which setParamNormalized recognises a program choice.
  programChange->getInfo().flags &= ~ParameterInfo::kCanAutomate;
  parameters.addParameter(programChange);

  refreshPresetState();

  recordLifecycle(DiagnosticLifecycleKind::kCreated);
  publishLastLifecycle();

  startCadenceClock();
  return base;
} catch (...) {
  return refusalForException();
}

// The event goes out while the controller is still whole, and the clock stops before the base
// class drops the parameters, so no tick can find them half gone.
tresult PLUGIN_API NorveController::terminate() {
  recordLifecycle(DiagnosticLifecycleKind::kDestroyed);
  publishLastLifecycle();
  stopCadenceClock();
  return EditControllerEx1::terminate();
}

// After initialize the valid indices run from 0 to NORVE_PARAM_COUNT inclusive, the last being the
// program-change parameter.
tresult PLUGIN_API NorveController::getParameterInfo(int32 paramIndex, ParameterInfo& info) {
  // The SDK's container indexes with a checked access that throws; a host
  // asking past the end gets a plain refusal instead.
  if (paramIndex < 0 || paramIndex >= parameters.getParameterCount()) return kResultFalse;
  return EditControllerEx1::getParameterInfo(paramIndex, info);
}

// The SDK's program-change parameter reads and writes the host's text
// without looking for null; a host that passes none is refused here.
tresult PLUGIN_API NorveController::getParamStringByValue(ParamID tag, ParamValue valueNormalized,
                                                          String128 string) {
  if (string == nullptr) return kInvalidArgument;
  return EditControllerEx1::getParamStringByValue(tag, valueNormalized, string);
}

tresult PLUGIN_API NorveController::getParamValueByString(ParamID tag, TChar* string, ParamValue& valueNormalized) {
  if (string == nullptr) return kInvalidArgument;
  return EditControllerEx1::getParamValueByString(tag, string, valueNormalized);
}

// initialize adds a single unit, so index 0 passes and others are refused before the base class
// looks them up.
tresult PLUGIN_API NorveController::getUnitInfo(int32 unitIndex, UnitInfo& info) {
  if (unitIndex < 0 || unitIndex >= static_cast<int32>(units.size())) return kResultFalse;
  return EditControllerEx1::getUnitInfo(unitIndex, info);
}

// Brings the controller in line with the processor's saved state. The text is read and parsed in
// full before anything changes, so a document that fails to parse leaves parameters, CC map and
// pads as they were.
tresult PLUGIN_API NorveController::setComponentState(IBStream* state) try {
  if (state == nullptr) return kResultFalse;
  const std::string text = readWholeStream(state);
  StateChunk chunk;
  if (!parseStateJson(text.data(), text.size(), chunk)) return kResultFalse;

  presetState_.lastStateBytes = static_cast<int64_t>(text.size());

  for (uint32_t i = 0; i < NORVE_PARAM_COUNT; ++i) {
    // A parameter missing from the document keeps its present value.
    if (!chunk.paramPresent[i]) continue;
    const double value = clamp01(chunk.params[i]);
    // Calls the base setter and not the override, which would run the echo check and the sending
    // below a second time.
    if (EditController::setParamNormalized(i, value) != kResultTrue) continue;
    if (isPageEcho(i, value)) {
      takePageEcho(i, value);
    } else {
      sendParamChanged(i, value);
    }
  }

  // A document without a CC map leaves the current one in place, while one without pad overrides
  // replaces them with an empty set.
  if (chunk.ccMapPresent) adoptCcMap(chunk.ccMap, true);

  adoptRestoredPads(chunk.padOverridesPresent ? chunk.padOverrides : SamplerPadOverrides{});

  DiagnosticLifecycleEvent& event = recordLifecycle(DiagnosticLifecycleKind::kStateRestored);
  // The returned reference is to the event just logged; fields added after publishLastLifecycle
  // would miss the published copy.
  event.addNumber("stateBytes", static_cast<double>(text.size()));
  event.addString("source", "component");
  publishLastLifecycle();
  return kResultOk;
} catch (...) {
  return refusalForException();
}

// Writes the two parts that setState takes back, each left out when there is nothing to save. With
// neither the document is {}, and the comma appears only when both are present.
tresult PLUGIN_API NorveController::getState(IBStream* state) try {
  if (state == nullptr) return kResultFalse;
  std::string doc = "{";
  if (ccMapSet_) {
    doc += "\"ccMap\":";
    writeCcMapJson(doc, ccMap_);
  }
  if (!bankControl_.pads().empty()) {
    if (ccMapSet_) doc += ',';
    doc += "\"sampler\":{\"v\":1,\"pads\":";
    writeSamplerPadOverridesJson(doc, bankControl_.pads());
    doc += '}';
  }
  doc += '}';
  int32 written = 0;
  return state->write(doc.data(), static_cast<int32>(doc.size()), &written);
} catch (...) {
  return refusalForException();
}

tresult PLUGIN_API NorveController::setState(IBStream* state) try {
  if (state == nullptr) return kResultFalse;
  const std::string text = readWholeStream(state);
  // An empty stream counts as nothing saved: it succeeds and changes nothing, not even the pads.
  if (text.empty()) return kResultOk;
  // The whole state document is accepted here; only its CC map and pad
  // overrides belong to the controller.
  StateChunk chunk;
  if (!parseStateJson(text.data(), text.size(), chunk)) return kResultFalse;
  if (chunk.ccMapPresent) adoptCcMap(chunk.ccMap, true);
  adoptRestoredPads(chunk.padOverridesPresent ? chunk.padOverrides : SamplerPadOverrides{});
  return kResultOk;
} catch (...) {
  return refusalForException();
}

// Stores the value through the base class first; if that refuses the tag, nothing is passed on.
// After that one of three paths runs: a program choice, a value that isPageEcho recognises, which
// is taken and not sent again, or a plain change to send.
tresult PLUGIN_API NorveController::setParamNormalized(ParamID tag, ParamValue value) try {
  // A value that is not a number has no place in 0..1 (clamping lets a NaN
  // through); infinities are refused alike rather than pinned to an end.
  if (!std::isfinite(value)) return kInvalidArgument;
  const tresult r = EditController::setParamNormalized(tag, value);
  if (r != kResultOk) return r;
  if (tag == kFactoryProgramListId) {
    // The list holds one program, so every value of its parameter selects it.
    applyFactoryPreset(0);
    // The program has just moved many parameters at once, so the host is asked to read the values
    // again.
    if (componentHandler != nullptr) componentHandler->restartComponent(kParamValuesChanged);
  } else if (isPageEcho(tag, value)) {
    takePageEcho(tag, value);
  } else {
    sendParamChanged(tag, value);
  }
  return r;
} catch (...) {
  return refusalForException();
}

// Index 0 is the one program there is. Its event and message go out before the parameter values
// change.
void NorveController::applyFactoryPreset(uint32_t index) {
  if (index != 0) return;
  copyFactText(presetState_.currentId, "default");
  copyFactText(presetState_.currentName, "Default");
  // The same 0.5 that the loop at the end gives each parameter, so that presetDirty compares
  // against the preset just applied.
  for (double& v : presetSnapshot_) v = 0.5;
  presetSnapshotValid_ = true;

  DiagnosticLifecycleEvent& event = recordLifecycle(DiagnosticLifecycleKind::kPresetLoaded);
  event.addString("id", "default");
  event.addString("name", "Default");
  event.addNumber("index", 0.0);
  event.addString("origin", "factory");
  publishLastLifecycle();

  // The processor forgets any bank preset it was told about.
  if (IMessage* message = allocateMessage()) {
    message->setMessageID("norve.diag.presetLoaded");
    if (IAttributeList* attributes = message->getAttributes()) {
      static const char kNothing[1] = {0};
      // The zero length is what marks the payload as empty; the pointer is still a real one, not
      // null.
      attributes->setBinary("json", kNothing, 0);
    }
    sendMessage(message);
    // allocateMessage hands over a reference, which is dropped here whether or not there were
    // attributes to fill.
    message->release();
  }

  for (uint32_t i = 0; i < NORVE_PARAM_COUNT; ++i) {
    // The host expects performEdit between beginEdit and endEdit, so each parameter gets its own
    // complete gesture. The base setter is used so that the override does not send the value as
    // well.
    beginEdit(i);
    EditController::setParamNormalized(i, 0.5);
    sendParamChanged(i, 0.5);
    performEdit(i, 0.5);
    endEdit(i);
  }
}

// Reports false until a preset has been applied, as there is no snapshot to compare with. The
// comparison is exact: 0.5 against 0.500001 counts as changed, and so does a NaN.
bool NorveController::presetDirty() {
  if (!presetSnapshotValid_) return false;
  for (uint32_t i = 0; i < NORVE_PARAM_COUNT; ++i) {
    if (!(getParamNormalized(i) == presetSnapshot_[i])) return true;
  }
  return false;
}

void NorveController::refreshPresetState() {
  presetState_.factoryCount = 1;
  presetState_.dirty = presetDirty() ? 1 : 0;
  presetState_.userPresetsSupported = 0;
  // Reset first, so that without a compiled bank no facts from an earlier call remain.
  presetState_.bank = BankFacts{};
  if (compiledBankCount() != 0) describeCompiledBank(0, presetState_.bank);
}

// The map is stored before the host is told, because the host may answer restartComponent by
// calling getMidiControllerAssignment at once and must find the new bindings. ccMapSet_ also makes
// getState write the map from now on.
void NorveController::adoptCcMap(const CcMap& map, bool tellPage) {
  ccMap_ = map;
  ccMapSet_ = true;
  if (componentHandler != nullptr) componentHandler->restartComponent(kMidiCCAssignmentChanged);
  sendCcMapToProcessor();
  DiagnosticLifecycleEvent& event = recordLifecycle(DiagnosticLifecycleKind::kCcMapChanged);
  event.addNumber("bindings", static_cast<double>(ccMap_.count));
  publishLastLifecycle();
  // The bridge gets the text only if the caller asks for it and a sink is set.
  if (tellPage && bridgeSink_) {
    std::string text;
    writeCcMapChangedJson(text, ccMap_);
    bridgeSink_(text);
  }
}

void NorveController::sendCcMapToProcessor() {
  IMessage* message = allocateMessage();
  if (message == nullptr) return;
  message->setMessageID("norve.ccMap");
  if (IAttributeList* attributes = message->getAttributes()) {
    std::string text;
    writeCcMapJson(text, ccMap_);
    // Binary attributes carry their length and no terminator, so the size must be the text's own.
    attributes->setBinary("json", text.data(), static_cast<uint32>(text.size()));
    sendMessage(message);
  }
  message->release();
}

// The first enabled binding that fits wins, so the order of the table decides between duplicates.
// id is written only on success.
tresult PLUGIN_API NorveController::getMidiControllerAssignment(int32 busIndex, int16 channel,
                                                               CtrlNumber midiControllerNumber, ParamID& id) {
  // VST 3 numbers aftertouch and pitch bend from 128 up; they are refused here along with other
  // buses.
  if (busIndex != 0 || midiControllerNumber < 0 || midiControllerNumber > 127) return kResultFalse;
  // Caps the stored count so that the loop cannot run past the bindings array.
  const uint32_t count = ccMap_.count < kCcMapCapacity ? ccMap_.count : kCcMapCapacity;
  for (uint32_t i = 0; i < count; ++i) {
    const CcBinding& b = ccMap_.bindings[i];
    if (b.enabled == 0 || b.cc != midiControllerNumber) continue;
    // Bindings count channels from 1, with 0 for any channel, while the host counts from 0: host
    // channel 9 matches a binding for 10 or 0.
    if (b.channel != 0 && static_cast<int32>(b.channel) != static_cast<int32>(channel) + 1) continue;
    // A binding to a parameter that does not exist is passed over, and a later one may still
    // match.
    if (b.paramIndex >= NORVE_PARAM_COUNT) continue;
    id = b.paramIndex;
    return kResultOk;
  }
  return kResultFalse;
}

// The pads are replaced before the bank state is sent, so that what goes out describes the
// restored set.
void NorveController::adoptRestoredPads(const SamplerPadOverrides& pads) {
  bankControl_.adoptRestoredPadOverrides(pads);
  bankControl_.sendBankState("restore", nullptr, nullptr);
}

// For events not tied to a frame: -1 goes where the other overload passes atFrame.
DiagnosticLifecycleEvent& NorveController::recordLifecycle(DiagnosticLifecycleKind kind) {
  return lifecycleLog_.record(kind, -1);
}

DiagnosticLifecycleEvent& NorveController::recordLifecycle(DiagnosticLifecycleKind kind, long long atFrame) {
  return lifecycleLog_.record(kind, atFrame);
}

}  // namespace norve
