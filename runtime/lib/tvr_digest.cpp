/*
 * Produces digests, HMACs, UUIDs and encoded random strings from plain byte ranges. Both digest
 * routes, by C text and by run-time string, end in a one-shot digest that seeds the chaining words
 * and hands them to digest_frame, which drives the matching block function and serialises the
 * result. The HMAC builds on the raw route by calling it twice, or three times for a long key.
 * Random output starts in random_fill and is turned into text here. Calls share nothing but
 * constant tables: working state lives on the stack or in a buffer freed before return.
 */
#include "tvr_digest.h"

#include <errno.h>
#include <sys/random.h>

#include <cstdio>
#include <cstring>

#include "tvr_alloc.h"
#include "tvr_error.h"
#include "tvr_exc.h"
#include "tvr_num.h"
#include "tvr_trap.h"

namespace {

// The digits are lower case and are also read directly by the UUID code, so a change here alters
// every hexadecimal result.
constexpr char kHex[] = "0123456789abcdef";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// n must stay between 1 and 31, because a shift by 32 is undefined for a 32-bit value. The callers
// pass constants from 1 to 30.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Reads byte by byte, so the pointer needs no alignment and the host's byte order does not matter:
// 01 02 03 04 gives 0x01020304. Widening each byte before the shift keeps a first byte of 0x80 or
// more out of the sign bit of int.
inline uint32_t load_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
// The mirror of load_be32, needed for MD5: 01 02 03 04 gives 0x04030201.
inline uint32_t load_le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// ---- random source ------------------------------------------------------

// Fills the buffer from the kernel's cryptographic source. A short read or an
// interrupted call is simply continued; a source that fails outright must not
// hand back predictable bytes, so it is fatal.
void random_fill(uint8_t* out, uint64_t len) {
  while (len > 0) {
    // 33554431 bytes is the most that one getrandom call returns, so larger requests are cut into
    // pieces here and the loop takes up the remainder.
    const size_t want = len > 33554431 ? size_t{33554431} : static_cast<size_t>(len);
    const ssize_t got = getrandom(out, want, 0);
    if (got < 0) {
      // Neither out nor len has moved yet, so the retry asks for the same range again.
      if (errno == EINTR) continue;
      tvr_trap_fmt("tolvc: internal error: random source failed (errno %d)\n", errno);
    }
    out += got;
    len -= static_cast<uint64_t>(got);
  }
}

// ---- text encodings -----------------------------------------------------

inline bool is_hex_name(const tvr_str* encoding) {
  // The length test comes first, so memcmp never reads past a shorter name, and a four-byte name
  // made of "hex" and a NUL does not match. A null encoding counts as not hexadecimal and so
  // selects Base64.
  return encoding != nullptr && encoding->len == 3 && std::memcmp(encoding->data, "hex", 3) == 0;
}

// Writes exactly 2 * len characters, high nibble first (0xA5 becomes "a5"), and no terminator. The
// caller supplies the room.
void hex_encode(const uint8_t* bytes, uint64_t len, char* out) {
  for (uint64_t i = 0; i < len; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0x0F];
  }
}

// Rounds up to whole groups of three bytes, four characters each: 0 gives 0, 1 gives 4, 4 gives 8,
// and a 32-byte digest gives 44. It must agree with what b64_encode writes, since buffers and
// string lengths are taken from it.
inline uint64_t b64_len(uint64_t len) { return (len + 2) / 3 * 4; }

void b64_encode(const uint8_t* bytes, uint64_t len, char* out) {
  uint64_t i = 0;
  for (; i + 3 <= len; i += 3) {
    // Packs three bytes into 24 bits and cuts them into four 6-bit indexes. The bytes 0x61 0x62
    // 0x63 give 24, 22, 9, 35, which is "YWJj".
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    *out++ = kB64[(v >> 18) & 63];
    *out++ = kB64[(v >> 12) & 63];
    *out++ = kB64[(v >> 6) & 63];
    *out++ = kB64[v & 63];
  }
  const uint64_t rest = len - i;
  // One leftover byte fills two characters, the second carrying four zero bits: 0x61 gives "YQ==".
  // Two leftover bytes fill three characters: 0x61 0x62 gives "YWI=". With none left, no padding
  // is written.
  if (rest == 1) {
    const uint32_t v = uint32_t{bytes[i]} << 16;
    *out++ = kB64[(v >> 18) & 63];
    *out++ = kB64[(v >> 12) & 63];
    *out++ = '=';
    *out++ = '=';
  } else if (rest == 2) {
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
    *out++ = kB64[(v >> 18) & 63];
    *out++ = kB64[(v >> 12) & 63];
    *out++ = kB64[(v >> 6) & 63];
    *out++ = '=';
  }
}

