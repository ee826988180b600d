// The kernel host: binds one instance of the tape kernel to one audio
// processor. It checks the host's processing format, places the instance in a
// kernel domain (kernel_domains.h) and creates it there (at the host rate, or
// at 48000 Hz behind the sample-rate adapter), queues the host's parameter
// and note events and delivers them at their sample positions while cutting
// every host block into chunks of at most 128 frames. Every failure on the
// audio thread becomes silence plus a code in a lock-free ring.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine_diagnostics.h"
#include "pad_overrides.h"
#include "param_table.h"
#include "runtime_bank_outcome.h"
#include "staged_bank.h"

namespace norve {

struct StateChunk;
class KernelDomain;
class KernelDomainPool;

// One queued event of the current block.
struct KernelEvent {
  uint32_t kind;            // 0 parameter, 1 note-on, 2 note-off, 3 controller
  int32_t frame;            // sample offset inside the host block
  uint32_t index;           // parameter index (kind 0) or controller number (kind 3)
  double value;             // plain value, velocity, 0, or controller value
  int32_t pitch;            // note number (kinds 1 and 2)
  uint32_t route;
  uint32_t channel;         // low four bits of the caller's value
  uint64_t absoluteFrame;   // adapter mode: host frame since the last setup
  bool absoluteFrameSet;
  // Adapter mode: a change a zero-frame block stored, held for the first
  // frame of the next block with frames.
  bool heldFromZeroFrame;
};

// One entry of a sampler product's MIDI output; always empty here.
struct KernelMidiOutput {
  int32_t sampleOffset;
  uint8_t status;
  uint8_t data1;
  uint8_t data2;
  uint8_t bus;
};

class KernelEngine {
 public:
  static constexpr int32_t kKernelRate = 48000;
  static constexpr int32_t kChunkFrames = 128;
  static constexpr int32_t kMaxEvents = 2048;
  static constexpr int32_t kMaxBlockFrames = 16384;
  static constexpr uint64_t kMaxFifoFrames = 1048576;
  static constexpr int32_t kTablePhases = 1024;
  static constexpr int32_t kTableTaps = 32;

  // The kernel instance lives in a domain of the process's shared pool, or of
  // `domains`, taken at the first setup and kept for the engine's life.
  KernelEngine();
  explicit KernelEngine(KernelDomainPool& domains);
  ~KernelEngine();
  KernelEngine(const KernelEngine&) = delete;
  KernelEngine& operator=(const KernelEngine&) = delete;

  // Main thread. Answers whether the engine is ready to render.
  bool setup(double sampleRate, int32_t maxBlockFrames);

  // Audio thread.
  void processBlock(const float* const* inputs, int32_t inputCount, float* const* outputs,
                    int32_t outputCount, int32_t frames);
  void processBlock(const float* const* inputs, int32_t inputCount, const float* const* extraInputs,
                    int32_t extraInputCount, float* const* outputs, int32_t outputCount, int32_t frames);

  // Event queue (audio thread). Each answers false and queues nothing when the
  // queue is full.
  bool pushParamNormalized(uint32_t index, double normalized, int32_t sampleOffset);
  bool pushNoteOn(int32_t pitch, double velocity, int32_t sampleOffset, uint32_t route, uint32_t channel);
  bool pushNoteOff(int32_t pitch, int32_t sampleOffset, uint32_t route, uint32_t channel);
  bool pushController(uint32_t controller, uint32_t value, int32_t sampleOffset, uint32_t route,
                      uint32_t channel);
  void sortEventsInPlace();
  void flushParameterEvents();
  int32_t queuedEventCount() const { return eventCount; }

  // Parameters and variation.
  void setParamValue(uint32_t index, double plain);
  double paramValue(uint32_t index) const;
  double paramNormalized(uint32_t index) const;
  void setVariation(int32_t value);
  int32_t variation() const { return variation_; }
  void resetParams();
  void resetProductParameterShadow();
  void resetRateAdapterState();
  uint32_t instanceToken() const { return kernelHandle; }
  // The domain of the kernel instance (its position in the pool), or -1
  // before one was taken.
  int kernelDomainIndex() const;
  static bool kernelTrapped();

