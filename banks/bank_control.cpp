/*
 * Turns page messages into requests to the host and builds the bank state text that goes back to
 * the page. A load is checked and recorded in handleRuntimeBank; the facts of the bank come later
 * through adoptRuntimeBankReply, which fills or clears the members that bankStateJson reads. The
 * reply may arrive inside the request itself, so code that runs after a request works from copies
 * and not from members.
 */
#include "bank_control.h"

#include <cmath>

#include "bank_cache.h"
#include "json_write.h"
#include "param_table.h"

namespace norve {

namespace {

bool is(const std::string& text, const char* name) { return text == name; }

// The name is written as it stands, so it must need no escaping; the value is escaped. Commas
// between members are left to the caller.
void appendMember(std::string& s, const char* name, const std::string& value) {
  s += '"';
  s += name;
  s += "\":";
  jsonAppendQuoted(s, value.data(), value.size());
}

// {"id":…,"name":…,"list":…}
void appendTriple(std::string& s, const std::string& id, const std::string& name, const std::string& list) {
  s += '{';
  appendMember(s, "id", id);
  s += ',';
  appendMember(s, "name", name);
  s += ',';
  appendMember(s, "list", list);
  s += '}';
}

void appendPreset(std::string& s, const BankControlPreset& p) {
  s += '{';
  appendMember(s, "id", p.id);
  s += ',';
  appendMember(s, "name", p.name);
  s += ',';
  appendMember(s, "instrument", p.instrument);
  s += ",\"params\":{";
  for (size_t i = 0; i < p.params.size(); ++i) {
    if (i != 0) s += ',';
    jsonAppendQuoted(s, p.params[i].first.data(), p.params[i].first.size());
    s += ':';
    // Adopted params are finite; JSON has no other number.
    if (std::isfinite(p.params[i].second)) {
      appendBankParamValue(s, p.params[i].second);
    } else {
      s += "null";
    }
  }
  s += "}}";
}

}  // namespace

bool BankControl::handleMessage(const BankPageMessage& m) {
  if (is(m.type, "norve.setPadOverrides")) {
    // Null means the message carried no pads. An empty set is different: it goes to the processor
    // like any other.
    if (m.pads == nullptr) return false;
    // The controller remembers only what the processor holds.
    if (host_->applyPadOverrides(*m.pads)) {
      pads_ = *m.pads;
      sendBankState("setPadOverrides", nullptr, nullptr);
    }
    return true;
  }
  if (is(m.type, "norve.loadBankPreset")) {
    if (m.id.empty()) return false;
    handleBankPreset(m.id);
    return true;
  }
  if (is(m.type, "norve.pickFolder")) {
    handlePickFolder();
    return true;
  }
  if (is(m.type, "norve.loadBank")) {
    // Any source other than empty or "embedded" takes the runtime path, whether or not it is a
    // known one.
    if (!m.source.empty() && !is(m.source, "embedded")) {
      handleRuntimeBank(m.source, m.bankPath, m.instrument, m.url, m.sha256);
      return true;
    }
    if (m.id.empty()) return false;
    // This build compiles no bank into the kernel, so any bank named by id
    // alone is missing.
    sendBankState("loadBank", "bank-missing", m.id.c_str());
    return true;
  }
  if (is(m.type, "norve.getBankState")) {
    sendBankState("query", nullptr, nullptr);
    return true;
  }
  return false;
}

// Checks the request, settles the folder, records the bank and then asks the host. Each failure
// returns before a member is written, so a bank loaded earlier stays as it was.
void BankControl::handleRuntimeBank(const std::string& source, const std::string& locator,
                                    const std::string& instrument, const std::string& url,
                                    const std::string& sha256) {
  // The request is a line text: a field holding a line feed, tab or other
  // control byte would add a line or a field, so such a bank cannot be
  // asked for (a folder path cut to fit would name another folder). What
  // the page gave is checked before anything is downloaded.
  const std::string& requested = instrument.empty() ? locator : instrument;
  // The folder is checked further down, since a hosted bank's folder is known only after the
  // fetch.
  if (!runtimeBankFieldFramable(source) || !runtimeBankFieldFramable(sha256) || !runtimeBankFieldFramable(instrument)) {
    sendBankState("loadBank", "bank-missing", requested.c_str());
    return;
  }
  std::string folder = locator;
  if (is(source, "hosted")) {
    // The download's own error text stays here: the page hears only that
    // this URL could not be had.
    std::string error;
    if (!fetchHostedBank(url, sha256, folder, error)) {
      sendBankState("loadBank", "bank-fetch-failed", url.c_str());
      return;
    }
  }
  // With no folder the source stands in as the requested id: "user-folder" without a path is
  // reported as "user-folder".
  if (folder.empty()) {
    sendBankState("loadBank", "bank-missing", source.c_str());
    return;
  }
  if (!runtimeBankFieldFramable(folder)) {
    sendBankState("loadBank", "bank-missing", requested.c_str());
    return;
  }
  // Copies first: the arguments may be this object's own members, and the
  // reply may arrive (and change them) before requestRuntimeBank returns.
  std::string sourceCopy = source;
  std::string instrumentCopy = instrument;
  std::string sha256Copy = sha256;
  // A hosted bank is remembered by its URL although the host is given the cache folder, so a later
  // request for the same bank can go through the fetch again.
  locator_ = is(source, "hosted") ? url : folder;
  source_ = sourceCopy;
  sha256_ = sha256Copy;
  requestedInstrument_ = instrumentCopy;
  // Last on purpose: a reply inside this call may already have cleared or replaced the members set
  // above. Until a reply comes, the instrument and presets held are still those of the previous
  // bank.
  host_->requestRuntimeBank(sourceCopy, folder, sha256Copy, instrumentCopy);
}

// Ids are compared exactly, and the first of two equal ids wins. Parameters are applied without
// waiting for the reply to an instrument change.
void BankControl::handleBankPreset(const std::string& id) {
  const BankControlPreset* found = nullptr;
  for (const BankControlPreset& p : presets_) {
    if (p.id == id) {
      found = &p;
      break;
    }
  }
  if (found == nullptr) {
    sendBankState("loadBank", "bank-missing", id.c_str());
    return;
  }
  // A copy: a reply to the request below replaces the held presets.
  const BankControlPreset preset = *found;
  const std::string presetId = id;
  // A preset that names no instrument fits whichever one is loaded.
  const bool sameInstrument = preset.instrument.empty() || preset.instrument == instrumentId_;
  if (!sameInstrument && !source_.empty() && !locator_.empty()) {
    const std::string source = source_, locator = locator_, sha256 = sha256_;
    // The locator is passed both as folder and as URL; the source decides which of the two is used
    // to find the bank.
    handleRuntimeBank(source, locator, preset.instrument, locator, sha256);
  }
  for (const auto& [path, value] : preset.params) {
    // A path the parameter table does not know gives a negative index and is skipped; the rest of
    // the preset still applies.
    const int32_t index = paramIndexForPath(path.data(), path.size());
    if (index >= 0) host_->editParam(static_cast<uint32_t>(index), value);
  }
  selectedPresetId_ = presetId;
  host_->notePresetSelected(presetId, preset.name);
  // A new instrument's bank state follows its reply.
  if (sameInstrument) sendBankState("loadBank", nullptr, nullptr);
}

// A failure with an empty error text is what marks a cancel, so a host that fails for another
// reason has to set the error.
void BankControl::handlePickFolder() {
  std::string path, error;
  const bool ok = host_->pickFolder(path, error);
  std::string text = "{\"type\":\"norve.folderPicked\",\"ok\":";
  if (ok) {
    text += "true,";
    appendMember(text, "path", path);
  } else if (!error.empty()) {
    text += "false,";
    appendMember(text, "error", error);
  } else {
    text += "false,\"cancelled\":true";
  }
  text += '}';
  host_->sendBankJson(text);
}

void BankControl::handleCompiledBank(const std::string& id) { sendBankState("loadBank", "bank-missing", id.c_str()); }

// Reads members only and changes nothing. "runtime" and "error" are left out when they do not
// apply, while "presets" has at least the default item.
std::string BankControl::bankStateJson(const char* reason, const char* errorCode, const char* requestedId) const {
  std::string s = "{\"type\":\"norve.bankState\",\"reason\":";
  jsonAppendQuoted(s, reason != nullptr ? reason : "query");
  s += ",\"stateVersion\":1,\"pads\":";
  writeSamplerPadOverridesJson(s, pads_);
  s += ",\"banks\":[]";
  // Both tests are needed: a source is already recorded while a load is pending or after
  // adoptRestoredRef, before any bank is active.
  if (runtimeActive_ && !source_.empty()) {
    s += ",\"runtime\":{";
    appendMember(s, "source", source_);
    s += ',';
    appendMember(s, "locator", locator_);
    if (!instrumentId_.empty()) {
      s += ",\"instrument\":";
      appendTriple(s, instrumentId_, instrumentName_, instrumentList_);
    }
    s += ",\"positionings\":[";
    for (size_t i = 0; i < positionings_.size(); ++i) {
      if (i != 0) s += ',';
      // A positioning is held as one tab-separated text, so "drums\tDrums\tkits" gives id drums,
      // name Drums and list kits.
      const std::vector<std::string> f = splitFields(positionings_[i], '\t', 3);
      appendTriple(s, f[0], f[1], f[2]);
    }
    s += "]}";
  }
  const bool bankScoped = runtimeActive_ && !presets_.empty();
  s += ",\"presets\":{\"bankScoped\":";
  s += bankScoped ? "true" : "false";
  s += ",\"items\":[";
  if (bankScoped) {
    for (size_t i = 0; i < presets_.size(); ++i) {
      if (i != 0) s += ',';
      appendPreset(s, presets_[i]);
    }
  } else {
    s += "{\"id\":\"default\",\"name\":\"Default\"}";
  }
  s += "]}";
  if (errorCode != nullptr) {
    s += ",\"error\":{\"code\":";
    jsonAppendQuoted(s, errorCode);
    s += ",\"requestedId\":";
    jsonAppendQuoted(s, requestedId != nullptr ? requestedId : "");
    s += '}';
  }
  s += '}';
  return s;
}

void BankControl::sendBankState(const char* reason, const char* errorCode, const char* requestedId) {
  host_->sendBankJson(bankStateJson(reason, errorCode, requestedId));
}

// An ok reply replaces the instrument, positionings and presets together but leaves source_,
// locator_ and sha256_ as the request recorded them.
void BankControl::adoptRuntimeBankReply(const std::string& text) {
  RuntimeBankReply reply = readRuntimeBankReply(text);
  if (reply.ok) {
    runtimeActive_ = true;
    instrumentId_ = std::move(reply.instrumentId);
    instrumentName_ = std::move(reply.instrumentName);
    instrumentList_ = std::move(reply.instrumentList);
    positionings_ = std::move(reply.positionings);
    presets_ = std::move(reply.presets);
    sendBankState("loadBank", nullptr, nullptr);
    return;
  }
  // Taken before clearRuntimeFacts, which empties locator_.
  const std::string requested = !requestedInstrument_.empty() ? requestedInstrument_ : locator_;
  clearRuntimeFacts();
  sendBankState("loadBank", reply.outcome.c_str(), requested.c_str());
}

// The requested instrument, the selected preset and the pad overrides are kept, so pads still show
// in the state after a failed load.
void BankControl::clearRuntimeFacts() {
  runtimeActive_ = false;
  source_.clear();
  locator_.clear();
  sha256_.clear();
  instrumentId_.clear();
  instrumentName_.clear();
  instrumentList_.clear();
  positionings_.clear();
  presets_.clear();
}

// Only records the reference: nothing is requested or sent, and runtimeActive_ does not change.
void BankControl::adoptRestoredRef(const std::string& source, const std::string& locator, const std::string& sha256,
                                   const std::string& instrument, const std::string& presetId) {
  source_ = source;
  locator_ = locator;
  sha256_ = sha256;
  requestedInstrument_ = instrument;
  selectedPresetId_ = presetId;
}

// Unlike the page's message, this neither hands the pads to the processor nor sends a state.
void BankControl::adoptRestoredPadOverrides(const SamplerPadOverrides& pads) { pads_ = pads; }

std::string BankControl::encodeRuntimeBankReply(const char* outcome, const std::string& message,
                                                const StagedBank* bank) {
  return writeRuntimeBankReply(outcome, message, bank);
}

}  // namespace norve
