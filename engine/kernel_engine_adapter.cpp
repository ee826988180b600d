// The sample-rate adapter of the kernel host: the kernel runs only at
// 48000 Hz, so at any other accepted host rate each host block is converted to
// 48000 Hz, rendered in chunks of at most 128 frames and converted back.
// Conversion is band-limited interpolation through two fixed windowed-sinc
// tables (1024 phases x 32 taps); time is kept as exact rational frame
// counts evaluated in 128-bit integers, so the mapping never drifts.
#include <cmath>
#include <cstring>

#include "kernel_domains.h"
#include "kernel_engine.h"

namespace norve {

namespace {

using u128 = unsigned __int128;
using i128 = __int128;

// Floor division for a signed dividend and a positive divisor.
i128 floorDiv(i128 x, i128 d) {
  i128 q = x / d;
  if ((x % d) != 0 && x < 0) --q;
  return q;
}

void buildTable(std::vector<float>& table, double cutoff) {
  const double pi = 3.141592653589793;
  const double twoPi = 6.283185307179586;
  const int phases = KernelEngine::kTablePhases;
  const int taps = KernelEngine::kTableTaps;
  table.assign(static_cast<size_t>(phases) * taps, 0.0f);
  for (int i = 0; i < phases; ++i) {
    float* row = table.data() + static_cast<size_t>(i) * taps;
    double sum = 0.0;
    for (int j = 0; j < taps; ++j) {
      double t = cutoff * (static_cast<double>(i) / 1024.0 - static_cast<double>(j - 15));
      double s = std::fabs(t) < 1e-12 ? 1.0 : std::sin(pi * t) / (pi * t);
      double w = 0.5 - 0.5 * std::cos(twoPi * static_cast<double>(j) / 31.0);
      double c = w * cutoff * s;
      row[j] = static_cast<float>(c);
      sum += c;
    }
    if (sum != 0.0) {
      for (int j = 0; j < taps; ++j) row[j] = static_cast<float>(static_cast<double>(row[j]) / sum);
    }
  }
}

// One 32-tap interpolation of both channels of a two-channel history (channel
// 1 starts `capacity` floats after channel 0) holding `fill` frames from frame
// `base`, centred between frames `p` and `p + 1`; frames outside the history
// read its first or last held frame. Both channels share the coefficients, and
// the usual case, with every tap inside the history, runs without clamping.
void interpolatePair(const float* history, uint64_t capacity, uint64_t base, uint64_t fill, int64_t p,
                     const float* row, float& out0, float& out1) {
  const float* ch0 = history;
  const float* ch1 = history + capacity;
  const int64_t first = static_cast<int64_t>(base);
  const int64_t last = static_cast<int64_t>(base + fill) - 1;
  double sum0 = 0.0;
  double sum1 = 0.0;
  double total = 0.0;
  if (p - 15 >= first && p + 16 <= last) {
    const float* a = ch0 + (p - 15 - first);
    const float* b = ch1 + (p - 15 - first);
    for (int j = 0; j < KernelEngine::kTableTaps; ++j) {
      const double c = static_cast<double>(row[j]);
      sum0 += c * static_cast<double>(a[j]);
      sum1 += c * static_cast<double>(b[j]);
      total += c;
    }
  } else {
    for (int j = 0; j < KernelEngine::kTableTaps; ++j) {
      int64_t frame = p - 15 + j;
      if (frame < first) frame = first;
      if (frame > last) frame = last;
      const double c = static_cast<double>(row[j]);
      sum0 += c * static_cast<double>(ch0[frame - first]);
      sum1 += c * static_cast<double>(ch1[frame - first]);
      total += c;
    }
  }
  if (total == 0.0) {
    const int64_t frame = p < first ? first : (p > last ? last : p);
    out0 = ch0[frame - first];
    out1 = ch1[frame - first];
    return;
  }
  out0 = static_cast<float>(sum0 / total);
  out1 = static_cast<float>(sum1 / total);
}

// Drops d frames from the front of both channels of a two-channel history.
void dropFront(std::vector<float>& fifo, uint64_t capacity, uint64_t fill, uint64_t d) {
  if (d == 0) return;
  for (int ch = 0; ch < 2; ++ch) {
    float* base = fifo.data() + ch * capacity;
    std::memmove(base, base + d, sizeof(float) * static_cast<size_t>(fill - d));
  }
}

}  // namespace

void KernelEngine::configureRateAdapter() {
  const size_t floats = 2 * static_cast<size_t>(fifoCapacity);
  hostInFifo.assign(floats, 0.0f);
  kernelInBlock.assign(floats, 0.0f);
  kernelOutFifo.assign(floats, 0.0f);
  const double ratio = hostRate / 48000.0;
  const double down = std::fmin(1.0, 1.0 / ratio);
  const double up = std::fmin(1.0, ratio);
  buildTable(downTable, down);
  buildTable(upTable, up);
}

void KernelEngine::clearAdapterCounters() {
  hostInFill = 0;
  kernelOutFill = 0;
  nextKernelFrame = 0;
  hostInBase = 0;
  kernelOutBase = 0;
  hostOutFrames = 0;
  hostInFrames = 0;
  kernelFramesRendered = 0;
}

void KernelEngine::resetRateAdapterState() {
  rateAdapterFailed = false;
  clearAdapterCounters();
}

// In adapter mode the kernel runs behind the host: when a zero-frame block
// comes, the kernel has rendered only up to some 16 host frames before the
// next block's first frame, and events of earlier blocks may still be waiting
// for their kernel frames. So nothing queued is given to the kernel early:
// waiting events keep their place, and the block's own changes are held at
// the next block's first frame (the newest per parameter), where they land
// as if the host had sent them at offset 0 of that block. Their values are
// stored at once, in host-time order, so a state saved now has them.
void KernelEngine::holdZeroFrameChanges() {
  const uint64_t next = hostInFrames;
  for (int32_t i = 0; i < eventCount; ++i) {
    KernelEvent& e = events[i];
    if (!e.absoluteFrameSet) {
      e.absoluteFrame = next + static_cast<uint64_t>(e.frame > 0 ? e.frame : 0);
      e.absoluteFrameSet = true;
      e.heldFromZeroFrame = true;
    }
  }
  sortQueue(true);
  for (int32_t i = 0; i < eventCount; ++i) {
    const KernelEvent& e = events[i];
    if (e.kind == 0 && e.index < NORVE_PARAM_COUNT) params[e.index].store(e.value, std::memory_order_relaxed);
  }
  // From the back, so the newest held change of each parameter is the one
  // kept; notes sent in a block without frames have no frame to sound at.
  bool held[NORVE_PARAM_COUNT] = {};
  for (int32_t i = eventCount - 1; i >= 0; --i) {
    KernelEvent& e = events[i];
    delivered[i] = false;  // here: whether the event leaves the queue
    if (!e.heldFromZeroFrame) continue;
    if (e.kind != 0 || e.index >= NORVE_PARAM_COUNT || held[e.index]) {
      delivered[i] = true;
      continue;
    }
    held[e.index] = true;
    e.frame = 0;
    e.absoluteFrame = next;
  }
  int32_t kept = 0;
  for (int32_t i = 0; i < eventCount; ++i) {
    if (!delivered[i]) events[kept++] = events[i];
  }
  eventCount = kept;
}

// The processor queues a zero-frame block's changes once more for the next
// block; a change queued again at the held change's own frame replaces it,
// as a frame-0 change replaces the republished value in the direct path.
void KernelEngine::dropHeldChangesQueuedAgain() {
  int32_t kept = 0;
  for (int32_t i = 0; i < eventCount; ++i) {
    const KernelEvent& e = events[i];
    bool replaced = false;
    if (e.heldFromZeroFrame) {
      for (int32_t j = 0; j < eventCount && !replaced; ++j) {
        const KernelEvent& o = events[j];
        replaced = !o.heldFromZeroFrame && o.kind == 0 && o.index == e.index && o.absoluteFrame == e.absoluteFrame;
      }
    }
    if (!replaced) events[kept++] = e;
  }
  eventCount = kept;
}

bool KernelEngine::processHandleV2RateConverted(const float* const* inputs, int32_t inputCount,
                                                float* const* outputs, int32_t outputCount, int32_t frames) {
  if (frames <= 0 || outputCount <= 0 || outputs == nullptr || frames > maxBlockFrames || kernelHandle == 0 ||
      inputView == nullptr || outputView == nullptr) {
    return false;
  }
  const uint64_t n = static_cast<uint64_t>(frames);
  const uint64_t cap = fifoCapacity;
  const u128 num = rateNumerator;
  const u128 denK = static_cast<u128>(rateDenominator) * kKernelRate;  // denominator x 48000

  // Events reach the kernel at the kernel frame of their host frame, which
  // may lie in a later block: stamp them with their host frame once.
  for (int32_t i = 0; i < eventCount; ++i) {
    KernelEvent& e = events[i];
    if (!e.absoluteFrameSet) {
      e.absoluteFrame = hostInFrames + static_cast<uint64_t>(e.frame > 0 ? e.frame : 0);
      e.absoluteFrameSet = true;
    }
  }
  sortQueue(true);
  dropHeldChangesQueuedAgain();

  // Input history: keep 16 frames before the next frame to convert.
  {
    const uint64_t p = static_cast<uint64_t>(static_cast<u128>(nextKernelFrame) * num / denK);
    const uint64_t keep = p < 16 ? 0 : p - 16;
    if (keep > hostInBase) {
      uint64_t d = keep - hostInBase;
      if (d > hostInFill) d = hostInFill;
      dropFront(hostInFifo, cap, hostInFill, d);
      hostInFill -= d;
      hostInBase += d;
    }
  }
  auto trimOutput = [&] {
    const i128 x = (static_cast<i128>(hostOutFrames) * kKernelRate - 768000) * static_cast<i128>(rateDenominator) -
                   static_cast<i128>(20) * static_cast<i128>(rateNumerator);
    const i128 q = floorDiv(x, static_cast<i128>(rateNumerator));
    const uint64_t keep = q > 16 ? static_cast<uint64_t>(q - 16) : 0;
    if (keep > kernelOutBase) {
      uint64_t d = keep - kernelOutBase;
      if (d > kernelOutFill) d = kernelOutFill;
      dropFront(kernelOutFifo, cap, kernelOutFill, d);
      kernelOutFill -= d;
      kernelOutBase += d;
    }
  };
  trimOutput();

  // Append the host input. A single input channel feeds kernel channel 0
  // only; channel 1 gets silence.
  if (hostInFill + n > cap) return false;
  for (int ch = 0; ch < 2; ++ch) {
    float* dst = hostInFifo.data() + ch * cap + hostInFill;
    const float* src = nullptr;
    if (inputs != nullptr && inputCount > ch) src = inputs[ch];
    if (src != nullptr) {
      std::memcpy(dst, src, sizeof(float) * static_cast<size_t>(n));
    } else {
      std::memset(dst, 0, sizeof(float) * static_cast<size_t>(n));
    }
  }
  hostInFill += n;

  // Convert to 48000 Hz as far as the history allows (16 frames of look-ahead).
  uint64_t converted = 0;
  while (converted < cap) {
    const u128 pos = static_cast<u128>(nextKernelFrame) * num;
    const uint64_t p = static_cast<uint64_t>(pos / denK);
    if (p + 16 >= hostInBase + hostInFill) break;
    const u128 r = pos - static_cast<u128>(p) * denK;
    uint64_t phase = static_cast<uint64_t>((r * 1024 + static_cast<u128>(rateDenominator) * 24000) / denK);
    if (phase > 1023) phase = 1023;
    const float* row = downTable.data() + phase * kTableTaps;
    interpolatePair(hostInFifo.data(), cap, hostInBase, hostInFill, static_cast<int64_t>(p), row,
                    kernelInBlock[converted], kernelInBlock[cap + converted]);
    ++nextKernelFrame;
    ++converted;
  }

  auto kernelFrameOf = [&](const KernelEvent& e) -> uint64_t {
    return static_cast<uint64_t>((static_cast<u128>(e.absoluteFrame) * denK + num / 2) / num);
  };

  bool skip[NORVE_PARAM_COUNT] = {};
  for (int32_t i = 0; i < eventCount; ++i) {
    const KernelEvent& e = events[i];
    if (e.kind == 0 && e.index < NORVE_PARAM_COUNT && kernelFrameOf(e) == 0) skip[e.index] = true;
  }
  for (int32_t i = 0; i < eventCount; ++i) delivered[i] = false;

  bool chunkFailed = false;
  const KernelApi& kernel = domain->api();
  float* in0 = inputView;
  float* in1 = inputView + kChunkFrames;
  for (uint64_t c = 0; c < converted; c += kChunkFrames) {
    const uint64_t chunk = converted - c < static_cast<uint64_t>(kChunkFrames) ? converted - c
                                                                               : static_cast<uint64_t>(kChunkFrames);
    // The domain is held for one kernel chunk at a time, as in the direct path.
    std::lock_guard<FairLock> lock(domain->lock());
    std::memcpy(in0, kernelInBlock.data() + c, sizeof(float) * static_cast<size_t>(chunk));
    std::memcpy(in1, kernelInBlock.data() + cap + c, sizeof(float) * static_cast<size_t>(chunk));
    const uint64_t d = kernelFramesRendered;
    publishDirtyProductParameters(skip);
    // As in the direct path, the skip list applies only ahead of the frame-0
    // events, which the first chunk delivers; a refused push is republished.
    for (bool& s : skip) s = false;

    for (int32_t i = 0; i < eventCount; ++i) {
      if (delivered[i]) continue;
      const KernelEvent& e = events[i];
      uint64_t at = kernelFrameOf(e);
      if (at < d) at = d;  // its time has passed: deliver at the start of the chunk
      if (at >= d + chunk) continue;
      const uint32_t f = static_cast<uint32_t>(at - d);
      if (e.kind == 0) {
        if (e.index < NORVE_PARAM_COUNT) {
          params[e.index].store(e.value, std::memory_order_relaxed);
          // A held value is republished: sent only when the kernel does not
          // have it already.
          if (!e.heldFromZeroFrame) {
            pushProductParameter(e.index, f, "queue", e.value);
          } else if (e.value != paramShadow[e.index]) {
            pushProductParameter(e.index, f, "republish", e.value);
          }
        }
      } else if (e.kind == 1) {
        kernel.pushEvent(kernelHandle, 2, f, static_cast<uint32_t>(e.pitch), e.value);
      } else if (e.kind == 2) {
        kernel.pushEvent(kernelHandle, 3, f, static_cast<uint32_t>(e.pitch), 0.0);
      }
      delivered[i] = true;
    }

    const double status = kernel.process(kernelHandle, static_cast<uint32_t>(chunk));
    if (status == 0.0) {
      if (kernelOutFill + chunk > cap) return false;
      std::memcpy(kernelOutFifo.data() + kernelOutFill, outputView, sizeof(float) * static_cast<size_t>(chunk));
      std::memcpy(kernelOutFifo.data() + cap + kernelOutFill, outputView + kChunkFrames,
                  sizeof(float) * static_cast<size_t>(chunk));
      kernelOutFill += chunk;
    } else {
      chunkFailed = true;
    }
    kernelFramesRendered += chunk;
  }
  if (chunkFailed) return false;

  // Back to the host rate. Host output frame M sits at kernel time
  // (M - 16) x 48000 / hostRate - 20: 16 host frames plus 20 kernel frames of
  // delay, which is the latency the processor reports.
  hostInFrames += n;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t m = hostOutFrames + i;
    const i128 x = (static_cast<i128>(m) * kKernelRate - 768000) * static_cast<i128>(rateDenominator) -
                   static_cast<i128>(20) * static_cast<i128>(rateNumerator);
    const i128 q = floorDiv(x, static_cast<i128>(rateNumerator));
    const i128 r = x - q * static_cast<i128>(rateNumerator);
    uint64_t phase = static_cast<uint64_t>((static_cast<i128>(rateNumerator / 2) + r * 1024) /
                                           static_cast<i128>(rateNumerator));
    if (phase > 1023) phase = 1023;
    const float* row = upTable.data() + phase * kTableTaps;
    const bool held = q >= 0 && static_cast<i128>(kernelOutBase) <= q &&
                      q + 16 < static_cast<i128>(kernelOutBase + kernelOutFill);
    float sample[2] = {0.0f, 0.0f};
    if (held) {
      interpolatePair(kernelOutFifo.data(), cap, kernelOutBase, kernelOutFill, static_cast<int64_t>(q), row,
                      sample[0], sample[1]);
    }
    // Outputs beyond the second get the kernel's first channel.
    for (int32_t o = 0; o < outputCount; ++o) {
      if (outputs[o] != nullptr) outputs[o][i] = sample[o == 1 ? 1 : 0];
    }
  }
  hostOutFrames += n;
  trimOutput();

  // Events not delivered wait for a later block, with their stamps.
  int32_t kept = 0;
  for (int32_t i = 0; i < eventCount; ++i) {
    if (!delivered[i]) events[kept++] = events[i];
  }
  eventCount = kept;
  return true;
}

}  // namespace norve
