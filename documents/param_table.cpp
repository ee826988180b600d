/*
 * Holds the fixed table of parameter rows and converts a row's value between its normalised 0..1
 * form, its plain form and its display text. The conversions branch on the row's kind and work
 * from their arguments and the constant table, with no state kept between calls.
 * Plain-to-normalised requests and typed numbers both end in normalizeNumber, while
 * continuousPlain and listPlain serve the way back, so a change to one direction usually needs its
 * counterpart in the other.
 */
#include "param_table.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "number_text.h"

#define NORVE_CONTINUOUS_ROW(id, path, name, group) \
  { id, path, name, group, NORVE_PARAM_CONTINUOUS, 0.0, 1.0, 0.0, 0.5, 0.5, "", 0, nullptr }

// paramIndexForPath returns a row's position and never looks at its id, so each id literal has to
// equal the row's place in this list.
const norve_param_desc NORVE_PARAMS[NORVE_PARAM_COUNT] = {
    NORVE_CONTINUOUS_ROW(0, "plimb.input", "Input", "Encode"),
    NORVE_CONTINUOUS_ROW(1, "plimb.tilt", "Tilt", "Encode"),
    NORVE_CONTINUOUS_ROW(2, "plimb.shape", "Shape", "Tape"),
    NORVE_CONTINUOUS_ROW(3, "plimb.flutter", "Flutter", "Transport"),
    NORVE_CONTINUOUS_ROW(4, "plimb.flutterSpeed", "Flutter Speed", "Transport"),
    NORVE_CONTINUOUS_ROW(5, "plimb.bias", "Bias", "Transport"),
    NORVE_CONTINUOUS_ROW(6, "plimb.headBump", "Head Bump", "Head"),
    NORVE_CONTINUOUS_ROW(7, "plimb.headFrequency", "Head Frequency", "Head"),
    NORVE_CONTINUOUS_ROW(8, "plimb.output", "Output", "Output"),
};

#undef NORVE_CONTINUOUS_ROW

namespace {

// Comparisons are false for NaN, so a NaN passes through both clamps; callers
// that must not see one check for it themselves.
double clamp01(double x) { return x < 0.0 ? 0.0 : (x > 1.0 ? 1.0 : x); }
double clampTo(double x, double lo, double hi) { return x < lo ? lo : (x > hi ? hi : x); }

double continuousPlain(const norve_param_desc& row, double x) {
  const double c = clamp01(x);
  double v = row.min + c * (row.max - row.min);
  // Rounds to the nearest multiple of step, halves upwards: with range 0..10, step 0.5 and x =
  // 0.33, v is 3.3, 3.3 / 0.5 + 0.5 is 7.1, the floor is 7 and the result 3.5.
  if (row.step != 0.0) v = row.step * std::floor(v / row.step + 0.5);
  return v;
}

double listPlain(const norve_param_desc& row, double x) {
  const double n = static_cast<double>(row.count) - 1.0;
  // Five entries give n = 4, so x = 0.375 becomes floor(1.5 + 0.5) = 2. The clamp comes after the
  // rounding, which brings an x outside 0..1 back to the first or last index.
  double v = std::floor(n * x + 0.5);
  if (v < 0.0) v = 0.0;
  if (v > n) v = n;
  return v;
}

// The number conversion shared by paramToNormalized and the number branch of
// paramFromText.
double normalizeNumber(const norve_param_desc& row, double v) {
  switch (row.kind) {
    case NORVE_PARAM_TOGGLE:
      return v == 0.0 ? 0.0 : 1.0;
    case NORVE_PARAM_LIST: {
      // A single entry would make n zero and the division below 0 / 0 or worse.
      if (row.count < 2) return 0.0;
      const double n = static_cast<double>(row.count) - 1.0;
      return clampTo(v, 0.0, n) / n;
    }
    default:
      if (row.max == row.min) return 0.0;
      return clamp01((v - row.min) / (row.max - row.min));
  }
}

void appendNumberText(std::string& s, double v) {
  if (std::isnan(v)) {
    s += "nan";
    return;
  }
  char buf[64];
  // Without a precision argument to_chars writes the shortest digits that read back to the same
  // double, and it ignores the locale. The longest such text is 24 characters, so the buffer
  // cannot run out.
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v);
  s.append(buf, static_cast<size_t>(r.ptr - buf));
}

}  // namespace

