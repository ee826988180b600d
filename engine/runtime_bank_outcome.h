// Outcomes of loading a runtime sample bank, with the names reports and
// replies spell them in.
#pragma once

#include <cstdint>

namespace norve {

enum class RuntimeBankOutcome : uint32_t {
  kOk = 0,
  kBankMissing = 1,
  kBankHashMismatch = 2,
  kBankMalformed = 3,
  kBankUnsupportedCodec = 4,
  kBankTooLarge = 5,
  kBankInstrumentUnknown = 6,
};

// "ok", "bank-missing", "bank-hash-mismatch", "bank-malformed",
// "bank-unsupported-codec", "bank-too-large", "bank-instrument-unknown";
// any other value is named "bank-missing".
const char* runtimeBankOutcomeName(RuntimeBankOutcome outcome);

}  // namespace norve
