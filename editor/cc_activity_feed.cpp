#include "cc_activity_feed.h"

#include <chrono>

#include "json_write.h"

namespace norve {

namespace {

// Whether at least the minimum interval lies between last and now. A
// difference that does not fit in 64 bits is far beyond it either way round.
bool intervalPassed(int64_t now, int64_t last) {
  int64_t elapsed = 0;
  if (__builtin_sub_overflow(now, last, &elapsed)) return now > last;
  return elapsed >= CcActivityFeed::kMinIntervalMs;
}

}  // namespace

int64_t CcActivityFeed::nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void CcActivityFeed::record(int32_t cc, int32_t channel, int32_t value) {
  if (cc < 0 || cc > 127) return;
  const uint32_t slot = kPendingBit | ((static_cast<uint32_t>(channel) & 0xFFu) << 8) |
                        (static_cast<uint32_t>(value) & 0x7Fu);
  // The whole record is this one word, so a plain store of it is enough; the
  // consumer takes it with an exchange.
  slots_[cc].store(slot, std::memory_order_relaxed);
  pending_.store(1, std::memory_order_release);
}

uint32_t CcActivityFeed::drain(int64_t now, CcActivityRecord* out, uint32_t maxOut) {
  if (out == nullptr || maxOut == 0) return 0;
  uint32_t written = 0;
  bool left = false;
  for (uint32_t cc = 0; cc < 128; ++cc) {
    if ((slots_[cc].load(std::memory_order_relaxed) & kPendingBit) == 0) continue;
    if (written >= maxOut || !intervalPassed(now, lastEmitMs_[cc])) {
      left = true;
      continue;
    }
    const uint32_t slot = slots_[cc].exchange(0, std::memory_order_acquire);
    if ((slot & kPendingBit) == 0) continue;
    out[written].cc = static_cast<uint8_t>(cc);
    out[written].channel = static_cast<uint8_t>((slot >> 8) & 0xFFu);
    out[written].value = static_cast<uint8_t>(slot & 0x7Fu);
    lastEmitMs_[cc] = now;
    ++written;
  }
  pending_.store(left ? 1 : 0, std::memory_order_release);
  if (!left) {
    // A record that landed after its slot was passed over would otherwise
    // wait unseen behind a lowered flag.
    for (const auto& s : slots_) {
      if ((s.load(std::memory_order_acquire) & kPendingBit) != 0) {
        pending_.store(1, std::memory_order_release);
        break;
      }
    }
  }
  return written;
}

void writeMidiCcJson(std::string& s, const CcActivityRecord& record) {
  s += "{\"type\":\"norve.midiCc\",\"cc\":";
  jsonAppendNumber(s, record.cc);
  s += ",\"channel\":";
  jsonAppendNumber(s, record.channel);
  s += ",\"value\":";
  jsonAppendNumber(s, record.value);
  s += '}';
}

}  // namespace norve
