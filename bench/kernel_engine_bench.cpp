// The kernel host's audio road at 48000 Hz in 512-frame host blocks, against
// the kernel alone in the 128-frame chunks the host cuts them into: the
// difference is the cost of chunking, event delivery and channel copies.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "kernel_engine.h"
#include "tvpr_plimb.h"

namespace {

constexpr int kBlock = 512;

std::vector<float> tone(double freq, double rate, int n) {
  std::vector<float> v(n);
  for (int i = 0; i < n; ++i) v[i] = static_cast<float>(0.5 * std::sin(2 * 3.141592653589793 * freq * i / rate));
  return v;
}

void EngineProcessBlock(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  norve::KernelEngine engine;
  if (!engine.setup(rate, kBlock)) {
    state.SkipWithError("setup failed");
    return;
  }
  std::vector<float> inL = tone(440, rate, kBlock), inR = tone(660, rate, kBlock), outL(kBlock), outR(kBlock);
  const float* ins[2] = {inL.data(), inR.data()};
  float* outs[2] = {outL.data(), outR.data()};
  for (auto _ : state) {
    engine.processBlock(ins, 2, outs, 2, kBlock);
    benchmark::DoNotOptimize(outL.data());
  }
  state.SetItemsProcessed(state.iterations() * kBlock);
  state.counters["ns_per_frame"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kBlock,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(EngineProcessBlock)->Arg(48000)->Arg(44100);

void KernelAloneIn128FrameChunks(benchmark::State& state) {
  // A kernel host set up first makes sure the run-time is initialised once.
  norve::KernelEngine owner;
  owner.setup(48000, kBlock);
  const uint32_t h = static_cast<uint32_t>(tvpr_plimb_create(128, 2, 2, 48000.0));
  float* in = nullptr;
  float* out = nullptr;
  uint64_t n = 0;
  tvpr_plimb_input_view(h, &in, &n);
  tvpr_plimb_output_view(h, &out, &n);
  std::vector<float> inL = tone(440, 48000, kBlock), inR = tone(660, 48000, kBlock), outL(kBlock), outR(kBlock);
  for (auto _ : state) {
    for (int off = 0; off < kBlock; off += 128) {
      for (int i = 0; i < 128; ++i) {
        in[i] = inL[off + i];
        in[128 + i] = inR[off + i];
      }
      tvpr_plimb_process(h, 128);
      for (int i = 0; i < 128; ++i) {
        outL[off + i] = out[i];
        outR[off + i] = out[128 + i];
      }
    }
    benchmark::DoNotOptimize(outL.data());
  }
  tvpr_plimb_destroy(h);
  state.SetItemsProcessed(state.iterations() * kBlock);
  state.counters["ns_per_frame"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kBlock,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(KernelAloneIn128FrameChunks);

}  // namespace
