// The processor's process() through the VST 3 interfaces of the built bundle,
// the way a host's audio thread calls it: 512-frame stereo blocks with a few
// parameter changes per block, at the kernel's own rate and behind the
// sample-rate adapter.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "test_host.h"

namespace {

using namespace Steinberg;
using plimb::testhost::Module;
using plimb::testhost::ParameterChanges;
using plimb::testhost::Processor;

// The static is filled on the first call, so all the benchmarks share one loaded module. A failed
// load is kept as well: its message is printed once, and later calls return the same null without
// trying again.
Module* loadedModule() {
  static std::unique_ptr<Module> m = [] {
    std::string error;
    auto loaded = Module::load(plimb::testhost::defaultBundlePath(), &error);
    if (!loaded) std::fprintf(stderr, "vst_process_bench: %s\n", error.c_str());
    return loaded;
  }();
  return m.get();
}

void processBlocks(benchmark::State& state, double rate, bool automate) {
  constexpr int32 kFrames = 512;
  Module* m = loadedModule();
  std::string error;
  std::unique_ptr<Processor> p = m ? Processor::create(*m, &error) : nullptr;
  // The order is initialize, setup, then activate, and the first step that fails ends the chain. A
  // null module leaves p null, so the test on p comes first.
  if (!p || p->initialize() != kResultOk || p->setup(rate, kFrames) != kResultOk ||
      p->setActive(true) != kResultOk) {
    state.SkipWithError("cannot set up the processor");
    return;
  }
  p->setProcessing(true);

  std::vector<float> in0(kFrames), in1(kFrames), out0(kFrames), out1(kFrames);
  // The loop below feeds this same block every time. 512 steps of 0.05 radians make 25.6, about
  // 4.07 turns, so the tone jumps slightly at each block boundary.
  for (int32 i = 0; i < kFrames; ++i) {
    in0[i] = static_cast<float>(0.4 * std::sin(0.05 * i));
    in1[i] = static_cast<float>(0.4 * std::cos(0.05 * i));
  }
  float* ins[2] = {in0.data(), in1.data()};
  float* outs[2] = {out0.data(), out1.data()};
  Vst::AudioBusBuffers inBus{}, outBus{};
  inBus.numChannels = 2;
  inBus.channelBuffers32 = ins;
  outBus.numChannels = 2;
  outBus.channelBuffers32 = outs;
  ParameterChanges changes;
  if (automate) {
    // Parameter 3 changes at offsets 0, 128, 256 and 384, parameter 8 at 64, 192, 320 and 448.
    // That is eight changes, 64 frames apart, all inside the 512-frame block.
    for (int32 k = 0; k < 4; ++k) {
      changes.add(3, k * 128, 0.2 + 0.1 * k);
      changes.add(8, k * 128 + 64, 0.5 - 0.05 * k);
    }
  }
  Vst::ProcessData data{};
  data.processMode = Vst::kRealtime;
  data.symbolicSampleSize = Vst::kSample32;
  data.numSamples = kFrames;
  data.numInputs = 1;
  data.numOutputs = 1;
  data.inputs = &inBus;
  data.outputs = &outBus;
  // The list is attached even without automation, when it is simply empty. It is filled once,
  // outside the timed loop, so building it costs nothing in the figures.
  data.inputParameterChanges = &changes;

  for (auto _ : state) {
    tresult r = p->process(data);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out0.data());
  }
  // Items are frames. One iteration stands for 512 / 48000 s, about 10.67 ms of audio, at 48 kHz.
  state.SetItemsProcessed(state.iterations() * kFrames);
  // How many times faster than real time one instance runs.
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(kFrames) / rate,
                                                    benchmark::Counter::kIsIterationInvariantRate);
}

void BM_VstProcess48k(benchmark::State& s) { processBlocks(s, 48000.0, false); }
void BM_VstProcess44k1(benchmark::State& s) { processBlocks(s, 44100.0, false); }
void BM_VstProcess48kAutomated(benchmark::State& s) { processBlocks(s, 48000.0, true); }
void BM_VstProcess44k1Automated(benchmark::State& s) { processBlocks(s, 44100.0, true); }

BENCHMARK(BM_VstProcess48k);
BENCHMARK(BM_VstProcess44k1);
BENCHMARK(BM_VstProcess48kAutomated);
BENCHMARK(BM_VstProcess44k1Automated);

}  // namespace
