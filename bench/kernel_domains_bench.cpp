// Many instances on many threads, the way a host with parallel audio threads
// runs them: each instance is a kernel host at 48 kHz in 512-frame blocks,
// set up on this (the main) thread and rendered on its own worker.
//
// InstancesOnThreads: N instances on N threads rendering flat out; counters
// give the total frames per second and the ratio to one thread. Every kernel
// host has a kernel domain of its own, so the figure should grow with N up
// to the number of free cores. InstancesInOneDomain is the same with every
// instance forced into one domain: one kernel for the whole process, as
// before domains, behind the fair lock.
//
// PacedInstances: K instances on each of T threads, each thread rendering
// all of its instances once per 512-frame period (10.67 ms) for a few
// seconds, as a host's audio callback does, optionally beside B threads that
// spin flat out the whole time (a host's GUI, disk and other plug-ins). A
// period whose work ends after the next period begins is a missed deadline;
// a thread already late by a whole period skips that period (counted as
// missed and "dropped"), as a host drops a buffer rather than catch up. The
// counters give the missed share of all periods in percent, the work per
// period (one thread's K renders, from the moment it starts them) at the
// median, the 99th percentile and the maximum, in microseconds, and the
// resident memory each instance added at setup. The workers run at a
// real-time priority where the system allows it (counter "realtime"). The
// counters beginning with "ref_" are the reference, taking turns with it in
// the same run: the same layout with each thread's instances on one private
// kernel copy, so that no two threads ever meet in a kernel, the machine's
// own figure for the same work.
//
// Every paced run lasts three seconds for each of the two; PLIMB_BENCH_SHORT
// (set by the test suite) makes it a tenth of a second,
// PLIMB_BENCH_PACED_SECONDS sets another length.
//
// InstanceSetupInDomain, DomainLoadAndUnload, InstanceFirstSetupAndDestroy
// and LoadedDomainMemory: what the main thread's side costs in time and what
// a loaded domain keeps in memory; FairLockUncontended: the lock's price per
// chunk when nobody waits.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel_domains.h"
#include "kernel_engine.h"

