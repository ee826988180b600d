// The runtime health report: the JSON document ("norve-runtime-health/v1")
// in which the processor tells the controller, and through it the editor
// page, how its engine is doing. It carries an overall status, two counters
// and every entry of the engine's diagnostic log as a self-contained
// diagnostic record ("norve-plugin-runtime-diagnostic/v1").
//
// Main thread only; the caller hands in a copy of the log.
#pragma once

#include <string>

#include "engine_diagnostics.h"

namespace norve {

// The most bytes of a report the controller takes in. The writer keeps every
// report within it: when the full texts would not fit, each message and
// detail is cut (at a character boundary) to an equal share of the room left.
constexpr size_t kRuntimeHealthReportMaxBytes = 65536;

// Builds the report from `log`. `moduleId` and `version` name the plug-in in
// every record (null is written "unknown"); `sampleRate` (null when not
// finite) and `maxBlockFrames` are the engine's setup; `failed` says that
// the setup or activation that prompted the report failed, which makes the
// lifecycle and the status "failed".
//
// A log whose entry count claims more than its 32 entries is read as full,
// and texts are never read past their fields, so a damaged log still gives
// a well-formed document. Only an identity longer than the whole intake
// could make the report larger than kRuntimeHealthReportMaxBytes.
std::string writeRuntimeHealthJson(const norve_runtime_diagnostic_ring& log, const char* moduleId,
                                   const char* version, double sampleRate, int maxBlockFrames, bool failed);

}  // namespace norve
