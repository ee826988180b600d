// What the kernel receives, read back from the kernel trace file. The file is
// opened once per process from NORVE_KERNEL_TRACE, so this test binary sets
// the variable before anything runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kernel_engine.h"

namespace {

using norve::KernelEngine;

std::string tracePath() {
  static const std::string path = "/tmp/plimb-kernel-trace-" + std::to_string(getpid()) + ".log";
  return path;
}

const bool g_traceSet = [] {
  std::remove(tracePath().c_str());
  setenv("NORVE_KERNEL_TRACE", tracePath().c_str(), 1);
  return true;
}();

// Lines written to the trace since the reader was made.
class TraceReader {
 public:
  TraceReader() : start_(size()) {}
  std::vector<std::string> lines() const {
    std::ifstream f(tracePath());
    f.seekg(static_cast<std::streamoff>(start_));
    std::vector<std::string> out;
    std::string line;
    while (std::getline(f, line)) out.push_back(line);
    return out;
  }

 private:
  static size_t size() {
    std::ifstream f(tracePath(), std::ios::ate);
    return f ? static_cast<size_t>(f.tellg()) : 0;
  }
  size_t start_;
};

// Whether a line has the shape of a pattern in which "{p}" stands for a
// pointer (0x and hex digits) and "{n}" for one or more decimal digits.
bool shaped(const std::string& line, const std::string& pattern) {
  size_t i = 0, j = 0;
  while (j < pattern.size()) {
    if (pattern.compare(j, 3, "{p}") == 0 || pattern.compare(j, 3, "{n}") == 0) {
      const bool pointer = pattern[j + 1] == 'p';
      size_t start = i;
      if (pointer) {
        if (line.compare(i, 2, "0x") != 0) return false;
        i += 2;
        start = i;
        while (i < line.size() && std::isxdigit(static_cast<unsigned char>(line[i]))) ++i;
      } else {
        while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
      }
      if (i == start) return false;
      j += 3;
      continue;
    }
    if (i >= line.size() || line[i] != pattern[j]) return false;
    ++i;
    ++j;
  }
  return i == line.size();
}

std::vector<std::string> matching(const std::vector<std::string>& lines, const std::string& part) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if ((part.size() > 0 && part[0] == '^') ? l.compare(0, part.size() - 1, part, 1) == 0
                                             : l.find(part) != std::string::npos) {
      out.push_back(l);
    }
  }
  return out;
}

void runBlock(KernelEngine& engine, int frames) {
  std::vector<float> l(frames), r(frames);
  float* outs[2] = {l.data(), r.data()};
  engine.processBlock(nullptr, 0, outs, 2, frames);
}


}  // namespace

TEST(KernelTrace, WritesSetupBlockAndEventLinesInTheirFormats) {
  ASSERT_TRUE(g_traceSet);
  KernelEngine engine;
  TraceReader trace;
  ASSERT_TRUE(engine.setup(48000, 300));
  engine.pushParamNormalized(2, 0.25, 5);
  engine.pushNoteOn(60, 0.8, 140, 0, 1);
  runBlock(engine, 300);
  auto lines = trace.lines();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_TRUE(shaped(lines[0], "S this={p} rate=48000 kernelRate=48000 handle={n}")) << lines[0];
  auto blocks = matching(lines, "^B ");
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_TRUE(shaped(blocks[0], "B this={p} blk={n} off=0 chunk=128 frames=300 events=2")) << blocks[0];
  EXPECT_TRUE(shaped(blocks[2], "B this={p} blk={n} off=256 chunk=44 frames=300 events=2")) << blocks[2];
  auto events = matching(lines, "^E ");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(shaped(events[0], "E this={p} blk={n} frame=5 kind=1 a=2 value=0.25 src=queue status=0")) << events[0];
  // The note goes to the kernel at its frame within the second chunk and is refused.
  EXPECT_TRUE(
      shaped(events[1], "E this={p} blk={n} frame=12 kind=2 a=60 value=0.80000000000000004 src=queue status=2"))
      << events[1];
}

TEST(KernelTrace, AdapterSetupNamesTheKernelRate) {
  KernelEngine engine;
  TraceReader trace;
  ASSERT_TRUE(engine.setup(44100, 256));
  auto lines = trace.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(shaped(lines[0], "S this={p} rate=44100 kernelRate=48000 handle={n}")) << lines[0];
}

TEST(KernelTrace, RestoredValuesAreRepublishedAtFrameZeroUnlessAnEventIsThere) {
  KernelEngine engine;
  ASSERT_TRUE(engine.setup(48000, 256));
  runBlock(engine, 128);  // the setup's own republish (all values are 0.5: nothing to send)
  {
    TraceReader trace;
    engine.setParamValue(3, 0.8);
    engine.setParamValue(4, 0.5);  // equal to what the kernel has: not sent
    runBlock(engine, 256);
    auto pushes = matching(trace.lines(), "^E ");
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_NE(pushes[0].find("frame=0 kind=1 a=3 value=0.80000000000000004 src=republish status=0"), std::string::npos)
        << pushes[0];
  }
  {
    TraceReader trace;
    engine.setParamValue(3, 0.1);
    engine.pushParamNormalized(3, 0.6, 0);  // the block's own value wins over the restored one
    runBlock(engine, 128);
    auto pushes = matching(trace.lines(), "^E ");
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_NE(pushes[0].find("a=3 value=0.59999999999999998 src=queue status=0"), std::string::npos) << pushes[0];
    EXPECT_EQ(engine.paramValue(3), 0.6);
  }
}

TEST(KernelTrace, AFrameZeroValueTheKernelRefusedStillReachesIt) {
  KernelEngine engine;
  ASSERT_TRUE(engine.setup(48000, 256));
  runBlock(engine, 128);
  TraceReader trace;
  // The kernel takes 64 events per call: the 65th and later are refused and
  // must be offered again at the next chunk, not skipped as "already queued".
  for (int i = 0; i < 64; ++i) engine.pushParamNormalized(0, 0.3, 0);
  engine.pushParamNormalized(7, 0.9, 0);
  runBlock(engine, 256);
  auto lines = trace.lines();
  auto refused = matching(lines, "a=7 value=0.90000000000000002 src=queue status=3");
  EXPECT_EQ(refused.size(), 1u);
  auto republished = matching(lines, "frame=0 kind=1 a=7 value=0.90000000000000002 src=republish status=0");
  EXPECT_EQ(republished.size(), 1u);
}
