/*
 * Tests the map through its C interface, and also reads struct fields such as used, cap and
 * nbuckets where growth and compaction have to be pinned exactly. Ownership is followed with
 * Counted objects, whose callbacks record each retain and release, so a lost or doubled one shows
 * up as a wrong count. The collector tests compare the number of live collectable objects before
 * and after a collection. A randomized test holds the map against a simple ordered list, and the
 * death tests at the end expect a trap with a given message and code.
 */
#include "tvr_trap_testing.h"
#include "tvr_map.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tvr_alloc.h"
#include "tvr_cell.h"
#include "tvr_gc.h"

namespace {

// The first n entries of keys are inserted in turn, and the first n of order are what
// tvr_map_keys_js_order must return. A case can hold at most 12 keys.
struct KeyOrderCase {
  int n;
  const char* keys[12];
  const char* order[12];
};

#include "tvr_map_cases.inc"

// The caller owns the returned reference and has to release it, even after the string has been
// used as a key.
tvr_str* str(const char* s) { return tvr_str_new(s, std::strlen(s)); }
std::string text(const tvr_str* s) { return std::string(s->data, s->len); }
// Used where == is too weak: it cannot tell -0 from +0, and it finds no NaN equal to another.
uint64_t bits(double x) { return std::bit_cast<uint64_t>(x); }

// A reference type that counts what the map does with it.
struct Counted {
  // The current balance, while the two counters below only go up. A count of 0 frees nothing, so a
  // test can still inspect the object afterwards.
  int64_t rc;
  int retains;
  int releases;
};
void* counted_retain(void* p) {
  auto* c = static_cast<Counted*>(p);
  c->rc++;
  c->retains++;
  return p;
}
void* counted_release(void* p) {
  auto* c = static_cast<Counted*>(p);
  c->rc--;
  c->releases++;
  return nullptr;
}

// Setting a value here hands over the caller's reference without a retain, so an object that
// starts at rc 1 then belongs to the map.
tvr_map* ref_map() {
  return tvr_map_new(TVR_MAP_KEY_NUM, TVR_MAP_VAL_REF, counted_retain, counted_release, 0);
}

// Collects the live keys in slot order. The closing exit may compact the map, so tests that check
// used read it before calling this.
std::vector<double> walk_keys_f64(tvr_map* m) {
  std::vector<double> out;
  tvr_map_iter_enter(m);
  for (double i = 0; i < tvr_map_iter_count(m); ++i) {
    if (tvr_map_iter_live(m, i)) out.push_back(tvr_map_iter_key_f64(m, i));
  }
  tvr_map_iter_exit(m);
  return out;
}

using namespace tvr_trap_testing;

// Must match the text of the trap message in the map's source character for character.
const char kIterTrap[] = "tolvc: internal error: map iteration index out of range\n";

TEST(MapHash, Fnv1aOfBytesAndNumberBits) {
  // With no bytes the hash is just its start value.
  EXPECT_EQ(tvr_map_hash_bytes("", 0), 0xcbf29ce484222325ull);
  EXPECT_EQ(tvr_map_hash_bytes("a", 1), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(tvr_map_hash_bytes("foobar", 6), 0x85944171f73967e8ull);
}

TEST(MapNumberKeys, SameValueZeroAndCanonicalKeys) {
  tvr_map* m = tvr_map_new(TVR_MAP_KEY_NUM, TVR_MAP_VAL_NUM, nullptr, nullptr, 0);
  const double nan1 = std::numeric_limits<double>::quiet_NaN();
  // A NaN with its sign bit and other payload bits set, so its raw bits differ from those of nan1.
  const double nan2 = std::bit_cast<double>(uint64_t{0xFFF0000000000123});
  tvr_map_set_f64_f64(m, nan1, 1);
  tvr_map_set_f64_f64(m, nan2, 2);
  tvr_map_set_f64_f64(m, -0.0, 3);
  tvr_map_set_f64_f64(m, 0.0, 4);
  tvr_map_set_f64_f64(m, 1.5, 5);
  // Five insertions leave three entries: one NaN, one zero and 1.5.
  EXPECT_EQ(tvr_map_size(m), 3);
  double v = 0;
  ASSERT_EQ(tvr_map_get_f64_f64(m, nan1, &v), 1);
  EXPECT_EQ(v, 2);
  ASSERT_EQ(tvr_map_get_f64_f64(m, 0.0, &v), 1);
  EXPECT_EQ(v, 4);
  EXPECT_EQ(tvr_map_has_f64(m, -0.0), 1);
  EXPECT_EQ(tvr_map_has_f64(m, 2.5), 0);
  // A marker value, to show that a failed lookup leaves the output alone.
  v = 99;
  EXPECT_EQ(tvr_map_get_f64_f64(m, 2.5, &v), 0);
  EXPECT_EQ(v, 99);
  std::vector<double> keys = walk_keys_f64(m);
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(bits(keys[0]), 0x7FF8000000000000ull);
  EXPECT_EQ(bits(keys[1]), 0u);  // +0, never -0
  EXPECT_EQ(keys[2], 1.5);
  // Deleting through one NaN removes the entry that another created, so the second attempt finds
  // nothing.
  EXPECT_EQ(tvr_map_delete_f64(m, nan2), 1);
  EXPECT_EQ(tvr_map_delete_f64(m, nan1), 0);
  EXPECT_EQ(tvr_map_size(m), 2);
  tvr_map_release(m);
}

// A new map has no buckets, and lookups must neither fail on that nor allocate an index.
TEST(MapEmpty, LookupsOnAMapWithoutIndex) {
  tvr_map* m = tvr_map_new(TVR_MAP_KEY_STR, TVR_MAP_VAL_REF, counted_retain, counted_release, 0);
  tvr_str* k = str("k");
  EXPECT_EQ(tvr_map_has_str(m, k), 0);
  EXPECT_EQ(tvr_map_delete_str(m, k), 0);
  EXPECT_EQ(tvr_map_get_str_ref(m, k), nullptr);
  EXPECT_EQ(tvr_map_find_ref(m, k), -1);
  EXPECT_EQ(m->nbuckets, 0u);
  EXPECT_EQ(m->entries, nullptr);
  tvr_str_release(k);
  tvr_map_release(m);
  tvr_map_release(nullptr);
}

TEST(MapStringKeys, EqualByContentAndOwnedByTheEntry) {
  tvr_map* m = tvr_map_new(TVR_MAP_KEY_STR, TVR_MAP_VAL_BOOL, nullptr, nullptr, 0);
  tvr_str* a1 = str("alpha");
  tvr_str* a2 = str("alpha");
  tvr_map_set_str_bool(m, a1, true);
  // One reference is the test's, the other the entry's.
  EXPECT_EQ(a1->rc, 2);
  tvr_map_set_str_bool(m, a2, false);  // same key: the stored key stays a1
  EXPECT_EQ(a1->rc, 2);
  EXPECT_EQ(a2->rc, 1);
  EXPECT_EQ(tvr_map_size(m), 1);
  uint8_t b = 7;
  ASSERT_EQ(tvr_map_get_str_bool(m, a2, &b), 1);
  EXPECT_EQ(b, 0);
  tvr_map_set_str_bool(m, TVR_LIT(tvr_lit_empty), true);  // immortal key, untouched
  EXPECT_EQ(tvr_map_has_str(m, TVR_LIT(tvr_lit_empty)), 1);
  tvr_map_iter_enter(m);
  tvr_str* k = tvr_map_iter_key_str(m, 0);
  EXPECT_EQ(k, a1);
  // The accessor returned a retained key: test, entry and k hold one reference each.
  EXPECT_EQ(a1->rc, 3);
  tvr_str_release(k);
  EXPECT_EQ(tvr_map_iter_val_bool(m, 1), 1);
  tvr_map_iter_exit(m);
  // The lookup goes by content, so passing a2 removes the entry that owns a1 and drops that
  // reference.
  EXPECT_EQ(tvr_map_delete_str(m, a2), 1);
  EXPECT_EQ(a1->rc, 1);
  // The key is absent again, so this time a2 itself is stored and retained.
  tvr_map_set_str_bool(m, a2, true);
  EXPECT_EQ(a2->rc, 2);
  tvr_map_release(m);
  EXPECT_EQ(a2->rc, 1);
  tvr_str_release(a1);
  tvr_str_release(a2);
}

TEST(MapRefValues, TakenOverReplacedReleasedAndRetainedOnRead) {
  Counted v1{1, 0, 0}, v2{1, 0, 0}, v3{1, 0, 0};
  tvr_map* m = ref_map();
  tvr_map_set_f64_ref(m, 1, &v1);  // the map now owns v1's only reference
  EXPECT_EQ(v1.rc, 1);
  void* got = tvr_map_get_f64_ref(m, 1);
  EXPECT_EQ(got, &v1);
  // The read handed out a reference in addition to the map's.
  EXPECT_EQ(v1.rc, 2);
  counted_release(got);
  EXPECT_EQ(tvr_map_get_f64_ref(m, 2), nullptr);
  tvr_map_set_f64_ref(m, 1, &v2);  // replacing releases the old value
  EXPECT_EQ(v1.rc, 0);
  EXPECT_EQ(v2.rc, 1);
  tvr_map_set_f64_ref(m, 2, &v3);
  tvr_map_iter_enter(m);
  // Index 1 is a slot number, which here belongs to key 2.
  got = tvr_map_iter_val_ref(m, 1);
  EXPECT_EQ(got, &v3);
  counted_release(got);
  tvr_map_iter_exit(m);
  EXPECT_EQ(tvr_map_delete_f64(m, 2), 1);
  EXPECT_EQ(v3.rc, 0);
  tvr_map_release(m);
  EXPECT_EQ(v2.rc, 0);
  EXPECT_EQ(v1.releases + v2.releases + v3.releases, 5);  // two reads, three drops
}

TEST(MapRefKeys, EqualByIdentityWithTheKeyFunctions) {
  Counted k1{1, 0, 0}, k2{1, 0, 0};
  tvr_map* s = tvr_set_new_ref(counted_retain, counted_release);
  EXPECT_EQ(s->key_kind, TVR_MAP_KEY_REF);
  EXPECT_EQ(s->collectable, 0u);
  tvr_map_set_ref_f64(s, &k1, 0);
  // Setting the same key again replaces the value only, so k1 stays at two references: the test's
  // and the set's.
  tvr_map_set_ref_f64(s, &k1, 0);
  tvr_map_set_ref_f64(s, &k2, 0);
  EXPECT_EQ(tvr_map_size(s), 2);
  EXPECT_EQ(k1.rc, 2);
  Counted look{1, 0, 0};
  // The copied count makes the two objects look more alike, and the pointer alone must decide.
  look.rc = k1.rc;  // same contents, other identity
  EXPECT_EQ(tvr_map_has_ref(s, &look), 0);
  EXPECT_EQ(tvr_map_has_ref(s, &k1), 1);
  tvr_map_iter_enter(s);
  void* k = tvr_map_iter_key_ref(s, 1);
  EXPECT_EQ(k, &k2);
  // The three references are the test's, the set's and the one the accessor returned.
  EXPECT_EQ(k2.rc, 3);
  counted_release(k);
  tvr_map_iter_exit(s);
  tvr_arr* a = tvr_set_to_arr_ref(s);
  EXPECT_EQ(a->kind, TVR_ELEM_REF);
  ASSERT_EQ(a->len, 2u);
  EXPECT_EQ(a->slots[0].ref, &k1);
  // The array holds its own reference to each key, which its release gives back.
  EXPECT_EQ(k1.rc, 3);
  tvr_arr_release(a);
  EXPECT_EQ(k1.rc, 2);
  EXPECT_EQ(tvr_map_delete_ref(s, &k1), 1);
  EXPECT_EQ(k1.rc, 1);
  tvr_map_release(s);
  EXPECT_EQ(k1.rc, 1);
  EXPECT_EQ(k2.rc, 1);
}

TEST(MapOrder, ReplaceKeepsPositionDeleteThenSetAppends) {
  tvr_map* m = tvr_map_new(TVR_MAP_KEY_NUM, TVR_MAP_VAL_NUM, nullptr, nullptr, 0);
  for (double k : {10.0, 20.0, 30.0}) tvr_map_set_f64_f64(m, k, k);
  // Key 10 exists, so only its value changes and it stays first.
  tvr_map_set_f64_f64(m, 10, 11);
  EXPECT_EQ(walk_keys_f64(m), (std::vector<double>{10, 20, 30}));
  // Slot 0 becomes a tombstone, and setting 10 again puts it into slot 3, behind 20 and 30.
  tvr_map_delete_f64(m, 10);
  tvr_map_set_f64_f64(m, 10, 12);
  EXPECT_EQ(walk_keys_f64(m), (std::vector<double>{20, 30, 10}));
  double v = 0;
  tvr_map_get_f64_f64(m, 10, &v);
  EXPECT_EQ(v, 12);
  tvr_map_release(m);
}

TEST(MapGrowth, FirstInsertionAndTheNinth) {
  tvr_map* m = tvr_map_new(TVR_MAP_KEY_NUM, TVR_MAP_VAL_NUM, nullptr, nullptr, 0);
  tvr_map_set_f64_f64(m, 0, 0);
  EXPECT_EQ(m->cap, 8u);
  EXPECT_EQ(m->nbuckets, 16u);
  // Before the eighth insertion 7 slots are used, which needs 2 * 7 + 2 = 16 buckets, so the first
  // sizes just suffice.
  for (int i = 1; i < 8; ++i) tvr_map_set_f64_f64(m, i, i);
  EXPECT_EQ(m->cap, 8u);
  EXPECT_EQ(m->nbuckets, 16u);
  // Now all 8 slots are used and the need is 18 buckets, so both arrays double. Nothing was
  // deleted, so compaction cannot help.
  tvr_map_set_f64_f64(m, 8, 8);
  EXPECT_EQ(m->cap, 16u);
  EXPECT_EQ(m->nbuckets, 32u);
  tvr_map_release(m);
}

TEST(MapGrowth, InsertionReclaimsTombstonesOnlyOutsideIterations) {
  for (bool iterating : {false, true}) {
    SCOPED_TRACE(iterating);
    tvr_map* m = tvr_map_new(TVR_MAP_KEY_NUM, TVR_MAP_VAL_NUM, nullptr, nullptr, 0);
    for (int i = 0; i < 8; ++i) tvr_map_set_f64_f64(m, i, i);
    // Leaves 4 live entries in 8 full slots, exactly the share of tombstones at which the next
    // insertion may compact.
    for (int i = 0; i < 8; i += 2) tvr_map_delete_f64(m, i);
    if (iterating) tvr_map_iter_enter(m);
    tvr_map_set_f64_f64(m, 100, 100);
    if (iterating) {
      EXPECT_EQ(m->used, 9u);  // appended behind every old slot
      EXPECT_EQ(m->cap, 16u);
      EXPECT_EQ(tvr_map_iter_key_f64(m, 8), 100);
      tvr_map_iter_exit(m);  // fewer than 16 slots: nothing squeezed here
      EXPECT_EQ(m->used, 9u);
    } else {
      // Four survivors plus the new key, in an array that did not have to grow.
      EXPECT_EQ(m->used, 5u);
      EXPECT_EQ(m->cap, 8u);
    }
    EXPECT_EQ(walk_keys_f64(m), (std::vector<double>{1, 3, 5, 7, 100}));
    // The survivors may have changed slots, so finding them shows that the index was rebuilt to
    // match.
    for (int i = 1; i < 8; i += 2) EXPECT_EQ(tvr_map_has_f64(m, i), 1);
    tvr_map_release(m);
  }
}

TEST(MapIteration, DeleteAndAddDuringAWalk) {
  tvr_map* m = tvr_map_new(TVR_MAP_KEY_NUM, TVR_MAP_VAL_NUM, nullptr, nullptr, 0);
  for (int i = 0; i < 6; ++i) tvr_map_set_f64_f64(m, i, i * 10);
  std::vector<double> seen;
  tvr_map_iter_enter(m);
  for (double i = 0; i < tvr_map_iter_count(m); ++i) {
    if (!tvr_map_iter_live(m, i)) continue;
    const double k = tvr_map_iter_key_f64(m, i);
    seen.push_back(k);
    // On the first step, keys 1 and 3 still lie ahead and must be skipped, while 50 goes to the
    // end and must be visited.
    if (k == 0) {
      tvr_map_delete_f64(m, 1);
      tvr_map_delete_f64(m, 3);
      tvr_map_set_f64_f64(m, 50, 500);
    }
  }
  // Six original slots and one appended; deletions do not lower the number.
  EXPECT_EQ(m->used, 7u);
  tvr_map_iter_exit(m);
  EXPECT_EQ(seen, (std::vector<double>{0, 2, 4, 5, 50}));
  // With only 7 slots used the exit did not compact, so index 1 still names the tombstone of key
  // 1.
  EXPECT_EQ(tvr_map_iter_live(m, 1), 0);
  EXPECT_EQ(tvr_map_iter_live(m, -1), 0);
  EXPECT_EQ(tvr_map_iter_live(m, std::nan("")), 0);
  EXPECT_EQ(tvr_map_iter_live(m, 7), 0);
  tvr_map_release(m);
}

TEST(MapIteration, CompactionWhenTheLastWalkEnds) {
  struct Case {
    int inserted;
    // Deleting 8 of 16 leaves half, which is compacted to 8. Deleting 8 of 15 leaves 7, also no
    // more than half, but fewer than 16 slots are left as they are.
    uint64_t used_after;
  } cases[] = {{16, 8}, {15, 15}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inserted);
    tvr_map* m = tvr_map_new(TVR_MAP_KEY_NUM, TVR_MAP_VAL_NUM, nullptr, nullptr, 0);
    for (int i = 0; i < c.inserted; ++i) tvr_map_set_f64_f64(m, i, i);
    tvr_map_iter_enter(m);
    tvr_map_iter_enter(m);  // nested walks: only the outer exit compacts
    for (int i = 0; i < 8; ++i) tvr_map_delete_f64(m, i);
    tvr_map_iter_exit(m);
    // One walk is still open after the inner exit, so no slot may move yet.
    EXPECT_EQ(m->used, static_cast<uint64_t>(c.inserted));
    tvr_map_iter_exit(m);
    EXPECT_EQ(m->used, c.used_after);
    EXPECT_EQ(tvr_map_size(m), c.inserted - 8);
    // Compaction moved these entries from slots 8 and up to the front, so the lookups test the new
    // index.
    for (int i = 8; i < c.inserted; ++i) EXPECT_EQ(tvr_map_has_f64(m, i), 1) << i;
    tvr_map_iter_exit(m);  // an unmatched exit leaves the depth at 0
    EXPECT_EQ(m->iter_depth, 0u);
    tvr_map_release(m);
  }
}

TEST(MapClear, InsideAndOutsideAWalk) {
  Counted v{1, 0, 0};
  for (bool iterating : {false, true}) {
    SCOPED_TRACE(iterating);
    tvr_map* m = ref_map();
    // The map takes over the reference it is given, so each entry gets its own. The count goes
    // from 1 to 5, and clearing must bring it back to 1.
    for (int i = 0; i < 4; ++i) tvr_map_set_f64_ref(m, i, counted_retain(&v));
    if (iterating) tvr_map_iter_enter(m);
    tvr_map_clear(m);
    EXPECT_EQ(v.rc, 1);
    EXPECT_EQ(tvr_map_size(m), 0);
    EXPECT_EQ(m->used, iterating ? 4u : 0u);
    for (double i = 0; i < tvr_map_iter_count(m); ++i) EXPECT_EQ(tvr_map_iter_live(m, i), 0);
    EXPECT_EQ(tvr_map_has_f64(m, 2), 0);
    tvr_map_set_f64_ref(m, 2, counted_retain(&v));
    // Inside a walk the new entry lands behind the four cleared slots; outside it starts again at
    // slot 0.
    EXPECT_EQ(tvr_map_find_f64(m, 2), iterating ? 4 : 0);
    if (iterating) tvr_map_iter_exit(m);
    // Clearing keeps the array, and at most 5 slots are used, so the first capacity is enough.
    EXPECT_EQ(m->cap, 8u);
    tvr_map_release(m);
    EXPECT_EQ(v.rc, 1);
  }
}

TEST(MapModel, RandomOperationsAgreeWithAnOrderedList) {
  // A plain insertion-ordered list is the model; thousands of mixed
  // operations cross every growth, compaction and tombstone path.
  std::mt19937 rng(12345);
  tvr_map* m = tvr_map_new(TVR_MAP_KEY_STR, TVR_MAP_VAL_NUM, nullptr, nullptr, 0);
  std::vector<std::pair<std::string, double>> model;
  auto find = [&](const std::string& k) {
    for (size_t i = 0; i < model.size(); ++i) {
      if (model[i].first == k) return static_cast<int>(i);
    }
    return -1;
  };
  for (int step = 0; step < 6000; ++step) {
    std::string k = "k";
    // With 300 possible keys, repeated sets and successful deletes are both frequent.
    k += std::to_string(rng() % 300);
    tvr_str* key = str(k.c_str());
    // Half of the steps set and four in ten delete. One step in ten draws again and clears one
    // time in 50, so about 12 clears are expected over the run.
    const unsigned op = rng() % 10;
    // Looked up before the operation, because it decides whether the map should replace or append,
    // and what a delete should return.
    const int at = find(k);
    if (op < 5) {
      const double v = step;
      tvr_map_set_str_f64(m, key, v);
      if (at >= 0) {
        // The model changes the value in place, as the map must, so the order stays.
        model[at].second = v;
      } else {
        model.emplace_back(k, v);
      }
    } else if (op < 9) {
      EXPECT_EQ(tvr_map_delete_str(m, key), at >= 0 ? 1 : 0);
      if (at >= 0) model.erase(model.begin() + at);
    } else if (rng() % 50 == 0) {
      tvr_map_clear(m);
      model.clear();
    }
    double v = 0;
    // Looked up again, since the operation may have added or removed the key.
    const int a2 = find(k);
    ASSERT_EQ(tvr_map_get_str_f64(m, key, &v), a2 >= 0 ? 1 : 0);
    if (a2 >= 0) {
      EXPECT_EQ(v, model[a2].second);
    }
    tvr_str_release(key);
    ASSERT_EQ(tvr_map_size(m), static_cast<double>(model.size()));
    // An index smaller than the used slots could fill up and leave the probe without an empty
    // bucket to stop at.
    ASSERT_GE(m->nbuckets, m->used);
    if (step % 500 == 0) {
      // The function reads just the keys, so it serves for a map with values too. Order is
      // compared every 500 steps, size and one lookup on each step.
      tvr_arr* keys = tvr_set_to_arr_str(m);
      ASSERT_EQ(keys->len, model.size());
      for (size_t i = 0; i < model.size(); ++i) {
        EXPECT_EQ(text(static_cast<tvr_str*>(keys->slots[i].ref)), model[i].first);
      }
      tvr_arr_release(keys);
    }
  }
  tvr_map_release(m);
}

TEST(MapKeysJsOrder, MatchesOwnPropertyOrder) {
  for (const KeyOrderCase& c : kKeyOrderCases) {
    tvr_map* m = tvr_map_new(TVR_MAP_KEY_STR, TVR_MAP_VAL_NUM, nullptr, nullptr, 0);
    for (int i = 0; i < c.n; ++i) {
      tvr_str* k = str(c.keys[i]);
      tvr_map_set_str_f64(m, k, i);
      // The entry holds its own reference, so the key outlives this release.
      tvr_str_release(k);
    }
    tvr_arr* a = tvr_map_keys_js_order(m);
    ASSERT_EQ(a->len, static_cast<uint64_t>(c.n));
    for (int i = 0; i < c.n; ++i) {
      EXPECT_EQ(text(static_cast<tvr_str*>(a->slots[i].ref)), c.order[i]) << c.keys[0] << " #" << i;
    }
    tvr_arr_release(a);
    tvr_map_release(m);
  }
}

TEST(MapKeysJsOrder, ManyIndexKeysSkipDeletedOnes) {
  // More than one 16-pair block of scratch, inserted in descending order.
  tvr_map* m = tvr_map_new(TVR_MAP_KEY_STR, TVR_MAP_VAL_NUM, nullptr, nullptr, 0);
  // Each key is smaller than those before it, so the later sort shifts its whole tail for every
  // insertion. The 41 keys less one deleted make 40 pairs, and the scratch array grows to 16, 32
  // and then 48.
  for (int i = 40; i >= 0; --i) {
    tvr_str* k = str(std::to_string(i).c_str());
    tvr_map_set_str_f64(m, k, i);
    tvr_str_release(k);
  }
  tvr_str* gone = str("7");
  tvr_map_delete_str(m, gone);
  tvr_str_release(gone);
  tvr_arr* a = tvr_map_keys_js_order(m);
  ASSERT_EQ(a->len, 40u);
  int want = 0;
  for (uint64_t i = 0; i < a->len; ++i, ++want) {
    // Jumps over the deleted key: position 6 holds "6" and position 7 holds "8".
    if (want == 7) ++want;
    EXPECT_EQ(text(static_cast<tvr_str*>(a->slots[i].ref)), std::to_string(want));
  }
  tvr_arr_release(a);
  tvr_map_release(m);
}

TEST(MapSets, AddAllAndToArrays) {
  tvr_map* ns = tvr_map_new(TVR_MAP_KEY_NUM, TVR_MAP_VAL_NUM, nullptr, nullptr, 0);
  tvr_arr* nums = tvr_arr_new(TVR_ELEM_NUM, 0);
  // The second 3 and the second zero are duplicates, so four keys remain, in the order of their
  // first appearance.
  for (double x : {3.0, -0.0, std::nan(""), 3.0, 0.0, 1.0}) tvr_arr_push_f64(nums, x);
  tvr_set_add_all(ns, nums);
  tvr_arr* back = tvr_set_to_arr_f64(ns);
  ASSERT_EQ(back->len, 4u);
  EXPECT_EQ(back->slots[0].f64, 3.0);
  // Compared as bits, because -0.0 would also equal 0.0 as a number.
  EXPECT_EQ(back->slots[1].u64, 0u);
  EXPECT_TRUE(std::isnan(back->slots[2].f64));
  EXPECT_EQ(back->slots[3].f64, 1.0);
  tvr_arr_release(back);
  tvr_arr_release(nums);
  tvr_map_release(ns);

  tvr_map* ss = tvr_map_new(TVR_MAP_KEY_STR, TVR_MAP_VAL_NUM, nullptr, nullptr, 0);
  tvr_arr* strs = tvr_arr_new(TVR_ELEM_STR, 0);
  tvr_str* x = str("x");
  tvr_arr_push_ref(strs, tvr_str_retain(x));
  tvr_arr_push_ref(strs, str("y"));
  // A separate string object with equal contents, so the set keeps the first one and does not
  // retain this one.
  tvr_arr_push_ref(strs, str("x"));
  tvr_set_add_all(ss, strs);
  EXPECT_EQ(x->rc, 3);  // the caller, the array and the set
  tvr_arr_release(strs);
  EXPECT_EQ(x->rc, 2);
  tvr_arr* sback = tvr_set_to_arr_str(ss);
  ASSERT_EQ(sback->len, 2u);
  // The very object inserted first comes back, not the later equal string.
  EXPECT_EQ(sback->slots[0].ref, x);
  EXPECT_EQ(text(static_cast<tvr_str*>(sback->slots[1].ref)), "y");
  tvr_arr_release(sback);
  tvr_map_release(ss);
  EXPECT_EQ(x->rc, 1);
  tvr_str_release(x);

  Counted a{1, 0, 0}, b{1, 0, 0};
  tvr_map* rs = tvr_set_new_ref(counted_retain, counted_release);
  tvr_arr* refs = tvr_arr_new_ref(counted_retain, counted_release, 0, 0);
  // The array takes over what is pushed, so a reference is made for each push, including both of
  // a's.
  tvr_arr_push_ref(refs, counted_retain(&a));
  tvr_arr_push_ref(refs, counted_retain(&b));
  tvr_arr_push_ref(refs, counted_retain(&a));
  tvr_set_add_all(rs, refs);
  EXPECT_EQ(tvr_map_size(rs), 2);
  tvr_arr_release(refs);
  // The array's references are gone, which leaves the test's and the single one of the set.
  EXPECT_EQ(a.rc, 2);
  EXPECT_EQ(b.rc, 2);
  tvr_map_release(rs);
  EXPECT_EQ(a.rc, 1);
  EXPECT_EQ(b.rc, 1);
}

// Adapts the collector's retain to the pointer-returning shape that containers store.
void* box_retain(void* b) {
  tvr_cyc_retain(b);
  return b;
}
void* box_release(void* b) {
  tvr_box_release(static_cast<tvr_box*>(b));
  return nullptr;
}

TEST(MapCollector, ACycleThroughACollectableMapIsFreed) {
  // Clears away garbage left by earlier tests, so that the count taken next is a steady base.
  tvr_collect_cycles();
  const uint64_t live = tvr_cyc_live;
  tvr_map* m = tvr_map_new(TVR_MAP_KEY_STR, TVR_MAP_VAL_REF, box_retain, box_release, 1);
  EXPECT_EQ(m->collectable, 1u);
  EXPECT_EQ(tvr_cyc_live, live + 1);
  tvr_str* key = str("self");
  // The box gets the map's trace function as well, so the collector can follow the edge from box
  // to map.
  tvr_box* box = tvr_box_new_obj(tvr_map_retain_v, tvr_map_release_v, tvr_map_trace_v);
  tvr_box_set_ref(box, tvr_map_retain(m));  // box -> map
  tvr_map_set_str_ref(m, key, box);         // map -> box (taken over)
  EXPECT_EQ(key->rc, 2);
  tvr_map_release(m);  // only the cycle keeps them now
  // Map and box still hold one reference to each other, so counting alone cannot free them.
  EXPECT_EQ(tvr_cyc_live, live + 2);
  tvr_collect_cycles();
  EXPECT_EQ(tvr_cyc_live, live);
  EXPECT_EQ(key->rc, 1);  // the freed map released its key
  tvr_str_release(key);

  // Without a cycle, releasing frees it straight away.
  tvr_map* plain = tvr_map_new(TVR_MAP_KEY_NUM, TVR_MAP_VAL_NUM, nullptr, nullptr, 1);
  tvr_map_set_f64_f64(plain, 1, 2);
  tvr_map_retain_v(plain);
  // Drops the count to 1, which reports the map to the collector before the next release frees it.
  // The collection that follows must cope with that.
  tvr_map_release_v(plain);
  tvr_map_release(plain);
  tvr_collect_cycles();
  EXPECT_EQ(tvr_cyc_live, live);
}

TEST(MapCollector, TraceVisitsOnlyLiveReferenceValues) {
  Counted v1{1, 0, 0}, v2{1, 0, 0};
  tvr_map* m = ref_map();
  tvr_map_set_f64_ref(m, 1, &v1);
  tvr_map_set_f64_ref(m, 2, &v2);
  // A null value is stored like any other but must not be visited; with entry 1 deleted, only v2
  // remains.
  tvr_map_set_f64_ref(m, 3, nullptr);
  tvr_map_delete_f64(m, 1);
  std::vector<void*> seen;
  // The visitor is a plain function pointer and can capture nothing, so the list travels through
  // ctx.
  tvr_map_trace(m, [](void* c, void* ctx) { static_cast<std::vector<void*>*>(ctx)->push_back(c); },
                &seen);
  EXPECT_EQ(seen, std::vector<void*>{&v2});
  tvr_map_release(m);

  tvr_map* nums = tvr_map_new(TVR_MAP_KEY_NUM, TVR_MAP_VAL_NUM, nullptr, nullptr, 0);
  // The bits of this number are non-zero and would be handed out as a bogus pointer if the value
  // kind were ignored.
  tvr_map_set_f64_f64(nums, 1, 1234.5);
  seen.clear();
  tvr_map_trace_v(nums, [](void* c, void* ctx) { static_cast<std::vector<void*>*>(ctx)->push_back(c); },
                  &seen);
  EXPECT_TRUE(seen.empty());
  tvr_map_release(nums);
}

TEST(MapImmortal, RetainAndReleaseLeaveItAlone) {
  // Lives on the stack, so a release that tried to free it would be an error.
  tvr_map fixed{};
  fixed.rc = TVR_IMMORTAL;
  EXPECT_EQ(tvr_map_retain(&fixed), &fixed);
  tvr_map_release(&fixed);
  EXPECT_EQ(fixed.rc, TVR_IMMORTAL);
}

using MapDeathTest = ::testing::Test;

TEST_F(MapDeathTest, IterationAccessorsTrapOnBadIndexes) {
  // In this style each death test runs in a freshly started copy of the test program.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Builds a map whose slot 0 is a tombstone and slot 1 is live, so index 0 traps as dead and
  // index 2 as the first one past the end.
  auto make = [] {
    tvr_map* m = tvr_map_new(TVR_MAP_KEY_NUM, TVR_MAP_VAL_NUM, nullptr, nullptr, 0);
    tvr_map_set_f64_f64(m, 1, 1);
    tvr_map_set_f64_f64(m, 2, 2);
    tvr_map_delete_f64(m, 1);
    return m;
  };
  EXPECT_TRAP(tvr_map_iter_key_f64(make(), 0), kIterTrap, "TV4018");
  EXPECT_TRAP(tvr_map_iter_val_f64(make(), 2), kIterTrap, "TV4018");
  EXPECT_TRAP(tvr_map_iter_val_bool(make(), -1), kIterTrap, "TV4018");
  // The map has number keys, but the index check traps before any key is read as a string.
  EXPECT_TRAP(tvr_map_iter_key_str(make(), std::nan("")), kIterTrap, "TV4018");
  // Far beyond what uint64_t can hold, so it must be refused before the conversion.
  EXPECT_TRAP(tvr_map_iter_val_ref(make(), 1e300), kIterTrap, "TV4018");
}

// Installed as the allocator's gate, it turns down every request.
int refuse_all(size_t) { return 0; }

TEST_F(MapDeathTest, AllocationFailuresTrapOutOfMemory) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Here the allocation of the map struct itself is refused.
  EXPECT_TRAP(
      {
        tvr_mem_set_gate(refuse_all);
        tvr_map_new(TVR_MAP_KEY_NUM, TVR_MAP_VAL_NUM, nullptr, nullptr, 0);
      },
      "tolvc: out of memory\n", "TV4017");
  // The map is made before the gate closes, so the first request to fail is the entry array of the
  // first insertion.
  EXPECT_TRAP(
      {
        tvr_map* m = tvr_map_new(TVR_MAP_KEY_NUM, TVR_MAP_VAL_NUM, nullptr, nullptr, 0);
        tvr_mem_set_gate(refuse_all);
        tvr_map_set_f64_f64(m, 1, 1);
      },
      "tolvc: out of memory\n", "TV4017");
  // No gate is needed: 2^62 buckets of 8 bytes exceed size_t, and the check ahead of the
  // multiplication catches it.
  EXPECT_TRAP(
      {
        tvr_map* m = tvr_map_new(TVR_MAP_KEY_NUM, TVR_MAP_VAL_NUM, nullptr, nullptr, 0);
        tvr_map_rebuild_buckets(m, uint64_t{1} << 62);
      },
      "tolvc: out of memory\n", "TV4017");
}

}  // namespace
