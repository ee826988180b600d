// The processor's component state and its side of the connection-point
// messages. Everything here runs on the host's main thread. Nothing read
// from a host stream or a message may throw back into the host: every entry
// catches and answers with a result code.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "bank_control.h"
#include "norve_processor.h"
#include "pad_overrides.h"
#include "pluginterfaces/base/ibstream.h"
#include "pluginterfaces/vst/ivstmessage.h"
#include "state_document.h"

namespace norve {

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

// Larger than any document this product writes; a corrupt project must not
// make the plug-in allocate without bound.
constexpr size_t kMaxStateBytes = 16u * 1024u * 1024u;
constexpr int32 kStateReadPiece = 4096;

bool binaryAttribute(IMessage* message, const void*& data, uint32& size) {
  IAttributeList* attrs = message->getAttributes();
  data = nullptr;
  size = 0;
  return attrs != nullptr && attrs->getBinary("json", data, size) == kResultOk;
}

}  // namespace

void NorveProcessor::sendJsonMessage(const char* id, const std::string& payload) {
  IMessage* message = allocateMessage();
  if (message == nullptr) return;
  message->setMessageID(id);
  if (IAttributeList* attrs = message->getAttributes()) {
    attrs->setBinary("json", payload.data(), static_cast<uint32>(payload.size()));
  }
  sendMessage(message);
  message->release();
}

tresult PLUGIN_API NorveProcessor::getState(IBStream* state) {
  if (state == nullptr) return kResultFalse;
  try {
    // Codes the audio thread left behind reach the controller before the
    // state is written.
    if (engine.audioRingHasUnread()) sendRuntimeDiagnostics(false);
    double values[NORVE_PARAM_COUNT];
    for (uint32 i = 0; i < NORVE_PARAM_COUNT; ++i) values[i] = engine.paramValue(i);
    // The kernel host of this product never holds a runtime bank, so the
    // document carries no bank reference.
    std::shared_ptr<const SamplerPadOverrides> pads = engine.currentPadOverrides();
    std::string text = writeStateJson(values, engine.variation(), ccMapSet ? &ccMap : nullptr,
                                      SamplerAssetDiagnostic::kNone, SamplerZoneProgram::kLegacySingleZone, nullptr,
                                      pads.get(), nullptr);
    int32 written = 0;
    return state->write(text.data(), static_cast<int32>(text.size()), &written);
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  } catch (...) {
    return kInternalError;
  }
}

tresult PLUGIN_API NorveProcessor::setState(IBStream* state) {
  if (state == nullptr) return kResultFalse;
  try {
    std::string text;
    char piece[kStateReadPiece];
    for (;;) {
      int32 got = 0;
      tresult r = state->read(piece, kStateReadPiece, &got);
      if (r != kResultOk || got < 1) break;
      if (got > kStateReadPiece) got = kStateReadPiece;  // never trust a count past the buffer
      if (text.size() + static_cast<size_t>(got) > kMaxStateBytes) {
        engine.recordDiagnostic(8, kSeverityError, kPhaseState, "state stream exceeds 16 MiB; refused", "");
        std::fprintf(stderr, "norve-plugin-shell: state stream exceeds 16 MiB; refused\n");
        return kResultFalse;
      }
      text.append(piece, static_cast<size_t>(got));
      if (got != kStateReadPiece) break;
    }

    StateChunk chunk;
    if (!parseStateJson(text.data(), text.size(), chunk)) return kResultFalse;

    for (uint32 i = 0; i < NORVE_PARAM_COUNT; ++i) {
      if (chunk.paramPresent[i]) engine.setParamValue(i, chunk.params[i]);
    }
    if (chunk.variation >= 0) engine.setVariation(chunk.variation);
    if (chunk.ccMapPresent) {
      ccMap = chunk.ccMap;
      ccMapSet = true;
    }
    engine.publishSamplerPadOverrides(chunk.padOverridesPresent ? chunk.padOverrides : SamplerPadOverrides{});

    // A state that names a bank loads it again (a hosted one from its cache
    // folder, never downloading); a failed load goes out in a health report.
    const BankStateRef& ref = chunk.bank;
    if (namesLoadableRuntimeBank(ref)) {
      if (recallRuntimeBankFromChunk(engine, chunk, runtimeBankSource, runtimeBankLocator, runtimeBankSha256,
                                     runtimeBankInstrument)) {
        return kResultOk;
      }
      sendRuntimeDiagnostics(false);
    }
    if (!runtimeBankLocator.empty() || ref.locatorPresent) engine.publishRuntimeBank(nullptr);
    engine.recallSampleBank(chunk);
    return kResultOk;
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  } catch (...) {
    return kInternalError;
  }
}

