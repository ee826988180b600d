// What the kernel receives in adapter mode, read back from the kernel trace
// file: the kernel frame each event lands on, and the values a zero-frame
// block or a refused push leaves behind. The file is opened once per process
// from NORVE_KERNEL_TRACE, so this test binary sets the variable before
// anything runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "kernel_engine.h"

namespace {

using norve::KernelEngine;

std::string tracePath() {
  static const std::string path = "/tmp/plimb-adapter-trace-" + std::to_string(getpid()) + ".log";
  return path;
}

const bool g_traceSet = [] {
  std::remove(tracePath().c_str());
  setenv("NORVE_KERNEL_TRACE", tracePath().c_str(), 1);
  return true;
}();

// The file goes when the process ends; its stream stays open until then.
struct RemoveTraceAtExit {
  ~RemoveTraceAtExit() { std::remove(tracePath().c_str()); }
} g_removeTraceAtExit;

// Lines written to the trace since the reader was made.
class TraceReader {
 public:
  TraceReader() : start_(size()) {}
  std::vector<std::string> lines() const {
    std::fflush(nullptr);
    std::ifstream f(tracePath());
    f.seekg(static_cast<std::streamoff>(start_));
    std::vector<std::string> out;
    std::string line;
    while (std::getline(f, line)) out.push_back(line);
    return out;
  }

 private:
  static size_t size() {
    std::fflush(nullptr);
    std::ifstream f(tracePath(), std::ios::ate);
    return f ? static_cast<size_t>(f.tellg()) : 0;
  }
  size_t start_;
};

void runBlock(KernelEngine& engine, int frames) {
  std::vector<float> in(frames > 0 ? frames : 1, 0.1f), l(frames > 0 ? frames : 1), r(frames > 0 ? frames : 1);
  const float* ins[2] = {in.data(), in.data()};
  float* outs[2] = {l.data(), r.data()};
  engine.processBlock(ins, 2, outs, 2, frames);
  ASSERT_FALSE(engine.lastBlockDidFail());
}

// The parameter pushes among the trace lines, each as "frame a value src
// status"; the address and block counter are left out.
std::vector<std::string> pushes(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.rfind("E this=0x", 0) != 0) continue;
    unsigned long long blk = 0;
    unsigned frame = 0, index = 0;
    char value[64], src[32], status[32];
    void* self = nullptr;
    if (std::sscanf(l.c_str(), "E this=%p blk=%llu frame=%u kind=1 a=%u value=%63s src=%31s status=%31s", &self, &blk,
                    &frame, &index, value, src, status) != 7) {
      continue;
    }
    out.push_back(std::to_string(frame) + " " + std::to_string(index) + " " + value + " " + src + " " + status);
  }
  return out;
}