// A new string holding the bytes encoded, built in place in the string block.
tvr_str* encode_new(const uint8_t* bytes, uint64_t len, bool hex) {
  // The size must be exact before the allocation, because the encoders write straight into the
  // block and check no bounds. For len 0 the only byte written is the terminator.
  const uint64_t n = hex ? 2 * len : b64_len(len);
  tvr_str* s = tvr_str_alloc_raw(n, n);
  if (hex) {
    hex_encode(bytes, len, s->data);
  } else {
    b64_encode(bytes, len, s->data);
  }
  s->data[n] = '\0';
  return s;
}

// ---- one-shot digest frame ----------------------------------------------

using BlockFn = void (*)(uint32_t*, const uint8_t*);

// Compresses the whole blocks in place, then the padded tail of one or two
// blocks with the bit length big- or little-endian, and writes the chaining
// words out in the same byte order.
void digest_frame(uint32_t* state, int words, BlockFn block, bool big_endian,
                  const uint8_t* bytes, uint64_t len, uint8_t* out) {
  uint64_t at = 0;
  // Comparing the remainder, rather than at + 64 with len, cannot overflow, since at never exceeds
  // len. An input of exactly 64 bytes is consumed here, leaving a tail that holds padding alone.
  for (; len - at >= TVR_DIGEST_BLOCK; at += TVR_DIGEST_BLOCK) block(state, bytes + at);

  // Zero-filled so that the gap between the 0x80 marker and the length field needs no separate
  // clearing.
  uint8_t tail[2 * TVR_DIGEST_BLOCK] = {};
  const uint64_t rest = len - at;
  // The guard keeps a null pointer with zero length away from memcpy.
  if (rest > 0) std::memcpy(tail, bytes + at, static_cast<size_t>(rest));
  tail[rest] = 0x80;
  // The marker and the 8-byte length need 9 bytes after the data. With 55 left over, 55 + 9 = 64
  // still fits one block; with 56 the length spills into a second.
  const int blocks = rest >= 56 ? 2 : 1;
  const uint64_t bits = len * 8;
  // The length field ends the last block used: offset 56 in the tail for one block, 120 for two.
  uint8_t* lenp = tail + blocks * TVR_DIGEST_BLOCK - 8;
  for (int i = 0; i < 8; ++i) {
    // For a 3-byte message bits is 24, so 0x18 lands in the last of the eight bytes when
    // big-endian and in the first when little-endian.
    const int shift = big_endian ? 56 - 8 * i : 8 * i;
    lenp[i] = static_cast<uint8_t>(bits >> shift);
  }
  block(state, tail);
  if (blocks == 2) block(state, tail + TVR_DIGEST_BLOCK);

  // Emits 4 * words bytes, so out needs 32, 20 or 16 bytes according to the digest.
  for (int w = 0; w < words; ++w) {
    const uint32_t v = state[w];
    for (int i = 0; i < 4; ++i) {
      const int shift = big_endian ? 24 - 8 * i : 8 * i;
      out[4 * w + i] = static_cast<uint8_t>(v >> shift);
    }
  }
}

constexpr uint32_t kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t kMd5K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Each row of sixteen belongs to one branch of tvr_md5_block and is indexed by the same step
// number, so the rows must stay in the order of those branches.
constexpr int kMd5S[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
};

}  // namespace

extern "C" {

// ---- compression functions ----------------------------------------------

void tvr_sha256_block(uint32_t* state, const uint8_t* block) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) w[i] = load_be32(block + 4 * i);
  // Each new word depends on words 2, 7, 15 and 16 places back, so the schedule has to be filled
  // in ascending order. The sums wrap modulo 2^32, as the algorithm requires.
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int i = 0; i < 64; ++i) {
    // t1 and t2 are taken from the old registers before any of them moves.
    const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                        kSha256K[i] + w[i];
    const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // The shift runs from h towards a so that each register receives its neighbour's old value. e
    // is set while d is still the old one, before d takes c.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // Adding the working registers to the incoming state, rather than replacing it, is what chains
  // one block to the next.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

void tvr_sha1_block(uint32_t* state, const uint8_t* block) {
  uint32_t w[80];
  for (int i = 0; i < 16; ++i) w[i] = load_be32(block + 4 * i);
  // Word 16, for instance, is words 13, 8, 2 and 0 combined by XOR and rotated left by one.
  for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) {
      // The two halves can never both have a given bit set, since one is masked by b and the other
      // by its complement, so OR gives the same result as XOR.
      f = (b & c) | (~b & d);
      k = 0x5a827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ed9eba1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8f1bbcdc;
    } else {
      f = b ^ c ^ d;
      k = 0xca62c1d6;
    }
    // t must be complete before the registers move, since it uses the old a and e.
    const uint32_t t = rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = t;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

void tvr_md5_block(uint32_t* state, const uint8_t* block) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load_le32(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    // The four branches differ in the mixing function and in the order they read the message
    // words. Steps 16 and 17 read words 1 and 6, steps 32 and 33 read 5 and 8, and steps 48 and 49
    // read 0 and 7; the mask with 15 reduces modulo 16.
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) & 15;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) & 15;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) & 15;
    }
    // Saves the old d, which becomes the new a once the sum below has used the old a.
    const uint32_t t = d;
    d = c;
    c = b;
    b = b + rotl(a + f + kMd5K[i] + m[g], kMd5S[i]);
    a = t;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

