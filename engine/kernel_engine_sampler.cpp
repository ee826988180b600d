// The sampler side of the kernel host. The kernel host carries the interface
// of a sampler product: runtime banks, pad overrides for an audio-side reader,
// velocity resolution and a MIDI output list. This product's tape kernel has
// no sampler, so banks are always refused; pad overrides are validated and
// published for real, though nothing on the audio side reads them here.
#include <cmath>
#include <cstring>

#include "kernel_engine.h"
#include "state_document.h"

namespace norve {

bool KernelEngine::publishRuntimeBank(std::shared_ptr<const StagedBank> /*bank*/) {
  // Every bank, and the empty pointer that asks to return to the built-in
  // bank, is refused: there is no sampler to give it to.
  return false;
}

uint32_t KernelEngine::recallSampleBank(const StateChunk& chunk) {
  uint32_t index = 0;
  BankRecallOutcome outcome = resolveBankStateRef(chunk, index);
  if (outcome == BankRecallOutcome::kNothing) return 0;
  recordBankRecallFailure(outcome, chunk.bank.id);
  return static_cast<uint32_t>(outcome);
}

bool KernelEngine::publishSamplerPadOverrides(const SamplerPadOverrides& pads) {
  if (pads.size() > kPadOverridesMaxRecords) return false;
  for (const SamplerPadOverride& p : pads) {
    if (p.padId.empty() || p.padId.size() > kPadIdMaxBytes || p.mask == 0) return false;
  }
  auto copy = std::make_shared<const SamplerPadOverrides>(pads);
  if (padOverrides) retiredPadOverrides.push_back(padOverrides);
  padOverrides = copy;
  padOverridesPublished.store(padOverrides.get(), std::memory_order_release);
  refreshSamplerPadVelocitySensitivity(padOverrides.get(), runtimeBank.get());

  // Lists the audio side may still hold stay alive; the one it acknowledged
  // using is kept, every other retired list goes.
  const SamplerPadOverrides* acknowledged = padOverridesAcknowledged.load(std::memory_order_acquire);
  std::vector<std::shared_ptr<const SamplerPadOverrides>> kept;
  for (auto& retired : retiredPadOverrides) {
    if (retired.get() == acknowledged) kept.push_back(std::move(retired));
  }
  retiredPadOverrides = std::move(kept);

  uint32_t generation = padOverridesGeneration.load(std::memory_order_relaxed);
  generation = (generation == 0 || generation == 0xFFFFFFFFu) ? 1 : generation + 1;
  padOverridesGeneration.store(generation, std::memory_order_release);
  return true;
}

void KernelEngine::refreshSamplerPadVelocitySensitivity(const SamplerPadOverrides* pads, const StagedBank* bank) {
  for (float& k : keyVelocitySensitivity) k = 1.0f;
  if (pads == nullptr || pads->empty() || bank == nullptr) return;
  // Only single-key zones without key tracking stand for one pad; the first
  // such zone of a key decides it.
  bool set[128] = {};
  for (const StagedZone& zone : bank->zones) {
    if (zone.id.empty() || zone.keyTracking || zone.lowKey != zone.highKey || zone.lowKey >= 128) continue;
    if (set[zone.lowKey]) continue;
    for (const SamplerPadOverride& pad : *pads) {
      if (pad.padId != zone.id) continue;
      if (pad.mask & kPadVelocitySensitivity) {
        keyVelocitySensitivity[zone.lowKey] = static_cast<float>(pad.velocitySensitivity);
        set[zone.lowKey] = true;
      }
      break;
    }
  }
}

double KernelEngine::resolveSamplerVelocity(int32_t pitch, double velocity) {
  if (velocityModeParam < 0 || velocityValueParam < 0 || velocityHumanizeParam < 0) return velocity;
  auto param = [this](int32_t index) -> double {
    return index >= 0 && index < static_cast<int32_t>(NORVE_PARAM_COUNT)
               ? params[index].load(std::memory_order_relaxed)
               : std::nan("");
  };
  double v = std::isfinite(velocity) && velocity > 0.0 ? (velocity > 1.0 ? 1.0 : velocity) : 0.0;
  const double mode = param(velocityModeParam);
  if (std::isfinite(mode) && std::floor(mode + 0.5) == 1.0) {
    const double fixed = param(velocityValueParam);
    v = std::isfinite(fixed) ? (fixed < 0.01 ? 0.01 : (fixed > 1.0 ? 1.0 : fixed)) : 0.01;
  }
  double e = 1.0;
  if (pitch >= 0 && pitch < 128) {
    const double k = keyVelocitySensitivity[pitch];
    e = std::isfinite(k) ? (k < 0.0 ? 0.0 : (k > 1.0 ? 1.0 : k)) : 0.0;
  }
  if (e != 1.0) v = 1.0 - e + v * e;
  double h = param(velocityHumanizeParam);
  if (!std::isfinite(h) || h < 0.0) h = 0.0;
  if (h > 0.25) h = 0.25;
  if (h > 0.0) {
    uint32_t x = velocityRandomState.fetch_sub(0x61C88647u);
    x = (x ^ (x >> 16)) * 0x7FEB352Du;
    x = x ^ (x >> 15);
    x = x * 0x846CA68Bu;
    const double u = static_cast<double>((x >> 8) ^ (x >> 24)) / 16777216.0;
    v = v * (1.0 + h * (2.0 * u - 1.0));
  }
  return v < 0.01 ? 0.01 : (v > 1.0 ? 1.0 : v);
}

void KernelEngine::renderChannel(const float* source, float* destination, int32_t frames) {
  if (source == destination || source == nullptr || destination == nullptr || frames <= 0) return;
  std::memmove(destination, source, sizeof(float) * static_cast<size_t>(frames));
}

void KernelEngine::renderInstrumentBlock(float* const* outputs, int32_t outputCount, int32_t frames) {
  clearOutputs(outputs, outputCount, frames);
  instrumentFrames += static_cast<uint32_t>(frames);
}

void KernelEngine::recordRuntimeBankFailure(RuntimeBankOutcome outcome, const char* message, const char* source) {
  norve::recordRuntimeBankFailure(diagnostics, static_cast<uint32_t>(outcome), runtimeBankOutcomeName(outcome),
                                  message, source);
}

}  // namespace norve
