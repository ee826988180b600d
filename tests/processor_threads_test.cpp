// Several processors in one process, each driven by its own thread the way a
// host with parallel audio threads does. Each kernel instance has a kernel
// domain of its own, so every render must come out exactly as it does alone,
// whichever domain it lands in and whoever else renders beside it.
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "bundle_host.h"

namespace plimb::bundletest {
namespace {

struct Job {
  double rate;
  int32 block;
  double flutter;
};

// Kernel domains loaded into this process now: the distinct in-memory files
// mapped under the domains' name.
size_t loadedKernelDomains() {
  std::ifstream maps("/proc/self/maps");
  std::set<std::string> inodes;
  for (std::string line; std::getline(maps, line);) {
    if (line.find("plimb-kernel-domain") == std::string::npos) continue;
    std::istringstream f(line);
    std::string range, perms, offset, dev, inode;
    f >> range >> perms >> offset >> dev >> inode;
    inodes.insert(inode);
  }
  return inodes.size();
}

RenderResult renderJob(Processor& p, const Job& j, const Planar& in) {
  return render(p, in, {j.block, 0, j.block / 2 + 1}, [&](size_t start, int32 frames, ParameterChanges& pc) {
    if (start == 0) pc.add(3, 0, j.flutter);
    if (frames > 10) pc.add(8, frames / 2, 0.3 + 0.4 * static_cast<double>(start % 3) / 2.0);
  });
}

TEST(Threads, ParallelProcessorsRenderAsTheyDoAlone) {
  const std::vector<Job> jobs = {{48000.0, 512, 0.9}, {44100.0, 256, 0.2}, {96000.0, 1024, 0.6},
                                 {48000.0, 128, 0.1}, {22050.0, 300, 0.8}, {192000.0, 512, 0.5}};
  const size_t frames = 24000;

  std::vector<Planar> inputs;
  std::vector<RenderResult> alone;
  for (const Job& j : jobs) {
    inputs.push_back(testSignal(frames, j.rate, 180.0 + 10.0 * static_cast<double>(inputs.size())));
    auto p = makeProcessor(j.rate, 1024);
    ASSERT_TRUE(p);
    alone.push_back(renderJob(*p, j, inputs.back()));
    ASSERT_EQ(alone.back().failed, 0);
  }

  // Created and set up on this (the main) thread, processed in parallel:
  // six of each job, more processors than a kernel's 32-slot table holds.
  constexpr size_t kCopies = 6;
  std::vector<std::unique_ptr<Processor>> procs;
  for (size_t c = 0; c < kCopies; ++c) {
    for (const Job& j : jobs) {
      procs.push_back(makeProcessor(j.rate, 1024));
      ASSERT_TRUE(procs.back());
    }
  }
  // Every one has a domain of its own: the module's built-in kernel and a
  // loaded copy for each of the others.
  EXPECT_EQ(loadedKernelDomains(), procs.size() - 1);
  std::vector<RenderResult> together(procs.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < procs.size(); ++i) {
    const size_t j = i % jobs.size();
    threads.emplace_back([&, i, j] { together[i] = renderJob(*procs[i], jobs[j], inputs[j]); });
  }
  for (auto& t : threads) t.join();

  for (size_t i = 0; i < procs.size(); ++i) {
    const size_t j = i % jobs.size();
    EXPECT_EQ(together[i].failed, 0) << i;
    EXPECT_EQ(firstDifference(together[i].out, alone[j].out), -1) << "processor " << i << " at " << jobs[j].rate;
  }
  procs.clear();
  EXPECT_EQ(loadedKernelDomains(), 0u);  // unloaded with their last instance
}

TEST(Threads, SetupOfOneProcessorWhileOthersProcess) {
  // A host may make, configure and drop instances on its main thread while
  // the audio threads of others run; each new one loads a kernel domain and
  // its end unloads it again.
  Planar in = testSignal(48000, 48000.0);
  RenderResult aloneA, aloneB;
  {
    auto a = makeProcessor(48000.0, 512);
    auto b = makeProcessor(44100.0, 512);
    ASSERT_TRUE(a && b);
    aloneA = render(*a, in, {512});
    aloneB = render(*b, in, {512});
  }
  auto a = makeProcessor(48000.0, 512);
  auto b = makeProcessor(44100.0, 512);
  ASSERT_TRUE(a && b);
  RenderResult ra, rb;
  std::thread ta([&] { ra = render(*a, in, {512}); });
  std::thread tb([&] { rb = render(*b, in, {512}); });
  for (int k = 0; k < 20; ++k) {
    auto c = makeProcessor(k % 2 ? 96000.0 : 48000.0, 256);
    ASSERT_TRUE(c);
    Planar out(2);
    EXPECT_EQ(c->processBlock(testSignal(256, 48000.0), out, 256), kResultOk);
  }
  ta.join();
  tb.join();
  EXPECT_EQ(ra.failed + rb.failed, 0);
  EXPECT_EQ(firstDifference(ra.out, aloneA.out), -1);
  EXPECT_EQ(firstDifference(rb.out, aloneB.out), -1);
}

}  // namespace
}  // namespace plimb::bundletest
