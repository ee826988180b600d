// The small heap cells compiled code shares and captures values through:
// boxes (a mutable variable captured by closures, or a value that must live on
// the heap), closures (code plus the boxes they capture), class objects (never
// freed) and tagged unions (a value of a union type with its variant tag).
//
// Boxes, closures and unions are collector-managed (tvr_gc.h): each carries a
// collectable header in front of it, starts with count 1 and is zero-filled
// otherwise. A release that leaves the count above 0 makes the cell a possible
// cycle root; a release to 0 takes it out of the root buffer and destroys it.
// Destruction never recurses on the machine stack, so arbitrarily long chains
// of cells are released safely.
//
// Also here: the retain/release/trace adapters of these types (the uniform
// container shape: take a pointer, return it), the TypeError for adding a
// property to a fixed-shape object, and the object allocation notes.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "tvr_gc.h"
#include "tvr_str.h"

#ifdef __cplusplus
extern "C" {
#endif

// The uniform adapter shape (the same function type arrays use).
typedef void* (*tvr_cell_retain_fn)(void* value);
typedef void* (*tvr_cell_release_fn)(void* value);

// What a box's value slot holds.
typedef int32_t tvr_box_kind;
enum {
  TVR_BOX_NUM = 0,      // a double
  TVR_BOX_BOOL = 1,     // 0 or 1
  TVR_BOX_STR = 2,      // tvr_str
  TVR_BOX_ARR = 3,      // tvr_arr
  TVR_BOX_CLOSURE = 4,  // tvr_closure
  TVR_BOX_REF = 5,      // other reference, through the box's own functions
};

// One 8-byte value slot.
typedef union tvr_cell_value {
  double f64;
  uint64_t u64;  // booleans: 0 or 1
  void* ref;     // owned by the cell; null when empty
} tvr_cell_value;

typedef struct tvr_box {
  int64_t rc;
  tvr_box_kind kind;
  tvr_cell_retain_fn retain;    // kind 5: retains the value and returns it
  tvr_cell_release_fn release;  // kind 5: releases the value
  tvr_cyc_trace_fn trace;       // kind 5: non-null when the value is collector-managed
  tvr_cell_value value;
} tvr_box;

typedef void (*tvr_closure_code_fn)(void);

typedef struct tvr_closure {
  int64_t rc;
  tvr_closure_code_fn code;
  uint64_t ncaptures;
  tvr_box* extra;       // set by compiled code after creation; owned, not traced
  tvr_box* captures[];  // ncaptures owned box references, filled by compiled code
} tvr_closure;

// Compiled class objects begin with these two fields; more may follow.
typedef struct tvr_classobj {
  int64_t rc;
  tvr_str* name;
} tvr_classobj;

typedef struct tvr_union {
  int64_t rc;
  int32_t tag;                  // the variant, chosen by compiled code
  tvr_cell_retain_fn retain;    // for a reference value, else null
  tvr_cell_release_fn release;  // for a reference value, else null
  tvr_cyc_trace_fn trace;       // non-null when the reference value is collector-managed
  tvr_cell_value value;
} tvr_union;

// Boxes.
tvr_box* tvr_box_new(tvr_box_kind kind);
tvr_box* tvr_box_new_obj(tvr_cell_retain_fn retain, tvr_cell_release_fn release,
                         tvr_cyc_trace_fn trace);
double tvr_box_get_f64(const tvr_box* b);
bool tvr_box_get_bool(const tvr_box* b);
void tvr_box_set_f64(tvr_box* b, double value);
void tvr_box_set_bool(tvr_box* b, bool value);
// The value retained by the box's kind (null when empty); a number or boolean
// box is an internal-error trap.
void* tvr_box_get_ref(const tvr_box* b);
// Takes `value` over and releases the previous one.
void tvr_box_set_ref(tvr_box* b, void* value);
void tvr_box_release(tvr_box* b);
void tvr_box_trace(void* b, tvr_cyc_visit_fn visit, void* ctx);
void tvr_box_gcfree(void* b);

// Closures.
tvr_closure* tvr_closure_new(tvr_closure_code_fn code, uint64_t ncaptures);
void tvr_closure_trace(void* c, tvr_cyc_visit_fn visit, void* ctx);
void tvr_closure_trace_v(void* c, tvr_cyc_visit_fn visit, void* ctx);
void tvr_closure_gcfree(void* c);
void tvr_closure_release(tvr_closure* c);
void* tvr_closure_release_v(void* c);
void* tvr_closure_retain_v(void* c);

// Class objects and objects in general.
void* tvr_classobj_retain_v(void* obj);
void* tvr_classobj_release_v(void* obj);  // class objects are never freed
tvr_str* tvr_classobj_name(const tvr_classobj* obj);
// Throws TypeError "Cannot add property '<name>' to a fixed-shape object" and
// returns normally; the name is borrowed.
void tvr_record_key_miss(const tvr_str* name);
void* tvr_obj_alloc_note(void* obj);
void tvr_obj_free_note(void);

// Tagged unions.
tvr_union* tvr_union_new_f64(int32_t tag, double value);
tvr_union* tvr_union_new_bool(int32_t tag, bool value);
// Takes `value` over.
tvr_union* tvr_union_new_ref(int32_t tag, void* value, tvr_cell_retain_fn retain,
                             tvr_cell_release_fn release, tvr_cyc_trace_fn trace);
double tvr_union_get_f64(const tvr_union* u);
bool tvr_union_get_bool(const tvr_union* u);
void tvr_union_release(tvr_union* u);
void* tvr_union_release_v(void* u);
void* tvr_union_retain_v(void* u);
void tvr_union_trace(void* u, tvr_cyc_visit_fn visit, void* ctx);
void tvr_union_trace_v(void* u, tvr_cyc_visit_fn visit, void* ctx);
void tvr_union_gcfree(void* u);

#ifdef __cplusplus
}  // extern "C"
static_assert(sizeof(tvr_cell_value) == 8, "value slot");
static_assert(offsetof(tvr_box, rc) == 0 && offsetof(tvr_box, kind) == 8 &&
                  offsetof(tvr_box, retain) == 16 && offsetof(tvr_box, release) == 24 &&
                  offsetof(tvr_box, trace) == 32 && offsetof(tvr_box, value) == 40 &&
                  sizeof(tvr_box) == 48,
              "box layout");
static_assert(offsetof(tvr_closure, rc) == 0 && offsetof(tvr_closure, code) == 8 &&
                  offsetof(tvr_closure, ncaptures) == 16 && offsetof(tvr_closure, extra) == 24 &&
                  offsetof(tvr_closure, captures) == 32 && sizeof(tvr_closure) == 32,
              "closure layout");
static_assert(offsetof(tvr_classobj, rc) == 0 && offsetof(tvr_classobj, name) == 8,
              "class object layout");
static_assert(offsetof(tvr_union, rc) == 0 && offsetof(tvr_union, tag) == 8 &&
                  offsetof(tvr_union, retain) == 16 && offsetof(tvr_union, release) == 24 &&
                  offsetof(tvr_union, trace) == 32 && offsetof(tvr_union, value) == 40 &&
                  sizeof(tvr_union) == 48,
              "union layout");
#endif