// ---- one-shot digests ---------------------------------------------------

void tvr_sha256_digest(const uint8_t* bytes, uint64_t len, uint8_t* out) {
  uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  // The word count, block function and byte order must match one another and the size of state;
  // digest_frame checks none of them.
  digest_frame(state, 8, tvr_sha256_block, true, bytes, len, out);
}

void tvr_sha1_digest(const uint8_t* bytes, uint64_t len, uint8_t* out) {
  uint32_t state[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
  digest_frame(state, 5, tvr_sha1_block, true, bytes, len, out);
}

void tvr_md5_digest(const uint8_t* bytes, uint64_t len, uint8_t* out) {
  uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  digest_frame(state, 4, tvr_md5_block, false, bytes, len, out);
}

uint64_t tvr_crypto_digest_raw(const char* algorithm, const uint8_t* bytes, uint64_t len,
                               uint8_t* out) {
  // The match is exact and case-sensitive. Unlike tvr_hash_digest_raw, an unmatched name falls
  // through to 0 instead of to SHA-256.
  if (std::strcmp(algorithm, "sha256") == 0) {
    tvr_sha256_digest(bytes, len, out);
    return TVR_SHA256_LEN;
  }
  if (std::strcmp(algorithm, "sha1") == 0) {
    tvr_sha1_digest(bytes, len, out);
    return TVR_SHA1_LEN;
  }
  if (std::strcmp(algorithm, "md5") == 0) {
    tvr_md5_digest(bytes, len, out);
    return TVR_MD5_LEN;
  }
  return 0;
}

uint64_t tvr_crypto_hmac_raw(const char* algorithm, const uint8_t* key, uint64_t key_len,
                             const uint8_t* msg, uint64_t msg_len, uint8_t* out) {
  // Holds the block-sized key followed by room for the inner digest, so that the outer message
  // lies in one piece. The zero fill pads a short key to 64 bytes.
  uint8_t pad[TVR_DIGEST_BLOCK + TVR_DIGEST_MAX] = {};
  if (key_len > TVR_DIGEST_BLOCK) {
    // A digest of 32 bytes at most replaces the long key, and the zeros behind it remain as
    // padding. An unknown algorithm is noticed here for a long key, but only at the inner digest
    // for a short one.
    if (tvr_crypto_digest_raw(algorithm, key, key_len, pad) == 0) return 0;
  } else if (key_len > 0) {
    std::memcpy(pad, key, static_cast<size_t>(key_len));
  }

  // 64 + msg_len must not wrap into a small allocation.
  if (msg_len > SIZE_MAX - TVR_DIGEST_BLOCK) return 0;
  const size_t inner_len = static_cast<size_t>(msg_len) + TVR_DIGEST_BLOCK;
  // The digests are one-shot, so the masked key and the message have to be joined in a single
  // buffer.
  uint8_t* inner = static_cast<uint8_t*>(tvr_mem_alloc(inner_len));
  if (inner == nullptr) return 0;
  // The masked bytes go to inner and leave pad unmasked, because the outer pass needs the plain
  // key again.
  for (int i = 0; i < TVR_DIGEST_BLOCK; ++i) inner[i] = pad[i] ^ 0x36;
  if (msg_len > 0) std::memcpy(inner + TVR_DIGEST_BLOCK, msg, static_cast<size_t>(msg_len));
  uint8_t inner_digest[TVR_DIGEST_MAX];
  const uint64_t n = tvr_crypto_digest_raw(algorithm, inner, inner_len, inner_digest);
  // Freed before n is tested, so the failing return releases the buffer too.
  tvr_mem_free(inner);
  if (n == 0) return 0;

  // The outer message is 64 + n bytes, for example 84 for SHA-1.
  for (int i = 0; i < TVR_DIGEST_BLOCK; ++i) pad[i] ^= 0x5C;
  std::memcpy(pad + TVR_DIGEST_BLOCK, inner_digest, static_cast<size_t>(n));
  return tvr_crypto_digest_raw(algorithm, pad, TVR_DIGEST_BLOCK + n, out);
}

// ---- run-time operations ------------------------------------------------

tvr_str* tvr_hash_digest_raw(const tvr_str* algorithm, const uint8_t* bytes, uint64_t len,
                             const tvr_str* encoding) {
  uint8_t digest[TVR_DIGEST_MAX];
  uint64_t n;
  if (algorithm->len == 4 && std::memcmp(algorithm->data, "sha1", 4) == 0) {
    tvr_sha1_digest(bytes, len, digest);
    n = TVR_SHA1_LEN;
  } else if (algorithm->len == 3 && std::memcmp(algorithm->data, "md5", 3) == 0) {
    // A caller naming MD5 must get MD5: handing back a SHA-256 digest under
    // that name is a wrong answer of the wrong length, not a fallback.
    tvr_md5_digest(bytes, len, digest);
    n = TVR_MD5_LEN;
  } else {
    // Every other name keeps the SHA-256 fallback: this path has never
    // raised, so its callers do not poll for a refusal.
    tvr_sha256_digest(bytes, len, digest);
    n = TVR_SHA256_LEN;
  }
  // Sized for the longest text, 64 hexadecimal digits of SHA-256; Base64 needs 44 at most. No
  // terminator is stored, as the length is passed on explicitly.
  char text[2 * TVR_DIGEST_MAX];
  if (is_hex_name(encoding)) {
    hex_encode(digest, n, text);
    return tvr_str_new(text, 2 * n);
  }
  b64_encode(digest, n, text);
  return tvr_str_new(text, b64_len(n));
}

tvr_str* tvr_crypto_hash_digest_str(const tvr_str* algorithm, const tvr_str* data,
                                    const tvr_str* encoding) {
  return tvr_hash_digest_raw(algorithm, reinterpret_cast<const uint8_t*>(data->data), data->len,
                             encoding);
}

tvr_str* tvr_crypto_hash_digest_bytes(const tvr_str* algorithm, const tvr_bytes* data,
                                      const tvr_str* encoding) {
  const uint64_t len = data->len * tvr_bytes_elem_size(data->kind);
  return tvr_hash_digest_raw(algorithm, static_cast<const uint8_t*>(data->data), len, encoding);
}

tvr_str* tvr_crypto_random_uuid(void) {
  uint8_t b[16];
  random_fill(b, sizeof b);
  // Overwrites the high nibble of byte 6 with the version: 0xA7 becomes 0x47.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  // Sets the top two bits of byte 8 to binary 10 and leaves six random: 0xFF becomes 0xBF, so its
  // first digit is 8, 9, a or b.
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  char text[36];
  char* p = text;
  for (int i = 0; i < 16; ++i) {
    // Dashes go before bytes 4, 6, 8 and 10; 32 digits and 4 dashes fill text exactly, with no
    // terminator.
    if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
    *p++ = kHex[b[i] >> 4];
    *p++ = kHex[b[i] & 0x0F];
  }
  return tvr_str_new(text, sizeof text);
}

tvr_str* tvr_crypto_random_string(const tvr_str* encoding, double size) {
  // Written as a negated range so that NaN, for which both comparisons are false, is refused as
  // well. The test precedes truncation, so 2147483647.5 and -0.5 are out of range although they
  // would truncate to valid sizes.
  if (!(size >= 0 && size <= 2147483647.0)) {
    char num[32];
    const uint64_t num_len = tvr_f64_to_str(num, size);
    char msg[128];
    int n = std::snprintf(msg, sizeof msg,
                          "The value of \"size\" is out of range. It must be >= 0 && <= "
                          "2147483647. Received %.*s",
                          static_cast<int>(num_len), num);
    // snprintf reports a negative value on failure and the untruncated length on overflow, so n is
    // clamped to the characters actually in msg.
    if (n < 0) n = 0;
    if (n >= static_cast<int>(sizeof msg)) n = sizeof msg - 1;
    tvr_throw_error_msg_code(TVR_ERR_RANGE, msg, static_cast<uint64_t>(n), "ERR_OUT_OF_RANGE");
    return nullptr;
  }
  const uint64_t len = static_cast<uint64_t>(size);
  // Asking for at least one byte means that a null result can only be a failed allocation, not an
  // empty request.
  uint8_t* raw = static_cast<uint8_t*>(tvr_mem_alloc(len > 0 ? static_cast<size_t>(len) : 1));
  if (raw == nullptr) tvr_oom();
  random_fill(raw, len);
  tvr_str* s = encode_new(raw, len, is_hex_name(encoding));
  tvr_mem_free(raw);
  return s;
}

}  // extern "C"
