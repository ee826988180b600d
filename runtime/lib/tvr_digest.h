// The crypto module: random UUIDs and random byte strings from the system's
// cryptographic random source, SHA-256 / SHA-1 / MD5 digests of strings and
// typed arrays in lower-case hexadecimal or padded Base64, and HMAC over any
// of the three. The compression functions are our own (FIPS 180-4 for the
// SHA family, RFC 1321 for MD5); no outside cryptographic library is called.
//
// The raw entry points work on bytes in memory with the algorithm named by a
// NUL-terminated text ("sha256", "sha1", "md5"), so that other modules can
// use them without run-time strings; they report an unknown name with the
// result 0 and raise nothing.
//
// Every string returned is new (count 1). Out of memory traps
// "tolvc: out of memory\n", except the HMAC's own message buffer, whose
// failure makes tvr_crypto_hmac_raw return 0.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tvr_bytes.h"
#include "tvr_str.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  TVR_SHA256_LEN = 32,
  TVR_SHA1_LEN = 20,
  TVR_MD5_LEN = 16,
  TVR_DIGEST_MAX = 32,  // the smallest output buffer any digest call accepts
  TVR_DIGEST_BLOCK = 64,
};

// A version 4 UUID: 36 characters, lower-case hexadecimal in groups of
// 8-4-4-4-12.
tvr_str* tvr_crypto_random_uuid(void);

// `size` random bytes (truncated; 0 to 2147483647, else RangeError
// "ERR_OUT_OF_RANGE" and null), in hexadecimal when the encoding is exactly
// "hex", otherwise in padded Base64.
tvr_str* tvr_crypto_random_string(const tvr_str* encoding, double size);

// Digest of a string's bytes or of a typed array's bytes (element count x
// element size). The algorithm "sha1" gives SHA-1 and "md5" gives MD5; every
// other name, the empty one included, gives SHA-256 (this path never refuses a
// name). Hexadecimal when the encoding is exactly "hex", otherwise padded
// Base64.
tvr_str* tvr_crypto_hash_digest_str(const tvr_str* algorithm, const tvr_str* data,
                                    const tvr_str* encoding);
tvr_str* tvr_crypto_hash_digest_bytes(const tvr_str* algorithm, const tvr_bytes* data,
                                      const tvr_str* encoding);
// The shared body of the two above.
tvr_str* tvr_hash_digest_raw(const tvr_str* algorithm, const uint8_t* bytes, uint64_t len,
                             const tvr_str* encoding);

// Writes the digest of len bytes into out (TVR_DIGEST_MAX bytes of room) and
// returns its length: 32 for "sha256", 20 for "sha1", 16 for "md5", 0 (and
// nothing written) for any other name.
uint64_t tvr_crypto_digest_raw(const char* algorithm, const uint8_t* bytes, uint64_t len,
                               uint8_t* out);

// RFC 2104 HMAC with a 64-byte block for all three digests. Returns the
// digest length written to out (TVR_DIGEST_MAX bytes of room), or 0 for an
// unknown algorithm or when the message buffer cannot be had.
uint64_t tvr_crypto_hmac_raw(const char* algorithm, const uint8_t* key, uint64_t key_len,
                             const uint8_t* msg, uint64_t msg_len, uint8_t* out);

// One-shot digests over bytes in place.
void tvr_sha256_digest(const uint8_t* bytes, uint64_t len, uint8_t* out);
void tvr_sha1_digest(const uint8_t* bytes, uint64_t len, uint8_t* out);
void tvr_md5_digest(const uint8_t* bytes, uint64_t len, uint8_t* out);

// The standard compression of one 64-byte block into a chaining state of
// 8 (SHA-256), 5 (SHA-1) or 4 (MD5) words.
void tvr_sha256_block(uint32_t* state, const uint8_t* block);
void tvr_sha1_block(uint32_t* state, const uint8_t* block);
void tvr_md5_block(uint32_t* state, const uint8_t* block);

#ifdef __cplusplus
}  // extern "C"
#endif
