// String blocks, the spare block, concatenation and the orderings.
#include "tvr_str.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "tvr_alloc.h"
#include "tvr_sidx.h"

static_assert(std::is_standard_layout_v<tvr_str>);
static_assert(sizeof(tvr_str) == 24);
static_assert(offsetof(tvr_str, rc) == 0);
static_assert(offsetof(tvr_str, len) == 8);
static_assert(offsetof(tvr_str, cap) == 16);
static_assert(offsetof(tvr_str, data) == 24);
static_assert(sizeof(tvr_str) + 1 == TVR_STR_OVERHEAD);

extern "C" {

tvr_str* tvr_str_spare = nullptr;

}  // extern "C"

namespace {

constexpr uint64_t kSpareMin = 512;

// A fresh block for `cap` bytes of text plus header and NUL; traps when the
// size does not fit or the allocator refuses.
tvr_str* fresh_block(uint64_t cap) {
  if (cap > UINT64_MAX - TVR_STR_OVERHEAD || cap + TVR_STR_OVERHEAD > SIZE_MAX) tvr_oom();
  void* p = tvr_mem_alloc(static_cast<size_t>(cap + TVR_STR_OVERHEAD));
  if (p == nullptr) tvr_oom();
  tvr_str* s = static_cast<tvr_str*>(p);
  s->cap = cap;
  return s;
}

// The spare block, when a request for capacity n falls in its reuse window
// (between a quarter of its capacity and all of it); else null.
tvr_str* take_spare(uint64_t n) {
  tvr_str* sp = tvr_str_spare;
  if (sp == nullptr || n > sp->cap || sp->cap / 4 > n) return nullptr;
  tvr_str_spare = nullptr;
  return sp;
}

// Capacity for a string that outgrows a block it owns alone: about half
// again plus 16, never less than what is needed.
uint64_t grown_capacity(uint64_t k, uint64_t need) {
  uint64_t c;
  if (__builtin_add_overflow(k, k / 2, &c) || __builtin_add_overflow(c, uint64_t{16}, &c)) return need;
  return c < need ? need : c;
}

struct Seq {
  uint32_t cp;
  uint32_t len;
};

// One UTF-8 sequence at p (n > 0 bytes left); the length comes from the lead
// byte and is cut to what is there.
Seq decode(const unsigned char* p, uint64_t n) {
  const unsigned char b = p[0];
  uint32_t len;
  uint32_t cp;
  if (b < 0x80) {
    return {b, 1};
  } else if ((b & 0xE0) == 0xC0) {
    len = 2;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3;
    cp = b & 0x0F;
  } else {
    len = 4;
    cp = b & 0x07;
  }
  if (len > n) len = static_cast<uint32_t>(n);
  for (uint32_t i = 1; i < len; ++i) cp = (cp << 6) | (p[i] & 0x3F);
  return {cp, len};
}

uint32_t first_unit(uint32_t cp) { return cp < 0x10000 ? cp : 0xD800 + ((cp - 0x10000) >> 10); }

}  // namespace

