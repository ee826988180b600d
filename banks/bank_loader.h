// Loading a runtime bank folder into a staged bank.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime_bank_outcome.h"
#include "staged_bank.h"

namespace norve {

struct RuntimeBankLoad {
  RuntimeBankOutcome outcome = RuntimeBankOutcome::kBankMissing;
  StagedBank bank;
  std::string message;  // empty when ok, else the reason
};

// Reads and verifies the bank in `folder`; arenaFrames is the largest arena
// the caller accepts (0: no limit); instrument names the instrument or kit to
// stage (empty: the first with a document). Never throws: every failure is
// an outcome and a message, and the bank counts only when the outcome is ok.
RuntimeBankLoad loadRuntimeBank(const std::string& folder, unsigned long arenaFrames, const std::string& instrument);

// The same with the most bytes of asset files the load may hold in memory
// (each distinct file counted once): a bank whose assets need more is refused
// as too large before any of them is read. The form above allows as much as
// a hosted bank may unpack to.
RuntimeBankLoad loadRuntimeBank(const std::string& folder, unsigned long arenaFrames, const std::string& instrument,
                                uint64_t maxAssetBytes);

// Reads the whole file at path into bytes; false (bytes empty) when it cannot
// be read completely.
bool readWholeFile(const std::string& path, std::vector<uint8_t>& bytes);

}  // namespace norve
