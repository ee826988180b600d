/*
 * Maps each outcome of loading a bank to a string literal through one switch, so callers get
 * static text that they neither free nor copy.
 */
#include "runtime_bank_outcome.h"

namespace norve {

const char* runtimeBankOutcomeName(RuntimeBankOutcome outcome) {
  // With no default case, a compiler can warn when a new enumerator lacks a name.
  switch (outcome) {
    case RuntimeBankOutcome::kOk: return "ok";
    case RuntimeBankOutcome::kBankMissing: return "bank-missing";
    case RuntimeBankOutcome::kBankHashMismatch: return "bank-hash-mismatch";
    case RuntimeBankOutcome::kBankMalformed: return "bank-malformed";
    case RuntimeBankOutcome::kBankUnsupportedCodec: return "bank-unsupported-codec";
    case RuntimeBankOutcome::kBankTooLarge: return "bank-too-large";
    case RuntimeBankOutcome::kBankInstrumentUnknown: return "bank-instrument-unknown";
  }
  return "bank-missing";
}

}  // namespace norve
