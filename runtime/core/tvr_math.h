// Math, bitwise operators and Number methods of the compiled script language.
//
// Every function takes and returns doubles and follows ECMA-262: a boolean
// result is an int32_t 0 or 1, a text result a new tvr_str (count 1). Only
// tvr_num_to_fixed throws (a pending RangeError); everything else answers NaN
// or a text for any input.
#pragma once

#include <stdint.h>

#include "tvr_str.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tvr_bytes tvr_bytes;

// Math object. One double in, one double out unless stated.
double tvr_math_sin(double x);
double tvr_math_cos(double x);
double tvr_math_tan(double x);
double tvr_math_asin(double x);
double tvr_math_acos(double x);
double tvr_math_atan(double x);
double tvr_math_atan2(double y, double x);
double tvr_math_sinh(double x);
double tvr_math_cosh(double x);
double tvr_math_tanh(double x);
double tvr_math_asinh(double x);
double tvr_math_acosh(double x);
double tvr_math_atanh(double x);
double tvr_math_cbrt(double x);
double tvr_math_exp(double x);
double tvr_math_expm1(double x);
double tvr_math_log(double x);
double tvr_math_log1p(double x);
double tvr_math_log2(double x);
double tvr_math_log10(double x);
double tvr_math_pow(double x, double y);
double tvr_math_imul(double a, double b);
double tvr_math_min(double a, double b);
double tvr_math_max(double a, double b);
double tvr_math_round(double x);
// A uniform double in [0, 1) from the system's random source.
double tvr_math_random(void);

// Bitwise operators: operands through ToUint32, read as signed 32-bit where
// the operator is signed; results as doubles.
double tvr_bit_and(double a, double b);
double tvr_bit_or(double a, double b);
double tvr_bit_xor(double a, double b);
double tvr_bit_shl(double a, double b);
double tvr_bit_shr(double a, double b);
double tvr_bit_ushr(double a, double b);
double tvr_bit_not(double a);

// Number predicates.
int32_t tvr_num_is_finite(double x);
int32_t tvr_num_is_nan(double x);
int32_t tvr_num_is_integer(double x);
int32_t tvr_num_is_safe_integer(double x);
int32_t tvr_num_same_value(double a, double b);

// Number to text (new strings).
tvr_str* tvr_num_to_exponential(double x);          // toExponential()
tvr_str* tvr_num_to_fixed0(double x);               // toFixed(0)
tvr_str* tvr_num_to_fixed(double x, double digits);  // toFixed(digits); null + RangeError
tvr_str* tvr_intl_num_format_en_us(double x);       // default en-US number format

// Atomics.wait on a single thread: "not-equal" or "timed-out". A bad index
// traps in the element read.
tvr_str* tvr_atomics_wait(tvr_bytes* array, double index, double value, double timeout_ms);

#ifdef __cplusplus
}
#endif