extern "C" {

tvr_str* tvr_str_new(const char* bytes, uint64_t len) {
  tvr_str* s = fresh_block(len);
  s->rc = 1;
  s->len = len;
  if (len > 0) std::memcpy(s->data, bytes, static_cast<size_t>(len));
  s->data[len] = '\0';
  return s;
}

tvr_str* tvr_str_alloc_raw(uint64_t len, uint64_t cap) {
  tvr_str* s = take_spare(cap);
  if (s == nullptr) s = fresh_block(cap);
  s->rc = 1;
  s->len = len;
  return s;
}

tvr_str* tvr_str_regrow(tvr_str* s, uint64_t new_cap) {
  tvr_sidx_purge(s);
  if (new_cap > UINT64_MAX - TVR_STR_OVERHEAD || new_cap + TVR_STR_OVERHEAD > SIZE_MAX) tvr_oom();
  void* p = tvr_mem_realloc(s, static_cast<size_t>(new_cap + TVR_STR_OVERHEAD));
  if (p == nullptr) tvr_oom();
  tvr_str* g = static_cast<tvr_str*>(p);
  g->cap = new_cap;
  return g;
}

void tvr_str_release(tvr_str* s) {
  if (s == nullptr || s->rc == TVR_IMMORTAL) return;
  if (--s->rc != 0) return;
  tvr_sidx_purge(s);
  if (s->cap >= kSpareMin) {
    tvr_str* old = tvr_str_spare;
    tvr_str_spare = s;
    tvr_mem_free(old);
  } else {
    tvr_mem_free(s);
  }
}

tvr_str* tvr_str_concat(tvr_str* left, tvr_str* right) {
  const uint64_t l = left->len;
  const uint64_t r = right->len;
  // L + R + 26 must fit in 64 bits; test R on its own first so that the
  // bound for L cannot wrap round for an absurd right length.
  if (r > UINT64_MAX - 26 || l > UINT64_MAX - 26 - r) tvr_oom();
  const uint64_t n = l + r;

  uint64_t cap;
  if (left != right && left->rc == 1) {
    if (n <= left->cap) {
      std::memcpy(left->data + l, right->data, static_cast<size_t>(r));
      left->len = n;
      left->data[n] = '\0';
      tvr_sidx_note_append(left, l);
      left->rc = 2;  // the caller's old reference plus the result
      return left;
    }
    cap = grown_capacity(left->cap, n);
  } else if (left->rc == 1) {
    cap = grown_capacity(left->cap, n);
  } else {
    cap = (n >= 512 && n < (uint64_t{1} << 63) - 12) ? n + n / 2 : n;
  }

  tvr_str* s = take_spare(n);
  if (s == nullptr) s = fresh_block(cap);
  s->rc = 1;
  s->len = n;
  if (l > 0) std::memcpy(s->data, left->data, static_cast<size_t>(l));
  if (r > 0) std::memcpy(s->data + l, right->data, static_cast<size_t>(r));
  s->data[n] = '\0';
  return s;
}

int tvr_str_eq(const tvr_str* a, const tvr_str* b) {
  if (a == b) return 1;
  if (a->len != b->len) return 0;
  return std::memcmp(a->data, b->data, static_cast<size_t>(a->len)) == 0 ? 1 : 0;
}

int tvr_str_cmp(const tvr_str* a, const tvr_str* b) {
  const uint64_t m = a->len < b->len ? a->len : b->len;
  const int c = m > 0 ? std::memcmp(a->data, b->data, static_cast<size_t>(m)) : 0;
  if (c != 0) return c;
  if (a->len < b->len) return -1;
  return a->len > b->len ? 1 : 0;
}

int tvr_str_cmp_u16(const tvr_str* a, const tvr_str* b) {
  const unsigned char* pa = reinterpret_cast<const unsigned char*>(a->data);
  const unsigned char* pb = reinterpret_cast<const unsigned char*>(b->data);
  uint64_t ia = 0;
  uint64_t ib = 0;
  while (ia < a->len && ib < b->len) {
    const Seq sa = decode(pa + ia, a->len - ia);
    const Seq sb = decode(pb + ib, b->len - ib);
    const uint32_t ua = first_unit(sa.cp);
    const uint32_t ub = first_unit(sb.cp);
    if (ua != ub) return ua < ub ? -1 : 1;
    // Same high surrogate: the low surrogates, that is the code points, decide.
    if (sa.len == 4 && sb.len == 4 && sa.cp != sb.cp) return sa.cp < sb.cp ? -1 : 1;
    ia += sa.len;
    ib += sb.len;
  }
  if (ia >= a->len) return ib < b->len ? -1 : 0;
  return 1;
}

void* tvr_str_retain_v(void* s) { return tvr_str_retain(static_cast<tvr_str*>(s)); }

void* tvr_str_release_v(void* s) {
  tvr_str_release(static_cast<tvr_str*>(s));
  return s;
}

__attribute__((noinline)) void tvr_oom(void) {
  static const char kMsg[] = "tolvc: out of memory\n";
  tvr_library_trap_deliver(kMsg, sizeof kMsg - 1, reinterpret_cast<uint64_t>(__builtin_return_address(0)));
}

// One routine under every name the other modules call.
void tvr_arr_oom(void) __attribute__((alias("tvr_oom")));
void tvr_map_oom(void) __attribute__((alias("tvr_oom")));
void tvr_error_oom(void) __attribute__((alias("tvr_oom")));

}  // extern "C"
