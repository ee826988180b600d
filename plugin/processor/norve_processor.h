// The audio processor the host creates through the factory: one stereo input
// bus, one stereo output bus, 32-bit samples only. Every processing setup and
// every activation becomes a setup of the kernel host; each audio block runs
// through the kernel host on the host's audio thread; the reported latency is
// the sample-rate adapter's.
#pragma once

#include <string>

#include "audio_effect.h"
#include "cc_map.h"
#include "host_facts.h"
#include "kernel_engine.h"
#include "transport_facts.h"
#include "pluginterfaces/vst/ivstevents.h"

namespace norve {

// Turns `count` MIDI output entries into VST 3 output events: controller
// changes (0xBn) as legacy MIDI CC output, note-ons (0x9n, a zero velocity
// meaning note-off) and note-offs (0x8n); other statuses are skipped. Stops at
// the first event the list does not take. Null lists add nothing.
void appendMidiOutputEvents(const KernelMidiOutput* entries, int32_t count, Steinberg::Vst::IEventList* events);

class NorveProcessor : public Steinberg::Vst::AudioEffect {
 public:
  NorveProcessor();
  ~NorveProcessor() override;

  // Factory create function; the context is ignored.
  static Steinberg::FUnknown* createInstance(void* context);

  // IPluginBase
  Steinberg::tresult PLUGIN_API initialize(Steinberg::FUnknown* context) SMTG_OVERRIDE;

  // IComponent
  Steinberg::tresult PLUGIN_API setActive(Steinberg::TBool state) SMTG_OVERRIDE;

  // IAudioProcessor
  Steinberg::tresult PLUGIN_API setBusArrangements(Steinberg::Vst::SpeakerArrangement* inputs,
                                                   Steinberg::int32 numIns,
                                                   Steinberg::Vst::SpeakerArrangement* outputs,
                                                   Steinberg::int32 numOuts) SMTG_OVERRIDE;
  Steinberg::tresult PLUGIN_API canProcessSampleSize(Steinberg::int32 symbolicSampleSize) SMTG_OVERRIDE;
  Steinberg::uint32 PLUGIN_API getLatencySamples() SMTG_OVERRIDE;
  Steinberg::tresult PLUGIN_API setupProcessing(Steinberg::Vst::ProcessSetup& setup) SMTG_OVERRIDE;
  Steinberg::tresult PLUGIN_API process(Steinberg::Vst::ProcessData& data) SMTG_OVERRIDE;

  // IComponent: the component state is the state document.
  Steinberg::tresult PLUGIN_API getState(Steinberg::IBStream* state) SMTG_OVERRIDE;
  Steinberg::tresult PLUGIN_API setState(Steinberg::IBStream* state) SMTG_OVERRIDE;

  // IConnectionPoint: the processor's side of the message catalogue.
  Steinberg::tresult PLUGIN_API notify(Steinberg::Vst::IMessage* message) SMTG_OVERRIDE;

  // Adds the kernel host's MIDI output list to the host's output events. A
  // sampler product fills that list; this one never does.
  void drainMidiOutputEvents(Steinberg::Vst::IEventList* events);

 private:
  void refreshHostFacts();
  // Fills the processing part of a host-facts record from the stored setup
  // and the buses.
  void captureHostFacts(HostFacts& facts) const;
  // Sends a message with the payload in its binary "json" attribute; nothing
  // when no message can be allocated (no peer connected).
  void sendJsonMessage(const char* id, const std::string& payload);
  void sendRuntimeDiagnostics(bool failed);
  void queueParameterChanges(Steinberg::Vst::IParameterChanges* changes);
  void queueNoteEvents(Steinberg::Vst::IEventList* events);

  // The runtime bank in use (set only when the kernel host accepts one, which
  // this product's kernel host never does) and the last preset id the
  // controller reported.
  std::string runtimeBankSource;
  std::string runtimeBankLocator;
  std::string runtimeBankSha256;
  std::string runtimeBankInstrument;
  std::string presetId;

  KernelEngine engine;

  // The MIDI CC map last received or restored; written into the state only
  // once set.
  CcMap ccMap;
  bool ccMapSet = false;

  // The last host facts sent to the controller.
  HostFacts hostFacts;
  // Kept for a transport feed; nothing in this product fills or reads them.
  DiagnosticTransportRing transportRing;
  TransportFact lastTransport;
};

}  // namespace norve
