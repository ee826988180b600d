/*
 * Checks the string builders by value, by ownership and by how they die. Inputs are built as
 * runtime arrays, passed to a builder, and the result goes through one helper that checks its
 * count and terminator, copies the text and releases it. For the fatal paths, a sink prints the
 * runtime's failure record to stderr, where the death tests match it against a single pattern. The
 * sink and the allocation gate are global state, so the fixture resets both after each test.
 */
#include "tvr_strbuild.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tvr_alloc.h"
#include "tvr_trap.h"

namespace {

// One row of the included table, which needs this type declared first. Units are the raw bits of
// doubles, so a row can hold an exact NaN, and out_len is explicit because the expected text may
// contain NUL bytes.
struct FromCharCodeCase {
  uint64_t n;
  uint64_t units[8];
  const char* out;
  uint64_t out_len;  // NaN and 0 give a NUL unit
};

#include "tvr_strbuild_cases.inc"

// Control bytes are spelled out so that the pattern below can match them as plain text. A change
// to these spellings must be made in kOomRecord too.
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

// A regular expression: the brackets are escaped, and the four backslashes before the n match the
// one backslash that stderr_sink prints for a newline.
constexpr const char* kOomRecord = "record \\[<SOH>tolvc: out of memory\\\\n<US>TV4017<US>\\]END";

int refuse_all(size_t) { return 0; }

std::string text(const tvr_str* s) { return std::string(s->data, s->len); }

// Uses up the caller's reference. The count of 1 shows that the result is a fresh string with no
// other holder, and the text is copied before the release.
std::string take(tvr_str* r) {
  EXPECT_EQ(r->rc, 1);
  EXPECT_EQ(r->data[r->len], '\0');
  std::string t = text(r);
  tvr_str_release(r);
  return t;
}

tvr_arr* strings(const std::vector<std::string>& items) {
  tvr_arr* a = tvr_arr_new(TVR_ELEM_STR, items.size());
  for (const std::string& s : items) tvr_arr_push_ref(a, tvr_str_new(s.data(), s.size()));
  return a;
}

class StrBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    // This style runs each death test in a freshly started process instead of carrying on from a
    // plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    tvr_library_set_sink(stderr_sink, nullptr);
  }
  void TearDown() override {
    // Without this reset, a refusing gate would make allocations in later tests fail.
    tvr_mem_set_gate(nullptr);
    tvr_library_set_sink(nullptr, nullptr);
  }
};

TEST_F(StrBuild, FromCharCodeMatchesTheEngineForArraysAndTypedArrays) {
  for (const FromCharCodeCase& c : kFromCharCodeCases) {
    tvr_arr* units = tvr_arr_new(TVR_ELEM_NUM, c.n);
    tvr_bytes* f64 = tvr_bytes_new(TVR_BYTES_F64, static_cast<double>(c.n));
    for (uint64_t i = 0; i < c.n; ++i) {
      tvr_arr_push_f64(units, std::bit_cast<double>(c.units[i]));
      tvr_bytes_set(f64, static_cast<double>(i), std::bit_cast<double>(c.units[i]));
    }
    const std::string want(c.out, c.out_len);
    SCOPED_TRACE(testing::Message() << "case with " << c.n << " units, expecting '" << want << "'");
    EXPECT_EQ(take(tvr_str_from_char_code(units)), want);
    EXPECT_EQ(take(tvr_str_from_char_code_bytes(f64)), want);
    tvr_bytes_release(f64);
    tvr_arr_release(units);
  }
}

