// The run-time hash map behind compiled Map, Set and string-keyed objects.
//
// Entries lie in one array in insertion order; an open-addressing index of
// buckets (linear probing, power-of-two count) points into it. A deletion
// leaves a tombstone so running iterations keep their positions; tombstones
// are squeezed out only when an array would have to grow anyway, or when the
// last iteration ends. Keys are numbers (SameValueZero: every NaN is one key,
// -0 is +0), strings (by content) or references (by identity); values are
// numbers, booleans or references. A map may be managed by the cycle
// collector.
//
// Ownership: a live entry owns one reference of its key and the value
// reference stored in it. Reference values handed to a set operation are
// taken over; reference results are retained for the caller.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "tvr_arr.h"
#include "tvr_gc.h"
#include "tvr_str.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t tvr_map_key_kind;
enum {
  TVR_MAP_KEY_NUM = 0,
  TVR_MAP_KEY_STR = 1,
  TVR_MAP_KEY_REF = 2,
};

typedef int32_t tvr_map_val_kind;
enum {
  TVR_MAP_VAL_NUM = 0,
  TVR_MAP_VAL_BOOL = 1,
  TVR_MAP_VAL_REF = 2,
};

// The uniform adapter shape containers store: take a pointer, return it.
typedef void* (*tvr_map_retain_fn)(void* value);
typedef void* (*tvr_map_release_fn)(void* value);

typedef struct tvr_map_entry {
  uint64_t key;    // canonical number bits, or a string / reference pointer
  uint64_t value;  // number bits, 0 or 1, or a reference pointer
  uint8_t live;    // 1 live, 0 tombstone
} tvr_map_entry;

typedef struct tvr_map {
  int64_t rc;                      // -1 immortal
  tvr_map_key_kind key_kind;
  tvr_map_val_kind val_kind;       // sets store 0 as every value
  tvr_map_retain_fn val_retain;    // used when a reference value is handed out
  tvr_map_release_fn val_release;
  uint64_t collectable;            // non-zero: collector-managed (header in front)
  tvr_map_retain_fn key_retain;    // reference keys only (tvr_set_new_ref)
  tvr_map_release_fn key_release;
  uint64_t used;                   // entry slots in use, tombstones included
  uint64_t size;                   // live entries
  uint64_t cap;                    // entry capacity
  tvr_map_entry* entries;
  uint64_t nbuckets;               // 0 (no index yet) or a power of two
  int64_t* buckets;                // entry index per bucket, -1 empty
  uint64_t iter_depth;             // iterations in progress
} tvr_map;

// FNV-1a, 64-bit.
uint64_t tvr_map_hash_bytes(const void* bytes, uint64_t len);

// Construction, ownership and the collector.
tvr_map* tvr_map_new(tvr_map_key_kind key_kind, tvr_map_val_kind val_kind,
                     tvr_map_retain_fn val_retain, tvr_map_release_fn val_release,
                     uint32_t collectable);
tvr_map* tvr_set_new_ref(tvr_map_retain_fn key_retain, tvr_map_release_fn key_release);
tvr_map* tvr_map_retain(tvr_map* m);
void* tvr_map_retain_v(void* m);
void tvr_map_release(tvr_map* m);
void* tvr_map_release_v(void* m);
void tvr_map_trace(tvr_map* m, tvr_cyc_visit_fn visit, void* ctx);
void tvr_map_trace_v(void* m, tvr_cyc_visit_fn visit, void* ctx);
void tvr_map_gcfree(void* m);
double tvr_map_size(const tvr_map* m);
void tvr_map_clear(tvr_map* m);

// The shared probe: entry index or -1. A reference probe on a string-keyed
// map compares string contents.
int64_t tvr_map_find_f64(const tvr_map* m, double key);
int64_t tvr_map_find_ref(const tvr_map* m, const void* key);
// The one insertion path: key as its stored 64 bits (numbers canonical),
// value taken over.
void tvr_map_set(tvr_map* m, uint64_t hash, uint64_t key, uint64_t value);
void tvr_map_rebuild_buckets(tvr_map* m, uint64_t count);

int32_t tvr_map_has_f64(const tvr_map* m, double key);
int32_t tvr_map_has_str(const tvr_map* m, const tvr_str* key);
int32_t tvr_map_has_ref(const tvr_map* m, const void* key);
int32_t tvr_map_delete_f64(tvr_map* m, double key);
int32_t tvr_map_delete_str(tvr_map* m, const tvr_str* key);
int32_t tvr_map_delete_ref(tvr_map* m, const void* key);

