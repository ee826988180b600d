// Run-time arrays: a header and a separate block of 8-byte slots.
#include "tvr_arr.h"

#include <cmath>
#include <cstring>

#include "tvr_alloc.h"
#include "tvr_cell.h"
#include "tvr_error.h"
#include "tvr_num.h"

namespace {

// 2^60 slots of 8 bytes make 2^63 bytes, so the byte count computed in reserve still fits in 64
// bits.
constexpr uint64_t kMaxSlots = uint64_t{1} << 60;

// The capacity rule: 4 slots, or doubling from `from` until n fits.
uint64_t capacity_for(uint64_t from, uint64_t n) {
  // This bound also makes the doubling end: capacities are 4 times a power of two, so they stop at
  // 2^60 at the latest. From 4 with n = 9 the steps are 4, 8, 16.
  if (n > kMaxSlots) tvr_arr_oom();
  uint64_t cap = from != 0 ? from : 4;
  while (cap < n) cap <<= 1;
  return cap;
}

// Makes room for n slots (the block only grows).
void reserve(tvr_arr* a, uint64_t n) {
  if (n <= a->cap) return;
  const uint64_t cap = capacity_for(a->cap, n);
  // A header without a block has null slots, and realloc then acts as malloc. The block may move,
  // so a pointer taken from slots before a reserve must not be used after it.
  void* block = tvr_mem_realloc(a->slots, static_cast<size_t>(cap * sizeof(tvr_slot)));
  if (block == nullptr) tvr_arr_oom();
  a->slots = static_cast<tvr_slot*>(block);
  a->cap = cap;
}

// One more slot for an append; the count itself cannot overflow below 2^60.
void reserve_one_more(tvr_arr* a) {
  if (a->len == UINT64_MAX) tvr_arr_oom();
  reserve(a, a->len + 1);
}

// Relies on the string, array, bytes and ref kinds lying next to each other in tvr_elem_kind. A
// counted kind placed outside that range would be neither traced nor released.
bool is_ref_kind(tvr_elem_kind kind) { return kind >= TVR_ELEM_STR && kind <= TVR_ELEM_REF; }

// Adds one reference to an element in the way its kind needs. Null elements are legal and skipped,
// and a TVR_ELEM_REF array without an adapter leaves its elements uncounted.
void retain_elem(const tvr_arr* a, void* v) {
  if (v == nullptr) return;
  switch (a->kind) {
    case TVR_ELEM_STR:
      tvr_str_retain(static_cast<tvr_str*>(v));
      break;
    case TVR_ELEM_ARR:
      tvr_arr_retain(static_cast<tvr_arr*>(v));
      break;
    case TVR_ELEM_BYTES:
      tvr_bytes_retain(static_cast<tvr_bytes*>(v));
      break;
    case TVR_ELEM_REF:
      if (a->retain != nullptr) a->retain(v);
      break;
    default:
      break;
  }
}

// Counterpart of retain_elem; the two switches must cover the same kinds. Dropping the last
// reference to a nested array re-enters tvr_arr_release, so the recursion goes as deep as the
// nesting.
void release_elem(const tvr_arr* a, void* v) {
  if (v == nullptr) return;
  switch (a->kind) {
    case TVR_ELEM_STR:
      tvr_str_release(static_cast<tvr_str*>(v));
      break;
    case TVR_ELEM_ARR:
      tvr_arr_release(static_cast<tvr_arr*>(v));
      break;
    case TVR_ELEM_BYTES:
      tvr_bytes_release(static_cast<tvr_bytes*>(v));
      break;
    case TVR_ELEM_REF:
      if (a->release != nullptr) a->release(v);
      break;
    default:
      break;
  }
}

[[noreturn]] void plain_in_cyclic_trap() {
  tvr_trap("tolvc: internal error: cyclic array element is not collector-managed\n");
}

// A cyclic array traces every element it holds, and the collector reads the
// collectable header in front of each one, so only collector-managed values
// (or null) may go in. The element type is known from the array's retain
// adapter: arrays say so in their own flag; error objects are managed exactly
// while traced mode is on (every live error was made in the current mode);
// strings, typed arrays and class objects never are. Any other adapter
// (closures, unions, compiled class instances) belongs to a collector-managed
// type by the compiler's choice of a cyclic array.
void check_cyclic_elem(const tvr_arr* a, void* v) {
  if (v == nullptr) return;
  const tvr_arr_retain_fn r = a->retain;
  if (r == tvr_arr_retain_v) {
    if (static_cast<const tvr_arr*>(v)->cyclic == 0) plain_in_cyclic_trap();
  } else if (r == tvr_str_retain_v || r == tvr_bytes_retain_v || r == tvr_classobj_retain_v) {
    plain_in_cyclic_trap();
  } else if (r == tvr_error_retain_v) {
    if (tvr_error_traced == 0) plain_in_cyclic_trap();
  }
}

// Numbers and booleans are never collector-managed.
void check_scalar_store(const tvr_arr* a) {
  // A cyclic array comes from tvr_arr_new_ref or copies the shape of one, so its slots are traced
  // as pointers. A number stored there would be followed as an address.
  if (a->cyclic != 0) plain_in_cyclic_trap();
}

[[noreturn]] void index_trap(double index, uint64_t len) {
  char num[32];
  tvr_f64_to_str(num, index);
  tvr_trap_fmt("tolvc: RangeError: array index %s out of bounds (length %zu)\n", num,
               static_cast<size_t>(len));
}

// Rule for reads: an integer in [0, length).
uint64_t read_index(const tvr_arr* a, double index) {
  // NaN fails the first comparison because it equals nothing, infinity fails the last, and -0
  // passes as 0. The test must precede the cast, since converting an out-of-range double to an
  // integer is undefined.
  if (!(index == std::trunc(index) && index >= 0 && index < static_cast<double>(a->len))) {
    index_trap(index, a->len);
  }
  return static_cast<uint64_t>(index);
}

// Rule for writes: an integer in [0, length]; length appends.
uint64_t write_index(const tvr_arr* a, double index) {
  if (!(index == std::trunc(index) && index >= 0 && index <= static_cast<double>(a->len))) {
    index_trap(index, a->len);
  }
  return static_cast<uint64_t>(index);
}

// slice/splice start and slice end: NaN 0, truncated, negative from the end,
// clamped to [0, n].
uint64_t relative_index(double v, uint64_t n) {
  double t = std::isnan(v) ? 0.0 : std::trunc(v);
  const double len = static_cast<double>(n);
  // With n = 5, -2 becomes 3, while -9 becomes -4 and is clamped to 0 below; 7 is clamped to 5.
  if (t < 0) t += len;
  if (t <= 0) return 0;
  if (t >= len) return n;
  return static_cast<uint64_t>(t);
}

tvr_arr* alloc_header(tvr_elem_kind kind, tvr_arr_retain_fn retain, tvr_arr_release_fn release,
                      bool cyclic, uint64_t n) {
  tvr_arr* a;
  if (cyclic) {
    a = static_cast<tvr_arr*>(tvr_cyc_alloc(sizeof(tvr_arr), tvr_arr_trace_v, tvr_arr_gc_free));
  } else {
    a = static_cast<tvr_arr*>(tvr_mem_alloc(sizeof(tvr_arr)));
    if (a == nullptr) tvr_arr_oom();
  }
  // The creator owns this first reference.
  a->rc = 1;
  a->len = 0;
  a->cap = 0;
  a->kind = kind;
  a->retain = retain;
  a->release = release;
  a->cyclic = cyclic ? 1 : 0;
  // cap and slots must be set before reserve, which compares against the one and hands the other
  // to realloc.
  a->slots = nullptr;
  if (n != 0) reserve(a, n);
  return a;
}

// An empty array shaped like a (kind, functions, cyclic flag) with room for n.
tvr_arr* new_like(const tvr_arr* a, uint64_t n) {
  // Asking for at least one slot gives even an empty result a block, of 4 slots by the capacity
  // rule.
  return alloc_header(a->kind, a->retain, a->release, a->cyclic != 0, n > 0 ? n : 1);
}

// Stores the slot without retaining it: for reference kinds the caller's reference passes to the
// array.
void append_slot(tvr_arr* a, tvr_slot v) {
  reserve_one_more(a);
  a->slots[a->len++] = v;
}

// The slot leaves together with its reference, so a popped value is neither retained nor released
// here. The capacity stays as it was.
tvr_slot take_last(tvr_arr* a) {
  if (a->len == 0) tvr_trap("tolvc: RangeError: pop() on an empty array\n");
  return a->slots[--a->len];
}

tvr_slot take_first(tvr_arr* a) {
  if (a->len == 0) tvr_trap("tolvc: internal error: shift() on an empty array\n");
  const tvr_slot v = a->slots[0];
  // All remaining slots move down by one, so the cost of a shift grows with the length.
  std::memmove(a->slots, a->slots + 1, static_cast<size_t>((a->len - 1) * sizeof(tvr_slot)));
  a->len--;
  return v;
}

tvr_slot num_slot(double v) {
  tvr_slot s;
  s.f64 = v;
  return s;
}

tvr_slot bool_slot(bool v) {
  tvr_slot s;
  s.u64 = v ? 1 : 0;
  return s;
}

tvr_slot ref_slot(void* v) {
  tvr_slot s;
  s.ref = v;
  return s;
}

// Strings match by content, the other kinds by identity alone. Two nulls match through the first
// test, while null never matches a string.
bool same_ref(const tvr_arr* a, const void* elem, const void* value) {
  if (elem == value) return true;
  if (a->kind != TVR_ELEM_STR || elem == nullptr || value == nullptr) return false;
  return tvr_str_eq(static_cast<const tvr_str*>(elem), static_cast<const tvr_str*>(value)) != 0;
}

// Join's work buffer: 64 bytes, doubling while the text would not fit.
struct JoinBuffer {
  char* data = nullptr;
  uint64_t len = 0;
  uint64_t cap = 0;