  // State the processor and the tests read.
  bool isReady() const { return ready; }
  bool lastBlockDidFail() const { return lastBlockFailed; }
  bool isRateConverted() const { return rateConverted; }
  bool hasRateAdapterFailed() const { return rateAdapterFailed; }
  double hostSampleRate() const { return hostRate; }
  int32_t maxBlockSize() const { return maxBlockFrames; }
  uint64_t rateFractionNumerator() const { return rateNumerator; }
  uint64_t rateFractionDenominator() const { return rateDenominator; }
  uint64_t adapterCapacity() const { return fifoCapacity; }
  const float* adapterDownTable() const { return downTable.data(); }
  const float* adapterUpTable() const { return upTable.data(); }
  uint64_t adapterKernelFramesRendered() const { return kernelFramesRendered; }
  uint64_t adapterHostFramesIn() const { return hostInFrames; }
  uint64_t adapterHostFramesOut() const { return hostOutFrames; }
  // The latency the processor reports: non-zero only in adapter mode.
  uint32_t latencySamples() const;

  // Diagnostics.
  void recordDiagnostic(uint32_t code, uint8_t severity, uint8_t phase, const char* message,
                        const char* detail);
  void recordRealtimeDiagnostic(uint32_t code, uint8_t severity, uint8_t phase);
  void drainRuntimeDiagnostics();
  void recordBankRecallFailure(BankRecallOutcome outcome, const char* bankId);
  const norve_runtime_diagnostic_ring& runtimeDiagnostics() const { return diagnostics; }
  bool audioRingHasUnread() const { return audioRing.hasUnread(); }

  // Sampler side: fixed answers in this product.
  static int32_t eventInputCount() { return 0; }
  static int32_t eventOutputCount() { return 0; }
  static uint32_t eventRouteForInput(uint32_t /*bus*/) { return 0; }
  static bool hasKernel() { return true; }
  bool requestSampleBankIndex(uint32_t /*index*/) { return false; }
  void unloadSampleBankContent() {}
  void resolveSustainEvents() {}
  void appendEventsToHistory(int32_t /*frames*/) {}
  bool publishRuntimeBank(std::shared_ptr<const StagedBank> bank);
  // The runtime bank the kernel host took last; null here, where it takes none.
  const StagedBank* publishedRuntimeBank() const { return runtimeBank.get(); }
  uint32_t recallSampleBank(const StateChunk& chunk);
  bool publishSamplerPadOverrides(const SamplerPadOverrides& pads);
  void refreshSamplerPadVelocitySensitivity(const SamplerPadOverrides* pads, const StagedBank* bank);
  double resolveSamplerVelocity(int32_t pitch, double velocity);
  float keySensitivity(int32_t pitch) const { return pitch >= 0 && pitch < 128 ? keyVelocitySensitivity[pitch] : 1.0f; }
  void renderChannel(const float* source, float* destination, int32_t frames);
  void clearOutputs(float* const* outputs, int32_t outputCount, int32_t frames);
  void renderInstrumentBlock(float* const* outputs, int32_t outputCount, int32_t frames);
  void recordRuntimeBankFailure(RuntimeBankOutcome outcome, const char* message, const char* source);
  const KernelMidiOutput* midiOutputEvents() const { return midiOutput.get(); }
  int32_t midiOutputEventCount() const { return midiOutputCount; }
  std::shared_ptr<const SamplerPadOverrides> currentPadOverrides() const { return padOverrides; }
  uint32_t padOverridesPublicationGeneration() const {
    return padOverridesGeneration.load(std::memory_order_acquire);
  }

 private:
  friend struct KernelEngineAdapterAccess;

