#include "kernel_domains.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kernel_engine.h"

namespace {

using norve::KernelDomain;
using norve::KernelDomainPool;
using norve::KernelEngine;

void quietSink(void*, const uint8_t*, uint64_t, uint64_t) {}

struct Stereo {
  std::vector<float> left, right;
};

Stereo programme(int frames, double seed) {
  Stereo s{std::vector<float>(frames), std::vector<float>(frames)};
  for (int i = 0; i < frames; ++i) {
    s.left[i] = static_cast<float>(0.45 * std::sin(i * 0.029 * seed));
    s.right[i] = static_cast<float>(0.35 * std::sin(i * 0.013 * seed + 0.5));
  }
  return s;
}

// One instance's whole life on one thread: setup, a few blocks with
// automation, the rendered output.
struct Job {
  double rate;
  int block;
  double seed;
};

Stereo renderJob(KernelEngine& engine, const Job& job, const Stereo& in) {
  const int total = static_cast<int>(in.left.size());
  Stereo out{std::vector<float>(total), std::vector<float>(total)};
  for (int at = 0, n = 0; at < total; at += job.block, ++n) {
    const int frames = total - at < job.block ? total - at : job.block;
    engine.pushParamNormalized(static_cast<uint32_t>(n % 9), 0.2 + 0.07 * (n % 9), frames / 3);
    const float* ins[2] = {in.left.data() + at, in.right.data() + at};
    float* outs[2] = {out.left.data() + at, out.right.data() + at};
    engine.processBlock(ins, 2, outs, 2, frames);
    EXPECT_FALSE(engine.lastBlockDidFail());
  }
  return out;
}

Stereo renderAlone(const Job& job, const Stereo& in) {
  KernelEngine engine;  // the process's own pool: the built-in copy
  EXPECT_TRUE(engine.setup(job.rate, 512));
  EXPECT_EQ(engine.kernelDomainIndex(), 0);
  return renderJob(engine, job, in);
}

// Each job's input and its output rendered alone, one after the other.
struct Reference {
  std::vector<Stereo> inputs, alone;
};

Reference reference(const std::vector<Job>& jobs, int frames) {
  Reference r;
  for (const Job& j : jobs) {
    r.inputs.push_back(programme(frames, j.seed));
    r.alone.push_back(renderAlone(j, r.inputs.back()));
  }
  return r;
}

// Descriptors open in this process, and mappings of its address space.
int openDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int n = 0;
  while (readdir(dir) != nullptr) ++n;
  closedir(dir);
  return n;
}

int mappings() {
  std::ifstream maps("/proc/self/maps");
  int n = 0;
  for (std::string line; std::getline(maps, line);) ++n;
  return n;
}

// One engine per job in `pool`, set up on this thread as a host would.
std::vector<std::unique_ptr<KernelEngine>> setUp(KernelDomainPool& pool, const std::vector<Job>& jobs) {
  std::vector<std::unique_ptr<KernelEngine>> engines;
  for (const Job& j : jobs) {
    engines.push_back(std::make_unique<KernelEngine>(pool));
    EXPECT_TRUE(engines.back()->setup(j.rate, 512));
  }
  return engines;
}

TEST(KernelDomains, EachDomainIsAKernelOfItsOwnWith32Slots) {
  KernelDomainPool pool(3, false, quietSink);
  std::vector<KernelDomain*> domains;
  for (int i = 0; i < 3; ++i) domains.push_back(pool.acquire());
  ASSERT_EQ(pool.domainCount(), 3);
  for (KernelDomain* d : domains) {
    SCOPED_TRACE(d->index());
    ASSERT_FALSE(d->isBuiltIn());
    std::lock_guard<norve::FairLock> held(d->lock());
    // A table of its own: every domain's first instance is handle 1, slot 0.
    std::vector<double> handles;
    for (int n = 0; n < 32; ++n) handles.push_back(d->api().create(128, 2, 2, 48000.0));
    EXPECT_EQ(handles.front(), 1.0);
    EXPECT_EQ(handles.back(), 32.0);
    EXPECT_EQ(d->api().create(128, 2, 2, 48000.0), 0.0);  // the 33rd
    EXPECT_GT(d->heapBlocks(), 0u);
    for (double h : handles) EXPECT_EQ(d->api().destroy(static_cast<uint32_t>(h)), 0.0);
  }
  // The built-in copy is untouched by all of this.
  EXPECT_EQ(norve::builtInKernelApi().abiVersion(), 2.0);
  for (KernelDomain* d : domains) pool.release(d);
  EXPECT_EQ(pool.domainCount(), 0);
}

