/*
 * Turns byte spans into the runtime's UTF-8 strings, whole, by range or chunk by chunk. A
 * conversion sizes a scratch block for the worst case and fills it; finish then copies the text
 * into a new string and frees the block. The chunked decoder keeps no object: the bytes of an
 * unfinished unit travel between calls inside a double, as a count and up to three bytes. For each
 * chunk the same old state goes to tvr_strdec_write for the text and to tvr_strdec_next for the
 * following state; tvr_strdec_end flushes the rest.
 */
#include "tvr_textdec.h"

#include <cmath>
#include <cstring>

#include "tvr_alloc.h"
#include "tvr_error.h"

namespace {

// This is UINT64_MAX / 3. At this length 3 * len + 1 would be 2^64 and wrap to 0, so the test
// against it is >=.
constexpr uint64_t kUtf8LimitLen = 0x5555555555555555ULL;

void check_span(const void* bytes, uint64_t len) {
  if (bytes == nullptr && len != 0)
    tvr_trap("tolvc: native callback passed a NULL span with nonzero length\n");
}

// Both failures go to tvr_oom, so callers use the result without a null test. The SIZE_MAX
// comparison matters where size_t is narrower than 64 bits.
uint8_t* scratch(uint64_t size) {
  if (size > SIZE_MAX) tvr_oom();
  void* p = tvr_mem_alloc(static_cast<size_t>(size));
  if (p == nullptr) tvr_oom();
  return static_cast<uint8_t*>(p);
}

// Copies the gathered output into a new string and frees the scratch block.
tvr_str* finish(uint8_t* buf, uint64_t len) {
  tvr_str* s = tvr_str_new(reinterpret_cast<const char*>(buf), len);
  tvr_mem_free(buf);
  return s;
}

// Writes without a bound check, so the caller's buffer must have room for the longest form. 0x20AC
// takes the three-byte branch and gives E2 82 AC. Surrogates are not filtered here; the decoders
// keep them out.
uint64_t put_cp(uint8_t* out, uint32_t cp) {
  if (cp < 0x80) {
    out[0] = static_cast<uint8_t>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
    out[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
    out[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<uint8_t>(0xF0 | (cp >> 18));
  out[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
  return 4;
}

uint64_t put_fffd(uint8_t* out) {
  out[0] = 0xEF;
  out[1] = 0xBF;
  out[2] = 0xBD;
  return 3;
}

// The WHATWG decoder; out must hold 3 x len bytes. Returns the bytes written.
uint64_t utf8_lossy_into(uint8_t* out, const uint8_t* in, uint64_t len) {
  uint64_t o = 0;
  uint32_t needed = 0;
  uint32_t cp = 0;
  uint8_t lower = 0x80;
  uint8_t upper = 0xBF;
  uint64_t i = 0;
  while (i < len) {
    uint8_t b = in[i];
    if (needed == 0) {
      if (b < 0x80) {
        out[o++] = b;
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
        cp = b & 0x1Fu;
      } else if (b >= 0xE0 && b <= 0xEF) {
        // After E0, ED, F0 and F4 the next byte has a narrower range, which shuts out overlong
        // forms, surrogates and values above 0x10FFFF. E0 80 thus fails at 80, and the reread 80
        // fails again, giving two U+FFFD.
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2;
        cp = b & 0x0Fu;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3;
        cp = b & 0x07u;
      } else {
        o += put_fffd(out + o);
      }
      i++;
      continue;
    }
    if (b < lower || b > upper) {
      // The byte ends the broken sequence and is then read again on its own.
      needed = 0;
      cp = 0;
      lower = 0x80;
      upper = 0xBF;
      o += put_fffd(out + o);
      continue;
    }
    // The narrower range applies to the first continuation byte alone.
    lower = 0x80;
    upper = 0xBF;
    cp = (cp << 6) | (b & 0x3Fu);
    i++;
    if (--needed == 0) {
      o += put_cp(out + o, cp);
      cp = 0;
    }
  }
  // Input that stops inside a character gives one U+FFFD for all of the unfinished bytes.
  if (needed != 0) o += put_fffd(out + o);
  return o;
}

// out must hold 3 x (len / 2) bytes.
uint64_t utf16le_into(uint8_t* out, const uint8_t* in, uint64_t len) {
  uint64_t units = len / 2;
  uint64_t o = 0;
  for (uint64_t u = 0; u < units; u++) {
    uint32_t c = in[2 * u] | (static_cast<uint32_t>(in[2 * u + 1]) << 8);
    if (c >= 0xD800 && c <= 0xDBFF && u + 1 < units) {
      uint32_t d = in[2 * u + 2] | (static_cast<uint32_t>(in[2 * u + 3]) << 8);
      if (d >= 0xDC00 && d <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        o += put_cp(out + o, 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00));
        u++;
        continue;
      }
    }
    // Reached by a low surrogate with no high one before it and by a high one with no low one
    // after it. In the second case the following unit is still read on its own.
    if (c >= 0xD800 && c <= 0xDFFF) {
      o += put_fffd(out + o);
    } else {
      o += put_cp(out + o, c);
    }
  }
  return o;
}

const char kB64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

tvr_str* hex_of(const uint8_t* in, uint64_t len) {
  static const char kDigits[] = "0123456789abcdef";
  if (len > (UINT64_MAX - 1) / 2) tvr_oom();
  uint8_t* out = scratch(2 * len + 1);
  for (uint64_t i = 0; i < len; i++) {
    out[2 * i] = static_cast<uint8_t>(kDigits[in[i] >> 4]);
    out[2 * i + 1] = static_cast<uint8_t>(kDigits[in[i] & 0x0F]);
  }
  return finish(out, 2 * len);
}

tvr_str* ascii_of(const uint8_t* in, uint64_t len) {
  // Clears the top bit of each byte, so C1 comes out as 41. The mask is the same in every byte, so
  // byte order does not matter, and memcpy allows any alignment.
  constexpr uint64_t kMask = 0x7F7F7F7F7F7F7F7FULL;
  uint8_t* out = scratch(len + 1);
  uint64_t i = 0;
  for (; i + 64 <= len; i += 64) {
    uint64_t w[8];
    std::memcpy(w, in + i, 64);
    for (uint64_t& x : w) x &= kMask;
    std::memcpy(out + i, w, 64);
  }
  for (; i + 8 <= len; i += 8) {
    uint64_t x;
    std::memcpy(&x, in + i, 8);
    x &= kMask;
    std::memcpy(out + i, &x, 8);
  }
  for (; i < len; i++) out[i] = in[i] & 0x7F;
  return finish(out, len);
}

tvr_str* latin1_of(const uint8_t* in, uint64_t len) {
  // Each byte is its own code point below 0x100 and needs two bytes at most: E9 becomes C3 A9.
  if (len > (UINT64_MAX - 1) / 2) tvr_oom();
  uint8_t* out = scratch(2 * len + 1);
  uint64_t o = 0;
  for (uint64_t i = 0; i < len; i++) o += put_cp(out + o, in[i]);
  return finish(out, o);
}

// ToUint32-like reading of a state number: negative values and NaN give 0.
uint32_t state_bits(double state) {
  if (!(state >= 0)) return 0;
  if (state >= 4294967296.0) return static_cast<uint32_t>(std::fmod(std::trunc(state), 4294967296.0));
  return static_cast<uint32_t>(state);
}

// The pending bytes of a state; returns their count (at most 3).
uint32_t state_pending(double state, uint8_t out[3]) {
  uint32_t bits = state_bits(state);
  uint32_t n = bits & 0xFF;
  // Callers copy this many bytes out of a three-byte array, so a larger count in the state number
  // is cut to 3.
  if (n > 3) n = 3;
  out[0] = static_cast<uint8_t>(bits >> 8);
  out[1] = static_cast<uint8_t>(bits >> 16);
  out[2] = static_cast<uint8_t>(bits >> 24);
  return n;
}

// The count goes in the low byte and the bytes above it, the first one lowest: E2 82 packs as
// 0x0082E202, or 8577538. n must be at most 3; the result then fits 32 bits, which a double holds
// exactly.
double pack_state(const uint8_t* bytes, uint32_t n) {
  uint32_t bits = n;
  for (uint32_t i = 0; i < n; i++) bits |= static_cast<uint32_t>(bytes[i]) << (8 * (i + 1));
  return static_cast<double>(bits);
}

const uint8_t* chunk_data(const tvr_bytes* chunk) {
  return static_cast<const uint8_t*>(chunk->data);
}

// The pending bytes and the chunk are decoded as one run, less a tail that
// may still be part of a character: an odd last byte, a high surrogate that
// ends the run, or a high surrogate followed by one odd byte. Holding the
// surrogate back in the odd case too keeps a pair whose chunks meet inside a
// unit from turning into two U+FFFD.
tvr_str* utf16_step(const tvr_bytes* chunk, int32_t want_text, double* out_state, double state) {
  uint64_t n = 0;
  uint8_t* joined = tvr_strdec_combined(chunk, &n, state);
  uint64_t keep = 0;
  if (n % 2 == 1) {
    // With n odd, the top byte of the last whole unit sits at n - 2, and D8 to DB there marks a
    // high surrogate. For 41 00 3D D8 00, n is 5 and the last three bytes are held back.
    keep = n >= 3 && joined[n - 2] >= 0xD8 && joined[n - 2] <= 0xDB ? 3 : 1;
  } else if (n >= 2 && joined[n - 1] >= 0xD8 && joined[n - 1] <= 0xDB) {
    keep = 2;
  }
  *out_state = pack_state(joined + (n - keep), static_cast<uint32_t>(keep));
  tvr_str* text = want_text != 0 ? tvr_bytes_decode_utf16le(joined, n - keep) : nullptr;
  tvr_mem_free(joined);
  return text;
}

}  // namespace

extern "C" {

const tvr_enc_alias tvr_bytes_normalize_encoding_map[TVR_ENC_ALIASES] = {
    {"utf8", "utf8"},       {"utf-8", "utf8"},     {"hex", "hex"},
    {"base64", "base64"},   {"base64url", "base64url"},
    {"latin1", "latin1"},   {"binary", "latin1"},  {"ascii", "ascii"},
    {"utf16le", "utf16le"}, {"utf-16le", "utf16le"}, {"ucs2", "utf16le"},
    {"ucs-2", "utf16le"},
};

tvr_str* tvr_bytes_decode_utf8(const uint8_t* bytes, uint64_t len) {
  check_span(bytes, len);
  if (len >= kUtf8LimitLen) tvr_oom();
  // Three bytes for each input byte is the worst case, reached when every byte is bad and turns
  // into U+FFFD.
  uint8_t* out = scratch(3 * len + 1);
  uint64_t o = utf8_lossy_into(out, bytes, len);
  return finish(out, o);
}

tvr_str* tvr_str_from_utf8_lossy(const uint8_t* bytes, uint64_t len) {
  return tvr_bytes_decode_utf8(bytes, len);
}

tvr_str* tvr_text_decode(const tvr_bytes* buf) {
  const uint8_t* data = chunk_data(buf);
  uint64_t len = buf->len;
  // Drops one leading byte order mark; tvr_bytes_decode_utf8 by itself would keep it as U+FEFF.
  if (len >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) {
    data += 3;
    len -= 3;
  }
  return tvr_bytes_decode_utf8(data, len);
}

tvr_str* tvr_bytes_decode_utf16le(const uint8_t* bytes, uint64_t len) {
  check_span(bytes, len);
  uint64_t units = len / 2;
  if (units > (UINT64_MAX - 2) / 3) tvr_oom();
  uint8_t* out = scratch(3 * units + 2);
  return finish(out, utf16le_into(out, bytes, len));
}

tvr_str* tvr_bytes_encode_b64(const uint8_t* bytes, uint64_t len, int32_t url) {
  check_span(bytes, len);
  if (len > UINT64_MAX / 2) tvr_oom();
  const char* alpha = url != 0 ? kB64Url : kB64Std;
  uint8_t* out = scratch((len + 2) / 3 * 4 + 1);
  uint64_t o = 0;
  uint64_t i = 0;
  for (; i + 3 <= len; i += 3) {
    // Three bytes make 24 bits, read as four 6-bit indexes: 4D 61 6E becomes TWFu.
    uint32_t v = (static_cast<uint32_t>(bytes[i]) << 16) | (static_cast<uint32_t>(bytes[i + 1]) << 8) |
                 bytes[i + 2];
    out[o++] = static_cast<uint8_t>(alpha[v >> 18]);
    out[o++] = static_cast<uint8_t>(alpha[(v >> 12) & 0x3F]);
    out[o++] = static_cast<uint8_t>(alpha[(v >> 6) & 0x3F]);
    out[o++] = static_cast<uint8_t>(alpha[v & 0x3F]);
  }
  uint64_t rest = len - i;
  // One byte left gives two characters and two bytes give three, with the missing bits zero.
  // Padding is added for the standard alphabet alone: 4D is TQ== there and TQ in the URL form.
  if (rest == 1) {
    uint32_t v = static_cast<uint32_t>(bytes[i]) << 16;
    out[o++] = static_cast<uint8_t>(alpha[v >> 18]);
    out[o++] = static_cast<uint8_t>(alpha[(v >> 12) & 0x3F]);
    if (url == 0) {
      out[o++] = '=';
      out[o++] = '=';
    }
  } else if (rest == 2) {
    uint32_t v = (static_cast<uint32_t>(bytes[i]) << 16) | (static_cast<uint32_t>(bytes[i + 1]) << 8);
    out[o++] = static_cast<uint8_t>(alpha[v >> 18]);
    out[o++] = static_cast<uint8_t>(alpha[(v >> 12) & 0x3F]);
    out[o++] = static_cast<uint8_t>(alpha[(v >> 6) & 0x3F]);
    if (url == 0) out[o++] = '=';
  }
  return finish(out, o);
}

int32_t tvr_enc_is(const tvr_str* s, const char* text) {
  size_t n = std::strlen(text);
  return s->len == n && std::memcmp(s->data, text, n) == 0 ? 1 : 0;
}

// enc must be a canonical name, since it is matched exactly; other text, such as HEX in capitals,
// falls through to UTF-8.
tvr_str* tvr_bytes_to_str(const tvr_bytes* buf, const tvr_str* enc) {
  const uint8_t* data = chunk_data(buf);
  uint64_t len = buf->len;
  if (tvr_enc_is(enc, "hex")) return hex_of(data, len);
  if (tvr_enc_is(enc, "ascii")) return ascii_of(data, len);
  if (tvr_enc_is(enc, "latin1")) return latin1_of(data, len);
  if (tvr_enc_is(enc, "base64")) return tvr_bytes_encode_b64(data, len, 0);
  if (tvr_enc_is(enc, "base64url")) return tvr_bytes_encode_b64(data, len, 1);
  if (tvr_enc_is(enc, "utf16le")) return tvr_bytes_decode_utf16le(data, len);
  return tvr_bytes_decode_utf8(data, len);
}

}  // extern "C"

namespace {

// A bound of a range: not above 0 (NaN too) is 0, else truncated and capped.
uint64_t clamp_bound(double x, uint64_t len) {
  if (!(x > 0)) return 0;
  double t = std::trunc(x);
  // Compared before the cast, as converting a double beyond the integer range is undefined. With
  // len 10, 2.9 gives 2 and 1e300 gives 10.
  if (t >= static_cast<double>(len)) return len;
  return static_cast<uint64_t>(t);
}

tvr_str* range_convert(const tvr_bytes* buf, const tvr_str* enc, uint64_t s, uint64_t e) {
  // A borrowed window on the stack: it takes no count on buf and serves this one call. s has been
  // clamped to buf->len, and reversed bounds give length 0.
  tvr_bytes view;
  view.rc = 1;
  view.len = e > s ? e - s : 0;
  view.kind = buf->kind;
  view.data = static_cast<uint8_t*>(buf->data) + s;
  view.owner = nullptr;
  return tvr_bytes_to_str(&view, enc);
}

}  // namespace

extern "C" {

tvr_str* tvr_bytes_to_str_range(const tvr_bytes* buf, const tvr_str* enc, double start,
                                double end) {
  uint64_t s = clamp_bound(start, buf->len);
  uint64_t e = clamp_bound(end, buf->len);
  return range_convert(buf, enc, s, e);
}

tvr_str* tvr_bytes_normalize_encoding(const tvr_str* name) {
  for (const tvr_enc_alias& row : tvr_bytes_normalize_encoding_map) {
    size_t n = std::strlen(row.accepted);
    if (name->len != n) continue;
    bool same = true;
    for (size_t i = 0; i < n && same; i++) {
      char c = name->data[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == row.accepted[i];
    }
    if (same) return tvr_str_new(row.canonical, std::strlen(row.canonical));
  }
  static const char kPrefix[] = "Unknown encoding: ";
  uint64_t plen = sizeof kPrefix - 1;
  if (name->len > UINT64_MAX - plen - 1) tvr_oom();
  uint8_t* msg = scratch(plen + name->len + 1);
  std::memcpy(msg, kPrefix, plen);
  std::memcpy(msg + plen, name->data, static_cast<size_t>(name->len));
  // Control comes back here once the error is raised, so the message block can be freed; the null
  // result tells callers to stop.
  tvr_throw_error_msg_code(TVR_ERR_TYPE, reinterpret_cast<const char*>(msg), plen + name->len,
                           "ERR_UNKNOWN_ENCODING");
  tvr_mem_free(msg);
  return nullptr;
}

tvr_str* tvr_bytes_to_str_checked(const tvr_bytes* buf, const tvr_str* name) {
  // An empty buffer returns before the name is looked at, so an unknown encoding raises no error
  // then. The range form does the same for an empty or reversed range.
  if (buf->len == 0) return tvr_str_new("", 0);
  tvr_str* enc = tvr_bytes_normalize_encoding(name);
  if (enc == nullptr) return nullptr;
  tvr_str* out = tvr_bytes_to_str(buf, enc);
  tvr_str_release(enc);
  return out;
}

tvr_str* tvr_bytes_to_str_checked_range(const tvr_bytes* buf, const tvr_str* name,
                                        double start, double end) {
  uint64_t s = clamp_bound(start, buf->len);
  uint64_t e = clamp_bound(end, buf->len);
  if (!(end > 0) || e <= s) return tvr_str_new("", 0);
  tvr_str* enc = tvr_bytes_normalize_encoding(name);
  if (enc == nullptr) return nullptr;
  tvr_str* out = range_convert(buf, enc, s, e);
  tvr_str_release(enc);
  return out;
}

// Counts the bytes at the end that may begin an unfinished character. For 61 E2 82 it steps back
// over 82 to the lead E2; that is two bytes of three, so the result is 2. Whether the sequence is
// valid is left to the decoder.
uint64_t tvr_strdec_tail(const uint8_t* bytes, uint64_t len) {
  check_span(bytes, len);
  if (len == 0) return 0;
  uint64_t i = len;
  uint64_t cont = 0;
  while (i > 0 && bytes[i - 1] >= 0x80 && bytes[i - 1] <= 0xBF) {
    if (++cont == 3) return 0;
    i--;
  }
  if (i == 0) return 0;
  uint8_t lead = bytes[i - 1];
  uint64_t a = len - (i - 1);
  if (lead >= 0xC0 && lead <= 0xDF) return a < 2 ? a : 0;
  if (lead >= 0xE0 && lead <= 0xEF) return a < 3 ? a : 0;
  // At most two continuation bytes can follow the lead here, so a four-byte character is still
  // incomplete.
  if (lead >= 0xF0 && lead <= 0xF7) return a;
  return 0;
}

// Puts the held-back bytes in front of the chunk. The caller must free the block with
// tvr_mem_free.
uint8_t* tvr_strdec_combined(const tvr_bytes* chunk, uint64_t* out_len, double state) {
  uint8_t pend[3];
  uint32_t p = state_pending(state, pend);
  uint64_t len = chunk->len;
  if (len > UINT64_MAX - 4) tvr_oom();
  uint8_t* out = scratch(p + len + 1);
  std::memcpy(out, pend, p);
  if (len > 0) std::memcpy(out + p, chunk->data, static_cast<size_t>(len));
  *out_len = p + len;
  return out;
}

tvr_str* tvr_strdec_b64(const tvr_bytes* chunk, int32_t url, int32_t want_text,
                        double* out_state, double state) {
  uint64_t n = 0;
  uint8_t* joined = tvr_strdec_combined(chunk, &n, state);
  // Whole groups of three encode without padding, so no = appears in mid-stream. One held byte and
  // a chunk of four make n = 5: three are encoded and two wait.
  uint64_t r = n % 3;
  *out_state = pack_state(joined + (n - r), static_cast<uint32_t>(r));
  tvr_str* text = want_text != 0 ? tvr_bytes_encode_b64(joined, n - r, url != 0 ? 1 : 0) : nullptr;
  tvr_mem_free(joined);
  return text;
}

tvr_str* tvr_strdec_step(const tvr_str* enc, const tvr_bytes* chunk, int32_t want_text,
                         double* out_state, double state) {
  // Each byte converts by itself, so nothing is held back and the incoming state is ignored.
  if (tvr_enc_is(enc, "hex") || tvr_enc_is(enc, "ascii") || tvr_enc_is(enc, "latin1")) {
    *out_state = 0;
    return want_text != 0 ? tvr_bytes_to_str(chunk, enc) : nullptr;
  }
  if (tvr_enc_is(enc, "base64")) return tvr_strdec_b64(chunk, 0, want_text, out_state, state);
  if (tvr_enc_is(enc, "base64url")) return tvr_strdec_b64(chunk, 1, want_text, out_state, state);
  if (tvr_enc_is(enc, "utf16le")) return utf16_step(chunk, want_text, out_state, state);
  uint64_t n = 0;
  uint8_t* joined = tvr_strdec_combined(chunk, &n, state);
  uint64_t t = tvr_strdec_tail(joined, n);
  *out_state = pack_state(joined + (n - t), static_cast<uint32_t>(t));
  tvr_str* text = want_text != 0 ? tvr_bytes_decode_utf8(joined, n - t) : nullptr;
  tvr_mem_free(joined);
  return text;
}

// The caller still holds the old state afterwards and must pass that one, with the same chunk, to
// tvr_strdec_next. Giving this call the new state would put the chunk's own tail in front of it.
tvr_str* tvr_strdec_write(const tvr_str* enc, const tvr_bytes* chunk, double state) {
  double next = 0;
  return tvr_strdec_step(enc, chunk, 1, &next, state);
}

double tvr_strdec_next(const tvr_str* enc, const tvr_bytes* chunk, double state) {
  double next = 0;
  tvr_strdec_step(enc, chunk, 0, &next, state);
  return next;
}

// Pending bytes can no longer be completed: base64 gets its last, shorter group, E2 82 becomes one
// U+FFFD, so does a lone high surrogate, and a single UTF-16 byte is dropped.
tvr_str* tvr_strdec_end(const tvr_str* enc, double state) {
  uint8_t pend[3];
  uint32_t p = state_pending(state, pend);
  if (tvr_enc_is(enc, "hex") || tvr_enc_is(enc, "ascii") || tvr_enc_is(enc, "latin1"))
    return tvr_str_new("", 0);
  if (tvr_enc_is(enc, "base64")) return tvr_bytes_encode_b64(pend, p, 0);
  if (tvr_enc_is(enc, "base64url")) return tvr_bytes_encode_b64(pend, p, 1);
  if (tvr_enc_is(enc, "utf16le")) return tvr_bytes_decode_utf16le(pend, p);
  return tvr_bytes_decode_utf8(pend, p);
}

}  // extern "C"
