// Typed arrays, byte buffers and DataViews: one reference-counted record for
// every Uint8Array, Uint32Array, Float32Array, Int32Array, Float64Array, byte
// buffer and DataView. The record either owns its data block (an owner) or is
// a window into the data of an owner (a view). A view always points straight
// at the root owner, never at another view, so releasing never walks a chain.
//
// Bad lengths and offsets are script errors: a RangeError goes into the
// pending-exception cell and the operation returns null or 0. Bad element
// indexes and broken invariants are fatal traps.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "tvr_trap.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t tvr_bytes_kind;
enum {
  TVR_BYTES_U8 = 0,   // 1 byte; also byte buffers and every DataView
  TVR_BYTES_U32 = 1,  // 4 bytes
  TVR_BYTES_F32 = 2,  // 4 bytes
  TVR_BYTES_I32 = 3,  // 4 bytes
  TVR_BYTES_F64 = 4,  // 8 bytes
};

// Number types of DataView access. Codes above 6 all count as 8 bytes wide.
typedef int32_t tvr_num_type;
enum {
  TVR_NUM_U8 = 0,
  TVR_NUM_I8 = 1,
  TVR_NUM_U16 = 2,
  TVR_NUM_I16 = 3,
  TVR_NUM_U32 = 4,
  TVR_NUM_I32 = 5,
  TVR_NUM_F32 = 6,
  TVR_NUM_F64 = 7,
  TVR_NUM_U64 = 8,
  TVR_NUM_I64 = 9,
};

typedef struct tvr_bytes tvr_bytes;
struct tvr_bytes {
  int64_t rc;        // 1 when made; -1 immortal
  uint64_t len;      // elements (bytes for kind 0 and for a DataView)
  tvr_bytes_kind kind;
  void* data;        // the first element
  tvr_bytes* owner;  // null for an owner; for a view the root owner (one reference held)
};

// 1 for kind 0, 8 for kind 4, 4 for every other value.
uint64_t tvr_bytes_elem_size(tvr_bytes_kind kind);

// A new zero-filled owner. The length is truncated (NaN counts as 0); below 0
// or above 2^53 - 1 throws RangeError "Invalid typed array length: <n>" and
// returns null. The data block always holds at least one element.
tvr_bytes* tvr_bytes_new(tvr_bytes_kind kind, double length);

// A new Uint8 owner holding a copy of len bytes. A null pointer with a
// non-zero length traps.
tvr_bytes* tvr_bytes_from_data(const uint8_t* bytes, uint64_t len);

// A new owner of the same kind and length holding a copy of the elements.
tvr_bytes* tvr_bytes_copy(tvr_bytes* a);

// Adds 1 unless immortal; null allowed. Returns its argument.
static inline tvr_bytes* tvr_bytes_retain(tvr_bytes* a) {
  if (a != NULL && a->rc != -1) a->rc++;
  return a;
}

// Release; null and immortal values are left alone. At count 0 a view
// releases its owner, an owner frees its data block, then the record goes.
void tvr_bytes_release(tvr_bytes* a);

// Adapters of the uniform container shape.
void* tvr_bytes_retain_v(void* a);
void* tvr_bytes_release_v(void* a);

double tvr_bytes_len(const tvr_bytes* a);
double tvr_bytes_byte_len(const tvr_bytes* a);
// Distance in bytes from the owner's data to a view's own; 0 for an owner.
double tvr_bytes_byte_offset(const tvr_bytes* a);
// 1 when both show the same owner's data, else 0.
int32_t tvr_bytes_same_buffer(const tvr_bytes* a, const tvr_bytes* b);

// Copies every element of src into dst; both must have the same kind and
// length, else traps.
void tvr_bytes_copy_contents(tvr_bytes* dst, const tvr_bytes* src);

// Element access. The index must be an integer in [0, length); anything else
// traps "tolvc: RangeError: typed array index <i> out of bounds (length <n>)".
double tvr_bytes_get(const tvr_bytes* a, double index);
// Stores with the ECMAScript conversion of the kind: Uint8 keeps the low 8
// bits of ToUint32 (no clamping), Uint32/Int32 store ToUint32's 32 bits,
// Float32 rounds to single precision, Float64 stores as is.
void tvr_bytes_set(tvr_bytes* a, double index, double value);

// Relative indexes (NaN 0, truncated, negative from the end, clamped).
// A new owner holding a copy of [start, end).
tvr_bytes* tvr_bytes_slice(tvr_bytes* a, double start, double end);
// Stores value into [start, end) as tvr_bytes_set does; returns a retained.
tvr_bytes* tvr_bytes_fill_elem(tvr_bytes* a, double value, double start, double end);
// A new view of [begin, end) sharing the data and holding the root owner.
tvr_bytes* tvr_bytes_subarray(tvr_bytes* a, double begin, double end);

// TypedArray.prototype.set: copies src into dst from element offset (NaN 0,
// truncated) as a memory move, so overlapping windows of one owner work. An
// offset below 0 or past the room throws RangeError "offset is out of
// bounds" and copies nothing. Source and destination must be of the same
// kind; a mismatch is an internal-error trap.
void tvr_bytes_set_from(tvr_bytes* dst, const tvr_bytes* src, double offset);

// A DataView over buf's root owner; offsets count from the root's data,
// whichever view was passed. Null with a pending RangeError on bad bounds.
tvr_bytes* tvr_dataview_new(tvr_bytes* buf, uint32_t has_length, double byte_offset,
                            double byte_length);
// Reads a number of the type at byte_offset; 0 with a pending RangeError
// "Offset is outside the bounds of the DataView" when out of bounds.
double tvr_dataview_get(const tvr_bytes* view, tvr_num_type type, double byte_offset,
                        uint32_t little_endian);
// Writes a number of the type; nothing (and the RangeError) when out of
// bounds. Types 8 and 9 store the value truncated and reduced modulo 2^64 as a
// 64-bit two's-complement integer; codes above 9 write nothing.
void tvr_dataview_set(tvr_bytes* view, tvr_num_type type, double byte_offset, double value,
                      uint32_t little_endian);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(tvr_bytes) == 40, "tvr_bytes layout");
static_assert(offsetof(tvr_bytes, rc) == 0, "tvr_bytes layout");
static_assert(offsetof(tvr_bytes, len) == 8, "tvr_bytes layout");
static_assert(offsetof(tvr_bytes, kind) == 16, "tvr_bytes layout");
static_assert(offsetof(tvr_bytes, data) == 24, "tvr_bytes layout");
static_assert(offsetof(tvr_bytes, owner) == 32, "tvr_bytes layout");
#else
_Static_assert(sizeof(tvr_bytes) == 40, "tvr_bytes layout");
_Static_assert(offsetof(tvr_bytes, data) == 24, "tvr_bytes layout");
_Static_assert(offsetof(tvr_bytes, owner) == 32, "tvr_bytes layout");
#endif
