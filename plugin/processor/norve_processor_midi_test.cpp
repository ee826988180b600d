// The MIDI output road: each kind of entry becomes its VST 3 event, and the
// road stops where the host's list stops taking events.
#include <gtest/gtest.h>

#include <vector>

#include "norve_processor.h"

namespace {

using namespace Steinberg;
using namespace Steinberg::Vst;
using norve::KernelMidiOutput;

// An output event list that takes `room` events and refuses the rest.
class OutputEvents : public IEventList {
 public:
  explicit OutputEvents(size_t room = 64) : room_(room) {}
  virtual ~OutputEvents() = default;

  int32 PLUGIN_API getEventCount() override { return static_cast<int32>(taken.size()); }
  tresult PLUGIN_API getEvent(int32 index, Event& e) override {
    if (index < 0 || index >= getEventCount()) return kResultFalse;
    e = taken[static_cast<size_t>(index)];
    return kResultOk;
  }
  tresult PLUGIN_API addEvent(Event& e) override {
    ++offered;
    if (taken.size() >= room_) return kResultFalse;
    taken.push_back(e);
    return kResultOk;
  }
  tresult PLUGIN_API queryInterface(const TUID, void** obj) override {
    *obj = nullptr;
    return kNoInterface;
  }
  uint32 PLUGIN_API addRef() override { return 1; }
  uint32 PLUGIN_API release() override { return 1; }

  std::vector<Event> taken;
  int offered = 0;

 private:
  size_t room_;
};

TEST(MidiOutput, EachStatusBecomesItsEvent) {
  const KernelMidiOutput entries[] = {
      {5, 0xB3, 7, 100, 1},   // controller 7 on channel 3
      {6, 0x92, 60, 127, 0},  // note-on, full velocity
      {7, 0x92, 61, 0, 0},    // note-on of velocity 0: a note-off
      {8, 0x81, 62, 64, 2},   // note-off with release velocity
      {9, 0xE0, 1, 2, 0},     // pitch bend: not carried
  };
  OutputEvents out;
  norve::appendMidiOutputEvents(entries, 5, &out);
  ASSERT_EQ(out.taken.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(out.taken[i].sampleOffset, entries[i].sampleOffset);
    EXPECT_EQ(out.taken[i].busIndex, entries[i].bus);
    EXPECT_EQ(out.taken[i].ppqPosition, 0.0);
    EXPECT_EQ(out.taken[i].flags, Event::kIsLive);
  }

  const Event& cc = out.taken[0];
  ASSERT_EQ(cc.type, Event::kLegacyMIDICCOutEvent);
  EXPECT_EQ(cc.midiCCOut.controlNumber, 7);
  EXPECT_EQ(cc.midiCCOut.channel, 3);
  EXPECT_EQ(cc.midiCCOut.value, 100);

  const Event& on = out.taken[1];
  ASSERT_EQ(on.type, Event::kNoteOnEvent);
  EXPECT_EQ(on.noteOn.channel, 2);
  EXPECT_EQ(on.noteOn.pitch, 60);
  EXPECT_EQ(on.noteOn.velocity, 1.0f);
  EXPECT_EQ(on.noteOn.tuning, 0.0f);
  EXPECT_EQ(on.noteOn.length, 0);
  EXPECT_EQ(on.noteOn.noteId, -1);

  const Event& zeroOn = out.taken[2];
  ASSERT_EQ(zeroOn.type, Event::kNoteOffEvent);
  EXPECT_EQ(zeroOn.noteOff.channel, 2);
  EXPECT_EQ(zeroOn.noteOff.pitch, 61);
  EXPECT_EQ(zeroOn.noteOff.velocity, 0.0f);
  EXPECT_EQ(zeroOn.noteOff.noteId, -1);

  const Event& off = out.taken[3];
  ASSERT_EQ(off.type, Event::kNoteOffEvent);
  EXPECT_EQ(off.noteOff.channel, 1);
  EXPECT_EQ(off.noteOff.pitch, 62);
  EXPECT_FLOAT_EQ(off.noteOff.velocity, 64.0f / 127.0f);
  EXPECT_EQ(off.noteOff.noteId, -1);
}

TEST(MidiOutput, StopsAtTheFirstRefusedEventAndIgnoresNullLists) {
  const KernelMidiOutput entries[] = {{0, 0x90, 60, 1, 0}, {1, 0x90, 61, 1, 0}, {2, 0x90, 62, 1, 0}};
  OutputEvents full(1);
  norve::appendMidiOutputEvents(entries, 3, &full);
  EXPECT_EQ(full.taken.size(), 1u);
  EXPECT_EQ(full.offered, 2);  // the refusal ends the road; the third is never offered

  OutputEvents out;
  norve::appendMidiOutputEvents(nullptr, 3, &out);
  norve::appendMidiOutputEvents(entries, 0, &out);
  norve::appendMidiOutputEvents(entries, 3, nullptr);
  EXPECT_EQ(out.offered, 0);
}

}  // namespace