TEST_F(StrBuild, FromCharCodeReadsEveryTypedArrayKind) {
  // A Uint32 element keeps only its low 16 bits; an Int32 -1 is 0xFFFF.
  tvr_bytes* u32 = tvr_bytes_new(TVR_BYTES_U32, 3);
  // The low 16 bits are 0xD83D, 0xDE00 and 0x0041: a pair that joins to U+1F600, then "A".
  tvr_bytes_set(u32, 0, 0x1D83D);
  tvr_bytes_set(u32, 1, 0xDE00);
  tvr_bytes_set(u32, 2, 0x10041);
  EXPECT_EQ(take(tvr_str_from_char_code_bytes(u32)), "\xF0\x9F\x98\x80" "A");
  tvr_bytes* i32 = tvr_bytes_new(TVR_BYTES_I32, 1);
  tvr_bytes_set(i32, 0, -1);
  EXPECT_EQ(take(tvr_str_from_char_code_bytes(i32)), "\xEF\xBF\xBF");
  tvr_bytes* u8 = tvr_bytes_new(TVR_BYTES_U8, 2);
  tvr_bytes_set(u8, 0, 0xE9);
  tvr_bytes_set(u8, 1, 0x41);
  EXPECT_EQ(take(tvr_str_from_char_code_bytes(u8)), "\xC3\xA9" "A");
  // A view reads its own window, not its owner's start.
  tvr_bytes* tail = tvr_bytes_subarray(u8, 1, 2);
  EXPECT_EQ(take(tvr_str_from_char_code_bytes(tail)), "A");
  tvr_bytes* f32 = tvr_bytes_new(TVR_BYTES_F32, 1);
  // 66.75 is truncated to 66, the code of "B".
  tvr_bytes_set(f32, 0, 66.75);
  EXPECT_EQ(take(tvr_str_from_char_code_bytes(f32)), "B");
  tvr_bytes* none = tvr_bytes_new(TVR_BYTES_U8, 0);
  tvr_str* empty = tvr_str_from_char_code_bytes(none);
  EXPECT_NE(empty, TVR_LIT(tvr_lit_empty));  // a new string even when empty
  EXPECT_EQ(take(empty), "");
  for (tvr_bytes* b : {u32, i32, tail, u8, f32, none}) tvr_bytes_release(b);
}

TEST_F(StrBuild, RawInterleavesSubstitutionsOnlyBetweenRawPieces) {
  struct Case {
    std::vector<std::string> raw;
    std::vector<std::string> subs;
    std::string out;
  };
  const Case cases[] = {
      {{"a", "b"}, {"1", "2", "3"}, "a1b"},      // surplus substitutions are dropped
      {{"a", "b", "c"}, {"1"}, "a1bc"},          // a missing one leaves raw pieces adjacent
      {{"x"}, {"1"}, "x"},
      {{}, {"1"}, ""},
      {{"", "", ""}, {"\xF0\x9F\x98\x80", ""}, "\xF0\x9F\x98\x80"},
      {{"\\n", "\xC3\xA9"}, {"-"}, "\\n-\xC3\xA9"},
  };
  for (const Case& c : cases) {
    tvr_arr* raw = strings(c.raw);
    tvr_arr* subs = strings(c.subs);
    tvr_str* r = tvr_str_raw(raw, subs);
    EXPECT_NE(r, TVR_LIT(tvr_lit_empty));
    EXPECT_EQ(take(r), c.out);
    tvr_arr_release(subs);
    tvr_arr_release(raw);
  }
  // Pieces well past the first 64-byte buffer, so it has to grow twice.
  const std::string big(100, 'x');
  tvr_arr* raw = strings({big, big, big});
  tvr_arr* subs = strings({"+", "-"});
  // The length passes 100, 201 and 302, taking the capacity from 64 to 128, 256 and 512.
  EXPECT_EQ(take(tvr_str_raw(raw, subs)), big + "+" + big + "-" + big);
  tvr_arr_release(subs);
  tvr_arr_release(raw);
}

TEST_F(StrBuild, BuildingTrapsWhenMemoryRunsOutOrTheTextCannotFit) {
  tvr_arr* raw = strings({"a", "b"});
  tvr_arr* subs = strings({"1"});
  tvr_arr* units = tvr_arr_new(TVR_ELEM_NUM, 1);
  tvr_arr_push_f64(units, 65);
  // The gate goes up only now, because the inputs above need allocations of their own.
  tvr_mem_set_gate(refuse_all);
  EXPECT_DEATH(tvr_str_raw(raw, subs), kOomRecord);
  EXPECT_DEATH(tvr_str_from_char_code(units), kOomRecord);
  tvr_mem_set_gate(nullptr);
  // Text that would need a buffer past 2^63 bytes: refused before the buffer
  // grows or a byte is copied.
  tvr_str_lit huge = {-1, (uint64_t{1} << 63) + 1, (uint64_t{1} << 63) + 1, {}};
  tvr_arr* big = tvr_arr_new(TVR_ELEM_STR, 1);
  tvr_arr_push_ref(big, TVR_LIT(huge));
  // The literal claims 2^63 + 1 bytes but has no such text behind it, so the length must be
  // refused before any copy.
  EXPECT_DEATH(tvr_str_raw(big, subs), kOomRecord);
  // A unit count whose scratch size cannot be expressed.
  EXPECT_DEATH(tvr_str_from_units(UINT64_MAX / 2, tvr_fcc_arr_unit, units), kOomRecord);
  tvr_arr_release(big);
  tvr_arr_release(units);
  tvr_arr_release(subs);
  tvr_arr_release(raw);
}

}  // namespace