namespace {

using norve::KernelDomainPool;
using norve::KernelEngine;

constexpr int kBlock = 512;
constexpr double kRate = 48000.0;

struct Signal {
  std::vector<float> left, right;
};

Signal tone(int seed) {
  Signal s{std::vector<float>(kBlock), std::vector<float>(kBlock)};
  for (int i = 0; i < kBlock; ++i) {
    s.left[i] = static_cast<float>(0.4 * std::sin(0.031 * (i + 1) * (1 + seed % 7)));
    s.right[i] = static_cast<float>(0.3 * std::sin(0.017 * (i + 1) * (1 + seed % 5)));
  }
  return s;
}

// One instance with its own buffers.
struct Instance {
  explicit Instance(int seed, KernelDomainPool* pool)
      : engine(pool != nullptr ? std::make_unique<KernelEngine>(*pool) : std::make_unique<KernelEngine>()),
        in(tone(seed)),
        out{std::vector<float>(kBlock), std::vector<float>(kBlock)} {
    ok = engine->setup(kRate, kBlock);
    engine->pushParamNormalized(3, 0.2 + 0.01 * (seed % 50), 0);  // some flutter
  }
  void render() {
    const float* ins[2] = {in.left.data(), in.right.data()};
    float* outs[2] = {out.left.data(), out.right.data()};
    engine->processBlock(ins, 2, outs, 2, kBlock);
  }
  std::unique_ptr<KernelEngine> engine;
  Signal in, out;
  bool ok = false;
};

bool makeRealTime() {
  if (std::getenv("PLIMB_BENCH_NO_RT") != nullptr) return false;
  sched_param p{};
  p.sched_priority = 20;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
}

double g_oneThreadRate[2] = {0.0, 0.0};

// N instances on N threads. Each iteration lets every thread render block
// after block for one time slice; the figure is every frame rendered over the
// wall time, so a thread the system sets aside for a while costs only its own
// frames, not everybody's.
void runFlatOut(benchmark::State& state, bool oneDomain) {
  constexpr auto kSlice = std::chrono::milliseconds(20);
  const int n = static_cast<int>(state.range(0));
  std::unique_ptr<KernelDomainPool> pool;
  if (oneDomain) pool = std::make_unique<KernelDomainPool>(1, false, nullptr);
  std::vector<std::unique_ptr<Instance>> instances;
  for (int i = 0; i < n; ++i) {
    instances.push_back(std::make_unique<Instance>(i, pool.get()));
    if (!instances.back()->ok) {
      state.SkipWithError("setup failed");
      return;
    }
  }
  std::barrier start(n + 1), done(n + 1);
  std::atomic<bool> stop{false};
  std::atomic<bool> sliceOver{false};
  std::vector<int64_t> blocks(n, 0);
  std::vector<std::thread> workers;
  for (int i = 0; i < n; ++i) {
    workers.emplace_back([&, i] {
      for (;;) {
        start.arrive_and_wait();
        if (stop.load()) return;
        while (!sliceOver.load(std::memory_order_relaxed)) {
          instances[i]->render();
          ++blocks[i];
        }
        done.arrive_and_wait();
      }
    });
  }
  double seconds = 0.0;
  for (auto _ : state) {
    sliceOver = false;
    const auto t0 = std::chrono::steady_clock::now();
    start.arrive_and_wait();
    std::this_thread::sleep_for(kSlice);
    sliceOver = true;
    done.arrive_and_wait();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  stop = true;
  start.arrive_and_wait();
  for (auto& w : workers) w.join();

  int64_t total = 0;
  for (int64_t b : blocks) total += b;
  const double rate = static_cast<double>(total) * kBlock / seconds;
  if (n == 1) g_oneThreadRate[oneDomain] = rate;
  state.counters["frames_per_s"] = rate;
  state.counters["x_one_thread"] = g_oneThreadRate[oneDomain] > 0 ? rate / g_oneThreadRate[oneDomain] : 0.0;
  state.counters["realtime_instances"] = rate / kRate;
}

void InstancesOnThreads(benchmark::State& state) { runFlatOut(state, false); }
void InstancesInOneDomain(benchmark::State& state) { runFlatOut(state, true); }
BENCHMARK(InstancesOnThreads)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(15)->Arg(16)->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(InstancesInOneDomain)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

timespec plus(timespec t, int64_t ns) {
  ns += t.tv_nsec;
  t.tv_sec += ns / 1000000000;
  t.tv_nsec = ns % 1000000000;
  return t;
}

int64_t nanos(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

double pacedSeconds() {
  if (const char* v = std::getenv("PLIMB_BENCH_PACED_SECONDS")) {
    const double s = std::atof(v);
    if (s > 0) return s;
  }
  return std::getenv("PLIMB_BENCH_SHORT") != nullptr ? 0.1 : 3.0;
}

// Resident memory of the process in kilobytes, after giving back what the
// heap holds free, so that earlier runs do not hide what this one adds. The
// proportional figure: a page mapped many times over (the code every loaded
// kernel copy maps from one file) counts once.
double residentKilobytes() {
  malloc_trim(0);
  std::FILE* f = std::fopen("/proc/self/smaps_rollup", "r");
  if (f == nullptr) return 0.0;
  char line[256];
  double kilobytes = 0.0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "Pss: %lf kB", &kilobytes) == 1) break;
  }
  std::fclose(f);
  return kilobytes;
}

// Threads that keep a processor busy until told to stop.
class BusyThreads {
 public:
  explicit BusyThreads(int n) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        uint64_t x = 1;
        while (!stop_.load(std::memory_order_relaxed)) {
          for (int k = 0; k < 1000; ++k) x = x * 6364136223846793005ull + 1442695040888963407ull;
          benchmark::DoNotOptimize(x);
        }
      });
    }
  }
  ~BusyThreads() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// One way of placing a layout's instances, set up and measured.
struct PacedVariant {
  std::vector<std::unique_ptr<KernelDomainPool>> pools;  // private copies only
  std::vector<std::unique_ptr<Instance>> instances;
  double residentPerInstance = 0.0;
  std::vector<std::vector<int64_t>> work;  // per thread, per period
  std::vector<int> misses, dropped;

  // With `privateCopies` every thread's instances share one kernel copy of
  // their own (a pool per thread); otherwise they are the process's kernel
  // hosts, as a plug-in's are.
  bool setUp(int perThread, int threads, bool privateCopies) {
    const double before = residentKilobytes();
    if (privateCopies) {
      for (int t = 0; t < threads; ++t) pools.push_back(std::make_unique<KernelDomainPool>(1, false, nullptr));
    }
    for (int i = 0; i < perThread * threads; ++i) {
      instances.push_back(std::make_unique<Instance>(i, privateCopies ? pools[i / perThread].get() : nullptr));
      if (!instances.back()->ok) return false;
    }
    residentPerInstance = (residentKilobytes() - before) / (perThread * threads);
    work.resize(threads);
    misses.assign(threads, 0);
    dropped.assign(threads, 0);
    return true;
  }
  ~PacedVariant() { instances.clear(); }  // before their pools