TEST(KernelDomains, InstancesSpreadOverNewDomainsThenShareTheLeastLoaded) {
  KernelDomainPool pool(2, false, quietSink);
  KernelDomain* first = pool.acquire();
  KernelDomain* second = pool.acquire();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first, second);  // a second domain before sharing the first
  std::vector<KernelDomain*> taken = {first, second};
  for (int n = 2; n < 64; ++n) taken.push_back(pool.acquire());
  for (KernelDomain* d : taken) ASSERT_NE(d, nullptr);
  EXPECT_EQ(pool.instanceCount(first), 32);
  EXPECT_EQ(pool.instanceCount(second), 32);
  EXPECT_EQ(pool.acquire(), nullptr);  // every domain full

  // A freed slot is taken again where it was freed.
  pool.release(second);
  EXPECT_EQ(pool.acquire(), second);

  for (KernelDomain* d : taken) pool.release(d);
  EXPECT_EQ(pool.instanceCount(), 0);
  EXPECT_EQ(pool.domainCount(), 0);  // loaded domains go when empty
}

TEST(KernelDomains, SetupFailsOnlyWhenEveryDomainIsFull) {
  KernelDomainPool pool(1, false, quietSink);
  std::vector<std::unique_ptr<KernelEngine>> engines;
  for (int n = 0; n < 32; ++n) {
    engines.push_back(std::make_unique<KernelEngine>(pool));
    ASSERT_TRUE(engines.back()->setup(n % 2 ? 44100 : 48000, 256)) << n;
  }
  KernelEngine extra(pool);
  EXPECT_FALSE(extra.setup(48000, 256));
  EXPECT_FALSE(extra.isReady());
  EXPECT_EQ(extra.kernelDomainIndex(), -1);
  const auto& log = extra.runtimeDiagnostics();
  ASSERT_GE(log.count, 2u);
  EXPECT_EQ(log.entries[0].code, 1u);   // no kernel instance
  EXPECT_EQ(log.entries[1].code, 15u);  // kernel unavailable
  std::vector<float> l(64, 1.0f), r(64, 1.0f);
  float* outs[2] = {l.data(), r.data()};
  extra.processBlock(nullptr, 0, outs, 2, 64);
  EXPECT_TRUE(extra.lastBlockDidFail());
  EXPECT_EQ(l, std::vector<float>(64, 0.0f));

  // Once an instance leaves, the next setup finds its slot.
  engines.pop_back();
  EXPECT_TRUE(extra.setup(48000, 256));
  EXPECT_EQ(extra.kernelDomainIndex(), 0);
  // A later setup keeps the instance where it is.
  EXPECT_TRUE(extra.setup(96000, 512));
  EXPECT_EQ(extra.kernelDomainIndex(), 0);
  EXPECT_EQ(pool.instanceCount(), 32);
}

TEST(KernelDomains, TheAudioRoadAllocatesNothingInALoadedDomain) {
  KernelDomainPool pool(1, false, quietSink);
  const Stereo in = programme(512, 1.0);
  for (double rate : {48000.0, 44100.0}) {
    SCOPED_TRACE(rate);
    KernelEngine engine(pool);
    ASSERT_TRUE(engine.setup(rate, 512));
    Stereo out{std::vector<float>(512), std::vector<float>(512)};
    const float* ins[2] = {in.left.data(), in.right.data()};
    float* outs[2] = {out.left.data(), out.right.data()};
    engine.processBlock(ins, 2, outs, 2, 512);
    KernelDomain* domain = pool.domainAt(engine.kernelDomainIndex());
    ASSERT_NE(domain, nullptr);
    auto requests = [&] {
      std::lock_guard<norve::FairLock> held(domain->lock());
      return domain->heapRequests();
    };
    const uint64_t before = requests();
    EXPECT_GT(before, 0u);  // its run-time did allocate, at load and create
    for (int b = 0; b < 8; ++b) {
      engine.pushParamNormalized(b % 9, 0.1 * b, 17 * b);
      engine.processBlock(ins, 2, outs, 2, 512);
      engine.processBlock(ins, 2, outs, 2, 0);
    }
    EXPECT_EQ(requests(), before);
  }
}

