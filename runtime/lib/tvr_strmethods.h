// The string methods compiled script code calls (length, charCodeAt, charAt,
// indexOf, slice, split, the pads, ...). Strings store UTF-8, but every index,
// position and length taken or returned here counts UTF-16 units, as script
// code sees them; conversions go through the UTF-16 index cache (tvr_sidx.h).
//
// Strings never hold a lone surrogate: wherever the script semantics would cut
// a surrogate pair in half, the half becomes U+FFFD.
//
// Arguments are borrowed; every string or array returned is owned by the
// caller (immortal results need no release). Index, position, count and length
// arguments are converted to integers first: NaN becomes 0, anything else is
// truncated toward zero and infinities stay infinite. Defaults of absent
// script arguments are the caller's business: every argument is explicit.
#pragma once

#include <stdint.h>

#include "tvr_arr.h"
#include "tvr_str.h"

#ifdef __cplusplus
extern "C" {
#endif

// length
double tvr_str_utf16_len(tvr_str* s);

// charCodeAt: the UTF-16 unit at the index, or NaN out of range.
double tvr_str_char_code_at(tvr_str* s, double index);
// charAt: "" out of range; either half of a pair gives U+FFFD.
tvr_str* tvr_str_char_at(tvr_str* s, double index);
// The whole character at a UTF-16 index (both units of a pair give the pair).
tvr_str* tvr_str_cp_at(tvr_str* s, double index);

// indexOf with a position; the others without one. Results are UTF-16
// indexes (-1 when absent) or 0/1.
double tvr_str_index_of(tvr_str* s, tvr_str* search, double position);
double tvr_str_last_index_of(tvr_str* s, tvr_str* search);
int32_t tvr_str_includes(tvr_str* s, tvr_str* search);
int32_t tvr_str_starts_with(tvr_str* s, tvr_str* search);
int32_t tvr_str_ends_with(tvr_str* s, tvr_str* search);

tvr_str* tvr_str_substring(tvr_str* s, double start, double end);
tvr_str* tvr_str_slice(tvr_str* s, double start, double end);

// A negative or +Infinity count traps "tolvc: RangeError: Invalid count
// value\n" (fatal, not a script exception).
tvr_str* tvr_str_repeat(tvr_str* s, double count);

// Always a fresh copy or an immortal, never the argument itself.
tvr_str* tvr_str_trim(tvr_str* s);
tvr_str* tvr_str_trim_start(tvr_str* s);
tvr_str* tvr_str_trim_end(tvr_str* s);

// split with a string separator; an array of the string element kind. The
// limit goes through ToUint32; tvr_str_split uses 4294967295.
tvr_arr* tvr_str_split_limit(tvr_str* s, tvr_str* sep, double limit);
tvr_arr* tvr_str_split(tvr_str* s, tvr_str* sep);

// padStart / padEnd; the string itself (retained) when nothing is to be added.
tvr_str* tvr_str_pad_start(tvr_str* s, tvr_str* fill, double max_length);
tvr_str* tvr_str_pad_end(tvr_str* s, tvr_str* fill, double max_length);
tvr_str* tvr_pad_impl(tvr_str* s, tvr_str* fill, uint32_t at_start, double max_length);

// Strings are always well formed: 1, and the argument retained.
int32_t tvr_str_is_well_formed(tvr_str* s);
tvr_str* tvr_str_to_well_formed(tvr_str* s);

#ifdef __cplusplus
}
#endif