void tvr_map_set_f64_f64(tvr_map* m, double key, double value);
void tvr_map_set_f64_bool(tvr_map* m, double key, bool value);
void tvr_map_set_f64_ref(tvr_map* m, double key, void* value);
void tvr_map_set_str_f64(tvr_map* m, tvr_str* key, double value);
void tvr_map_set_str_bool(tvr_map* m, tvr_str* key, bool value);
void tvr_map_set_str_ref(tvr_map* m, tvr_str* key, void* value);
void tvr_map_set_ref_f64(tvr_map* m, void* key, double value);

// 1 when found (the value written), else 0.
int32_t tvr_map_get_f64_f64(const tvr_map* m, double key, double* out);
int32_t tvr_map_get_str_f64(const tvr_map* m, const tvr_str* key, double* out);
int32_t tvr_map_get_f64_bool(const tvr_map* m, double key, uint8_t* out);
int32_t tvr_map_get_str_bool(const tvr_map* m, const tvr_str* key, uint8_t* out);
// The value retained through the value retain function, or null when absent.
void* tvr_map_get_f64_ref(const tvr_map* m, double key);
void* tvr_map_get_str_ref(const tvr_map* m, const tvr_str* key);

// Iteration: bracket the loop with enter/exit and walk i from 0 while it is
// below tvr_map_iter_count, skipping i where tvr_map_iter_live gives 0. The
// accessors trap on an index that is out of range or names a tombstone.
tvr_map* tvr_map_iter_enter(tvr_map* m);
void tvr_map_iter_exit(tvr_map* m);
double tvr_map_iter_count(const tvr_map* m);
int32_t tvr_map_iter_live(const tvr_map* m, double i);
double tvr_map_iter_key_f64(const tvr_map* m, double i);
tvr_str* tvr_map_iter_key_str(const tvr_map* m, double i);
void* tvr_map_iter_key_ref(const tvr_map* m, double i);
double tvr_map_iter_val_f64(const tvr_map* m, double i);
int32_t tvr_map_iter_val_bool(const tvr_map* m, double i);
void* tvr_map_iter_val_ref(const tvr_map* m, double i);

// Sets and objects.
void tvr_set_add_all(tvr_map* set, const tvr_arr* items);
tvr_arr* tvr_set_to_arr_f64(const tvr_map* set);
tvr_arr* tvr_set_to_arr_str(const tvr_map* set);
tvr_arr* tvr_set_to_arr_ref(const tvr_map* set);
// String keys in ECMAScript own-property order: array indexes ascending,
// then the other keys in insertion order.
tvr_arr* tvr_map_keys_js_order(const tvr_map* m);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(tvr_map_entry) == 24, "tvr_map_entry layout");
static_assert(offsetof(tvr_map_entry, value) == 8, "tvr_map_entry layout");
static_assert(offsetof(tvr_map_entry, live) == 16, "tvr_map_entry layout");
static_assert(sizeof(tvr_map) == 112, "tvr_map layout");
static_assert(offsetof(tvr_map, key_kind) == 8, "tvr_map layout");
static_assert(offsetof(tvr_map, val_kind) == 12, "tvr_map layout");
static_assert(offsetof(tvr_map, val_retain) == 16, "tvr_map layout");
static_assert(offsetof(tvr_map, val_release) == 24, "tvr_map layout");
static_assert(offsetof(tvr_map, collectable) == 32, "tvr_map layout");
static_assert(offsetof(tvr_map, key_retain) == 40, "tvr_map layout");
static_assert(offsetof(tvr_map, key_release) == 48, "tvr_map layout");
static_assert(offsetof(tvr_map, used) == 56, "tvr_map layout");
static_assert(offsetof(tvr_map, size) == 64, "tvr_map layout");
static_assert(offsetof(tvr_map, cap) == 72, "tvr_map layout");
static_assert(offsetof(tvr_map, entries) == 80, "tvr_map layout");
static_assert(offsetof(tvr_map, nbuckets) == 88, "tvr_map layout");
static_assert(offsetof(tvr_map, buckets) == 96, "tvr_map layout");
static_assert(offsetof(tvr_map, iter_depth) == 104, "tvr_map layout");
#else
_Static_assert(sizeof(tvr_map_entry) == 24, "tvr_map_entry layout");
_Static_assert(sizeof(tvr_map) == 112, "tvr_map layout");
#endif
