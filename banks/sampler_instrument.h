// The instrument stage of a bank load: checks the chosen sampler instrument
// document, decodes the assets its zones use into one mono sample arena and
// builds the staged zones over it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bank_json.h"
#include "bank_loader.h"

namespace norve {

// An asset file that passed the manifest's checks. Entries naming one file
// share its bytes, and so its samples and its place in the arena.
struct VerifiedAsset {
  std::string path;  // relative to the bank folder
  std::shared_ptr<const std::vector<uint8_t>> bytes;
};

// "release" 1, "legato" 2, any other text 0 (attack); case-sensitive.
uint32_t triggerCode(const std::string& trigger);

// Stages `document` into load.bank (arena, zones, sampleRate) and sets
// load.outcome and load.message. arenaFrames is the largest arena the caller
// accepts, 0 for no limit.
void stageInstrument(const JsonValue& document, const std::map<std::string, VerifiedAsset>& assets,
                     unsigned long arenaFrames, RuntimeBankLoad& load);

}  // namespace norve
