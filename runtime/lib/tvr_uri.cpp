// Percent-encoding and -decoding of UTF-8 text.
#include "tvr_uri.h"

#include <cstring>

#include "tvr_error.h"

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Bit 0: kept by both encoders; bit 1: kept by encodeURI as well.
struct KeepTable {
  unsigned char bits[256] = {};
  constexpr KeepTable() {
    for (int c = 'A'; c <= 'Z'; ++c) bits[c] = 1;
    for (int c = 'a'; c <= 'z'; ++c) bits[c] = 1;
    for (int c = '0'; c <= '9'; ++c) bits[c] = 1;
    for (const char* p = "-_.!~*'()"; *p != '\0'; ++p) bits[static_cast<unsigned char>(*p)] = 1;
    for (const char* p = ";/?:@&=+$,#"; *p != '\0'; ++p) bits[static_cast<unsigned char>(*p)] = 2;
  }
};
constexpr KeepTable kKeep;

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The byte a "%XY" escape at p stands for, or -1 when there is none (fewer
// than three bytes left, no "%", or a digit that is not hexadecimal).
int escape_at(const unsigned char* p, uint64_t left) {
  if (left < 3 || p[0] != '%') return -1;
  const int hi = hex_value(p[1]);
  const int lo = hex_value(p[2]);
  if (hi < 0 || lo < 0) return -1;
  return hi * 16 + lo;
}

}  // namespace

extern "C" {

tvr_str* tvr_encode_uri_impl(tvr_str* s, uint32_t keep_reserved) {
  const unsigned char mask = keep_reserved ? 3 : 1;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s->data);
  const uint64_t len = s->len;
  uint64_t n = 0;
  for (uint64_t i = 0; i < len; ++i) {
    if (__builtin_add_overflow(n, uint64_t{(kKeep.bits[p[i]] & mask) ? 1u : 3u}, &n)) tvr_oom();
  }
  if (n == len) return tvr_str_retain(s);
  tvr_str* r = tvr_str_alloc_raw(n, n);
  char* w = r->data;
  for (uint64_t i = 0; i < len; ++i) {
    const unsigned char b = p[i];
    if (kKeep.bits[b] & mask) {
      *w++ = static_cast<char>(b);
    } else {
      *w++ = '%';
      *w++ = kHex[b >> 4];
      *w++ = kHex[b & 15];
    }
  }
  r->data[n] = '\0';
  return r;
}

tvr_str* tvr_encode_uri(tvr_str* s) { return tvr_encode_uri_impl(s, 1); }

tvr_str* tvr_encode_uri_component(tvr_str* s) { return tvr_encode_uri_impl(s, 0); }

tvr_str* tvr_str_encode_uri_component(tvr_str* s) { return tvr_encode_uri_impl(s, 0); }

tvr_str* tvr_str_decode_uri_component_try(tvr_str* s) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s->data);
  const uint64_t len = s->len;
  // Every escape shrinks three bytes to one, so the input's length suffices.
  tvr_str* out = tvr_str_alloc_raw(0, len);
  char* w = out->data;
  uint64_t i = 0;
  while (i < len) {
    if (p[i] != '%') {
      *w++ = static_cast<char>(p[i++]);
      continue;
    }
    const int v = escape_at(p + i, len - i);
    if (v < 0) goto malformed;
    i += 3;
    if (v < 0x80) {
      *w++ = static_cast<char>(v);
      continue;
    }
    // A lead byte: how many continuations follow, and the range the first
    // one must lie in (which refuses overlong forms, surrogates and code
    // points above U+10FFFF).
    int more;
    int lo = 0x80;
    int hi = 0xBF;
    if (v >= 0xC2 && v <= 0xDF) {
      more = 1;
    } else if (v >= 0xE0 && v <= 0xEF) {
      more = 2;
      if (v == 0xE0) lo = 0xA0;
      if (v == 0xED) hi = 0x9F;
    } else if (v >= 0xF0 && v <= 0xF4) {
      more = 3;
      if (v == 0xF0) lo = 0x90;
      if (v == 0xF4) hi = 0x8F;
    } else {
      goto malformed;
    }
    *w++ = static_cast<char>(v);
    for (int k = 0; k < more; ++k) {
      const int c = escape_at(p + i, len - i);
      if (c < lo || c > hi) goto malformed;
      *w++ = static_cast<char>(c);
      i += 3;
      lo = 0x80;
      hi = 0xBF;
    }
  }
  out->len = static_cast<uint64_t>(w - out->data);
  out->data[out->len] = '\0';
  return out;

malformed:
  out->len = 0;
  tvr_str_release(out);
  return nullptr;
}

tvr_str* tvr_str_decode_uri_component(tvr_str* s) {
  tvr_str* r = tvr_str_decode_uri_component_try(s);
  if (r == nullptr) {
    static const char kName[] = "URIError";
    static const char kMessage[] = "URI malformed";
    tvr_throw_error_named(tvr_str_new(kName, sizeof kName - 1), tvr_str_new(kMessage, sizeof kMessage - 1));
  }
  return r;
}

}  // extern "C"
