#include "kernel_domains.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace norve {

namespace {

// Newer kernels can refuse to map an in-memory file as code unless it is
// made executable explicitly; older ones do not know the flag.
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

// The copy linked into this module initialises its run-time once per process,
// whichever pool takes it.
std::once_flag g_builtInInit;

// Writes the image into a fresh in-memory file; answers its descriptor or -1.
int imageFile(const KernelImageBytes& bytes, const char** failedStep) {
  int fd = memfd_create("plimb-kernel-domain", MFD_CLOEXEC | MFD_EXEC);
  if (fd < 0 && errno == EINVAL) fd = memfd_create("plimb-kernel-domain", MFD_CLOEXEC);
  if (fd < 0) {
    *failedStep = "memfd_create";
    return -1;
  }
  uint64_t done = 0;
  while (done < bytes.size) {
    ssize_t n = write(fd, bytes.data + done, static_cast<size_t>(bytes.size - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *failedStep = "write";
      close(fd);
      return -1;
    }
    done += static_cast<uint64_t>(n);
  }
  return fd;
}

// Images loaded so far in the process, by every pool.
std::atomic<uint64_t> g_imagesLoaded{0};

// The name the loader is given for a domain's in-memory file. The loader
// knows a loaded object by that name (and by its file's identity, which is
// the domain's own while the mapping holds the file), and answers the object
// that exists to a name it knows. The descriptor is closed once the image is
// loaded, so its number comes back for later loads: the name also spells the
// load's serial number, in binary, in steps that change nothing of the path
// ("./" for a one, "/" for a zero), so no two loads in the process are ever
// known by one name.
void imagePath(char* out, size_t size, int fd, uint64_t serial) {
  char steps[2 * 64 + 1];
  size_t n = 0;
  bool leading = true;
  for (int bit = 63; bit >= 0; --bit) {
    const bool one = ((serial >> bit) & 1u) != 0;
    if (leading && !one && bit > 0) continue;
    leading = false;
    if (one) steps[n++] = '.';
    steps[n++] = '/';
  }
  steps[n] = 0;
  std::snprintf(out, size, "/proc/self/fd/%s%d", steps, fd);
}

template <typename F>
bool resolve(void* image, const char* name, F& slot) {
  slot = reinterpret_cast<F>(dlsym(image, name));
  return slot != nullptr;
}

bool resolveApi(void* image, KernelApi& api) {
  return resolve(image, "tvpr_plimb_set_panic_sink", api.setPanicSink) &&
         resolve(image, "tvpr_plimb_runtime_init", api.runtimeInit) &&
         resolve(image, "tvpr_plimb_collect", api.collect) &&
         resolve(image, "tvpr_plimb_abi_version", api.abiVersion) &&
         resolve(image, "tvpr_plimb_create", api.create) &&
         resolve(image, "tvpr_plimb_input_view", api.inputView) &&
         resolve(image, "tvpr_plimb_output_view", api.outputView) &&
         resolve(image, "tvpr_plimb_push_event", api.pushEvent) &&
         resolve(image, "tvpr_plimb_process", api.process) &&
         resolve(image, "tvpr_plimb_reset", api.reset) &&
         resolve(image, "tvpr_plimb_destroy", api.destroy);
}

}  // namespace

const KernelApi& builtInKernelApi() {
  static const KernelApi api = {&tvpr_plimb_set_panic_sink, &tvpr_plimb_runtime_init, &tvpr_plimb_collect,
                                &tvpr_plimb_abi_version,    &tvpr_plimb_create,       &tvpr_plimb_input_view,
                                &tvpr_plimb_output_view,    &tvpr_plimb_push_event,   &tvpr_plimb_process,
                                &tvpr_plimb_reset,          &tvpr_plimb_destroy};
  return api;
}

KernelDomain::~KernelDomain() {
  if (image_ != nullptr) {
    // Nothing of this copy's run-time is used any more: give its heap back
    // before its code and globals go.
    if (releaseHeap_ != nullptr) releaseHeap_();
    dlclose(image_);
  }
}

uint64_t KernelDomain::heapBlocks() const { return heapBlocks_ != nullptr ? heapBlocks_() : 0; }

uint64_t KernelDomain::heapRequests() const { return heapRequests_ != nullptr ? heapRequests_() : 0; }

KernelDomainPool::KernelDomainPool(int domainLimit, bool useBuiltIn, tvr_panic_sink_fn sink)
    : limit_(domainLimit < 1 ? 1 : (domainLimit > kMaxDomains ? kMaxDomains : domainLimit)),
      useBuiltIn_(useBuiltIn),
      sink_(sink) {}

KernelDomainPool::~KernelDomainPool() = default;

KernelDomain* KernelDomainPool::acquire() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (instanceTotal_ >= kMaxInstances) return nullptr;
  // An instance of its own in a domain: one that is empty (the built-in copy
  // stays when its instance leaves), or one loaded now.
  KernelDomain* best = nullptr;
  for (int i = 0; i < limit_ && best == nullptr; ++i) {
    if (domains_[i] && domains_[i]->instances_ == 0) best = domains_[i].get();
  }
  if (best == nullptr) best = makeDomain();
  if (best == nullptr) {
    // No further domain: share the least loaded one that has a free slot.
    for (const auto& d : domains_) {
      if (d && d->instances_ < kInstancesPerDomain && (best == nullptr || d->instances_ < best->instances_)) {
        best = d.get();
      }
    }
  }
  if (best != nullptr) {
    ++best->instances_;
    ++instanceTotal_;
  }
  return best;
}

