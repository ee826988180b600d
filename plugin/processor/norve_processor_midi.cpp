// The processor's MIDI output road: entries a sampler product's kernel host
// collects on the audio thread become the host's output events. This
// product's kernel host never adds entries, so nothing calls it here.
#include "norve_processor.h"

namespace norve {

using namespace Steinberg;
using namespace Steinberg::Vst;

void appendMidiOutputEvents(const KernelMidiOutput* entries, int32_t count, IEventList* events) {
  if (entries == nullptr || events == nullptr) return;
  for (int32_t i = 0; i < count; ++i) {
    const KernelMidiOutput& m = entries[i];
    Event e{};
    e.busIndex = m.bus;
    e.sampleOffset = m.sampleOffset;
    e.ppqPosition = 0;
    e.flags = Event::kIsLive;
    const uint8_t kind = m.status & 0xF0u;
    const int16 channel = static_cast<int16>(m.status & 0x0Fu);
    if (kind == 0xB0) {
      e.type = Event::kLegacyMIDICCOutEvent;
      e.midiCCOut.controlNumber = m.data1;
      e.midiCCOut.channel = static_cast<int8>(channel);
      e.midiCCOut.value = static_cast<int8>(m.data2);
      e.midiCCOut.value2 = 0;
    } else if (kind == 0x90 && m.data2 > 0) {
      e.type = Event::kNoteOnEvent;
      e.noteOn.channel = channel;
      e.noteOn.pitch = m.data1;
      e.noteOn.tuning = 0.0f;
      e.noteOn.velocity = static_cast<float>(m.data2) / 127.0f;
      e.noteOn.length = 0;
      e.noteOn.noteId = -1;
    } else if (kind == 0x90 || kind == 0x80) {
      // A note-on of velocity 0 is a note-off without release velocity.
      e.type = Event::kNoteOffEvent;
      e.noteOff.channel = channel;
      e.noteOff.pitch = m.data1;
      e.noteOff.velocity = kind == 0x80 ? static_cast<float>(m.data2) / 127.0f : 0.0f;
      e.noteOff.noteId = -1;
      e.noteOff.tuning = 0.0f;
    } else {
      continue;
    }
    if (events->addEvent(e) != kResultOk) return;
  }
}

void NorveProcessor::drainMidiOutputEvents(IEventList* events) {
  appendMidiOutputEvents(engine.midiOutputEvents(), engine.midiOutputEventCount(), events);
}

}  // namespace norve