tresult PLUGIN_API NorveProcessor::notify(IMessage* message) {
  if (message == nullptr) return AudioEffect::notify(message);
  try {
    const char* id = message->getMessageID();
    if (id == nullptr) return AudioEffect::notify(message);
    const void* data = nullptr;
    uint32 size = 0;

    if (std::strcmp(id, "norve.diag.transportPoll") == 0) {
      // No transport facts are captured here, so the reset request has
      // nothing to reset.
      int64 reset = 0;
      if (IAttributeList* attrs = message->getAttributes()) attrs->getInt("reset", reset);
      return kResultOk;
    }
    if (std::strcmp(id, "norve.diag.feedDrain") == 0) return kResultOk;
    if (std::strcmp(id, "norve.diag.presetLoaded") == 0) {
      if (binaryAttribute(message, data, size) && data != nullptr) {
        presetId.assign(static_cast<const char*>(data), size);
      } else {
        presetId.clear();
      }
      return kResultOk;
    }
    if (std::strcmp(id, "norve.diag.resetCounters") == 0) return kResultOk;
    if (std::strcmp(id, "norve.loadRuntimeBank") == 0) {
      // Without a payload there is no request to answer.
      if (!binaryAttribute(message, data, size) || data == nullptr) return kResultOk;
      // Four lines: source, folder, SHA-256 pin, instrument. An empty text
      // is a request without a folder.
      const std::string text(static_cast<const char*>(data), size);
      std::string lines[4];
      size_t at = 0;
      for (int i = 0; i < 4 && at <= text.size(); ++i) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines[i] = text.substr(at, end - at);
        at = end + 1;
      }
      std::string& source = lines[0];
      const std::string& locator = lines[1];
      if (source.empty()) source = "user-folder";
      std::string reply;
      if (locator.empty()) {
        reply = BankControl::encodeRuntimeBankReply(runtimeBankOutcomeName(RuntimeBankOutcome::kBankMissing), "",
                                                    nullptr);
      } else {
        // The reply writer keeps a loader message that quotes a bank's own
        // ids and paths to its one line.
        reply = loadAndPublishRuntimeBank(engine, locator, source, lines[3]);
        if (isOkRuntimeBankReply(reply)) {
          runtimeBankSource = source;
          runtimeBankLocator = locator;
          runtimeBankSha256 = lines[2];
          runtimeBankInstrument = lines[3];
        } else {
          sendRuntimeDiagnostics(false);
        }
      }
      sendJsonMessage("norve.runtimeBankResult", reply);
      return kResultOk;
    }
    if (std::strcmp(id, "norve.padOverrides") == 0) {
      if (binaryAttribute(message, data, size) && data != nullptr) {
        SamplerPadOverrides list;
        if (parseSamplerPadOverridesJson(static_cast<const char*>(data), size, list)) {
          engine.publishSamplerPadOverrides(list);
        }
      }
      return kResultOk;
    }
    if (std::strcmp(id, "norve.stageResourceSlot") == 0) return kResultFalse;
    if (std::strcmp(id, "norve.ccMap") == 0) {
      if (binaryAttribute(message, data, size) && data != nullptr && size > 0) {
        CcMap fresh;
        if (parseCcMapJson(static_cast<const char*>(data), size, fresh)) {
          ccMap = fresh;
          ccMapSet = true;
        }
      }
      return kResultOk;
    }
    return AudioEffect::notify(message);
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  } catch (...) {
    return kInternalError;
  }
}

}  // namespace norve