TEST(KernelDomains, EveryInstanceUpToTheCeilingHasADomainOfItsOwn) {
  // As many instances as a process may hold, every one set up before any
  // renders, then rendered block by block in turn: any two that shared a
  // kernel's state would disturb each other's output.
  constexpr int kBlock = 256;
  const std::vector<Job> jobs = {{48000, kBlock, 1.0}, {44100, kBlock, 1.4}, {96000, kBlock, 0.6}};
  const Reference ref = reference(jobs, 512);
  const int descriptors = openDescriptors();

  KernelDomainPool pool(KernelDomainPool::kMaxDomains, false, quietSink);
  std::vector<std::unique_ptr<KernelEngine>> engines;
  std::set<int> domains;
  for (int i = 0; i < KernelDomainPool::kMaxInstances; ++i) {
    engines.push_back(std::make_unique<KernelEngine>(pool));
    ASSERT_TRUE(engines.back()->setup(jobs[i % jobs.size()].rate, 512)) << i;
    domains.insert(engines.back()->kernelDomainIndex());
  }
  EXPECT_EQ(domains.size(), static_cast<size_t>(KernelDomainPool::kMaxInstances));
  EXPECT_EQ(pool.domainCount(), KernelDomainPool::kMaxInstances);
  // One descriptor for the whole process (the file every copy maps its code
  // from), none for each domain.
  EXPECT_LE(openDescriptors(), descriptors + 1);

  // The next instance is refused cleanly, and its blocks are silence.
  KernelEngine extra(pool);
  EXPECT_FALSE(extra.setup(48000, 512));
  EXPECT_EQ(extra.kernelDomainIndex(), -1);
  ASSERT_GE(extra.runtimeDiagnostics().count, 1u);
  EXPECT_EQ(extra.runtimeDiagnostics().entries[0].code, 1u);
  std::vector<float> l(256, 1.0f), r(256, 1.0f);
  float* silent[2] = {l.data(), r.data()};
  extra.processBlock(nullptr, 0, silent, 2, 256);
  EXPECT_TRUE(extra.lastBlockDidFail());
  EXPECT_EQ(l, std::vector<float>(256, 0.0f));
  EXPECT_EQ(pool.instanceCount(), KernelDomainPool::kMaxInstances);

  std::vector<Stereo> out(engines.size(), Stereo{std::vector<float>(512), std::vector<float>(512)});
  for (int at = 0, n = 0; at < 512; at += kBlock, ++n) {
    for (size_t i = 0; i < engines.size(); ++i) {
      const Stereo& in = ref.inputs[i % jobs.size()];
      const float* ins[2] = {in.left.data() + at, in.right.data() + at};
      float* outs[2] = {out[i].left.data() + at, out[i].right.data() + at};
      // As renderJob does.
      engines[i]->pushParamNormalized(static_cast<uint32_t>(n % 9), 0.2 + 0.07 * (n % 9), kBlock / 3);
      engines[i]->processBlock(ins, 2, outs, 2, kBlock);
    }
  }
  for (size_t i = 0; i < engines.size(); ++i) {
    const Stereo& alone = ref.alone[i % jobs.size()];
    ASSERT_EQ(out[i].left, alone.left) << i;
    ASSERT_EQ(out[i].right, alone.right) << i;
  }

  // Every domain goes with its instance, and the freed room is there again.
  engines.pop_back();
  EXPECT_TRUE(extra.setup(48000, 512));
  EXPECT_GE(extra.kernelDomainIndex(), 0);
  engines.clear();
  EXPECT_EQ(pool.domainCount(), 1);
  EXPECT_EQ(pool.instanceCount(), 1);
}

TEST(KernelDomains, LoadingAndUnloadingLeavesNoDescriptorOrMappingBehind) {
  KernelDomainPool pool(KernelDomainPool::kMaxDomains, false, quietSink);
  // A first load and unload, so that whatever the process keeps for good
  // (the image's libraries, the loader's tables, the one file every copy
  // maps its code from) is there before counting.
  pool.release(pool.acquire());
  const int descriptors = openDescriptors();
  const int maps = mappings();
  int loads = 0;
  for (int round = 0; round < 40; ++round) {
    std::vector<KernelDomain*> held;
    for (int n = 0; n < 1 + round % 5; ++n, ++loads) held.push_back(pool.acquire());
    std::set<KernelDomain*> distinct(held.begin(), held.end());
    ASSERT_EQ(distinct.size(), held.size()) << round;
    for (KernelDomain* d : held) {
      ASSERT_NE(d, nullptr);
      // Every load a fresh copy: its first instance is handle 1 of its own.
      std::lock_guard<norve::FairLock> lock(d->lock());
      const double h = d->api().create(128, 2, 2, 48000.0);
      EXPECT_EQ(h, 1.0) << round;
      d->api().destroy(static_cast<uint32_t>(h));
    }
    EXPECT_EQ(openDescriptors(), descriptors) << round;
    for (KernelDomain* d : held) pool.release(d);
    ASSERT_EQ(pool.domainCount(), 0);
  }
  // A copy left loaded keeps five mappings. The process may map a little
  // more as it goes (a checked build's allocator does), never one per load.
  EXPECT_LT(mappings() - maps, loads / 2) << loads << " loads";
}

