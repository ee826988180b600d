// Reference-counted UTF-8 strings: one block holding the header, the bytes and
// a closing NUL. Every heap value of the run-time starts with the same signed
// 64-bit count; -1 marks an immortal value that is never counted or freed.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tvr_trap.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TVR_IMMORTAL ((int64_t)-1)

typedef struct tvr_str {
  int64_t rc;
  uint64_t len;   // UTF-8 bytes in use
  uint64_t cap;   // bytes the block can hold, not counting the closing NUL
  char data[];    // cap + 1 bytes; data[len] is NUL once handed out
} tvr_str;

// Header bytes plus the closing NUL: a string block is cap + 25 bytes.
#define TVR_STR_OVERHEAD ((uint64_t)25)

// The one reusable freed block (capacity 512 or more), or null.
extern tvr_str* tvr_str_spare;

// Immortal literals (count -1, length = capacity, NUL-terminated), laid out
// exactly as tvr_str with room for up to seven bytes of text. They live in
// read-only data; hand them out through TVR_LIT, never write them.
typedef struct tvr_str_lit {
  int64_t rc;
  uint64_t len;
  uint64_t cap;
  char data[8];
} tvr_str_lit;

extern const tvr_str_lit tvr_ascii1[128];  // one-character strings, code 0 included
extern const tvr_str_lit tvr_lit_fffd;     // U+FFFD (EF BF BD)
extern const tvr_str_lit tvr_lit_true;
extern const tvr_str_lit tvr_lit_false;
extern const tvr_str_lit tvr_lit_empty;

#define TVR_LIT(image) ((tvr_str*)&(image))

// Adds 1 unless the value is immortal; returns its argument. Null is allowed.
static inline tvr_str* tvr_str_retain(tvr_str* s) {
  if (s != NULL && s->rc != TVR_IMMORTAL) s->rc++;
  return s;
}

tvr_str* tvr_str_new(const char* bytes, uint64_t len);
tvr_str* tvr_str_alloc_raw(uint64_t len, uint64_t cap);
tvr_str* tvr_str_regrow(tvr_str* s, uint64_t new_cap);
void tvr_str_release(tvr_str* s);
tvr_str* tvr_str_concat(tvr_str* left, tvr_str* right);
int tvr_str_eq(const tvr_str* a, const tvr_str* b);
int tvr_str_cmp(const tvr_str* a, const tvr_str* b);
int tvr_str_cmp_u16(const tvr_str* a, const tvr_str* b);

// Retain/release adapters of the uniform shape containers store.
void* tvr_str_retain_v(void* s);
void* tvr_str_release_v(void* s);

// "tolvc: out of memory\n"; never returns. The array, map and error code call
// the same routine under their own names.
TVR_NORETURN void tvr_oom(void);
TVR_NORETURN void tvr_arr_oom(void);
TVR_NORETURN void tvr_map_oom(void);
TVR_NORETURN void tvr_error_oom(void);

#ifdef __cplusplus
}
#endif
