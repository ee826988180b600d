/*
 * Carries the host's calls into the kernel engine and the results back. initialize creates the
 * buses, setupProcessing and setActive set the engine up, and process queues parameter points and
 * notes before it runs a block, so that the engine has them when it renders. An accepted setup,
 * activation change or arrangement ends in refreshHostFacts, which records the current
 * configuration and sends it to the connected peer. A failed engine setup sends runtime
 * diagnostics instead.
 */
#include "norve_processor.h"

#include <cstring>
#include <new>
#include <string>

#include "pluginterfaces/base/ustring.h"
#include "pluginterfaces/vst/ivstevents.h"
#include "pluginterfaces/vst/ivstparameterchanges.h"
#include "plimb_ids.h"
#include "plugin_identity.h"
#include "pluginterfaces/vst/ivstmessage.h"
#include "runtime_health.h"

namespace norve {

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

// Set by a static initialiser when the module loads, so it is in place before
// any processor can exist.
const FUID kControllerUid(PLIMB_CONTROLLER_CID);

// Silence flags have one bit per channel; bit 63 is never used.
constexpr int32 kMaxSilenceChannels = 63;

}  // namespace

NorveProcessor::NorveProcessor() { setControllerClass(kControllerUid); }

NorveProcessor::~NorveProcessor() = default;

FUnknown* NorveProcessor::createInstance(void* /*context*/) {
  // FUnknown is reached through several base classes, so a direct conversion would be ambiguous;
  // going through IAudioProcessor picks one path. The new object's first reference passes to the
  // caller.
  return static_cast<IAudioProcessor*>(new NorveProcessor());
}

tresult PLUGIN_API NorveProcessor::initialize(FUnknown* context) {
  tresult result = Component::initialize(context);
  if (result != kResultOk) return result;
  // Bus objects are allocated here; an allocation failure must come back as
  // a result, never as an exception into the host.
  try {
    addAudioInput(STR16("Stereo In"), SpeakerArr::kStereo);
    addAudioOutput(STR16("Stereo Out"), SpeakerArr::kStereo);
    for (int32 i = 0; i < KernelEngine::eventOutputCount(); ++i) {
      addEventOutput(STR16("Event Out"), 1);
    }
  } catch (const std::bad_alloc&) {
    // Buses added before the failure are dropped, so a failed call leaves no partial set behind.
    removeAllBusses();
    return kOutOfMemory;
  }
  return kResultOk;
}

tresult PLUGIN_API NorveProcessor::setBusArrangements(SpeakerArrangement* inputs, int32 numIns,
                                                      SpeakerArrangement* outputs, int32 numOuts) {
  // The base class would accept empty lists and other layouts, so the exact one-in, one-out stereo
  // form is checked first. Mono in with stereo out, for example, is refused and both buses keep
  // the arrangement they had.
  if (inputs == nullptr || outputs == nullptr || numIns != 1 || numOuts != 1 ||
      inputs[0] != SpeakerArr::kStereo || outputs[0] != SpeakerArr::kStereo) {
    return kResultFalse;
  }
  tresult result = AudioEffect::setBusArrangements(inputs, numIns, outputs, numOuts);
  if (result != kResultOk) return result;
  refreshHostFacts();
  return kResultOk;
}

tresult PLUGIN_API NorveProcessor::canProcessSampleSize(int32 symbolicSampleSize) {
  return symbolicSampleSize == kSample32 ? kResultTrue : kResultFalse;
}

uint32 PLUGIN_API NorveProcessor::getLatencySamples() { return engine.latencySamples(); }

tresult PLUGIN_API NorveProcessor::setupProcessing(ProcessSetup& setup) {
  tresult result = AudioEffect::setupProcessing(setup);
  if (result != kResultOk) return result;
  // The base class has already stored the setup here, so after an engine failure processSetup
  // holds the new values and a later setActive tries the engine with them again.
  if (!engine.setup(setup.sampleRate, setup.maxSamplesPerBlock)) {
    sendRuntimeDiagnostics(true);
    return kResultFalse;
  }
  refreshHostFacts();
  return kResultOk;
}

