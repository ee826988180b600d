/*
 * Checks string blocks by their count, capacity and text, then the orderings and the out-of-memory
 * trap. A released block of 512 bytes or more waits in the process-wide tvr_str_spare and can
 * serve a later request, so the fixture drops it around each test, and make_spare plants one of
 * known size where reuse is the subject. The trap ends the process, so death tests provoke it and
 * match what the fixture's sink prints on stderr.
 */
#include "tvr_str.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tvr_alloc.h"
#include "tvr_trap.h"

namespace {

// The record as text on stderr, 0x01 as <SOH> and 0x1F as <US>, so a death
// test can check what the sink received.
void stderr_sink(void*, const uint8_t* rec, uint64_t len, uint64_t) {
  // The line is built whole and written in one call. The brackets mark both ends of the record, so
  // a byte too many or too few breaks the match.
  std::string out = "record [";
  for (uint64_t i = 0; i < len; ++i) {
    if (rec[i] == 0x01) out += "<SOH>";
    else if (rec[i] == 0x1F) out += "<US>";
    else if (rec[i] == '\n') out += "\\n";
    else out += static_cast<char>(rec[i]);
  }
  out += "]END\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
}

// A regular expression: the brackets are escaped, and the four backslashes before n match the
// single backslash the sink prints for a newline.
constexpr const char* kOomRecord = "record \\[<SOH>tolvc: out of memory\\\\n<US>TV4017<US>\\]END";

// While this gate is set the allocator refuses every size; fresh_block and tvr_str_regrow turn the
// null they get into the trap.
int refuse_all(size_t) { return 0; }

tvr_str* str(const std::string& s) { return tvr_str_new(s.data(), s.size()); }
// Built from len, so zero bytes inside the text are kept and compared.
std::string text(const tvr_str* s) { return std::string(s->data, s->len); }

// A string of count 1 with the given text and a larger capacity.
tvr_str* with_cap(const std::string& s, uint64_t cap) {
  // alloc_raw leaves the bytes unwritten, so text and NUL are filled in here. It may also take the
  // spare, and the block would then have the spare's capacity instead of `cap`; a caller that
  // needs the exact figure must start without a spare.
  tvr_str* r = tvr_str_alloc_raw(s.size(), cap);
  std::memcpy(r->data, s.data(), s.size());
  r->data[s.size()] = '\0';
  return r;
}

void drop_spare() {
  // The pointer is cleared after the free, since take_spare and release would otherwise use the
  // freed block.
  tvr_mem_free(tvr_str_spare);
  tvr_str_spare = nullptr;
}

// Makes a spare block of exactly this capacity.
tvr_str* make_spare(uint64_t cap) {
  // The old spare must go first: a request for 1000 could be served by a spare of 4000, which
  // would keep its own capacity. `cap` must be 512 or more, or the release below frees the block
  // and the returned pointer dangles. The pointer is for comparison; the spare slot owns the
  // block.
  drop_spare();
  tvr_str* s = tvr_str_alloc_raw(0, cap);
  s->data[0] = '\0';
  tvr_str_release(s);
  return s;
}

class Strings : public ::testing::Test {
 protected:
  void SetUp() override {
    // This style runs each death statement in a new process that repeats the test up to that
    // point, so the sink set here is in place there too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    tvr_library_set_sink(stderr_sink, nullptr);
    drop_spare();
  }
  void TearDown() override {
    // Restores the process-wide state even when an ASSERT ended the test early.
    tvr_mem_set_gate(nullptr);
    tvr_library_set_sink(nullptr, nullptr);
    drop_spare();
  }
};

TEST_F(Strings, ImmortalLiteralsAreLaidOutAsStringsAndNeverCounted) {
  struct Case {
    const tvr_str_lit* lit;
    std::string bytes;
  };
  const Case cases[] = {
      {&tvr_lit_empty, ""},
      {&tvr_lit_true, "true"},
      {&tvr_lit_false, "false"},
      {&tvr_lit_fffd, "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    tvr_str* s = TVR_LIT(*c.lit);
    EXPECT_EQ(s->rc, -1);
    EXPECT_EQ(s->len, c.bytes.size());
    // There is no room to append, and a count of -1 also keeps concatenation from writing in
    // place, as that needs a count of 1.
    EXPECT_EQ(s->cap, c.bytes.size());
    EXPECT_EQ(text(s), c.bytes);
    EXPECT_EQ(s->data[s->len], '\0');
    // The images are in read-only memory: a write here would fault.
    EXPECT_EQ(tvr_str_retain(s), s);
    tvr_str_release(s);
    EXPECT_EQ(tvr_str_retain_v(s), s);
    EXPECT_EQ(tvr_str_release_v(s), s);
    EXPECT_EQ(s->rc, -1);
  }
  // Code 0 has length 1 and two zero bytes, so only its length tells it from the empty string.
  for (int c = 0; c < 128; ++c) {
    tvr_str* s = TVR_LIT(tvr_ascii1[c]);
    ASSERT_EQ(s->rc, -1);
    ASSERT_EQ(s->len, 1u);
    ASSERT_EQ(s->cap, 1u);
    ASSERT_EQ(static_cast<unsigned char>(s->data[0]), c);
    ASSERT_EQ(s->data[1], '\0');
    tvr_str_release(s);
  }
  tvr_str_release(nullptr);
  EXPECT_EQ(tvr_str_retain(nullptr), nullptr);
}

TEST_F(Strings, NewCopiesTheBytesAndNeverTakesTheSpare) {
  tvr_str* spare = make_spare(1000);
  const char bytes[] = "ab\0cd";
  // tvr_str_new goes straight to a fresh block without looking at the spare.
  tvr_str* s = tvr_str_new(bytes, 5);
  EXPECT_NE(s, spare);
  EXPECT_EQ(tvr_str_spare, spare);
  EXPECT_EQ(s->rc, 1);
  EXPECT_EQ(s->len, 5u);
  EXPECT_EQ(s->cap, 5u);
  // Six bytes: the five of text, with a zero among them, and the closing NUL.
  EXPECT_EQ(std::memcmp(s->data, bytes, 6), 0);
  // A null source is allowed with length 0, because the copy is then skipped.
  tvr_str* t = tvr_str_new(nullptr, 0);
  EXPECT_EQ(t->len, 0u);
  EXPECT_EQ(t->data[0], '\0');
  tvr_str_retain(s);
  EXPECT_EQ(s->rc, 2);
  tvr_str_release(s);
  EXPECT_EQ(s->rc, 1);
  tvr_str_release(s);
  tvr_str_release(t);
}

TEST_F(Strings, SpareIsTakenOnlyWithinItsReuseWindow) {
  struct Case {
    uint64_t want;
    bool takes;
  };
  // For a capacity of 1000 the window runs from 1000 / 4 = 250 to 1000, both ends included.
  const Case cases[] = {{250, true}, {249, false}, {1000, true}, {1001, false}, {600, true}};
  for (const Case& c : cases) {
    tvr_str* spare = make_spare(1000);
    tvr_str* s = tvr_str_alloc_raw(3, c.want);
    EXPECT_EQ(s->rc, 1);
    EXPECT_EQ(s->len, 3u);
    if (c.takes) {
      EXPECT_EQ(s, spare) << c.want;
      EXPECT_EQ(s->cap, 1000u);  // the block keeps its own capacity
      EXPECT_EQ(tvr_str_spare, nullptr);
    } else {
      EXPECT_NE(s, spare) << c.want;
      EXPECT_EQ(s->cap, c.want);
      EXPECT_EQ(tvr_str_spare, spare);
    }
    s->data[0] = '\0';
    // A taken block becomes the spare again. Of the fresh ones, 249 is freed at once, while 1001
    // replaces the planted spare and frees it.
    tvr_str_release(s);
  }
}

TEST_F(Strings, OnlyBlocksOf512OrMoreBecomeTheSpareAndReplaceTheOldOne) {
  // One byte below the limit, so release frees it outright.
  tvr_str* small = tvr_str_alloc_raw(0, 511);
  tvr_str_release(small);
  EXPECT_EQ(tvr_str_spare, nullptr);

  tvr_str* a = tvr_str_alloc_raw(0, 512);
  tvr_str* b = tvr_str_alloc_raw(0, 4096);
  tvr_str_retain(a);
  tvr_str_release(a);
  EXPECT_EQ(tvr_str_spare, nullptr);  // still held once
  tvr_str_release(a);
  EXPECT_EQ(tvr_str_spare, a);
  tvr_str_release(b);  // frees a (the sanitizer tree would see a leak or a double free)
  EXPECT_EQ(tvr_str_spare, b);
}

TEST_F(Strings, ConcatOntoAnUnsharedStringWithRoomWritesInPlace) {
  // Count 1 and room for 10 bytes, of which the result needs 4: the conditions for appending in
  // place.
  tvr_str* left = with_cap("ab", 10);
  tvr_str* right = str("cd");
  tvr_str* r = tvr_str_concat(left, right);
  ASSERT_EQ(r, left);
  EXPECT_EQ(r->rc, 2);
  EXPECT_EQ(r->len, 4u);
  EXPECT_EQ(r->cap, 10u);
  EXPECT_STREQ(r->data, "abcd");
  // The bytes of right are copied, so its count stays as it was.
  EXPECT_EQ(right->rc, 1);
  // The caller's old reference and the result are both released.
  tvr_str_release(left);
  tvr_str_release(r);
  tvr_str_release(right);
}

TEST_F(Strings, ConcatAppendLoopStaysInPlaceWhileCapacityLasts) {
  tvr_str* acc = str("");
  tvr_str* piece = str("xyz");
  int moves = 0;
  for (int i = 0; i < 300; ++i) {
    tvr_str* next = tvr_str_concat(acc, piece);
    if (next != acc) ++moves;
    // After an append in place both names mean one block of count 2, and this leaves 1; after a
    // move it gives up the old block.
    tvr_str_release(acc);
    acc = next;
  }
  EXPECT_EQ(acc->len, 900u);
  EXPECT_EQ(text(acc), [] { std::string s; for (int i = 0; i < 300; ++i) s += "xyz"; return s; }());
  // The capacities run 16, 40, 76, 130, 211, 332, 514, 787 and 1196, nine moves for 300 appends.
  EXPECT_LT(moves, 12);  // growth by half plus 16, not by the piece
  tvr_str_release(acc);
  tvr_str_release(piece);
}

TEST_F(Strings, ConcatCapacities) {
  struct Case {
    const char* what;
    uint64_t left_len;
    uint64_t left_cap;
    int64_t left_rc;
    // Passes left as both operands; right_len is then ignored.
    bool self;
    uint64_t right_len;
    uint64_t want_cap;
  };
  // An unshared left grows from its capacity unless the total is larger: 10 + 5 + 16 = 31 covers
  // 13, but 4 + 2 + 16 = 22 gives way to 104. A shared left goes by the total: from 512 it gets
  // half again, 512 + 256 = 768, and 511 stays exact.
  const Case cases[] = {
      {"unshared, no room: grows by half plus 16", 8, 10, 1, false, 5, 10 + 5 + 16},
      {"unshared, no room: at least the length", 4, 4, 1, false, 100, 104},
      {"self with room: never in place", 4, 100, 1, true, 0, 100 + 50 + 16},
      {"self without room: at least the length", 60, 60, 1, true, 0, 120},
      {"shared, total 600", 300, 300, 2, false, 300, 900},
      {"shared, total 512", 256, 256, 3, false, 256, 768},
      {"shared, total 511", 255, 255, 2, false, 256, 511},
  };
  for (const Case& c : cases) {
    tvr_str* left = with_cap(std::string(c.left_len, 'L'), c.left_cap);
    // The count is written by hand with no other holders behind it, so it must be set back to 1
    // before the release below can free the block.
    left->rc = c.left_rc;
    tvr_str* right = c.self ? left : str(std::string(c.right_len, 'R'));
    const uint64_t total = c.left_len + (c.self ? c.left_len : c.right_len);
    tvr_str* r = tvr_str_concat(left, right);
    // No case has all that an append in place needs: distinct operands, a count of 1 and enough
    // room.
    EXPECT_NE(r, left) << c.what;
    EXPECT_EQ(r->rc, 1) << c.what;
    EXPECT_EQ(r->cap, c.want_cap) << c.what;
    EXPECT_EQ(r->len, total) << c.what;
    EXPECT_EQ(r->data[total], '\0') << c.what;
    EXPECT_EQ(text(r), std::string(c.left_len, 'L') + (c.self ? std::string(c.left_len, 'L')
                                                              : std::string(c.right_len, 'R')))
        << c.what;
    EXPECT_EQ(left->len, c.left_len) << c.what;  // left is not changed
    EXPECT_EQ(left->rc, c.left_rc) << c.what;
    tvr_str_release(r);
    // A result of capacity 900 becomes the spare on release. Left there, it would serve the next
    // total of 512, since 900 / 4 = 225, and the result would show 900 instead of 768.
    drop_spare();
    left->rc = 1;
    tvr_str_release(left);
    if (!c.self) tvr_str_release(right);
    drop_spare();
  }
}

TEST_F(Strings, ConcatOntoAnImmortalMakesANewExactString) {
  tvr_str* right = str("!");
  // A count of -1 is treated like a shared string: a new block, and below 512 bytes an exact one.
  tvr_str* r = tvr_str_concat(TVR_LIT(tvr_lit_true), right);
  EXPECT_EQ(text(r), "true!");
  EXPECT_EQ(r->cap, 5u);
  EXPECT_EQ(tvr_lit_true.rc, -1);
  tvr_str* e = tvr_str_concat(TVR_LIT(tvr_lit_empty), TVR_LIT(tvr_lit_empty));
  // Even an empty result is a new counted block that the caller must release.
  EXPECT_NE(e, TVR_LIT(tvr_lit_empty));
  EXPECT_EQ(e->len, 0u);
  EXPECT_EQ(e->data[0], '\0');
  tvr_str_release(e);
  tvr_str_release(r);
  tvr_str_release(right);
}

TEST_F(Strings, ConcatTakesTheSpareWhenTheTotalFallsInItsWindow) {
  tvr_str* a = str(std::string(200, 'a'));
  tvr_str* b = str(std::string(100, 'b'));
  tvr_str_retain(a);  // shared: never in place
  tvr_str* spare = make_spare(1000);
  // The total of 300 lies between 250 and 1000. Without the spare the block would have a capacity
  // of exactly 300.
  tvr_str* r = tvr_str_concat(a, b);
  EXPECT_EQ(r, spare);
  EXPECT_EQ(r->cap, 1000u);
  EXPECT_EQ(r->len, 300u);
  EXPECT_EQ(text(r), std::string(200, 'a') + std::string(100, 'b'));
  EXPECT_EQ(tvr_str_spare, nullptr);
  tvr_str_release(r);
  // Twice, for the reference from str and the one from the retain.
  tvr_str_release(a);
  tvr_str_release(a);
  tvr_str_release(b);
}

TEST_F(Strings, RegrowKeepsTheTextAndStoresTheCapacity) {
  tvr_str* s = str("hello");
  // Reallocation may move the block, so the old pointer must be replaced by the result.
  s = tvr_str_regrow(s, 4000);
  EXPECT_EQ(s->cap, 4000u);
  EXPECT_EQ(s->len, 5u);
  EXPECT_STREQ(s->data, "hello");
  // 5 + 3995 = 4000 fills the capacity; the NUL at index 4000 has its own byte in the 25 of
  // overhead.
  std::memset(s->data + 5, 'x', 3995);  // the whole capacity is usable
  s->data[4000] = '\0';
  tvr_str_release(s);
}

TEST_F(Strings, FailedAllocationTrapsOutOfMemory) {
  // Allocated while the gate is still open. The deaths happen in child processes, so s stays
  // usable here.
  tvr_str* s = str("abc");
  tvr_mem_set_gate(refuse_all);
  EXPECT_DEATH(tvr_str_new("x", 1), kOomRecord);
  EXPECT_DEATH(tvr_str_alloc_raw(0, 10), kOomRecord);
  EXPECT_DEATH(tvr_str_regrow(s, 100), kOomRecord);
  // A string joined to itself is not extended in place even with a count of 1, so this has to
  // allocate.
  EXPECT_DEATH(tvr_str_concat(s, s), kOomRecord);
  // An alias of tvr_oom, hence the same record.
  EXPECT_DEATH(tvr_arr_oom(), kOomRecord);
  tvr_mem_set_gate(nullptr);
  tvr_str_release(s);
}

TEST_F(Strings, ConcatWhoseSizeWouldOverflowTrapsBeforeTouchingMemory) {
  // Headers only: the check must come before any byte is read or allocated.
  // The total wraps round to 4 bytes.
  tvr_str_lit huge_left = {2, UINT64_MAX - 5, UINT64_MAX - 5, {}};
  tvr_str_lit right_hdr = {2, 10, 10, {}};
  // The right length of 10 passes the first test. The bound for the left is then 2^64 - 37, and
  // 2^64 - 6 lies above it.
  EXPECT_DEATH(tvr_str_concat(TVR_LIT(huge_left), TVR_LIT(right_hdr)), kOomRecord);
  // The same with the huge length on the right, onto an unshared left with
  // room: a bound computed as 2^64 - 27 - R would wrap and let a 4-byte
  // in-place append copy an absurd number of bytes.
  tvr_str_lit small_left = {1, 10, 100, {}};
  tvr_str_lit huge_right = {2, UINT64_MAX - 5, UINT64_MAX - 5, {}};
  // The right length alone exceeds UINT64_MAX - 26, so the trap comes before the bound for the
  // left or the total is computed.
  EXPECT_DEATH(tvr_str_concat(TVR_LIT(small_left), TVR_LIT(huge_right)), kOomRecord);
  // A size that does not fit a block at all also traps instead of wrapping.
  EXPECT_DEATH(tvr_str_alloc_raw(0, UINT64_MAX - 10), kOomRecord);
  // Both sizes are above UINT64_MAX - 25, so fresh_block traps before it adds the overhead, and
  // nothing is read from the short source.
  EXPECT_DEATH(tvr_str_new("", UINT64_MAX - 3), kOomRecord);
}

TEST_F(Strings, EqualityAndByteOrder) {
  struct Case {
    std::string a;
    std::string b;
    int eq;
    int cmp_sign;
  };
  const Case cases[] = {
      {"", "", 1, 0},
      {"abc", "abc", 1, 0},
      {"abc", "abd", 0, -1},
      {"abd", "abc", 0, 1},
      {"ab", "abc", 0, -1},
      {"abc", "ab", 0, 1},
      {"", "a", 0, -1},
      {std::string("a\0b", 3), std::string("a\0c", 3), 0, -1},  // bytes, not C strings
      {std::string("a\0", 2), "a", 0, 1},
      {"\xC3\xA9", "z", 0, 1},  // unsigned bytes
      {"\xEF\xBF\xBF", "\xF0\x90\x80\x80", 0, -1},
  };
  // memcmp promises only the sign of its result, so the magnitude is dropped before comparing.
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  for (const Case& c : cases) {
    tvr_str* a = str(c.a);
    tvr_str* b = str(c.b);
    EXPECT_EQ(tvr_str_eq(a, b), c.eq) << c.a << " / " << c.b;
    EXPECT_EQ(tvr_str_eq(b, a), c.eq);
    EXPECT_EQ(sign(tvr_str_cmp(a, b)), c.cmp_sign) << c.a << " / " << c.b;
    // Swapping the operands must turn the sign round.
    EXPECT_EQ(sign(tvr_str_cmp(b, a)), -c.cmp_sign);
    EXPECT_EQ(tvr_str_eq(a, a), 1);
    tvr_str_release(a);
    tvr_str_release(b);
  }
  tvr_str* e = str("");
  // Equality goes by content: a heap string equals a literal at another address.
  EXPECT_EQ(tvr_str_eq(e, TVR_LIT(tvr_lit_empty)), 1);
  tvr_str_release(e);
}

// UTF-8 of one code point.
std::string utf8(uint32_t cp) {
  // U+1F600 takes the last branch and gives F0 9F 98 80.
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

// Adds the units that the UTF-8 of the same code point stands for. For U+1F600, 0xF600 remains
// after the subtraction: its upper bits, 0x3D, give D83D and the low ten, 0x200, give DE00.
void append_u16(std::u16string& out, uint32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
  } else {
    out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
    out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
  }
}

TEST_F(Strings, Utf16OrderDiffersFromByteOrderAboveTheBasicPlane) {
  struct Case {
    std::string a;
    std::string b;
    int want;
  };
  // U+E000 sorts after U+10FFFF because that pair begins with DBFF. In the last row the cut
  // sequence decodes to 0x1F, which is below the D83D that the whole one starts with.
  const Case cases[] = {
      {utf8(0x10000), utf8(0xFFFF), -1},  // first units 0xD800 and 0xFFFF
      {utf8(0xFFFF), utf8(0x10000), 1},
      {utf8(0x1F600), utf8(0x1F601), -1},  // same high surrogate: low ones decide
      {utf8(0x1F600) + "a", utf8(0x1F600) + "b", -1},
      {utf8(0xE000), utf8(0x10FFFF), 1},
      {"a", "ab", -1},
      {"ab", "a", 1},
      {"", "", 0},
      {"", "a", -1},
      {"x" + utf8(0x10437), "x" + utf8(0x10437), 0},
      // A sequence cut short by the end of the string only uses what is there.
      {"\xF0\x9F", "\xF0\x9F\x98\x80", -1},
  };
  for (const Case& c : cases) {
    tvr_str* a = str(c.a);
    tvr_str* b = str(c.b);
    EXPECT_EQ(tvr_str_cmp_u16(a, b), c.want) << testing::PrintToString(c.a) << " / " << testing::PrintToString(c.b);
    tvr_str_release(a);
    tvr_str_release(b);
  }
  tvr_str* lo = str(utf8(0xFFFF));
  tvr_str* hi = str(utf8(0x10000));
  // Bytes EF BF BF against F0 90 80 80, the reverse of the UTF-16 order.
  EXPECT_LT(tvr_str_cmp(lo, hi), 0);  // byte order puts U+FFFF first
  tvr_str_release(lo);
  tvr_str_release(hi);
}

TEST_F(Strings, Utf16OrderMatchesComparingTheUtf16Units) {
  std::mt19937 rng(12345);
  // The gap from D800 to DFFF leaves out the surrogates, which are not characters of their own.
  const uint32_t ranges[][2] = {{0x20, 0x7F}, {0x80, 0x7FF}, {0x800, 0xD7FF}, {0xE000, 0xFFFF}, {0x10000, 0x10FFFF}};
  auto random_cp = [&] {
    const auto& r = ranges[rng() % 5];
    // A narrow spread often makes equal prefixes and equal high surrogates.
    return r[0] + rng() % std::min<uint32_t>(r[1] - r[0] + 1, 3 + rng() % 2000);
  };
  for (int iter = 0; iter < 5000; ++iter) {
    // Each text is built in both encodings from the same code points, so the UTF-16 copies can
    // serve as the expected order.
    std::string a8, b8;
    std::u16string a16, b16;
    const int na = rng() % 5;
    for (int i = 0; i < na; ++i) {
      const uint32_t cp = random_cp();
      a8 += utf8(cp);
      append_u16(a16, cp);
    }
    // b starts as a copy of a, so the comparison usually has to get through a shared prefix. Then
    // a gains one more code point three times in four and b gains up to two, which yields equal
    // texts, prefixes and differing tails.
    b8 = a8;
    b16 = a16;
    if (rng() % 4 != 0) {
      const uint32_t cp = random_cp();
      a8 += utf8(cp);
      append_u16(a16, cp);
    }
    const int nb = rng() % 3;
    for (int i = 0; i < nb; ++i) {
      const uint32_t cp = random_cp();
      b8 += utf8(cp);
      append_u16(b16, cp);
    }
    // u16string compares unit by unit as unsigned numbers, the order tvr_str_cmp_u16 has to reach
    // from the UTF-8 bytes alone.
    const int want = a16 < b16 ? -1 : a16 > b16 ? 1 : 0;
    tvr_str* a = str(a8);
    tvr_str* b = str(b8);
    ASSERT_EQ(tvr_str_cmp_u16(a, b), want) << testing::PrintToString(a8) << " / " << testing::PrintToString(b8);
    tvr_str_release(a);
    tvr_str_release(b);
  }
}

}  // namespace
