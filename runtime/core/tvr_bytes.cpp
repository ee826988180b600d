// Typed arrays, byte buffers and DataViews.
#include "tvr_bytes.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "tvr_alloc.h"
#include "tvr_error.h"
#include "tvr_num.h"
#include "tvr_str.h"

namespace {

constexpr double kMaxSafe = 9007199254740991.0;  // 2^53 - 1

// One step is enough, because views are made with a root as their owner and never with another
// view.
tvr_bytes* root_of(const tvr_bytes* a) {
  return a->owner != nullptr ? a->owner : const_cast<tvr_bytes*>(a);
}

// NaN counts as 0, then truncation toward zero.
double to_integer(double v) { return std::isnan(v) ? 0.0 : std::trunc(v); }

// Start/end of slice, fill and subarray: negative counts from the end, the
// result is clamped to [0, n]. Infinities clamp to 0 or n.
uint64_t relative_index(double v, uint64_t n) {
  // With n = 5, -2 becomes 3, -9 becomes -4 and clamps to 0, and 7 clamps to 5. The cast at the
  // end is reached only for values strictly between 0 and n, where it is well defined.
  double t = to_integer(v);
  const double len = static_cast<double>(n);
  if (t < 0) t += len;
  if (t <= 0) return 0;
  if (t >= len) return n;
  return static_cast<uint64_t>(t);
}

// Callers go on to return a neutral value such as null, -1 or 0.0, so they must not rely on
// control leaving here.
void throw_range(const char* text) {
  tvr_throw_error_msg(TVR_ERR_RANGE, text, std::strlen(text));
}

// Formats "<prefix><number text><suffix>" into a buffer of `cap` bytes (the
// message is cut to cap - 1 bytes) and throws it as a RangeError.
void throw_range_num(const char* prefix, double number, const char* suffix, size_t cap) {
  char num[32];
  const uint64_t n = tvr_f64_to_str(num, number);
  char buf[128];
  if (cap > sizeof buf) cap = sizeof buf;
  std::snprintf(buf, cap, "%s%.*s%s", prefix, static_cast<int>(n), num, suffix);
  throw_range(buf);
}

// Ends in a fatal trap, unlike the range helpers above, whose callers return normally after the
// error is raised.
[[noreturn]] void index_trap(double index, uint64_t len) {
  char num[32];
  tvr_f64_to_str(num, index);
  tvr_trap_fmt("tolvc: RangeError: typed array index %s out of bounds (length %zu)\n", num,
               static_cast<size_t>(len));
}

// The condition is written as a negated "all good" test so that NaN, for which each comparison is
// false, traps too. Infinity equals its own truncation but fails the length test; 1.5 fails the
// first one; -0 passes as 0.
uint64_t checked_index(const tvr_bytes* a, double index) {
  if (!(index == std::trunc(index) && index >= 0 && index < static_cast<double>(a->len))) {
    index_trap(index, a->len);
  }
  return static_cast<uint64_t>(index);
}

// A new owner of `len` zero-filled elements (at least one element of room).
tvr_bytes* new_owner(tvr_bytes_kind kind, uint64_t len) {
  const uint64_t esize = tvr_bytes_elem_size(kind);
  const uint64_t elems = len > 0 ? len : 1;
  // Checked by division before multiplying, since a wrapped product would give a block too small
  // for len.
  if (elems > SIZE_MAX / esize) tvr_oom();
  const size_t bytes = static_cast<size_t>(elems * esize);
  void* data = tvr_mem_alloc(bytes);
  if (data == nullptr) tvr_oom();
  std::memset(data, 0, bytes);
  auto* a = static_cast<tvr_bytes*>(tvr_mem_alloc(sizeof(tvr_bytes)));
  if (a == nullptr) {
    // No record owns the data block yet, so it has to be freed here.
    tvr_mem_free(data);
    tvr_oom();
  }
  a->rc = 1;
  a->len = len;
  a->kind = kind;
  a->data = data;
  a->owner = nullptr;
  return a;
}

// A new view record over `root`'s data (the root is retained).
tvr_bytes* new_view(tvr_bytes* root, tvr_bytes_kind kind, void* data, uint64_t len) {
  auto* v = static_cast<tvr_bytes*>(tvr_mem_alloc(sizeof(tvr_bytes)));
  if (v == nullptr) tvr_oom();
  v->rc = 1;
  v->len = len;
  v->kind = kind;
  v->data = data;
  v->owner = tvr_bytes_retain(root);
  return v;
}

// Does no bounds check, so i must already be below len. Conversion depends on the kind: bytes wrap
// modulo 256, so 257 is stored as 1 and -1 as 255. The wider kinds are copied with memcpy to
// respect aliasing and alignment rules.
void store(tvr_bytes* a, uint64_t i, double value) {
  switch (a->kind) {
    case TVR_BYTES_U8:
      static_cast<uint8_t*>(a->data)[i] = static_cast<uint8_t>(tvr_to_uint32(value));
      break;
    case TVR_BYTES_F32: {
      const float f = static_cast<float>(value);
      std::memcpy(static_cast<char*>(a->data) + i * 4, &f, 4);
      break;
    }
    case TVR_BYTES_F64:
      std::memcpy(static_cast<char*>(a->data) + i * 8, &value, 8);
      break;
    default: {  // Uint32, Int32 and any other 4-byte kind: ToUint32's bits
      const uint32_t u = tvr_to_uint32(value);
      std::memcpy(static_cast<char*>(a->data) + i * 4, &u, 4);
      break;
    }
  }
}

// The counterpart of store, with the same requirement on i. Unsigned and signed 32-bit elements
// have the same stored bits and differ only here: all ones reads as 4294967295 or as -1.
double load(const tvr_bytes* a, uint64_t i) {
  const char* p = static_cast<const char*>(a->data);
  switch (a->kind) {
    case TVR_BYTES_U8:
      return static_cast<double>(static_cast<const uint8_t*>(a->data)[i]);
    case TVR_BYTES_U32: {
      uint32_t u;
      std::memcpy(&u, p + i * 4, 4);
      return static_cast<double>(u);
    }
    case TVR_BYTES_F32: {
      float f;
      std::memcpy(&f, p + i * 4, 4);
      return static_cast<double>(f);
    }
    case TVR_BYTES_I32: {
      int32_t s;
      std::memcpy(&s, p + i * 4, 4);
      return static_cast<double>(s);
    }
    case TVR_BYTES_F64: {
      double d;
      std::memcpy(&d, p + i * 8, 8);
      return d;
    }
    default:
      return 0.0;
  }
}

uint64_t num_type_size(tvr_num_type type) {
  switch (type) {
    case TVR_NUM_U8:
    case TVR_NUM_I8:
      return 1;
    case TVR_NUM_U16:
    case TVR_NUM_I16:
      return 2;
    case TVR_NUM_U32:
    case TVR_NUM_I32:
    case TVR_NUM_F32:
      return 4;
    // Both 64-bit integer types and the double land here.
    default:
      return 8;
  }
}

// The DataView access offset, or -1 with the RangeError thrown.
int64_t dataview_offset(const tvr_bytes* view, double byte_offset, uint64_t size) {
  const double o = to_integer(byte_offset);
  // The sum is formed in doubles, so a huge offset cannot wrap around. In a view of 10 bytes a
  // 4-byte access fits at offset 6 and throws at 7. An offset of -0.5 truncates to zero and is
  // accepted.
  if (o < 0 || o > kMaxSafe || o + static_cast<double>(size) > static_cast<double>(view->len)) {
    throw_range("Offset is outside the bounds of the DataView");
    return -1;
  }
  return static_cast<int64_t>(o);
}

// ToBigInt64/ToBigUint64 of the truncated value: its residue modulo 2^64 as a
// two's-complement pattern (NaN and infinities give 0).
uint64_t to_u64_bits(double value) {
  if (!std::isfinite(value)) return 0;
  // fmod is exact and keeps the sign of its first operand, so the magnitude stays below 2^64 and
  // fits the cast. Negative results are then negated in unsigned arithmetic: -1 gives 2^64 - 1.
  const double m = std::fmod(std::trunc(value), 18446744073709551616.0);
  if (m < 0) return uint64_t{0} - static_cast<uint64_t>(-m);
  return static_cast<uint64_t>(m);
}

}  // namespace

