// String methods over UTF-8 storage with UTF-16 indexes.
#include "tvr_strmethods.h"

#include <cmath>
#include <cstring>

#include "tvr_num.h"
#include "tvr_sidx.h"
#include "tvr_trap.h"

namespace {

constexpr char kFffd[] = "\xEF\xBF\xBD";
// Upper bound for a padded length. As a power of two it converts to double exactly, and anything
// up to it casts to uint64_t without overflow.
constexpr uint64_t kTwo62 = uint64_t{1} << 62;
// Longest text a built result may have: 2^64 - 26 bytes, so that the block
// (text, 24 header bytes and the NUL) stays countable in 64 bits.
constexpr uint64_t kMaxText = UINT64_MAX - 25;

tvr_str* empty() { return TVR_LIT(tvr_lit_empty); }

// An unsigned view, so that bytes from 0x80 up compare as large values rather than negative ones.
const unsigned char* bytes(const tvr_str* s) { return reinterpret_cast<const unsigned char*>(s->data); }

// NaN to 0, else truncation toward zero (infinities stay).
double to_integer(double x) { return std::isnan(x) ? 0.0 : std::trunc(x); }

// A value already converted, clamped to 0..hi; safe to cast afterwards.
uint64_t clamp_to(double v, uint64_t hi) {
  // Written as a negated test so that NaN also ends up at 0.
  if (!(v > 0)) return 0;
  // Infinity and all values from hi up leave here, so the cast below only sees numbers that fit.
  if (v >= static_cast<double>(hi)) return hi;
  const uint64_t u = static_cast<uint64_t>(v);
  return u < hi ? u : hi;
}

// Bytes of the UTF-8 sequence a lead byte starts (well-formed text).
uint32_t seq_len(unsigned char b) {
  // The caller must stand on a lead byte: a continuation byte such as 0xA9 would be taken for the
  // start of a two-byte sequence.
  if (b < 0x80) return 1;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  return 4;
}

// Joins the payload bits of n bytes, where n comes from seq_len or from the distance between two
// boundaries. For 0xC3 0xA9 that is (3 << 6) | 0x29 = 0xE9. Nothing is validated.
uint32_t decode_at(const unsigned char* p, uint32_t n) {
  switch (n) {
    case 1: return p[0];
    case 2: return ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    case 3: return ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    default:
      return ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
  }
}

uint64_t u16_length(tvr_str* s) { return s->len == 0 ? 0 : tvr_sidx_u16_length(s); }

// Byte offset of a UTF-16 index no greater than L; all-ASCII strings map
// directly.
uint64_t byte_of(tvr_str* s, uint64_t L, uint64_t u, uint8_t* second) {
  *second = 0;
  // Equal counts prove the text is ASCII: a character of two or three bytes is one unit and one of
  // four bytes is two, so any of them makes the byte count larger.
  if (L == s->len) return u;
  // When u is the second half of a pair, second is set and the offset is that of the pair's first
  // byte. Callers that want to go past the pair add 4.
  return tvr_u16_to_byte_c(s, tvr_sidx(s), u, second);
}

uint64_t u16_of(tvr_str* s, uint64_t off) {
  if (off == 0) return 0;
  return tvr_byte_to_u16_c(s, tvr_sidx(s), off);
}

// A slice of bytes as a result: the empty literal, a one-character ASCII
// literal, or a new copy.
tvr_str* from_range(const char* p, uint64_t n) {
  if (n == 0) return empty();
  if (n == 1 && static_cast<unsigned char>(p[0]) < 0x80) {
    return TVR_LIT(tvr_ascii1[static_cast<unsigned char>(p[0])]);
  }
  return tvr_str_new(p, n);
}

// A new string of n bytes for the caller to fill; the NUL is written here.
tvr_str* new_filled(uint64_t n) {
  tvr_str* r = tvr_str_alloc_raw(n, n);
  r->data[n] = '\0';
  return r;
}

// First byte offset at or after `from` where needle occurs, or -1. The
// first byte is tested before the whole needle is compared.
int64_t find_forward(const tvr_str* hay, uint64_t from, const tvr_str* needle) {
  const uint64_t n = needle->len;
  const uint64_t len = hay->len;
  // The order matters: from > len is ruled out first, so len - from cannot wrap.
  if (from > len || len - from < n) return -1;
  // Reads a byte of the needle, so callers must deal with an empty needle before they call.
  const unsigned char first = bytes(needle)[0];
  const uint64_t last = len - n;  // last offset where a match fits
  const unsigned char* base = bytes(hay);
  uint64_t i = from;
  while (i <= last) {
    // The scan covers only offsets where the whole needle still fits, which keeps the memcmp below
    // inside the text.
    const void* hit = std::memchr(base + i, first, static_cast<size_t>(last - i + 1));
    if (hit == nullptr) return -1;
    i = static_cast<uint64_t>(static_cast<const unsigned char*>(hit) - base);
    if (n == 1 || std::memcmp(base + i + 1, bytes(needle) + 1, static_cast<size_t>(n - 1)) == 0) {
      return static_cast<int64_t>(i);
    }
    ++i;
  }
  return -1;
}

// The white space and line terminators that JavaScript's trim removes, including U+FEFF. U+0085 is
// not among them.
bool is_space(uint32_t c) {
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || c == 0x20;
  switch (c) {
    case 0x00A0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
    case 0xFEFF:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Moves by whole characters and returns the offset of the first one that is not a space, or `to`
// when there is none.
uint64_t skip_space_front(const tvr_str* s, uint64_t from, uint64_t to) {
  const unsigned char* p = bytes(s);
  while (from < to) {
    const uint32_t k = seq_len(p[from]);
    if (!is_space(decode_at(p + from, k))) break;
    from += k;
  }
  return from;
}

uint64_t skip_space_back(const tvr_str* s, uint64_t from, uint64_t to) {
  const unsigned char* p = bytes(s);
  while (to > from) {
    // Steps back from the last byte over continuation bytes (10xxxxxx) to the lead byte, so to - i
    // is the length of the last character. `from` must be a character boundary, as it is the lower
    // limit of this walk.
    uint64_t i = to - 1;
    while (i > from && (p[i] & 0xC0) == 0x80) --i;
    if (!is_space(decode_at(p + i, static_cast<uint32_t>(to - i)))) break;
    to = i;
  }
  return to;
}

// Slice between two UTF-16 indexes with 0 <= a < b <= L.
tvr_str* slice_units(tvr_str* s, uint64_t L, uint64_t a, uint64_t b) {
  // Also covers a > b, which tvr_str_slice relies on when its start lies after its end.
  if (a >= b) return empty();
  uint8_t a_second = 0;
  uint8_t b_second = 0;
  uint64_t from = byte_of(s, L, a, &a_second);
  const uint64_t to = byte_of(s, L, b, &b_second);
  if (!a_second && !b_second) return from_range(s->data + from, to - from);
  // A cut pair: its half becomes U+FFFD.
  if (a_second) from += 4;
  // This cannot wrap: if a is the second half of a pair, b > a lies at or after the next
  // character, at least 4 bytes on. For one four-byte character, the slice 1..2 moves from to 4
  // with to = 4, so mid is 0 and the result is a single U+FFFD.
  const uint64_t mid = to - from;
  const uint64_t n = mid + (a_second ? 3 : 0) + (b_second ? 3 : 0);
  tvr_str* r = new_filled(n);
  char* w = r->data;
  if (a_second) { std::memcpy(w, kFffd, 3); w += 3; }
  if (mid > 0) { std::memcpy(w, s->data + from, static_cast<size_t>(mid)); w += mid; }
  if (b_second) std::memcpy(w, kFffd, 3);
  return r;
}

// Writes `total` bytes at dst by repeating the `unit` bytes already there,
// doubling the copied prefix each step.
void fill_by_doubling(char* dst, uint64_t unit, uint64_t total) {
  uint64_t filled = unit;
  while (filled < total) {
    // At most the filled prefix is copied, so source and target never overlap. With unit 3 and
    // total 10 the prefix grows 3, 6, 10. The pattern stays in step because each copy starts at a
    // multiple of unit. A unit of 0 would never finish.
    const uint64_t k = filled < total - filled ? filled : total - filled;
    std::memcpy(dst + filled, dst, static_cast<size_t>(k));
    filled += k;
  }
}

}  // namespace

extern "C" {

double tvr_str_utf16_len(tvr_str* s) { return static_cast<double>(u16_length(s)); }

double tvr_str_char_code_at(tvr_str* s, double index) {
  const double i = to_integer(index);
  // A string never has more units than bytes, so this rejects far indexes before the length is
  // computed. The negated test catches negative values, and NaN has already become 0.
  if (!(i >= 0) || i >= static_cast<double>(s->len)) return NAN;
  const uint64_t u = static_cast<uint64_t>(i);
  if (u >= s->len) return NAN;
  const uint64_t L = u16_length(s);
  if (L == s->len) return bytes(s)[u];
  uint8_t second = 0;
  const uint64_t off = tvr_u16_to_byte_c(s, tvr_sidx(s), u, &second);
  // Two three-byte characters have 6 bytes but 2 units, so index 4 passes the byte test above and
  // has to be caught here.
  if (off >= s->len) return NAN;
  const uint32_t k = seq_len(bytes(s)[off]);
  const uint32_t c = decode_at(bytes(s) + off, k);
  if (k < 4) return c;
  // For 0x1F600 the first half is (0xF600 >> 10) + 0xD800 = 0xD83D and the second is 0xDC00 +
  // 0x200 = 0xDE00. The second needs no subtraction, as 0x10000 has no bits in the low ten.
  return second ? 0xDC00 + (c & 0x3FF) : ((c - 0x10000) >> 10) + 0xD800;
}

}  // extern "C"

namespace {

// Shared body of charAt and the character at an index; `whole` keeps both
// units of a pair together.
tvr_str* char_at(tvr_str* s, double index, bool whole) {
  const double i = to_integer(index);
  if (!(i >= 0) || i >= static_cast<double>(s->len)) return empty();
  const uint64_t u = static_cast<uint64_t>(i);
  if (u >= s->len) return empty();
  const uint64_t L = u16_length(s);
  // Equal counts mean ASCII, so the byte is a valid index into the table of one-character
  // literals.
  if (L == s->len) return TVR_LIT(tvr_ascii1[bytes(s)[u]]);
  uint8_t second = 0;
  const uint64_t off = tvr_u16_to_byte_c(s, tvr_sidx(s), u, &second);
  if (off >= s->len) return empty();
  const uint32_t k = seq_len(bytes(s)[off]);
  if (k == 1) return TVR_LIT(tvr_ascii1[bytes(s)[off]]);
  if (k == 4 && !whole) return tvr_str_new(kFffd, 3);
  // With `whole` set, an index on either half of a pair yields the full four bytes, since off is
  // the pair's start in both cases.
  return tvr_str_new(s->data + off, k);
}

}  // namespace

extern "C" {

tvr_str* tvr_str_char_at(tvr_str* s, double index) { return char_at(s, index, false); }

tvr_str* tvr_str_cp_at(tvr_str* s, double index) { return char_at(s, index, true); }

double tvr_str_index_of(tvr_str* s, tvr_str* search, double position) {
  const uint64_t L = u16_length(s);
  const uint64_t pos = clamp_to(to_integer(position), L);
  // An empty search matches at the clamped position, so "abc" with position 9 gives 3. Returning
  // here also keeps the empty needle away from find_forward.
  if (search->len == 0) return static_cast<double>(pos);
  uint8_t second = 0;
  uint64_t off = byte_of(s, L, pos, &second);
  if (second) off += 4;  // no match can begin inside a pair
  const int64_t m = find_forward(s, off, search);
  if (m < 0) return -1;
  // Matches are found as byte offsets, and only non-ASCII text needs the conversion back to units.
  return static_cast<double>(L == s->len ? static_cast<uint64_t>(m) : u16_of(s, static_cast<uint64_t>(m)));
}

double tvr_str_last_index_of(tvr_str* s, tvr_str* search) {
  const uint64_t n = search->len;
  if (n == 0) return static_cast<double>(u16_length(s));
  if (n > s->len) return -1;
  const unsigned char* p = bytes(s);
  const unsigned char first = bytes(search)[0];
  // Starts at the last offset where the search still fits and walks down, so the first hit is the
  // answer. The length test above keeps this subtraction from wrapping.
  uint64_t i = s->len - n;
  for (;;) {
    if (p[i] == first && std::memcmp(p + i, search->data, static_cast<size_t>(n)) == 0) {
      return static_cast<double>(u16_of(s, i));
    }
    // Tested before the decrement, because an unsigned i would wrap past 0.
    if (i == 0) return -1;
    --i;
  }
}

int32_t tvr_str_includes(tvr_str* s, tvr_str* search) {
  if (search->len == 0) return 1;
  if (search->len > s->len) return 0;
  return find_forward(s, 0, search) >= 0 ? 1 : 0;
}

int32_t tvr_str_starts_with(tvr_str* s, tvr_str* search) {
  const uint64_t n = search->len;
  // The length is compared first so that memcmp never reads past the end of s.
  return s->len >= n && std::memcmp(s->data, search->data, static_cast<size_t>(n)) == 0 ? 1 : 0;
}

int32_t tvr_str_ends_with(tvr_str* s, tvr_str* search) {
  const uint64_t n = search->len;
  return s->len >= n && std::memcmp(s->data + (s->len - n), search->data, static_cast<size_t>(n)) == 0
             ? 1
             : 0;
}

tvr_str* tvr_str_substring(tvr_str* s, double start, double end) {
  const uint64_t L = u16_length(s);
  const uint64_t a = clamp_to(to_integer(start), L);
  const uint64_t b = clamp_to(to_integer(end), L);
  // Bounds in the wrong order are swapped, so 5 and 2 select units 2 to 5. tvr_str_slice gives an
  // empty string there.
  return a < b ? slice_units(s, L, a, b) : slice_units(s, L, b, a);
}

}  // extern "C"

namespace {

// slice's relative index: from the end when negative, clamped to 0..L.
uint64_t relative(double v, uint64_t L) {
  v = to_integer(v);
  if (v < 0) {
    // With L = 5, -2 becomes 3, while -9 becomes -4 and then 0. Negative infinity stays infinite
    // and also gives 0.
    v += static_cast<double>(L);
    return v > 0 ? clamp_to(v, L) : 0;
  }
  return clamp_to(v, L);
}

}  // namespace

extern "C" {

tvr_str* tvr_str_slice(tvr_str* s, double start, double end) {
  const uint64_t L = u16_length(s);
  return slice_units(s, L, relative(start, L), relative(end, L));
}

tvr_str* tvr_str_repeat(tvr_str* s, double count) {
  const double c = to_integer(count);
  // Runs after truncation, so -0.5 has become -0 and counts as zero repeats rather than an error.
  if (c < 0 || c == INFINITY) tvr_trap("tolvc: RangeError: Invalid count value\n");
  // Comes before the size limit, so an empty string accepts any finite count, and n is not 0 in
  // the division below.
  if (c == 0 || s->len == 0) return empty();
  const uint64_t n = s->len;
  const uint64_t limit = kMaxText / n;
  // The limit is found by division, so the product below cannot wrap. The test against 2^64 must
  // come first, as casting a larger double is undefined.
  if (c >= 18446744073709551616.0 || static_cast<uint64_t>(c) > limit) tvr_oom();
  const uint64_t total = static_cast<uint64_t>(c) * n;
  tvr_str* r = new_filled(total);
  // The first copy is the seed that fill_by_doubling repeats.
  std::memcpy(r->data, s->data, static_cast<size_t>(n));
  fill_by_doubling(r->data, n, total);
  return r;
}

tvr_str* tvr_str_trim(tvr_str* s) {
  const uint64_t a = skip_space_front(s, 0, s->len);
  // Starting from a matters for text that is all white space: a is then the full length, the
  // backward walk ends at once and b - a is 0.
  const uint64_t b = skip_space_back(s, a, s->len);
  return from_range(s->data + a, b - a);
}

tvr_str* tvr_str_trim_start(tvr_str* s) {
  const uint64_t a = skip_space_front(s, 0, s->len);
  return from_range(s->data + a, s->len - a);
}

tvr_str* tvr_str_trim_end(tvr_str* s) {
  const uint64_t b = skip_space_back(s, 0, s->len);
  return from_range(s->data, b);
}

tvr_arr* tvr_str_split_limit(tvr_str* s, tvr_str* sep, double limit) {
  tvr_arr* out = tvr_arr_new(TVR_ELEM_STR, 0);
  // The conversion wraps, so a limit of -1 becomes 4294967295, and NaN becomes 0 and yields an
  // empty array.
  const uint64_t lim = tvr_to_uint32(limit);
  if (lim == 0) return out;
  const unsigned char* p = bytes(s);
  const uint64_t len = s->len;

  if (sep->len == 0) {
    // One piece per UTF-16 unit; each half of a pair is U+FFFD.
    uint64_t i = 0;
    while (i < len && out->len < lim) {
      const uint32_t k = seq_len(p[i]);
      if (k == 1) {
        tvr_arr_push_ref(out, TVR_LIT(tvr_ascii1[p[i]]));
      } else if (k < 4) {
        tvr_arr_push_ref(out, tvr_str_new(s->data + i, k));
      } else {
        tvr_arr_push_ref(out, TVR_LIT(tvr_lit_fffd));
        // The limit may fall between the two halves, so it is checked again before the second one.
        if (out->len < lim) tvr_arr_push_ref(out, TVR_LIT(tvr_lit_fffd));
      }
      i += k;
    }
    return out;
  }

  uint64_t at = 0;
  // For "a," split at "," the hit at 1 moves at to 2, nothing is left to search, and the push
  // after the loop adds the empty last piece.
  while (len - at >= sep->len) {
    const int64_t m = find_forward(s, at, sep);
    if (m < 0) break;
    const uint64_t hit = static_cast<uint64_t>(m);
    tvr_arr_push_ref(out, from_range(s->data + at, hit - at));
    // Returns before the tail is added, so the array never holds more than lim pieces.
    if (out->len >= lim) return out;
    at = hit + sep->len;
  }
  tvr_arr_push_ref(out, from_range(s->data + at, len - at));
  return out;
}

// 2^32 - 1 is the largest value the limit conversion can give.
tvr_arr* tvr_str_split(tvr_str* s, tvr_str* sep) { return tvr_str_split_limit(s, sep, 4294967295.0); }

tvr_str* tvr_pad_impl(tvr_str* s, tvr_str* fill, uint32_t at_start, double max_length) {
  const uint64_t L = u16_length(s);
  const double m = to_integer(max_length);
  // Nothing to add: s itself comes back with one more reference, so the caller releases the result
  // just as it would a new string. An empty fill must leave here, as F would be 0 in the division
  // below.
  if (!(m > static_cast<double>(L)) || fill->len == 0) return tvr_str_retain(s);
  if (m > static_cast<double>(kTwo62)) tvr_oom();
  const uint64_t target = static_cast<uint64_t>(m);
  if (target <= L) return tvr_str_retain(s);
  const uint64_t need = target - L;
  const uint64_t F = u16_length(fill);
  // Padding one unit to 6 with "abc" needs 5 units: whole = 1 and rest = 2, which gives "abcab".
  const uint64_t whole = need / F;
  const uint64_t rest = need % F;

  // The leading `rest` units of the fill, whole characters only; a pair cut
  // after its first unit ends the padding with U+FFFD instead.
  const unsigned char* fp = bytes(fill);
  uint64_t part = 0;
  uint64_t units = 0;
  bool cut = false;
  while (units < rest) {
    const uint32_t k = seq_len(fp[part]);
    const uint64_t w = k == 4 ? 2 : 1;
    // Only a pair with one unit of room left gets here, and the U+FFFD fills exactly that unit. A
    // fill of one pair with need 3 gives whole = 1 and a cut: 4 + 3 = 7 bytes.
    if (units + w > rest) { cut = true; break; }
    part += k;
    units += w;
  }

  uint64_t pad;
  // Each step is checked for overflow, and the last test leaves room for s itself. The unchecked
  // sums and products below depend on this.
  if (__builtin_mul_overflow(whole, fill->len, &pad) || __builtin_add_overflow(pad, part, &pad) ||
      __builtin_add_overflow(pad, uint64_t{cut ? 3u : 0u}, &pad) || pad > kMaxText - s->len) {
    tvr_oom();
  }
  const uint64_t total = pad + s->len;
  tvr_str* r = new_filled(total);
  char* padding = r->data + (at_start ? 0 : s->len);
  char* text = r->data + (at_start ? pad : 0);
  const uint64_t whole_bytes = whole * fill->len;
  if (whole > 0) {
    // Places one copy of the fill as the seed. The partial fill and the U+FFFD then follow at
    // whole_bytes, in that order.
    std::memcpy(padding, fill->data, static_cast<size_t>(fill->len));
    fill_by_doubling(padding, fill->len, whole_bytes);
  }
  if (part > 0) std::memcpy(padding + whole_bytes, fill->data, static_cast<size_t>(part));
  if (cut) std::memcpy(padding + whole_bytes + part, kFffd, 3);
  if (s->len > 0) std::memcpy(text, s->data, static_cast<size_t>(s->len));
  return r;
}

tvr_str* tvr_str_pad_start(tvr_str* s, tvr_str* fill, double max_length) {
  return tvr_pad_impl(s, fill, 1, max_length);
}

tvr_str* tvr_str_pad_end(tvr_str* s, tvr_str* fill, double max_length) {
  return tvr_pad_impl(s, fill, 0, max_length);
}

// Well-formed UTF-8 cannot encode a lone surrogate, so the answer does not depend on the text. For
// the same reason tvr_str_to_well_formed hands back s with one more reference.
int32_t tvr_str_is_well_formed(tvr_str*) { return 1; }

tvr_str* tvr_str_to_well_formed(tvr_str* s) { return tvr_str_retain(s); }

}  // extern "C"
