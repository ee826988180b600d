// The library boundary: entry guard, out-arena, host values in, and the
// library-wide reset and collection.
#include "tvr_lib.h"

#include <cstdlib>
#include <cstring>

#include "tvr_alloc.h"
#include "tvr_bytes.h"
#include "tvr_exc.h"
#include "tvr_gc.h"

extern "C" {

tvr_library_arena_entry* tvr_library_arena = nullptr;
uint64_t tvr_library_arena_n = 0;
uint64_t tvr_library_arena_cap = 0;

}  // extern "C"

namespace {

// Set by the process module when it is linked in; until then the session has
// nothing to drop.
tvr_reset_fn g_session_cleanup = nullptr;

void arena_push(void* object, uint8_t kind) {
  if (tvr_library_arena_n == tvr_library_arena_cap) {
    const uint64_t cap =
        tvr_library_arena_cap == 0 ? uint64_t{TVR_LIBRARY_ARENA_FIRST_CAP} : tvr_library_arena_cap * 2;
    void* grown = tvr_mem_realloc(tvr_library_arena, cap * sizeof(tvr_library_arena_entry));
    if (grown == nullptr) tvr_oom();
    tvr_library_arena = static_cast<tvr_library_arena_entry*>(grown);
    tvr_library_arena_cap = cap;
  }
  tvr_library_arena[tvr_library_arena_n].object = object;
  tvr_library_arena[tvr_library_arena_n].kind = kind;
  ++tvr_library_arena_n;
}

}  // namespace

extern "C" {

__attribute__((noinline)) void tvr_library_callback_reentry(const char* name) {
  tvr_library_entry_symbol = name;
  tvr_library_callback_depth = 0;
  tvr_trap_fmt("tolvc: library entry '%s' invoked from a host callback\n",
               name != nullptr ? name : "");
}

void tvr_library_entry(uint32_t flag, const char* name) {
  tvr_library_entry_symbol = name;
  if (tvr_library_callback_depth != 0) tvr_library_callback_reentry(name);
  // A trap has already been reported: no second record, no more work.
  if (tvr_library_poisoned == 1) std::abort();
  if (flag != 0 && tvr_library_arena_n != 0) tvr_library_arena_reset();
}

void tvr_library_str_out(tvr_str* s, const char** out_data, uint64_t* out_len) {
  arena_push(s, TVR_LIBRARY_ARENA_STR);
  *out_data = s->data;
  *out_len = s->len;
}

void tvr_library_bytes_out(tvr_bytes* a, uint8_t** out_data, uint64_t* out_len) {
  arena_push(a, TVR_LIBRARY_ARENA_BYTES);
  *out_data = static_cast<uint8_t*>(a->data);
  *out_len = a->len;
}

void tvr_library_f32_out(tvr_bytes* a, float** out_data, uint64_t* out_len) {
  arena_push(a, TVR_LIBRARY_ARENA_BYTES);
  *out_data = static_cast<float*>(a->data);
  *out_len = a->len;
}

void tvr_library_arena_reset(void) {
  // Count first: a release never hands anything out, but the arena must not
  // look full of dangling entries if one of them traps.
  const uint64_t n = tvr_library_arena_n;
  tvr_library_arena_n = 0;
  for (uint64_t i = 0; i < n; ++i) {
    tvr_library_arena_entry& e = tvr_library_arena[i];
    if (e.kind == TVR_LIBRARY_ARENA_STR) {
      tvr_str_release(static_cast<tvr_str*>(e.object));
    } else {
      tvr_bytes_release(static_cast<tvr_bytes*>(e.object));
    }
    e.object = nullptr;
  }
}

tvr_str* tvr_library_str_in(const char* bytes, uint64_t len) {
  if (len == 0) return tvr_str_new("", 0);
  return tvr_str_new(bytes, len);
}

tvr_bytes* tvr_library_bytes_in(const uint8_t* bytes, uint64_t len, const char* trap_message) {
  // Same contract as tvr_bytes_from_data: a null span must be empty.
  if (bytes == nullptr && len != 0) {
    tvr_trap("tolvc: native callback passed a NULL span with nonzero length\n");
  }
  tvr_bytes* a = tvr_bytes_new(TVR_BYTES_U8, static_cast<double>(len));
  if (a == nullptr) {
    tvr_exc_clear();
    tvr_trap(trap_message);
  }
  if (len != 0) std::memcpy(a->data, bytes, len);
  return a;
}

double tvr_library_i64_in(int64_t value, const char* trap_message) {
  constexpr int64_t kMax = 9007199254740991;
  if (value < -kMax || value > kMax) tvr_trap(trap_message);
  return static_cast<double>(value);
}

double tvr_library_u64_in(uint64_t value, const char* trap_message) {
  if (value >= 9007199254740992ull) tvr_trap(trap_message);
  return static_cast<double>(value);
}

void tvr_library_reset(void) {
  tvr_exc_clear();
  tvr_library_arena_reset();
  // Registered functions stay registered; each reset runs them all, in order.
  for (uint32_t i = 0; i < tvr_library_nresets; ++i) {
    if (tvr_library_resets[i] != nullptr) tvr_library_resets[i]();
  }
  tvr_lib_session_cleanup();
  tvr_collect_cycles();
}

void tvr_library_collect(void) {
  tvr_library_arena_reset();
  tvr_collect_cycles();
}

void tvr_lib_session_cleanup(void) {
  if (g_session_cleanup != nullptr) g_session_cleanup();
}

void tvr_lib_set_session_cleanup(tvr_reset_fn fn) { g_session_cleanup = fn; }

}  // extern "C"
