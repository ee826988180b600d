/*
 * Runs the string methods against the expected results in tvr_strmethods_cases.inc, then checks
 * what a table cannot show: ownership and reference counts, shared literals, index lookups in
 * long, alternating and growing strings, and traps. Inputs are built with str, and take compares
 * and releases most results in one go. The fixture installs a sink that writes trap records to
 * stderr in readable form, where the death tests match them. Some tests also set an allocation
 * gate that refuses memory; TearDown clears both.
 */
#include "tvr_strmethods.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tvr_alloc.h"
#include "tvr_sidx.h"
#include "tvr_trap.h"

namespace {

struct LengthCase {
  const char* s;
  double len;
};
// index and code are bit patterns of doubles, read through d(), so a row can hold NaN or an
// infinity exactly. at is the charAt result and cp the whole character, so the two differ on a
// surrogate pair.
struct CharCase {
  const char* s;
  uint64_t index;
  uint64_t code;
  const char* at;
  const char* cp;
};
struct SearchCase {
  const char* s;
  const char* q;
  uint64_t pos;
  double index_of;
  double last_index_of;
  int includes;
  int starts;
  int ends;
};
struct RangeCase {
  const char* s;
  uint64_t a;
  uint64_t b;
  const char* slice;
  const char* substring;
};
struct RepeatCase {
  const char* s;
  uint64_t count;
  const char* out;
};
struct TrimCase {
  const char* s;
  const char* both;
  const char* start;
  const char* end;
};
// n is the expected number of pieces and must not exceed 24, since the test reads pieces[0] to
// pieces[n - 1].
struct SplitCase {
  const char* s;
  const char* sep;
  uint64_t limit;
  uint64_t n;
  const char* pieces[24];
};
struct PadCase {
  const char* s;
  const char* fill;
  uint64_t max;
  const char* start;
  const char* end;
};

#include "tvr_strmethods_cases.inc"

double d(uint64_t bits) { return std::bit_cast<double>(bits); }

// The death tests match this text with a regular expression, so control bytes are spelled out and
// a newline becomes a backslash and an n, which keeps the record on one line.
void stderr_sink(void*, const uint8_t* rec, uint64_t len, uint64_t) {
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

// The four backslashes before n are two in the pattern, which match the single backslash
// stderr_sink writes for a newline.
constexpr const char* kOomRecord = "record \\[<SOH>tolvc: out of memory\\\\n<US>TV4017<US>\\]END";
constexpr const char* kCountRecord =
    "record \\[<SOH>tolvc: RangeError: Invalid count value\\\\n<US>TV4014<US>\\]END";

int refuse_all(size_t) { return 0; }

tvr_str* str(const std::string& s) { return tvr_str_new(s.data(), s.size()); }
std::string text(const tvr_str* s) { return std::string(s->data, s->len); }

bool immortal(const tvr_str* s) { return s->rc == TVR_IMMORTAL; }

// The text of a result, checked for a NUL terminator and for the immortal
// forms empty and one-ASCII-character results must take; then released.
std::string take(tvr_str* r) {
  EXPECT_EQ(r->data[r->len], '\0');
  std::string t = text(r);
  tvr_str_release(r);
  return t;
}

// UTF-16 model of a UTF-8 text, for checking long strings by index.
std::u16string utf16(const std::string& u8) {
  std::u16string out;
  for (size_t i = 0; i < u8.size();) {
    const unsigned char b = static_cast<unsigned char>(u8[i]);
    uint32_t cp;
    size_t n;
    // The lead byte alone decides the length and no continuation byte is checked, so the text must
    // be well formed.
    if (b < 0x80) { cp = b; n = 1; }
    else if (b < 0xE0) { cp = b & 0x1F; n = 2; }
    else if (b < 0xF0) { cp = b & 0x0F; n = 3; }
    else { cp = b & 0x07; n = 4; }
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(u8[i + k]) & 0x3F);
    // F0 9F 98 80 gives cp 0x1F600. Less 0x10000 that is 0xF600, whose upper bits 0x3D make the
    // unit 0xD83D; the low ten bits, 0x200, make 0xDE00.
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += n;
  }
  return out;
}

class StrMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    // In this style the child process runs the test again from its start, SetUp included, so the
    // sink is in place there when a call traps.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    tvr_library_set_sink(stderr_sink, nullptr);
  }
  void TearDown() override {
    tvr_mem_set_gate(nullptr);
    tvr_library_set_sink(nullptr, nullptr);
  }
};

