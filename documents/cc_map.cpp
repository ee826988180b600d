#include "cc_map.h"

#include <cmath>

#include "json_read.h"
#include "json_write.h"
#include "param_table.h"

namespace norve {

namespace {

// Values this reader skips are counted from its own fixed depth.
constexpr int kSkipDepth = 1;

const char* curveName(uint8_t v) {
  switch (v) {
    case 1: return "exp";
    case 2: return "log";
    case 3: return "s-curve";
    default: return nullptr;
  }
}

const char* valueModeName(uint8_t v) {
  switch (v) {
    case 1: return "relative-signed-bit";
    case 2: return "relative-binary-offset";
    case 3: return "relative-twos-complement";
    case 4: return "toggle";
    default: return nullptr;
  }
}

const char* takeoverName(uint8_t v) {
  switch (v) {
    case 1: return "pickup";
    case 2: return "scaled";
    default: return nullptr;
  }
}

uint8_t nameIndex(const std::string& s, const char* (*name)(uint8_t), uint8_t last) {
  for (uint8_t v = 1; v <= last; ++v) {
    if (s == name(v)) return v;
  }
  return 0;
}

// Rounds half up and clamps, in the double domain, before the one
// conversion to an integer; NaN is handled by the caller.
uint8_t roundClamp(double v, double lo, double hi) {
  double r = std::floor(v + 0.5);
  if (r < lo) r = lo;
  if (r > hi) r = hi;
  return static_cast<uint8_t>(r);
}

void writeBinding(std::string& s, const CcBinding& b) {
  s += "{\"cc\":";
  jsonAppendNumber(s, b.cc);
  s += ",\"path\":";
  jsonAppendQuoted(s, NORVE_PARAMS[b.paramIndex].path);
  if (b.channel != 0) {
    s += ",\"channel\":";
    jsonAppendNumber(s, b.channel);
  }
  if (b.hasMin == 1) {
    s += ",\"min\":";
    jsonAppendNumber(s, b.min);
  }
  if (b.hasMax == 1) {
    s += ",\"max\":";
    jsonAppendNumber(s, b.max);
  }
  if (const char* n = curveName(static_cast<uint8_t>(b.curve))) {
    s += ",\"curve\":";
    jsonAppendQuoted(s, n);
  }
  if (const char* n = valueModeName(static_cast<uint8_t>(b.valueMode))) {
    s += ",\"valueMode\":";
    jsonAppendQuoted(s, n);
  }
  if (const char* n = takeoverName(static_cast<uint8_t>(b.takeover))) {
    s += ",\"takeover\":";
    jsonAppendQuoted(s, n);
  }
  if ((b.enabled & 1) == 0) s += ",\"enabled\":false";
  s += '}';
}

// One element of a bindings array. Not an object: skipped.
bool readBinding(JsonCursor& c, CcMap& map) {
  if (c.peek() != '{') return c.skipValue(kSkipDepth);
  c.consume('{');
  CcBinding b;
  bool ccGiven = false;
  bool pathKnown = false;
  bool first = true;
  std::string key;
  std::string text;
  for (;;) {
    const JsonCursor::Step step = c.nextMember(first, key);
    if (step == JsonCursor::Step::kError) return false;
    if (step == JsonCursor::Step::kEnd) break;
    double v = 0.0;
    if (key == "cc" || key == "channel") {
      if (!c.readNumber(v)) {
        if (!c.skipValue(kSkipDepth)) return false;
        continue;
      }
      if (std::isnan(v)) continue;  // no controller number to round to
      if (key == "cc") {
        b.cc = roundClamp(v, 0, 127);
        ccGiven = true;
      } else {
        b.channel = roundClamp(v, 1, 16);
      }
    } else if (key == "min" || key == "max") {
      if (!c.readNumber(v)) {
        if (!c.skipValue(kSkipDepth)) return false;
        continue;
      }
      if (key == "min") {
        b.min = v;
        b.hasMin = 1;
      } else {
        b.max = v;
        b.hasMax = 1;
      }
    } else if (key == "path") {
      if (!c.readString(text)) return false;
      const int32_t index = paramIndexForPath(text.data(), text.size());
      pathKnown = index >= 0;
      if (pathKnown) b.paramIndex = static_cast<uint32_t>(index);
    } else if (key == "curve") {
      if (!c.readString(text)) return false;
      b.curve = static_cast<CcCurve>(nameIndex(text, curveName, 3));
    } else if (key == "valueMode") {
      if (!c.readString(text)) return false;
      b.valueMode = static_cast<CcValueMode>(nameIndex(text, valueModeName, 4));
    } else if (key == "takeover") {
      if (!c.readString(text)) return false;
      b.takeover = static_cast<CcTakeover>(nameIndex(text, takeoverName, 2));
    } else if (key == "enabled") {
      if (c.readWord("true")) {
        b.enabled = 1;
      } else if (c.readWord("false")) {
        b.enabled = 0;
      } else if (!c.skipValue(kSkipDepth)) {
        return false;
      }
    } else if (!c.skipValue(kSkipDepth)) {
      return false;
    }
  }
  if (ccGiven && pathKnown && map.count < kCcMapCapacity) map.bindings[map.count++] = b;
  return true;
}

bool readBindingsArray(JsonCursor& c, CcMap& map) {
  if (!c.consume('[')) return false;
  bool first = true;
  for (;;) {
    const JsonCursor::Step step = c.nextElement(first);
    if (step == JsonCursor::Step::kEnd) return true;
    if (step == JsonCursor::Step::kError || !readBinding(c, map)) return false;
  }
}

}  // namespace

void writeCcMapJson(std::string& s, const CcMap& map) {
  s += "{\"version\":1,\"bindings\":[";
  const uint32_t n = map.count < kCcMapCapacity ? map.count : kCcMapCapacity;
  bool any = false;
  for (uint32_t i = 0; i < n; ++i) {
    const CcBinding& b = map.bindings[i];
    if (b.paramIndex >= NORVE_PARAM_COUNT) continue;
    if (any) s += ',';
    writeBinding(s, b);
    any = true;
  }
  s += "]}";
}

void writeCcMapChangedJson(std::string& s, const CcMap& map) {
  s += "{\"type\":\"norve.ccMapChanged\",\"map\":";
  writeCcMapJson(s, map);
  s += '}';
}

bool readCcMapValue(JsonCursor& c, CcMap& out, bool& bindingsRead) {
  out.count = 0;
  bindingsRead = false;
  const char first = c.peek();
  if (first == '[') {
    bindingsRead = true;
    return readBindingsArray(c, out);
  }
  if (first != '{') return c.skipValue(kSkipDepth);
  c.consume('{');
  bool firstMember = true;
  std::string key;
  for (;;) {
    const JsonCursor::Step step = c.nextMember(firstMember, key);
    if (step == JsonCursor::Step::kEnd) return true;
    if (step == JsonCursor::Step::kError) return false;
    if (key == "bindings" && c.peek() == '[') {
      if (!readBindingsArray(c, out)) return false;
      bindingsRead = true;
    } else if (!c.skipValue(kSkipDepth)) {
      return false;
    }
  }
}

bool parseCcMapJson(const char* data, size_t length, CcMap& out) {
  JsonCursor c(data, length);
  const char first = c.peek();
  if (first != '{' && first != '[') return false;
  CcMap scratch;
  bool bindingsRead = false;
  if (!readCcMapValue(c, scratch, bindingsRead) || !c.atEnd()) return false;
  out = scratch;
  return true;
}

}  // namespace norve