// The file and the protection of the mapping that holds `address`.
std::string mappingOf(const void* address) {
  std::ifstream maps("/proc/self/maps");
  const auto at = reinterpret_cast<uintptr_t>(address);
  for (std::string line; std::getline(maps, line);) {
    unsigned long begin = 0, end = 0;
    char perms[8] = {0};
    unsigned long offset = 0;
    char device[16] = {0};
    unsigned long inode = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %7s %lx %15s %lu", &begin, &end, perms, &offset, device, &inode) == 6 &&
        at >= begin && at < end) {
      return std::string(perms) + " " + device + " " + std::to_string(inode);
    }
  }
  return "";
}

TEST(KernelDomains, LoadedCopiesShareTheirCodePagesAndKeepTheirOwnState) {
  KernelDomainPool pool(3, false, quietSink);
  KernelDomain* a = pool.acquire();
  KernelDomain* b = pool.acquire();
  ASSERT_TRUE(a && b);
  const std::string codeA = mappingOf(reinterpret_cast<const void*>(a->api().process));
  const std::string codeB = mappingOf(reinterpret_cast<const void*>(b->api().process));
  EXPECT_EQ(codeA.substr(0, 4), "r-xp");
  EXPECT_EQ(codeA, codeB);  // one file, so one set of pages for both
  // Their run-time globals are their own, and writable.
  std::lock_guard<norve::FairLock> lockA(a->lock());
  std::lock_guard<norve::FairLock> lockB(b->lock());
  EXPECT_EQ(a->api().create(128, 2, 2, 48000.0), 1.0);
  EXPECT_EQ(a->api().create(128, 2, 2, 48000.0), 2.0);
  EXPECT_EQ(b->api().create(128, 2, 2, 48000.0), 1.0);
  for (uint32_t h : {1u, 2u}) a->api().destroy(h);
  b->api().destroy(1);
}

TEST(KernelDomains, PoolsOfTheirOwnNeverShareACopy) {
  // Pools of one domain each, loaded and unloaded in turn: the descriptors
  // of earlier loads are gone and their numbers come back, yet each load is
  // a copy of its own.
  KernelDomainPool a(1, false, quietSink), b(1, false, quietSink);
  for (int round = 0; round < 6; ++round) {
    KernelDomain* first = a.acquire();
    KernelDomain* second = b.acquire();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->api().create, second->api().create) << round;
    for (KernelDomain* d : {first, second}) {
      std::lock_guard<norve::FairLock> lock(d->lock());
      const double h = d->api().create(128, 2, 2, 48000.0);
      EXPECT_EQ(h, 1.0) << round;
      d->api().destroy(static_cast<uint32_t>(h));
    }
    (round % 2 ? a : b).release(round % 2 ? first : second);
    (round % 2 ? b : a).release(round % 2 ? second : first);
  }
}

TEST(KernelDomainsThreads, InstancesRenderAsTheyDoAloneInWhicheverDomain) {
  // More instances than domains, so some domains are shared by instances on
  // different threads, at the kernel's rate and behind the adapter.
  const std::vector<Job> jobs = {{48000, 512, 1.0}, {44100, 256, 1.3}, {48000, 100, 0.7},
                                 {96000, 512, 1.9}, {48000, 128, 1.1}, {22050, 300, 0.5},
                                 {48000, 333, 1.7}, {44100, 512, 0.9}};
  const Reference ref = reference(jobs, 6000);

  KernelDomainPool pool(5, false, quietSink);
  const auto engines = setUp(pool, jobs);
  std::set<int> used;
  for (const auto& e : engines) used.insert(e->kernelDomainIndex());
  EXPECT_EQ(used.size(), 5u);

  std::vector<Stereo> together(jobs.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < jobs.size(); ++i) {
    threads.emplace_back([&, i] { together[i] = renderJob(*engines[i], jobs[i], ref.inputs[i]); });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(together[i].left, ref.alone[i].left);
    EXPECT_EQ(together[i].right, ref.alone[i].right);
  }
}

