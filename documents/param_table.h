// The plug-in's nine parameters, described once. Their position in the table
// is at once the VST 3 parameter id, the kernel's parameter index and the CC
// map's parameter index; any id or index above 8 means "no parameter".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum : uint32_t { NORVE_PARAM_COUNT = 9 };

// Row kinds.
enum : int32_t { NORVE_PARAM_CONTINUOUS = 0, NORVE_PARAM_LIST = 1, NORVE_PARAM_TOGGLE = 2 };

// One row. Text fields live in constant storage and are never freed; a null
// text counts as empty.
struct norve_param_desc {
  uint32_t id;
  const char* path;   // stable dotted identifier (state document, editor, CC map)
  const char* name;   // display name
  const char* group;  // display group of the editor
  int32_t kind;       // NORVE_PARAM_CONTINUOUS, _LIST (count labelled steps) or _TOGGLE
  double min;         // plain range
  double max;
  double step;        // plain step; 0 = unstepped
  double defaultPlain;
  double defaultNormalized;
  const char* unit;
  int32_t count;               // list entries (kind 1), else 0
  const char* const* labels;   // count names (kind 1), else null
};

extern const norve_param_desc NORVE_PARAMS[NORVE_PARAM_COUNT];

// Plain value -> normalised 0..1, by the row's kind: a toggle gives 0 for 0
// and 1 otherwise (NaN included); a list is clamped to its index range and
// divided, without rounding to a whole index; a continuous row is scaled and
// clamped (0 when min equals max). A null row gives 0.
double norve_param_normalize(const norve_param_desc* row, double plain);

namespace norve {

// Normalised -> plain, the parameter object's own conversion: a toggle gives
// 0 or 1, a list the nearest index, a continuous row the clamped, scaled and
// (with a step) stepped value.
double paramToPlain(const norve_param_desc& row, double normalized);

// Plain -> normalised; the same rules as norve_param_normalize.
double paramToNormalized(const norve_param_desc& row, double plain);

// The plain value the kernel and the editor's "value" members take: a list
// as in paramToPlain, every other kind (toggle included) as a continuous row,
// so a toggle row gives min + x * (max - min) rather than 0 or 1.
double paramRowPlainValue(const norve_param_desc& row, double normalized);

// Display text of a normalised value: "on"/"off" for a toggle, the label of
// a list entry (empty when there is none), otherwise the plain value as the
// shortest exact number ("0.5", "1", "1e-07"; a NaN gives "nan").
std::string paramValueText(const norve_param_desc& row, double normalized);

// Reads a display text back into a normalised value: the toggle words "on",
// "true", "off", "false", then a list's labels, then a number by the C
// library's strtod rules in the "C" locale (the longest valid prefix, so
// "0.25 dB" reads 0.25). Answers false, leaving out untouched, when nothing
// could be read, and also for a NaN on a continuous or list row, which has
// no normalised value.
bool paramFromText(const norve_param_desc& row, const char* text, double& outNormalized);

// Index of the row whose path is exactly the given text, or -1.
int32_t paramIndexForPath(const char* path, size_t length);
int32_t paramIndexForPath(const char* path);

}  // namespace norve