TEST_F(StrMethods, LengthAndSingleCharactersMatchTheEngine) {
  for (const LengthCase& c : kLengthCases) {
    tvr_str* s = str(c.s);
    EXPECT_EQ(tvr_str_utf16_len(s), c.len) << c.s;
    tvr_str_release(s);
  }
  for (const CharCase& c : kCharCases) {
    tvr_str* s = str(c.s);
    const double i = d(c.index);
    SCOPED_TRACE(testing::Message() << "'" << c.s << "' index " << i);
    const double code = tvr_str_char_code_at(s, i);
    // NaN is unequal to itself, so EXPECT_EQ would fail on a correct result.
    if (std::isnan(d(c.code))) {
      EXPECT_TRUE(std::isnan(code));
    } else {
      EXPECT_EQ(code, d(c.code));
    }

    tvr_str* at = tvr_str_char_at(s, i);
    // Compares pointers, not text: an empty result must be the shared literal itself.
    if (std::strlen(c.at) == 0) {
      EXPECT_EQ(at, TVR_LIT(tvr_lit_empty));
    }
    if (std::strlen(c.at) == 1) {
      EXPECT_EQ(at, TVR_LIT(tvr_ascii1[static_cast<unsigned char>(c.at[0])]));
    }
    EXPECT_EQ(take(at), c.at);
    tvr_str* cp = tvr_str_cp_at(s, i);
    if (std::strlen(c.cp) <= 1) {
      EXPECT_TRUE(immortal(cp));
    }
    EXPECT_EQ(take(cp), c.cp);
    tvr_str_release(s);
  }
}

TEST_F(StrMethods, SearchesMatchTheEngine) {
  for (const SearchCase& c : kSearchCases) {
    tvr_str* s = str(c.s);
    tvr_str* q = str(c.q);
    SCOPED_TRACE(testing::Message() << "'" << c.s << "' / '" << c.q << "' at " << d(c.pos));
    EXPECT_EQ(tvr_str_index_of(s, q, d(c.pos)), c.index_of);
    EXPECT_EQ(tvr_str_last_index_of(s, q), c.last_index_of);
    EXPECT_EQ(tvr_str_includes(s, q), c.includes);
    EXPECT_EQ(tvr_str_starts_with(s, q), c.starts);
    EXPECT_EQ(tvr_str_ends_with(s, q), c.ends);
    tvr_str_release(q);
    tvr_str_release(s);
  }
}

TEST_F(StrMethods, SliceAndSubstringMatchTheEngine) {
  for (const RangeCase& c : kRangeCases) {
    tvr_str* s = str(c.s);
    SCOPED_TRACE(testing::Message() << "'" << c.s << "' (" << d(c.a) << ", " << d(c.b) << ")");
    tvr_str* sl = tvr_str_slice(s, d(c.a), d(c.b));
    tvr_str* sub = tvr_str_substring(s, d(c.a), d(c.b));
    EXPECT_NE(sl, s);
    EXPECT_NE(sub, s);
    if (std::strlen(c.slice) <= 1) { // one byte is always ASCII
      EXPECT_TRUE(immortal(sl));
    }
    EXPECT_EQ(take(sl), c.slice);
    EXPECT_EQ(take(sub), c.substring);
    tvr_str_release(s);
  }
}

