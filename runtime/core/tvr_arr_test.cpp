/*
 * Exercises the run-time array's growth, ownership, searching, copying and trap rules. Number
 * results are checked against tables whose doubles are stored as 64-bit patterns; small helpers
 * build arrays from those patterns and read them back for exact comparison. Ownership tests read
 * the reference counts of elements after each step, so the order of pushes, gets and releases in
 * them matters. Cyclic tests compare the collector's live count before and after a collection.
 * Trap tests name the exact message and code, and go on using the same arrays after an expected
 * trap.
 */
#include "tvr_trap_testing.h"
#include "tvr_arr.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tvr_alloc.h"
#include "tvr_cell.h"
#include "tvr_error.h"
#include "tvr_gc.h"

namespace {

// The value is a bit pattern so that NaN and -0 can be told apart in the table. Both answers are
// stored because they part ways on NaN: indexOf gives -1 where includes finds it.
struct SearchCase {
  uint64_t value;
  int index;
  bool includes;
};
// Only the first n items are compared, so a case can expect up to 12 elements and leave the rest
// unset.
struct SliceCase {
  uint64_t start;
  uint64_t end;
  uint64_t n;
  uint64_t items[12];
};
// One call has two results to check: the elements handed back in the new array (removed) and those
// left in the source (rest).
struct SpliceCase {
  uint64_t start;
  uint64_t count;
  uint64_t removed_n;
  uint64_t removed[12];
  uint64_t rest_n;
  uint64_t rest[12];
};
// The separator is measured with strlen and the expected text is read as a C string, so neither
// can contain a NUL byte.
struct JoinCase {
  uint64_t n;
  uint64_t items[12];
  const char* sep;
  const char* text;
};
// When self is set, dst is also passed as the source and the src fields are not read. new_len is
// the value the call must return, while result holds the final contents of dst.
struct UnshiftCase {
  uint64_t dst_n;
  uint64_t dst[12];
  uint64_t src_n;
  uint64_t src[12];
  bool self;
  uint64_t new_len;
  uint64_t result_n;
  uint64_t result[12];
};
// A NaN in max means that both results must be NaN; the min pattern is then not looked at.
struct MaxMinCase {
  uint64_t n;
  uint64_t items[12];
  uint64_t max;
  uint64_t min;
};

#include "tvr_arr_cases.inc"

double d(uint64_t bits) { return std::bit_cast<double>(bits); }
// Comparing patterns instead of doubles separates -0 from +0 and lets a NaN equal itself, neither
// of which == on doubles does.
uint64_t bits(double x) { return std::bit_cast<uint64_t>(x); }

// Passing n as the expected count reserves enough slots up front, so the pushes do not have to
// grow the block. The caller owns the one reference to the result.
tvr_arr* numbers(const uint64_t* items, uint64_t n) {
  tvr_arr* a = tvr_arr_new(TVR_ELEM_NUM, n);
  for (uint64_t i = 0; i < n; ++i) tvr_arr_push_f64(a, d(items[i]));
  return a;
}

// Reads each slot as a double, so it is meant for number arrays. With len 0 the loop never touches
// slots, which may be null.
std::vector<uint64_t> contents(const tvr_arr* a) {
  std::vector<uint64_t> v;
  for (uint64_t i = 0; i < a->len; ++i) v.push_back(bits(a->slots[i].f64));
  return v;
}

std::string text(const tvr_str* s) { return std::string(s->data, s->len); }

// The caller owns the new string's single reference; handing the result straight to a push gives
// that reference away.
tvr_str* str(const char* s) { return tvr_str_new(s, std::strlen(s)); }

using namespace tvr_trap_testing;

// A kind-5 element type that counts what the array does with it.
struct Counted {
  // Tests start this at 1 for the reference they hold themselves, then hand that one to the array.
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
// Nothing is freed at 0, because the elements are locals of the test and their counters are read
// after the last release.
void* counted_release(void* p) {
  auto* c = static_cast<Counted*>(p);
  c->rc--;
  c->releases++;
  return nullptr;
}

// Checks the capacity both for an expected count given at creation and for growth by single
// pushes.
TEST(ArrayCapacity, FollowsTheGrowthRule) {
  struct {
    uint64_t n;
    uint64_t cap;
  } rows[] = {{0, 0}, {1, 4}, {4, 4}, {5, 8}, {8, 8}, {9, 16}, {1000, 1024}};
  for (const auto& r : rows) {
    tvr_arr* a = tvr_arr_new(TVR_ELEM_NUM, r.n);
    EXPECT_EQ(a->cap, r.cap) << r.n;
    EXPECT_EQ(a->slots == nullptr, r.cap == 0) << r.n;
    EXPECT_EQ(a->len, 0u);
    EXPECT_EQ(a->rc, 1);
    tvr_arr_release(a);
  }
  // Starts without a block: the first push makes 4 slots, the fifth doubles them to 8 and the
  // ninth to 16. The capacity is recorded after each push.
  tvr_arr* a = tvr_arr_new(TVR_ELEM_NUM, 0);
  std::vector<uint64_t> caps;
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(tvr_arr_push_f64(a, i), i + 1.0);
    caps.push_back(a->cap);
  }
  EXPECT_EQ(caps, (std::vector<uint64_t>{4, 4, 4, 4, 8, 8, 8, 8, 16}));
  EXPECT_EQ(tvr_arr_len(a), 9.0);
  tvr_arr_release(a);
}

// Walks one number array and one boolean array through every way of adding and removing an
// element, so each expectation depends on the steps before it.
TEST(ArrayElements, NumbersAndBooleansByIndex) {
  tvr_arr* a = tvr_arr_new(TVR_ELEM_NUM, 0);
  tvr_arr_set_f64(a, 0, 1.5);  // index = length appends
  tvr_arr_set_f64(a, 1, 2.5);
  tvr_arr_set_f64(a, 0, -3);
  EXPECT_EQ(tvr_arr_len(a), 2.0);
  // -0 equals 0 and is an integer, so it passes the index check and reads the first element.
  EXPECT_EQ(tvr_arr_get_f64(a, -0.0), -3.0);
  EXPECT_EQ(tvr_arr_unshift_f64(a, 7), 3.0);
  EXPECT_EQ(contents(a), (std::vector<uint64_t>{bits(7), bits(-3), bits(2.5)}));
  EXPECT_EQ(tvr_arr_shift_f64(a), 7.0);
  EXPECT_EQ(tvr_arr_pop_f64(a), 2.5);
  EXPECT_EQ(tvr_arr_pop_f64(a), -3.0);
  EXPECT_EQ(a->len, 0u);
  tvr_arr_release(a);

  tvr_arr* b = tvr_arr_new(TVR_ELEM_BOOL, 2);
  tvr_arr_push_bool(b, true);
  tvr_arr_push_bool(b, false);
  tvr_arr_unshift_bool(b, false);
  // The array is false, true, false here, so index 3 equals the length and appends a fourth
  // element.
  tvr_arr_set_bool(b, 3, true);
  // Reads the whole 8-byte slot, so a store that set only its low byte and left old bits above it
  // would fail here.
  EXPECT_EQ(b->slots[0].u64, 0u);
  EXPECT_EQ(b->slots[1].u64, 1u);  // stored as 0 or 1
  EXPECT_FALSE(tvr_arr_get_bool(b, 0));
  EXPECT_TRUE(tvr_arr_get_bool(b, 1));
  EXPECT_EQ(tvr_arr_index_of_bool(b, false), 0.0);
  EXPECT_EQ(tvr_arr_index_of_bool(b, true), 1.0);
  EXPECT_EQ(tvr_arr_includes_bool(b, true), 1);
  EXPECT_TRUE(tvr_arr_shift_bool(b) == false);
  EXPECT_TRUE(tvr_arr_pop_bool(b));
  // Shifting the leading false and popping the appended true leaves true, false.
  tvr_str* joined = tvr_arr_join(b, TVR_LIT(tvr_ascii1[static_cast<unsigned char>(',')]));
  EXPECT_EQ(text(joined), "true,false");
  tvr_str_release(joined);
  tvr_arr_release(b);
}

TEST(ArrayElements, StringArraysOwnOneReferencePerSlot) {
  tvr_str* x = str("x");
  tvr_str* y = str("y");
  tvr_arr* a = tvr_arr_new(TVR_ELEM_STR, 0);
  tvr_arr_push_ref(a, tvr_str_retain(x));  // push takes a reference over
  tvr_arr_push_ref(a, tvr_str_retain(x));
  // One reference is the test's own and two belong to the slots: the same string in two slots
  // counts twice.
  EXPECT_EQ(x->rc, 3);
  tvr_arr_set_ref(a, 1, tvr_str_retain(y));  // replacing releases the old element
  EXPECT_EQ(x->rc, 2);
  EXPECT_EQ(y->rc, 2);

  tvr_str* got = static_cast<tvr_str*>(tvr_arr_get_ref(a, 1));  // retained
  EXPECT_EQ(got, y);
  EXPECT_EQ(y->rc, 3);
  tvr_str_release(got);

  tvr_str* popped = static_cast<tvr_str*>(tvr_arr_pop_ref(a));  // the array's reference
  EXPECT_EQ(popped, y);
  EXPECT_EQ(y->rc, 2);
  tvr_str_release(popped);

  // Strings compare by content, and immortal literals are never counted.
  tvr_arr_unshift_ref(a, TVR_LIT(tvr_lit_true));
  // A separate object with the same text as x. It is found at index 1 because the literal was just
  // put in front of x.
  tvr_str* x2 = str("x");
  EXPECT_EQ(tvr_arr_index_of_ref(a, x2), 1.0);
  EXPECT_EQ(tvr_arr_includes_ref(a, x2), 1);
  EXPECT_EQ(tvr_arr_index_of_ref(a, y), -1.0);
  tvr_str* joined = tvr_arr_join(a, TVR_LIT(tvr_lit_empty));
  EXPECT_EQ(text(joined), "truex");
  tvr_str_release(joined);

  tvr_arr_release(a);
  // Only the test's own reference is left, so searching and joining must not have kept any.
  EXPECT_EQ(x->rc, 1);
  EXPECT_EQ(tvr_lit_true.rc, -1);
  tvr_str_release(x);
  tvr_str_release(x2);
  tvr_str_release(y);
}

TEST(ArrayElements, ArraysOfArraysCompareByIdentity) {
  tvr_arr* inner = tvr_arr_new(TVR_ELEM_NUM, 0);
  tvr_arr* twin = tvr_arr_new(TVR_ELEM_NUM, 0);
  tvr_arr* outer = tvr_arr_new(TVR_ELEM_ARR, 0);
  tvr_arr_push_ref(outer, tvr_arr_retain(inner));
  EXPECT_EQ(tvr_arr_index_of_ref(outer, inner), 0.0);
  EXPECT_EQ(tvr_arr_index_of_ref(outer, twin), -1.0);  // equal contents, other object
  EXPECT_EQ(tvr_arr_includes_ref(outer, twin), 0);
  tvr_arr* copy = tvr_arr_slice(outer, 0, 1);
  // The references are the test's, the outer array's slot and the copied slot, since a slice
  // retains what it copies.
  EXPECT_EQ(inner->rc, 3);
  tvr_arr_release(copy);
  tvr_arr_release(outer);
  EXPECT_EQ(inner->rc, 1);
  tvr_arr_release(inner);
  tvr_arr_release(twin);
}

TEST(ArrayElements, TypedArrayElementsAreCounted) {
  tvr_bytes* b = tvr_bytes_new(TVR_BYTES_U8, 4);
  tvr_arr* a = tvr_arr_new(TVR_ELEM_BYTES, 1);
  tvr_arr_push_ref(a, tvr_bytes_retain(b));
  // Source and destination are the same array: its one element becomes two, and the added slot
  // needs its own reference. With the test's reference that makes 3.
  tvr_arr_unshift_spread(a, a);
  EXPECT_EQ(b->rc, 3);
  tvr_arr_release(a);
  EXPECT_EQ(b->rc, 1);
  tvr_bytes_release(b);
}

// Counts the calls to the array's own functions, to tell operations that copy a reference from
// those that only move it.
TEST(ArrayElements, OtherReferencesGoThroughTheArraysFunctions) {
  Counted c1 = {1, 0, 0};
  Counted c2 = {1, 0, 0};
  tvr_arr* a = tvr_arr_new_ref(counted_retain, counted_release, 0, 0);
  EXPECT_EQ(a->kind, TVR_ELEM_REF);
  EXPECT_EQ(a->cyclic, 0u);
  tvr_arr_push_ref(a, &c1);  // taken over: nothing retained
  tvr_arr_push_ref(a, &c2);
  EXPECT_EQ(c1.retains, 0);

  tvr_arr* s = tvr_arr_slice(a, 0, 2);  // same functions, each element retained
  EXPECT_EQ(s->retain, counted_retain);
  EXPECT_EQ(s->release, counted_release);
  EXPECT_EQ(c1.retains, 1);
  EXPECT_EQ(c2.retains, 1);

  tvr_arr* removed = tvr_arr_splice(s, 0, 1);  // references move, nothing counted
  // The single call counted so far is the retain made by the slice; a splice that retained and
  // released would balance the count in rc but show up in this sum.
  EXPECT_EQ(c1.retains + c1.releases, 1);
  EXPECT_EQ(removed->len, 1u);
  EXPECT_EQ(removed->slots[0].ref, &c1);
  EXPECT_EQ(s->len, 1u);
  EXPECT_EQ(s->slots[0].ref, &c2);

  void* got = tvr_arr_get_ref(a, 1);
  EXPECT_EQ(got, &c2);
  EXPECT_EQ(c2.retains, 2);
  // Getting an element gave the test a reference of its own, which it must give back or c2 would
  // not end at 0.
  counted_release(got);

  tvr_arr_release(removed);
  tvr_arr_release(s);
  tvr_arr_release(a);
  EXPECT_EQ(c1.rc, 0);
  EXPECT_EQ(c2.rc, 0);
  // The first reference came from the initial count of 1, not from a retain, so releases exceed
  // retains by one. For c1 that is one retain by the slice and two releases, by removed and by a.
  EXPECT_EQ(c1.retains + 1, c1.releases);  // every reference given back
}

TEST(ArrayElements, ImmortalAndNullAreLeftAlone) {
  // The header lives on the stack with count -1, so a release that counted or freed it would
  // corrupt the test. The initialisers follow the field order of tvr_arr.
  tvr_arr imm = {-1, 0, 0, TVR_ELEM_NUM, nullptr, nullptr, 0, nullptr};
  EXPECT_EQ(tvr_arr_retain_v(&imm), &imm);
  tvr_arr_release_v(&imm);
  tvr_arr_release(&imm);
  EXPECT_EQ(imm.rc, -1);
  tvr_arr_release(nullptr);
  // An immortal element is shared without counting it.
  tvr_arr* outer = tvr_arr_new(TVR_ELEM_ARR, 0);
  tvr_arr_push_ref(outer, &imm);
  tvr_arr_release(tvr_arr_slice(outer, 0, 1));
  tvr_arr_release(outer);
  EXPECT_EQ(imm.rc, -1);
}

TEST(ArrayElements, ReverseInPlace) {
  const uint64_t items[] = {bits(1), bits(2), bits(3), bits(4)};
  tvr_arr* a = numbers(items, 4);
  tvr_arr* r = tvr_arr_reverse(a);
  EXPECT_EQ(r, a);
  EXPECT_EQ(a->rc, 2);
  EXPECT_EQ(contents(a), (std::vector<uint64_t>{bits(4), bits(3), bits(2), bits(1)}));
  tvr_arr_release(r);
  // The returned pointer is the same array with one more reference, so this release gives back
  // that reference and leaves the array alive.
  tvr_arr_release(tvr_arr_reverse(a));
  EXPECT_EQ(contents(a), (std::vector<uint64_t>(items, items + 4)));
  tvr_arr_release(a);
}

TEST(ArraySearch, IndexOfIsStrictIncludesIsSameValueZero) {
  tvr_arr* a = tvr_arr_new(TVR_ELEM_NUM, 0);
  // Pushed in table order, because the expected indexes in the cases are positions in this list.
  for (double x : kSearchHay) tvr_arr_push_f64(a, x);
  for (const SearchCase& c : kSearchCases) {
    EXPECT_EQ(tvr_arr_index_of_f64(a, d(c.value)), c.index) << d(c.value);
    EXPECT_EQ(tvr_arr_includes_f64(a, d(c.value)), c.includes ? 1 : 0) << d(c.value);
  }
  tvr_arr_release(a);
}

TEST(ArrayWhole, SliceAgainstEcmaScript) {
  const uint64_t base[] = {bits(10), bits(20), bits(30), bits(40), bits(50)};
  tvr_arr* a = numbers(base, 5);
  for (const SliceCase& c : kSliceCases) {
    tvr_arr* s = tvr_arr_slice(a, d(c.start), d(c.end));
    EXPECT_EQ(contents(s), (std::vector<uint64_t>(c.items, c.items + c.n))) << d(c.start) << ", " << d(c.end);
    EXPECT_EQ(s->kind, TVR_ELEM_NUM);
    // An empty slice therefore still has a block of 4 slots, unlike an array made with an expected
    // count of 0, which has none. Five elements need 8.
    EXPECT_EQ(s->cap, c.n <= 4 ? 4u : 8u);  // room for max(count, 1)
    tvr_arr_release(s);
  }
  // The same source served every case, so this shows that slicing never altered it.
  EXPECT_EQ(contents(a), (std::vector<uint64_t>(base, base + 5)));
  tvr_arr_release(a);
}

TEST(ArrayWhole, SpliceAgainstEcmaScript) {
  const uint64_t base[] = {bits(10), bits(20), bits(30), bits(40), bits(50)};
  for (const SpliceCase& c : kSpliceCases) {
    // Splice changes its array, so each case needs a fresh one.
    tvr_arr* a = numbers(base, 5);
    tvr_arr* removed = tvr_arr_splice(a, d(c.start), d(c.count));
    const std::string where = std::to_string(d(c.start)) + ", " + std::to_string(d(c.count));
    EXPECT_EQ(contents(removed), (std::vector<uint64_t>(c.removed, c.removed + c.removed_n))) << where;
    EXPECT_EQ(contents(a), (std::vector<uint64_t>(c.rest, c.rest + c.rest_n))) << where;
    tvr_arr_release(removed);
    tvr_arr_release(a);
  }
}

TEST(ArrayWhole, JoinAgainstEcmaScript) {
  for (const JoinCase& c : kJoinCases) {
    tvr_arr* a = numbers(c.items, c.n);
    tvr_str* sep = str(c.sep);
    tvr_str* s = tvr_arr_join(a, sep);
    EXPECT_EQ(text(s), c.text);
    EXPECT_EQ(s->rc, 1);  // a new string, even when empty
    tvr_str_release(s);
    tvr_str_release(sep);
    tvr_arr_release(a);
  }
}

TEST(ArrayWhole, JoinGrowsPastItsFirstBuffer) {
  tvr_arr* a = tvr_arr_new(TVR_ELEM_STR, 0);
  std::string want;
  for (int i = 0; i < 40; ++i) {
    // The push takes over the only reference to each new string, so releasing the array is enough
    // to free all 40. The joined text is 40 * 10 + 39 * 2 = 478 bytes long.
    tvr_arr_push_ref(a, str("abcdefghij"));
    if (i > 0) want += "--";
    want += "abcdefghij";
  }
  tvr_str* sep = str("--");
  tvr_str* s = tvr_arr_join(a, sep);
  EXPECT_EQ(text(s), want);
  tvr_str_release(s);
  tvr_str_release(sep);
  tvr_arr_release(a);

  // An empty array of references joins to an empty string without trapping.
  tvr_arr* empty = tvr_arr_new(TVR_ELEM_ARR, 0);
  tvr_str* e = tvr_arr_join(empty, TVR_LIT(tvr_ascii1[static_cast<unsigned char>(',')]));
  EXPECT_EQ(e->len, 0u);
  tvr_str_release(e);
  tvr_arr_release(empty);
}

TEST(ArrayWhole, UnshiftOfASpreadAgainstEcmaScript) {
  for (const UnshiftCase& c : kUnshiftCases) {
    tvr_arr* dst = numbers(c.dst, c.dst_n);
    tvr_arr* src = c.self ? dst : numbers(c.src, c.src_n);
    EXPECT_EQ(tvr_arr_unshift_spread(dst, src), static_cast<double>(c.new_len));
    EXPECT_EQ(contents(dst), (std::vector<uint64_t>(c.result, c.result + c.result_n)));
    // With self set, src and dst are one array with one reference, and releasing both names would
    // release it twice.
    if (!c.self) tvr_arr_release(src);
    tvr_arr_release(dst);
  }
}

TEST(ArrayWhole, UnshiftingAStringArrayIntoItselfCountsEachStringAgain) {
  tvr_str* a = str("a");
  tvr_str* b = str("b");
  tvr_arr* arr = tvr_arr_new(TVR_ELEM_STR, 2);  // capacity 4: grows to 4 exactly
  tvr_arr_push_ref(arr, tvr_str_retain(a));
  tvr_arr_push_ref(arr, tvr_str_retain(b));
  // The two strings become four in the existing block, so the old elements move up within it while
  // they are also the source of the copy.
  EXPECT_EQ(tvr_arr_unshift_spread(arr, arr), 4.0);
  tvr_str* joined = tvr_arr_join(arr, TVR_LIT(tvr_lit_empty));
  EXPECT_EQ(text(joined), "abab");
  tvr_str_release(joined);
  EXPECT_EQ(a->rc, 3);
  EXPECT_EQ(b->rc, 3);
  // Once more, now past the capacity: the slot block moves.
  EXPECT_EQ(tvr_arr_unshift_spread(arr, arr), 8.0);
  // Four of the eight slots now hold a, plus the test's own reference.
  EXPECT_EQ(a->rc, 5);
  tvr_arr_release(arr);
  EXPECT_EQ(a->rc, 1);
  EXPECT_EQ(b->rc, 1);
  tvr_str_release(a);
  tvr_str_release(b);
}

TEST(ArrayMath, MaxAndMinAgainstEcmaScript) {
  for (const MaxMinCase& c : kMaxMinCases) {
    tvr_arr* a = numbers(c.items, c.n);
    // NaN payloads differ between engines; any NaN will do.
    const double max = tvr_math_max_arr(a);
    const double min = tvr_math_min_arr(a);
    if (std::isnan(d(c.max))) {
      EXPECT_TRUE(std::isnan(max)) << c.n;
      EXPECT_TRUE(std::isnan(min)) << c.n;
    } else {
      // Compared as patterns so that a wrong sign of zero is caught: -0 and +0 would pass as equal
      // doubles.
      EXPECT_EQ(bits(max), c.max) << c.n;
      EXPECT_EQ(bits(min), c.min) << c.n;
    }
    tvr_arr_release(a);
  }
}

// Two cyclic arrays that hold only each other are found and freed by the
// collector; retaining one again keeps both.
TEST(CyclicArray, CollectorFreesAnUnreachableCycle) {
  // Collecting first clears garbage left by earlier tests, so that live0 is a stable baseline for
  // the final comparison.
  tvr_collect_cycles();
  const uint64_t live0 = tvr_cyc_live;
  tvr_arr* a = tvr_arr_new_ref(tvr_arr_retain_v, tvr_arr_release_v, 1, 0);
  tvr_arr* b = tvr_arr_new_ref(tvr_arr_retain_v, tvr_arr_release_v, 1, 0);
  EXPECT_EQ(a->cyclic, 1u);
  EXPECT_EQ(tvr_cyc_hdr(a)->trace, tvr_arr_trace_v);
  EXPECT_EQ(tvr_cyc_hdr(a)->free, tvr_arr_gc_free);
  EXPECT_EQ(tvr_cyc_live, live0 + 2);
  // Each array now has two references, the test's and the other array's slot. Dropping the test's
  // leaves each at 1, which plain counting can never bring to 0.
  tvr_arr_push_ref(a, tvr_arr_retain(b));
  tvr_arr_push_ref(b, tvr_arr_retain(a));

  // A copy of the cycle's members is itself cyclic.
  tvr_arr* s = tvr_arr_slice(a, 0, 1);
  EXPECT_EQ(s->cyclic, 1u);
  // Held by the test, by a's slot and by the slice's slot.
  EXPECT_EQ(b->rc, 3);
  tvr_arr_release(s);

  // A release that leaves a count above 0 makes a possible root; a retain
  // (also the one of getting an element) turns it black again.
  tvr_arr_release(b);
  EXPECT_EQ(tvr_cyc_hdr(b)->colour, static_cast<uint32_t>(TVR_CYC_PURPLE));
  EXPECT_EQ(tvr_cyc_hdr(b)->buffered, 1);
  tvr_arr* got = static_cast<tvr_arr*>(tvr_arr_get_ref(a, 0));
  EXPECT_EQ(got, b);
  EXPECT_EQ(tvr_cyc_hdr(b)->colour, static_cast<uint32_t>(TVR_CYC_BLACK));
  // Gives back the reference from the get; b is left with the one in a's slot.
  tvr_arr_release(got);

  tvr_arr_release(a);  // both now held only by the cycle
  tvr_collect_cycles();
  EXPECT_EQ(tvr_cyc_live, live0);
}

TEST(CyclicArray, HoldsClosuresAndNull) {
  tvr_collect_cycles();
  const uint64_t live0 = tvr_cyc_live;
  tvr_arr* a = tvr_arr_new_ref(tvr_closure_retain_v, tvr_closure_release_v, 1, 0);
  tvr_arr_push_ref(a, tvr_closure_new(nullptr, 0));
  // Null has no collector header, so the store check, the trace and the release must all let it
  // through.
  tvr_arr_push_ref(a, nullptr);
  tvr_arr_unshift_ref(a, tvr_closure_new(nullptr, 0));
  EXPECT_EQ(tvr_arr_len(a), 3.0);
  tvr_arr_release(a);
  tvr_collect_cycles();
  EXPECT_EQ(tvr_cyc_live, live0);
}

using ArrayDeathTest = ::testing::Test;

// GoogleTest runs suites whose names end in DeathTest before the others.
TEST(ArrayDeathTest, BadIndexesTrap) {
  const uint64_t items[] = {bits(1), bits(2), bits(3)};
  tvr_arr* a = numbers(items, 3);
  EXPECT_TRAP(tvr_arr_get_f64(a, 1.5), "tolvc: RangeError: array index 1.5 out of bounds (length 3)\n", "TV4014");
  EXPECT_TRAP(tvr_arr_get_f64(a, -0.5), "tolvc: RangeError: array index -0.5 out of bounds (length 3)\n",
              "TV4014");
  EXPECT_TRAP(tvr_arr_get_f64(a, 3), "tolvc: RangeError: array index 3 out of bounds (length 3)\n", "TV4014");
  // The array holds numbers, so the index check must come before the slot is read as a pointer.
  EXPECT_TRAP(tvr_arr_get_ref(a, NAN), "tolvc: RangeError: array index NaN out of bounds (length 3)\n", "TV4014");
  // Index 3 would append; 4 would leave a gap, so it traps and the length stays 3.
  EXPECT_TRAP(tvr_arr_set_f64(a, 4, 0), "tolvc: RangeError: array index 4 out of bounds (length 3)\n", "TV4014");
  EXPECT_TRAP(tvr_arr_set_bool(a, -1, true), "tolvc: RangeError: array index -1 out of bounds (length 3)\n",
              "TV4014");
  tvr_arr_release(a);
}

// Where JavaScript would answer undefined, the run-time traps.
TEST(ArrayDeathTest, EmptyPopShiftAndRefJoinTrap) {
  tvr_arr* empty = tvr_arr_new(TVR_ELEM_STR, 0);
  EXPECT_TRAP(tvr_arr_pop_ref(empty), "tolvc: RangeError: pop() on an empty array\n", "TV4014");
  // The f64 member is called on a string array on purpose: the empty check comes before any
  // element is read.
  EXPECT_TRAP(tvr_arr_pop_f64(empty), "tolvc: RangeError: pop() on an empty array\n", "TV4014");
  EXPECT_TRAP(tvr_arr_shift_ref(empty), "tolvc: internal error: shift() on an empty array\n", "TV4018");
  EXPECT_TRAP(tvr_arr_shift_bool(empty), "tolvc: internal error: shift() on an empty array\n", "TV4018");
  tvr_arr* arrs = tvr_arr_new(TVR_ELEM_ARR, 0);
  // One element is needed, since an empty array of references joins without a trap.
  tvr_arr_push_ref(arrs, tvr_arr_new(TVR_ELEM_NUM, 0));
  EXPECT_TRAP(tvr_arr_join(arrs, TVR_LIT(tvr_lit_empty)), "tolvc: internal error: join on a ref-element array\n",
              "TV4018");
  tvr_arr_release(arrs);
  tvr_arr_release(empty);
}

// A cyclic array's trace hands every element to the collector, which reads
// the header in front of it; a value without one must never get in.
TEST(ArrayDeathTest, PlainValuesNeverEnterACyclicArray) {
  const std::string msg = "tolvc: internal error: cyclic array element is not collector-managed\n";
  tvr_arr* of_arrays = tvr_arr_new_ref(tvr_arr_retain_v, tvr_arr_release_v, 1, 0);
  tvr_arr* plain = tvr_arr_new(TVR_ELEM_NUM, 0);
  EXPECT_TRAP(tvr_arr_push_ref(of_arrays, plain), msg, "TV4018");
  EXPECT_TRAP(tvr_arr_set_ref(of_arrays, 0, plain), msg, "TV4018");
  EXPECT_TRAP(tvr_arr_unshift_ref(of_arrays, plain), msg, "TV4018");
  tvr_arr* holder = tvr_arr_new(TVR_ELEM_ARR, 0);
  tvr_arr_push_ref(holder, tvr_arr_retain(plain));
  // The source is an ordinary array and may hold values without a collector header, so the spread
  // has to check its elements one by one against the destination.
  EXPECT_TRAP(tvr_arr_unshift_spread(of_arrays, holder), msg, "TV4018");
  // A number's bits in a slot of a cyclic array would be followed as a pointer by the trace, so
  // the number and boolean members trap as well.
  EXPECT_TRAP(tvr_arr_push_f64(of_arrays, 1), msg, "TV4018");
  EXPECT_TRAP(tvr_arr_set_bool(of_arrays, 0, true), msg, "TV4018");

  tvr_arr* of_strings = tvr_arr_new_ref(tvr_str_retain_v, tvr_str_release_v, 1, 0);
  EXPECT_TRAP(tvr_arr_push_ref(of_strings, str("s")), msg, "TV4018");
  tvr_arr* of_bytes = tvr_arr_new_ref(tvr_bytes_retain_v, tvr_bytes_release_v, 1, 0);
  EXPECT_TRAP(tvr_arr_push_ref(of_bytes, tvr_bytes_new(TVR_BYTES_U8, 1)), msg, "TV4018");
  tvr_arr* of_errors = tvr_arr_new_ref(tvr_error_retain_v, tvr_error_release_v, 1, 0);
  EXPECT_TRAP(tvr_arr_push_ref(of_errors, tvr_error_new(TVR_ERR_RANGE, nullptr)), msg, "TV4018");
  tvr_arr* of_classes = tvr_arr_new_ref(tvr_classobj_retain_v, tvr_classobj_release_v, 1, 0);
  tvr_classobj cls = {-1, TVR_LIT(tvr_lit_empty)};
  EXPECT_TRAP(tvr_arr_push_ref(of_classes, &cls), msg, "TV4018");

  // The same stores into a cyclic array of cyclic arrays, or null, are fine.
  tvr_arr* managed = tvr_arr_new_ref(tvr_arr_retain_v, tvr_arr_release_v, 1, 0);
  tvr_arr_push_ref(of_arrays, managed);
  tvr_arr_push_ref(of_arrays, nullptr);
  EXPECT_EQ(tvr_arr_len(of_arrays), 2.0);

  // managed is not in this list: of_arrays took over its only reference and releases it.
  for (tvr_arr* a : {of_arrays, plain, holder, of_strings, of_bytes, of_errors, of_classes}) tvr_arr_release(a);
  tvr_collect_cycles();
}

// The gate answers 1 to allow an allocation and 0 to refuse it. The limit is 64 * 8 = 512 bytes,
// so a block of 64 slots passes and the next size, 128 slots, does not.
int refuse_large(size_t size) { return size <= 64 * sizeof(tvr_slot) ? 1 : 0; }

TEST(ArrayDeathTest, GrowthFailureIsOutOfMemory) {
  tvr_arr* a = tvr_arr_new(TVR_ELEM_NUM, 64);
  // Fills the block exactly, so that the next push has to grow it.
  for (int i = 0; i < 64; ++i) tvr_arr_push_f64(a, i);
  EXPECT_TRAP(
      {
        tvr_mem_set_gate(refuse_large);
        tvr_arr_push_f64(a, 64);
      },
      "tolvc: out of memory\n", "TV4017");
  // This count rounds up to 2^61 slots, and 2^61 * 8 bytes is 2^64, which wraps to 0 in 64 bits.
  // It must be caught as out of memory before a tiny block is allocated.
  EXPECT_TRAP(tvr_arr_new(TVR_ELEM_NUM, (uint64_t{1} << 60) + 1), "tolvc: out of memory\n", "TV4017");
  tvr_arr_release(a);
}

}  // namespace
