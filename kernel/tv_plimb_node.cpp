#include "tv_plimb_node.h"

#include <cmath>
#include <cstring>

#include "tv_noise.h"
#include "tvr_alloc.h"
#include "tvr_exc.h"
#include "tvr_math.h"
#include "tvr_str.h"

extern "C" {

double tv_TWO_PI = 0;
double tv_GOLDEN = 0;
double tv_PLIMB_DELAY_LENGTH = 0;
double tv_PLIMB_SLEW_LENGTH = 0;
double tv_PLIMB_CLIP_HISTORY = 0;
uint8_t tv_plimb_node_loaded = 0;

void tv_plimb_node_load(void) {
  if (tv_plimb_node_loaded) return;
  tv_plimb_node_loaded = 1;
  tv_noise_load();
  tv_TWO_PI = 6.283185307179586;
  tv_GOLDEN = 1.618033988749895;
  tv_PLIMB_DELAY_LENGTH = 1002;
  tv_PLIMB_SLEW_LENGTH = 27;
  tv_PLIMB_CLIP_HISTORY = 17;
}

}  // extern "C"

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kUnitNoise = 4294967295.0;
constexpr double kDenormalFloor = 1.18e-23;
constexpr double kNoiseScale = 1.18e-17;
constexpr double kHalfPi = 1.57079633;  // deliberately not the double nearest pi/2
constexpr double kClipThreshold = 0.9549925859;

inline float* f32(tvr_bytes* a) { return static_cast<float*>(a->data); }

// Rounds a running sample into a flutter delay line. A finite sample beyond
// the float range (a very loud input times the input gain) would be stored as
// an infinity, which the interpolation and the filters after it turn into NaN
// for the rest of the session; it is held at the largest float instead. Every
// sample inside the float range rounds exactly as before. (The bias stages
// need no such care: they only ever store samples they have slew-limited.)
inline float to_line(double x) {
  constexpr double kMax = 3.4028234663852886e38;  // FLT_MAX
  return static_cast<float>(x > kMax ? kMax : (x < -kMax ? -kMax : x));
}

// The running state fields of a fresh node (coefficients, rate and arrays are
// not touched).
void set_initial_state(PlimbNode* n) {
  n->deEmphasisCarryL = n->deEmphasisCarryR = 0;
  n->preEmphasisCarryL = n->preEmphasisCarryR = 0;
  n->deEmphasisEnvelopeL = n->deEmphasisEnvelopeR = 1;
  n->preEmphasisEnvelopeL = n->preEmphasisEnvelopeR = 1;
  n->delayWriteIndex = 0;
  n->bumpState1L = n->bumpState2L = n->bumpState1R = n->bumpState2R = 0;
  n->bump2State1L = n->bump2State2L = n->bump2State1R = n->bump2State2R = 0;
  n->bumpAccumulatorL = n->bumpAccumulatorR = 0;
  n->deEmphasisLowL = n->deEmphasisLowR = 0;
  n->preEmphasisLowL = n->preEmphasisLowR = 0;
  n->shapeLowL = n->shapeLowR = 0;
  n->lowCutL = n->lowCutR = 0;
  n->clipMemoryL = n->clipMemoryR = 0;
  n->clipWasLowL = n->clipWasLowR = 0;
  n->flutterMultiplierL = n->flutterMultiplierR = 0.5;
  n->outL = n->outR = 0;
  n->clipWasHighL = n->clipWasHighR = 0;
  n->noiseL = TV_PLIMB_NOISE_SEED_L;
  n->noiseR = TV_PLIMB_NOISE_SEED_R;
  n->flutterPhaseL = n->flutterPhaseR = kPi;
}

void zero_all(tvr_bytes* a) { std::memset(a->data, 0, a->len * sizeof(float)); }

