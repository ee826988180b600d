// The two line texts that carry a runtime bank between controller and
// processor, in the binary "json" attribute of their messages:
//
//  - the request of "norve.loadRuntimeBank": source, folder to load (for a
//    hosted bank its cache folder, never the URL), SHA-256 pin and the
//    instrument or kit to stage, four lines joined by line feeds;
//  - the reply of "norve.runtimeBankResult": the outcome's name, the
//    message, and with a staged bank the instrument line (id, name, list
//    joined by tabs), one line per positioning (the same three fields) and
//    one line per bank-scoped preset (0x01, id, name, instrument, params as
//    path=value pieces joined by 0x1F).
//
// Line feeds, tabs, 0x01 and 0x1F frame these texts, so no field may carry
// one. A request field that holds a control byte cannot be sent at all (a
// folder path changed to fit would name another folder); in a reply, where
// ids and names come from a bank's own documents, every control byte of a
// field becomes a space, and a param path holding "=" is left out.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "staged_bank.h"

namespace norve {

// One bank-scoped preset as a reply carries it.
struct BankControlPreset {
  std::string id;
  std::string name;
  std::string instrument;
  std::vector<std::pair<std::string, double>> params;  // parameter path, finite value
};

// What a reply says, read by the rules the bank control adopts it with.
struct RuntimeBankReply {
  std::string outcome;  // line 1, as received
  bool ok = false;      // the outcome is exactly "ok"
  // Only read when ok.
  std::string instrumentId;
  std::string instrumentName;
  std::string instrumentList;
  std::vector<std::string> positionings;  // whole lines: id TAB name TAB list
  std::vector<BankControlPreset> presets;
};

// Exactly `count` strings: the text cut at its first count - 1 separators,
// the last string the rest (further separators included); missing fields
// are empty.
std::vector<std::string> splitFields(const std::string& text, char separator, unsigned long count);

// Whether a text can stand as one field of the line texts: no byte below
// 0x20 and no 0x7F.
bool runtimeBankFieldFramable(const std::string& text);

// The request text; false (text emptied) when a field holds a control byte.
bool encodeRuntimeBankRequest(const std::string& source, const std::string& folder, const std::string& sha256,
                              const std::string& instrument, std::string& text);

// The reply text: outcome (null: "missing"), line feed, message, and the
// bank lines when a bank is given.
std::string writeRuntimeBankReply(const char* outcome, const std::string& message, const StagedBank* bank);

// A bank-scoped preset's param value as both texts write it: "%.17g" in the
// "C" locale whatever locale the host set (0.1 is 0.10000000000000001).
void appendBankParamValue(std::string& out, double value);

// Reads a reply. Malformed lines never fail the reader: they are skipped or
// read with empty fields.
RuntimeBankReply readRuntimeBankReply(const std::string& text);

}  // namespace norve
