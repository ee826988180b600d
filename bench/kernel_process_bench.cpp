// Cost of the tape kernel per 128-frame stereo block, reported per frame
// ("per_frame", in seconds: 80n is 80 ns). One stereo instance at 48 kHz uses
// 48000 frames a second, so 1% of one core is about 208 ns per frame.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include "tvpr_plimb.h"

namespace {

constexpr uint32_t kFrames = 128;

struct Setting {
  uint32_t parameter;
  double value;
};

class Instance {
 public:
  explicit Instance(std::initializer_list<Setting> settings) {
    tvpr_plimb_runtime_init();
    handle_ = static_cast<uint32_t>(tvpr_plimb_create(kFrames, 2, 2, 48000.0));
    uint64_t n = 0;
    tvpr_plimb_input_view(handle_, &in_, &n);
    tvpr_plimb_output_view(handle_, &out_, &n);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    for (uint32_t i = 0; i < 2 * kFrames; ++i) in_[i] = d(rng);
    for (const Setting& s : settings) tvpr_plimb_push_event(handle_, 1, 0, s.parameter, s.value);
    // Let the filters and the flutter settle before timing.
    for (int i = 0; i < 400; ++i) tvpr_plimb_process(handle_, kFrames);
  }
  ~Instance() { tvpr_plimb_destroy(handle_); }

  uint32_t handle() const { return handle_; }
  const float* out() const { return out_; }

 private:
  uint32_t handle_ = 0;
  float* in_ = nullptr;
  float* out_ = nullptr;
};

void report(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFrames);
  state.counters["per_frame"] = benchmark::Counter(
      kFrames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ProcessDefaults(benchmark::State& state) {
  Instance inst({});
  for (auto _ : state) {
    benchmark::DoNotOptimize(tvpr_plimb_process(inst.handle(), kFrames));
    benchmark::DoNotOptimize(inst.out()[0]);
  }
  report(state);
}
BENCHMARK(BM_ProcessDefaults);

// Every stage running: bias below the middle (slew stages and under-bias
// pull), deepest flutter at full speed, full head bump.
void BM_ProcessAllStages(benchmark::State& state) {
  Instance inst({{5, 0.25}, {3, 1.0}, {4, 1.0}, {6, 1.0}, {2, 0.8}, {0, 0.7}});
  for (auto _ : state) {
    benchmark::DoNotOptimize(tvpr_plimb_process(inst.handle(), kFrames));
    benchmark::DoNotOptimize(inst.out()[0]);
  }
  report(state);
}
BENCHMARK(BM_ProcessAllStages);

// Automation: eight parameter changes per block, each a full recook and a cut
// of the block into shorter runs.
void BM_ProcessAllStagesWithEvents(benchmark::State& state) {
  Instance inst({{5, 0.25}, {3, 1.0}, {4, 1.0}, {6, 1.0}});
  double v = 0.2;
  for (auto _ : state) {
    for (uint32_t e = 0; e < 8; ++e) {
      tvpr_plimb_push_event(inst.handle(), 1, e * 16, e % 9, v);
      v = v > 0.8 ? 0.2 : v + 0.01;
    }
    benchmark::DoNotOptimize(tvpr_plimb_process(inst.handle(), kFrames));
    benchmark::DoNotOptimize(inst.out()[0]);
  }
  report(state);
}
BENCHMARK(BM_ProcessAllStagesWithEvents);

}  // namespace
