// Internal: the one place where the run-time's transcendental functions reach
// a math library. Everything goes through these wrappers, so a build can swap
// in another libm (a bit-exact one, say) by changing only this header.
//
// Today they call the platform's libm, which is accurate to about an ulp but
// is not bit-identical from one platform to the next.
#pragma once

#include <math.h>

static inline double tvr_libm_sin(double x) { return sin(x); }
static inline double tvr_libm_cos(double x) { return cos(x); }
static inline double tvr_libm_tan(double x) { return tan(x); }
static inline double tvr_libm_asin(double x) { return asin(x); }
static inline double tvr_libm_acos(double x) { return acos(x); }
static inline double tvr_libm_atan(double x) { return atan(x); }
static inline double tvr_libm_atan2(double y, double x) { return atan2(y, x); }
static inline double tvr_libm_sinh(double x) { return sinh(x); }
static inline double tvr_libm_cosh(double x) { return cosh(x); }
static inline double tvr_libm_exp(double x) { return exp(x); }
static inline double tvr_libm_expm1(double x) { return expm1(x); }
static inline double tvr_libm_log(double x) { return log(x); }
static inline double tvr_libm_log1p(double x) { return log1p(x); }
static inline double tvr_libm_log2(double x) { return log2(x); }
static inline double tvr_libm_log10(double x) { return log10(x); }
static inline double tvr_libm_pow(double x, double y) { return pow(x, y); }
