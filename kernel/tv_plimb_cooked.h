// The cooked coefficients: everything the tape node needs per sample that
// depends only on the parameters. Written only by the processor's recook,
// read by every tick.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CookedCoefficients {
  int64_t rc;
  double biasActive;         // 1 when the bias stages run, else 0
  double deEmphasisAmount;   // gain of the de-emphasis correction
  double deEmphasisCoef;     // one-pole coefficient of the de-emphasis stage
  double preEmphasisAmount;  // gain of the pre-emphasis correction
  double preEmphasisCoef;    // one-pole coefficient of the pre-emphasis stage
  double flutterDepth;       // delay depth in samples; 0 switches the flutter off
  double flutterRate;        // phase step per sample and unit of multiplier (radians)
  double bumpDrive;          // gain into the head-bump accumulators
  double bumpMix;            // head-bump mix; 0 switches the head bump off
  double inputGain;
  double shapeCoef;          // one-pole coefficient of the shape split
  double outputGain;
  double clipSpacing;        // clipper history write position, 1..16
  double lowCutCoef;         // low-cut tracker coefficient; 0 switches it off
  double underbias;          // under-bias pull strength; 0 switches it off
} CookedCoefficients;

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(CookedCoefficients) == 128, "CookedCoefficients layout");
static_assert(offsetof(CookedCoefficients, biasActive) == 8, "CookedCoefficients layout");
static_assert(offsetof(CookedCoefficients, flutterDepth) == 48, "CookedCoefficients layout");
static_assert(offsetof(CookedCoefficients, clipSpacing) == 104, "CookedCoefficients layout");
static_assert(offsetof(CookedCoefficients, underbias) == 120, "CookedCoefficients layout");
#endif
