#include "kernel_engine.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel_domains.h"

namespace norve {

namespace {

std::atomic<bool> g_trapped{false};

void panicSink(void* /*context*/, const uint8_t* record, uint64_t length, uint64_t /*trapSite*/) {
  g_trapped.store(true);
  std::fprintf(stderr, "norve-plugin-shell: tolvc trap: %.*s\n", static_cast<int>(length),
               reinterpret_cast<const char*>(record));
}

// The kernel and its run-time keep all their state in process-wide globals
// and are not re-entrant, while a host processes plug-in instances on
// parallel threads. Every kernel host of the process places its instance in
// a domain of its own, an independent copy of the kernel, so no instance
// waits for another. Never destroyed: a host may still hold processors, and
// release them from its own exit handlers, after this module's statics are
// gone.
KernelDomainPool& sharedDomains() {
  static KernelDomainPool* pool = new KernelDomainPool(KernelDomainPool::kMaxDomains, true, panicSink);
  return *pool;
}

// The trace file: opened at most once per process, on first need, from
// NORVE_KERNEL_TRACE; shared by every kernel host.
std::FILE* traceFile() {
  static std::FILE* file = [] {
    const char* path = std::getenv("NORVE_KERNEL_TRACE");
    if (path == nullptr || *path == 0) return static_cast<std::FILE*>(nullptr);
    return std::fopen(path, "a");
  }();
  return file;
}

std::atomic<unsigned long long> g_traceBlock{0};

// printf's %.Ng in the "C" locale whatever the process locale is, so a host
// running with a decimal comma still gets readable lines.
struct NumText {
  char buf[40];
  NumText(double v, int precision) {
    auto r = std::to_chars(buf, buf + sizeof buf - 1, v, std::chars_format::general, precision);
    *r.ptr = 0;
  }
  const char* c_str() const { return buf; }
};

unsigned __int128 u128(uint64_t v) { return static_cast<unsigned __int128>(v); }

uint32_t handleFromResult(double h) {
  // The kernel answers its handle as a double; anything outside the 32-bit
  // range (or NaN) is no handle.
  if (!(h >= 1.0 && h <= 4294967295.0)) return 0;
  return static_cast<uint32_t>(h);
}

}  // namespace

KernelEngine::KernelEngine() : KernelEngine(sharedDomains()) {}

KernelEngine::KernelEngine(KernelDomainPool& domains)
    : events(new KernelEvent[kMaxEvents]()),
      delivered(new bool[kMaxEvents]()),
      midiOutput(new KernelMidiOutput[kMaxEvents]()),
      domainPool(&domains) {
  for (auto& p : params) p.store(0.5, std::memory_order_relaxed);
  for (double& s : paramShadow) s = 0.5;
  for (float& k : keyVelocitySensitivity) k = 1.0f;
}

KernelEngine::~KernelEngine() {
  if (domain == nullptr) return;
  if (kernelHandle != 0) {
    std::lock_guard<FairLock> lock(domain->lock());
    domain->api().destroy(kernelHandle);
    kernelHandle = 0;
  }
  domainPool->release(domain);
}

int KernelEngine::kernelDomainIndex() const { return domain != nullptr ? domain->index() : -1; }

bool KernelEngine::kernelTrapped() { return g_trapped.load(); }

bool KernelEngine::setup(double sampleRate, int32_t maxBlock) {
  ready = false;
  lastBlockFailed = false;

  // The rate as an exact fraction of hertz, from its value in micro-hertz.
  bool formatOk = std::isfinite(sampleRate) && sampleRate >= 0.000001 && sampleRate <= 4000000.0;
  uint64_t numerator = 0;
  uint64_t denominator = 1;
  if (formatOk) {
    double s = std::round(sampleRate * 1000000.0);
    formatOk = std::isfinite(s) && s >= 1.0 && s <= 18446744073709551616.0 && s < 18446744073709551615.0;
    if (formatOk) {
      uint64_t a = static_cast<uint64_t>(s);
      uint64_t b = 1000000;
      uint64_t x = a, y = b;
      while (y != 0) {
        uint64_t t = x % y;
        x = y;
        y = t;
      }
      numerator = a / x;
      denominator = b / x;
    }
  }
  if (formatOk) {
    formatOk = maxBlock >= 1 && maxBlock <= kMaxBlockFrames &&
               std::isfinite(static_cast<double>(numerator) / static_cast<double>(denominator));
  }
  if (!formatOk) {
    recordDiagnostic(kDiagInvalidConfiguration, kSeverityError, kPhaseConfigure,
                     "host processing configuration is invalid", "");
    std::fprintf(stderr, "norve-plugin-shell: rejected host format (sampleRate=%s, maxBlockFrames=%d)\n",
                 NumText(sampleRate, 9).c_str(), maxBlock);
    if (maxBlock > kMaxBlockFrames) {
      std::fprintf(stderr,
                   "norve-plugin-shell: maxBlockFrames exceeds the %d-frame ceiling; render long fixtures "
                   "as a LOOP of <=%d-frame blocks rather than declaring the whole fixture as one block\n",
                   kMaxBlockFrames, kMaxBlockFrames);
    }
    return false;
  }

  rateNumerator = numerator;
  rateDenominator = denominator;
  hostRate = static_cast<double>(numerator) / static_cast<double>(denominator);
  maxBlockFrames = maxBlock;

  // Room for one converted maximum block plus the filter history the trims
  // keep, computed exactly.
  unsigned __int128 scaled = u128(static_cast<uint64_t>(maxBlock)) * denominator * kKernelRate;
  unsigned __int128 converted = (scaled + numerator - 1) / numerator + 64;
  unsigned __int128 floor3 = u128(3 * static_cast<uint64_t>(maxBlock) + 8);
  unsigned __int128 capacity = converted > floor3 ? converted : floor3;
  if (capacity > kMaxFifoFrames) {
    recordDiagnostic(kDiagInvalidConfiguration, kSeverityError, kPhaseConfigure,
                     "host rate requires unsupported SRC FIFO capacity", "");
    return false;
  }
  fifoCapacity = static_cast<uint64_t>(capacity);
  configureRateAdapter();
  rateAdapterFailed = false;
  rateConverted = false;
  clearAdapterCounters();
  eventCount = 0;
  midiOutputCount = 0;
  paramsDirty.store(true, std::memory_order_release);
  velocityRandomState.store(0x6D2B79F5u, std::memory_order_relaxed);

  // The first setup places the instance in a domain of its own (loading one,
  // and initialising its run-time, if need be); later setups keep it there.
  // Only setup, on the main thread, ever takes a domain: a block rendered
  // after a refused setup finds none and stays silent.
  if (domain == nullptr) domain = domainPool->acquire();
  double createdRate = hostRate;
  inputView = outputView = nullptr;
  inputViewFloats = outputViewFloats = 0;
  if (domain == nullptr) {
    // The process holds as many instances as it may: no kernel slot.
    kernelHandle = 0;
  } else {
    const KernelApi& kernel = domain->api();
    std::lock_guard<FairLock> lock(domain->lock());
    if (kernelHandle != 0) kernel.destroy(kernelHandle);
    kernelHandle = handleFromResult(kernel.create(kChunkFrames, 2, 2, hostRate));
    if (kernelHandle == 0) {
      createdRate = kKernelRate;
      kernelHandle = handleFromResult(kernel.create(kChunkFrames, 2, 2, 48000.0));
      rateConverted = kernelHandle != 0 && hostRate != 48000.0;
    }
    if (kernelHandle != 0) {
      for (double& s : paramShadow) s = 0.5;
      kernel.inputView(kernelHandle, &inputView, &inputViewFloats);
      kernel.outputView(kernelHandle, &outputView, &outputViewFloats);
    }
  }
  if (std::FILE* f = traceFile()) {
    std::fprintf(f, "S this=%p rate=%s kernelRate=%s handle=%u\n", static_cast<void*>(this),
                 NumText(hostRate, 17).c_str(), NumText(createdRate, 17).c_str(), kernelHandle);
    std::fflush(f);
  }
  if (kernelHandle == 0) {
    recordDiagnostic(kDiagKernelCreateFailed, kSeverityFatal, kPhaseConfigure,
                     "product kernel instance creation failed", "");
  }
  const uint64_t need = 2 * static_cast<uint64_t>(kChunkFrames);
  if (kernelHandle != 0 && inputView != nullptr && outputView != nullptr && inputViewFloats >= need &&
      outputViewFloats >= need) {
    ready = true;
    return true;
  }
  recordDiagnostic(kDiagEngineUnavailable, kSeverityFatal, kPhaseConfigure,
                   "kernel runtime is unavailable after setup", "");
  std::fprintf(stderr, "norve-plugin-shell: kernel setup failed at %s Hz\n", NumText(hostRate, 9).c_str());
  return false;
}

uint32_t KernelEngine::latencySamples() const {
  if (!rateConverted || hostRate == 48000.0) return 0;
  double v = hostRate * 20.0;
  v = v / 48000.0;
  v = v + 16.0;
  v = v + 0.999999;
  return static_cast<uint32_t>(v);
}

// --- event queue -----------------------------------------------------------

bool KernelEngine::pushParamNormalized(uint32_t index, double normalized, int32_t sampleOffset) {
  if (eventCount >= kMaxEvents || index >= NORVE_PARAM_COUNT) return false;
  // A non-finite value from the host is ignored: pushed, it would be refused
  // by the kernel and offered again at every chunk, and the parameter keeps
  // the value it had.
  if (!std::isfinite(normalized)) return false;
  KernelEvent& e = events[eventCount++];
  e = KernelEvent{};
  e.kind = 0;
  e.frame = sampleOffset;
  e.index = index;
  e.value = paramRowPlainValue(NORVE_PARAMS[index], normalized);
  return true;
}

bool KernelEngine::pushNoteOn(int32_t pitch, double velocity, int32_t sampleOffset, uint32_t route,
                              uint32_t channel) {
  if (eventCount >= kMaxEvents) return false;
  KernelEvent& e = events[eventCount++];
  e = KernelEvent{};
  e.kind = 1;
  e.frame = sampleOffset;
  e.value = velocity;
  e.pitch = pitch;
  e.route = route;
  e.channel = channel & 0xFu;
  return true;
}

bool KernelEngine::pushNoteOff(int32_t pitch, int32_t sampleOffset, uint32_t route, uint32_t channel) {
  if (eventCount >= kMaxEvents) return false;
  KernelEvent& e = events[eventCount++];
  e = KernelEvent{};
  e.kind = 2;
  e.frame = sampleOffset;
  e.value = 0.0;
  e.pitch = pitch;
  e.route = route;
  e.channel = channel & 0xFu;
  return true;
}

bool KernelEngine::pushController(uint32_t controller, uint32_t value, int32_t sampleOffset, uint32_t route,
                                  uint32_t channel) {
  if (eventCount >= kMaxEvents || controller >= 128 || value >= 128) return false;
  KernelEvent& e = events[eventCount++];
  e = KernelEvent{};
  e.kind = 3;
  e.frame = sampleOffset;
  e.index = controller;
  e.value = static_cast<double>(value);
  e.route = route;
  e.channel = channel & 0xFu;
  return true;
}

void KernelEngine::sortQueue(bool byAbsolute) {
  // Stable insertion sort: an event moves before its predecessor only while
  // its key is strictly smaller, so equal keys keep their queue order.
  for (int32_t i = 1; i < eventCount; ++i) {
    KernelEvent e = events[i];
    int32_t j = i;
    if (byAbsolute) {
      while (j > 0 && e.absoluteFrame < events[j - 1].absoluteFrame) {
        events[j] = events[j - 1];
        --j;
      }
    } else {
      while (j > 0 && e.frame < events[j - 1].frame) {
        events[j] = events[j - 1];
        --j;
      }
    }
    events[j] = e;
  }
}

void KernelEngine::sortEventsInPlace() { sortQueue(false); }

bool KernelEngine::storeQueuedParameterValues() {
  bool stored = false;
  for (int32_t i = 0; i < eventCount; ++i) {
    const KernelEvent& e = events[i];
    if (e.kind == 0 && e.index < NORVE_PARAM_COUNT) {
      params[e.index].store(e.value, std::memory_order_relaxed);
      stored = true;
    }
  }
  eventCount = 0;
  return stored;
}

void KernelEngine::flushParameterEvents() {
  if (storeQueuedParameterValues()) paramsDirty.store(true, std::memory_order_release);
}

// --- parameters ------------------------------------------------------------

void KernelEngine::setParamValue(uint32_t index, double plain) {
  if (index >= NORVE_PARAM_COUNT) return;
  params[index].store(plain, std::memory_order_relaxed);
  paramsDirty.store(true, std::memory_order_release);
}

double KernelEngine::paramValue(uint32_t index) const {
  if (index >= NORVE_PARAM_COUNT) return 0.0;
  return params[index].load(std::memory_order_relaxed);
}

double KernelEngine::paramNormalized(uint32_t index) const {
  if (index >= NORVE_PARAM_COUNT) return 0.0;
  const norve_param_desc& row = NORVE_PARAMS[index];
  double v = params[index].load(std::memory_order_relaxed);
  if (row.kind == NORVE_PARAM_LIST && row.count > 1) {
    double top = static_cast<double>(row.count - 1);
    v = v < 0.0 ? 0.0 : (v > top ? top : v);
    return v / top;
  }
  if (row.min == row.max) return 0.0;
  double n = (v - row.min) / (row.max - row.min);
  return n < 0.0 ? 0.0 : (n > 1.0 ? 1.0 : n);
}

void KernelEngine::setVariation(int32_t value) { variation_ = value < 0 ? 0 : (value > 19 ? 19 : value); }

void KernelEngine::resetParams() {
  for (auto& p : params) p.store(0.5, std::memory_order_relaxed);
  variation_ = 16;
  eventCount = 0;
  midiOutputCount = 0;
  paramsDirty.store(true, std::memory_order_release);
  velocityRandomState.store(0x6D2B79F5u, std::memory_order_relaxed);
  resetRateAdapterState();
  if (kernelHandle != 0) {
    std::lock_guard<FairLock> lock(domain->lock());
    domain->api().reset(kernelHandle);
  }
  resetProductParameterShadow();
}

void KernelEngine::resetProductParameterShadow() {
  for (double& s : paramShadow) s = 0.5;
}

bool KernelEngine::pushProductParameter(uint32_t index, uint32_t frame, const char* source, double value) {
  // Called with the domain's lock held.
  double status = domain->api().pushEvent(kernelHandle, 1, frame, index, value);
  if (std::FILE* f = traceFile()) {
    std::fprintf(f, "E this=%p blk=%llu frame=%u kind=1 a=%u value=%s src=%s status=%s\n",
                 static_cast<void*>(this), g_traceBlock.load(std::memory_order_relaxed), frame, index,
                 NumText(value, 17).c_str(), source, NumText(status, 6).c_str());
  }
  if (status == 0.0) {
    paramShadow[index] = value;
    return true;
  }
  // Refused (or NaN): the value is offered again at the next chunk.
  paramsDirty.store(true, std::memory_order_release);
  return false;
}

void KernelEngine::publishDirtyProductParameters(const bool skip[NORVE_PARAM_COUNT]) {
  if (!paramsDirty.exchange(false, std::memory_order_acq_rel)) return;
  for (uint32_t i = 0; i < NORVE_PARAM_COUNT; ++i) {
    if (skip[i]) continue;
    double v = params[i].load(std::memory_order_relaxed);
    if (v != paramShadow[i]) pushProductParameter(i, 0, "republish", v);
  }
}

// --- diagnostics -----------------------------------------------------------

void KernelEngine::recordDiagnostic(uint32_t code, uint8_t severity, uint8_t phase, const char* message,
                                    const char* detail) {
  norve::recordDiagnostic(diagnostics, code, severity, phase, message, detail);
}

void KernelEngine::recordRealtimeDiagnostic(uint32_t code, uint8_t severity, uint8_t phase) {
  audioRing.push(code, severity, phase);
}

void KernelEngine::drainRuntimeDiagnostics() { audioRing.drainInto(diagnostics); }

void KernelEngine::recordBankRecallFailure(BankRecallOutcome outcome, const char* bankId) {
  norve::recordBankRecallFailure(diagnostics, outcome, bankId);
}

// --- the audio road --------------------------------------------------------

void KernelEngine::clearOutputs(float* const* outputs, int32_t outputCount, int32_t frames) {
  if (outputs == nullptr || outputCount <= 0 || frames <= 0) return;
  for (int32_t o = 0; o < outputCount; ++o) {
    if (outputs[o] != nullptr) std::memset(outputs[o], 0, sizeof(float) * static_cast<size_t>(frames));
  }
}

void KernelEngine::failBlock(float* const* outputs, int32_t outputCount, int32_t frames, uint32_t code,
                             uint8_t severity) {
  clearOutputs(outputs, outputCount, frames);
  eventCount = 0;
  lastBlockFailed = true;
  recordRealtimeDiagnostic(code, severity, kPhaseProcess);
}

void KernelEngine::processBlock(const float* const* inputs, int32_t inputCount, float* const* outputs,
                                int32_t outputCount, int32_t frames) {
  processBlock(inputs, inputCount, nullptr, 0, outputs, outputCount, frames);
}

void KernelEngine::processBlock(const float* const* inputs, int32_t inputCount,
                                const float* const* /*extraInputs*/, int32_t /*extraInputCount*/,
                                float* const* outputs, int32_t outputCount, int32_t frames) {
  if (!ready) {
    failBlock(outputs, outputCount, frames, kDiagProcessFailed, kSeverityFatal);
    return;
  }
  lastBlockFailed = false;

  if (frames < 1) {
    // A zero-frame block keeps the queued values without calling the kernel.
    if (rateConverted && hostRate != 48000.0) {
      holdZeroFrameChanges();
      return;
    }
    // A block without frames has no later offsets to keep: its values take
    // effect from the next block's first frame. The dirty flag gives them to
    // the kernel there even when nobody queues them again; the skip list
    // keeps a change queued again at frame 0 from going ahead of itself.
    sortQueue(false);
    flushParameterEvents();
    return;
  }

  if (outputs == nullptr || outputCount < 1 || frames > maxBlockFrames || kernelHandle == 0 ||
      inputView == nullptr || outputView == nullptr) {
    failBlock(outputs, outputCount, frames, kDiagProcessFailed, kSeverityError);
    return;
  }

  if (rateConverted && hostRate != 48000.0) {
    if (rateAdapterFailed) {
      failBlock(outputs, outputCount, frames, kDiagRateAdapterInitFailed, kSeverityError);
      return;
    }
    if (!processHandleV2RateConverted(inputs, inputCount, outputs, outputCount, frames)) {
      // The adapter stays off until the next setup.
      clearOutputs(outputs, outputCount, frames);
      clearAdapterCounters();
      rateAdapterFailed = true;
      lastBlockFailed = true;
      recordRealtimeDiagnostic(kDiagRateAdapterInitFailed, kSeverityError, kPhaseProcess);
      eventCount = 0;
    }
    return;
  }

  renderDirect(inputs, inputCount, outputs, outputCount, frames);
}

void KernelEngine::renderDirect(const float* const* inputs, int32_t inputCount, float* const* outputs,
                                int32_t outputCount, int32_t frames) {
  sortQueue(false);
  bool skip[NORVE_PARAM_COUNT] = {};
  for (int32_t i = 0; i < eventCount; ++i) {
    const KernelEvent& e = events[i];
    if (e.kind == 0 && e.frame == 0 && e.index < NORVE_PARAM_COUNT) skip[e.index] = true;
  }

  std::FILE* trace = traceFile();
  const KernelApi& kernel = domain->api();
  float* in0 = inputView;
  float* in1 = inputView + kChunkFrames;
  const float* out0 = outputView;
  const float* out1 = outputView + kChunkFrames;

  for (int32_t off = 0; off < frames; off += kChunkFrames) {
    const int32_t chunk = frames - off < kChunkFrames ? frames - off : kChunkFrames;
    unsigned long long blk = g_traceBlock.load(std::memory_order_relaxed);
    if (trace != nullptr) {
      if (off == 0) blk = g_traceBlock.fetch_add(1, std::memory_order_relaxed) + 1;
      std::fprintf(trace, "B this=%p blk=%llu off=%d chunk=%d frames=%d events=%d\n",
                   static_cast<void*>(this), blk, off, chunk, frames, eventCount);
    }

    // The domain is held for one chunk, never a whole host block: another
    // instance of the domain waits at most one chunk's render for it.
    std::lock_guard<FairLock> lock(domain->lock());
    publishDirtyProductParameters(skip);
    // The skip list only keeps the stale stored value from being sent ahead
    // of a frame-0 event. Once that event has been offered in the first
    // chunk, a refused push must be republished like any other value.
    for (bool& s : skip) s = false;

    for (int32_t i = 0; i < eventCount; ++i) {
      const KernelEvent& e = events[i];
      if (e.frame < off || e.frame >= off + chunk) continue;
      const uint32_t f = static_cast<uint32_t>(e.frame - off);
      double status = -1.0;
      uint32_t pushedKind = 0;
      if (e.kind == 0) {
        if (e.index < NORVE_PARAM_COUNT) {
          params[e.index].store(e.value, std::memory_order_relaxed);
          pushProductParameter(e.index, f, "queue", e.value);
        }
        continue;
      }
      if (e.kind == 1) {
        pushedKind = 2;
        status = kernel.pushEvent(kernelHandle, 2, f, static_cast<uint32_t>(e.pitch), e.value);
      } else if (e.kind == 2) {
        pushedKind = 3;
        status = kernel.pushEvent(kernelHandle, 3, f, static_cast<uint32_t>(e.pitch), 0.0);
      }
      if (trace != nullptr) {
        std::fprintf(trace, "E this=%p blk=%llu frame=%u kind=%u a=%u value=%s src=queue status=%s\n",
                     static_cast<void*>(this), blk, f, pushedKind, static_cast<uint32_t>(e.pitch),
                     NumText(e.value, 17).c_str(), NumText(status, 6).c_str());
      }
      if (status != 0.0 && status != -1.0) {
        recordRealtimeDiagnostic(kDiagEventRejected, kSeverityError, kPhaseProcess);
      }
    }
    if (trace != nullptr) std::fflush(trace);

    const size_t bytes = sizeof(float) * static_cast<size_t>(chunk);
    if (inputs == nullptr || inputCount < 1) {
      std::memset(in0, 0, bytes);
      std::memset(in1, 0, bytes);
    } else {
      const float* src0 = inputs[0];
      const float* src1 = inputCount == 1 ? inputs[0] : inputs[1];
      if (src0 != nullptr) std::memcpy(in0, src0 + off, bytes); else std::memset(in0, 0, bytes);
      if (src1 != nullptr) std::memcpy(in1, src1 + off, bytes); else std::memset(in1, 0, bytes);
    }

    double status = kernel.process(kernelHandle, static_cast<uint32_t>(chunk));
    if (status != 0.0) {
      lastBlockFailed = true;
      recordRealtimeDiagnostic(kDiagProcessFailed, kSeverityError, kPhaseProcess);
      for (int32_t o = 0; o < outputCount; ++o) {
        if (outputs[o] != nullptr) std::memset(outputs[o] + off, 0, bytes);
      }
      continue;
    }
    for (int32_t o = 0; o < outputCount; ++o) {
      if (outputs[o] == nullptr) continue;
      std::memcpy(outputs[o] + off, o == 1 ? out1 : out0, bytes);
    }
  }
  // Events outside the block are dropped with the rest of the queue.
  eventCount = 0;
}

}  // namespace norve
