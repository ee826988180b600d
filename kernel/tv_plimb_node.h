// The tape node: one stereo sample in, one stereo sample out, with all the
// memory the tape chain keeps between samples. Per channel: denormal guard,
// input gain, pre-emphasis, a noise-modulated flutter delay, nine bias stages,
// a shape split into a saturated low band and a softened high band, an
// optional low cut, a head-bump resonance, de-emphasis, output gain and a
// clipper with a short history line.
//
// All arithmetic is double precision; the delay lines, the slew array and the
// clip histories are Float32 arrays, so what goes into them is rounded to
// single precision.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tv_plimb_cooked.h"
#include "tvr_bytes.h"

#ifdef __cplusplus
extern "C" {
#endif

// Module constants (the kernel's names with its tv_ prefix), set when the
// module loads and zero before.
extern double tv_TWO_PI;              // wrap of the flutter phases
extern double tv_GOLDEN;              // ratio between successive bias slew limits
extern double tv_PLIMB_DELAY_LENGTH;  // 1002; the ring uses indexes 0..999 only
extern double tv_PLIMB_SLEW_LENGTH;   // 27: nine bias stages of three entries
extern double tv_PLIMB_CLIP_HISTORY;  // 17
extern uint8_t tv_plimb_node_loaded;
void tv_plimb_node_load(void);  // loads the noise module first

// Seeds of the two noise generators.
#define TV_PLIMB_NOISE_SEED_L 305419896.0
#define TV_PLIMB_NOISE_SEED_R 2271560481.0

typedef struct PlimbNode {
  int64_t rc;
  double deEmphasisCarryL, deEmphasisCarryR;
  double preEmphasisCarryL, preEmphasisCarryR;
  tvr_bytes* clipHistoryL;  // Float32[17]
  tvr_bytes* clipHistoryR;
  double deEmphasisEnvelopeL, deEmphasisEnvelopeR;
  double preEmphasisEnvelopeL, preEmphasisEnvelopeR;
  double delayWriteIndex;  // write position of both delay lines; counts down
  tvr_bytes* delayL;       // Float32[1002]
  tvr_bytes* delayR;
  double bumpB0, bumpB2, bumpA1, bumpA2;  // first head-bump band-pass
  double bumpState1L, bumpState2L, bumpState1R, bumpState2R;
  double bump2B0, bump2B2, bump2A1, bump2A2;  // second band-pass
  double bump2State1L, bump2State2L, bump2State1R, bump2State2R;
  double bumpAccumulatorL, bumpAccumulatorR;
  double deEmphasisLowL, deEmphasisLowR;
  double preEmphasisLowL, preEmphasisLowR;
  double shapeLowL, shapeLowR;
  double lowCutL, lowCutR;
  double clipMemoryL, clipMemoryR;  // the sample about to be output
  double clipWasLowL, clipWasLowR;
  double flutterMultiplierL, flutterMultiplierR;
  double outL, outR;  // output of the last tick
  double clipWasHighL, clipWasHighR;
  double noiseL, noiseR;  // generator states, unsigned 32-bit integers
  double sampleRate;
  tvr_bytes* slew;  // Float32[27]: 3k left memory, 3k+1 right memory, 3k+2 limit
  double flutterPhaseL, flutterPhaseR;
} PlimbNode;

// A new node for the rate (count 1), or null when one of its arrays could not
// be made (an exception is then pending). Out of memory traps.
PlimbNode* tv_initPlimbNode(double sampleRate);
PlimbNode* tv_plimb_node_retain(PlimbNode* node);
void tv_plimb_node_release(PlimbNode* node);  // null allowed

// Puts every running state field back to its initial value and zeroes the
// five arrays over their full lengths. Coefficients and sampleRate stay.
void tv_plimb_node_clear(PlimbNode* node);

// One tick: the node and the coefficients are borrowed; the output sample is
// left in outL and outR.
void tv_plimbNodeTick(PlimbNode* node, const CookedCoefficients* cooked, double inL, double inR);

// The line read `delay` samples behind writeIndex with linear interpolation.
// Consumes the delayLine reference.
double tv_interpolateDelay(tvr_bytes* delayLine, double writeIndex, double delay);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(PlimbNode) == 448, "PlimbNode layout");
static_assert(offsetof(PlimbNode, clipHistoryL) == 40, "PlimbNode layout");
static_assert(offsetof(PlimbNode, delayWriteIndex) == 88, "PlimbNode layout");
static_assert(offsetof(PlimbNode, delayL) == 96, "PlimbNode layout");
static_assert(offsetof(PlimbNode, bumpB0) == 112, "PlimbNode layout");
static_assert(offsetof(PlimbNode, bump2B0) == 176, "PlimbNode layout");
static_assert(offsetof(PlimbNode, bumpAccumulatorL) == 240, "PlimbNode layout");
static_assert(offsetof(PlimbNode, flutterMultiplierL) == 352, "PlimbNode layout");
static_assert(offsetof(PlimbNode, noiseL) == 400, "PlimbNode layout");
static_assert(offsetof(PlimbNode, sampleRate) == 416, "PlimbNode layout");
static_assert(offsetof(PlimbNode, slew) == 424, "PlimbNode layout");
static_assert(offsetof(PlimbNode, flutterPhaseR) == 440, "PlimbNode layout");
#endif
