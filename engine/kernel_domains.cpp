#include "kernel_domains.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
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
int imageFile(const KernelImageBytes& bytes, const char** failedStep, const char* name = "plimb-kernel-domain",
              unsigned extraFlags = 0) {
  int fd = memfd_create(name, MFD_CLOEXEC | MFD_EXEC | extraFlags);
  if (fd < 0 && errno == EINVAL) fd = memfd_create(name, MFD_CLOEXEC | extraFlags);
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

// The image once more, in one in-memory file kept for the whole process and
// sealed against change: every loaded copy maps its code and constants from
// here rather than from its own file, so all copies share one set of those
// pages, in memory and in the processor's caches. -1 where it could not be
// made; copies then keep pages of their own.
int sharedImageFile() {
  static const int fd = [] {
    const char* failedStep = nullptr;
    const int f = imageFile(embeddedKernelImage(), &failedStep, "plimb-kernel-code", MFD_ALLOW_SEALING);
    if (f >= 0) fcntl(f, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    return f;
  }();
  return fd;
}

// A page range [begin, end) of the image, in memory (from the load bias) or
// in the file.
struct PageRange {
  uint64_t begin, end;
  bool meets(const PageRange& o) const { return begin < o.end && o.begin < end; }
};

// Whether `size` bytes at `a` and `b` are the same. It reads a loaded copy's
// segments whole, padding included, which a memory checker would take for
// reads past the copy's globals.
__attribute__((no_sanitize("address", "thread"))) bool sameBytes(const unsigned char* a,
                                                                 const unsigned char* b, uint64_t size) {
  uint64_t differ = 0;
  uint64_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    differ |= x ^ y;
  }
  for (; i < size; ++i) differ |= static_cast<uint64_t>(a[i] ^ b[i]);
  return differ == 0;
}

// Maps the segments of a copy just loaded from `ownFd` that the loader left
// as they are in the file (read-only, nothing relocated in them) from the
// shared file instead, then gives the pages of the copy's own file that
// nothing maps any more back to the system. Where any step does not apply
// or fails, that segment simply keeps its own pages.
void shareReadOnlyPages(void* image, int ownFd, const KernelImageBytes& bytes) {
  const int shared = sharedImageFile();
  link_map* map = nullptr;
  if (shared < 0 || dlinfo(image, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return;
  Elf64_Ehdr header;
  if (bytes.size < sizeof header) return;
  std::memcpy(&header, bytes.data, sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phoff > bytes.size ||
      header.e_phnum > (bytes.size - header.e_phoff) / sizeof(Elf64_Phdr)) {
    return;
  }
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  auto down = [page](uint64_t v) { return v & ~(page - 1); };
  auto up = [page](uint64_t v) { return (v + page - 1) & ~(page - 1); };
  const uint64_t fileEnd = up(bytes.size);

  constexpr int kMaxSegments = 16;
  Elf64_Phdr loads[kMaxSegments];
  int count = 0;
  for (int i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr ph;
    std::memcpy(&ph, bytes.data + header.e_phoff + static_cast<uint64_t>(i) * sizeof ph, sizeof ph);
    if (ph.p_type != PT_LOAD) continue;
    if (count == kMaxSegments || ph.p_offset > bytes.size || ph.p_filesz > bytes.size - ph.p_offset) return;
    loads[count++] = ph;
  }
  // Pages of the file still mapped by the copy once this is done: those of
  // writable segments, and of any segment that keeps its own pages.
  PageRange kept[kMaxSegments];
  int keptCount = 0;
  bool sharedAny = false;
  for (int i = 0; i < count; ++i) {
    const Elf64_Phdr& ph = loads[i];
    const PageRange file{down(ph.p_offset), up(ph.p_offset + ph.p_filesz)};
    const PageRange memory{down(ph.p_vaddr), up(ph.p_vaddr + ph.p_memsz)};
    bool share = (ph.p_flags & PF_W) == 0 && ph.p_memsz == ph.p_filesz &&
                 (ph.p_vaddr - ph.p_offset) % page == 0 && file.end <= fileEnd;
    for (int j = 0; j < count && share; ++j) {
      const Elf64_Phdr& w = loads[j];
      if ((w.p_flags & PF_W) != 0 && memory.meets({down(w.p_vaddr), up(w.p_vaddr + w.p_memsz)})) share = false;
    }
    auto* at = reinterpret_cast<unsigned char*>(map->l_addr + memory.begin);
    // Only what the loader left exactly as in the file.
    const uint64_t inFile = (file.end < bytes.size ? file.end : bytes.size) - file.begin;
    if (share && !sameBytes(at, bytes.data + file.begin, inFile)) share = false;
    const int prot = PROT_READ | ((ph.p_flags & PF_X) != 0 ? PROT_EXEC : 0);
    if (share && mmap(at, memory.end - memory.begin, prot, MAP_PRIVATE | MAP_FIXED, shared,
                      static_cast<off_t>(file.begin)) == MAP_FAILED) {
      // Put the copy's own pages back where the mapping may have gone.
      mmap(at, memory.end - memory.begin, prot, MAP_PRIVATE | MAP_FIXED, ownFd, static_cast<off_t>(file.begin));
      share = false;
    }
    sharedAny = sharedAny || share;
    if (!share) kept[keptCount++] = file;
  }
  if (!sharedAny) return;
  // The rest of the own file (the shared segments' pages, and what only the
  // loader read: headers and symbol tables) is memory no mapping needs.
  uint64_t from = 0;
  while (from < fileEnd) {
    uint64_t to = fileEnd;
    for (int k = 0; k < keptCount; ++k) {
      if (kept[k].begin <= from && from < kept[k].end) {
        from = kept[k].end;
        to = from;
      } else if (kept[k].begin > from && kept[k].begin < to) {
        to = kept[k].begin;
      }
    }
    if (to > from) {
      fallocate(ownFd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                static_cast<off_t>(to - from));
      from = to;
    }
  }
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
    } else {
      shareReadOnlyPages(d->image_, fd, embeddedKernelImage());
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