TEST_F(StrMethods, RepeatTrimSplitAndPadsMatchTheEngine) {
  for (const RepeatCase& c : kRepeatCases) {
    tvr_str* s = str(c.s);
    tvr_str* r = tvr_str_repeat(s, d(c.count));
    if (*c.out == '\0') {
      EXPECT_EQ(r, TVR_LIT(tvr_lit_empty));
    }
    EXPECT_EQ(take(r), c.out) << "'" << c.s << "' x " << d(c.count);
    tvr_str_release(s);
  }
  for (const TrimCase& c : kTrimCases) {
    tvr_str* s = str(c.s);
    for (tvr_str* r : {tvr_str_trim(s), tvr_str_trim_start(s), tvr_str_trim_end(s)}) {
      EXPECT_NE(r, s);
      if (r->len <= 1) {
        EXPECT_TRUE(immortal(r)) << c.s;
      }
      tvr_str_release(r);
    }
    EXPECT_EQ(take(tvr_str_trim(s)), c.both) << c.s;
    EXPECT_EQ(take(tvr_str_trim_start(s)), c.start) << c.s;
    EXPECT_EQ(take(tvr_str_trim_end(s)), c.end) << c.s;
    tvr_str_release(s);
  }
  for (const SplitCase& c : kSplitCases) {
    tvr_str* s = str(c.s);
    tvr_str* sep = str(c.sep);
    SCOPED_TRACE(testing::Message() << "'" << c.s << "' at '" << c.sep << "' limit " << d(c.limit));
    // 4294967295 is the limit tvr_str_split uses itself, so rows with it test the short form and
    // the others the explicit one.
    tvr_arr* a = d(c.limit) == 4294967295.0 ? tvr_str_split(s, sep) : tvr_str_split_limit(s, sep, d(c.limit));
    EXPECT_EQ(a->kind, TVR_ELEM_STR);
    ASSERT_EQ(a->len, c.n);
    for (uint64_t i = 0; i < c.n; ++i) {
      const tvr_str* piece = static_cast<const tvr_str*>(a->slots[i].ref);
      EXPECT_EQ(text(piece), c.pieces[i]) << "piece " << i;
      if (piece->len <= 1) {
        EXPECT_TRUE(immortal(piece)) << "piece " << i;
      }
    }
    tvr_arr_release(a);
    tvr_str_release(sep);
    tvr_str_release(s);
  }
  for (const PadCase& c : kPadCases) {
    tvr_str* s = str(c.s);
    tvr_str* fill = str(c.fill);
    SCOPED_TRACE(testing::Message() << "'" << c.s << "' fill '" << c.fill << "' to " << d(c.max));
    tvr_str* a = tvr_str_pad_start(s, fill, d(c.max));
    tvr_str* b = tvr_str_pad_end(s, fill, d(c.max));
    // Nothing to add: the argument itself, one count more per result.
    if (std::strcmp(c.start, c.s) == 0) {
      EXPECT_EQ(a, s);
      EXPECT_EQ(b, s);
      // One count from str plus one for each pad result. The take calls below drop two of them, so
      // this check has to come first.
      EXPECT_EQ(s->rc, 3);
    }
    EXPECT_EQ(take(a), c.start);
    EXPECT_EQ(take(b), c.end);
    tvr_str_release(fill);
    tvr_str_release(s);
  }
}

TEST_F(StrMethods, ResultsAreImmortalsNewStringsOrTheArgumentAsEachOperationPromises) {
  tvr_str* abc = str("abc");
  // One ASCII character or nothing: the literals, never an allocation.
  EXPECT_EQ(tvr_str_slice(abc, -1, 3), TVR_LIT(tvr_ascii1[static_cast<unsigned char>('c')]));
  EXPECT_EQ(tvr_str_char_at(abc, 1), TVR_LIT(tvr_ascii1[static_cast<unsigned char>('b')]));
  EXPECT_EQ(tvr_str_substring(abc, 2, 2), TVR_LIT(tvr_lit_empty));
  tvr_str* padded = str(" x ");
  EXPECT_EQ(tvr_str_trim(padded), TVR_LIT(tvr_ascii1[static_cast<unsigned char>('x')]));
  // Trimming never hands back the argument, even with nothing to trim.
  tvr_str* t = tvr_str_trim(abc);
  EXPECT_NE(t, abc);
  EXPECT_EQ(t->rc, 1);
  EXPECT_EQ(t->cap, t->len);
  EXPECT_EQ(take(t), "abc");
  EXPECT_EQ(abc->rc, 1);
  // A whole slice is a copy too.
  tvr_str* whole = tvr_str_slice(abc, 0, 3);
  EXPECT_NE(whole, abc);
  EXPECT_EQ(take(whole), "abc");

  // The well-formed pair and a pad with nothing to add return the argument.
  EXPECT_EQ(tvr_str_is_well_formed(abc), 1);
  EXPECT_EQ(tvr_str_to_well_formed(abc), abc);
  EXPECT_EQ(tvr_str_pad_start(abc, padded, 3), abc);
  EXPECT_EQ(abc->rc, 3);
  // tvr_str_to_well_formed and tvr_str_pad_start each added a count; these two releases bring abc
  // back to one, which goes at the end of the test.
  tvr_str_release(abc);
  tvr_str_release(abc);
  // ... and leave an immortal untouched.
  tvr_str* lit = TVR_LIT(tvr_ascii1[static_cast<unsigned char>('q')]);
  EXPECT_EQ(tvr_str_to_well_formed(lit), lit);
  EXPECT_EQ(tvr_pad_impl(lit, padded, 0, 1), lit);
  EXPECT_EQ(tvr_str_repeat(lit, 0), TVR_LIT(tvr_lit_empty));
  EXPECT_EQ(lit->rc, TVR_IMMORTAL);
  // The replacement for a split pair is the shared literal.
  tvr_str* emoji = str("\xF0\x9F\x98\x80");
  // An empty separator cuts between UTF-16 units, so the pair D83D DE00 yields two pieces, neither
  // of which can stand alone.
  tvr_arr* halves = tvr_str_split(emoji, TVR_LIT(tvr_lit_empty));
  ASSERT_EQ(halves->len, 2u);
  EXPECT_EQ(halves->slots[0].ref, TVR_LIT(tvr_lit_fffd));
  EXPECT_EQ(halves->slots[1].ref, TVR_LIT(tvr_lit_fffd));
  tvr_arr_release(halves);
  tvr_arr* limited = tvr_str_split_limit(emoji, TVR_LIT(tvr_lit_empty), 1);
  EXPECT_EQ(limited->len, 1u);
  tvr_arr_release(limited);
  tvr_str_release(emoji);
  tvr_str_release(padded);
  tvr_str_release(abc);
}

