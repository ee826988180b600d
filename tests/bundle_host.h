// Shared helpers of the bundle tests: one loaded module per test program,
// processors made and set up through it, test signals and a block loop that
// renders a whole signal the way a host does.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_host.h"

namespace plimb::bundletest {

using namespace Steinberg;
using testhost::EventList;
using testhost::Module;
using testhost::ParameterChanges;
using testhost::Processor;

using Planar = std::vector<std::vector<float>>;

// The identities hosts store in their projects. These bytes must never change.
inline constexpr uint8_t kProcessorCidBytes[16] = {0x55, 0xA1, 0x7D, 0xDA, 0x4F, 0x87, 0x18, 0xBD,
                                                   0xD6, 0x92, 0xD7, 0x6B, 0x6A, 0xDD, 0xD6, 0x87};
inline constexpr uint8_t kControllerCidBytes[16] = {0x67, 0xB9, 0x07, 0x6F, 0xA6, 0x7D, 0xE6, 0xAC,
                                                    0x53, 0x1B, 0xC8, 0x64, 0x11, 0xEF, 0x7C, 0xE2};

inline bool sameCid(const char* cid, const uint8_t (&bytes)[16]) {
  return std::memcmp(cid, bytes, 16) == 0;
}

// The module, loaded once for the whole test program (the library stays
// resident anyway).
inline Module& module() {
  static std::unique_ptr<Module> m = [] {
    std::string error;
    auto loaded = Module::load(testhost::defaultBundlePath(), &error);
    if (!loaded) ADD_FAILURE() << "cannot load " << testhost::defaultBundlePath() << ": " << error;
    return loaded;
  }();
  if (!m) throw std::runtime_error("bundle not loaded");
  return *m;
}

// A processor created and initialised through the factory; set up at `rate`
// with `maxBlock` and activated unless `rate` is 0.
inline std::unique_ptr<Processor> makeProcessor(double rate = 48000.0, int32 maxBlock = 512) {
  std::string error;
  auto p = Processor::create(module(), &error);
  if (!p) {
    ADD_FAILURE() << error;
    return nullptr;
  }
  EXPECT_EQ(p->initialize(), kResultOk);
  if (rate != 0.0) {
    EXPECT_EQ(p->setup(rate, maxBlock), kResultOk) << rate;
    EXPECT_EQ(p->setActive(true), kResultOk) << rate;
    p->setProcessing(true);
  }
  return p;
}

// A stereo test signal: a sine at `freq` with a quieter one at 2.7 x freq,
// the right channel a quarter turn later.
inline Planar testSignal(size_t frames, double rate, double freq = 220.0, double amp = 0.4) {
  Planar s(2, std::vector<float>(frames));
  const double w = 2.0 * 3.14159265358979323846 * freq / rate;
  for (size_t n = 0; n < frames; ++n) {
    double t = static_cast<double>(n);
    s[0][n] = static_cast<float>(amp * std::sin(w * t) + 0.3 * amp * std::sin(2.7 * w * t));
    s[1][n] = static_cast<float>(amp * std::sin(w * t + 1.5707963) + 0.3 * amp * std::sin(2.7 * w * t));
  }
  return s;
}

struct RenderResult {
  Planar out;
  int failed = 0;       // blocks answered with something other than ok
  bool finite = true;   // no NaN or infinity anywhere
  double peak = 0.0;
};

// Renders `input` (one or more planar channels) into a stereo output, in
// blocks whose sizes cycle through `blocks` (a 0 is a
// zero-frame block). `changes` may fill the parameter changes of each block,
// given the block's start frame and size.
inline RenderResult render(Processor& p, const Planar& input, const std::vector<int32>& blocks,
                           const std::function<void(size_t start, int32 frames, ParameterChanges&)>&
                               changes = nullptr) {
  RenderResult r;
  const size_t total = input[0].size();
  r.out.assign(2, std::vector<float>(total, 0.0f));
  Planar in(input.size()), out(2);
  ParameterChanges pc;
  size_t pos = 0;
  bool anyFrames = false;
  for (int32 b : blocks) anyFrames = anyFrames || b > 0;
  if (!anyFrames) {
    ADD_FAILURE() << "render needs at least one block size above 0";
    return r;
  }
  for (size_t b = 0; pos < total; ++b) {
    int32 want = blocks[b % blocks.size()];
    int32 n = static_cast<int32>(std::min<size_t>(total - pos, static_cast<size_t>(want)));
    for (size_t c = 0; c < input.size(); ++c)
      in[c].assign(input[c].begin() + static_cast<ptrdiff_t>(pos),
                   input[c].begin() + static_cast<ptrdiff_t>(pos + static_cast<size_t>(n)));
    for (auto& ch : out) ch.assign(static_cast<size_t>(n), 0.0f);
    pc.clear();
    if (changes) changes(pos, n, pc);
    if (p.processBlock(in, out, n, &pc) != kResultOk) ++r.failed;
    for (int c = 0; c < 2; ++c) {
      for (int32 i = 0; i < n; ++i) {
        float v = out[c][static_cast<size_t>(i)];
        if (!std::isfinite(v)) r.finite = false;
        r.peak = std::max(r.peak, static_cast<double>(std::fabs(v)));
        r.out[c][pos + static_cast<size_t>(i)] = v;
      }
    }
    pos += static_cast<size_t>(n);
  }
  return r;
}

inline double energy(const Planar& s, size_t from = 0) {
  double e = 0;
  for (const auto& ch : s)
    for (size_t i = from; i < ch.size(); ++i) e += static_cast<double>(ch[i]) * ch[i];
  return e;
}

// Index of the first sample where the two renders differ, or -1.
inline long firstDifference(const Planar& a, const Planar& b) {
  for (size_t c = 0; c < a.size(); ++c)
    for (size_t i = 0; i < a[c].size(); ++i)
      if (std::memcmp(&a[c][i], &b[c][i], sizeof(float)) != 0) return static_cast<long>(i);
  return -1;
}

}  // namespace plimb::bundletest
