#include "transport_facts.h"

#include <cmath>
#include <cstring>

#include "json_write.h"

namespace norve {

namespace {

const char* sourceName(uint8_t source) noexcept {
  switch (source) {
    case TransportFact::kSourceHost:
      return "host";
    case TransportFact::kSourceInternal:
      return "internal";
    default:
      return "none";
  }
}

void appendBool(std::string& out, uint8_t flag) { out += flag != 0 ? "true" : "false"; }

}  // namespace

bool TransportFact::differsFrom(const TransportFact& other) const noexcept {
  // Written as "not equal" so that a NaN on either side counts as a change.
  return source != other.source || playing != other.playing || recording != other.recording ||
         looping != other.looping || hasTempo != other.hasTempo || hasTimeSignature != other.hasTimeSignature ||
         hasPosition != other.hasPosition || hasLoop != other.hasLoop || canSetTempo != other.canSetTempo ||
         !(tempo == other.tempo) || numerator != other.numerator || denominator != other.denominator ||
         !(loopStartPpq == other.loopStartPpq) || !(loopEndPpq == other.loopEndPpq) ||
         !(sampleRate == other.sampleRate);
}

bool readTransportFactRecord(const void* data, size_t size, TransportFact& out) noexcept {
  if (data == nullptr || size != kTransportFactRecordBytes) return false;
  std::memcpy(static_cast<void*>(&out), data, sizeof out);
  return true;
}

DiagnosticTransportRing::DiagnosticTransportRing() noexcept {
  const TransportFact fact;
  uint64_t words[kWords];
  std::memcpy(words, &fact, sizeof words);
  for (Slot& slot : slots_) {
    for (size_t i = 0; i < kWords; ++i) slot.words[i].store(words[i], std::memory_order_relaxed);
  }
}

void DiagnosticTransportRing::push(const TransportFact& fact) noexcept {
  const uint32_t w = write_.load(std::memory_order_relaxed);
  const uint32_t r = read_.load(std::memory_order_acquire);
  if (w - r >= kSlots) {
    // Full: the consumer has not looked for 32 facts. Give up the oldest so
    // that the newest is always there to be taken. When the consumer drains
    // at this very moment its read index wins: room was made, nothing is
    // dropped, and its index is not pushed back (which would hand it the
    // fact it has just taken a second time).
    uint32_t expected = r;
    if (read_.compare_exchange_strong(expected, r + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  uint64_t words[kWords];
  std::memcpy(words, &fact, sizeof words);
  // Each word is released, so a consumer that reads any of them also sees
  // the write index this push started from (stored before it).
  Slot& slot = slots_[w % kSlots];
  for (size_t i = 0; i < kWords; ++i) slot.words[i].store(words[i], std::memory_order_release);
  write_.store(w + 1, std::memory_order_release);
}

bool DiagnosticTransportRing::drainLatest(TransportFact& out) noexcept {
  // The newest fact sits in slot w - 1, which the push numbered w + 31
  // rewrites; that push starts from a write index of w + 31. A copy after
  // which the index is still below that is whole. The producer cannot lap
  // the consumer on every try, so a few tries always suffice in practice;
  // should they not, nothing is taken and the next drain tries again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const uint32_t w = write_.load(std::memory_order_acquire);
    if (w == read_.load(std::memory_order_acquire)) return false;
    const Slot& slot = slots_[(w - 1) % kSlots];
    uint64_t words[kWords];
    for (size_t i = 0; i < kWords; ++i) words[i] = slot.words[i].load(std::memory_order_acquire);
    if (write_.load(std::memory_order_acquire) - w >= kSlots - 1) continue;
    std::memcpy(static_cast<void*>(&out), words, sizeof words);
    read_.store(w, std::memory_order_release);
    return true;
  }
  return false;
}

void writeDiagnosticTransportJson(std::string& out, const TransportFact& fact) {
  const bool loopKnown = fact.hasLoop == 1;
  out += "{\"type\":\"norve.transport\",\"frame\":{\"atFrame\":";
  jsonAppendNumber(out, static_cast<double>(fact.atFrame));
  out += ",\"source\":";
  jsonAppendQuoted(out, sourceName(fact.source));
  out += ",\"state\":{\"playing\":";
  appendBool(out, fact.playing);
  out += ",\"recording\":";
  appendBool(out, fact.recording);
  out += ",\"looping\":";
  appendBool(out, fact.looping);
  out += ",\"tempo\":";
  jsonAppendNumber(out, fact.tempo);  // null when not finite, like every number below
  out += ",\"timeSignature\":{\"numerator\":";
  jsonAppendNumber(out, fact.numerator);
  out += ",\"denominator\":";
  jsonAppendNumber(out, fact.denominator);
  out += "},\"ppqPosition\":";
  jsonAppendNumber(out, fact.ppqPosition);
  out += ",\"barPositionPpq\":";
  jsonAppendNumber(out, fact.barPositionPpq);
  out += ",\"loopStartPpq\":";
  if (loopKnown) {
    jsonAppendNumber(out, fact.loopStartPpq);
  } else {
    out += "null";
  }
  out += ",\"loopEndPpq\":";
  if (loopKnown) {
    jsonAppendNumber(out, fact.loopEndPpq);
  } else {
    out += "null";
  }
  out += ",\"sampleRate\":";
  if (fact.sampleRate > 0 && std::isfinite(fact.sampleRate)) {
    jsonAppendNumber(out, fact.sampleRate);
  } else {
    out += "null";
  }
  out += ",\"projectTimeSamples\":";
  jsonAppendNumber(out, static_cast<double>(fact.projectTimeSamples));
  out += "},\"capabilities\":{\"tempo\":";
  appendBool(out, fact.hasTempo);
  out += ",\"timeSignature\":";
  appendBool(out, fact.hasTimeSignature);
  out += ",\"position\":";
  appendBool(out, fact.hasPosition);
  out += ",\"loop\":";
  appendBool(out, fact.hasLoop);
  out += ",\"canSetTempo\":";
  appendBool(out, fact.canSetTempo);
  out += "}}}";
}

}  // namespace norve