  void report(benchmark::State& state, const std::string& prefix, double periods) const {
    std::vector<int64_t> all;
    int missed = 0, skipped = 0;
    for (size_t t = 0; t < work.size(); ++t) {
      all.insert(all.end(), work[t].begin(), work[t].end());
      missed += misses[t];
      skipped += dropped[t];
    }
    if (all.empty()) all.push_back(0);
    std::sort(all.begin(), all.end());
    auto at = [&](double q) { return static_cast<double>(all[static_cast<size_t>(q * (all.size() - 1))]) / 1000.0; };
    state.counters[prefix + "missed_pct"] = 100.0 * missed / periods;
    state.counters[prefix + "dropped"] = skipped;
    state.counters[prefix + "work_median_us"] = at(0.5);
    state.counters[prefix + "work_p99_us"] = at(0.99);
    state.counters[prefix + "work_max_us"] = at(1.0);
    state.counters[prefix + "rss_kb_per_instance"] = residentPerInstance;
  }
};

// Args: instances per thread, threads, busy threads beside them. The layout
// runs as the process's kernel hosts place it and, as the reference, on
// private kernel copies, a pool per thread, so that no two threads ever meet
// in a kernel: what the machine allows without any sharing. The two take
// turns in half-second stretches, so both see the machine in the same state
// however it changes; the reference's counters begin with "ref_".
void PacedInstances(benchmark::State& state) {
  const int perThread = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  const int busy = static_cast<int>(state.range(2));
  const int64_t period = static_cast<int64_t>(std::llround(1e9 * kBlock / kRate));
  const int periods = static_cast<int>(pacedSeconds() * kRate / kBlock);
  const int stretch = std::min(periods, static_cast<int>(0.5 * kRate / kBlock));

  PacedVariant variants[2];
  for (int v = 0; v < 2; ++v) {
    if (!variants[v].setUp(perThread, threads, v == 1)) {
      state.SkipWithError("setup failed");
      return;
    }
  }
  std::atomic<int> realTime{0};
  std::atomic<int> workerRuns{0};
  for (auto _ : state) {
    BusyThreads spinning(busy);
    for (int done = 0, turn = 0; done < 2 * periods; ++turn) {
      PacedVariant& run = variants[turn % 2];
      const int count = std::min(stretch, periods - static_cast<int>(run.work[0].size()));
      done += count;
      timespec begin;
      clock_gettime(CLOCK_MONOTONIC, &begin);
      begin = plus(begin, 20000000);  // every worker ready before the first period
      std::vector<std::thread> workers;
      for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
          workerRuns.fetch_add(1);
          if (makeRealTime()) realTime.fetch_add(1);
          for (int p = 0; p < count; ++p) {
            const timespec wake = plus(begin, period * p);
            timespec start;
            clock_gettime(CLOCK_MONOTONIC, &start);
            if (nanos(start) >= nanos(wake) + period) {
              ++run.misses[t];
              ++run.dropped[t];
              continue;
            }
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) != 0) {
            }
            clock_gettime(CLOCK_MONOTONIC, &start);
            for (int k = 0; k < perThread; ++k) run.instances[t * perThread + k]->render();
            timespec end;
            clock_gettime(CLOCK_MONOTONIC, &end);
            run.work[t].push_back(nanos(end) - nanos(start));
            if (nanos(end) > nanos(wake) + period) ++run.misses[t];
          }
        });
      }
      for (auto& w : workers) w.join();
    }
  }

  const double allPeriods = static_cast<double>(threads) * periods;
  state.counters["instances"] = perThread * threads;
  state.counters["periods"] = allPeriods;
  state.counters["period_us"] = static_cast<double>(period) / 1000.0;
  state.counters["realtime"] = realTime.load() == workerRuns.load() ? 1 : 0;
  variants[0].report(state, "", allPeriods);
  variants[1].report(state, "ref_", allPeriods);
}

// 240 instances on 15 threads and on 8 are layouts where instances outnumber
// threads many times over, as in a large session; the same beside four busy
// threads is that session on a machine doing other work.
BENCHMARK(PacedInstances)
    ->ArgNames({"per_thread", "threads", "busy"})
    ->Args({32, 1, 0})
    ->Args({16, 2, 0})
    ->Args({8, 4, 0})
    ->Args({15, 16, 0})
    ->Args({16, 15, 0})
    ->Args({30, 8, 0})
    ->Args({16, 15, 4})
    ->Args({30, 8, 4})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// How long the main thread holds a domain's lock while it sets up an
