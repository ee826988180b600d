// The pending-exception cell. A script throw is not a machine exception: it
// stores the thrown value in the current cell and returns normally; compiled
// code asks tvr_exc_pending() after every call that can throw and unwinds by
// ordinary returns to the nearest handler or to the end of the entry point,
// where tvr_library_check_exc() turns an uncaught exception into trap TV4013.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tvr_gc.h"
#include "tvr_str.h"
#include "tvr_trap.h"

#ifdef __cplusplus
extern "C" {
#endif

// What the cell holds.
typedef uint32_t tvr_exc_kind;
enum {
  TVR_EXC_NONE = 0,  // nothing pending
  TVR_EXC_NUM = 1,   // a number
  TVR_EXC_BOOL = 2,  // a boolean
  TVR_EXC_STR = 3,   // a tvr_str
  TVR_EXC_REF = 4,   // another reference, with its retain/release/trace
  TVR_EXC_OBJ = 5,   // a class instance or an error object, with retain/release/trace
  TVR_EXC_VOID = 6,  // an exception without a value (only take/rethrow carry it)
};

// The uniform adapter shape that containers store: retain returns the value,
// release returns what the type's adapter returns (callers ignore it).
typedef void* (*tvr_exc_retain_fn)(void* value);
typedef void* (*tvr_exc_release_fn)(void* value);

typedef struct ExceptionCell {
  tvr_exc_kind kind;
  double number;              // kind 1
  uint8_t boolean;            // kind 2 (0 or 1)
  void* value;                // kinds 3, 4, 5; the cell owns one reference
  tvr_exc_retain_fn retain;   // kinds 4, 5
  tvr_exc_release_fn release; // kinds 4, 5
  tvr_cyc_trace_fn trace;     // kinds 4, 5; null when not collector-managed
} ExceptionCell;

// The heap record a catch clause makes: a count (1 when made, never immortal)
// and the cell's fields, holding the reference the cell held.
typedef struct CaughtException {
  int64_t rc;
  ExceptionCell exc;
} CaughtException;

// The static main cell (all zero at load) and the current cell (starts at it).
extern ExceptionCell tvr_main_exc;
extern ExceptionCell* tvr_cur;

// Exit-code hint for a program's top level (0 at load).
extern int32_t tvr_exit_code_hint;

// Makes `cell` current (null: the main cell) and returns the previous one.
ExceptionCell* tvr_exc_swap_cell(ExceptionCell* cell);
ExceptionCell* tvr_exc_current_cell(void);

// 1 when something is pending in the current cell, else 0.
int32_t tvr_exc_pending(void);

// Drop the pending exception, releasing its value. Same operation, two names.
void tvr_exc_clear(void);
void tvr_exc_reset(void);

// Each throw replaces whatever is pending (releasing it) and returns normally.
void tvr_throw_f64(double value);
void tvr_throw_bool(int32_t value);
void tvr_throw_str(tvr_str* value);  // takes the reference over
void tvr_throw_ref(void* value, tvr_exc_retain_fn retain, tvr_exc_release_fn release,
                   tvr_cyc_trace_fn trace);  // takes the reference over
void tvr_throw_obj(void* value, tvr_exc_retain_fn retain, tvr_exc_release_fn release,
                   tvr_cyc_trace_fn trace);  // takes the reference over

// Catching: moves the pending exception into a new record (kind 0 when
// nothing was pending) and empties the cell. Traps on allocation failure.
CaughtException* tvr_exc_take(void);
CaughtException* tvr_caught_retain(CaughtException* rec);  // null ignored
void tvr_caught_release(CaughtException* rec);             // null ignored
// Makes the record's exception pending again; the record keeps its reference.
void tvr_rethrow(CaughtException* rec);

// Typed catches: 1 when the record holds an object (kind 5) whose class id is
// within [first, last].
int32_t tvr_caught_instanceof(const CaughtException* rec, uint64_t first, uint64_t last);
// The record's value retained when tvr_caught_instanceof holds; otherwise
// throws a TypeError "caught value is not an instance of <name> (checked cast)"
// and returns null.
void* tvr_caught_check_obj(CaughtException* rec, uint64_t first, uint64_t last,
                           const char* class_name);
// A new (or retained) string describing the caught value.
tvr_str* tvr_caught_to_string(const CaughtException* rec);

// The last step of every entry point: an exception still pending becomes a
// fatal trap ("Uncaught ...", TV4013). Returns only when nothing is pending.
void tvr_library_check_exc(void);

// For a program's top level: exit-code hint 1, "Uncaught <text>\n" on
// standard error, cell cleared.
void tvr_exc_print_uncaught(void);

void tvr_exit_code_note(int32_t code);
int32_t tvr_exit_code_hint_get(void);
void tvr_note_abandoned_fibers(void);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(ExceptionCell) == 56, "ExceptionCell layout");
static_assert(offsetof(ExceptionCell, kind) == 0, "ExceptionCell layout");
static_assert(offsetof(ExceptionCell, number) == 8, "ExceptionCell layout");
static_assert(offsetof(ExceptionCell, boolean) == 16, "ExceptionCell layout");
static_assert(offsetof(ExceptionCell, value) == 24, "ExceptionCell layout");
static_assert(offsetof(ExceptionCell, retain) == 32, "ExceptionCell layout");
static_assert(offsetof(ExceptionCell, release) == 40, "ExceptionCell layout");
static_assert(offsetof(ExceptionCell, trace) == 48, "ExceptionCell layout");
static_assert(sizeof(CaughtException) == 64, "CaughtException layout");
static_assert(offsetof(CaughtException, exc) == 8, "CaughtException layout");
#else
_Static_assert(sizeof(ExceptionCell) == 56, "ExceptionCell layout");
_Static_assert(sizeof(CaughtException) == 64, "CaughtException layout");
#endif