extern "C" {

uint64_t tvr_bytes_elem_size(tvr_bytes_kind kind) {
  if (kind == TVR_BYTES_U8) return 1;
  if (kind == TVR_BYTES_F64) return 8;
  return 4;
}

// Truncation comes before the range check, so NaN and -0.5 both make an empty array, while -1
// throws.
tvr_bytes* tvr_bytes_new(tvr_bytes_kind kind, double length) {
  const double n = to_integer(length);
  if (n < 0 || n > kMaxSafe) {
    throw_range_num("Invalid typed array length: ", n, "", 80);
    return nullptr;
  }
  return new_owner(kind, static_cast<uint64_t>(n));
}

// Copies the span, so the result does not depend on the caller's memory afterwards. A null pointer
// is accepted with length 0.
tvr_bytes* tvr_bytes_from_data(const uint8_t* bytes, uint64_t len) {
  if (bytes == nullptr && len != 0) {
    tvr_trap("tolvc: native callback passed a NULL span with nonzero length\n");
  }
  tvr_bytes* a = new_owner(TVR_BYTES_U8, len);
  if (len != 0) std::memcpy(a->data, bytes, static_cast<size_t>(len));
  return a;
}

// The copy is an owner with its own data even when the source is a view, and it holds just the
// view's elements.
tvr_bytes* tvr_bytes_copy(tvr_bytes* a) {
  tvr_bytes* c = new_owner(a->kind, a->len);
  if (a->len != 0) {
    std::memcpy(c->data, a->data, static_cast<size_t>(a->len * tvr_bytes_elem_size(a->kind)));
  }
  return c;
}

void tvr_bytes_release(tvr_bytes* a) {
  if (a == nullptr || a->rc == TVR_IMMORTAL) return;
  if (--a->rc != 0) return;
  // A view gives up its reference on the root and never frees the data itself; the root frees it
  // with its own last release. The recursion goes one level deep, because a root has no owner.
  if (a->owner != nullptr) {
    tvr_bytes_release(a->owner);
  } else {
    tvr_mem_free(a->data);
  }
  tvr_mem_free(a);
}

void* tvr_bytes_retain_v(void* a) { return tvr_bytes_retain(static_cast<tvr_bytes*>(a)); }

// Always gives null, in the pointer-in, pointer-out shape that arrays expect of an element release
// function.
void* tvr_bytes_release_v(void* a) {
  tvr_bytes_release(static_cast<tvr_bytes*>(a));
  return nullptr;
}

double tvr_bytes_len(const tvr_bytes* a) { return static_cast<double>(a->len); }

double tvr_bytes_byte_len(const tvr_bytes* a) {
  return static_cast<double>(a->len * tvr_bytes_elem_size(a->kind));
}

double tvr_bytes_byte_offset(const tvr_bytes* a) {
  if (a->owner == nullptr) return 0.0;
  // Measured in bytes from the start of the root, so a subarray from element 2 of a 32-bit owner
  // gives 8.
  return static_cast<double>(static_cast<const char*>(a->data) -
                             static_cast<const char*>(a->owner->data));
}

// Two arrays share a buffer when they lead to the same root. Subarrays and DataViews do; slices
// and copies have a root of their own.
int32_t tvr_bytes_same_buffer(const tvr_bytes* a, const tvr_bytes* b) {
  return root_of(a) == root_of(b) ? 1 : 0;
}

void tvr_bytes_copy_contents(tvr_bytes* dst, const tvr_bytes* src) {
  if (dst->kind != src->kind || dst->len != src->len) {
    tvr_trap("tolvc: typed array snapshot shape changed\n");
  }
  if (src->len != 0) {
    // Both may be views of one root with overlapping ranges, so memcpy would not do.
    std::memmove(dst->data, src->data, static_cast<size_t>(src->len * tvr_bytes_elem_size(src->kind)));
  }
}

double tvr_bytes_get(const tvr_bytes* a, double index) { return load(a, checked_index(a, index)); }

void tvr_bytes_set(tvr_bytes* a, double index, double value) {
  store(a, checked_index(a, index), value);
}

tvr_bytes* tvr_bytes_slice(tvr_bytes* a, double start, double end) {
  const uint64_t s = relative_index(start, a->len);
  const uint64_t e = relative_index(end, a->len);
  // Crossed bounds, such as start 4 and end 2, give an empty result instead of a wrapped unsigned
  // count.
  const uint64_t count = e > s ? e - s : 0;
  tvr_bytes* r = new_owner(a->kind, count);
  if (count != 0) {
    const uint64_t esize = tvr_bytes_elem_size(a->kind);
    std::memcpy(r->data, static_cast<const char*>(a->data) + s * esize, static_cast<size_t>(count * esize));
  }
  return r;
}

tvr_bytes* tvr_bytes_fill_elem(tvr_bytes* a, double value, double start, double end) {
  const uint64_t s = relative_index(start, a->len);
  const uint64_t e = relative_index(end, a->len);
  for (uint64_t i = s; i < e; ++i) store(a, i, value);
  // The same array comes back with an extra reference, which the caller must release.
  return tvr_bytes_retain(a);
}

tvr_bytes* tvr_bytes_subarray(tvr_bytes* a, double begin, double end) {
  const uint64_t b = relative_index(begin, a->len);
  const uint64_t e = relative_index(end, a->len);
  const uint64_t count = e > b ? e - b : 0;
  void* data = static_cast<char*>(a->data) + b * tvr_bytes_elem_size(a->kind);
  // The element position counts from this view's data, but the owner is the root, so a subarray of
  // a subarray does not keep the middle one alive.
  return new_view(root_of(a), a->kind, data, count);
}

void tvr_bytes_set_from(tvr_bytes* dst, const tvr_bytes* src, double offset) {
  // The byte count below is taken from the destination's element size; a
  // source of another kind would be read past its end (or only in part).
  if (dst->kind != src->kind) {
    tvr_trap("tolvc: internal error: typed array set() from a source of another element kind\n");
  }
  const double o = to_integer(offset);
  // With 5 destination and 3 source elements, offset 2 fits and 3 throws. The check runs before
  // the empty-source return, so a bad offset throws even when there is nothing to copy.
  if (o < 0 || o + static_cast<double>(src->len) > static_cast<double>(dst->len)) {
    throw_range("offset is out of bounds");
    return;
  }
  if (src->len == 0) return;
  const uint64_t esize = tvr_bytes_elem_size(dst->kind);
  std::memmove(static_cast<char*>(dst->data) + static_cast<uint64_t>(o) * esize, src->data,
               static_cast<size_t>(src->len * esize));
}

tvr_bytes* tvr_dataview_new(tvr_bytes* buf, uint32_t has_length, double byte_offset,
                            double byte_length) {
  tvr_bytes* root = root_of(buf);
  // Offsets and lengths count bytes of the whole root, so passing a view as buf gives no smaller
  // range.
  const double total = static_cast<double>(root->len * tvr_bytes_elem_size(root->kind));
  const double o = to_integer(byte_offset);
  if (o < 0 || o > kMaxSafe || o > total) {
    throw_range_num("Start offset ", o, " is outside the bounds of the buffer", 96);
    return nullptr;
  }
  double len = total - o;
  // A separate flag tells a missing length, which means the rest of the buffer, from a given one
  // that converts to 0.
  if (has_length != 0) {
    len = to_integer(byte_length);
    if (len < 0 || len > kMaxSafe || o + len > total) {
      throw_range_num("Invalid DataView length ", len, "", 64);
      return nullptr;
    }
  }
  void* data = static_cast<char*>(root->data) + static_cast<uint64_t>(o);
  // Using the byte kind makes the view's len a byte count, which the offset check of get and set
  // relies on.
  return new_view(root, TVR_BYTES_U8, data, static_cast<uint64_t>(len));
}

double tvr_dataview_get(const tvr_bytes* view, tvr_num_type type, double byte_offset,
                        uint32_t little_endian) {
  const uint64_t size = num_type_size(type);
  const int64_t off = dataview_offset(view, byte_offset, size);
  if (off < 0) return 0.0;
  const uint8_t* p = static_cast<const uint8_t*>(view->data) + off;
  uint64_t u = 0;
  // Builds the number by shifts, so the result does not depend on the host's byte order. The bytes
  // 1, 2 give 513 when read little-endian and 258 otherwise.
  for (uint64_t i = 0; i < size; ++i) {
    const uint8_t b = little_endian != 0 ? p[i] : p[size - 1 - i];
    u |= static_cast<uint64_t>(b) << (8 * i);
  }
  switch (type) {
    case TVR_NUM_U8:
    case TVR_NUM_U16:
    case TVR_NUM_U32:
      return static_cast<double>(u);
    case TVR_NUM_I8:
      // Narrowing to the signed type of the same width brings back the sign: 255 becomes -1.
      return static_cast<double>(static_cast<int8_t>(u));
    case TVR_NUM_I16:
      return static_cast<double>(static_cast<int16_t>(u));
    case TVR_NUM_I32:
      return static_cast<double>(static_cast<int32_t>(u));
    case TVR_NUM_F32: {
      const uint32_t bits = static_cast<uint32_t>(u);
      float f;
      std::memcpy(&f, &bits, 4);
      return static_cast<double>(f);
    }
    case TVR_NUM_F64: {
      double d;
      std::memcpy(&d, &u, 8);
      return d;
    }
    case TVR_NUM_U64:
      // Magnitudes above 2^53 may be rounded here, because a double cannot hold every 64-bit
      // integer.
      return static_cast<double>(u);
    case TVR_NUM_I64:
      return static_cast<double>(static_cast<int64_t>(u));
    default:
      return 0.0;
  }
}

void tvr_dataview_set(tvr_bytes* view, tvr_num_type type, double byte_offset, double value,
                      uint32_t little_endian) {
  const uint64_t size = num_type_size(type);
  const int64_t off = dataview_offset(view, byte_offset, size);
  if (off < 0) return;
  uint64_t u;
  switch (type) {
    case TVR_NUM_U8:
    case TVR_NUM_I8:
    case TVR_NUM_U16:
    case TVR_NUM_I16:
    case TVR_NUM_U32:
    case TVR_NUM_I32:
      // One conversion serves the six integer types up to 32 bits, since the loop below writes
      // only the low bytes that the type needs. 300 stored as an 8-bit value writes 44.
      u = tvr_to_uint32(value);
      break;
    case TVR_NUM_F32: {
      const float f = static_cast<float>(value);
      uint32_t bits;
      std::memcpy(&bits, &f, 4);
      u = bits;
      break;
    }
    case TVR_NUM_F64:
      std::memcpy(&u, &value, 8);
      break;
    case TVR_NUM_U64:
    case TVR_NUM_I64:
      u = to_u64_bits(value);
      break;
    default:
      return;  // no such number type: nothing to write
  }
  uint8_t* p = static_cast<uint8_t*>(view->data) + off;
  // Mirrors the loop in the getter: the lowest byte goes first for little-endian and last
  // otherwise, again whatever the host's byte order.
  for (uint64_t i = 0; i < size; ++i) {
    const uint8_t b = static_cast<uint8_t>(u >> (8 * i));
    if (little_endian != 0) {
      p[i] = b;
    } else {
      p[size - 1 - i] = b;
    }
  }
}

}  // extern "C"