  bool pushProductParameter(uint32_t index, uint32_t frame, const char* source, double value);
  // Stores every queued parameter value in queue order and empties the
  // queue; answers whether any value was stored.
  bool storeQueuedParameterValues();
  void publishDirtyProductParameters(const bool skip[NORVE_PARAM_COUNT]);
  // Adapter mode: what a zero-frame block does with the queue, and how a
  // held change gives way to the same change queued again at its frame.
  void holdZeroFrameChanges();
  void dropHeldChangesQueuedAgain();
  bool processHandleV2RateConverted(const float* const* inputs, int32_t inputCount,
                                    float* const* outputs, int32_t outputCount, int32_t frames);
  void configureRateAdapter();
  void clearAdapterCounters();
  void failBlock(float* const* outputs, int32_t outputCount, int32_t frames, uint32_t code,
                 uint8_t severity);
  void renderDirect(const float* const* inputs, int32_t inputCount, float* const* outputs,
                    int32_t outputCount, int32_t frames);
  uint64_t stableSortKey(const KernelEvent& e, bool byAbsolute) const;
  void sortQueue(bool byAbsolute);

  // Members in the order the kernel host keeps them.
  double hostRate = 48000.0;
  int32_t maxBlockFrames = 0;
  bool ready = false;
  bool lastBlockFailed = false;
  bool rateAdapterFailed = false;
  bool rateConverted = false;
  norve_runtime_diagnostic_ring diagnostics;
  AudioDiagnosticRing audioRing;

  // Sample-rate adapter.
  uint64_t rateNumerator = 48000;
  uint64_t rateDenominator = 1;
  uint64_t fifoCapacity = 0;
  std::vector<float> hostInFifo;
  uint64_t hostInFill = 0;
  uint64_t hostInBase = 0;
  std::vector<float> kernelInBlock;
  std::vector<float> kernelOutFifo;
  uint64_t kernelOutFill = 0;
  uint64_t kernelOutBase = 0;
  std::vector<float> downTable;
  std::vector<float> upTable;
  uint64_t nextKernelFrame = 0;
  uint64_t hostOutFrames = 0;
  uint64_t hostInFrames = 0;
  uint64_t kernelFramesRendered = 0;

  std::unique_ptr<KernelEvent[]> events;
  int32_t eventCount = 0;
  // Adapter mode: which queued events were delivered during the current call.
  std::unique_ptr<bool[]> delivered;

  // Sampler side.
  std::unique_ptr<KernelMidiOutput[]> midiOutput;
  int32_t midiOutputCount = 0;
  std::shared_ptr<const StagedBank> runtimeBank;
  std::shared_ptr<const SamplerPadOverrides> padOverrides;
  std::atomic<const SamplerPadOverrides*> padOverridesPublished{nullptr};
  std::atomic<const SamplerPadOverrides*> padOverridesAcknowledged{nullptr};
  std::atomic<uint32_t> padOverridesGeneration{0};
  std::vector<std::shared_ptr<const SamplerPadOverrides>> retiredPadOverrides;
  int32_t velocityModeParam = -1;
  int32_t velocityValueParam = -1;
  int32_t velocityHumanizeParam = -1;
  float keyVelocitySensitivity[128];
  std::atomic<uint32_t> velocityRandomState{0x6D2B79F5u};
  uint32_t instrumentFrames = 0;

  // Plain values, written by the main thread (state restore) and the audio
  // thread (queued changes); each read and written whole.
  std::atomic<double> params[NORVE_PARAM_COUNT];
  std::atomic<bool> paramsDirty{true};
  int32_t variation_ = 16;
  uint32_t kernelHandle = 0;
  double paramShadow[NORVE_PARAM_COUNT];
  float* inputView = nullptr;
  float* outputView = nullptr;
  uint64_t inputViewFloats = 0;
  uint64_t outputViewFloats = 0;

  // Where the kernel instance lives; every call into the kernel goes through
  // the domain's table under the domain's lock.
  KernelDomainPool* domainPool;
  KernelDomain* domain = nullptr;
};

}  // namespace norve
