// Kernel domains: independent copies of the tape kernel and its run-time core
// in one process.
//
// The kernel and its run-time keep their whole state in process-wide globals
// (one table of 32 instance slots, one pending-exception cell, one out-arena,
// one collector) and are not re-entrant, so every instance that shares a copy
// must wait for the others. A domain is one copy with its own state, its own
// table and its own lock: instances in different domains never wait for each
// other. The first domain is the copy linked into this module, the one its
// exported tvpr_plimb_ and tvr_ functions answer; every further domain is the
// kernel image embedded in this module, loaded once more from an in-memory
// file so that it gets globals of its own. The code is the same in every
// domain, so an instance renders the same samples whichever domain it is in.
//
// Every instance gets a domain of its own: threads that met in a shared
// domain would queue on its lock once per chunk, and once a thread has to
// sleep there the queue hands every chunk to a sleeping waiter and persists.
// A domain is loaded on demand on the main thread, when an instance is set up
// for the first time, and unloaded when its instance goes; up to
// kMaxInstances domains exist at once. A loaded domain keeps no descriptor
// open. Only where a further domain cannot be loaded (or in a pool limited
// to fewer domains) do instances share one, the least loaded with a free
// slot.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "fair_lock.h"
#include "tvpr_plimb.h"

namespace norve {

// The kernel's entry points. The kernel host calls a kernel only through the
// table of its instance's domain, and only while it holds that domain's lock.
struct KernelApi {
  decltype(&tvpr_plimb_set_panic_sink) setPanicSink;
  decltype(&tvpr_plimb_runtime_init) runtimeInit;
  decltype(&tvpr_plimb_collect) collect;
  decltype(&tvpr_plimb_abi_version) abiVersion;
  decltype(&tvpr_plimb_create) create;
  decltype(&tvpr_plimb_input_view) inputView;
  decltype(&tvpr_plimb_output_view) outputView;
  decltype(&tvpr_plimb_push_event) pushEvent;
  decltype(&tvpr_plimb_process) process;
  decltype(&tvpr_plimb_reset) reset;
  decltype(&tvpr_plimb_destroy) destroy;
};

// The entry points of the copy linked into this module.
const KernelApi& builtInKernelApi();

// The kernel image that loaded domains are made from (a shared object).
struct KernelImageBytes {
  const unsigned char* data;
  uint64_t size;
};
KernelImageBytes embeddedKernelImage();

class KernelDomain {
 public:
  ~KernelDomain();
  KernelDomain(const KernelDomain&) = delete;
  KernelDomain& operator=(const KernelDomain&) = delete;

  const KernelApi& api() const { return api_; }
  // Held around every call into the domain: per 128-frame chunk on the audio
  // thread, per setup, reset or destroy on the main thread. With one instance
  // per domain it is what keeps the main thread's setup, reset and destroy
  // of that instance apart from its own audio thread's chunks (a host may
  // call them while it still renders), and the instances of a shared domain
  // apart from each other.
  FairLock& lock() { return lock_; }
  // Position in its pool, from 0.
  int index() const { return index_; }
  bool isBuiltIn() const { return image_ == nullptr; }
  // Blocks the run-time of a loaded domain holds on its heap, and the
  // allocations it asked for since it was loaded (0 for the built-in copy,
  // whose heap is the process's). With the lock held.
  uint64_t heapBlocks() const;
  uint64_t heapRequests() const;

 private:
  friend class KernelDomainPool;
  KernelDomain() = default;

  KernelApi api_{};
  FairLock lock_;
  int index_ = 0;
  int instances_ = 0;  // reserved slots; guarded by the pool's mutex
  void* image_ = nullptr;
  void (*releaseHeap_)() = nullptr;
  uint64_t (*heapBlocks_)() = nullptr;
  uint64_t (*heapRequests_)() = nullptr;
};

class KernelDomainPool {
 public:
  static constexpr int kInstancesPerDomain = TVPR_PLIMB_MAX_INSTANCES;
  // Instances in one process, whatever their domains: the ceiling the
  // kernel's 32-slot table gave 32 shared domains, kept for hosts that
  // count on it.
  static constexpr int kMaxInstances = 1024;
  // A domain for every instance.
  static constexpr int kMaxDomains = kMaxInstances;

  // At most `domainLimit` domains (1..kMaxDomains). With `useBuiltIn` the
  // first domain is the copy linked into this module; only one pool in the
  // process may use it. Every domain's traps go to `sink`.
  KernelDomainPool(int domainLimit, bool useBuiltIn, tvr_panic_sink_fn sink);
  // Unloads the loaded domains; every instance must have been released.
  ~KernelDomainPool();
  KernelDomainPool(const KernelDomainPool&) = delete;
  KernelDomainPool& operator=(const KernelDomainPool&) = delete;

  // Main thread. Reserves a slot for one instance in an empty domain (loaded
  // now if need be), or shares the least loaded domain where no further one
  // can be had, and answers the domain; null at kMaxInstances instances, or
  // when every domain the limit allows is full.
  KernelDomain* acquire();
  // Main thread. Gives the slot back; a loaded domain left empty is
  // unloaded.
  void release(KernelDomain* domain);

  int domainLimit() const { return limit_; }
  // Domains that exist now.
  int domainCount() const;
  // Reserved slots over every domain, or in one domain.
  int instanceCount() const;
  int instanceCount(const KernelDomain* domain) const;
  // The domain at a position (KernelEngine::kernelDomainIndex), or null.
  KernelDomain* domainAt(int index) const;

 private:
  KernelDomain* makeDomain();
  KernelDomain* makeBuiltIn(int index);
  KernelDomain* loadImage(int index);

  mutable std::mutex mutex_;
  const int limit_;
  const bool useBuiltIn_;
  const tvr_panic_sink_fn sink_;
  bool loadFailureReported_ = false;
  int instanceTotal_ = 0;
  int domainTotal_ = 0;
  std::unique_ptr<KernelDomain> domains_[kMaxDomains];
};

}  // namespace norve