// instance: the kernel's create, the two views and a destroy of the previous
// instance, which is what an audio thread in the same domain may wait for.
void InstanceSetupInDomain(benchmark::State& state) {
  KernelDomainPool pool(1, false, nullptr);
  norve::KernelDomain* domain = pool.acquire();
  if (domain == nullptr) {
    state.SkipWithError("no domain");
    return;
  }
  const norve::KernelApi& k = domain->api();
  uint32_t handle = 0;
  for (auto _ : state) {
    std::lock_guard<norve::FairLock> held(domain->lock());
    if (handle != 0) k.destroy(handle);
    handle = static_cast<uint32_t>(k.create(128, 2, 2, kRate));
    float* in = nullptr;
    float* out = nullptr;
    uint64_t n = 0;
    k.inputView(handle, &in, &n);
    k.outputView(handle, &out, &n);
    benchmark::DoNotOptimize(in);
    benchmark::DoNotOptimize(out);
  }
  {
    std::lock_guard<norve::FairLock> held(domain->lock());
    k.destroy(handle);
  }
  pool.release(domain);
}
BENCHMARK(InstanceSetupInDomain)->Unit(benchmark::kMicrosecond);

// Making a domain (loading the image, initialising its run-time) and
// unloading it again, with `loaded` other domains loaded beside it; main
// thread only. What an instance's first setup and its destruction add.
void DomainLoadAndUnload(benchmark::State& state) {
  KernelDomainPool pool(KernelDomainPool::kMaxDomains, false, nullptr);
  std::vector<norve::KernelDomain*> others;
  for (int i = 0; i < state.range(0); ++i) others.push_back(pool.acquire());
  for (auto _ : state) {
    norve::KernelDomain* d = pool.acquire();
    benchmark::DoNotOptimize(d);
    pool.release(d);
  }
  for (norve::KernelDomain* d : others) pool.release(d);
}
BENCHMARK(DomainLoadAndUnload)->ArgName("loaded")->Arg(0)->Arg(255)->Arg(1023 - 1)->Unit(benchmark::kMicrosecond);

// An instance's whole main-thread cost as the process's kernel hosts have
// it: made, set up for the first time (which loads its domain) and
// destroyed (which unloads it), beside `others` instances already set up.
void InstanceFirstSetupAndDestroy(benchmark::State& state) {
  std::vector<std::unique_ptr<KernelEngine>> others;
  for (int i = 0; i < state.range(0); ++i) {
    others.push_back(std::make_unique<KernelEngine>());
    others.back()->setup(kRate, kBlock);
  }
  for (auto _ : state) {
    KernelEngine engine;
    if (!engine.setup(kRate, kBlock)) {
      state.SkipWithError("setup failed");
      break;
    }
  }
}
BENCHMARK(InstanceFirstSetupAndDestroy)->ArgName("others")->Arg(1)->Arg(255)->Unit(benchmark::kMicrosecond);

// What `loaded` domains keep, per domain: resident memory (the image's pages,
// its globals, its run-time's heap and the loader's tables) and descriptors.
void LoadedDomainMemory(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto descriptors = [] {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
      while (readdir(dir) != nullptr) ++count;
      closedir(dir);
    }
    return count;
  };
  double kilobytes = 0.0;
  int kept = 0;
  for (auto _ : state) {
    KernelDomainPool pool(KernelDomainPool::kMaxDomains, false, nullptr);
    const double before = residentKilobytes();
    const int openBefore = descriptors();
    std::vector<norve::KernelDomain*> held;
    for (int i = 0; i < n; ++i) held.push_back(pool.acquire());
    kilobytes = (residentKilobytes() - before) / n;
    kept = descriptors() - openBefore;
    for (norve::KernelDomain* d : held) pool.release(d);
  }
  state.counters["rss_kb_per_domain"] = kilobytes;
  state.counters["descriptors_kept"] = kept;
}
BENCHMARK(LoadedDomainMemory)->ArgName("domains")->Arg(256)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// What the fair lock costs when nobody waits: taken and let go once per
// 128-frame kernel chunk of every instance. Against a plain mutex.
void FairLockUncontended(benchmark::State& state) {
  norve::FairLock lock;
  for (auto _ : state) {
    lock.lock();
    benchmark::ClobberMemory();
    lock.unlock();
  }
}
BENCHMARK(FairLockUncontended);

void PlainMutexUncontended(benchmark::State& state) {
  std::mutex lock;
  for (auto _ : state) {
    lock.lock();
    benchmark::ClobberMemory();
    lock.unlock();
  }
}
BENCHMARK(PlainMutexUncontended);

}  // namespace
