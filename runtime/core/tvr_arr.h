// The run-time array: a reference-counted header with a separate block of
// 8-byte slots read by a per-array element kind. Compiled code calls the member
// of each family that matches the element kind it knows (`tvr_arr_get_f64` on
// a number array, `tvr_arr_push_ref` on a string array, ...); the `_ref`
// members serve kinds 2 to 5.
//
// Kind-5 arrays carry their elements' retain and release functions. A kind-5
// array made with the cyclic flag is managed by the cycle collector (it has a
// collectable header in front of it) and traces every element, so it may only
// hold collector-managed values (or null); storing a plain value into it is an
// internal-error trap.
//
// Index faults, pop on an empty array, shift on an empty array, joining an
// array of references and running out of memory are fatal traps.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "tvr_bytes.h"
#include "tvr_gc.h"
#include "tvr_str.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t tvr_elem_kind;
enum {
  TVR_ELEM_NUM = 0,    // double, no ownership
  TVR_ELEM_BOOL = 1,   // 0 or 1, no ownership
  TVR_ELEM_STR = 2,    // tvr_str, one reference per slot
  TVR_ELEM_ARR = 3,    // tvr_arr, one reference per slot
  TVR_ELEM_BYTES = 4,  // tvr_bytes, one reference per slot
  TVR_ELEM_REF = 5,    // other reference, through the array's retain/release
};

// The uniform adapter shape: take a pointer, return it.
typedef void* (*tvr_arr_retain_fn)(void* value);
typedef void* (*tvr_arr_release_fn)(void* value);

// One 8-byte slot.
typedef union tvr_slot {
  double f64;
  uint64_t u64;
  void* ref;
} tvr_slot;

typedef struct tvr_arr tvr_arr;
struct tvr_arr {
  int64_t rc;                  // 1 when made; -1 immortal
  uint64_t len;                // elements in use
  uint64_t cap;                // slots in the block (0 while there is none)
  tvr_elem_kind kind;
  tvr_arr_retain_fn retain;    // kind 5 only
  tvr_arr_release_fn release;  // kind 5 only
  uint64_t cyclic;             // non-zero: collector-managed (header in front)
  tvr_slot* slots;             // cap slots, or null
};

// Construction and lifetime. n is the expected count: no slot block for 0,
// else 4 slots or the smallest power of two that holds n.
tvr_arr* tvr_arr_new(tvr_elem_kind kind, uint64_t n);
tvr_arr* tvr_arr_new_ref(tvr_arr_retain_fn retain, tvr_arr_release_fn release, uint32_t cyclic,
                         uint64_t n);
void tvr_arr_release(tvr_arr* a);
// Retain: count + 1 unless immortal; a cyclic array's colour goes to black.
tvr_arr* tvr_arr_retain(tvr_arr* a);
void* tvr_arr_retain_v(void* a);
void* tvr_arr_release_v(void* a);
// The collector's trace and free functions of cyclic arrays.
void tvr_arr_trace_v(void* a, tvr_cyc_visit_fn visit, void* ctx);
void tvr_arr_gc_free(void* a);
double tvr_arr_len(const tvr_arr* a);

// Element access. get: the index must be an integer in [0, length); set: an
// integer in [0, length], where length appends. Anything else traps
// "tolvc: RangeError: array index <i> out of bounds (length <n>)".
double tvr_arr_get_f64(const tvr_arr* a, double index);
bool tvr_arr_get_bool(const tvr_arr* a, double index);
void* tvr_arr_get_ref(const tvr_arr* a, double index);  // returned retained

// The ref members take over the caller's reference.
void tvr_arr_set_slot(tvr_arr* a, double index, tvr_slot value);
void tvr_arr_set_f64(tvr_arr* a, double index, double value);
void tvr_arr_set_bool(tvr_arr* a, double index, bool value);
void tvr_arr_set_ref(tvr_arr* a, double index, void* value);

// Return the new length.
double tvr_arr_push_f64(tvr_arr* a, double value);
double tvr_arr_push_bool(tvr_arr* a, bool value);
double tvr_arr_push_ref(tvr_arr* a, void* value);
double tvr_arr_unshift_slot(tvr_arr* a, tvr_slot value);
double tvr_arr_unshift_f64(tvr_arr* a, double value);
double tvr_arr_unshift_bool(tvr_arr* a, bool value);
double tvr_arr_unshift_ref(tvr_arr* a, void* value);
// Puts src's elements (each retained by src's kind) in front of dst's; src
// may be dst itself.
double tvr_arr_unshift_spread(tvr_arr* dst, const tvr_arr* src);

// Remove and return the last / first element (the ref members hand the
// array's reference over). Empty arrays trap.
double tvr_arr_pop_f64(tvr_arr* a);
bool tvr_arr_pop_bool(tvr_arr* a);
void* tvr_arr_pop_ref(tvr_arr* a);
double tvr_arr_shift_f64(tvr_arr* a);
bool tvr_arr_shift_bool(tvr_arr* a);
void* tvr_arr_shift_ref(tvr_arr* a);

// indexOf gives the first matching index or -1 (strict equality: NaN never
// matches, +0 == -0); includes gives 1 or 0 (SameValueZero: NaN finds NaN).
// Strings in a string array compare by content, other references by identity.
double tvr_arr_index_of_f64(const tvr_arr* a, double value);
double tvr_arr_index_of_bool(const tvr_arr* a, bool value);
double tvr_arr_index_of_ref(const tvr_arr* a, const void* value);
int32_t tvr_arr_includes_f64(const tvr_arr* a, double value);
int32_t tvr_arr_includes_bool(const tvr_arr* a, bool value);
int32_t tvr_arr_includes_ref(const tvr_arr* a, const void* value);

// Whole-array operations.
tvr_arr* tvr_arr_reverse(tvr_arr* a);  // in place; returns a retained
tvr_arr* tvr_arr_slice(const tvr_arr* a, double start, double end);
tvr_arr* tvr_arr_splice(tvr_arr* a, double start, double delete_count);
tvr_str* tvr_arr_join(const tvr_arr* a, const tvr_str* sep);

// Math.max / Math.min over a number array (-Infinity / +Infinity when empty).
double tvr_math_max_arr(const tvr_arr* a);
double tvr_math_min_arr(const tvr_arr* a);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(tvr_slot) == 8, "tvr_slot layout");
static_assert(sizeof(tvr_arr) == 64, "tvr_arr layout");
static_assert(offsetof(tvr_arr, rc) == 0, "tvr_arr layout");
static_assert(offsetof(tvr_arr, len) == 8, "tvr_arr layout");
static_assert(offsetof(tvr_arr, cap) == 16, "tvr_arr layout");
static_assert(offsetof(tvr_arr, kind) == 24, "tvr_arr layout");
static_assert(offsetof(tvr_arr, retain) == 32, "tvr_arr layout");
static_assert(offsetof(tvr_arr, release) == 40, "tvr_arr layout");
static_assert(offsetof(tvr_arr, cyclic) == 48, "tvr_arr layout");
static_assert(offsetof(tvr_arr, slots) == 56, "tvr_arr layout");
#else
_Static_assert(sizeof(tvr_arr) == 64, "tvr_arr layout");
_Static_assert(offsetof(tvr_arr, slots) == 56, "tvr_arr layout");
#endif
