// Cost of the sample-rate adapter per host frame: the kernel host at 44.1 kHz
// (and other rates) converting to the kernel's 48 kHz and back, against the
// direct path at 48 kHz, which only cuts blocks into chunks. The difference is
// the two 32-tap conversions per channel plus the kernel running 48000/44100
// as many frames.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "kernel_engine.h"

namespace {

std::vector<float> tone(double freq, double rate, int n) {
  std::vector<float> v(n);
  for (int i = 0; i < n; ++i) v[i] = static_cast<float>(0.3 * std::sin(2 * 3.141592653589793 * freq * i / rate));
  return v;
}

void perHostFrame(benchmark::State& state, int64_t frames) {
  state.SetItemsProcessed(frames);
  state.counters["ns_per_frame"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Args: host rate, host block size; `automate` adds one parameter change per block.
void run(benchmark::State& state, bool automate) {
  const double rate = static_cast<double>(state.range(0));
  const int block = static_cast<int>(state.range(1));
  norve::KernelEngine engine;
  if (!engine.setup(rate, block)) {
    state.SkipWithError("setup failed");
    return;
  }
  state.counters["adapter"] = engine.isRateConverted() ? 1 : 0;
  std::vector<float> inL = tone(440, rate, block), inR = tone(660, rate, block), outL(block), outR(block);
  const float* ins[2] = {inL.data(), inR.data()};
  float* outs[2] = {outL.data(), outR.data()};
  uint32_t n = 0;
  for (auto _ : state) {
    if (automate) engine.pushParamNormalized(n % 9, (n % 100) / 100.0, static_cast<int32_t>(n % block));
    ++n;
    engine.processBlock(ins, 2, outs, 2, block);
    benchmark::DoNotOptimize(outL.data());
    benchmark::ClobberMemory();
  }
  perHostFrame(state, state.iterations() * block);
}

void HostBlock(benchmark::State& state) { run(state, false); }
void HostBlockWithAutomation(benchmark::State& state) { run(state, true); }

BENCHMARK(HostBlock)
    ->ArgNames({"rate", "block"})
    ->Args({48000, 512})
    ->Args({44100, 512})
    ->Args({48000, 64})
    ->Args({44100, 64})
    ->Args({96000, 512})
    ->Args({192000, 512})
    ->Args({22050, 512});
BENCHMARK(HostBlockWithAutomation)->ArgNames({"rate", "block"})->Args({48000, 512})->Args({44100, 512});

// What a setup costs in adapter mode: buffers, the two 1024 x 32 tables and
// a new kernel instance.
void AdapterSetup(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  norve::KernelEngine engine;
  for (auto _ : state) benchmark::DoNotOptimize(engine.setup(rate, 512));
}
BENCHMARK(AdapterSetup)->Arg(48000)->Arg(44100)->Unit(benchmark::kMicrosecond);

}  // namespace