double norve_param_normalize(const norve_param_desc* row, double plain) {
  if (row == nullptr) return 0.0;
  return normalizeNumber(*row, plain);
}

namespace norve {

double paramToPlain(const norve_param_desc& row, double x) {
  switch (row.kind) {
    case NORVE_PARAM_TOGGLE:
      return x >= 0.5 ? 1.0 : 0.0;
    case NORVE_PARAM_LIST:
      return listPlain(row, x);
    default:
      return continuousPlain(row, x);
  }
}

double paramToNormalized(const norve_param_desc& row, double plain) { return normalizeNumber(row, plain); }

double paramRowPlainValue(const norve_param_desc& row, double x) {
  return row.kind == NORVE_PARAM_LIST ? listPlain(row, x) : continuousPlain(row, x);
}

std::string paramValueText(const norve_param_desc& row, double x) {
  std::string s;
  if (row.kind == NORVE_PARAM_TOGGLE) {
    s = x >= 0.5 ? "on" : "off";
  } else if (row.kind == NORVE_PARAM_LIST && row.labels != nullptr) {
    // The index is taken from a value already clamped to 0..count-1; a NaN
    // (or a list of no entries) names no label and gives an empty text.
    const double v = listPlain(row, x);
    // A NaN fails both comparisons, which keeps it away from the integer cast, where it would be
    // undefined behaviour.
    if (v >= 0.0 && v < static_cast<double>(row.count)) {
      const char* label = row.labels[static_cast<int32_t>(v)];
      if (label != nullptr) s = label;
    }
  } else {
    appendNumberText(s, paramToPlain(row, x));
  }
  return s;
}

// Tries exact words first, then labels, then a number, so a label that looks like a number wins
// over its numeric reading. Words and labels are compared with the text as typed; white space is
// skipped just for the number.
bool paramFromText(const norve_param_desc& row, const char* text, double& outNormalized) {
  if (text == nullptr) text = "";
  if (row.kind == NORVE_PARAM_TOGGLE) {
    if (std::strcmp(text, "on") == 0 || std::strcmp(text, "true") == 0) {
      outNormalized = 1.0;
      return true;
    }
    if (std::strcmp(text, "off") == 0 || std::strcmp(text, "false") == 0) {
      outNormalized = 0.0;
      return true;
    }
  }
  if (row.kind == NORVE_PARAM_LIST && row.labels != nullptr && row.count >= 1) {
    for (int32_t i = 0; i < row.count; ++i) {
      const char* label = row.labels[i];
      if (label != nullptr && std::strcmp(label, text) == 0) {
        outNormalized = row.count == 1 ? 0.0 : static_cast<double>(i) / (row.count - 1);
        return true;
      }
    }
  }
  // strtod skips leading white space; so does this reading of a typed text.
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') ++p;
  double v = 0.0;
  if (readNumberPrefix(p, std::strlen(p), v) == 0) return false;
  const double normalized = normalizeNumber(row, v);
  // A NaN gets this far on continuous and list rows because the clamps let it through; a toggle
  // has already turned it into 1.
  if (std::isnan(normalized)) return false;
  outNormalized = normalized;
  return true;
}

int32_t paramIndexForPath(const char* path, size_t length) {
  if (path == nullptr) return -1;
  for (uint32_t i = 0; i < NORVE_PARAM_COUNT; ++i) {
    const char* p = NORVE_PARAMS[i].path;
    // Comparing lengths first keeps memcmp inside both texts, and path itself need not be
    // NUL-terminated.
    if (std::strlen(p) == length && std::memcmp(p, path, length) == 0) return static_cast<int32_t>(i);
  }
  return -1;
}

int32_t paramIndexForPath(const char* path) {
  return path == nullptr ? -1 : paramIndexForPath(path, std::strlen(path));
}

}  // namespace norve
