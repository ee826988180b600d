// String.raw and String.fromCharCode: strings built from pieces or from
// UTF-16 code units. Arguments are borrowed; results are new strings owned by
// the caller. A surrogate unit that cannot be paired becomes U+FFFD.
#pragma once

#include <stdint.h>

#include "tvr_arr.h"
#include "tvr_bytes.h"
#include "tvr_str.h"

#ifdef __cplusplus
extern "C" {
#endif

// raw[0], subs[0], raw[1], subs[1], ..., raw[n-1]: substitution i goes in only
// between raw strings i and i + 1 and only when it exists. Both are string
// arrays.
tvr_str* tvr_str_raw(const tvr_arr* raw, const tvr_arr* subs);

// Reads UTF-16 unit `index` of a source (the low 16 bits of ToUint32 of its
// element).
typedef uint32_t (*tvr_fcc_unit_fn)(const void* source, uint64_t index);

uint32_t tvr_fcc_arr_unit(const void* source, uint64_t index);    // a number array
uint32_t tvr_fcc_bytes_unit(const void* source, uint64_t index);  // a typed array

// UTF-8 text of `count` units read through `unit`.
tvr_str* tvr_str_from_units(uint64_t count, tvr_fcc_unit_fn unit, const void* source);

// String.fromCharCode over a number array, or over a typed array's elements.
tvr_str* tvr_str_from_char_code(const tvr_arr* units);
tvr_str* tvr_str_from_char_code_bytes(const tvr_bytes* units);

#ifdef __cplusplus
}
#endif
