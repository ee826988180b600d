// String.raw and String.fromCharCode.
#include "tvr_strbuild.h"

#include <cstring>

#include "tvr_alloc.h"
#include "tvr_num.h"

namespace {

// Largest power of two a uint64_t can hold. Capacities run 64, 128, 256 and so on, so a need above
// 2^63 would make the doubling in append wrap to 0 and loop forever.
constexpr uint64_t kScratchMax = uint64_t{1} << 63;

// A growable scratch buffer that starts at 64 bytes and doubles.
struct Scratch {
  char* data;
  uint64_t len = 0;
  uint64_t cap = 64;

  Scratch() : data(static_cast<char*>(tvr_mem_alloc(64))) {
    if (data == nullptr) tvr_oom();
  }
  ~Scratch() { tvr_mem_free(data); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  void append(const tvr_str* s) {
    const uint64_t n = s->len;
    if (n == 0) return;
    uint64_t need;
    // Both tests come before any growth or copy: the first catches a sum that wraps, the second a
    // sum that doubling cannot reach.
    if (__builtin_add_overflow(len, n, &need) || need > kScratchMax) tvr_oom();
    if (need > cap) {
      uint64_t c = cap;
      while (c < need) c *= 2;  // need <= 2^63, so this stops at 2^63 at most
      if (c > SIZE_MAX) tvr_oom();
      void* p = tvr_mem_realloc(data, static_cast<size_t>(c));
      if (p == nullptr) tvr_oom();
      data = static_cast<char*>(p);
      cap = c;
    }
    std::memcpy(data + len, s->data, static_cast<size_t>(n));
    len = need;
  }
};

// Writes cp as one to four bytes at w and returns the position after them. It checks neither room
// nor surrogates, so the caller must size the buffer and replace unpaired surrogates first.
char* put_utf8(char* w, uint32_t cp) {
  if (cp < 0x80) {
    *w++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *w++ = static_cast<char>(0xC0 | (cp >> 6));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *w++ = static_cast<char>(0xE0 | (cp >> 12));
    *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *w++ = static_cast<char>(0xF0 | (cp >> 18));
    *w++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return w;
}

}  // namespace

extern "C" {

tvr_str* tvr_str_raw(const tvr_arr* raw, const tvr_arr* subs) {
  Scratch buf;
  for (uint64_t i = 0; i < raw->len; ++i) {
    buf.append(static_cast<const tvr_str*>(raw->slots[i].ref));
    // With two raw pieces and three substitutions only i = 0 passes: at i = 1 the last raw piece
    // is already in and nothing may follow it.
    if (i + 1 < raw->len && i < subs->len) buf.append(static_cast<const tvr_str*>(subs->slots[i].ref));
  }
  return tvr_str_new(buf.data, buf.len);
}

uint32_t tvr_fcc_arr_unit(const void* source, uint64_t index) {
  const double v = tvr_arr_get_f64(static_cast<const tvr_arr*>(source), static_cast<double>(index));
  // The mask follows the 32-bit conversion, so -1 becomes 0xFFFFFFFF and then 0xFFFF.
  return tvr_to_uint32(v) & 0xFFFFu;
}

uint32_t tvr_fcc_bytes_unit(const void* source, uint64_t index) {
  const double v = tvr_bytes_get(static_cast<const tvr_bytes*>(source), static_cast<double>(index));
  return tvr_to_uint32(v) & 0xFFFFu;
}

tvr_str* tvr_str_from_units(uint64_t count, tvr_fcc_unit_fn unit, const void* source) {
  // Three bytes per unit at most (a pair is four bytes for two units).
  if (count > (UINT64_MAX - 1) / 3 || 3 * count + 1 > SIZE_MAX) tvr_oom();
  // The extra byte keeps the request above zero when count is 0.
  char* buf = static_cast<char*>(tvr_mem_alloc(static_cast<size_t>(3 * count + 1)));
  if (buf == nullptr) tvr_oom();
  char* w = buf;
  uint64_t i = 0;
  while (i < count) {
    uint32_t u = unit(source, i++);
    // i is already past u here, so i < count means a partner may follow. A high surrogate in last
    // place drops to the next branch.
    if (u >= 0xD800 && u <= 0xDBFF && i < count) {
      const uint32_t next = unit(source, i);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        // 0xD83D and 0xDE00 give 0x3D * 0x400 + 0x200 + 0x10000 = 0x1F600. Only this path consumes
        // the second unit.
        w = put_utf8(w, (u - 0xD800) * 0x400 + (next - 0xDC00) + 0x10000);
        ++i;
        continue;
      }
      u = 0xFFFD;  // the next unit gets its own turn
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      u = 0xFFFD;
    }
    w = put_utf8(w, u);
  }
  tvr_str* r = tvr_str_new(buf, static_cast<uint64_t>(w - buf));
  tvr_mem_free(buf);
  return r;
}

tvr_str* tvr_str_from_char_code(const tvr_arr* units) {
  return tvr_str_from_units(units->len, tvr_fcc_arr_unit, units);
}

tvr_str* tvr_str_from_char_code_bytes(const tvr_bytes* units) {
  return tvr_str_from_units(units->len, tvr_fcc_bytes_unit, units);
}

}  // extern "C"
