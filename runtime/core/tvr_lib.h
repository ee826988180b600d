// The library boundary: the entry guard every exported entry point runs
// first, the out-arena that keeps handed-out values alive until the next
// releasing entry, conversions of host values, and the library-wide reset and
// collection.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tvr_str.h"
#include "tvr_trap.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tvr_bytes tvr_bytes;

enum { TVR_LIBRARY_ARENA_BYTES = 0, TVR_LIBRARY_ARENA_STR = 1, TVR_LIBRARY_ARENA_FIRST_CAP = 16 };

// One handed-out value: the arena owns one reference to it.
typedef struct tvr_library_arena_entry {
  void* object;   // tvr_str* (kind 1) or tvr_bytes* (kind 0)
  uint8_t kind;
} tvr_library_arena_entry;

#ifdef __cplusplus
static_assert(sizeof(tvr_library_arena_entry) == 16, "arena entry layout");
static_assert(offsetof(tvr_library_arena_entry, object) == 0, "arena entry layout");
static_assert(offsetof(tvr_library_arena_entry, kind) == 8, "arena entry layout");
#else
_Static_assert(sizeof(tvr_library_arena_entry) == 16, "arena entry layout");
#endif

// Process-wide state, zero at load.
extern tvr_library_arena_entry* tvr_library_arena;
extern uint64_t tvr_library_arena_n;
extern uint64_t tvr_library_arena_cap;

// First step of every entry point. A non-zero flag releases the values the
// previous entries handed out. Traps (TV4026) when a host callback is running;
// aborts at once when the library is poisoned.
void tvr_library_entry(uint32_t flag, const char* name);

// Records the name, clears the callback depth and traps with TV4026.
TVR_NORETURN void tvr_library_callback_reentry(const char* name);

// Hand-outs: the value is taken over by the arena; its data pointer and length
// (bytes for a string, elements for a typed array) go to the out-parameters.
void tvr_library_str_out(tvr_str* s, const char** out_data, uint64_t* out_len);
void tvr_library_bytes_out(tvr_bytes* a, uint8_t** out_data, uint64_t* out_len);
void tvr_library_f32_out(tvr_bytes* a, float** out_data, uint64_t* out_len);
void tvr_library_arena_reset(void);

// Host values in. Out-of-range values trap with the caller's message.
tvr_str* tvr_library_str_in(const char* bytes, uint64_t len);
tvr_bytes* tvr_library_bytes_in(const uint8_t* bytes, uint64_t len, const char* trap_message);
double tvr_library_i64_in(int64_t value, const char* trap_message);
double tvr_library_u64_in(uint64_t value, const char* trap_message);

// Pending exception cleared, out-arena released, reset registry run, session
// values of the process module dropped, cycles collected.
void tvr_library_reset(void);
// Out-arena released, then full cycle collection.
void tvr_library_collect(void);

// Releases the process module's lazily built values. The process module
// installs its routine with tvr_lib_set_session_cleanup; until it does, this
// does nothing.
void tvr_lib_session_cleanup(void);
void tvr_lib_set_session_cleanup(tvr_reset_fn fn);

#ifdef __cplusplus
}
#endif
