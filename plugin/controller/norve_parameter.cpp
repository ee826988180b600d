#include "norve_parameter.h"

#include <cmath>
#include <cstring>
#include <string>

#include "host_text.h"
#include "number_text.h"

namespace norve {

using Steinberg::Vst::ParamValue;

namespace {

bool isKeywordOrLabel(const norve_param_desc& row, const char* text) {
  if (row.kind == NORVE_PARAM_TOGGLE) {
    for (const char* word : {"on", "true", "off", "false"})
      if (std::strcmp(text, word) == 0) return true;
  }
  if (row.kind == NORVE_PARAM_LIST && row.labels != nullptr) {
    for (int32_t i = 0; i < row.count; ++i)
      if (row.labels[i] != nullptr && std::strcmp(row.labels[i], text) == 0) return true;
  }
  return false;
}

// True when the text would be taken as a number that is not finite ("inf",
// "-infinity", "1e999", "nan"): such a text names no parameter value, even
// though clamping would turn an infinity into an end of the range.
bool readsAsNonFiniteNumber(const norve_param_desc& row, const char* text) {
  if (isKeywordOrLabel(row, text)) return false;
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') ++p;
  double v = 0.0;
  return readNumberPrefix(p, std::strlen(p), v) != 0 && !std::isfinite(v);
}

}  // namespace

NorveParameter::NorveParameter(const norve_param_desc& row) : row_(&row) {
  Steinberg::Vst::ParameterInfo& pi = getInfo();
  utf8ToUtf16(row.name != nullptr ? row.name : "", pi.title, 128);
  utf8ToUtf16(row.name != nullptr ? row.name : "", pi.shortTitle, 128);
  utf8ToUtf16(row.unit != nullptr ? row.unit : "", pi.units, 128);
  pi.id = row.id;
  switch (row.kind) {
    case NORVE_PARAM_LIST:
      pi.stepCount = row.count >= 2 ? row.count - 1 : 1;
      break;
    case NORVE_PARAM_TOGGLE:
      pi.stepCount = 1;
      break;
    default:
      pi.stepCount = 0;
      break;
  }
  pi.defaultNormalizedValue = row.defaultNormalized;
  pi.unitId = Steinberg::Vst::kRootUnitId;
  pi.flags = Steinberg::Vst::ParameterInfo::kCanAutomate;
  setNormalized(row.defaultNormalized);
}

NorveParameter::~NorveParameter() = default;

void NorveParameter::toString(ParamValue valueNormalized, Steinberg::Vst::String128 string) const {
  if (string == nullptr) return;
  const std::string text = paramValueText(*row_, valueNormalized);
  utf8ToUtf16(text.c_str(), string, 128);
}

bool NorveParameter::fromString(const Steinberg::Vst::TChar* string, ParamValue& valueNormalized) const {
  // Only the first 255 bytes are looked at; a longer text is cut there.
  char text[256] = {};
  utf16ToUtf8(string, text, sizeof text);
  if (readsAsNonFiniteNumber(*row_, text)) return false;
  double v = valueNormalized;
  if (!paramFromText(*row_, text, v)) return false;
  valueNormalized = v;
  return true;
}

ParamValue NorveParameter::toPlain(ParamValue valueNormalized) const {
  return paramToPlain(*row_, valueNormalized);
}

ParamValue NorveParameter::toNormalized(ParamValue plainValue) const {
  return paramToNormalized(*row_, plainValue);
}

}  // namespace norve
