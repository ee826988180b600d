/*
 * Resolves a controller message by walking the map's bindings in order and letting each one that
 * takes part compute a normalised result. The forward path is curve, then range, then the row's
 * kind, all inside ccApplyNormalized. Relative modes and takeover also need the way back, from a
 * parameter value to a controller value, which nearestCc finds by searching that same forward
 * path. CcRouterState links successive messages by keeping, for each binding position, the
 * previous controller value, the pickup flag and the last result.
 */
#include "cc_value_map.h"

#include <cmath>
#include <cstring>

namespace norve {

namespace {

constexpr int32_t kCcMax = 127;

int32_t clampCc(int32_t v) { return v < 0 ? 0 : (v > kCcMax ? kCcMax : v); }

// Clamps with NaN going to the low end: a normalised value handed on to a
// parameter must never be NaN, and the comparisons of a plain clamp would
// let one through.
double clampOrLow(double x, double lo, double hi) {
  if (!(x >= lo)) return lo;
  return x > hi ? hi : x;
}

// Each curve maps 0 to 0 and 1 to 1, so it bends the way between the ends of a range without
// moving them. At 0.5 the exponential gives 0.25, the logarithmic about 0.707 and the S-curve 0.5.
// An unknown curve value is treated as linear.
double shape(CcCurve curve, double x) {
  switch (curve) {
    case CcCurve::kExp:
      return x * x;
    case CcCurve::kLog:
      return std::sqrt(x);
    case CcCurve::kSCurve:
      return x * x * (3.0 - 2.0 * x);
    default:
      return x;
  }
}

double normalizeByKind(const norve_param_desc& row, double plain) {
  switch (row.kind) {
    case NORVE_PARAM_LIST: {
      // With one entry n would be 0 and the division below would be by zero.
      if (row.count < 2) return 0.0;
      const double n = static_cast<double>(row.count) - 1.0;
      return clampOrLow(plain, 0.0, n) / n;
    }
    case NORVE_PARAM_TOGGLE:
      return clampOrLow(plain, row.min, row.max) >= 0.5 ? 1.0 : 0.0;
    default:
      if (row.max == row.min) return 0.0;
      return clampOrLow((plain - row.min) / (row.max - row.min), 0.0, 1.0);
  }
}

// The binding's range at a shaped position 0..1, normalised by the row.
double rangeNormalized(const CcBinding& b, const norve_param_desc& row, double shaped) {
  // lo may lie above hi, which inverts the controller: with min 1 and max 0, a shaped position of
  // 0.25 gives a plain value of 0.75.
  const double lo = b.hasMin != 0 ? b.min : row.min;
  const double hi = b.hasMax != 0 ? b.max : row.max;
  return normalizeByKind(row, lo + shaped * (hi - lo));
}

// The controller value whose mapped result lies closest to target; the
// lowest one on equal distances.
int32_t nearestCc(const CcBinding& b, const norve_param_desc& row, double target) {
  // Trying all 128 values copes with inverted ranges, flat clamped stretches and two-valued
  // toggles, where the mapping has no simple inverse. The strict comparison below is what keeps
  // the lowest of equals.
  int32_t best = 0;
  double bestDistance = std::fabs(ccApplyNormalized(b, row, 0) - target);
  for (int32_t k = 1; k <= kCcMax; ++k) {
    const double d = std::fabs(ccApplyNormalized(b, row, k) - target);
    if (d < bestDistance) {
      bestDistance = d;
      best = k;
    }
  }
  return best;
}

}  // namespace

void CcRouterState::reset(const CcMap* m) {
  map = m;
  std::memset(lastValue, 0, sizeof lastValue);
  std::memset(hasPrevious, 0, sizeof hasPrevious);
  std::memset(pickedUp, 0, sizeof pickedUp);
  for (double& v : lastSent) v = 0.0;
  std::memset(hasSent, 0, sizeof hasSent);
}

double ccApplyNormalized(const CcBinding& binding, const norve_param_desc& row, int32_t ccValue) {
  const double x = static_cast<double>(clampCc(ccValue)) / 127.0;
  return rangeNormalized(binding, row, shape(binding.curve, x));
}

uint32_t ccResolve(const CcMap& map, int32_t cc, int32_t channel, int32_t value, CcRouterState* state,
                   CcReadParamFn readParam, void* context, CcResolution* out, uint32_t maxOut) {
  if (out == nullptr || maxOut == 0) return 0;
  // Ownership is judged by the map's address alone, so bindings changed in place need an explicit
  // reset() to drop the old memory.
  if (state != nullptr && state->map != &map) state->reset(&map);

  const int32_t t = clampCc(value);
  // Signed-bit and two's-complement encoders have no zero step: 0 and 64
  // (nothing but the sign bit) mean "no movement".
  const bool noSignedMove = (t & ~64) == 0;

  // A count beyond the fixed array would read past it.
  const uint32_t count = map.count < kCcMapCapacity ? map.count : kCcMapCapacity;
  uint32_t written = 0;
  // Once out is full the remaining bindings are not visited, so their previous controller values
  // are not updated by this message either.
  for (uint32_t j = 0; j < count && written < maxOut; ++j) {
    const CcBinding& b = map.bindings[j];
    if (b.enabled != 1 || static_cast<int32_t>(b.cc) != cc) continue;
    if (b.channel != 0 && static_cast<int32_t>(b.channel) != channel) continue;
    // Must come before the row lookup, which would otherwise index past the parameter table.
    if (b.paramIndex >= NORVE_PARAM_COUNT) continue;
    const norve_param_desc& row = NORVE_PARAMS[b.paramIndex];

    bool hasPrev = false;
    int32_t prev = 0;
    // The old value is taken out before t replaces it. The update happens even if the binding
    // produces nothing, since pickup, scaling and toggle edges all compare with the message just
    // before.
    if (state != nullptr) {
      if (state->hasPrevious[j] != 0) {
        hasPrev = true;
        prev = state->lastValue[j];
      }
      state->lastValue[j] = static_cast<uint8_t>(t);
      state->hasPrevious[j] = 1;
    }

    bool known = false;
    double current = 0.0;
    if (readParam != nullptr) {
      // A reader takes precedence over the last value sent, and its NaN becomes 0 so the distance
      // comparisons stay meaningful.
      current = clampOrLow(readParam(context, b.paramIndex), 0.0, 1.0);
      known = true;
    } else if (state != nullptr && state->hasSent[j] != 0) {
      current = state->lastSent[j];
      known = true;
    }

    bool produced = false;
    double result = 0.0;
    // Steps are counted in controller positions rather than parameter units, so the curve and
    // range still shape them. An unknown parameter starts from target 0, and k + delta is clamped,
    // so turning past an end stays on it.
    const auto relative = [&](int32_t delta, bool silent) {
      if (silent || delta == 0) return;
      const int32_t k = nearestCc(b, row, known ? current : 0.0);
      result = ccApplyNormalized(b, row, clampCc(k + delta));
      produced = true;
    };

    switch (b.valueMode) {
      case CcValueMode::kRelativeSignedBit:
        // Values above 64 move up and 1..63 move down: 65 is one step up, 1 is one step down. The
        // direction comes from the raw value, the amount from the clamped one.
        relative(value > 64 ? t - 64 : -t, noSignedMove);
        break;
      case CcValueMode::kRelativeBinaryOffset:
        relative(t - 64, false);
        break;
      case CcValueMode::kRelativeTwosComplement:
        // Values from 65 up count back from 128, so 127 is one step down and 65 is 63 steps down.
        relative(value < 64 ? t : t - 128, noSignedMove);
        break;
      case CcValueMode::kToggle: {
        // Without a previous value, a first message of 64 or more counts as an edge.
        const bool rising = value >= 64 && (!hasPrev || prev <= 63);
        if (!rising) break;
        const double off = rangeNormalized(b, row, 0.0);
        const double on = rangeNormalized(b, row, 1.0);
        // A tie or an unknown parameter turns the toggle on.
        result = (known && std::fabs(current - on) < std::fabs(current - off)) ? off : on;
        produced = true;
        break;
      }
      default: {
        if (b.takeover == CcTakeover::kPickup && state != nullptr && known) {
          if (state->pickedUp[j] == 0) {
            const int32_t k = nearestCc(b, row, current);
            // Both comparisons are strict, so leaving k itself is no crossing. With k at 64, going
            // from 50 to 70 crosses it; landing on 64 is accepted by the t != k test instead.
            const bool crossed = hasPrev && ((prev < k && k < t) || (t < k && k < prev));
            if (t != k && !crossed) break;
            state->pickedUp[j] = 1;
          }
          result = ccApplyNormalized(b, row, t);
          produced = true;
        } else if (b.takeover == CcTakeover::kScaled && known) {
          if (!hasPrev) break;
          const int32_t k = nearestCc(b, row, current);
          const int32_t d = t - prev;
          // The move is scaled by the parameter's remaining travel over the controller's, in the
          // direction of movement. With prev 0, t 64 and k 32 this gives 32 + 95 / 127 * 64 =
          // 79.87, rounded to 80. When the controller reaches its end, d equals room and the
          // parameter reaches its end too.
          const int32_t room = t > prev ? kCcMax - prev : prev;
          if (d == 0 || room == 0) break;
          const int32_t span = d > 0 ? kCcMax - k : k;
          double y = (static_cast<double>(k) + static_cast<double>(span) / static_cast<double>(room) *
                                                  static_cast<double>(d)) /
                     127.0;
          y = clampOrLow(y, 0.0, 1.0);
          result = ccApplyNormalized(b, row, static_cast<int32_t>(std::round(y * 127.0)));
          produced = true;
        } else {
          result = ccApplyNormalized(b, row, t);
          produced = true;
        }
        break;
      }
    }
    if (!produced) continue;

    out[written].paramIndex = b.paramIndex;
    out[written].normalized = result;
    ++written;
    if (state != nullptr) {
      state->lastSent[j] = result;
      state->hasSent[j] = 1;
    }
  }
  return written;
}

}  // namespace norve