// Shared by the interpolating read of the tick and tv_interpolateDelay: the
// indexes wrap below 1000, so with writeIndex in 0..999 and a delay below 1000
// both reads stay inside the 1002 entries.
inline void delay_taps(double writeIndex, double delay, double* i0, double* i1, double* frac) {
  const double whole = std::floor(delay);
  double a = writeIndex + whole;
  if (a > 999) a = a - 1000;
  double b = a + 1;
  if (b > 999) b = b - 1000;
  *i0 = a;
  *i1 = b;
  *frac = delay - whole;
}

inline double interpolate_raw(const float* line, double writeIndex, double delay) {
  double i0, i1, frac;
  delay_taps(writeIndex, delay, &i0, &i1, &frac);
  return (1 - frac) * static_cast<double>(line[static_cast<int>(i0)]) +
         frac * static_cast<double>(line[static_cast<int>(i1)]);
}

// One emphasis step: one-pole split, tap pair, and an envelope-weighted
// correction of the sample.
inline double emphasis(double x, double c, double g, double p, double q, double* low,
                       double* carry, double* envelope) {
  *low = x * c + *low * (1 - c);
  const double h = x - *low;
  const double e = h * p + *carry;
  *carry = h * q;
  if (std::isnan(e)) return x;
  const double d = e > 1 ? 1 : (e < -1 ? -1 : e);
  if (d == 0) return x;
  const double ae = std::fabs(e);
  const double a = ae < 1 ? ae : 1;
  const double s = tvr_math_log(a * 255 + 1) / 2.40823996531;
  const double v = s > 0 ? a / s : a;
  *envelope = v * c + *envelope * (1 - c);
  return x + (d * *envelope) * g;
}

// Transposed direct form II band-pass with b1 = 0.
inline double band_pass(double u, double b0, double b2, double a1, double a2, double* s1,
                        double* s2) {
  const double y = u * b0 + *s1;
  *s1 = *s2 - y * a1;
  *s2 = u * b2 - y * a2;
  return y;
}

// The clipper: returns the sample going out (the memory) and leaves the
// possibly clipped current sample, rounded through the history line, as the
// new memory.
inline double clip(double x, double outputGain, int spacing, double* m, double* wasHigh,
                   double* wasLow, float* history) {
  x = x * outputGain;
  x = x > 4 ? 4 : (x < -4 ? -4 : x);
  if (*wasHigh == 1) {
    *m = x < *m ? x * 0.2609148 + 0.7058208 : *m * 0.7390851 + 0.2491717;
  }
  *wasHigh = 0;
  if (x > kClipThreshold) {
    *wasHigh = 1;
    x = *m * 0.2609148 + 0.7058208;
  }
  if (*wasLow == 1) {
    *m = x > *m ? x * 0.2609148 - 0.7058208 : *m * 0.7390851 - 0.2491717;
  }
  *wasLow = 0;
  if (x < -kClipThreshold) {
    *wasLow = 1;
    x = *m * 0.2609148 - 0.7058208;
  }
  history[spacing] = static_cast<float>(x);
  const double out = *m;
  // Moves the line down by one below the write position (j from 15 down to 0
  // where j < spacing).
  for (int j = spacing - 1; j >= 0; --j) history[j] = history[j + 1];
  *m = static_cast<double>(history[0]);
  return out;
}

// The denormal guard. Anything not a normal-sized finite number (tiny values,
// and also NaN and the infinities, which would otherwise settle in the filter
// states and delay lines for good) is replaced by the noise floor.
inline double guard_input(double in, double noise) {
  const double a = std::fabs(in);
  if (a >= kDenormalFloor && a <= 1.7976931348623157e308) return in;
  return noise * kNoiseScale;
}

// The head bump's cubic limit 0.0618 / sqrt(rate / 44100). It depends only on
// the node's rate, which never changes, so the last result is kept rather than
// paying a square root and two divisions on every sample.
double g_bump_rate = -1;
double g_bump_limit = 0;
inline double bump_limit(double sampleRate) {
  if (sampleRate != g_bump_rate) {
    g_bump_limit = 0.0618 / std::sqrt(sampleRate / 44100);
    g_bump_rate = sampleRate;
  }
  return g_bump_limit;
}

