// The byte buffer (Buffer in compiled script code): buffers made from strings
// in the seven canonical encodings or from lists of numbers, joining,
// comparing, searching, filling, copying, byte swapping, writing strings into
// a buffer, the byte length of a string in an encoding and the encoding-name
// test.
//
// A byte buffer is a tvr_bytes of the Uint8 kind; every buffer made here is a
// new owner (count 1, zero-filled block of at least one byte). Encodings are
// canonical names compared exactly (normalise user names first with
// tvr_bytes_normalize_encoding). Arguments are borrowed; buffers returned are
// new references, except fill and swap, which return the buffer they worked
// on with one more reference.
//
// Optional trailing arguments come after a double argc: the number of them
// that were given. Bad arguments throw a RangeError or TypeError with an
// "ERR_" code into the pending-exception cell; the operation then returns 0
// or null at once and changes nothing. Out of memory traps.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tvr_arr.h"
#include "tvr_bytes.h"
#include "tvr_str.h"

#ifdef __cplusplus
extern "C" {
#endif

// Room that tvr_num_received may need, NUL included.
enum { TVR_NUM_RECEIVED_MAX = 48 };

// The number's ECMAScript text in buf (TVR_NUM_RECEIVED_MAX bytes), with "_"
// between groups of three digits for integers beyond 2^32, NUL-terminated.
// Returns the length without the NUL.
uint64_t tvr_num_received(char* buf, double x);

// 1 when value is a finite integer >= 0 and (max < 0 or value <= max); else 0
// with RangeError "ERR_OUT_OF_RANGE" naming the argument.
int32_t tvr_bytes_validate_off(const char* name, double value, double max);

tvr_bytes* tvr_bytes_from_str(const tvr_str* s, const tvr_str* enc);
// A new typed array of the kind with one element per number.
tvr_bytes* tvr_bytes_from_arr(tvr_bytes_kind kind, const tvr_arr* numbers);

// Joins an array of buffers; with a total length, cuts or zero-pads to it.
tvr_bytes* tvr_bytes_concat(const tvr_arr* list);
tvr_bytes* tvr_bytes_concat_len(const tvr_arr* list, double total_length);

int32_t tvr_bytes_equals(const tvr_bytes* a, const tvr_bytes* b);
double tvr_bytes_compare(const tvr_bytes* source, const tvr_bytes* target, double argc,
                         double target_start, double target_end, double source_start,
                         double source_end);

// indexOf (forward 1) and lastIndexOf (forward 0). unit_width 2 searches at
// even offsets only (a needle encoded as UTF-16LE).
double tvr_bytes_index_of(const tvr_bytes* buf, const tvr_bytes* needle, int32_t forward,
                          double byte_offset, double unit_width);
double tvr_bytes_index_of_num(const tvr_bytes* buf, int32_t forward, double value,
                              double byte_offset);

tvr_bytes* tvr_bytes_fill(tvr_bytes* buf, const tvr_bytes* fill, double argc, double offset,
                          double end);
tvr_bytes* tvr_bytes_fill_num(tvr_bytes* buf, double value, double argc, double offset,
                              double end);
tvr_bytes* tvr_bytes_fill_str(tvr_bytes* buf, const tvr_str* s, const tvr_str* enc, double argc,
                              double offset, double end);
tvr_bytes* tvr_bytes_fill_core(tvr_bytes* buf, const uint8_t* bytes, uint64_t count,
                               int32_t from_string, double argc, double offset, double end);

// Bytes copied from source[sourceStart, sourceEnd) to target at targetStart.
double tvr_bytes_copy_into(const tvr_bytes* source, tvr_bytes* target, double argc,
                           double target_start, double source_start, double source_end);

// Reverses each group of width (2, 4 or 8) bytes in place.
tvr_bytes* tvr_bytes_swap(tvr_bytes* buf, double width);

// Writes the encoded string at offset, never more than the room (and length,
// when has_length); UTF-8 is never cut inside a character. Returns the count.
double tvr_bytes_write_str(tvr_bytes* buf, const tvr_str* s, const tvr_str* enc,
                           int32_t has_length, double offset, double length);

double tvr_bytes_byte_length_str(tvr_str* s, const tvr_str* enc);

// 1 when the name (ASCII case folded) is one of the twelve accepted names.
int32_t tvr_bytes_is_encoding(const tvr_str* name);

#ifdef __cplusplus
}  // extern "C"
#endif
