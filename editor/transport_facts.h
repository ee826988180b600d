// A snapshot of the host's transport (playing, recording, looping, tempo,
// time signature, musical positions, loop points, sample rate, project time)
// with flags saying which parts the host reported.
//
// Facts are meant to travel from the audio thread through a single-producer
// ring in the processor to the controller as the record's memory image
// ("norve.diag.transport"), and from there to a subscribed editor page as
// "norve.transport". The record is plain data of a fixed layout, pinned
// below, so that its bytes can cross as they are.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

namespace norve {

struct TransportFact {
  enum : uint8_t { kSourceNone = 0, kSourceHost = 1, kSourceInternal = 2 };

  uint64_t atFrame = 0;  // sample frame the fact refers to
  uint8_t source = kSourceNone;
  uint8_t playing = 0;
  uint8_t recording = 0;
  uint8_t looping = 0;
  uint8_t hasTempo = 0;
  uint8_t hasTimeSignature = 0;
  uint8_t hasPosition = 0;
  uint8_t hasLoop = 0;  // the loop points are reported
  uint8_t canSetTempo = 0;
  uint8_t padding[7] = {};
  double tempo = 120.0;  // beats per minute
  int32_t numerator = 4;
  int32_t denominator = 4;
  double ppqPosition = 0.0;  // quarter notes
  double barPositionPpq = 0.0;
  double loopStartPpq = 0.0;
  double loopEndPpq = 0.0;
  double sampleRate = 0.0;  // Hz
  int64_t projectTimeSamples = 0;

  // True when the source, any of the eight flags from playing to can set
  // tempo, the tempo, the time signature, the loop points or the sample rate
  // differ (exactly: a NaN differs from everything). The frame and the
  // positions move with every block and are not compared.
  bool differsFrom(const TransportFact& other) const noexcept;
};

static_assert(std::is_trivially_copyable_v<TransportFact> && std::is_standard_layout_v<TransportFact>);
static_assert(sizeof(TransportFact) == 88);
static_assert(offsetof(TransportFact, source) == 8 && offsetof(TransportFact, playing) == 9 &&
              offsetof(TransportFact, recording) == 10 && offsetof(TransportFact, looping) == 11 &&
              offsetof(TransportFact, hasTempo) == 12 && offsetof(TransportFact, hasTimeSignature) == 13 &&
              offsetof(TransportFact, hasPosition) == 14 && offsetof(TransportFact, hasLoop) == 15 &&
              offsetof(TransportFact, canSetTempo) == 16 && offsetof(TransportFact, tempo) == 24 &&
              offsetof(TransportFact, numerator) == 32 && offsetof(TransportFact, denominator) == 36 &&
              offsetof(TransportFact, ppqPosition) == 40 && offsetof(TransportFact, barPositionPpq) == 48 &&
              offsetof(TransportFact, loopStartPpq) == 56 && offsetof(TransportFact, loopEndPpq) == 64 &&
              offsetof(TransportFact, sampleRate) == 72 && offsetof(TransportFact, projectTimeSamples) == 80);

// The size of the raw "norve.diag.transport" payload.
constexpr size_t kTransportFactRecordBytes = sizeof(TransportFact);

// Reads a raw record received as a message payload: exactly
// kTransportFactRecordBytes bytes, or false with `out` left as it was.
bool readTransportFactRecord(const void* data, size_t size, TransportFact& out) noexcept;

// Hands transport facts from the audio thread (the one producer) to the main
// thread (the one consumer) without locks. The consumer only ever wants the
// newest fact; when it falls 32 facts behind, the producer drops the oldest.
//
// A consumer that is held up in the middle of a copy (the main thread can be
// descheduled for longer than 31 audio blocks) could see its slot rewritten
// under it. Slots are therefore kept as atomic words, and a copy that may
// have overlapped a rewrite is thrown away and taken again, so a drained
// fact is always one that was pushed, never a mixture of two.
class DiagnosticTransportRing {
 public:
  static constexpr uint32_t kSlots = 32;

  // Every slot holds the default fact; nothing unread, nothing dropped.
  DiagnosticTransportRing() noexcept;
  DiagnosticTransportRing(const DiagnosticTransportRing&) = delete;
  DiagnosticTransportRing& operator=(const DiagnosticTransportRing&) = delete;

  // Producer; wait-free, allocates nothing. A full ring drops its oldest
  // fact and counts it.
  void push(const TransportFact& fact) noexcept;

  // Consumer: copies the newest unread fact into `out`, skips the older
  // unread ones and answers true; answers false (leaving `out` alone) when
  // nothing is unread.
  bool drainLatest(TransportFact& out) noexcept;

  // Facts dropped because the ring was full.
  uint32_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

 private:
  static constexpr size_t kWords = sizeof(TransportFact) / sizeof(uint64_t);
  static_assert(kWords * sizeof(uint64_t) == sizeof(TransportFact));
  struct Slot {
    std::atomic<uint64_t> words[kWords];
  };

  Slot slots_[kSlots];
  std::atomic<uint32_t> write_{0};
  std::atomic<uint32_t> read_{0};
  std::atomic<uint32_t> dropped_{0};
};

// Appends the "norve.transport" message for `fact`.
void writeDiagnosticTransportJson(std::string& out, const TransportFact& fact);

}  // namespace norve
