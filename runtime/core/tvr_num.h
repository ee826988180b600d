// Number <-> text conversion with ECMAScript semantics: shortest round-trip
// digits, Number-to-String, ToUint32, parseInt, parseFloat, StringToNumber and
// exact digit-string conversion in any radix from 2 to 36.
//
// Number text is read and written independently of the process locale: a host
// may run with a decimal-comma locale and the text must not change under it.
// No function here raises a script exception; malformed text gives NaN (or the
// partial result parseInt/parseFloat define). Allocation failure traps
// "tolvc: out of memory\n".
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "tvr_str.h"

#ifdef __cplusplus
extern "C" {
#endif

// ECMAScript ToUint32: NaN and infinities give 0, otherwise the truncated
// value modulo 2^32.
uint32_t tvr_to_uint32(double x);

// Shortest decimal digits that read back to x (x positive and finite).
// `digits` needs at least 18 bytes: it receives the n digits (1..17, most
// significant first, no trailing zeros) and a NUL. *point = n + e, where
// x = digits * 10^e, i.e. the position of the decimal point counted from the
// first digit. Returns n; the exponent e is *point - n.
int32_t tvr_f64_digits(char* digits, int32_t* point, double x);

// ECMAScript Number::toString(10) into `dest` (32 bytes always suffice),
// NUL-terminated. Returns the length without the NUL.
uint64_t tvr_f64_to_str(char* dest, double x);

// A new string (count 1) holding tvr_f64_to_str's text.
tvr_str* tvr_f64_to_tvrstr(double x);

// The immortal literal "true" or "false"; nothing to release.
tvr_str* tvr_bool_to_tvrstr(bool b);

// ECMAScript parseInt / parseFloat / StringToNumber (Number(text)). The text
// is borrowed.
double tvr_parse_int(const tvr_str* text, double radix);
double tvr_parse_float(const tvr_str* text);
double tvr_string_to_number(const tvr_str* text);

// The value of `count` digit bytes in `radix` (2..36); every byte must be a
// digit of the radix ("0"-"9", "a"-"z", "A"-"Z"). Correctly rounded for radix
// 10 and the powers of two.
double tvr_digits_to_double(const char* digits, size_t count, uint32_t radix);

#ifdef __cplusplus
}
#endif
