// A mailbox of recent MIDI controller activity for the editor page: one
// producer records every controller message it sees, one consumer drains
// them at its own pace into "norve.midiCc" messages.
//
// Each controller number has one slot that holds only its latest channel and
// value, so a burst of messages for one controller costs the consumer one
// record. The consumer also holds each controller back for 33 ms after it
// last reported it, so a twisting knob reaches the page at about 30 updates
// a second; a held-back slot stays pending for a later drain.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace norve {

struct CcActivityRecord {
  uint8_t cc = 0;
  uint8_t channel = 0;
  uint8_t value = 0;
};

class CcActivityFeed {
 public:
  static constexpr int64_t kMinIntervalMs = 33;

  // The steady clock in whole milliseconds, the time drain expects.
  static int64_t nowMs();

  // Producer. Replaces the slot of cc (0..127; others are ignored) with the
  // channel's low 8 bits and the value's low 7 bits, marked pending.
  void record(int32_t cc, int32_t channel, int32_t value);

  // Consumer. Takes pending slots from controller 0 up into out, at most
  // maxOut of them, skipping controllers reported less than 33 ms before
  // `now`; answers how many records were written.
  uint32_t drain(int64_t now, CcActivityRecord* out, uint32_t maxOut);

  // Whether any slot may still be waiting for a drain.
  bool hasPending() const { return pending_.load(std::memory_order_acquire) != 0; }

 private:
  static constexpr uint32_t kPendingBit = 1u << 16;

  std::atomic<uint32_t> slots_[128] = {};
  std::atomic<uint8_t> pending_{0};
  int64_t lastEmitMs_[128] = {};
};

// Appends {"type":"norve.midiCc","cc":N,"channel":N,"value":N}.
void writeMidiCcJson(std::string& s, const CcActivityRecord& record);

}  // namespace norve