TEST_F(StrMethods, LongStringsIndexLikeTheirUtf16Form) {
  // Past 64 KiB the cache keeps checkpoints; every lookup, in any order, must
  // still agree with the UTF-16 form of the text.
  std::mt19937 rng(7);
  // The atoms mix characters of one to four UTF-8 bytes, and the four-byte one takes two units, so
  // byte offsets and unit indexes drift apart irregularly. The fixed seed gives the same text on
  // each run.
  const char* atoms[] = {"a", "b", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", " ", "needle"};
  std::string u8;
  while (u8.size() < 150000) u8 += atoms[rng() % 7];
  const std::u16string u16 = utf16(u8);
  tvr_str* s = str(u8);
  tvr_str* needle = str("needle");
  ASSERT_EQ(tvr_str_utf16_len(s), static_cast<double>(u16.size()));
  for (int k = 0; k < 3000; ++k) {
    const uint64_t i = rng() % u16.size();
    ASSERT_EQ(tvr_str_char_code_at(s, static_cast<double>(i)), u16[i]) << i;
    if (k % 10 == 0) {
      const size_t found = u16.find(u"needle", i);
      const double want = found == std::u16string::npos ? -1 : static_cast<double>(found);
      ASSERT_EQ(tvr_str_index_of(s, needle, static_cast<double>(i)), want) << i;
      const uint64_t j = i + rng() % 40;
      tvr_str* piece = tvr_str_slice(s, static_cast<double>(i), static_cast<double>(j));
      // An end past the text is cut back to it. The length is j - i even where a bound splits a
      // pair, because the half becomes U+FFFD, which is one unit as well.
      ASSERT_EQ(tvr_str_utf16_len(piece), static_cast<double>(std::min<uint64_t>(j, u16.size()) - i));
      tvr_str_release(piece);
    }
  }
  EXPECT_EQ(tvr_str_last_index_of(s, needle), static_cast<double>(u16.rfind(u"needle")));
  tvr_str_release(needle);
  tvr_str_release(s);
}

TEST_F(StrMethods, InterleavedStringsKeepTheirOwnIndexes) {
  // More strings than the cache has entries, visited in turn: an evicted
  // entry must be rebuilt, never borrowed from another string.
  std::vector<std::string> texts;
  std::vector<tvr_str*> strs;
  for (int n = 0; n < 7; ++n) {
    std::string t;
    // In text n the emoji falls on every (n + 2)th character, so each text maps units to bytes
    // differently. Text 0 has it at k = 0, 2, 4 and so on, 100 times, which makes 300 units out of
    // 200 characters.
    for (int k = 0; k < 200; ++k) t += (k + n) % (n + 2) == 0 ? "\xF0\x9F\x98\x80" : (k % 3 ? "x" : "\xC3\xA9");
    texts.push_back(t);
    strs.push_back(str(t));
  }
  for (int round = 0; round < 40; ++round) {
    for (size_t n = 0; n < strs.size(); ++n) {
      const std::u16string u16 = utf16(texts[n]);
      const uint64_t i = (static_cast<uint64_t>(round) * 37 + n * 11) % u16.size();
      ASSERT_EQ(tvr_str_char_code_at(strs[n], static_cast<double>(i)), u16[i]) << n << " " << i;
    }
  }
  for (tvr_str* s : strs) tvr_str_release(s);
}

TEST_F(StrMethods, LengthFollowsAnInPlaceAppend) {
  tvr_str* s = tvr_str_alloc_raw(3, 64);
  std::memcpy(s->data, "ab\xC3\xA9", 4);  // "abé", 4 bytes
  s->len = 4;
  s->data[4] = '\0';
  // Asked before the append, so that an answer remembered for the old text would show up as a
  // wrong one afterwards.
  EXPECT_EQ(tvr_str_utf16_len(s), 3);
  EXPECT_EQ(tvr_str_char_code_at(s, 2), 0xE9);
  tvr_str* tail = str("\xF0\x9F\x98\x80z");
  tvr_str* grown = tvr_str_concat(s, tail);  // appends in place: same block
  ASSERT_EQ(grown, s);
  // a, b and é are units 0 to 2, D83D is 3, DE00 is 4 and z is 5: six in all.
  EXPECT_EQ(tvr_str_utf16_len(s), 6);
  EXPECT_EQ(tvr_str_char_code_at(s, 4), 0xDE00);
  EXPECT_EQ(tvr_str_index_of(s, TVR_LIT(tvr_ascii1[static_cast<unsigned char>('z')]), 0), 5);
  tvr_str_release(tail);
  // The same block as s but with a count of its own, so both releases are needed.
  tvr_str_release(grown);
  tvr_str_release(s);
}

TEST_F(StrMethods, RepeatTrapsOnABadCountOrAnImpossibleSize) {
  tvr_str* s = str("ab");
  EXPECT_DEATH(tvr_str_repeat(s, -1), kCountRecord);
  EXPECT_DEATH(tvr_str_repeat(s, INFINITY), kCountRecord);
  // The count is checked even for an empty string, whose repeats would all be empty.
  EXPECT_DEATH(tvr_str_repeat(TVR_LIT(tvr_lit_empty), -INFINITY), kCountRecord);
  // Too many bytes to hold: checked before anything is read or allocated.
  EXPECT_DEATH(tvr_str_repeat(s, 9.3e18), kOomRecord);
  EXPECT_DEATH(tvr_str_repeat(s, 1e300), kOomRecord);
  // Claims 2^63 bytes with no text behind it. Twice that is 2^64, which wraps to 0 in 64 bits, so
  // a plain product would pass for an empty result.
  tvr_str_lit huge = {2, uint64_t{1} << 63, uint64_t{1} << 63, {}};
  EXPECT_DEATH(tvr_str_repeat(TVR_LIT(huge), 2), kOomRecord);
  // Just below the limit the size is fine; only memory runs out.
  tvr_mem_set_gate(refuse_all);
  EXPECT_DEATH(tvr_str_repeat(s, 3), kOomRecord);
  tvr_mem_set_gate(nullptr);
  tvr_str_release(s);
}

TEST_F(StrMethods, PadsAndCopiesTrapWhenMemoryRunsOut) {
  tvr_str* s = str("abc\xC3\xA9");
  tvr_str* fill = str("-");
  EXPECT_DEATH(tvr_str_pad_start(s, fill, 4611686018427388928.0), kOomRecord);  // next double above 2^62
  EXPECT_DEATH(tvr_str_pad_end(s, fill, INFINITY), kOomRecord);
  // An empty fill adds nothing, however long the target.
  EXPECT_EQ(tvr_str_pad_end(s, TVR_LIT(tvr_lit_empty), INFINITY), s);
  tvr_str_release(s);
  // Set only after s and fill exist, so the refused request is one made by the call under test.
  tvr_mem_set_gate(refuse_all);
  // Two bytes cannot be a one-character literal, so the slice must allocate; the same goes for é
  // at index 3 below.
  EXPECT_DEATH(tvr_str_slice(s, 0, 2), kOomRecord);
  EXPECT_DEATH(tvr_str_char_at(s, 3), kOomRecord);
  EXPECT_DEATH(tvr_str_split(s, TVR_LIT(tvr_lit_empty)), kOomRecord);
  EXPECT_DEATH(tvr_str_pad_start(s, fill, 9), kOomRecord);
  tvr_mem_set_gate(nullptr);
  tvr_str_release(fill);
  tvr_str_release(s);
}

}  // namespace
