/*
 * Joins and cuts the request and reply texts, with the framing bytes named once for the writer and
 * the reader. A request with a control byte in a field is refused whole, while a reply has such
 * bytes blanked, so the separators the reader meets are the ones the writer placed. The reader
 * walks the lines, cuts each with splitFields and hands a preset's last field to readParams,
 * dropping what does not parse. No state is shared between calls.
 */
#include "runtime_bank_text.h"

#include <charconv>
#include <cmath>

#include "number_text.h"

namespace norve {

namespace {

constexpr char kLineFeed = '\n';
constexpr char kTab = '\t';
constexpr char kPresetMark = '\x01';
constexpr char kParamSeparator = '\x1f';

// Takes an unsigned char because a UTF-8 byte above 0x7F would be negative as a signed char and so
// count as below 0x20.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// A field of a reply as written: every control byte a space, so that a
// bank's name cannot open a line or a field of its own.
void appendField(std::string& out, const std::string& field) {
  for (const char c : field) out += isControl(static_cast<unsigned char>(c)) ? ' ' : c;
}

// Both tabs are written even around empty fields, so a field keeps its place: "a", "", "c" gives
// a, two tabs, c.
void appendThreeFields(std::string& out, const std::string& a, const std::string& b, const std::string& c) {
  appendField(out, a);
  out += kTab;
  appendField(out, b);
  out += kTab;
  appendField(out, c);
}

// A path that holds "=" would read back as another path with another value.
bool paramWritable(const std::pair<std::string, double>& param) {
  // An empty path or a value that is not finite is left out as well, since readParams would skip
  // such a piece.
  return !param.first.empty() && param.first.find('=') == std::string::npos && std::isfinite(param.second);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// params: pieces cut at 0x1F, each path=value; a piece without "=", or
// beginning with it, or whose value is no finite number, is skipped; text
// after the number is ignored.
void readParams(const std::string& field, std::vector<std::pair<std::string, double>>& params) {
  size_t at = 0;
  // The last piece ends at field.size(), which moves at one past it and ends the loop: for "a=1",
  // end is 3 and at becomes 4.
  while (at <= field.size()) {
    size_t end = field.find(kParamSeparator, at);
    if (end == std::string::npos) end = field.size();
    // The search runs past the end of the piece, hence the test eq < end. In "y", 0x1F, "z=0.5"
    // the first piece ends at 1 but the "=" found is at 3, so "y" is skipped instead of borrowing
    // it.
    const size_t eq = field.find('=', at);
    if (eq != std::string::npos && eq > at && eq < end) {
      size_t v = eq + 1;
      while (v < end && isSpace(field[v])) ++v;  // as strtod skips it
      double value = 0.0;
      if (readNumberPrefix(field.data() + v, end - v, value) > 0 && std::isfinite(value))
        params.emplace_back(field.substr(at, eq - at), value);
    }
    at = end + 1;
  }
}

}  // namespace

void appendBankParamValue(std::string& out, double value) {
  // The longest result is 24 bytes (sign, 17 digits, point, "e-308"), so the conversion cannot run
  // out of room and its error code needs no check. Seventeen significant digits are enough to read
  // back the same double.
  char buffer[64];
  const std::to_chars_result r =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 17);
  out.append(buffer, static_cast<size_t>(r.ptr - buffer));
}

std::vector<std::string> splitFields(const std::string& text, char separator, unsigned long count) {
  std::vector<std::string> fields;
  if (count == 0) return fields;
  fields.reserve(count);
  size_t at = 0;
  bool rest = true;  // text is left for the next field
  for (unsigned long i = 0; i + 1 < count; ++i) {
    if (!rest) {
      fields.emplace_back();
      continue;
    }
    const size_t end = text.find(separator, at);
    if (end == std::string::npos) {
      // No separator is left, so this field takes the whole tail and the fields still owed are
      // empty. Without clearing rest, "a", tab, "b" cut into 3 would give "b" twice.
      fields.push_back(text.substr(at));
      rest = false;
    } else {
      fields.push_back(text.substr(at, end - at));
      at = end + 1;
    }
  }
  fields.push_back(rest ? text.substr(at) : std::string());
  return fields;
}

bool runtimeBankFieldFramable(const std::string& text) {
  for (const char c : text) {
    if (isControl(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool encodeRuntimeBankRequest(const std::string& source, const std::string& folder, const std::string& sha256,
                              const std::string& instrument, std::string& text) {
  text.clear();
  // All four fields are checked before anything is appended, so a refusal never leaves half a
  // request.
  if (!runtimeBankFieldFramable(source) || !runtimeBankFieldFramable(folder) || !runtimeBankFieldFramable(sha256) ||
      !runtimeBankFieldFramable(instrument))
    return false;
  text.reserve(source.size() + folder.size() + sha256.size() + instrument.size() + 3);
  text += source;
  text += kLineFeed;
  text += folder;
  text += kLineFeed;
  text += sha256;
  text += kLineFeed;
  text += instrument;
  return true;
}

std::string writeRuntimeBankReply(const char* outcome, const std::string& message, const StagedBank* bank) {
  std::string text;
  appendField(text, outcome != nullptr ? outcome : "missing");
  text += kLineFeed;
  appendField(text, message);
  if (bank == nullptr) return text;
  // With a bank the third line is written even when its three fields are empty (it is then two
  // tabs), so the first positioning cannot be taken for the instrument.
  text += kLineFeed;
  appendThreeFields(text, bank->instrumentId, bank->instrumentName, bank->instrumentList);
  for (const StagedPositioning& p : bank->positionings) {
    text += kLineFeed;
    appendThreeFields(text, p.id, p.name, p.list);
  }
  for (const StagedPreset& p : bank->presets) {
    text += kLineFeed;
    text += kPresetMark;
    appendThreeFields(text, p.id, p.name, p.instrument);
    text += kTab;
    // Tracks the first param written, not the first in the list: if that one is skipped, no
    // separator may open the field.
    bool first = true;
    for (const auto& param : p.params) {
      if (!paramWritable(param)) continue;
      if (!first) text += kParamSeparator;
      first = false;
      appendField(text, param.first);
      text += '=';
      appendBankParamValue(text, param.second);
    }
  }
  return text;
}

RuntimeBankReply readRuntimeBankReply(const std::string& text) {
  RuntimeBankReply reply;
  size_t end = text.find(kLineFeed);
  // Without a line feed end is npos and substr takes the whole text, so a bare "ok" is still read
  // as ok.
  reply.outcome = text.substr(0, end);
  reply.ok = reply.outcome == "ok";
  if (!reply.ok || end == std::string::npos) return reply;
  // Line 2, the message, is not read.
  end = text.find(kLineFeed, end + 1);
  // Empty and preset lines are counted too, so only the true third line can be the instrument
  // line.
  for (size_t line = 3; end != std::string::npos; ++line) {
    const size_t at = end + 1;
    end = text.find(kLineFeed, at);
    const std::string body = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (body.empty()) continue;
    if (body[0] == kPresetMark) {
      // The mark is dropped before the cut. Four fields come back even from a short line, so f[3]
      // can be read without a size check.
      const std::vector<std::string> f = splitFields(body.substr(1), kTab, 4);
      BankControlPreset preset{f[0], f[1], f[2], {}};
      readParams(f[3], preset.params);
      if (!preset.id.empty() && !preset.params.empty()) reply.presets.push_back(std::move(preset));
    } else if (line == 3) {
      std::vector<std::string> f = splitFields(body, kTab, 3);
      reply.instrumentId = std::move(f[0]);
      reply.instrumentName = std::move(f[1]);
      reply.instrumentList = std::move(f[2]);
    } else {
      reply.positionings.push_back(body);
    }
  }
  return reply;
}

}  // namespace norve
