// Bytes to text: the lossy UTF-8 decoder behind TextDecoder, the byte
// buffer's conversion to a string in one of the seven canonical encodings
// ("utf8", "hex", "base64", "base64url", "latin1", "ascii", "utf16le"), the
// table that turns user-given encoding names into canonical ones, and an
// incremental decoder that never splits a character across chunks.
//
// Every string returned is new (count 1), an empty one included. Invalid
// input bytes become U+FFFD and are never an error; the only catchable
// failure is an unknown encoding name (TypeError "ERR_UNKNOWN_ENCODING").
// A null byte pointer with a non-zero length and allocation failure trap.
//
// The incremental decoder's state is a plain number holding an unsigned
// 32-bit integer: bits 0-7 the count of pending bytes (0 to 3), bits 8-15,
// 16-23 and 24-31 the first, second and third pending byte. The first state
// of a stream is 0.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tvr_bytes.h"
#include "tvr_str.h"

#ifdef __cplusplus
extern "C" {
#endif

// One row of the encoding-name table: an accepted name and its canonical one.
typedef struct tvr_enc_alias {
  const char* accepted;
  const char* canonical;
} tvr_enc_alias;

enum { TVR_ENC_ALIASES = 12 };
extern const tvr_enc_alias tvr_bytes_normalize_encoding_map[TVR_ENC_ALIASES];

// Lossy UTF-8 (each maximal invalid subsequence becomes one U+FFFD; a
// byte-order mark is kept). Two names, one operation.
tvr_str* tvr_bytes_decode_utf8(const uint8_t* bytes, uint64_t len);
tvr_str* tvr_str_from_utf8_lossy(const uint8_t* bytes, uint64_t len);

// TextDecoder.decode: lossy UTF-8 with a leading EF BB BF dropped.
tvr_str* tvr_text_decode(const tvr_bytes* buf);

// UTF-16LE units (an odd last byte ignored); unpaired surrogates give U+FFFD.
tvr_str* tvr_bytes_decode_utf16le(const uint8_t* bytes, uint64_t len);

// RFC 4648 base64: url 0 the standard alphabet with "=" padding, url 1 the
// URL alphabet without padding.
tvr_str* tvr_bytes_encode_b64(const uint8_t* bytes, uint64_t len, int32_t url);

// The buffer's bytes as text in a canonical encoding; any name that is not
// one of the other six decodes as UTF-8.
tvr_str* tvr_bytes_to_str(const tvr_bytes* buf, const tvr_str* enc);
// The same over [start, end): each bound not above 0 (NaN too) counts as 0,
// others are truncated and capped at the length; end below start is empty.
tvr_str* tvr_bytes_to_str_range(const tvr_bytes* buf, const tvr_str* enc, double start,
                                double end);

// A new string holding the canonical name of a user-given name (ASCII A-Z
// folded), or null with a TypeError pending.
tvr_str* tvr_bytes_normalize_encoding(const tvr_str* name);
// Conversions under a user-given name; null with the TypeError pending when
// the name is unknown. Empty inputs give an empty string without looking at
// the name.
tvr_str* tvr_bytes_to_str_checked(const tvr_bytes* buf, const tvr_str* name);
tvr_str* tvr_bytes_to_str_checked_range(const tvr_bytes* buf, const tvr_str* name,
                                        double start, double end);

// 1 when the string's bytes equal the NUL-terminated text exactly, else 0.
int32_t tvr_enc_is(const tvr_str* s, const char* text);

// Incremental decoding. For each chunk call write (the text) and next (the
// state for the next chunk) with the same arguments, then end with the last
// state.
tvr_str* tvr_strdec_write(const tvr_str* enc, const tvr_bytes* chunk, double state);
double tvr_strdec_next(const tvr_str* enc, const tvr_bytes* chunk, double state);
tvr_str* tvr_strdec_end(const tvr_str* enc, double state);
// The common step: stores the new state in *out_state and returns the text,
// or null when want_text is 0.
tvr_str* tvr_strdec_step(const tvr_str* enc, const tvr_bytes* chunk, int32_t want_text,
                         double* out_state, double state);
tvr_str* tvr_strdec_b64(const tvr_bytes* chunk, int32_t url, int32_t want_text,
                        double* out_state, double state);
// A scratch block (free it with tvr_mem_free) holding the pending bytes of
// the state followed by the chunk; its length goes to *out_len.
uint8_t* tvr_strdec_combined(const tvr_bytes* chunk, uint64_t* out_len, double state);
// Count (0 to 3) of trailing bytes that form an unfinished UTF-8 character.
uint64_t tvr_strdec_tail(const uint8_t* bytes, uint64_t len);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(tvr_enc_alias) == 16, "tvr_enc_alias layout");
#else
_Static_assert(sizeof(tvr_enc_alias) == 16, "tvr_enc_alias layout");
#endif
