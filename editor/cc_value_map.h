// Turning incoming MIDI controller values into parameter values through the
// CC map: the mapping of one value through one binding, and the resolution
// of one controller message against a whole map with its relative modes,
// toggles and takeover.
//
// Both are plain functions. A CcRouterState carries what resolution has to
// remember between messages (last controller value, pickup, last value sent)
// for one map and belongs to one thread.
#pragma once

#include <cstdint>

#include "cc_map.h"
#include "param_table.h"

namespace norve {

// One parameter change produced by ccResolve.
struct CcResolution {
  uint32_t paramIndex = 0;  // 0..8
  double normalized = 0.0;  // 0..1
};

// The memory of ccResolve for one map, indexed by binding position.
struct CcRouterState {
  const CcMap* map = nullptr;  // the map this memory belongs to
  uint8_t lastValue[kCcMapCapacity] = {};
  uint8_t hasPrevious[kCcMapCapacity] = {};
  uint8_t pickedUp[kCcMapCapacity] = {};
  double lastSent[kCcMapCapacity] = {};
  uint8_t hasSent[kCcMapCapacity] = {};

  // Belongs to `m` from now on, with everything it remembered forgotten.
  void reset(const CcMap* m);
};

// Answers a parameter's current normalised value for ccResolve.
typedef double (*CcReadParamFn)(void* context, uint32_t paramIndex);

// Maps a controller value (clamped to 0..127) through the binding's curve
// onto its range (the binding's min and max where it has them, else the
// row's), then normalises that plain value by the row's kind: a list is
// clamped to its index range and divided without rounding, a toggle gives 1
// from 0.5 up and 0 below, a continuous row is scaled and clamped. The answer
// is always in 0..1; a range that makes the plain value NaN (overflowing
// extremes) gives 0.
double ccApplyNormalized(const CcBinding& binding, const norve_param_desc& row, int32_t ccValue);

// Resolves one controller message (channel counted from 1) against the map
// and writes at most maxOut changes to out, one per taking-part binding that
// produces a value, in map order; answers how many were written. A binding
// takes part when it is enabled, its cc matches, its channel is 0 or matches
// and it names a parameter.
//
// state is optional: without it there is no previous controller value (so no
// toggle edges, pickup or scaled takeover), and a state that belongs to
// another map is reset to this one first. readParam is optional too: it gives
// the parameter's current value for relative modes, toggles and takeover;
// without it the state's last value sent stands in for it.
uint32_t ccResolve(const CcMap& map, int32_t cc, int32_t channel, int32_t value, CcRouterState* state,
                   CcReadParamFn readParam, void* context, CcResolution* out, uint32_t maxOut);

}  // namespace norve
