// The UTF-16 index cache. Script code counts string lengths and indexes in
// UTF-16 units while a tvr_str stores UTF-8; this cache remembers, for a few
// recently used strings, how far each has been scanned, its UTF-16 length once
// known, the last position looked up (the cursor) and, for strings of 64 KiB
// or more, a checkpoint every 4096 bytes, so a lookup walks from the nearest
// known position instead of from the start.
//
// Four short strings (below 65536 bytes) and four long ones are remembered,
// each table replacing its entries round-robin. Keys are not retained: every
// code that frees or moves a string block calls tvr_sidx_purge first.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tvr_str.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  TVR_SIDX_SLOTS = 4,
  TVR_SIDX_CHUNK = 4096,          // bytes scanned per step; checkpoint spacing
  TVR_SIDX_SPARSE_MIN = 65536,    // strings this long get checkpoints
  TVR_SIDX_POINTS_INITIAL = 16,
};

// A known position: UTF-16 index and byte offset of the same point.
typedef struct tvr_sidx_point {
  uint64_t u16;
  uint64_t byte;
} tvr_sidx_point;

typedef struct tvr_sidx_entry {
  tvr_str* key;              // not retained; null for a free entry
  int64_t u16_len;           // -1 while not known
  uint64_t cursor_u16;       // UTF-16 index of the last lookup
  uint64_t cursor_byte;      // byte offset of the last lookup
  tvr_sidx_point* points;    // ascending in both members
  uint64_t npoints;
  uint64_t points_cap;       // 16 when first allocated, then doubling
  uint64_t scanned_units;    // UTF-16 units in the scanned prefix
  uint64_t scanned_bytes;    // a sequence boundary or the string's length
  uint8_t failed;            // a checkpoint allocation failed: add no more
  uint8_t complete;          // checkpoints cover every scan chunk from 0
} tvr_sidx_entry;

// Process-wide tables; a free entry is all zero.
extern tvr_sidx_entry tvr_sidx_cursor_tab[TVR_SIDX_SLOTS];  // strings < 64 KiB
extern tvr_sidx_entry tvr_sidx_sparse_tab[TVR_SIDX_SLOTS];  // strings >= 64 KiB
extern uint32_t tvr_sidx_cursor_clock;
extern uint32_t tvr_sidx_sparse_clock;
extern uint8_t tvr_sidx_cleanup_registered;

// The string's entry, claiming one when it has none.
tvr_sidx_entry* tvr_sidx(tvr_str* s);

// UTF-16 index of a byte offset; moves the cursor there.
uint64_t tvr_byte_to_u16_c(tvr_str* s, tvr_sidx_entry* e, uint64_t byte_off);

// Byte offset of a UTF-16 index; *in_pair is set to 1 when the index is the
// second unit of a surrogate pair (the offset is then that of its 4-byte
// sequence), else 0. Moves the cursor there.
uint64_t tvr_u16_to_byte_c(tvr_str* s, tvr_sidx_entry* e, uint64_t u16, uint8_t* in_pair);

// Scans the next chunk of the string.
void tvr_sidx_extend_one(tvr_str* s, tvr_sidx_entry* e);

// Completes an entry whose scan has reached the string's end (does nothing
// otherwise): stores the UTF-16 length and settles the checkpoints.
void tvr_sidx_finish(tvr_str* s, tvr_sidx_entry* e);

// Starts the checkpoint list of a long string.
void tvr_sidx_prepare_points(tvr_str* s, tvr_sidx_entry* e);

// Forgets every entry keyed by the string. Call before freeing or moving its
// block (or making it the spare).
void tvr_sidx_purge(const tvr_str* s);

// Empties both tables and sets both clocks to 0; registered in the reset
// registry by the first checkpoint allocation.
void tvr_sidx_reset_all(void);

// The string grew in place from old_len bytes: its UTF-16 length is no longer
// known and its scan may not reach past old_len. Scanned prefix, checkpoints
// and cursor stay valid because the old text is unchanged.
void tvr_sidx_note_append(const tvr_str* s, uint64_t old_len);

// The string's UTF-16 length, scanning it to the end as needed.
uint64_t tvr_sidx_u16_length(tvr_str* s);

#ifdef __cplusplus
}
#endif