tresult PLUGIN_API NorveProcessor::setActive(TBool state) {
  // Activation sets the engine up from the stored setup before the base class is told, so a
  // failure returns without reaching Component::setActive. Deactivation skips the engine setup and
  // only refreshes the facts.
  if (state) {
    if (!engine.setup(processSetup.sampleRate, processSetup.maxSamplesPerBlock)) {
      sendRuntimeDiagnostics(true);
      return kResultFalse;
    }
  }
  tresult result = Component::setActive(state);
  if (result != kResultOk) return result;
  refreshHostFacts();
  return kResultOk;
}

void NorveProcessor::queueParameterChanges(IParameterChanges* changes) {
  if (changes == nullptr) return;
  const int32 queues = changes->getParameterCount();
  for (int32 q = 0; q < queues; ++q) {
    IParamValueQueue* queue = changes->getParameterData(q);
    if (queue == nullptr) continue;
    const int32 points = queue->getPointCount();
    if (points < 1) continue;
    const ParamID id = queue->getParameterId();
    // ParamID is unsigned, so this one comparison keeps the id within 0 to NORVE_PARAM_COUNT - 1.
    if (id >= NORVE_PARAM_COUNT) continue;
    for (int32 p = 0; p < points; ++p) {
      int32 offset = 0;
      ParamValue value = 0.0;
      if (queue->getPoint(p, offset, value) != kResultOk) continue;
      // A full event queue drops the point; nothing to report per point.
      engine.pushParamNormalized(id, value, offset);
    }
  }
}

void NorveProcessor::queueNoteEvents(IEventList* events) {
  if (events == nullptr) return;
  const int32 count = events->getEventCount();
  for (int32 i = 0; i < count; ++i) {
    Event e{};
    if (events->getEvent(i, e) != kResultOk) continue;
    // A negative bus index counts as bus 0; the cast alone would turn -1 into 4294967295.
    const uint32 route =
        KernelEngine::eventRouteForInput(e.busIndex < 0 ? 0u : static_cast<uint32>(e.busIndex));
    if (e.type == Event::kNoteOffEvent) {
      engine.pushNoteOff(e.noteOff.pitch, e.sampleOffset, route,
                         static_cast<uint32>(e.noteOff.channel));
    } else if (e.type == Event::kNoteOnEvent) {
      // A note-on with velocity 0 means note-off in MIDI, so it takes the note-off path and the
      // engine never gets a zero-velocity note-on from here.
      if (e.noteOn.velocity > 0.0f) {
        engine.pushNoteOn(e.noteOn.pitch, e.noteOn.velocity, e.sampleOffset, route,
                          static_cast<uint32>(e.noteOn.channel));
      } else {
        engine.pushNoteOff(e.noteOn.pitch, e.sampleOffset, route,
                           static_cast<uint32>(e.noteOn.channel));
      }
    }
  }
}

tresult PLUGIN_API NorveProcessor::process(ProcessData& data) {
  if (data.symbolicSampleSize != kSample32) return kResultFalse;

  queueParameterChanges(data.inputParameterChanges);
  queueNoteEvents(data.inputEvents);

  if (data.numSamples <= 0) {
    // Stores the queued values in the kernel host without calling the
    // kernel; queueing the same changes again lets the kernel receive them at
    // their offsets in the next block that has frames.
    engine.processBlock(nullptr, 0, nullptr, 0, 0);
    queueParameterChanges(data.inputParameterChanges);
    return kResultOk;
  }

  // A missing output ends the call, while a missing input is allowed and reaches the engine as a
  // null pointer with 0 channels.
  if (data.numOutputs < 1 || data.outputs == nullptr) return kResultFalse;
  const float* const* inputs = nullptr;
  int32 inputCount = 0;
  if (data.numInputs >= 1 && data.inputs != nullptr) {
    inputs = data.inputs[0].channelBuffers32;
    inputCount = data.inputs[0].numChannels;
  }
  AudioBusBuffers& out = data.outputs[0];
  if (out.channelBuffers32 == nullptr || out.numChannels < 1) return kResultFalse;

  engine.processBlock(inputs, inputCount, out.channelBuffers32, out.numChannels, data.numSamples);

  // The flags are rebuilt from the samples just rendered, also when the block failed. A channel
  // counts as silent only if every sample is zero, and a null channel pointer counts as silent
  // too. With two channels, both silent gives 3 and only the second silent gives 2.
  out.silenceFlags = 0;
  // The cap keeps the highest shift below at 62, within the width of uint64. Channels past it are
  // left unflagged.
  const int32 flagged = out.numChannels < kMaxSilenceChannels ? out.numChannels : kMaxSilenceChannels;
  for (int32 c = 0; c < flagged; ++c) {
    const float* channel = out.channelBuffers32[c];
    bool silent = true;
    if (channel != nullptr) {
      for (int32 i = 0; i < data.numSamples; ++i) {
        if (channel[i] != 0.0f) {
          silent = false;
          break;
        }
      }
    }
    if (silent) out.silenceFlags |= uint64(1) << c;
  }

  return engine.lastBlockDidFail() ? kResultFalse : kResultOk;
}

