/*
 * Holds the UTF-16 index cache to a naive map of the same text. Reference walks a text once and
 * records each boundary; expect_lookups probes the cache in both directions against it, and
 * expect_points_valid compares the stored checkpoints with it. The tests share the process-wide
 * tables, clocks and reset registry, so the fixture empties these first, and the slot numbers and
 * clock values asserted below count from that empty state.
 */
#include "tvr_sidx.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tvr_alloc.h"
#include "tvr_str.h"
#include "tvr_trap.h"

namespace {

// Picks the sequence length by range; the lead byte takes the top bits and each continuation byte
// six more. U+20AC takes the three-byte branch and gives E2 82 AC. Surrogate values are not
// rejected, so callers must keep clear of D800 to DFFF.
std::string utf8(uint32_t cp) {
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

// The expected mapping of a valid UTF-8 text, computed naively.
struct Reference {
  std::vector<int64_t> u16_at_byte;  // -1 inside a sequence
  // One entry per UTF-16 unit plus a closing one for the text's length. Both units of a pair hold
  // the offset of the same 4-byte sequence.
  std::vector<uint64_t> byte_at_u16;
  std::vector<uint8_t> second_half;  // the index is the low surrogate of a pair
  uint64_t units = 0;

  // For a, U+1F600, b (six bytes) this gives u16_at_byte 0, 1, -1, -1, -1, 3, 4 and byte_at_u16 0,
  // 1, 1, 5, 6, with second_half set at index 2 alone.
  explicit Reference(const std::string& s) : u16_at_byte(s.size() + 1, -1) {
    uint64_t i = 0;
    while (i < s.size()) {
      const unsigned char b = static_cast<unsigned char>(s[i]);
      // The lead byte alone decides, so the text must consist of whole valid sequences: a stray
      // continuation byte would count as a two-byte lead, and a cut sequence would carry i past
      // the end.
      const uint64_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      u16_at_byte[i] = static_cast<int64_t>(units);
      byte_at_u16.push_back(i);
      second_half.push_back(0);
      if (n == 4) {
        byte_at_u16.push_back(i);
        second_half.push_back(1);
        units += 2;
      } else {
        units += 1;
      }
      i += n;
    }
    // The end is a position as well, so a probe at index `units` finds an expected value.
    u16_at_byte[s.size()] = static_cast<int64_t>(units);
    byte_at_u16.push_back(s.size());
    second_half.push_back(0);
  }
};

// Every checkpoint lies on a sequence boundary with the right UTF-16 index,
// and the list ascends.
void expect_points_valid(const tvr_sidx_entry* e, const Reference& ref) {
  for (uint64_t i = 0; i < e->npoints; ++i) {
    const tvr_sidx_point p = e->points[i];
    // The end offset is allowed because the map has one entry more than the text has bytes. A
    // failed ASSERT returns from this helper, so a bad offset is not used as an index; the calling
    // test goes on.
    ASSERT_LT(p.byte, ref.u16_at_byte.size());
    ASSERT_EQ(ref.u16_at_byte[p.byte], static_cast<int64_t>(p.u16)) << "checkpoint " << i;
    if (i > 0) {
      ASSERT_GT(p.byte, e->points[i - 1].byte);
      ASSERT_GE(p.u16, e->points[i - 1].u16);
    }
  }
}

tvr_str* str(const std::string& s) { return tvr_str_new(s.data(), s.size()); }

// Fetches the entry anew for each lookup, so the helper still works after an eviction, a purge or
// a move to the long table.
uint64_t to_u16(tvr_str* s, uint64_t byte) { return tvr_byte_to_u16_c(s, tvr_sidx(s), byte); }

uint64_t to_byte(tvr_str* s, uint64_t u16, uint8_t* flag) { return tvr_u16_to_byte_c(s, tvr_sidx(s), u16, flag); }

// Checks both conversions at a sequence of positions.
void expect_lookups(tvr_str* s, const Reference& ref, const std::vector<uint64_t>& u16s) {
  // For the second unit of a pair the way back yields the index of the first unit, since both
  // share one offset. Each lookup moves the cursor, so the order of the probes decides in which
  // direction the next walk goes.
  for (uint64_t u : u16s) {
    // 9 is neither value a lookup may store, so a flag left unwritten fails below.
    uint8_t flag = 9;
    ASSERT_EQ(to_byte(s, u, &flag), ref.byte_at_u16[u]) << "u16 index " << u;
    ASSERT_EQ(flag, ref.second_half[u]) << "u16 index " << u;
    const uint64_t b = ref.byte_at_u16[u];
    ASSERT_EQ(to_u16(s, b), static_cast<uint64_t>(ref.u16_at_byte[b])) << "byte " << b;
  }
}

// Appends whole sequences until the size is reached, so the text may run up to three bytes over
// but does not end inside a sequence. The percentage counts characters, not bytes.
std::string random_text(std::mt19937& rng, size_t bytes, int ascii_percent) {
  std::string s;
  while (s.size() < bytes) {
    const uint32_t r = rng() % 100;
    if (static_cast<int>(r) < ascii_percent) {
      s += static_cast<char>('a' + rng() % 26);
    } else {
      switch (rng() % 3) {
        case 0: s += utf8(0x80 + rng() % (0x800 - 0x80)); break;
        // U+E000 to U+FFFF: three-byte sequences that lie above the surrogates.
        case 1: s += utf8(0xE000 + rng() % 0x2000); break;
        // The largest value is 0x10000 + 0xFFFFF = 0x10FFFF, the last code point.
        default: s += utf8(0x10000 + rng() % 0x100000); break;
      }
    }
  }
  return s;
}

int refuse_all(size_t) { return 0; }

class Utf16Index : public ::testing::Test {
 protected:
  void SetUp() override {
    tvr_sidx_reset_all();
    // The count and the flag are cleared together: with the flag still set, the next checkpoint
    // allocation would not register the reset in the emptied registry.
    tvr_library_nresets = 0;
    tvr_sidx_cleanup_registered = 0;
  }
  void TearDown() override {
    // An ASSERT that ends a test early skips that test's own removal of the gate, so it is lifted
    // here too.
    tvr_mem_set_gate(nullptr);
    tvr_sidx_reset_all();
  }
};

TEST_F(Utf16Index, AsciiStringsAreTheIdentityAndKeepNoCheckpoints) {
  // 5000 bytes need more than one 4096-byte scan step, and 100000 belong to the long table; even
  // there an all-ASCII text must end without a checkpoint list.
  for (size_t n : {size_t{0}, size_t{5}, size_t{5000}, size_t{100000}}) {
    std::string text(n, 'q');
    tvr_str* s = str(text);
    for (uint64_t i : {uint64_t{0}, uint64_t{n / 3}, uint64_t{n}}) {
      uint8_t flag = 9;
      EXPECT_EQ(to_u16(s, i), i);
      EXPECT_EQ(to_byte(s, i, &flag), i);
      EXPECT_EQ(flag, 0);
    }
    EXPECT_EQ(tvr_sidx_u16_length(s), n);
    const tvr_sidx_entry* e = tvr_sidx(s);
    EXPECT_EQ(e->u16_len, static_cast<int64_t>(n));
    EXPECT_EQ(e->points, nullptr);
    EXPECT_EQ(e->npoints, 0u);
    EXPECT_EQ(e->points_cap, 0u);
    uint8_t flag = 9;
    EXPECT_EQ(to_byte(s, n + 7, &flag), n);  // clamped to the length
    tvr_str_release(s);
  }
}

TEST_F(Utf16Index, SurrogatePairCountsTwoUnitsAndFlagsItsSecondHalf) {
  // The literal is split before b because b is a hex digit: \x80b would be read as one escape.
  tvr_str* s = str("a\xF0\x9F\x98\x80" "b");  // a U+1F600 b
  struct Case {
    uint64_t u16;
    uint64_t byte;
    uint8_t flag;
  };
  // Unit 0 is a, units 1 and 2 are the pair, 3 is b and 4 the end. Asking for 2 and then 1 gives
  // byte 1 both times with different flags, so a flag carried over from the lookup before would
  // show.
  const Case cases[] = {{3, 5, 0}, {2, 1, 1}, {1, 1, 0}, {0, 0, 0}, {4, 6, 0}, {2, 1, 1}};
  for (const Case& c : cases) {
    uint8_t flag = 9;
    EXPECT_EQ(to_byte(s, c.u16, &flag), c.byte) << c.u16;
    EXPECT_EQ(flag, c.flag) << c.u16;
  }
  for (auto [byte, u16] : std::vector<std::pair<uint64_t, uint64_t>>{{5, 3}, {1, 1}, {6, 4}, {0, 0}, {5, 3}}) {
    EXPECT_EQ(to_u16(s, byte), u16) << byte;
  }
  EXPECT_EQ(tvr_sidx_u16_length(s), 4u);
  tvr_str_release(s);
}

TEST_F(Utf16Index, OffsetsPastTheEndStopAtTheEndOfTheString) {
  // Scanning used to go on for an offset the string never reaches.
  for (size_t n : {size_t{2}, size_t{70000}}) {
    std::string text;
    while (text.size() < n) text += "\xC3\xA9";  // U+00E9
    tvr_str* s = str(text);
    // U+00E9 is two bytes and one unit: 2 bytes make 1 unit in the short table, 70000 bytes make
    // 35000 units in the long one.
    const uint64_t units = text.size() / 2;
    EXPECT_EQ(to_u16(s, text.size() + 10), units);
    uint8_t flag = 9;
    EXPECT_EQ(to_byte(s, units + 10, &flag), text.size());
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(tvr_sidx(s)->u16_len, static_cast<int64_t>(units));
    // The length is known by now, and even the greatest offset must clamp to it.
    EXPECT_EQ(to_u16(s, UINT64_MAX), units);
    EXPECT_EQ(to_byte(s, UINT64_MAX, &flag), text.size());
    // A fresh entry asked straight for the end.
    tvr_sidx_purge(s);
    EXPECT_EQ(to_u16(s, text.size() + 1), units);
    tvr_str_release(s);
  }
  // A final sequence cut short by the end of the string.
  tvr_str* cut = str("\xC3\xA9\xF0\x9F");
  // U+00E9 counts one unit, and the F0 lead counts two although only two of its four bytes are
  // there, so 4 bytes make 3 units. Reference needs whole sequences, hence the values written by
  // hand.
  EXPECT_EQ(to_u16(cut, 4), 3u);
  uint8_t flag = 9;
  EXPECT_EQ(to_byte(cut, 9, &flag), 4u);
  tvr_str_release(cut);
}

TEST_F(Utf16Index, FifthShortStringEvictsTheFirstClaimed) {
  tvr_str* s[5];
  for (int i = 0; i < 5; ++i) s[i] = str("string " + std::to_string(i));
  // Four claims fill slots 0 to 3 in order, so the claim for the fifth string wraps round to slot
  // 0.
  tvr_sidx_entry* first = tvr_sidx(s[0]);
  for (int i = 1; i < 4; ++i) tvr_sidx(s[i]);
  EXPECT_EQ(tvr_sidx_cursor_clock, 4u);
  EXPECT_EQ(tvr_sidx(s[2]), &tvr_sidx_cursor_tab[2]);  // found, not claimed again
  EXPECT_EQ(tvr_sidx_cursor_clock, 4u);
  EXPECT_EQ(tvr_sidx(s[4]), first);
  EXPECT_EQ(first->key, s[4]);
  EXPECT_EQ(first->u16_len, -1);
  EXPECT_EQ(tvr_sidx_cursor_clock, 5u);
  EXPECT_EQ(tvr_sidx(s[0]), &tvr_sidx_cursor_tab[1]);  // s[0] now evicts s[1]
  // The slots now hold s[4], s[0], s[2] and s[3]. Each release takes a count from 1 to 0 and
  // purges by address, which leaves the table empty.
  for (tvr_str* p : s) tvr_str_release(p);
  for (const tvr_sidx_entry& e : tvr_sidx_cursor_tab) EXPECT_EQ(e.key, nullptr);
}

TEST_F(Utf16Index, LongStringKeepsACheckpointPerChunk) {
  std::string text(99990, 'a');
  text += "\xE2\x82\xAC";  // U+20AC, three bytes
  // Seven more bytes: 99990 + 3 + 7 = 100000 bytes, and 99990 + 1 + 7 = 99998 units.
  text += std::string(100000 - text.size(), 'b');
  tvr_str* s = str(text);
  const Reference ref(text);
  EXPECT_EQ(tvr_sidx_u16_length(s), 99998u);
  const tvr_sidx_entry* e = tvr_sidx(s);
  ASSERT_EQ(e, &tvr_sidx_sparse_tab[0]);
  EXPECT_EQ(e->complete, 1);
  EXPECT_EQ(e->failed, 0);
  // One point at 0 and one per chunk begun: (100000 + 4095) / 4096 = 25, so 26 points.
  ASSERT_EQ(e->npoints, 1 + (100000 + 4095) / 4096);
  EXPECT_EQ(e->points[0].byte, 0u);
  EXPECT_EQ(e->points[0].u16, 0u);
  // Points 1 to 24 end at 98304. They fall on exact multiples because the one multi-byte sequence,
  // at 99990, crosses no chunk boundary; point 25 lies at the length rather than at 102400.
  for (uint64_t i = 1; i + 1 < e->npoints; ++i) EXPECT_EQ(e->points[i].byte, i * 4096);
  EXPECT_EQ(e->points[e->npoints - 1].byte, 100000u);
  EXPECT_EQ(e->points[e->npoints - 1].u16, 99998u);
  expect_points_valid(e, ref);
  expect_lookups(s, ref, {99989, 99990, 99991, 50000, 0, 99998, 12345});
  tvr_str_release(s);
  // The block itself survives as the spare, but release purges the entry before that.
  EXPECT_EQ(tvr_sidx_sparse_tab[0].key, nullptr);
}

TEST_F(Utf16Index, RandomLookupsAgreeWithANaiveWalk) {
  // A fixed seed repeats the same texts on every run.
  std::mt19937 rng(2024);
  struct Shape {
    size_t bytes;
    int ascii_percent;
  };
  // The first two sizes stay in the short table and the rest use the long one, from no ASCII at
  // all to mostly ASCII.
  const Shape shapes[] = {{300, 50}, {20000, 10}, {70000, 0}, {300000, 90}, {200000, 30}};
  for (const Shape& sh : shapes) {
    std::string text = random_text(rng, sh.bytes, sh.ascii_percent);
    if (sh.ascii_percent == 90) text = std::string(150000, 'p') + text;  // long ASCII prefix first
    SCOPED_TRACE(testing::Message() << text.size() << " bytes, " << sh.ascii_percent << "% ASCII");
    const Reference ref(text);
    tvr_str* s = str(text);
    const uint64_t units = ref.units;
    std::vector<uint64_t> forward, backward, scattered;
    for (uint64_t u = 0; u <= units; u += 1 + rng() % 37) forward.push_back(u);
    // The index is unsigned, so it is tested before the decrement: the body sees `units` down to 0
    // and does not run with a wrapped value.
    for (uint64_t u = units + 1; u-- > 0;) {
      if (rng() % 29 == 0) backward.push_back(u);
    }
    for (int i = 0; i < 400; ++i) scattered.push_back(rng() % (units + 1));
    expect_lookups(s, ref, scattered);  // scattered first, while the scan is partial
    expect_lookups(s, ref, forward);
    expect_lookups(s, ref, backward);
    // Checked before and after the length query, because completing a scan settles the checkpoint
    // list.
    expect_points_valid(tvr_sidx(s), ref);
    EXPECT_EQ(tvr_sidx_u16_length(s), units);
    expect_points_valid(tvr_sidx(s), ref);
    if (text.size() >= 65536) {
      EXPECT_EQ(tvr_sidx(s)->complete, 1);
      // Checkpoints sit on sequence boundaries and need not fall on exact multiples, so only a
      // lower bound is asked for: 17 for the 70000-byte text.
      EXPECT_GE(tvr_sidx(s)->npoints, text.size() / 4096);
    }
    expect_lookups(s, ref, scattered);
    tvr_str_release(s);
  }
}

TEST_F(Utf16Index, AppendInPlaceForgetsTheLengthAndScansOnlyTheNewPart) {
  const std::string head = "h\xC3\xA9llo " "\xF0\x9F\x98\x80";  // 5 + 1 + 2 units
  // A count of 1 and room for 200 bytes are what let the concatenation below write into this same
  // block.
  tvr_str* s = tvr_str_alloc_raw(head.size(), 200);
  std::memcpy(s->data, head.data(), head.size());
  s->data[head.size()] = '\0';
  EXPECT_EQ(tvr_sidx_u16_length(s), 8u);
  uint8_t flag = 0;
  // Units 6 and 7 are the pair, whose sequence starts at byte 7, after h, the two bytes of U+00E9,
  // llo and the space.
  EXPECT_EQ(to_byte(s, 7, &flag), 7u);  // a cursor inside the old text
  EXPECT_EQ(flag, 1);

  tvr_str* tail = str("\xE2\x82\xAC" "ab");
  tvr_str* r = tvr_str_concat(s, tail);
  ASSERT_EQ(r, s);
  // The in-place result raised the count to 2; giving it back leaves s with its one reference.
  tvr_str_release(r);
  const tvr_sidx_entry* e = tvr_sidx(s);
  EXPECT_EQ(e->u16_len, -1);
  EXPECT_EQ(e->scanned_bytes, head.size());  // the old scan stays valid
  EXPECT_EQ(e->scanned_units, 8u);
  EXPECT_EQ(tvr_sidx_u16_length(s), 11u);
  const Reference ref(head + "\xE2\x82\xAC" "ab");
  // The probes cross the join: unit 8 is U+20AC at byte 11, unit 9 is a at byte 14, and unit 11 is
  // the end at byte 16.
  expect_lookups(s, ref, {11, 8, 9, 7, 0, 10});
  tvr_str_release(s);
  tvr_str_release(tail);
}

TEST_F(Utf16Index, ReleasingOrMovingAStringDropsItsEntries) {
  tvr_str* a = str("\xC3\xA9t\xC3\xA9");
  to_u16(a, 3);
  tvr_str_retain(a);
  tvr_str_release(a);
  EXPECT_EQ(tvr_sidx_cursor_tab[0].key, a);  // still alive: kept
  tvr_str_release(a);
  EXPECT_EQ(tvr_sidx_cursor_tab[0].key, nullptr);

  std::mt19937 rng(7);
  std::string text = random_text(rng, 80000, 20);
  tvr_str* big = str(text);
  EXPECT_EQ(tvr_sidx_u16_length(big), Reference(text).units);
  ASSERT_EQ(tvr_sidx_sparse_tab[0].key, big);
  // Regrow purges before it reallocates, so the entry goes even when the block keeps its address.
  big = tvr_str_regrow(big, 200000);
  EXPECT_EQ(tvr_sidx_sparse_tab[0].key, nullptr);
  EXPECT_EQ(tvr_sidx_sparse_tab[0].points, nullptr);
  // The moved block starts with a fresh entry that still answers right.
  expect_lookups(big, Reference(text), {1000, 50, 30000});
  tvr_str_release(big);  // becomes the spare: its entry must go too
  // The first claim used slot 0, so the fresh entry after the move took slot 1 although slot 0 was
  // free again.
  EXPECT_EQ(tvr_sidx_sparse_tab[1].key, nullptr);
  EXPECT_EQ(tvr_str_spare, big);
  // The pointer must be cleared after the free, or a later allocation could be handed the freed
  // block.
  tvr_mem_free(tvr_str_spare);
  tvr_str_spare = nullptr;
}

TEST_F(Utf16Index, StringGrowingPast64KiBMovesItsEntryToTheLongTable) {
  std::mt19937 rng(99);
  const std::string head = random_text(rng, 1000, 50);
  // Room for both parts, about 67000 bytes, keeps the concatenation in place, so one address
  // passes the 65536 limit.
  tvr_str* s = tvr_str_alloc_raw(head.size(), 70000);
  std::memcpy(s->data, head.data(), head.size());
  s->data[head.size()] = '\0';
  const Reference head_ref(head);
  expect_lookups(s, head_ref, {head_ref.units / 2});
  ASSERT_EQ(tvr_sidx_cursor_tab[0].key, s);
  // Read before the append, to compare with the long-table entry afterwards.
  const uint64_t scanned = tvr_sidx_cursor_tab[0].scanned_bytes;

  const std::string more = random_text(rng, 66000, 50);
  tvr_str* tail = str(more);
  tvr_str* r = tvr_str_concat(s, tail);
  ASSERT_EQ(r, s);
  tvr_str_release(r);
  tvr_sidx_entry* e = tvr_sidx(s);
  EXPECT_EQ(e, &tvr_sidx_sparse_tab[0]);
  EXPECT_EQ(tvr_sidx_cursor_tab[0].key, nullptr);
  EXPECT_EQ(e->scanned_bytes, scanned);  // moved whole
  const Reference ref(head + more);
  std::vector<uint64_t> probes;
  for (int i = 0; i < 200; ++i) probes.push_back(rng() % (ref.units + 1));
  expect_lookups(s, ref, probes);
  EXPECT_EQ(tvr_sidx_u16_length(s), ref.units);
  expect_points_valid(e, ref);
  EXPECT_EQ(e->complete, 1);
  // Releasing s makes it the spare; releasing the tail then replaces and frees it, so the one free
  // below disposes of the tail's block.
  tvr_str_release(s);
  tvr_str_release(tail);
  tvr_mem_free(tvr_str_spare);
  tvr_str_spare = nullptr;
}

TEST_F(Utf16Index, FirstCheckpointRegistersTheResetOnceAndTheResetEmptiesTheCache) {
  std::mt19937 rng(5);
  tvr_str* a = str(random_text(rng, 70000, 50));
  tvr_str* b = str(random_text(rng, 70000, 50));
  tvr_str* shorter = str("\xC3\xA9\xC3\xA9");
  to_u16(shorter, 2);
  EXPECT_EQ(tvr_library_nresets, 0u);  // short strings allocate nothing
  tvr_sidx_u16_length(a);
  tvr_sidx_u16_length(b);
  // Both long strings allocated checkpoints, but only the first allocation registers.
  ASSERT_EQ(tvr_library_nresets, 1u);
  EXPECT_EQ(tvr_library_resets[0], &tvr_sidx_reset_all);
  EXPECT_EQ(tvr_sidx_cleanup_registered, 1);
  EXPECT_EQ(tvr_sidx_sparse_clock, 2u);

  tvr_library_resets[0]();
  for (int i = 0; i < TVR_SIDX_SLOTS; ++i) {
    EXPECT_EQ(tvr_sidx_cursor_tab[i].key, nullptr);
    EXPECT_EQ(tvr_sidx_sparse_tab[i].key, nullptr);
    EXPECT_EQ(tvr_sidx_sparse_tab[i].points, nullptr);
  }
  EXPECT_EQ(tvr_sidx_cursor_clock, 0u);
  EXPECT_EQ(tvr_sidx_sparse_clock, 0u);
  // The keys are gone, so this scans the string anew and builds its checkpoints again, which must
  // not register the reset a second time.
  EXPECT_EQ(tvr_sidx_u16_length(a), Reference(std::string(a->data, a->len)).units);
  EXPECT_EQ(tvr_library_nresets, 1u);
  tvr_str_release(a);
  tvr_str_release(b);
  tvr_str_release(shorter);
}

TEST_F(Utf16Index, FailedCheckpointAllocationOnlyMarksTheEntry) {
  std::mt19937 rng(11);
  const std::string text = random_text(rng, 120000, 40);
  const Reference ref(text);
  // Made before the gate closes: a refused string allocation traps, while a refused checkpoint
  // list is only recorded in the entry.
  tvr_str* s = str(text);
  tvr_mem_set_gate(refuse_all);
  std::vector<uint64_t> probes;
  for (int i = 0; i < 150; ++i) probes.push_back(rng() % (ref.units + 1));
  expect_lookups(s, ref, probes);
  // Without checkpoints the answers must still be exact; only the distance walked may differ.
  EXPECT_EQ(tvr_sidx_u16_length(s), ref.units);
  const tvr_sidx_entry* e = tvr_sidx(s);
  EXPECT_EQ(e->failed, 1);
  EXPECT_EQ(e->npoints, 0u);
  EXPECT_EQ(e->complete, 0);
  tvr_mem_set_gate(nullptr);
  expect_lookups(s, ref, probes);
  EXPECT_EQ(tvr_sidx(s)->npoints, 0u);  // no more attempts for this entry
  tvr_str_release(s);
}

}  // namespace
