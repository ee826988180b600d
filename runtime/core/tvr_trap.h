// Fatal traps, the panic sink, the host-callback table and the reset registry.
//
// A trap formats a record (0x01, message, 0x1F, code, 0x1F, entry name), hands
// it to the installed panic sink and aborts the process. Nothing returns.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TVR_NORETURN __attribute__((noreturn))

// context, record bytes (not NUL-terminated), record length, trap site (the
// return address of the call into the trap routine).
typedef void (*tvr_panic_sink_fn)(void* ctx, const uint8_t* record, uint64_t len, uint64_t site);

typedef void (*tvr_library_cb_fn)(void);
typedef void (*tvr_reset_fn)(void);

// One row of the overlay table: replaces the message of a code and/or adds an
// extra field to its record. The table is empty in this product.
typedef struct tvr_trap_overlay {
  const char* code;
  const char* message;  // null: keep the trapped message
  const char* extra;    // null: no extra field
} tvr_trap_overlay;

enum { TVR_TRAP_RECORD_MAX = 2048, TVR_TRAP_FMT_MAX = 512, TVR_LIBRARY_CB_SLOTS = 32,
       TVR_LIBRARY_RESETS_MAX = 32 };

// Process-wide state, zero at load.
extern tvr_panic_sink_fn tvr_library_sink;
extern void* tvr_library_sink_ctx;
extern tvr_library_cb_fn tvr_library_cb_fns[TVR_LIBRARY_CB_SLOTS];
extern void* tvr_library_cb_ctxs[TVR_LIBRARY_CB_SLOTS];
extern uint64_t tvr_library_callback_depth;
extern const char* tvr_library_entry_symbol;
extern uint8_t tvr_library_poisoned;
extern tvr_reset_fn tvr_library_resets[TVR_LIBRARY_RESETS_MAX];
extern uint32_t tvr_library_nresets;
extern const tvr_trap_overlay* tvr_library_trap_overlays;
extern uint64_t tvr_library_trap_overlays_len;

void tvr_library_set_sink(tvr_panic_sink_fn sink, void* ctx);

TVR_NORETURN void tvr_trap(const char* message);
TVR_NORETURN void tvr_trap_len(const char* message, uint64_t len);
TVR_NORETURN void tvr_trap_fmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The code ("TV4013".."TV4019", "TV4025", "TV4026") a message would get.
const char* tvr_library_trap_kinds(const char* message, uint64_t len);

// Shared delivery of the three trap functions above.
TVR_NORETURN void tvr_library_trap_deliver(const char* message, uint64_t len, uint64_t site);

void tvr_library_callback_entry_guard(const char* name);
void tvr_library_cb_set(uint32_t slot, tvr_library_cb_fn fn, void* ctx);
void* tvr_library_cb_ctx(uint32_t slot);
tvr_library_cb_fn tvr_library_cb_require(uint32_t slot, const char* message);
void tvr_library_callback_begin(void);
void tvr_library_callback_end(void);
void tvr_library_register_reset(tvr_reset_fn fn);

#ifdef __cplusplus
}
#endif
