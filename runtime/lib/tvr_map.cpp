// Insertion-ordered hash map: entry array + linear-probing bucket index.
#include "tvr_map.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "tvr_alloc.h"
#include "tvr_trap.h"

namespace {

constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;
// Stands in for every NaN bit pattern, so that NaN keys compare equal as plain 64-bit values.
constexpr uint64_t kCanonicalNaN = 0x7FF8000000000000ull;
// Doubling a capacity at or above this would overflow the entry array's size.
constexpr uint64_t kEntryCapLimit = 0x0555555555555556ull;
// grow_buckets tests this before it doubles, so the largest count is 2^60 buckets, or 2^63 bytes
// of int64_t, which a 64-bit size_t still holds.
constexpr uint64_t kBucketLimit = uint64_t{1} << 60;
constexpr const char kIterRange[] = "tolvc: internal error: map iteration index out of range\n";

// Feeds the eight bytes in lowest first by shifting, so the result does not depend on the
// machine's byte order.
uint64_t hash_u64(uint64_t bits) {
  uint64_t h = kFnvBasis;
  for (int i = 0; i < 8; ++i) {
    h ^= (bits >> (8 * i)) & 0xFF;
    h *= kFnvPrime;
  }
  return h;
}

// Number keys must pass through here before they are hashed or stored. The test against 0.0 is
// also true for -0.0, so both zeros become the bits 0.
uint64_t canonical(double key) {
  if (std::isnan(key)) return kCanonicalNaN;
  if (key == 0.0) return 0;
  return std::bit_cast<uint64_t>(key);
}

uint64_t hash_str(const tvr_str* s) { return tvr_map_hash_bytes(s->data, s->len); }

// String keys compare by content. Other keys compare as bits, which is right for numbers only
// because both sides are canonical.
bool keys_equal(const tvr_map* m, uint64_t stored, uint64_t probe) {
  if (m->key_kind == TVR_MAP_KEY_STR) {
    return tvr_str_eq(reinterpret_cast<const tvr_str*>(stored),
                      reinterpret_cast<const tvr_str*>(probe)) != 0;
  }
  return stored == probe;
}

// Starts at the bucket the hash masks to and walks on, wrapping at the end, until the key or an
// empty bucket turns up. It terminates because tvr_map_set keeps at least twice as many buckets as
// used slots, so an empty one exists.
int64_t probe(const tvr_map* m, uint64_t hash, uint64_t key) {
  if (m->nbuckets == 0) return -1;
  const uint64_t mask = m->nbuckets - 1;
  for (uint64_t b = hash & mask;; b = (b + 1) & mask) {
    const int64_t idx = m->buckets[b];
    if (idx < 0) return -1;
    const tvr_map_entry& e = m->entries[idx];
    // A tombstone does not end the walk, since a colliding key may sit further on. The live test
    // must come first: a dead entry's key has been released and may no longer be readable.
    if (e.live != 0 && keys_equal(m, e.key, key)) return idx;
  }
}

// Must give the same hash that callers pass to tvr_map_set, or a key would become unreachable once
// the buckets are rebuilt.
uint64_t hash_key_of(const tvr_map* m, uint64_t key) {
  if (m->key_kind == TVR_MAP_KEY_STR) return hash_str(reinterpret_cast<const tvr_str*>(key));
  return hash_u64(key);
}

// Puts an entry index into the first empty bucket of its chain without looking for duplicates. The
// caller has made sure that the key is new and that an empty bucket exists.
void place(tvr_map* m, uint64_t hash, int64_t idx) {
  const uint64_t mask = m->nbuckets - 1;
  uint64_t b = hash & mask;
  while (m->buckets[b] >= 0) b = (b + 1) & mask;
  m->buckets[b] = idx;
}

// Number keys own nothing. A null reference key is legal and skips the callback, whose return
// value is ignored: the entry keeps the pointer it was given.
void retain_key(const tvr_map* m, uint64_t key) {
  if (m->key_kind == TVR_MAP_KEY_STR) {
    tvr_str_retain(reinterpret_cast<tvr_str*>(key));
  } else if (m->key_kind == TVR_MAP_KEY_REF && m->key_retain != nullptr && key != 0) {
    m->key_retain(reinterpret_cast<void*>(key));
  }
}

void release_key(const tvr_map* m, uint64_t key) {
  if (m->key_kind == TVR_MAP_KEY_STR) {
    tvr_str_release(reinterpret_cast<tvr_str*>(key));
  } else if (m->key_kind == TVR_MAP_KEY_REF && m->key_release != nullptr && key != 0) {
    m->key_release(reinterpret_cast<void*>(key));
  }
}

// The kind is tested first because the bits of a number such as 1.0 are non-zero and would
// otherwise pass for a pointer.
void release_value(const tvr_map* m, uint64_t value) {
  if (m->val_kind == TVR_MAP_VAL_REF && m->val_release != nullptr && value != 0) {
    m->val_release(reinterpret_cast<void*>(value));
  }
}

void* retain_value(const tvr_map* m, uint64_t value) {
  void* v = reinterpret_cast<void*>(value);
  if (v != nullptr && m->val_retain != nullptr) return m->val_retain(v);
  return v;
}

// Moves the live entries to the front in their order and re-indexes them.
void compact(tvr_map* m) {
  // The write position never passes the read position, so no unread entry is overwritten. With
  // live flags 0, 1, 0, 1, entry 1 moves to slot 0, entry 3 to slot 1, and used becomes 2. Slots
  // change their numbers here, so callers first check that no iteration is running.
  uint64_t w = 0;
  for (uint64_t r = 0; r < m->used; ++r) {
    if (m->entries[r].live != 0) {
      if (w != r) m->entries[w] = m->entries[r];
      ++w;
    }
  }
  m->used = w;
  // The buckets still hold the old slot numbers, so the index is refilled at its present size.
  if (m->nbuckets != 0) tvr_map_rebuild_buckets(m, m->nbuckets);
}

// Starts at 8 slots and doubles until there is room for one more entry behind the used ones.
void grow_entries(tvr_map* m) {
  uint64_t cap = m->cap == 0 ? 8 : m->cap;
  while (cap <= m->used) {
    if (cap >= kEntryCapLimit) tvr_map_oom();
    cap *= 2;
  }
  void* block = tvr_mem_realloc(m->entries, static_cast<size_t>(cap * sizeof(tvr_map_entry)));
  if (block == nullptr) tvr_map_oom();
  m->entries = static_cast<tvr_map_entry*>(block);
  m->cap = cap;
}

// Keeps the index at most half full after the coming insertion. With 8 used slots the need is 18,
// so 16 buckets become 32. Doubling from 16 also keeps the count a power of two, which the masks
// in probe and place depend on.
void grow_buckets(tvr_map* m) {
  const uint64_t need = 2 * m->used + 2;
  uint64_t count = m->nbuckets == 0 ? 16 : m->nbuckets;
  while (count < need) {
    if (count >= kBucketLimit) tvr_map_oom();
    count *= 2;
  }
  tvr_map_rebuild_buckets(m, count);
}

// The entry an iteration accessor names; traps unless it is live.
const tvr_map_entry& iter_entry(const tvr_map* m, double i) {
  // The negated comparisons also reject NaN, for which every comparison is false. The range is
  // checked before the cast because converting an out-of-range double to an integer is undefined.
  if (!(i >= 0.0) || !(i < static_cast<double>(m->used))) tvr_trap(kIterRange);
  const uint64_t idx = static_cast<uint64_t>(i);
  // Above 2^53 the conversion of used to double may round up, so the integer is compared once
  // more.
  if (idx >= m->used || m->entries[idx].live == 0) tvr_trap(kIterRange);
  return m->entries[idx];
}

// Own-property order: canonical array-index text up to 2^32 - 2.
bool array_index_of(const tvr_str* s, uint64_t* out) {
  // Ten digits suffice for the largest index and keep v below 10^10, far from overflow.
  if (s->len < 1 || s->len > 10) return false;
  // "0" is an index but "01" is not, so each index has exactly one spelling.
  if (s->len > 1 && s->data[0] == '0') return false;
  uint64_t v = 0;
  for (uint64_t i = 0; i < s->len; ++i) {
    const char c = s->data[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  // "4294967294" is still an index, while "4294967295" counts as an ordinary key.
  if (v > 4294967294ull) return false;
  *out = v;
  return true;
}

// Sort scratch for tvr_map_keys_js_order. The key is borrowed from the map's entry and holds no
// reference of its own.
struct IndexKey {
  uint64_t value;
  tvr_str* key;
};

}  // namespace

extern "C" {

// With a length of 0 nothing is read and the result is the start value. Bytes are read as
// unsigned, so those above 0x7F are not sign-extended into the hash.
uint64_t tvr_map_hash_bytes(const void* bytes, uint64_t len) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  uint64_t h = kFnvBasis;
  for (uint64_t i = 0; i < len; ++i) {
    h ^= p[i];
    h *= kFnvPrime;
  }
  return h;
}

tvr_map* tvr_map_new(tvr_map_key_kind key_kind, tvr_map_val_kind val_kind,
                     tvr_map_retain_fn val_retain, tvr_map_release_fn val_release,
                     uint32_t collectable) {
  tvr_map* m;
  if (collectable != 0) {
    // The collector gets the map's own callbacks: one to reach its children, one to free it.
    m = static_cast<tvr_map*>(tvr_cyc_alloc(sizeof(tvr_map), tvr_map_trace_v, tvr_map_gcfree));
  } else {
    m = static_cast<tvr_map*>(tvr_mem_alloc(sizeof(tvr_map)));
    if (m == nullptr) tvr_map_oom();
    // An all-zero struct is a valid empty map: no entries, no index, no key functions and no
    // running iterations.
    std::memset(m, 0, sizeof(tvr_map));
  }
  // This one reference belongs to the caller.
  m->rc = 1;
  m->key_kind = key_kind;
  m->val_kind = val_kind;
  m->val_retain = val_retain;
  m->val_release = val_release;
  m->collectable = collectable != 0 ? 1 : 0;
  return m;
}

// Values are declared as numbers, so releasing an entry touches only its key. The key functions
// are filled in afterwards because tvr_map_new leaves them null.
tvr_map* tvr_set_new_ref(tvr_map_retain_fn key_retain, tvr_map_release_fn key_release) {
  tvr_map* m = tvr_map_new(TVR_MAP_KEY_REF, TVR_MAP_VAL_NUM, nullptr, nullptr, 0);
  m->key_retain = key_retain;
  m->key_release = key_release;
  return m;
}

tvr_map* tvr_map_retain(tvr_map* m) {
  if (m == nullptr || m->rc == TVR_IMMORTAL) return m;
  m->rc += 1;
  // A new reference shows that the map is in use, which black stands for in trial-deletion cycle
  // collection.
  if (m->collectable != 0) tvr_cyc_hdr(m)->colour = TVR_CYC_BLACK;
  return m;
}

// Gives retain the uniform pointer shape, so that a map can itself be stored as a value in another
// container.
void* tvr_map_retain_v(void* m) { return tvr_map_retain(static_cast<tvr_map*>(m)); }

void tvr_map_release(tvr_map* m) {
  if (m == nullptr || m->rc == TVR_IMMORTAL) return;
  if (--m->rc != 0) {
    // A count that drops without reaching zero may leave a cycle that keeps itself alive, so the
    // collector is told.
    if (m->collectable != 0) tvr_cyc_on_release(m);
    return;
  }
  if (m->collectable != 0) tvr_cyc_on_dead(m);
  for (uint64_t i = 0; i < m->used; ++i) {
    tvr_map_entry& e = m->entries[i];
    if (e.live == 0) continue;
    // Cleared before the callbacks run, so code they reach does not take the entry for live while
    // its references are being dropped.
    e.live = 0;
    release_key(m, e.key);
    release_value(m, e.value);
  }
  tvr_mem_free(m->entries);
  tvr_mem_free(m->buckets);
  if (m->collectable != 0) {
    // A collectable map has a collector header in front of it, so it must go back through the
    // collector's own free function.
    tvr_cyc_free(m);
  } else {
    tvr_mem_free(m);
  }
}

void* tvr_map_release_v(void* m) {
  tvr_map_release(static_cast<tvr_map*>(m));
  return nullptr;
}

void tvr_map_trace(tvr_map* m, tvr_cyc_visit_fn visit, void* ctx) {
  // Only reference values are children; number and boolean bits are not
  // pointers, and keys are never traced.
  if (m->val_kind != TVR_MAP_VAL_REF) return;
  for (uint64_t i = 0; i < m->used; ++i) {  // used is read again after each visit
    const tvr_map_entry& e = m->entries[i];
    // Null is a legal stored reference but not a child. Visiting leaves the reference counts to
    // the visitor.
    if (e.live != 0 && e.value != 0) visit(reinterpret_cast<void*>(e.value), ctx);
  }
}

void tvr_map_trace_v(void* m, tvr_cyc_visit_fn visit, void* ctx) {
  tvr_map_trace(static_cast<tvr_map*>(m), visit, ctx);
}

void tvr_map_gcfree(void* v) {
  tvr_map* m = static_cast<tvr_map*>(v);
  // The values are collector-managed and freed by the collector itself.
  for (uint64_t i = 0; i < m->used; ++i) {
    tvr_map_entry& e = m->entries[i];
    if (e.live == 0) continue;
    e.live = 0;
    // Keys are not traced, so the collector does not know of them and the map must drop its
    // references itself.
    release_key(m, e.key);
  }
  tvr_mem_free(m->entries);
  tvr_mem_free(m->buckets);
  m->entries = nullptr;
  m->buckets = nullptr;
  tvr_cyc_free(m);
}

double tvr_map_size(const tvr_map* m) { return static_cast<double>(m->size); }

void tvr_map_clear(tvr_map* m) {
  for (uint64_t i = 0; i < m->used; ++i) {
    tvr_map_entry& e = m->entries[i];
    if (e.live == 0) continue;
    e.live = 0;
    // Flag and size change before the callbacks run, so both agree if a callback looks at the map.
    m->size -= 1;
    release_key(m, e.key);
    release_value(m, e.value);
  }
  m->size = 0;
  // During an iteration the dead slots stay, and entries added later land behind them where the
  // walk still reaches them. After clearing 4 entries the next key gets slot 4 inside a walk and
  // slot 0 outside one.
  if (m->iter_depth == 0) m->used = 0;
  // No live entry is left, so all chains can be cut at once. Both arrays keep their size for
  // reuse.
  for (uint64_t b = 0; b < m->nbuckets; ++b) m->buckets[b] = -1;
}

int64_t tvr_map_find_f64(const tvr_map* m, double key) {
  const uint64_t k = canonical(key);
  return probe(m, hash_u64(k), k);
}

int64_t tvr_map_find_ref(const tvr_map* m, const void* key) {
  const uint64_t k = reinterpret_cast<uint64_t>(key);
  return probe(m, hash_key_of(m, k), k);
}

// The hash must belong to the key as hash_key_of computes it. An existing key keeps its slot and
// its stored key object, and the passed key is then not retained.
void tvr_map_set(tvr_map* m, uint64_t hash, uint64_t key, uint64_t value) {
  const int64_t found = probe(m, hash, key);
  if (found >= 0) {
    tvr_map_entry& e = m->entries[found];
    const uint64_t old = e.value;
    e.value = value;
    // Released last, when the new value is already in place. The entry reference is not used
    // afterwards, since a callback could make the array move.
    release_value(m, old);
    return;
  }
  if (m->used == m->cap || m->nbuckets < 2 * m->used + 2) {
    // Reclaiming tombstones is tried before growing. With 8 of 8 slots used and 4 live, compaction
    // leaves 4 used and the array need not grow.
    if (m->iter_depth == 0 && m->used != 0 && m->size <= m->used / 2) compact(m);
    // Both conditions are tested again because compaction may have made enough room.
    if (m->used == m->cap) grow_entries(m);
    if (m->nbuckets < 2 * m->used + 2) grow_buckets(m);
  }
  const uint64_t idx = m->used;
  // Taken only after growth, because reallocation may have moved the array.
  tvr_map_entry& e = m->entries[idx];
  e.key = key;
  e.value = value;
  e.live = 1;
  m->used += 1;
  m->size += 1;
  retain_key(m, key);
  place(m, hash, static_cast<int64_t>(idx));
}

// Fills a new index from the entries alone, which also drops tombstones from it. The count must be
// a power of two that leaves an empty bucket beyond the live entries.
void tvr_map_rebuild_buckets(tvr_map* m, uint64_t count) {
  // Checked by division because the product could wrap: 2^62 buckets of 8 bytes would come out as
  // 0 bytes.
  if (count > SIZE_MAX / sizeof(int64_t)) tvr_map_oom();
  auto* fresh = static_cast<int64_t*>(tvr_mem_alloc(static_cast<size_t>(count * sizeof(int64_t))));
  if (fresh == nullptr) tvr_map_oom();
  for (uint64_t b = 0; b < count; ++b) fresh[b] = -1;
  tvr_mem_free(m->buckets);
  m->buckets = fresh;
  m->nbuckets = count;
  for (uint64_t i = 0; i < m->used; ++i) {
    const tvr_map_entry& e = m->entries[i];
    if (e.live != 0) place(m, hash_key_of(m, e.key), static_cast<int64_t>(i));
  }
}

int32_t tvr_map_has_f64(const tvr_map* m, double key) { return tvr_map_find_f64(m, key) >= 0; }
int32_t tvr_map_has_str(const tvr_map* m, const tvr_str* key) {
  return tvr_map_find_ref(m, key) >= 0;
}
int32_t tvr_map_has_ref(const tvr_map* m, const void* key) { return tvr_map_find_ref(m, key) >= 0; }

// Takes the result of a find, where a negative index means absent. The bucket keeps pointing at
// the tombstone so that chains running through it stay whole, and used does not shrink.
static int32_t delete_at(tvr_map* m, int64_t idx) {
  if (idx < 0) return 0;
  tvr_map_entry& e = m->entries[idx];
  e.live = 0;
  m->size -= 1;
  release_key(m, e.key);
  release_value(m, e.value);
  return 1;
}

int32_t tvr_map_delete_f64(tvr_map* m, double key) { return delete_at(m, tvr_map_find_f64(m, key)); }
int32_t tvr_map_delete_str(tvr_map* m, const tvr_str* key) {
  return delete_at(m, tvr_map_find_ref(m, key));
}
int32_t tvr_map_delete_ref(tvr_map* m, const void* key) {
  return delete_at(m, tvr_map_find_ref(m, key));
}

// The typed setters turn key and value into their stored 64-bit forms and pick the matching hash;
// tvr_map_set does the rest.
void tvr_map_set_f64_f64(tvr_map* m, double key, double value) {
  const uint64_t k = canonical(key);
  tvr_map_set(m, hash_u64(k), k, std::bit_cast<uint64_t>(value));
}
void tvr_map_set_f64_bool(tvr_map* m, double key, bool value) {
  const uint64_t k = canonical(key);
  tvr_map_set(m, hash_u64(k), k, value ? 1 : 0);
}
void tvr_map_set_f64_ref(tvr_map* m, double key, void* value) {
  const uint64_t k = canonical(key);
  tvr_map_set(m, hash_u64(k), k, reinterpret_cast<uint64_t>(value));
}
// The caller keeps its own reference to the key; a new entry adds another.
void tvr_map_set_str_f64(tvr_map* m, tvr_str* key, double value) {
  tvr_map_set(m, hash_str(key), reinterpret_cast<uint64_t>(key), std::bit_cast<uint64_t>(value));
}
void tvr_map_set_str_bool(tvr_map* m, tvr_str* key, bool value) {
  tvr_map_set(m, hash_str(key), reinterpret_cast<uint64_t>(key), value ? 1 : 0);
}
void tvr_map_set_str_ref(tvr_map* m, tvr_str* key, void* value) {
  tvr_map_set(m, hash_str(key), reinterpret_cast<uint64_t>(key), reinterpret_cast<uint64_t>(value));
}
void tvr_map_set_ref_f64(tvr_map* m, void* key, double value) {
  const uint64_t k = reinterpret_cast<uint64_t>(key);
  tvr_map_set(m, hash_u64(k), k, std::bit_cast<uint64_t>(value));
}

// On a miss the output is left untouched.
int32_t tvr_map_get_f64_f64(const tvr_map* m, double key, double* out) {
  const int64_t idx = tvr_map_find_f64(m, key);
  if (idx < 0) return 0;
  *out = std::bit_cast<double>(m->entries[idx].value);
  return 1;
}
int32_t tvr_map_get_str_f64(const tvr_map* m, const tvr_str* key, double* out) {
  const int64_t idx = tvr_map_find_ref(m, key);
  if (idx < 0) return 0;
  *out = std::bit_cast<double>(m->entries[idx].value);
  return 1;
}
int32_t tvr_map_get_f64_bool(const tvr_map* m, double key, uint8_t* out) {
  const int64_t idx = tvr_map_find_f64(m, key);
  if (idx < 0) return 0;
  *out = m->entries[idx].value != 0 ? 1 : 0;
  return 1;
}
int32_t tvr_map_get_str_bool(const tvr_map* m, const tvr_str* key, uint8_t* out) {
  const int64_t idx = tvr_map_find_ref(m, key);
  if (idx < 0) return 0;
  *out = m->entries[idx].value != 0 ? 1 : 0;
  return 1;
}
// A stored null and an absent key both give null, so a caller that must tell them apart has to ask
// tvr_map_has_f64.
void* tvr_map_get_f64_ref(const tvr_map* m, double key) {
  const int64_t idx = tvr_map_find_f64(m, key);
  return idx < 0 ? nullptr : retain_value(m, m->entries[idx].value);
}
void* tvr_map_get_str_ref(const tvr_map* m, const tvr_str* key) {
  const int64_t idx = tvr_map_find_ref(m, key);
  return idx < 0 ? nullptr : retain_value(m, m->entries[idx].value);
}

// While the depth is above zero, insertion and clearing leave the slots where they are, so indexes
// held by a walk stay valid.
tvr_map* tvr_map_iter_enter(tvr_map* m) {
  m->iter_depth += 1;
  return m;
}

void tvr_map_iter_exit(tvr_map* m) {
  // Guards the unsigned depth against wrapping below zero, which would look like a running
  // iteration and block compaction.
  if (m->iter_depth > 0) m->iter_depth -= 1;
  if (m->iter_depth > 0) return;
  // Small maps are left alone: 16 used with 8 live is compacted, 15 used with 7 live is not.
  if (m->used >= 16 && m->size <= m->used / 2) compact(m);
}

// Counts slots, not live entries. Reading it again on each pass lets a walk reach entries added
// meanwhile.
double tvr_map_iter_count(const tvr_map* m) { return static_cast<double>(m->used); }

int32_t tvr_map_iter_live(const tvr_map* m, double i) {
  // Applies the checks of iter_entry but answers 0 where that would trap.
  if (!(i >= 0.0) || !(i < static_cast<double>(m->used))) return 0;
  const uint64_t idx = static_cast<uint64_t>(i);
  return idx < m->used && m->entries[idx].live != 0 ? 1 : 0;
}

double tvr_map_iter_key_f64(const tvr_map* m, double i) {
  return std::bit_cast<double>(iter_entry(m, i).key);
}
// The caller receives a reference of its own and must release it.
tvr_str* tvr_map_iter_key_str(const tvr_map* m, double i) {
  return tvr_str_retain(reinterpret_cast<tvr_str*>(iter_entry(m, i).key));
}
void* tvr_map_iter_key_ref(const tvr_map* m, double i) {
  void* k = reinterpret_cast<void*>(iter_entry(m, i).key);
  if (k != nullptr && m->key_retain != nullptr) return m->key_retain(k);
  return k;
}
double tvr_map_iter_val_f64(const tvr_map* m, double i) {
  return std::bit_cast<double>(iter_entry(m, i).value);
}
int32_t tvr_map_iter_val_bool(const tvr_map* m, double i) {
  return iter_entry(m, i).value != 0 ? 1 : 0;
}
void* tvr_map_iter_val_ref(const tvr_map* m, double i) {
  return retain_value(m, iter_entry(m, i).value);
}

void tvr_set_add_all(tvr_map* set, const tvr_arr* items) {
  for (uint64_t i = 0; i < items->len; ++i) {
    const double at = static_cast<double>(i);
    if (items->kind == TVR_ELEM_STR) {
      auto* s = static_cast<tvr_str*>(tvr_arr_get_ref(items, at));
      tvr_map_set(set, hash_str(s), reinterpret_cast<uint64_t>(s), 0);
      // The set retained the string if it was new, so the reference fetched from the array is
      // given back either way.
      tvr_str_release(s);
    } else if (set->key_kind == TVR_MAP_KEY_REF) {
      void* r = tvr_arr_get_ref(items, at);
      const uint64_t k = reinterpret_cast<uint64_t>(r);
      tvr_map_set(set, hash_u64(k), k, 0);
      // The fetched reference is returned through the set's own key function.
      if (r != nullptr && set->key_release != nullptr) set->key_release(r);
    } else {
      const uint64_t k = canonical(tvr_arr_get_f64(items, at));
      tvr_map_set(set, hash_u64(k), k, 0);
    }
  }
}

tvr_arr* tvr_set_to_arr_f64(const tvr_map* set) {
  tvr_arr* a = tvr_arr_new(TVR_ELEM_NUM, set->size);
  for (uint64_t i = 0; i < set->used; ++i) {
    const tvr_map_entry& e = set->entries[i];
    if (e.live != 0) tvr_arr_push_f64(a, std::bit_cast<double>(e.key));
  }
  return a;
}

tvr_arr* tvr_set_to_arr_str(const tvr_map* set) {
  tvr_arr* a = tvr_arr_new(TVR_ELEM_STR, set->size);
  for (uint64_t i = 0; i < set->used; ++i) {
    const tvr_map_entry& e = set->entries[i];
    // The array owns its elements, so each key gets a further reference.
    if (e.live != 0) tvr_arr_push_ref(a, tvr_str_retain(reinterpret_cast<tvr_str*>(e.key)));
  }
  return a;
}

tvr_arr* tvr_set_to_arr_ref(const tvr_map* set) {
  tvr_arr* a = tvr_arr_new_ref(set->key_retain, set->key_release, 0, set->size);
  for (uint64_t i = 0; i < set->used; ++i) {
    const tvr_map_entry& e = set->entries[i];
    if (e.live == 0) continue;
    void* k = reinterpret_cast<void*>(e.key);
    if (k != nullptr && set->key_retain != nullptr) k = set->key_retain(k);
    tvr_arr_push_ref(a, k);
  }
  return a;
}

// Makes two passes over the entries: the first sorts index keys by insertion into a scratch array,
// the second appends the rest. Keys b, 10, a, 9 give 9, 10, b, a. The map must have string keys,
// since each key is read as a string.
tvr_arr* tvr_map_keys_js_order(const tvr_map* m) {
  tvr_arr* out = tvr_arr_new(TVR_ELEM_STR, m->size);
  IndexKey* pairs = nullptr;
  uint64_t npairs = 0;
  uint64_t cap = 0;
  for (uint64_t i = 0; i < m->used; ++i) {
    const tvr_map_entry& e = m->entries[i];
    if (e.live == 0) continue;
    auto* key = reinterpret_cast<tvr_str*>(e.key);
    uint64_t value;
    if (!array_index_of(key, &value)) continue;
    if (npairs == cap) {
      cap += 16;
      void* block = tvr_mem_realloc(pairs, static_cast<size_t>(cap * sizeof(IndexKey)));
      if (block == nullptr) tvr_map_oom();
      pairs = static_cast<IndexKey*>(block);
    }
    // Binary search for the slot, then shift the tail up by one.
    uint64_t lo = 0;
    uint64_t hi = npairs;
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo) / 2;
      if (pairs[mid].value < value) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    // When the new value is the largest, lo equals npairs and nothing moves. Equal values do not
    // occur, because index spellings are unique and so are the map's keys.
    std::memmove(pairs + lo + 1, pairs + lo, static_cast<size_t>((npairs - lo) * sizeof(IndexKey)));
    pairs[lo] = IndexKey{value, key};
    ++npairs;
  }
  // The scratch array only borrowed the keys, so the references for the result are taken here.
  for (uint64_t i = 0; i < npairs; ++i) tvr_arr_push_ref(out, tvr_str_retain(pairs[i].key));
  tvr_mem_free(pairs);
  for (uint64_t i = 0; i < m->used; ++i) {
    const tvr_map_entry& e = m->entries[i];
    if (e.live == 0) continue;
    auto* key = reinterpret_cast<tvr_str*>(e.key);
    uint64_t value;
    if (!array_index_of(key, &value)) tvr_arr_push_ref(out, tvr_str_retain(key));
  }
  return out;
}

}  // extern "C"