// Every job's engine rendering its whole job on a thread of its own.
struct Renderers {
  Renderers(const std::vector<std::unique_ptr<KernelEngine>>& engines, const std::vector<Job>& jobs,
            const Reference& ref)
      : got(jobs.size()), running(static_cast<int>(jobs.size())) {
    for (size_t i = 0; i < jobs.size(); ++i) {
      threads.emplace_back([&, i] {
        got[i] = renderJob(*engines[i], jobs[i], ref.inputs[i]);
        running.fetch_sub(1);
      });
    }
  }
  void join() {
    for (auto& t : threads) t.join();
  }
  void expectAsAlone(const Reference& ref) const {
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].left, ref.alone[i].left);
      EXPECT_EQ(got[i].right, ref.alone[i].right);
    }
  }
  std::vector<Stereo> got;
  std::atomic<int> running;
  std::vector<std::thread> threads;
};

TEST(KernelDomainsThreads, DomainsComeAndGoWhileOthersRender) {
  // One thread keeps making and destroying instances, each time loading a
  // domain and unloading it again, or sharing one that others render in.
  const std::vector<Job> jobs = {{48000, 256, 1.2}, {44100, 512, 0.8}, {48000, 64, 1.5}};
  const Reference ref = reference(jobs, 24000);

  KernelDomainPool pool(4, false, quietSink);
  auto engines = setUp(pool, jobs);
  Renderers renderers(engines, jobs, ref);

  const Stereo churnIn = programme(512, 2.0);
  int rounds = 0;
  while (renderers.running.load() > 0 || rounds < 10) {
    // Two at a time: the first loads the fourth domain, the second shares.
    KernelEngine a(pool), b(pool);
    ASSERT_TRUE(a.setup(rounds % 2 ? 96000 : 48000, 512));
    ASSERT_TRUE(b.setup(48000, 512));
    EXPECT_NE(a.kernelDomainIndex(), b.kernelDomainIndex());
    Stereo outA = renderJob(a, {48000, 512, 2.0}, churnIn);
    Stereo outB = renderJob(b, {48000, 512, 2.0}, churnIn);
    EXPECT_EQ(pool.domainCount(), 4);
    ++rounds;
  }
  renderers.join();
  EXPECT_EQ(pool.domainCount(), 3);  // the churned domain went with its instance
  renderers.expectAsAlone(ref);
  engines.clear();
  EXPECT_EQ(pool.domainCount(), 0);
}

TEST(KernelDomainsThreads, EveryNewInstanceLoadsADomainWhileOthersRender) {
  // The main thread keeps setting up and destroying instances, each loading
  // a domain of its own and unloading it again, while instances of their
  // own domains render on other threads, directly and behind the adapter.
  const std::vector<Job> jobs = {{48000, 512, 1.3}, {44100, 256, 0.9}, {48000, 128, 1.6}};
  const Reference ref = reference(jobs, 20000);

  KernelDomainPool pool(KernelDomainPool::kMaxDomains, false, quietSink);
  auto engines = setUp(pool, jobs);
  Renderers renderers(engines, jobs, ref);

  const Job churnJob = {48000, 512, 2.0};
  const Stereo churnIn = programme(1024, churnJob.seed);
  const Stereo churnAlone = renderAlone(churnJob, churnIn);
  std::set<int> busy;
  for (const auto& e : engines) busy.insert(e->kernelDomainIndex());
  int rounds = 0;
  while (renderers.running.load() > 0 || rounds < 10) {
    std::vector<std::unique_ptr<KernelEngine>> churned;
    for (int n = 0; n < 1 + rounds % 4; ++n) {
      churned.push_back(std::make_unique<KernelEngine>(pool));
      ASSERT_TRUE(churned.back()->setup(churnJob.rate, 512));
      const int index = churned.back()->kernelDomainIndex();
      EXPECT_EQ(pool.instanceCount(pool.domainAt(index)), 1);
      EXPECT_EQ(busy.count(index), 0u);
    }
    EXPECT_EQ(pool.domainCount(), static_cast<int>(jobs.size() + churned.size()));
    for (auto& e : churned) {
      const Stereo out = renderJob(*e, churnJob, churnIn);
      EXPECT_EQ(out.left, churnAlone.left);
    }
    ++rounds;
  }
  renderers.join();
  EXPECT_EQ(pool.domainCount(), static_cast<int>(jobs.size()));
  renderers.expectAsAlone(ref);
  engines.clear();
  EXPECT_EQ(pool.domainCount(), 0);
}

}  // namespace