void NorveProcessor::captureHostFacts(HostFacts& facts) const {
  facts.sampleRate = processSetup.sampleRate;
  facts.maxBlockFrames = processSetup.maxSamplesPerBlock;
  // Offline and prefetch are matched by name; any other mode is recorded as realtime.
  facts.processMode = processSetup.processMode == kOffline    ? HostFacts::kProcessOffline
                      : processSetup.processMode == kPrefetch ? HostFacts::kProcessPrefetch
                                                              : HostFacts::kProcessRealtime;
  facts.sampleSize = processSetup.symbolicSampleSize == kSample64 ? 64 : 32;
  facts.latencySamples = static_cast<int32_t>(engine.latencySamples());
  facts.tailKind = HostFacts::kTailUnreported;
  facts.tailSamples = 0;
  facts.internalSampleRate = 0.0;
  facts.busCount = 0;
  auto addBuses = [&facts](const BusList& list, bool input) {
    for (size_t i = 0; i < list.size(); ++i) {
      auto* bus = FCast<AudioBus>(list.at(i).get());
      if (bus == nullptr) continue;
      const SpeakerArrangement arr = bus->getArrangement();
      // A layout other than stereo or mono is passed as null, so only its channel count describes
      // it.
      const char* layout = arr == SpeakerArr::kStereo ? "stereo" : (arr == SpeakerArr::kMono ? "mono" : nullptr);
      // The number is the bus's place in its own list, so both directions start at 0: the stereo
      // pair made in initialize becomes "in0" and "out0".
      const std::string id = (input ? "in" : "out") + std::to_string(i);
      facts.addBus(id.c_str(), input, SpeakerArr::getChannelCount(arr), bus->isActive() != 0, layout);
    }
  };
  addBuses(audioInputs, true);
  addBuses(audioOutputs, false);
}

void NorveProcessor::refreshHostFacts() {
  // The processor never learns the host's identity itself: it keeps what the
  // record held.
  HostFacts facts;
  // captureHostFacts fills only the processing part, so the host's name, version and validator
  // flag are carried into the fresh record first. Without these copies the assignment to hostFacts
  // below would lose them.
  std::memcpy(facts.hostName, hostFacts.hostName, sizeof facts.hostName);
  std::memcpy(facts.hostVersion, hostFacts.hostVersion, sizeof facts.hostVersion);
  facts.validatorHost = hostFacts.validatorHost;
  captureHostFacts(facts);
  hostFacts = facts;
  IMessage* message = allocateMessage();
  if (message == nullptr) return;
  message->setMessageID("norve.diag.hostFacts");
  if (IAttributeList* attrs = message->getAttributes()) {
    // The payload is the raw bytes of the struct, not JSON text, despite the attribute's name. The
    // receiver must read it with the same HostFacts layout, so a change to that struct has to
    // reach both sides together.
    attrs->setBinary("json", &hostFacts, static_cast<uint32>(sizeof(HostFacts)));
  }
  sendMessage(message);
  // allocateMessage gives the caller a reference of its own, which has to be released after
  // sending or the message leaks.
  message->release();
}

void NorveProcessor::sendRuntimeDiagnostics(bool failed) {
  // Draining comes before the copy is taken, so that what the drain collects is part of the
  // report. The failed argument is true when an engine setup was refused, and false when the state
  // or bank code sends a report.
  engine.drainRuntimeDiagnostics();
  const norve_runtime_diagnostic_ring log = engine.runtimeDiagnostics();
  sendJsonMessage("norve.runtimeDiagnostics",
                  writeRuntimeHealthJson(log, kBundleIdentifier, kPluginVersion, engine.hostSampleRate(),
                                         engine.maxBlockSize(), failed));
}

}  // namespace norve