bool anyLineStartsWith(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const auto& l : lines) {
    if (l.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

bool anyLineHas(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

TEST(AdapterTrace, EventsReachTheKernelFrameOfTheirHostFrame) {
  ASSERT_TRUE(g_traceSet);
  {
    // 96000 Hz: kernel frame = host frame / 2, halves rounded up. A 512-frame
    // block converts 248 kernel frames, in chunks of 128 and 120.
    KernelEngine engine;
    ASSERT_TRUE(engine.setup(96000, 512));
    TraceReader trace;
    engine.pushParamNormalized(0, 0.25, 100);   // kernel frame 50, first chunk
    engine.pushParamNormalized(1, 0.75, 101);   // 50.5 -> 51
    engine.pushParamNormalized(2, 0.125, 300);  // 150: frame 22 of the second chunk
    engine.pushParamNormalized(4, 0.375, 510);  // 255: beyond this block's 248 frames
    engine.pushNoteOn(60, 0.5, 200, 0, 0);
    runBlock(engine, 512);
    EXPECT_EQ(pushes(trace.lines()),
              (std::vector<std::string>{"50 0 0.25 queue 0", "51 1 0.75 queue 0", "22 2 0.125 queue 0"}));
    // The late event waits, with its value not yet applied.
    EXPECT_EQ(engine.queuedEventCount(), 1);
    EXPECT_EQ(engine.paramValue(4), 0.5);
    EXPECT_EQ(engine.paramValue(2), 0.125);

    TraceReader next;
    runBlock(engine, 512);
    // Kernel frame 255 is frame 7 of the first chunk of the next block (from 248).
    EXPECT_EQ(pushes(next.lines()), (std::vector<std::string>{"7 4 0.375 queue 0"}));
    EXPECT_EQ(engine.queuedEventCount(), 0);
    // In adapter mode the trace holds only the parameter pushes: no chunk
    // lines and no note lines, and the refused note leaves no code.
    EXPECT_FALSE(anyLineStartsWith(trace.lines(), "B "));
    EXPECT_FALSE(anyLineHas(trace.lines(), " kind=2 "));
    engine.drainRuntimeDiagnostics();
    EXPECT_EQ(engine.runtimeDiagnostics().count, 0u);
  }
  {
    // An offset past the end of its block is not dropped in adapter mode: host
    // frame 1000 is kernel frame 500, converted by the second block (kernel
    // frames 248 .. 503), in its second chunk (from 376).
    KernelEngine engine;
    ASSERT_TRUE(engine.setup(96000, 512));
    TraceReader trace;
    engine.pushParamNormalized(6, 0.0625, 1000);
    runBlock(engine, 512);
    EXPECT_TRUE(pushes(trace.lines()).empty());
    runBlock(engine, 512);
    EXPECT_EQ(pushes(trace.lines()), (std::vector<std::string>{"124 6 0.0625 queue 0"}));
  }
  {
    // 44100 Hz: host frame 1000 is kernel frame 1088.4 -> 1088. It arrives in
    // the second block, which converts kernel frames 540 .. 1097; its fifth
    // chunk starts at 1052.
    KernelEngine engine;
    ASSERT_TRUE(engine.setup(44100, 512));
    runBlock(engine, 512);
    TraceReader trace;
    engine.pushParamNormalized(8, 0.625, 1000 - 512);
    runBlock(engine, 512);
    EXPECT_EQ(pushes(trace.lines()), (std::vector<std::string>{"36 8 0.625 queue 0"}));
  }
}

TEST(AdapterTrace, ValuesStoredByAZeroFrameBlockReachTheKernel) {
  {
    KernelEngine engine;
    ASSERT_TRUE(engine.setup(96000, 512));
    runBlock(engine, 512);
    // Host frame 1023 is kernel frame 511.5 -> 512, beyond the 504 frames the
    // two blocks convert: the value is still queued when the zero-frame block
    // comes, and keeps its own kernel frame. The zero-frame block's value,
    // which no later block queues again here, is held at the next block's
    // first frame, host frame 1024, kernel frame 512: both land 8 frames into
    // the next block's first chunk.
    engine.pushParamNormalized(2, 0.875, 511);
    runBlock(engine, 512);
    ASSERT_EQ(engine.queuedEventCount(), 1);
    engine.pushParamNormalized(5, 0.125, 0);
    TraceReader trace;
    runBlock(engine, 0);
    EXPECT_EQ(engine.queuedEventCount(), 2);
    EXPECT_TRUE(pushes(trace.lines()).empty());  // the kernel is not called
    runBlock(engine, 512);
    EXPECT_EQ(pushes(trace.lines()),
              (std::vector<std::string>{"8 2 0.875 queue 0", "8 5 0.125 republish 0"}));
  }
  {
    // The same at 48000 Hz, where nothing is carried over.
    KernelEngine engine;
    ASSERT_TRUE(engine.setup(48000, 512));
    runBlock(engine, 512);
    engine.pushParamNormalized(3, 0.25, 0);
    engine.pushParamNormalized(3, 0.375, 7);
    TraceReader trace;
    runBlock(engine, 0);
    runBlock(engine, 64);
    EXPECT_EQ(pushes(trace.lines()), (std::vector<std::string>{"0 3 0.375 republish 0"}));
  }
}

TEST(AdapterTrace, AFrameZeroValueTheKernelRefusedIsOfferedAgain) {
  // The kernel takes 64 events per call. At 96000 Hz a 512-frame block
  // converts 248 kernel frames in two chunks; the 65th push at frame 0 is
  // refused in the first and must come back at the start of the second, not
  // be held back as "already queued at frame 0".
  KernelEngine engine;
  ASSERT_TRUE(engine.setup(96000, 512));
  TraceReader trace;
  for (int i = 0; i < 64; ++i) engine.pushParamNormalized(0, 0.25, 0);
  engine.pushParamNormalized(7, 0.625, 0);
  runBlock(engine, 512);
  const auto got = pushes(trace.lines());
  ASSERT_EQ(got.size(), 66u);
  EXPECT_EQ(got[63], "0 0 0.25 queue 0");
  EXPECT_EQ(got[64], "0 7 0.625 queue 3");
  EXPECT_EQ(got[65], "0 7 0.625 republish 0");
}
