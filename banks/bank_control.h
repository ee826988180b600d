// The controller-side keeper of the bank facility: it answers the editor
// page's bank messages, remembers which runtime bank was asked for, adopts
// what the processor reports back, keeps the pad overrides last applied and
// reports the whole bank state to the page as "norve.bankState".
//
// It lives on the host's main thread as a member of the edit controller and
// reaches everything outside itself through its host (the controller's bank
// bridge). Every failure goes to the page as the bank state's "error"
// member; nothing here throws on bad input.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pad_overrides.h"
#include "runtime_bank_text.h"
#include "state_document.h"

namespace norve {

class KernelEngine;

// What the bank control needs from the plug-in, in this order.
class BankControlHost {
 public:
  virtual ~BankControlHost() = default;
  // One text for the editor page (dropped when no page is attached).
  virtual void sendBankJson(const std::string& text) = 0;
  // One parameter set as a user edit (normalised value).
  virtual void editParam(uint32_t id, double value) = 0;
  virtual double readParam(uint32_t id) const = 0;
  // Asks the processor to load a bank; the answer comes back later through
  // BankControl::adoptRuntimeBankReply.
  virtual void requestRuntimeBank(const std::string& source, const std::string& locator, const std::string& sha256,
                                  const std::string& instrument) = 0;
  // Hands pad overrides to the processor; true when it took them.
  virtual bool applyPadOverrides(const SamplerPadOverrides& pads) = 0;
  // Lets the user choose a bank folder; false with an error or a cancel.
  virtual bool pickFolder(std::string& path, std::string& error) = 0;
  // A bank-scoped preset was applied.
  virtual void notePresetSelected(const std::string& id, const std::string& name) = 0;
};

// The members of a page message that the bank messages read; the editor's
// parsed message converts to it (see handleMessage below), so this folder
// does not stand on the editor's.
struct BankPageMessage {
  const std::string& type;
  const std::string& id;
  const std::string& source;
  const std::string& bankPath;
  const std::string& instrument;
  const std::string& url;
  const std::string& sha256;
  const SamplerPadOverrides* pads;  // null when the message carries none
};

class BankControl {
 public:
  explicit BankControl(BankControlHost* host) : host_(host) {}

  // Takes the page's bank messages ("norve.setPadOverrides",
  // "norve.loadBankPreset", "norve.pickFolder", "norve.loadBank",
  // "norve.getBankState") and answers whether it took this one; a message
  // it does not take goes on to the controller's own dispatch.
  bool handleMessage(const BankPageMessage& message);
  // Any parsed page message with the members above (the editor's
  // BridgeMessage).
  template <class Message>
  bool handleMessage(const Message& m) {
    return handleMessage(BankPageMessage{m.type, m.id, m.source, m.bankPath, m.instrument, m.url, m.sha256,
                                         m.hasPads ? &m.pads : nullptr});
  }

  void handleRuntimeBank(const std::string& source, const std::string& locator, const std::string& instrument,
                         const std::string& url, const std::string& sha256);
  void handleBankPreset(const std::string& id);
  void handlePickFolder();
  void handleCompiledBank(const std::string& id);

  // "norve.bankState" to the page; each text may be null (reason: "query").
  void sendBankState(const char* reason, const char* errorCode, const char* requestedId);
  // The text sendBankState hands to the page.
  std::string bankStateJson(const char* reason, const char* errorCode, const char* requestedId) const;

  // The processor's runtime-bank reply: an "ok" reply makes the bank active
  // with the facts it carries, any other clears the requested bank; either
  // way the page gets the bank state.
  void adoptRuntimeBankReply(const std::string& text);
  void clearRuntimeFacts();
  void adoptRestoredRef(const std::string& source, const std::string& locator, const std::string& sha256,
                        const std::string& instrument, const std::string& presetId);
  void adoptRestoredPadOverrides(const SamplerPadOverrides& pads);

  // The reply text for an outcome, its message and a staged bank (null:
  // the two first lines only; a null outcome is written "missing").
  static std::string encodeRuntimeBankReply(const char* outcome, const std::string& message, const StagedBank* bank);

  bool runtimeActive() const { return runtimeActive_; }
  const std::string& source() const { return source_; }
  const std::string& locator() const { return locator_; }
  const std::string& sha256() const { return sha256_; }
  const std::string& requestedInstrument() const { return requestedInstrument_; }
  const std::string& instrumentId() const { return instrumentId_; }
  const std::vector<std::string>& positionings() const { return positionings_; }
  const std::vector<BankControlPreset>& presets() const { return presets_; }
  const std::string& selectedPresetId() const { return selectedPresetId_; }
  const SamplerPadOverrides& pads() const { return pads_; }

 private:
  BankControlHost* host_;
  bool runtimeActive_ = false;
  std::string source_;
  std::string locator_;
  std::string sha256_;
  std::string requestedInstrument_;
  std::string instrumentId_;
  std::string instrumentName_;
  std::string instrumentList_;
  std::vector<std::string> positionings_;
  std::vector<BankControlPreset> presets_;
  std::string selectedPresetId_;
  SamplerPadOverrides pads_;
};

// The processor's side of the facility as free functions over a kernel host
// (the processor loads and recalls its banks through them).

// Loads the bank in `folder` and offers it to the kernel host; answers the
// reply text. A failed load, and the kernel host's refusal (always, here),
// go into the engine's diagnostic log.
std::string loadAndPublishRuntimeBank(KernelEngine& engine, const std::string& folder, const std::string& source,
                                      const std::string& instrument);

// A reply text that says the bank was taken ("ok", with or without bank lines).
bool isOkRuntimeBankReply(const std::string& reply);

// The state's bank reference names a bank to load again: a runtime bank
// with a locator (an embedded bank is the kernel's own).
bool namesLoadableRuntimeBank(const BankStateRef& ref);

// Loads the bank a restored state names (a hosted one from its cache folder,
// never downloading); true with the four outputs set when the kernel host
// took it; false with them emptied when it did not, or left alone when the
// state names no loadable bank.
bool recallRuntimeBankFromChunk(KernelEngine& engine, const StateChunk& chunk, std::string& source,
                                std::string& locator, std::string& sha256, std::string& instrument);

// Fills the state document's bank reference from the bank the kernel host
// holds; false when it holds none or source is empty. The pointers stay
// valid while the bank and the strings live.
bool fillBankStateRef(const KernelEngine& engine, const std::string& source, const std::string& locator,
                      const std::string& presetId, BankStateRefOut& out, std::string& instrument);

}  // namespace norve
