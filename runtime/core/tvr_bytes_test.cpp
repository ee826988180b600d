/*
 * Checks the typed arrays, byte buffers and DataViews declared in tvr_bytes.h against tables of
 * expected results. Most tests walk a table from tvr_bytes_cases.inc, make fresh arrays for each
 * row, run one operation and compare contents, counts and the pending error. Doubles in the tables
 * are kept as 64-bit patterns, which d() and bits() convert, so NaN and -0 can be given and
 * compared exactly. Script errors are read through take_range_error, which also empties the
 * exception cell for the next row, while fatal traps go through EXPECT_TRAP with their message and
 * code.
 */
#include "tvr_trap_testing.h"
#include "tvr_bytes.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tvr_alloc.h"
#include "tvr_error.h"
#include "tvr_exc.h"

namespace {

// value goes in and expect comes out of a one-element array of this kind; both are the bits of a
// double.
struct StoreCase {
  int kind;
  uint64_t value;
  uint64_t expect;
};
// len is read when ok is true, text when it is false.
struct LengthCase {
  uint64_t value;
  bool ok;
  uint64_t len;
  const char* text;
};
// One start and end pair applied to the floats 1 to 5 by slice, subarray and fill. slice_first and
// sub_byte_off are ignored when the matching length is 0.
struct RangeCase {
  uint64_t start;
  uint64_t end;
  uint64_t slice_len;
  double slice_first;
  uint64_t sub_byte_off;
  uint64_t sub_len;
  float filled[5];
};
// result holds all six destination elements as double bits, and is compared for refused offsets
// too.
struct SetFromCase {
  uint64_t offset;
  bool ok;
  uint64_t result[6];
};
// The owner holds the bytes 0 to 7. The destination window runs from dst_begin to the end, and
// bytes is the whole owner after the copy.
struct OverlapCase {
  int dst_begin;
  int src_begin;
  int src_end;
  int offset;
  uint8_t bytes[8];
};
// value is compared even when ok is false, so such a row must hold the bits of the 0 that a
// refused read returns.
struct DvGetCase {
  int type;
  uint64_t offset;
  bool little;
  bool ok;
  uint64_t value;
};
// The write goes to offset 1 of ten bytes, so even an 8-byte number, filling bytes 1 to 8, leaves
// an untouched byte on each side.
struct DvSetCase {
  int type;
  uint64_t value;
  bool little;
  uint8_t bytes[10];
};
struct DvNewCase {
  bool via_sub;
  uint64_t offset;
  bool has_len;
  uint64_t len;
  const char* text;  // empty: made
  uint64_t view_off;
  uint64_t view_len;
};

#include "tvr_bytes_cases.inc"

double d(uint64_t bits) { return std::bit_cast<double>(bits); }
uint64_t bits(double x) { return std::bit_cast<uint64_t>(x); }

// The message of the pending RangeError (and clears it), or "" when nothing or
// something else is pending.
std::string take_range_error() {
  if (tvr_exc_pending() == 0) return "";
  const ExceptionCell* cell = tvr_exc_current_cell();
  // A pending exception that is not a RangeError yields this marker, which differs from both ""
  // and the expected messages, so the comparison in the test fails.
  std::string text = "<not a RangeError>";
  if (cell->kind == TVR_EXC_OBJ && tvr_error_is(cell->value) != 0) {
    const tvr_error* err = static_cast<const tvr_error*>(cell->value);
    // The class is compared by address in the table of error classes. The text is copied out
    // before the cell is cleared, so the result does not depend on the error object living on.
    if (err->cls == &tvr_error_vts[TVR_ERR_RANGE]) text.assign(err->message->data, err->message->len);
  }
  tvr_exc_clear();
  return text;
}

using namespace tvr_trap_testing;

// Holds one reference and gives it back at the end of the scope, also when an ASSERT leaves the
// test early. Copying is deleted because two holders would release the same reference twice. A
// null pointer is fine, since tvr_bytes_release ignores it.
struct Owned {
  tvr_bytes* p;
  explicit Owned(tvr_bytes* a) : p(a) {}
  ~Owned() { tvr_bytes_release(p); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  tvr_bytes* operator->() const { return p; }
  operator tvr_bytes*() const { return p; }
};

// Indexed by the kind code, so the order must follow the TVR_BYTES_ constants.
const char* kKindName[] = {"Uint8", "Uint32", "Float32", "Int32", "Float64"};

TEST(TypedArrayStore, EveryKindConvertsAsEcmaScriptDoes) {
  for (const StoreCase& c : kStoreCases) {
    Owned a(tvr_bytes_new(c.kind, 1));
    tvr_bytes_set(a, 0, d(c.value));
    // Comparing bits lets a NaN match itself and tells -0 from 0, which == on doubles would not
    // do.
    EXPECT_EQ(bits(tvr_bytes_get(a, 0)), c.expect)
        << kKindName[c.kind] << " <- " << d(c.value) << " read " << tvr_bytes_get(a, 0);
  }
}

TEST(TypedArrayStore, FillConvertsLikeSet) {
  for (const StoreCase& c : kStoreCases) {
    Owned a(tvr_bytes_new(c.kind, 3));
    tvr_bytes* same = tvr_bytes_fill_elem(a, d(c.value), 0, 3);
    EXPECT_EQ(same, a.p);
    // fill_elem returns its argument retained, so the count is 2 here; this drops the extra
    // reference and Owned drops the other.
    tvr_bytes_release(same);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(bits(tvr_bytes_get(a, i)), c.expect);
  }
}

TEST(TypedArrayNew, LengthRuleAndRangeErrorTexts) {
  for (const LengthCase& c : kLengthCases) {
    tvr_bytes* a = tvr_bytes_new(TVR_BYTES_F64, d(c.value));
    if (c.ok) {
      ASSERT_NE(a, nullptr) << d(c.value);
      EXPECT_EQ(a->len, c.len);
      EXPECT_EQ(a->rc, 1);
      EXPECT_EQ(a->owner, nullptr);
      EXPECT_EQ(tvr_exc_pending(), 0);
      // Zero-filled, and even an empty owner has one element of room.
      const uint64_t room = a->len > 0 ? a->len : 1;
      // For length 0 this still reads element 0, which lies in the block although tvr_bytes_get
      // would trap on it.
      for (uint64_t i = 0; i < room; ++i) EXPECT_EQ(static_cast<double*>(a->data)[i], 0.0);
      tvr_bytes_release(a);
    } else {
      EXPECT_EQ(a, nullptr) << d(c.value);
      EXPECT_EQ(take_range_error(), c.text);
    }
  }
}

TEST(TypedArrayViews, SliceSubarrayAndFillUseRelativeIndexes) {
  const float init[5] = {1, 2, 3, 4, 5};
  for (const RangeCase& c : kRangeCases) {
    Owned a(tvr_bytes_new(TVR_BYTES_F32, 5));
    std::memcpy(a->data, init, sizeof init);
    const std::string where = std::to_string(d(c.start)) + ", " + std::to_string(d(c.end));

    Owned s(tvr_bytes_slice(a, d(c.start), d(c.end)));
    EXPECT_EQ(s->len, c.slice_len) << where;
    EXPECT_EQ(s->owner, nullptr);
    // A slice has its own block, so the fill further down cannot change it.
    EXPECT_NE(s->data, a->data);
    // An empty slice has no element 0, and reading it would trap.
    if (c.slice_len > 0) {
      EXPECT_EQ(tvr_bytes_get(s, 0), c.slice_first) << where;
    }

    Owned v(tvr_bytes_subarray(a, d(c.start), d(c.end)));
    EXPECT_EQ(v->len, c.sub_len) << where;
    EXPECT_EQ(v->owner, a.p);
    EXPECT_EQ(v->kind, TVR_BYTES_F32);
    if (c.sub_len > 0) {
      EXPECT_EQ(tvr_bytes_byte_offset(v), static_cast<double>(c.sub_byte_off)) << where;
    }

    // The fill comes last because it overwrites the array that the slice and subarray checks start
    // from. The release gives back the reference that fill_elem returns.
    tvr_bytes_release(tvr_bytes_fill_elem(a, 9, d(c.start), d(c.end)));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(tvr_bytes_get(a, i), c.filled[i]) << where << " @" << i;
  }
}

TEST(TypedArrayViews, ViewsShareDataAndHoldTheRootOwner) {
  tvr_bytes* owner = tvr_bytes_new(TVR_BYTES_I32, 8);
  tvr_bytes* mid = tvr_bytes_subarray(owner, 2, 8);
  tvr_bytes* inner = tvr_bytes_subarray(mid, 1, -1);  // elements 3..6 of the owner
  // One reference from the creation and one for each of the two views. inner counts on the owner
  // and not on mid, although it was cut from mid.
  EXPECT_EQ(owner->rc, 3);
  EXPECT_EQ(inner->owner, owner);  // never a view of a view
  // mid has 6 elements, so -1 means 5 and inner covers [1, 5) of mid. That starts at owner element
  // 2 + 1 = 3, or byte 12, and its 4 elements take 16 bytes.
  EXPECT_EQ(tvr_bytes_byte_offset(inner), 12.0);
  EXPECT_EQ(tvr_bytes_len(inner), 4.0);
  EXPECT_EQ(tvr_bytes_byte_len(inner), 16.0);
  EXPECT_EQ(tvr_bytes_same_buffer(inner, owner), 1);
  EXPECT_EQ(tvr_bytes_same_buffer(inner, mid), 1);

  tvr_bytes_set(inner, 0, -7);
  EXPECT_EQ(tvr_bytes_get(owner, 3), -7.0);
  EXPECT_EQ(tvr_bytes_get(mid, 1), -7.0);

  Owned other(tvr_bytes_copy(owner));
  EXPECT_EQ(tvr_bytes_same_buffer(other, owner), 0);
  EXPECT_EQ(tvr_bytes_get(other, 3), -7.0);
  EXPECT_EQ(tvr_bytes_byte_offset(other), 0.0);

  // The owner outlives its last direct reference while views hold it.
  tvr_bytes_release(owner);
  // The owner's count went from 3 to 2 with its own release. mid now reaches 0 and gives back its
  // reference, which leaves the one held by inner.
  tvr_bytes_release(mid);
  EXPECT_EQ(inner->owner->rc, 1);
  EXPECT_EQ(tvr_bytes_get(inner, 0), -7.0);
  // The last view takes the owner and its data block with it.
  tvr_bytes_release(inner);
}

TEST(TypedArrayViews, ImmortalAndNullAreLeftAlone) {
  uint8_t byte = 5;
  // The record and its byte live on the stack, so a release that tried to free them would corrupt
  // memory. The count of -1 is what prevents it.
  tvr_bytes imm = {-1, 1, TVR_BYTES_U8, &byte, nullptr};
  tvr_bytes_release(&imm);
  EXPECT_EQ(tvr_bytes_retain_v(&imm), &imm);
  tvr_bytes_release_v(&imm);
  EXPECT_EQ(imm.rc, -1);
  tvr_bytes_release(nullptr);
  // A view of an immortal owner does not count it either.
  tvr_bytes* v = tvr_bytes_subarray(&imm, 0, 1);
  EXPECT_EQ(imm.rc, -1);
  EXPECT_EQ(tvr_bytes_get(v, 0), 5.0);
  // The view itself is counted and goes away here; the release it passes on to imm has no effect.
  tvr_bytes_release(v);
}

TEST(TypedArrayCopy, FromDataAndCopyContents) {
  const uint8_t src[] = {1, 2, 250};
  Owned a(tvr_bytes_from_data(src, 3));
  EXPECT_EQ(a->kind, TVR_BYTES_U8);
  EXPECT_EQ(tvr_bytes_get(a, 2), 250.0);
  // A null pointer is allowed for length 0; with length 1 it traps, as BrokenInvariantsTrap
  // checks.
  Owned empty(tvr_bytes_from_data(nullptr, 0));
  EXPECT_EQ(empty->len, 0u);

  Owned b(tvr_bytes_new(TVR_BYTES_U8, 3));
  tvr_bytes_copy_contents(b, a);
  EXPECT_EQ(std::memcmp(b->data, src, 3), 0);
}

TEST(TypedArraySetFrom, OffsetsAgainstEcmaScript) {
  const double init[6] = {0, 10, 20, 30, 40, 50};
  const double from[3] = {1.5, 2.5, 3.5};
  for (const SetFromCase& c : kSetFromCases) {
    Owned dst(tvr_bytes_new(TVR_BYTES_F64, 6));
    Owned src(tvr_bytes_new(TVR_BYTES_F64, 3));
    std::memcpy(dst->data, init, sizeof init);
    std::memcpy(src->data, from, sizeof from);
    tvr_bytes_set_from(dst, src, d(c.offset));
    EXPECT_EQ(take_range_error(), c.ok ? "" : "offset is out of bounds") << d(c.offset);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(bits(tvr_bytes_get(dst, i)), c.result[i]) << d(c.offset) << " @" << i;
  }
}

TEST(TypedArraySetFrom, OverlappingWindowsOfOneOwner) {
  for (const OverlapCase& c : kOverlapCases) {
    Owned a(tvr_bytes_new(TVR_BYTES_U8, 8));
    // Each byte equals its own index, so the result shows where every byte came from. Copying the
    // window [0, 4) to position 2 must give 0 1 0 1 2 3 6 7; a plain forward byte loop would
    // reread what it had just written and give 0 1 0 1 0 1 6 7.
    for (int i = 0; i < 8; ++i) tvr_bytes_set(a, i, i);
    Owned dst(tvr_bytes_subarray(a, c.dst_begin, 8));
    Owned src(tvr_bytes_subarray(a, c.src_begin, c.src_end));
    tvr_bytes_set_from(dst, src, c.offset);
    EXPECT_EQ(tvr_exc_pending(), 0);
    EXPECT_EQ(std::memcmp(a->data, c.bytes, 8), 0) << c.dst_begin << " " << c.src_begin << " " << c.offset;
  }
}

TEST(DataViewAccess, ReadsBothByteOrdersAgainstEcmaScript) {
  Owned buf(tvr_bytes_from_data(kDvPattern, 16));
  // With has_length 0 the view runs to the end of the buffer, and the last argument is not used as
  // a length.
  Owned dv(tvr_dataview_new(buf, 0, 0, 0));
  for (const DvGetCase& c : kDvGetCases) {
    const double v = tvr_dataview_get(dv, c.type, d(c.offset), c.little ? 1 : 0);
    // Taken on every row, since an error left pending would be blamed on the next one.
    const std::string err = take_range_error();
    EXPECT_EQ(err, c.ok ? "" : "Offset is outside the bounds of the DataView")
        << "type " << c.type << " @" << d(c.offset);
    EXPECT_EQ(bits(v), c.value) << "type " << c.type << " @" << d(c.offset) << (c.little ? " LE" : " BE");
  }
}

TEST(DataViewAccess, WritesBothByteOrdersAgainstEcmaScript) {
  for (const DvSetCase& c : kDvSetCases) {
    Owned buf(tvr_bytes_new(TVR_BYTES_U8, 10));
    // The fill makes bytes that the write should not touch visible in the comparison.
    std::memset(buf->data, 0xAA, 10);
    Owned dv(tvr_dataview_new(buf, 0, 0, 0));
    tvr_dataview_set(dv, c.type, 1, d(c.value), c.little ? 1 : 0);
    EXPECT_EQ(tvr_exc_pending(), 0);
    EXPECT_EQ(std::memcmp(buf->data, c.bytes, 10), 0)
        << "type " << c.type << " <- " << d(c.value) << (c.little ? " LE" : " BE");
  }
}

TEST(DataViewAccess, OutOfBoundsWriteChangesNothing) {
  Owned buf(tvr_bytes_new(TVR_BYTES_U8, 4));
  Owned dv(tvr_dataview_new(buf, 1, 1, 2));  // bytes 1 and 2 of the buffer
  // Two bytes at offset 1 need a view of 3 bytes and this one has 2. The buffer does have that
  // byte, so the check must use the view's length.
  tvr_dataview_set(dv, TVR_NUM_U16, 1, 0xFFFF, 1);
  EXPECT_EQ(take_range_error(), "Offset is outside the bounds of the DataView");
  tvr_dataview_set(dv, TVR_NUM_U16, 0, 0x1234, 1);
  EXPECT_EQ(tvr_exc_pending(), 0);
  // Little-endian puts the low byte 0x34 first, at offset 0 of the view, which is byte 1 of the
  // buffer.
  const uint8_t want[4] = {0, 0x34, 0x12, 0};
  EXPECT_EQ(std::memcmp(buf->data, want, 4), 0);
  // An unknown type code is checked as eight bytes wide, reads 0, writes nothing.
  Owned wide(tvr_bytes_new(TVR_BYTES_U8, 8));
  std::memset(wide->data, 0x11, 8);
  Owned wv(tvr_dataview_new(wide, 0, 0, 0));
  EXPECT_EQ(tvr_dataview_get(wv, 12, 0, 0), 0.0);
  tvr_dataview_set(wv, 12, 0, 5, 0);
  EXPECT_EQ(tvr_exc_pending(), 0);
  EXPECT_EQ(static_cast<uint8_t*>(wide->data)[0], 0x11);
  // Eight bytes at offset 1 end at 9, past the 8 bytes of the view, so even an unknown type gives
  // the error.
  tvr_dataview_get(wv, 12, 1, 0);
  EXPECT_EQ(take_range_error(), "Offset is outside the bounds of the DataView");
}

TEST(DataViewNew, BoundsCountFromTheRootOwner) {
  for (const DvNewCase& c : kDvNewCases) {
    Owned owner(tvr_bytes_new(TVR_BYTES_U8, 8));
    Owned sub(tvr_bytes_subarray(owner, 4, 8));
    // The offset counts from the owner even when sub is passed: offset 2 means byte 2 of the
    // owner, not byte 4 + 2 = 6.
    tvr_bytes* dv = tvr_dataview_new(c.via_sub ? sub.p : owner.p, c.has_len ? 1 : 0, d(c.offset), d(c.len));
    const std::string where = std::string(c.via_sub ? "sub " : "owner ") + std::to_string(d(c.offset)) +
                              (c.has_len ? " len " + std::to_string(d(c.len)) : "");
    EXPECT_EQ(take_range_error(), c.text) << where;
    if (c.text[0] == '\0') {
      ASSERT_NE(dv, nullptr) << where;
      // The new view holds the root owner directly, not the subarray it was made through.
      EXPECT_EQ(dv->owner, owner.p);
      EXPECT_EQ(dv->kind, TVR_BYTES_U8);
      EXPECT_EQ(tvr_bytes_byte_offset(dv), static_cast<double>(c.view_off)) << where;
      EXPECT_EQ(dv->len, c.view_len) << where;
      tvr_bytes_release(dv);
    } else {
      EXPECT_EQ(dv, nullptr) << where;
    }
  }
}

TEST(DataViewNew, OverAFloat64OwnerCountsBytes) {
  Owned f(tvr_bytes_new(TVR_BYTES_F64, 2));
  // Two Float64 elements are 16 bytes, so a view from byte 8 to the end has 8 bytes and covers
  // element 1.
  Owned dv(tvr_dataview_new(f, 0, 8, 0));
  EXPECT_EQ(dv->len, 8u);
  // Written little-endian and read back as a native element, so this test expects a little-endian
  // machine.
  tvr_dataview_set(dv, TVR_NUM_F64, 0, -2.5, 1);
  EXPECT_EQ(tvr_bytes_get(f, 1), -2.5);
}

using TypedArrayDeathTest = ::testing::Test;

// GoogleTest runs suites whose names end in DeathTest before the others.
TEST(TypedArrayDeathTest, BadElementIndexesTrap) {
  Owned a(tvr_bytes_new(TVR_BYTES_F32, 3));
  EXPECT_TRAP(tvr_bytes_get(a, 2.5), "tolvc: RangeError: typed array index 2.5 out of bounds (length 3)\n",
              "TV4014");
  EXPECT_TRAP(tvr_bytes_get(a, -1), "tolvc: RangeError: typed array index -1 out of bounds (length 3)\n",
              "TV4014");
  EXPECT_TRAP(tvr_bytes_get(a, 3), "tolvc: RangeError: typed array index 3 out of bounds (length 3)\n",
              "TV4014");
  // NaN fails every ordered comparison, so it needs a check that accepts good indexes and not one
  // that looks for bad ones.
  EXPECT_TRAP(tvr_bytes_set(a, NAN, 1), "tolvc: RangeError: typed array index NaN out of bounds (length 3)\n",
              "TV4014");
  EXPECT_TRAP(tvr_bytes_set(a, 1e21, 1),
              "tolvc: RangeError: typed array index 1e+21 out of bounds (length 3)\n", "TV4014");
  // The last element and -0 are fine.
  EXPECT_EQ(tvr_bytes_get(a, 2), 0.0);
  EXPECT_EQ(tvr_bytes_get(a, -0.0), 0.0);
}

TEST(TypedArrayDeathTest, BrokenInvariantsTrap) {
  Owned u8(tvr_bytes_new(TVR_BYTES_U8, 4));
  Owned f64(tvr_bytes_new(TVR_BYTES_F64, 4));
  Owned u8_short(tvr_bytes_new(TVR_BYTES_U8, 3));
  EXPECT_TRAP(tvr_bytes_from_data(nullptr, 1), "tolvc: native callback passed a NULL span with nonzero length\n",
              "TV4019");
  // Both have 4 elements, so the kind alone causes this trap; in the next one the kinds agree and
  // the lengths 4 and 3 differ.
  EXPECT_TRAP(tvr_bytes_copy_contents(f64, u8), "tolvc: typed array snapshot shape changed\n", "TV4019");
  EXPECT_TRAP(tvr_bytes_copy_contents(u8, u8_short), "tolvc: typed array snapshot shape changed\n", "TV4019");
}

// set() counts bytes by the destination's element size: a Uint8 source into
// a Float64 destination would read eight times its own length.
TEST(TypedArrayDeathTest, SetFromASourceOfAnotherKindTraps) {
  Owned u8(tvr_bytes_new(TVR_BYTES_U8, 2));
  Owned f64(tvr_bytes_new(TVR_BYTES_F64, 4));
  Owned i32(tvr_bytes_new(TVR_BYTES_I32, 4));
  Owned u32(tvr_bytes_new(TVR_BYTES_U32, 4));
  const std::string msg = "tolvc: internal error: typed array set() from a source of another element kind\n";
  EXPECT_TRAP(tvr_bytes_set_from(f64, u8, 0), msg, "TV4018");
  // The 4 source elements would not fit into 2 either, but the kind mismatch is what must be
  // reported, as a trap and not as a RangeError.
  EXPECT_TRAP(tvr_bytes_set_from(u8, f64, 0), msg, "TV4018");
  // Same element size, different conversion: still refused.
  EXPECT_TRAP(tvr_bytes_set_from(i32, u32, 0), msg, "TV4018");
}

// An allocation gate that refuses, with 0, requests of 2^40 bytes or more, so the test does not
// depend on the memory of the machine.
int refuse_huge(size_t size) { return size < (size_t{1} << 40) ? 1 : 0; }

TEST(TypedArrayDeathTest, LargestLengthPassesTheCheckThenRunsOutOfMemory) {
  EXPECT_TRAP(
      {
        tvr_mem_set_gate(refuse_huge);
        tvr_bytes_new(TVR_BYTES_U8, 9007199254740991.0);
      },
      "tolvc: out of memory\n", "TV4017");
}

}  // namespace
