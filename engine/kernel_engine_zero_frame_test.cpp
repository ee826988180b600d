// Parameter changes that a host sends in a block of zero frames. The processor
// hands such changes to the kernel host twice: once in the zero-frame block,
// which only stores them, and once more queued for the next block with
// frames. What a listener must get is the sound of the same changes sent at
// offset 0 of that next block, at every rate, whatever the automation around
// them and wherever the change falls in the adapter's kernel chunks.
#include "kernel_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

using norve::KernelEngine;

struct Change {
  uint32_t index;
  double value;
};

// Output down, Shape and Head Bump up: a change that is loud in the output.
const std::vector<Change> kChange = {{8, 0.15}, {2, 1.0}, {6, 0.9}};

enum class Send { InZeroFrameBlock, AtNextBlockStart, Never };

struct Stereo {
  std::vector<float> left, right;
};

Stereo programme(double rate, int frames) {
  Stereo s;
  s.left.resize(frames);
  s.right.resize(frames);
  uint32_t x = 123456789u;
  for (int i = 0; i < frames; ++i) {
    x = x * 1664525u + 1013904223u;
    const double noise = (static_cast<double>(x >> 8) / 16777216.0 - 0.5) * 0.04;
    const double t = i / rate;
    s.left[i] = static_cast<float>(0.4 * std::sin(2 * 3.141592653589793 * 220.0 * t) + noise);
    s.right[i] = static_cast<float>(0.3 * std::sin(2 * 3.141592653589793 * 331.0 * t) - noise);
  }
  return s;
}

void push(KernelEngine& e, const std::vector<Change>& changes, int32_t offset) {
  for (const Change& c : changes) e.pushParamNormalized(c.index, c.value, offset);
}

// Blocks of changing sizes, with a boundary forced at `changeAt`. The block
// that starts there has `firstAfter` frames when that is given. Every block
// carries automation, one point of it on its last frame, which in adapter
// mode is often still waiting for the kernel when the next block comes.
Stereo render(double rate, int total, int changeAt, int firstAfter, bool landsOnChunkStart, Send send) {
  static const int kSizes[] = {512, 300, 129, 64, 1, 480, 256, 77};
  KernelEngine e;
  EXPECT_TRUE(e.setup(rate, 512));
  const Stereo in = programme(rate, total);
  Stereo out;
  out.left.assign(total, 0.0f);
  out.right.assign(total, 0.0f);
  size_t b = 0;
  for (int start = 0; start < total; ++b) {
    int n = std::min(kSizes[b % std::size(kSizes)], total - start);
    if (start < changeAt && changeAt < start + n) n = changeAt - start;
    if (start == changeAt && firstAfter > 0) n = firstAfter;
    if (start == changeAt && send == Send::InZeroFrameBlock) {
      // What the processor does with a zero-frame block: the kernel host
      // stores the changes, then they are queued once more.
      push(e, kChange, 0);
      e.processBlock(nullptr, 0, nullptr, 0, 0);
      push(e, kChange, 0);
    }
    if (start == changeAt && send == Send::AtNextBlockStart) push(e, kChange, 0);
    const double phase = static_cast<double>(b) * 0.37;
    e.pushParamNormalized(3, 0.2 + 0.6 * (phase - std::floor(phase)), n / 2);
    e.pushParamNormalized(8, 0.35 + 0.3 * std::sin(phase), n - 1);
    const float* ins[2] = {in.left.data() + start, in.right.data() + start};
    float* outs[2] = {out.left.data() + start, out.right.data() + start};
    e.processBlock(ins, 2, outs, 2, n);
    EXPECT_FALSE(e.lastBlockDidFail()) << "block at " << start;
    if (start == changeAt && landsOnChunkStart) {
      // The change is still queued and its kernel frame is where the next
      // block's first chunk begins.
      const uint64_t kernelFrame = (static_cast<uint64_t>(changeAt) * 48000 + static_cast<uint64_t>(rate) / 2) /
                                   static_cast<uint64_t>(rate);
      EXPECT_EQ(e.adapterKernelFramesRendered(), kernelFrame);
      EXPECT_GT(e.queuedEventCount(), 0);
    }
    start += n;
  }
  return out;
}

long firstDifference(const Stereo& a, const Stereo& b) {
  for (size_t i = 0; i < a.left.size(); ++i) {
    if (a.left[i] != b.left[i] || a.right[i] != b.right[i]) return static_cast<long>(i);
  }
  return -1;
}

struct Case {
  double rate;
  int changeAt;    // host frame of the block boundary that gets the change
  int firstAfter;  // frames of the block that starts there (0: the usual sizes)
  bool landsOnChunkStart;  // the kernel frame of the change begins a later block's first chunk
  const char* what;
};

TEST(ZeroFrameChanges, SoundLikeTheSameChangesAtTheNextBlocksStart) {
  const Case cases[] = {
      {48000.0, 1024, 0, false, "kernel rate, at a chunk boundary"},
      {48000.0, 3001, 0, false, "kernel rate, inside a chunk"},
      {44100.0, 0, 0, false, "before the first frame"},
      {44100.0, 1000, 0, false, "early in the stream"},
      {44100.0, 7777, 0, false, "inside a block"},
      {44100.0, 7777, 1, false, "followed by a one-frame block"},
      {44100.0, 4000, 16, true, "the next block renders the kernel up to the change's frame exactly"},
      {96000.0, 9600, 0, false, "inside a block"},
      {96000.0, 5000, 3, false, "followed by a block too short to reach the change"},
      {22050.0, 5000, 0, false, "inside a block"},
      {22050.0, 2222, 512, false, "followed by a full block"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, change at " << c.changeAt << ": " << c.what);
    const int total = static_cast<int>(c.rate * 0.4);
    const Stereo zero = render(c.rate, total, c.changeAt, c.firstAfter, c.landsOnChunkStart,
                             Send::InZeroFrameBlock);
    const Stereo next = render(c.rate, total, c.changeAt, c.firstAfter, c.landsOnChunkStart,
                             Send::AtNextBlockStart);
    const Stereo none = render(c.rate, total, c.changeAt, c.firstAfter, c.landsOnChunkStart,
                             Send::Never);
    EXPECT_EQ(firstDifference(zero, next), -1);
    EXPECT_NE(firstDifference(zero, none), -1);  // the change is heard at all
  }
}

}  // namespace
