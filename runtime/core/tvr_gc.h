// The generational cycle collector (trial deletion). Every collector-managed
// value (closures, boxes, tagged unions, cycle-collected arrays, error objects
// in traced mode) has a 32-byte collectable header immediately in front of it:
// the value's pointer points just behind the header.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tvr_trap.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*tvr_cyc_visit_fn)(void* child, void* ctx);
// Calls visit(child, ctx) once for each collector-managed child reference.
typedef void (*tvr_cyc_trace_fn)(void* value, tvr_cyc_visit_fn visit, void* ctx);
// Releases what the value holds outside the collector's reach and frees the
// value with its header, without looking at its count.
typedef void (*tvr_cyc_free_fn)(void* value);

typedef enum tvr_cyc_colour {
  TVR_CYC_BLACK = 0,
  TVR_CYC_PURPLE = 1,
  TVR_CYC_GREY = 2,
  TVR_CYC_WHITE = 3,
  TVR_CYC_COLLECTED = 4,
} tvr_cyc_colour;

typedef struct tvr_cyc_header {
  tvr_cyc_trace_fn trace;
  tvr_cyc_free_fn free;
  uint32_t colour;      // tvr_cyc_colour
  uint16_t buffered;    // 1 while in a root buffer
  uint16_t generation;  // 0 nursery, 1 mature
  int64_t index;        // position in its generation's root buffer while buffered
} tvr_cyc_header;

// The header of a collector-managed value.
static inline tvr_cyc_header* tvr_cyc_hdr(void* value) {
  return (tvr_cyc_header*)((char*)value - sizeof(tvr_cyc_header));
}

// Retain of a collector-managed value: count + 1 unless immortal, colour black.
// Every collector-managed value starts with its signed 64-bit count.
static inline void tvr_cyc_retain(void* value) {
  if (value == NULL) return;
  int64_t* rc = (int64_t*)value;
  if (*rc == -1) return;
  *rc += 1;
  tvr_cyc_hdr(value)->colour = TVR_CYC_BLACK;
}

extern uint64_t tvr_cyc_live;

void* tvr_cyc_alloc(size_t payload, tvr_cyc_trace_fn trace, tvr_cyc_free_fn free_fn);
void tvr_cyc_free(void* value);
void tvr_cyc_on_release(void* value);
void tvr_cyc_on_dead(void* value);
uint64_t tvr_cyc_pass(int full);
void tvr_cyc_collect_scheduled(void);
void tvr_collect_cycles(void);

// Collector state, process-wide (zero at load). Exposed so the library reset
// and tests can look at it; only the collector writes it.
typedef struct tvr_cyc_vec {
  void** items;  // grows from 64 entries, doubling; reused across passes
  uint64_t len;
  uint64_t cap;
} tvr_cyc_vec;

extern tvr_cyc_vec tvr_roots[2];             // root buffers: [0] nursery, [1] mature
extern uint64_t tvr_cyc_nbuffered;           // buffered roots in both generations
extern uint64_t tvr_cyc_trigger;             // a pass runs when nbuffered reaches it
extern uint8_t tvr_collecting;               // set while a pass runs
extern uint64_t tvr_cyc_live_after_full;     // tvr_cyc_live after the last full pass
extern uint64_t tvr_cyc_scheduled_mature_age;
extern uint16_t tvr_gen_limit;               // 0 in a minor pass, 1 in a full pass
extern tvr_cyc_vec tvr_cands, tvr_white, tvr_promote, tvr_xgen;
extern uint64_t tvr_xg_freed;

// The number of new roots between passes: TVR_CYCLE_THRESHOLD read once per
// process (decimal, as strtol in the C locale); 256 when absent or below 1.
uint64_t tvr_cyc_threshold(void);
// The threshold a given variable text gives (null: absent).
uint64_t tvr_cyc_parse_threshold(const char* text);
// Test hook: the next tvr_cyc_threshold() reads the environment again.
void tvr_cyc_threshold_forget(void);

// The pass choice: 1 for a full pass, 0 for a minor one, given the live count,
// the live count after the last full pass and the mature buffer's length.
int tvr_cyc_choose_full(uint64_t live, uint64_t live_after_full, uint64_t mature_roots);

// The visitors of a pass. Trace functions call them once per child; the
// traversal runs on an explicit work stack, never recursing on the machine
// stack, in the same order a depth-first recursion would.
void tvr_mg_visit(void* child, void* ctx);
void tvr_scan_visit(void* child, void* ctx);
void tvr_sb_visit(void* child, void* ctx);
void tvr_cw_visit(void* child, void* ctx);
void tvr_xg_pin_visit(void* child, void* ctx);
void tvr_xg_child_visit(void* child, void* ctx);

#ifdef __cplusplus
}
#endif
