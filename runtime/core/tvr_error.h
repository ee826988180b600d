// ECMAScript-style error objects (Error, TypeError, RangeError, SyntaxError,
// DOMException), their text, and the throw helpers the rest of the run-time
// uses to raise them into the pending-exception cell (tvr_exc.h).
//
// Error objects are plain heap blocks until traced mode is switched on; from
// then on new ones are collector-managed. The switch is refused while any
// error object made here is alive, so each object is always released and
// freed the way it was made.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tvr_exc.h"
#include "tvr_gc.h"
#include "tvr_str.h"

#ifdef __cplusplus
extern "C" {
#endif

// Index into tvr_error_vts and tvr_error_names.
typedef int32_t tvr_error_kind;
enum {
  TVR_ERR_ERROR = 0,
  TVR_ERR_TYPE = 1,
  TVR_ERR_RANGE = 2,
  TVR_ERR_SYNTAX = 3,
  TVR_ERR_DOMEX = 4,
  TVR_ERR_KINDS = 5,
};

// Destroys one reference's worth of an instance (the class's release).
typedef void (*tvr_class_release_fn)(void* obj);

// What an object's second word points to. A class and its subclasses are the
// id range [class_id, last_id].
typedef struct ClassDescriptor {
  uint64_t class_id;
  uint64_t last_id;
  tvr_class_release_fn release;
} ClassDescriptor;

// Writable: the kernel's initialisation stores the id ranges again.
extern ClassDescriptor tvr_error_vts[TVR_ERR_KINDS];
extern const char* const tvr_error_names[TVR_ERR_KINDS];

typedef struct tvr_error {
  int64_t rc;
  ClassDescriptor* cls;
  tvr_str* name;
  tvr_str* message;  // empty string when there is none
  tvr_str* code;     // e.g. "ERR_OUT_OF_RANGE"; null when none
} tvr_error;

typedef struct tvr_domex {
  tvr_error base;
  double legacy_code;  // 0 when the name has none
  uint8_t has_cause;
  void* cause;         // opaque here
} tvr_domex;

// The 25 DOMException names with legacy codes; row i has code i + 1.
enum { TVR_DOMEX_CODES = 25 };
extern const char* const tvr_domex_codes[TVR_DOMEX_CODES];

// Process-wide traced flag; switched on only by tvr_error_set_traced.
extern uint8_t tvr_error_traced;

typedef void (*tvr_domex_cause_drop_fn)(tvr_domex* ex);
extern tvr_domex_cause_drop_fn tvr_domex_cause_drop;

// A new error (count 1): name from tvr_error_names, message retained (null:
// empty), no code. Kind 4 makes a DOMException with legacy code 0.
tvr_error* tvr_error_new(tvr_error_kind kind, tvr_str* message);
// Fills the name and message of an object that embeds the error fields (a
// script class derived from an error class keeps its own class pointer).
void tvr_error_init(tvr_error* obj, tvr_error_kind kind, tvr_str* message);
// 1 when the object's class id lies within Error's range, else 0.
int32_t tvr_error_is(const void* obj);
// ECMAScript Error.prototype.toString, with "Name [ERR_X]: message" for codes.
tvr_str* tvr_error_to_string(const tvr_error* err);
void tvr_error_set_code(tvr_error* err, const char* code);
tvr_str* tvr_error_code(const tvr_error* err);  // retained, or null

tvr_error* tvr_error_retain(tvr_error* err);
void* tvr_error_retain_v(void* err);
void tvr_error_release(tvr_error* err);
void* tvr_error_release_v(void* err);

// Class releases (the descriptors' release functions).
void tvr_error_reld(void* err);
void tvr_domex_reld(void* ex);

// Collector interface of traced-mode errors.
void tvr_error_trace(void* err, tvr_cyc_visit_fn visit, void* ctx);
tvr_cyc_trace_fn tvr_error_trace_arg(void);
void tvr_error_gcfree(void* err);
void tvr_domex_gcfree(void* ex);

// Throw helpers: make an error, throw it, return normally.
void tvr_throw_error(tvr_error_kind kind, tvr_str* message);  // takes message over
void tvr_throw_error_msg(tvr_error_kind kind, const char* bytes, uint64_t len);
void tvr_throw_error_msg_code(tvr_error_kind kind, const char* bytes, uint64_t len,
                              const char* code);
// Code and message borrowed; an empty code sets none.
void tvr_throw_node_coded(tvr_str* code, tvr_str* message, double kind);
// Class chosen by the name (TypeError, RangeError, SyntaxError, else Error);
// the object keeps the given name. Both strings taken over.
void tvr_throw_error_named(tvr_str* name, tvr_str* message);
// ReferenceError "<name> is not defined"; name borrowed.
void tvr_undef_global_read(tvr_str* name);

tvr_domex* tvr_domex_alloc(void);
void tvr_throw_domex(const char* name, const char* message);
void tvr_throw_domex_str(const char* name, tvr_str* message);  // takes message over
double tvr_domex_code_of(const tvr_str* name);
double tvr_domex_code(const tvr_domex* ex);
uint8_t tvr_domex_has_cause(const tvr_domex* ex);

// Switches traced mode on unless error objects are alive (then nothing
// changes). Returns the flag as it stands afterwards.
int32_t tvr_error_set_traced(void);
// Error objects made by this module and not yet freed.
uint64_t tvr_error_live_count(void);
void tvr_domex_install_cause_drop(tvr_domex_cause_drop_fn hook);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(ClassDescriptor) == 24, "ClassDescriptor layout");
static_assert(offsetof(ClassDescriptor, last_id) == 8, "ClassDescriptor layout");
static_assert(offsetof(ClassDescriptor, release) == 16, "ClassDescriptor layout");
static_assert(sizeof(tvr_error) == 40, "tvr_error layout");
static_assert(offsetof(tvr_error, cls) == 8, "tvr_error layout");
static_assert(offsetof(tvr_error, name) == 16, "tvr_error layout");
static_assert(offsetof(tvr_error, message) == 24, "tvr_error layout");
static_assert(offsetof(tvr_error, code) == 32, "tvr_error layout");
static_assert(sizeof(tvr_domex) == 64, "tvr_domex layout");
static_assert(offsetof(tvr_domex, legacy_code) == 40, "tvr_domex layout");
static_assert(offsetof(tvr_domex, has_cause) == 48, "tvr_domex layout");
static_assert(offsetof(tvr_domex, cause) == 56, "tvr_domex layout");
#else
_Static_assert(sizeof(tvr_error) == 40, "tvr_error layout");
_Static_assert(sizeof(tvr_domex) == 64, "tvr_domex layout");
#endif
