// Reading and writing numbers in a byte buffer (Buffer in compiled script
// code): the fixed types of tvr_num_type codes 0 to 7 and integers of 1 to 6
// bytes, little- or big-endian, at a byte offset. Offsets, widths and values
// are checked first; a bad one leaves a RangeError pending ("ERR_OUT_OF_RANGE"
// or "ERR_BUFFER_OUT_OF_BOUNDS"), nothing is read or written and the result is
// 0. The buffer is borrowed and never reallocated.
#pragma once

#include <stdint.h>

#include "tvr_bytes.h"

#ifdef __cplusplus
extern "C" {
#endif

double tvr_bytes_read_num(const tvr_bytes* buf, tvr_num_type type, int32_t little_endian,
                          double offset);
// Returns offset + the type's size.
double tvr_bytes_write_num(tvr_bytes* buf, tvr_num_type type, int32_t little_endian, double value,
                           double offset);
double tvr_bytes_read_var(const tvr_bytes* buf, int32_t is_signed, int32_t little_endian,
                          double offset, double byte_length);
// Returns offset + byte_length.
double tvr_bytes_write_var(tvr_bytes* buf, int32_t is_signed, int32_t little_endian, double value,
                           double offset, double byte_length);

// The integer writers' check: the value within the range of size bytes
// (signed or not; NaN passes), then the offset. 1, or 0 with the error
// pending.
int32_t tvr_bytes_check_int(const tvr_bytes* buf, uint64_t size, int32_t is_signed, double value,
                            double offset);
// Leaves the RangeError of a bad offset or width pending; name null stands
// for "offset", and max below 0 means the buffer is shorter than the access.
void tvr_bytes_bounds_error(const char* name, double value, double max);

#ifdef __cplusplus
}  // extern "C"
#endif