void KernelDomainPool::release(KernelDomain* domain) {
  if (domain == nullptr) return;
  std::lock_guard<std::mutex> guard(mutex_);
  const int i = domain->index_;
  if (i < 0 || i >= kMaxDomains || domains_[i].get() != domain) return;
  if (domain->instances_ > 0) {
    --domain->instances_;
    --instanceTotal_;
  }
  // The built-in copy stays: its run-time lives as long as the process.
  if (domain->instances_ == 0 && !domain->isBuiltIn()) {
    domains_[i].reset();
    --domainTotal_;
  }
}

int KernelDomainPool::domainCount() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return domainTotal_;
}

int KernelDomainPool::instanceCount() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return instanceTotal_;
}

int KernelDomainPool::instanceCount(const KernelDomain* domain) const {
  std::lock_guard<std::mutex> guard(mutex_);
  if (domain == nullptr || domain->index_ < 0 || domain->index_ >= kMaxDomains) return 0;
  return domains_[domain->index_].get() == domain ? domain->instances_ : 0;
}

KernelDomain* KernelDomainPool::domainAt(int index) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return index >= 0 && index < kMaxDomains ? domains_[index].get() : nullptr;
}

KernelDomain* KernelDomainPool::makeDomain() {
  for (int i = 0; i < limit_; ++i) {
    if (domains_[i]) continue;
    if (useBuiltIn_ && i == 0) return makeBuiltIn(i);
    return loadImage(i);
  }
  return nullptr;
}

KernelDomain* KernelDomainPool::makeBuiltIn(int index) {
  std::unique_ptr<KernelDomain> d(new KernelDomain());
  d->api_ = builtInKernelApi();
  d->index_ = index;
  const tvr_panic_sink_fn sink = sink_;
  std::call_once(g_builtInInit, [sink] {
    tvpr_plimb_set_panic_sink(sink, nullptr);
    tvpr_plimb_runtime_init();
  });
  domains_[index] = std::move(d);
  ++domainTotal_;
  return domains_[index].get();
}

KernelDomain* KernelDomainPool::loadImage(int index) {
  std::unique_ptr<KernelDomain> d(new KernelDomain());
  d->index_ = index;
  const char* failedStep = nullptr;
  char detail[256] = {0};
  const int fd = imageFile(embeddedKernelImage(), &failedStep);
  if (fd >= 0) {
    char path[192];
    imagePath(path, sizeof path, fd, g_imagesLoaded.fetch_add(1, std::memory_order_relaxed));
    d->image_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (d->image_ == nullptr) {
      failedStep = "dlopen";
      const char* why = dlerror();
      std::snprintf(detail, sizeof detail, "%s", why != nullptr ? why : "");
    }
    // The mapping holds the file from here on: a loaded domain keeps no
    // descriptor, so a host's descriptor limit never counts domains.
    close(fd);
  }
  bool ok = d->image_ != nullptr && resolveApi(d->image_, d->api_) &&
            resolve(d->image_, "tvpr_image_release_heap", d->releaseHeap_) &&
            resolve(d->image_, "tvpr_image_heap_blocks", d->heapBlocks_) &&
            resolve(d->image_, "tvpr_image_heap_requests", d->heapRequests_);
  if (d->image_ != nullptr && failedStep == nullptr && !ok) failedStep = "symbols";
  if (ok) {
    // A copy is only a domain if it is new: the same code at the same place
    // as one that exists would share its state.
    for (const auto& other : domains_) {
      if (other && other->api_.create == d->api_.create) ok = false;
    }
    if (d->api_.create == builtInKernelApi().create) ok = false;
    if (!ok) {
      // Its heap belongs to the copy that exists: only let go of the handle.
      d->releaseHeap_ = nullptr;
      failedStep = "a fresh copy";
    }
  }
  if (ok) {
    d->api_.setPanicSink(sink_, d.get());
    d->api_.runtimeInit();
    ok = d->api_.abiVersion() == TVPR_PLIMB_ABI_VERSION;
    if (!ok) failedStep = "version";
  }
  if (!ok) {
    if (!loadFailureReported_) {
      loadFailureReported_ = true;
      std::fprintf(stderr, "norve-plugin-shell: no further kernel domain (%s failed%s%s); instances share the "
                   "domains that exist\n", failedStep != nullptr ? failedStep : "load", detail[0] ? ": " : "",
                   detail);
    }
    return nullptr;
  }
  domains_[index] = std::move(d);
  ++domainTotal_;
  return domains_[index].get();
}

}  // namespace norve