  void reserve_initial() {
    data = static_cast<char*>(tvr_mem_alloc(64));
    if (data == nullptr) tvr_arr_oom();
    cap = 64;
  }

  void append(const char* bytes, uint64_t n) {
    if (n == 0) return;
    // Compared by subtraction so that len + n cannot wrap before it is checked.
    if (n > (uint64_t{1} << 63) - len) tvr_arr_oom();
    const uint64_t need = len + n;
    if (need > cap) {
      // With 60 bytes used and 10 more to add, need is 70 and the buffer goes from 64 to 128.
      uint64_t c = cap;
      while (c < need) {
        if (c > (uint64_t{1} << 62)) tvr_arr_oom();  // the next size would pass 2^63
        c <<= 1;
      }
      void* block = tvr_mem_realloc(data, static_cast<size_t>(c));
      if (block == nullptr) tvr_arr_oom();
      data = static_cast<char*>(block);
      cap = c;
    }
    std::memcpy(data + len, bytes, static_cast<size_t>(n));
    len = need;
  }
};

}  // namespace

extern "C" {

tvr_arr* tvr_arr_new(tvr_elem_kind kind, uint64_t n) {
  return alloc_header(kind, nullptr, nullptr, false, n);
}

tvr_arr* tvr_arr_new_ref(tvr_arr_retain_fn retain, tvr_arr_release_fn release, uint32_t cyclic,
                         uint64_t n) {
  return alloc_header(TVR_ELEM_REF, retain, release, cyclic != 0, n);
}

tvr_arr* tvr_arr_retain(tvr_arr* a) {
  if (a == nullptr || a->rc == TVR_IMMORTAL) return a;
  if (a->cyclic != 0) {
    tvr_cyc_retain(a);
  } else {
    a->rc++;
  }
  return a;
}

// Drops one reference. Null and immortal arrays are left alone. At zero the elements are released
// first, then the slot block, then the header, because each step still reads what the next one
// frees.
void tvr_arr_release(tvr_arr* a) {
  if (a == nullptr || a->rc == TVR_IMMORTAL) return;
  if (--a->rc != 0) {
    // A cyclic array that survives a release may now be held only by a cycle, which counting alone
    // cannot free, so the collector is told.
    if (a->cyclic != 0) tvr_cyc_on_release(a);
    return;
  }
  // Must come before the elements are released, while the header and slots are still whole.
  if (a->cyclic != 0) tvr_cyc_on_dead(a);
  if (is_ref_kind(a->kind)) {
    for (uint64_t i = 0; i < a->len; ++i) release_elem(a, a->slots[i].ref);
  }
  tvr_mem_free(a->slots);
  if (a->cyclic != 0) {
    tvr_cyc_free(a);
  } else {
    tvr_mem_free(a);
  }
}

void* tvr_arr_retain_v(void* a) { return tvr_arr_retain(static_cast<tvr_arr*>(a)); }

void* tvr_arr_release_v(void* a) {
  tvr_arr_release(static_cast<tvr_arr*>(a));
  return nullptr;
}

// Reports each non-null element to the collector without touching its count; scalar slots are not
// pointers and are skipped.
void tvr_arr_trace_v(void* v, tvr_cyc_visit_fn visit, void* ctx) {
  const tvr_arr* a = static_cast<const tvr_arr*>(v);
  if (!is_ref_kind(a->kind)) return;
  for (uint64_t i = 0; i < a->len; ++i) {
    if (a->slots[i].ref != nullptr) visit(a->slots[i].ref, ctx);
  }
}

// Frees the array on the collector's behalf. Unlike tvr_arr_release it does not release the
// elements, so it is not a substitute for dropping a reference.
void tvr_arr_gc_free(void* v) {
  tvr_arr* a = static_cast<tvr_arr*>(v);
  tvr_mem_free(a->slots);
  a->slots = nullptr;
  tvr_cyc_free(a);
}

double tvr_arr_len(const tvr_arr* a) { return static_cast<double>(a->len); }

double tvr_arr_get_f64(const tvr_arr* a, double index) { return a->slots[read_index(a, index)].f64; }

bool tvr_arr_get_bool(const tvr_arr* a, double index) {
  return a->slots[read_index(a, index)].u64 != 0;
}

// The array keeps its own reference and the caller gets a new one to release, unlike pop and
// shift, which hand over the array's.
void* tvr_arr_get_ref(const tvr_arr* a, double index) {
  void* v = a->slots[read_index(a, index)].ref;
  retain_elem(a, v);
  return v;
}

// Takes over the caller's reference to value. Both checks run before anything changes, so a bad
// index or a disallowed element traps with the array intact. An index equal to the length appends,
// so writing at 3 in a 3-element array makes it 4 long.
void tvr_arr_set_slot(tvr_arr* a, double index, tvr_slot value) {
  const uint64_t i = write_index(a, index);
  if (a->cyclic != 0) check_cyclic_elem(a, value.ref);
  if (i == a->len) {
    append_slot(a, value);
    return;
  }
  // The old element is released only after the new one is in place, because its release can run
  // further release code that must not find a dead pointer in this slot.
  const tvr_slot old = a->slots[i];
  a->slots[i] = value;
  if (is_ref_kind(a->kind)) release_elem(a, old.ref);
}

void tvr_arr_set_f64(tvr_arr* a, double index, double value) {
  // Has to run before tvr_arr_set_slot, whose own cyclic check would read the number's bits as a
  // pointer.
  check_scalar_store(a);
  tvr_arr_set_slot(a, index, num_slot(value));
}

void tvr_arr_set_bool(tvr_arr* a, double index, bool value) {
  check_scalar_store(a);
  tvr_arr_set_slot(a, index, bool_slot(value));
}

void tvr_arr_set_ref(tvr_arr* a, double index, void* value) {
  tvr_arr_set_slot(a, index, ref_slot(value));
}

double tvr_arr_push_f64(tvr_arr* a, double value) {
  check_scalar_store(a);
  append_slot(a, num_slot(value));
  return static_cast<double>(a->len);
}

double tvr_arr_push_bool(tvr_arr* a, bool value) {
  check_scalar_store(a);
  append_slot(a, bool_slot(value));
  return static_cast<double>(a->len);
}

// The array takes over the caller's reference, and the new length is returned.
double tvr_arr_push_ref(tvr_arr* a, void* value) {
  if (a->cyclic != 0) check_cyclic_elem(a, value);
  append_slot(a, ref_slot(value));
  return static_cast<double>(a->len);
}

double tvr_arr_unshift_slot(tvr_arr* a, tvr_slot value) {
  if (a->cyclic != 0) check_cyclic_elem(a, value.ref);
  reserve_one_more(a);
  // The move uses the old len, so it must follow the reserve and precede the increment.
  std::memmove(a->slots + 1, a->slots, static_cast<size_t>(a->len * sizeof(tvr_slot)));
  a->slots[0] = value;
  a->len++;
  return static_cast<double>(a->len);
}

double tvr_arr_unshift_f64(tvr_arr* a, double value) {
  check_scalar_store(a);
  return tvr_arr_unshift_slot(a, num_slot(value));
}

double tvr_arr_unshift_bool(tvr_arr* a, bool value) {
  check_scalar_store(a);
  return tvr_arr_unshift_slot(a, bool_slot(value));
}

double tvr_arr_unshift_ref(tvr_arr* a, void* value) {
  return tvr_arr_unshift_slot(a, ref_slot(value));
}

// Puts copies of src's elements in front of dst's own, in order, and returns the new length. src
// keeps its references, so each copied one is retained.
double tvr_arr_unshift_spread(tvr_arr* dst, const tvr_arr* src) {
  const uint64_t m = src->len;
  const uint64_t old = dst->len;
  if (m == 0) return static_cast<double>(old);
  if (old > UINT64_MAX - m) tvr_arr_oom();
  if (dst->cyclic != 0) {
    if (!is_ref_kind(src->kind)) plain_in_cyclic_trap();
    // All elements are checked before dst is changed, so a refused one leaves no half-done insert.
    for (uint64_t i = 0; i < m; ++i) check_cyclic_elem(dst, src->slots[i].ref);
  }
  // Must come before the source pointer is chosen: when src is dst, growing may move the block.
  // For [1, 2] spread into itself, the old pair moves to slots 2 and 3 and is copied back to 0 and
  // 1, giving [1, 2, 1, 2].
  reserve(dst, old + m);
  std::memmove(dst->slots + m, dst->slots, static_cast<size_t>(old * sizeof(tvr_slot)));
  // Spreading an array into itself reads its old elements from where they
  // have just moved to, so it ends up holding them twice.
  const tvr_slot* from = src == dst ? dst->slots + m : src->slots;
  for (uint64_t i = 0; i < m; ++i) {
    dst->slots[i] = from[i];
    if (is_ref_kind(src->kind)) retain_elem(src, from[i].ref);
  }
  dst->len = old + m;
  return static_cast<double>(dst->len);
}

double tvr_arr_pop_f64(tvr_arr* a) { return take_last(a).f64; }
bool tvr_arr_pop_bool(tvr_arr* a) { return take_last(a).u64 != 0; }
void* tvr_arr_pop_ref(tvr_arr* a) { return take_last(a).ref; }
double tvr_arr_shift_f64(tvr_arr* a) { return take_first(a).f64; }
bool tvr_arr_shift_bool(tvr_arr* a) { return take_first(a).u64 != 0; }
void* tvr_arr_shift_ref(tvr_arr* a) { return take_first(a).ref; }

// Uses plain ==, so NaN is never found and -0 matches 0. tvr_arr_includes_f64 differs on purpose
// in finding NaN.
double tvr_arr_index_of_f64(const tvr_arr* a, double value) {
  for (uint64_t i = 0; i < a->len; ++i) {
    if (a->slots[i].f64 == value) return static_cast<double>(i);
  }
  return -1.0;
}

double tvr_arr_index_of_bool(const tvr_arr* a, bool value) {
  for (uint64_t i = 0; i < a->len; ++i) {
    if ((a->slots[i].u64 != 0) == value) return static_cast<double>(i);
  }
  return -1.0;
}

double tvr_arr_index_of_ref(const tvr_arr* a, const void* value) {
  for (uint64_t i = 0; i < a->len; ++i) {
    if (same_ref(a, a->slots[i].ref, value)) return static_cast<double>(i);
  }
  return -1.0;
}

int32_t tvr_arr_includes_f64(const tvr_arr* a, double value) {
  const bool nan = std::isnan(value);
  for (uint64_t i = 0; i < a->len; ++i) {
    const double e = a->slots[i].f64;
    if (e == value || (nan && std::isnan(e))) return 1;
  }
  return 0;
}

int32_t tvr_arr_includes_bool(const tvr_arr* a, bool value) {
  return tvr_arr_index_of_bool(a, value) >= 0 ? 1 : 0;
}

int32_t tvr_arr_includes_ref(const tvr_arr* a, const void* value) {
  return tvr_arr_index_of_ref(a, value) >= 0 ? 1 : 0;
}

tvr_arr* tvr_arr_reverse(tvr_arr* a) {
  // Guards the subtraction below, which would wrap for an empty array.
  if (a->len > 1) {
    for (uint64_t i = 0, j = a->len - 1; i < j; ++i, --j) {
      const tvr_slot t = a->slots[i];
      a->slots[i] = a->slots[j];
      a->slots[j] = t;
    }
  }
  // Reverses in place and returns the same array with one more reference, so the caller releases
  // the result like a new one.
  return tvr_arr_retain(a);
}

// Returns a new array sharing the elements, each retained once more. With 5 elements, start -2 and
// end 5 give s = 3, e = 5 and a count of 2; an end at or before the start gives an empty array.
tvr_arr* tvr_arr_slice(const tvr_arr* a, double start, double end) {
  const uint64_t s = relative_index(start, a->len);
  const uint64_t e = relative_index(end, a->len);
  const uint64_t count = e > s ? e - s : 0;
  tvr_arr* r = new_like(a, count);
  if (count != 0) {
    std::memcpy(r->slots, a->slots + s, static_cast<size_t>(count * sizeof(tvr_slot)));
    if (is_ref_kind(a->kind)) {
      for (uint64_t i = 0; i < count; ++i) retain_elem(a, r->slots[i].ref);
    }
  }
  r->len = count;
  return r;
}

// Removes a run of elements and returns it as a new array. With 5 elements, start 1 and
// delete_count 2, slots 1 and 2 go to the result, slots 3 and 4 move down to 1 and 2, and the
// length becomes 3.
tvr_arr* tvr_arr_splice(tvr_arr* a, double start, double delete_count) {
  const uint64_t s = relative_index(start, a->len);
  const double d = std::isnan(delete_count) ? 0.0 : std::trunc(delete_count);
  const uint64_t room = a->len - s;
  uint64_t count = 0;
  // Zero, negative and NaN counts remove nothing. Comparing as doubles first keeps a huge or
  // infinite count out of the cast.
  if (d > 0) count = d >= static_cast<double>(room) ? room : static_cast<uint64_t>(d);
  tvr_arr* r = new_like(a, count);
  if (count != 0) {
    // The removed references pass to the result unchanged.
    std::memcpy(r->slots, a->slots + s, static_cast<size_t>(count * sizeof(tvr_slot)));
    std::memmove(a->slots + s, a->slots + s + count,
                 static_cast<size_t>((a->len - s - count) * sizeof(tvr_slot)));
    a->len -= count;
  }
  r->len = count;
  return r;
}

// An empty array gives an empty string whatever its kind, since the length is tested before the
// kind. A null separator adds nothing between elements.
tvr_str* tvr_arr_join(const tvr_arr* a, const tvr_str* sep) {
  if (a->len == 0) return tvr_str_new("", 0);
  if (a->kind != TVR_ELEM_NUM && a->kind != TVR_ELEM_BOOL && a->kind != TVR_ELEM_STR) {
    tvr_trap("tolvc: internal error: join on a ref-element array\n");
  }
  JoinBuffer buf;
  buf.reserve_initial();
  for (uint64_t i = 0; i < a->len; ++i) {
    if (i != 0 && sep != nullptr) buf.append(sep->data, sep->len);
    const tvr_slot v = a->slots[i];
    if (a->kind == TVR_ELEM_NUM) {
      char num[32];
      const uint64_t n = tvr_f64_to_str(num, v.f64);
      buf.append(num, n);
    } else if (a->kind == TVR_ELEM_BOOL) {
      if (v.u64 != 0) {
        buf.append("true", 4);
      } else {
        buf.append("false", 5);
      }
    } else if (v.ref != nullptr) {
      // A null string is skipped but its separators stay: "a", null, "b" joined with "," gives
      // "a,,b".
      const tvr_str* s = static_cast<const tvr_str*>(v.ref);
      buf.append(s->data, s->len);
    }
  }
  tvr_str* r = tvr_str_new(buf.data, buf.len);
  tvr_mem_free(buf.data);
  return r;
}

// An empty array gives -Infinity, and the first NaN met is returned at once.
double tvr_math_max_arr(const tvr_arr* a) {
  double r = -INFINITY;
  for (uint64_t i = 0; i < a->len; ++i) {
    const double e = a->slots[i].f64;
    if (std::isnan(e)) return e;
    // 0 and -0 compare equal, so the sign is tested to let 0 win over -0; the minimum below
    // prefers -0.
    if (e > r || (e == 0 && r == 0 && !std::signbit(e))) r = e;
  }
  return r;
}

double tvr_math_min_arr(const tvr_arr* a) {
  double r = INFINITY;
  for (uint64_t i = 0; i < a->len; ++i) {
    const double e = a->slots[i].f64;
    if (std::isnan(e)) return e;
    if (e < r || (e == 0 && r == 0 && std::signbit(e))) r = e;
  }
  return r;
}

}  // extern "C"