inline double pick_multiplier(double* noise, double t) {
  const double a = (*noise / kUnitNoise) * 0.74 + 0.24;
  *noise = tv_xorshift32NextU32(*noise);
  const double b = (*noise / kUnitNoise) * 0.74 + 0.24;
  return std::fabs(a - t) < std::fabs(b - t) ? a : b;
}

}  // namespace

extern "C" {

PlimbNode* tv_plimb_node_retain(PlimbNode* node) {
  if (node != nullptr && node->rc != TVR_IMMORTAL) node->rc++;
  return node;
}

void tv_plimb_node_release(PlimbNode* node) {
  if (node == nullptr || node->rc == TVR_IMMORTAL) return;
  if (--node->rc > 0) return;
  tvr_bytes_release(node->clipHistoryL);
  tvr_bytes_release(node->clipHistoryR);
  tvr_bytes_release(node->delayL);
  tvr_bytes_release(node->delayR);
  tvr_bytes_release(node->slew);
  tvr_mem_free(node);
}

PlimbNode* tv_initPlimbNode(double sampleRate) {
  auto* n = static_cast<PlimbNode*>(tvr_mem_alloc(sizeof(PlimbNode)));
  if (n == nullptr) tvr_oom();
  std::memset(n, 0, sizeof(PlimbNode));
  n->rc = 1;
  n->sampleRate = sampleRate;
  set_initial_state(n);

  tvr_bytes** arrays[] = {&n->delayL, &n->delayR, &n->slew, &n->clipHistoryL, &n->clipHistoryR};
  const double lengths[] = {tv_PLIMB_DELAY_LENGTH, tv_PLIMB_DELAY_LENGTH, tv_PLIMB_SLEW_LENGTH,
                            tv_PLIMB_CLIP_HISTORY, tv_PLIMB_CLIP_HISTORY};
  for (int i = 0; i < 5; ++i) {
    *arrays[i] = tvr_bytes_new(TVR_BYTES_F32, lengths[i]);
    if (tvr_exc_pending()) {
      tv_plimb_node_release(n);  // releases the arrays made so far, this one included
      return nullptr;
    }
  }
  return n;
}

void tv_plimb_node_clear(PlimbNode* node) {
  set_initial_state(node);
  zero_all(node->delayL);
  zero_all(node->delayR);
  zero_all(node->slew);
  zero_all(node->clipHistoryL);
  zero_all(node->clipHistoryR);
}

double tv_interpolateDelay(tvr_bytes* delayLine, double writeIndex, double delay) {
  double i0, i1, frac;
  delay_taps(writeIndex, delay, &i0, &i1, &frac);
  // The element reads keep the typed array's index guard for callers that
  // pass a position outside the ring.
  const double result = (1 - frac) * tvr_bytes_get(delayLine, i0) + frac * tvr_bytes_get(delayLine, i1);
  tvr_bytes_release(delayLine);
  return result;
}

void tv_plimbNodeTick(PlimbNode* n, const CookedCoefficients* k, double inL, double inR) {
  double xL = guard_input(inL, n->noiseL);
  double xR = guard_input(inR, n->noiseR);

  xL = xL * k->inputGain;
  xL = emphasis(xL, k->preEmphasisCoef, k->preEmphasisAmount, 2.848, 1.152, &n->preEmphasisLowL,
                &n->preEmphasisCarryL, &n->preEmphasisEnvelopeL);
  xR = xR * k->inputGain;
  xR = emphasis(xR, k->preEmphasisCoef, k->preEmphasisAmount, 2.848, 1.152, &n->preEmphasisLowR,
                &n->preEmphasisCarryR, &n->preEmphasisEnvelopeR);

  if (k->flutterDepth > 0) {
    if (!(n->delayWriteIndex >= 0 && n->delayWriteIndex <= 999)) n->delayWriteIndex = 999;
    const double index = n->delayWriteIndex;
    float* dl = f32(n->delayL);
    float* dr = f32(n->delayR);
    dl[static_cast<int>(index)] = to_line(xL);
    dr[static_cast<int>(index)] = to_line(xR);
    const double sL = tvr_math_sin(n->flutterPhaseL);
    const double sR = tvr_math_sin(n->flutterPhaseR);
    const double delayL = k->flutterDepth + k->flutterDepth * sL;
    const double delayR = k->flutterDepth + k->flutterDepth * sR;
    if (delayL >= 0 && delayL < 1000 && delayR >= 0 && delayR < 1000) {
      xL = interpolate_raw(dl, index, delayL);
      xR = interpolate_raw(dr, index, delayR);
    } else {
      // Only coefficients the recook never makes (its depth is at most 498)
      // get here; the guarded reads trap on a position outside the line.
      xL = tv_interpolateDelay(tvr_bytes_retain(n->delayL), index, delayL);
      xR = tv_interpolateDelay(tvr_bytes_retain(n->delayR), index, delayR);
    }
    n->flutterPhaseL = n->flutterPhaseL + n->flutterMultiplierL * k->flutterRate;
    n->flutterPhaseR = n->flutterPhaseR + n->flutterMultiplierR * k->flutterRate;
    if (n->flutterPhaseL > tv_TWO_PI) {
      n->flutterPhaseL = n->flutterPhaseL - tv_TWO_PI;
      const double t = tvr_math_sin(n->flutterPhaseR + n->flutterMultiplierR);
      n->flutterMultiplierL = pick_multiplier(&n->noiseL, t);
    }
    if (n->flutterPhaseR > tv_TWO_PI) {
      n->flutterPhaseR = n->flutterPhaseR - tv_TWO_PI;
      const double t = tvr_math_sin(n->flutterPhaseL + n->flutterMultiplierL);
      n->flutterMultiplierR = pick_multiplier(&n->noiseR, t);
    }
    n->delayWriteIndex = n->delayWriteIndex - 1;
  }

  if (k->biasActive == 1) {
    float* slew = f32(n->slew);
    const double under = k->underbias;
    for (int s = 0; s < 9; ++s) {
      float* memL = &slew[3 * s];
      float* memR = &slew[3 * s + 1];
      if (under > 0) {
        // r = distance / underbias and the pull applies when r < 1. For a
        // positive divisor a correctly rounded quotient is below 1 exactly
        // when the dividend is below the divisor, so the division is only
        // paid for when the pull applies.
        const double pullL = static_cast<double>(*memL) / 0.975;
        const double distL = std::fabs(xL - pullL);
        if (distL < under) {
          const double rL = distL / under;
          xL = xL * rL + (1 - rL) * pullL;
        }
        const double pullR = static_cast<double>(*memR) / 0.975;
        const double distR = std::fabs(xR - pullR);
        if (distR < under) {
          const double rR = distR / under;
          xR = xR * rR + (1 - rR) * pullR;
        }
      }
      const double lim = static_cast<double>(slew[3 * s + 2]);
      double m = static_cast<double>(*memL);
      if (xL - m > lim) xL = lim + m;
      if (-(xL - m) > lim) xL = m - lim;
      *memL = static_cast<float>(xL * 0.975);
      m = static_cast<double>(*memR);
      if (xR - m > lim) xR = lim + m;
      if (-(xR - m) > lim) xR = m - lim;
      *memR = static_cast<float>(xR * 0.975);
    }
  }

  n->shapeLowL = xL * k->shapeCoef + n->shapeLowL * (1 - k->shapeCoef);
  n->shapeLowR = xR * k->shapeCoef + n->shapeLowR * (1 - k->shapeCoef);
  double loL = n->shapeLowL;
  const double hiL = xL - n->shapeLowL;
  double loR = n->shapeLowR;
  const double hiR = xR - n->shapeLowR;

  if (k->lowCutCoef > 0) {
    n->lowCutL = loL * k->lowCutCoef + n->lowCutL * (1 - k->lowCutCoef);
    n->lowCutR = loR * k->lowCutCoef + n->lowCutR * (1 - k->lowCutCoef);
    loL = loL - n->lowCutL;
    loR = loR - n->lowCutR;
  }

  const double satL = tvr_math_sin(loL > kHalfPi ? kHalfPi : (loL < -kHalfPi ? -kHalfPi : loL));
  double aL = std::fabs(hiL) * kHalfPi;
  double softL = 1 - tvr_math_cos(aL < kHalfPi ? aL : kHalfPi);
  if (hiL < 0) softL = -softL;
  const double satR = tvr_math_sin(loR > kHalfPi ? kHalfPi : (loR < -kHalfPi ? -kHalfPi : loR));
  double aR = std::fabs(hiR) * kHalfPi;
  double softR = 1 - tvr_math_cos(aR < kHalfPi ? aR : kHalfPi);
  if (hiR < 0) softR = -softR;

  double bumpL = 0;
  double bumpR = 0;
  if (k->bumpMix > 0) {
    n->bumpAccumulatorL = n->bumpAccumulatorL + satL * k->bumpDrive;
    n->bumpAccumulatorR = n->bumpAccumulatorR + satR * k->bumpDrive;
    const double kc = bump_limit(n->sampleRate);
    n->bumpAccumulatorL =
        n->bumpAccumulatorL - kc * (n->bumpAccumulatorL * n->bumpAccumulatorL * n->bumpAccumulatorL);
    n->bumpAccumulatorR =
        n->bumpAccumulatorR - kc * (n->bumpAccumulatorR * n->bumpAccumulatorR * n->bumpAccumulatorR);
    const double y1L = band_pass(n->bumpAccumulatorL, n->bumpB0, n->bumpB2, n->bumpA1, n->bumpA2,
                                 &n->bumpState1L, &n->bumpState2L);
    const double y1R = band_pass(n->bumpAccumulatorR, n->bumpB0, n->bumpB2, n->bumpA1, n->bumpA2,
                                 &n->bumpState1R, &n->bumpState2R);
    bumpL = band_pass(y1L, n->bump2B0, n->bump2B2, n->bump2A1, n->bump2A2, &n->bump2State1L,
                      &n->bump2State2L);
    bumpR = band_pass(y1R, n->bump2B0, n->bump2B2, n->bump2A1, n->bump2A2, &n->bump2State1R,
                      &n->bump2State2R);
  }

  xL = (satL + (hiL - softL)) + bumpL * k->bumpMix;
  xR = (satR + (hiR - softR)) + bumpR * k->bumpMix;

  xL = emphasis(xL, k->deEmphasisCoef, k->deEmphasisAmount, 2.628, 1.372, &n->deEmphasisLowL,
                &n->deEmphasisCarryL, &n->deEmphasisEnvelopeL);
  xR = emphasis(xR, k->deEmphasisCoef, k->deEmphasisAmount, 2.628, 1.372, &n->deEmphasisLowR,
                &n->deEmphasisCarryR, &n->deEmphasisEnvelopeR);

  // clipSpacing is floor(rate / 44100) held to 1..16 by the recook; anything
  // else meets the history line's index guard.
  if (!(k->clipSpacing >= 0 && k->clipSpacing <= 16 && k->clipSpacing == std::floor(k->clipSpacing))) {
    tvr_bytes_set(n->clipHistoryL, k->clipSpacing, 0);
  }
  const int spacing = static_cast<int>(k->clipSpacing);
  n->outL = clip(xL, k->outputGain, spacing, &n->clipMemoryL, &n->clipWasHighL, &n->clipWasLowL,
                 f32(n->clipHistoryL));
  n->outR = clip(xR, k->outputGain, spacing, &n->clipMemoryR, &n->clipWasHighR, &n->clipWasLowR,
                 f32(n->clipHistoryR));

  n->noiseL = tv_xorshift32NextU32(n->noiseL);
  n->noiseR = tv_xorshift32NextU32(n->noiseR);
}

}  // extern "C"
