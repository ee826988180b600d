/*
 * Checks the byte buffer operations against tables of inputs and expected bytes, results and error
 * texts. Buffers are mostly built from text or hex and compared as hex, so a failure shows the
 * exact content. Error cases first check the returned 0 or null and then call take_error, which
 * gives the pending error as "Kind|code|message" and clears it, so one case cannot leak into the
 * next. Several tests also check reference counts, since fill and swap hand back the buffer they
 * were given.
 */
#include "tvr_buffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tvr_bytes_testing.h"
#include "tvr_textdec.h"

namespace {

using tvr_testing::buf_hex;
using tvr_testing::buf_of;
using tvr_testing::Bytes;
using tvr_testing::hex_of;
using tvr_testing::Str;
using tvr_testing::take_error;

// Also checks that the NUL stands right at the returned length, which the string built from n
// would not show.
std::string received(double x) {
  char buf[TVR_NUM_RECEIVED_MAX];
  uint64_t n = tvr_num_received(buf, x);
  EXPECT_EQ(buf[n], '\0');
  return std::string(buf, n);
}

// The limit itself, 2^32, stays plain on both sides of zero while the next integer is grouped. The
// exponent cases pin down that grouping works on characters, not digits, so "1e+21" becomes
// "1e_+21".
TEST(Received, GroupsDigitsOfLargeIntegers) {
  struct Case {
    double x;
    const char* text;
  };
  const Case cases[] = {
      {1.5, "1.5"},
      {0, "0"},
      {-0.0, "0"},
      {4294967296.0, "4294967296"},
      {4294967297.0, "4_294_967_297"},
      {-4294967296.0, "-4294967296"},
      {-5000000000.0, "-5_000_000_000"},
      {4294967296.5, "4294967296.5"},
      {9007199254740991.0, "9_007_199_254_740_991"},
      {1e21, "1e_+21"},
      {-1e21, "-1e_+21"},
      {NAN, "NaN"},
      {INFINITY, "Infinity"},
      {-INFINITY, "-Infinity"},
      {-1.7976931348623157e308, "-1._797_693_134_862_315_7e+_308"},
      {123456789012.0, "123_456_789_012"},
  };
  for (const Case& c : cases) EXPECT_EQ(received(c.x), c.text) << c.text;
}

// Covers the three message forms: not an integer, no upper limit (max -1) and both limits. The
// non-integer text wins even when a maximum is given.
TEST(ValidateOff, MessagesNameTheArgument) {
  struct Case {
    double value, max;
    const char* error;  // "" when it passes
  };
  // Zero and a value equal to max pass. In the last case the limit is printed plain while the
  // received number has "_" groups.
  const Case cases[] = {
      {0, -1, ""},
      {5, 5, ""},
      {1e15, -1, ""},
      {6, 5,
       "RangeError|ERR_OUT_OF_RANGE|The value of \"offset\" is out of range. It must be >= 0 && <= 5. "
       "Received 6"},
      {-1, -1,
       "RangeError|ERR_OUT_OF_RANGE|The value of \"offset\" is out of range. It must be >= 0. Received -1"},
      {1.5, 5,
       "RangeError|ERR_OUT_OF_RANGE|The value of \"offset\" is out of range. It must be an integer. "
       "Received 1.5"},
      {NAN, -1,
       "RangeError|ERR_OUT_OF_RANGE|The value of \"offset\" is out of range. It must be an integer. "
       "Received NaN"},
      {INFINITY, -1,
       "RangeError|ERR_OUT_OF_RANGE|The value of \"offset\" is out of range. It must be an integer. "
       "Received Infinity"},
      {1e10, 9007199254740991.0,
       ""},
      {9007199254740992.0, 9007199254740991.0,
       "RangeError|ERR_OUT_OF_RANGE|The value of \"offset\" is out of range. It must be >= 0 && <= "
       "9007199254740991. Received 9_007_199_254_740_992"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tvr_bytes_validate_off("offset", c.value, c.max), c.error[0] == '\0' ? 1 : 0);
    // Passing cases expect an empty string here, which also shows that the error of the case
    // before was cleared.
    EXPECT_EQ(take_error(), c.error) << c.value;
  }
}

// Takes malformed as well as proper text through each decoder, since none of them reports an
// error: bad input only shortens the result.
TEST(FromString, EveryEncoding) {
  struct Case {
    const char* enc;
    std::string text;
    const char* hex;
  };
  // Hex stops at the first bad pair and drops an odd digit. Base64 skips white space, does without
  // padding and takes both alphabets under either name. U+1F600 is D83D DE00 in UTF-16, so latin1
  // keeps 3D 00 and utf16le writes 3D D8 00 DE. An unknown name behaves as UTF-8.
  const Case cases[] = {
      {"hex", "abZZcd", "ab"},
      {"hex", "abc", "ab"},
      {"hex", "DEADbeef", "deadbeef"},
      {"hex", "", ""},
      {"hex", "g0", ""},
      {"base64", "Zm9v", "666f6f"},
      {"base64", "Zm9v\n", "666f6f"},
      {"base64", "Zg==", "66"},
      {"base64", "Zm8", "666f"},
      {"base64", "Z", ""},
      {"base64", "+/8=", "fbff"},
      {"base64", "-_8", "fbff"},
      {"base64url", "+/8", "fbff"},
      {"base64", "Zm 9v Y\tmFy", "666f6f626172"},
      {"latin1", "\xc3\xa9", "e9"},
      {"latin1", "\xf0\x9f\x98\x80", "3d00"},
      {"ascii", "A\xe2\x82\xac", "41ac"},
      {"utf16le", "A\xe2\x82\xac", "4100ac20"},
      {"utf16le", "\xf0\x9f\x98\x80", "3dd800de"},
      {"utf8", "A\xe2\x82\xac", "41e282ac"},
      {"nonsense", "A\xe2\x82\xac", "41e282ac"},
  };
  for (const Case& c : cases) {
    Bytes b(tvr_bytes_from_str(Str{c.text}, Str{std::string(c.enc)}));
    EXPECT_EQ(hex_of(b), c.hex) << c.enc << " '" << c.text << "'";
    // Each result must be a fresh owner: one reference, no parent buffer and a real block even
    // when it has no bytes.
    EXPECT_EQ(b->rc, 1);
    EXPECT_EQ(b->kind, TVR_BYTES_U8);
    EXPECT_EQ(b->owner, nullptr);
    EXPECT_NE(b->data, nullptr);
  }
}

// Compares bytes after bytes to text and back, not the text itself, because decoding as hex or
// base64 discards characters that are not digits.
TEST(FromString, RoundTripsThroughTextDecoding) {
  const std::string text = "h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80!";
  for (const char* enc : {"utf8", "utf16le", "base64", "base64url", "hex"}) {
    Str e{std::string(enc)};
    Bytes b(tvr_bytes_from_str(Str{text}, e));
    Str back(tvr_bytes_to_str(b, e));
    Bytes again(tvr_bytes_from_str(back, e));
    EXPECT_EQ(tvr_bytes_equals(b, again), 1) << enc;
  }
  // UTF-16LE can hold the whole text, so here the string itself must come back, including the
  // character that needs a surrogate pair.
  Bytes u(tvr_bytes_from_str(Str{text}, Str{std::string("utf16le")}));
  EXPECT_EQ(Str(tvr_bytes_to_str(u, Str{std::string("utf16le")})).text(), text);
}

// One list of numbers goes into four element kinds to show that the kind decides the conversion.
TEST(FromArray, ConvertsPerKind) {
  tvr_arr* a = tvr_arr_new(TVR_ELEM_NUM, 0);
  for (double v : {1.0, 256.0 + 7, -1.0, double(NAN), double(INFINITY), 2.7, 1e10}) tvr_arr_push_f64(a, v);
  Bytes u8(tvr_bytes_from_arr(TVR_BYTES_U8, a));
  // 263 wraps to 07, -1 to FF, NaN and infinity become 0, 2.7 loses its fraction and the low byte
  // of 1e10 is 0.
  EXPECT_EQ(hex_of(u8), "0107ff00000200");
  Bytes i32(tvr_bytes_from_arr(TVR_BYTES_I32, a));
  EXPECT_EQ(tvr_bytes_get(i32, 2), -1);
  EXPECT_EQ(tvr_bytes_get(i32, 4), 0);
  // 1e10 wraps modulo 2^32: 10000000000 - 2 * 4294967296 = 1410065408.
  EXPECT_EQ(tvr_bytes_get(i32, 6), 1410065408);
  Bytes f64(tvr_bytes_from_arr(TVR_BYTES_F64, a));
  EXPECT_EQ(tvr_bytes_get(f64, 5), 2.7);
  Bytes f32(tvr_bytes_from_arr(TVR_BYTES_F32, a));
  // Stored as a float, 2.7 reads back as the nearest float widened to double, not as 2.7 itself.
  EXPECT_EQ(tvr_bytes_get(f32, 5), static_cast<double>(2.7f));
  EXPECT_EQ(f32->kind, TVR_BYTES_F32);
  // The length counts elements, not bytes.
  EXPECT_EQ(f32->len, 7u);
  tvr_arr_release(a);
}

// Builds the array of buffers that the concat functions expect; the caller releases the array.
tvr_arr* list_of(const std::vector<std::string>& hexes) {
  tvr_arr* a = tvr_arr_new(TVR_ELEM_BYTES, 0);
  for (const std::string& h : hexes) {
    tvr_arr_push_ref(a, buf_hex(h));  // the array takes the reference over
  }
  return a;
}

// The list holds five bytes in three parts with an empty one in the middle, so lengths 3, 7 and 0
// cut inside a part, pad with zeros and copy nothing.
TEST(Concat, JoinsAndCutsOrPads) {
  tvr_arr* list = list_of({"0102", "", "030405"});
  EXPECT_EQ(hex_of(Bytes(tvr_bytes_concat(list))), "0102030405");
  EXPECT_EQ(hex_of(Bytes(tvr_bytes_concat_len(list, 3))), "010203");
  EXPECT_EQ(hex_of(Bytes(tvr_bytes_concat_len(list, 7))), "01020304050000");
  EXPECT_EQ(hex_of(Bytes(tvr_bytes_concat_len(list, 0))), "");
  // A failed length check gives null, and the error names "length" with the largest exact integer
  // as its limit.
  EXPECT_EQ(tvr_bytes_concat_len(list, -1), nullptr);
  EXPECT_EQ(take_error(),
            "RangeError|ERR_OUT_OF_RANGE|The value of \"length\" is out of range. It must be >= 0 && <= "
            "9007199254740991. Received -1");
  EXPECT_EQ(tvr_bytes_concat_len(list, 2.5), nullptr);
  EXPECT_NE(take_error(), "");
  tvr_arr_release(list);

  // With no parts the total is not checked, so NaN must leave no error pending.
  tvr_arr* none = list_of({});
  EXPECT_EQ(hex_of(Bytes(tvr_bytes_concat(none))), "");
  Bytes e(tvr_bytes_concat_len(none, NAN));  // an empty list never looks at the total
  EXPECT_EQ(e->len, 0u);
  EXPECT_EQ(tvr_exc_pending(), 0);
  tvr_arr_release(none);
}

// A positive result means that the source sorts after the target. The unused range fields are 0 in
// the table, and argc decides how many of them are read.
TEST(Compare, OrdersRanges) {
  Bytes abc(buf_of("abc"));
  Bytes abd(buf_of("abd"));
  Bytes ab(buf_of("ab"));
  Bytes empty(buf_of(""));
  struct Case {
    const tvr_bytes* src;
    const tvr_bytes* tgt;
    double argc, ts, te, ss, se;
    double want;
  };
  // A prefix sorts before the longer buffer. Starts past the end are accepted and give an empty
  // range, while an end past the length is an error and is tested separately below.
  const Case cases[] = {
      {abc, abd, 0, 0, 0, 0, 0, -1},
      {abd, abc, 0, 0, 0, 0, 0, 1},
      {abc, abc, 0, 0, 0, 0, 0, 0},
      {ab, abc, 0, 0, 0, 0, 0, -1},
      {abc, ab, 0, 0, 0, 0, 0, 1},
      {empty, empty, 0, 0, 0, 0, 0, 0},
      {abc, empty, 0, 0, 0, 0, 0, 1},   // empty target, non-empty source
      {empty, abc, 0, 0, 0, 0, 0, -1},  // empty source
      {abc, abd, 2, 0, 2, 0, 0, 1},     // target "ab" against source "abc"
      {abc, abd, 4, 0, 2, 0, 2, 0},     // "ab" against "ab"
      {abc, abd, 4, 2, 3, 2, 3, -1},    // "d" against "c"
      {abc, abd, 1, 10, 0, 0, 0, 1},    // targetStart past the end: empty target
      {abc, abd, 3, 0, 3, 10, 0, -1},   // sourceStart past the end: empty source
      {abc, abd, 4, 1, 1, 0, 3, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tvr_bytes_compare(c.src, c.tgt, c.argc, c.ts, c.te, c.ss, c.se), c.want);
    EXPECT_EQ(tvr_exc_pending(), 0);
  }
  // An error returns 0, the same as equality, so the pending error is what tells the two apart.
  EXPECT_EQ(tvr_bytes_compare(abc, abd, 2, 0, 4, 0, 0), 0);
  EXPECT_EQ(take_error(),
            "RangeError|ERR_OUT_OF_RANGE|The value of \"targetEnd\" is out of range. It must be >= 0 && <= 3. "
            "Received 4");
  EXPECT_EQ(tvr_bytes_compare(abc, abd, 4, 0, 3, 0, 1.5), 0);
  EXPECT_EQ(take_error(),
            "RangeError|ERR_OUT_OF_RANGE|The value of \"sourceEnd\" is out of range. It must be an integer. "
            "Received 1.5");
  // A start has no limit from the buffer's length but must still not be negative.
  EXPECT_EQ(tvr_bytes_compare(abc, abd, 3, -1, 0, 0, 0), 0);
  EXPECT_NE(take_error().find("\"targetStart\""), std::string::npos);
  EXPECT_EQ(tvr_bytes_equals(abc, abc), 1);
  EXPECT_EQ(tvr_bytes_equals(abc, abd), 0);
  EXPECT_EQ(tvr_bytes_equals(ab, abc), 0);
  EXPECT_EQ(tvr_bytes_equals(empty, empty), 1);
}

// Uses a text in which "abc" stands at 0 and 3 and "ab" also at 6, so direction, offset and step
// each change the answer.
TEST(IndexOf, ForwardAndBackward) {
  Bytes hay(buf_of("abcabcab"));
  struct Case {
    const char* needle;
    int forward;
    double offset;
    double width;
    double want;
  };
  // Negative offsets count from the end: -5 in eight bytes starts at 3. One that lies before the
  // buffer starts a forward search at 0 but makes a backward search fail. With width 2, "bc" at 1
  // is passed over for the one at 4, and "ca" at 5 for the one at 2.
  const Case cases[] = {
      {"abc", 1, 0, 1, 0},    {"abc", 1, 1, 1, 3},     {"abc", 1, 4, 1, -1},  {"abc", 0, 8, 1, 3},
      {"abc", 0, 2, 1, 0},    {"abc", 0, NAN, 1, 3},   {"abc", 1, NAN, 1, 0}, {"abc", 1, -5, 1, 3},
      {"abc", 0, -6, 1, 0},   {"abc", 0, -9, 1, -1},   {"abc", 1, -99, 1, 0}, {"cab", 1, 0, 1, 2},
      {"cab", 1, 0, 2, 2},   {"ca", 0, 99, 1, 5},     {"ca", 0, 99, 2, 2},  {"bc", 1, 0, 2, 4},  {"bc", 0, 3, 2, -1},
      {"ab", 1, 1, 2, 6},     {"ab", 0, 5, 2, 0},      {"", 1, 99, 1, 8},     {"", 0, 3, 1, 3},
      {"", 1, -2, 1, 6},      {"abcabcabc", 1, 0, 1, -1}, {"b", 1, INFINITY, 1, -1},
      {"b", 0, INFINITY, 1, 7}, {"b", 0, -INFINITY, 1, -1}, {"ab", 1, 1.9, 1, 3},
  };
  for (const Case& c : cases) {
    Bytes n(buf_of(c.needle));
    EXPECT_EQ(tvr_bytes_index_of(hay, n, c.forward, c.offset, c.width), c.want)
        << c.needle << " fwd=" << c.forward << " off=" << c.offset << " w=" << c.width;
  }
  Bytes four(buf_of("abcd"));
  Bytes empty(buf_of(""));
  EXPECT_EQ(tvr_bytes_index_of(four, empty, 1, 99, 1), 4);
  EXPECT_EQ(tvr_bytes_index_of_num(hay, 1, 'c', 0), 2);
  EXPECT_EQ(tvr_bytes_index_of_num(hay, 0, 'c', NAN), 5);
  // The value is cut to its low byte, so 'c' + 256 finds 'c'; from offset 3 that is position 5.
  EXPECT_EQ(tvr_bytes_index_of_num(hay, 1, 'c' + 256, 3), 5);
  EXPECT_EQ(tvr_bytes_index_of_num(hay, 1, 'z', 0), -1);
  Bytes zero(buf_hex("0100"));
  // NaN converts to 0 and therefore finds the zero byte.
  EXPECT_EQ(tvr_bytes_index_of_num(zero, 1, NAN, 0), 1);

  // An offset between -1 and 0 truncates to -0; the answer is 0, not -0
  // (EXPECT_EQ cannot tell them apart, the sign bit can).
  for (int forward : {1, 0}) {
    for (double offset : {-0.5, -0.0, -0.999}) {
      const double at = tvr_bytes_index_of(four, empty, forward, offset, 1);
      EXPECT_EQ(at, 0) << forward << " " << offset;
      EXPECT_FALSE(std::signbit(at)) << forward << " " << offset;
    }
  }
}

// Ranges and wrapping patterns come first, then string and number values, all on five-byte
// buffers.
TEST(Fill, PatternsAndRanges) {
  struct Case {
    const char* fill;
    double argc, offset, end;
    const char* hex;
  };
  // The pattern restarts at the offset rather than at the buffer's start, is cut at the end, and
  // with fewer arguments runs to the end of the buffer.
  const Case cases[] = {
      {"ab", 0, 0, 0, "6162616261"},
      {"ab", 1, 1, 0, "0061626162"},
      {"ab", 2, 1, 4, "0061626100"},
      {"abc", 2, 3, 2, "0000000000"},  // end not above offset fills nothing
      {"x", 2, 0, 5, "7878787878"},
      {"abcdefgh", 0, 0, 0, "6162636465"},
      {"abcdefgh", 2, 4, 5, "0000000061"},
  };
  for (const Case& c : cases) {
    Bytes b(buf_hex("0000000000"));
    Bytes f(buf_of(c.fill));
    Bytes r(tvr_bytes_fill(b, f, c.argc, c.offset, c.end));
    // The same buffer must come back, and r holding it makes the second reference.
    EXPECT_EQ(r.p, b.p);
    EXPECT_EQ(b->rc, 2);
    EXPECT_EQ(hex_of(b), c.hex) << c.fill << " " << c.offset << ".." << c.end;
  }
  Bytes b(buf_hex("0102030405"));
  Str utf8{std::string("utf8")};
  Bytes r1(tvr_bytes_fill_str(b, Str{std::string("")}, utf8, 0, 0, 0));  // an empty string zero-fills
  EXPECT_EQ(hex_of(b), "0000000000");
  // "abcd" as hex is the two bytes AB CD, repeated from offset 2 and cut after the third byte.
  Bytes r2(tvr_bytes_fill_str(b, Str{std::string("abcd")}, Str{std::string("hex")}, 1, 2, 0));
  EXPECT_EQ(hex_of(b), "0000abcdab");
  // 257 wraps to 01, and only the first two bytes are in range.
  Bytes r3(tvr_bytes_fill_num(b, 257, 2, 0, 2));
  EXPECT_EQ(hex_of(b), "0101abcdab");
  Bytes r4(tvr_bytes_fill_num(b, NAN, 0, 0, 0));
  EXPECT_EQ(hex_of(b), "0000000000");
  // One reference of b itself and one for each of the four results still held.
  EXPECT_EQ(b->rc, 5);
}

// The pattern is a view of the bytes being overwritten. Writing "bcd" at the front already changes
// the view, so a fill that read the pattern in place would repeat the wrong bytes.
TEST(Fill, PatternFromTheSameBuffer) {
  Bytes b(buf_of("abcdefgh"));
  Bytes head(tvr_bytes_subarray(b, 1, 4));  // "bcd", lying inside the filled range
  Bytes r(tvr_bytes_fill(b, head, 0, 0, 0));
  EXPECT_EQ(std::string(static_cast<char*>(b->data), b->len), "bcdbcdbc");
}

// Each failing call returns null. The checks at the end show that the content is unchanged and
// that no reference was added.
TEST(Fill, Errors) {
  Bytes b(buf_hex("0102030405"));
  Bytes empty(buf_of(""));
  // An empty buffer as pattern is an error, unlike the empty string, which fills with zeros.
  EXPECT_EQ(tvr_bytes_fill(b, empty, 0, 0, 0), nullptr);
  EXPECT_EQ(take_error(),
            "TypeError|ERR_INVALID_ARG_VALUE|The argument 'value' is invalid. Received <Buffer >");
  EXPECT_EQ(tvr_bytes_fill_num(b, 1, 2, 0, 6), nullptr);
  EXPECT_EQ(take_error(),
            "RangeError|ERR_OUT_OF_RANGE|The value of \"end\" is out of range. It must be >= 0 && <= 5. "
            "Received 6");
  EXPECT_EQ(tvr_bytes_fill_num(b, 1, 1, -1, 0), nullptr);
  EXPECT_NE(take_error().find("\"offset\""), std::string::npos);
  EXPECT_EQ(hex_of(b), "0102030405");
  EXPECT_EQ(b->rc, 1);
}

// The table gives the count copied and the full target, so a write outside the range would show as
// well.
TEST(CopyInto, RangesAndOverlap) {
  struct Case {
    double argc, ts, ss, se;
    double copied;
    const char* target;
  };
  // Copying stops at whichever ends first, source range or target. Fractions are cut, so 1.9, 0.5
  // and 2.7 act as 1, 0 and 2. A target start at the end or an empty source range copies nothing
  // without an error.
  const Case cases[] = {
      {0, 0, 0, 0, 3, "6162630000"},      {1, 3, 0, 0, 2, "0000006162"},
      {2, 0, 1, 0, 2, "6263000000"},      {3, 1, 0, 2, 2, "0061620000"},
      {3, 1.9, 0.5, 2.7, 2, "0061620000"}, {1, 5, 0, 0, 0, "0000000000"},
      {3, 0, 1, 99, 2, "6263000000"},     {3, 0, 2, 1, 0, "0000000000"},
      {2, 0, 3, 0, 0, "0000000000"},
  };
  Bytes src(buf_of("abc"));
  for (const Case& c : cases) {
    Bytes t(buf_hex("0000000000"));
    EXPECT_EQ(tvr_bytes_copy_into(src, t, c.argc, c.ts, c.ss, c.se), c.copied);
    EXPECT_EQ(hex_of(t), c.target) << c.ts << " " << c.ss << " " << c.se;
    EXPECT_EQ(tvr_exc_pending(), 0);
  }
  Bytes t(buf_hex("0000"));
  // sourceStart may equal the length, as the last table row shows, but not pass it.
  EXPECT_EQ(tvr_bytes_copy_into(src, t, 2, 0, 4, 0), 0);
  EXPECT_EQ(take_error(),
            "RangeError|ERR_OUT_OF_RANGE|The value of \"sourceStart\" is out of range. It must be >= 0 && <= "
            "3. Received 4");
  EXPECT_EQ(tvr_bytes_copy_into(src, t, 1, NAN, 0, 0), 0);
  EXPECT_EQ(take_error(),
            "RangeError|ERR_OUT_OF_RANGE|The value of \"targetStart\" is out of range. It must be an "
            "integer. Received NaN");
  // sourceEnd has no upper limit, because 99 above was simply cut to the length, but a negative
  // one is refused.
  EXPECT_EQ(tvr_bytes_copy_into(src, t, 3, 0, 0, -1), 0);
  EXPECT_EQ(take_error(),
            "RangeError|ERR_OUT_OF_RANGE|The value of \"sourceEnd\" is out of range. It must be >= 0. "
            "Received -1");

  // tail shares the block of whole from offset 2, so the four bytes "abcd" move onto themselves
  // two places on. A plain forward copy could read bytes it had already replaced and give
  // "ababab".
  Bytes whole(buf_of("abcdef"));
  Bytes tail(tvr_bytes_subarray(whole, 2, 6));
  EXPECT_EQ(tvr_bytes_copy_into(whole, tail, 0, 0, 0, 0), 4);
  EXPECT_EQ(std::string(static_cast<char*>(whole->data), whole->len), "ababcd");
}

// The three swaps run one after another on the same buffer, so each expected value starts from the
// one before.
TEST(Swap, ReversesGroups) {
  Bytes b(buf_hex("0102030405060708"));
  Bytes r2(tvr_bytes_swap(b, 2));
  EXPECT_EQ(hex_of(b), "0201040306050807");
  Bytes r4(tvr_bytes_swap(b, 4));
  EXPECT_EQ(hex_of(b), "0304010207080506");
  Bytes r8(tvr_bytes_swap(b, 8));
  EXPECT_EQ(hex_of(b), "0605080702010403");
  // b and the three results still held make four references.
  EXPECT_EQ(b->rc, 4);
  Bytes odd(buf_hex("010203"));
  EXPECT_EQ(tvr_bytes_swap(odd, 2), nullptr);
  EXPECT_EQ(take_error(), "RangeError|ERR_INVALID_BUFFER_SIZE|Buffer size must be a multiple of 16-bits");
  // Six bytes divide by 2 but not by 4 or 8, and the message states the width in bits.
  Bytes six(buf_hex("010203040506"));
  EXPECT_EQ(tvr_bytes_swap(six, 4), nullptr);
  EXPECT_EQ(take_error(), "RangeError|ERR_INVALID_BUFFER_SIZE|Buffer size must be a multiple of 32-bits");
  EXPECT_EQ(tvr_bytes_swap(six, 8), nullptr);
  EXPECT_EQ(take_error(), "RangeError|ERR_INVALID_BUFFER_SIZE|Buffer size must be a multiple of 64-bits");
  EXPECT_EQ(hex_of(six), "010203040506");
  Bytes empty(buf_hex(""));
  // Zero bytes are a multiple of any width, so the empty buffer is returned rather than refused.
  Bytes r0(tvr_bytes_swap(empty, 8));
  EXPECT_EQ(r0.p, empty.p);
}

// A width other than 2, 4 or 8 is a fault of the calling code, not of script input, so it traps
// instead of throwing. Width 0 also shows that the test comes before the division by the width.
TEST(SwapTraps, WidthOutsideTheThreeSizes) {
  TVR_EXPECT_TRAP(
      {
        tvr_bytes* b = tvr_bytes_new(TVR_BYTES_U8, 4);
        tvr_bytes_swap(b, 0);
      },
      "tolvc: internal error: byte swap width must be 2, 4 or 8\n", "TV4018");
}

// Each buffer starts out zeroed, so the hex shows both what was written and that the bytes after
// the cut were left alone.
TEST(WriteString, CutsPerEncoding) {
  struct Case {
    const char* enc;
    std::string text;
    size_t size;
    double offset;
    int has_length;
    double length;
    double written;
    const char* hex;
  };
  // UTF-8 is cut back to a whole character: four bytes of room take only the "a" of "a" plus a
  // four-byte character. UTF-16LE writes 4 of 5 bytes, while latin1, hex, base64 and ascii fill
  // the room to the last byte. An offset equal to the size writes nothing.
  const Case cases[] = {
      {"utf8", "\xe2\x82\xac", 2, 0, 0, 0, 0, "0000"},
      {"latin1", "\xe2\x82\xac", 2, 0, 0, 0, 1, "ac00"},
      {"utf8", "a\xe2\x82\xac", 3, 0, 0, 0, 1, "610000"},
      {"utf8", "a\xe2\x82\xac", 4, 0, 0, 0, 4, "61e282ac"},
      {"utf8", "a\xf0\x9f\x98\x80", 4, 0, 0, 0, 1, "61000000"},
      {"utf8", "abc", 4, 1, 0, 0, 3, "00616263"},
      {"utf8", "abc", 4, 1, 1, 2, 2, "00616200"},
      {"utf8", "abc", 4, 4, 0, 0, 0, "00000000"},
      {"utf16le", "abc", 5, 0, 0, 0, 4, "6100620000"},
      {"hex", "abcdef", 2, 0, 0, 0, 2, "abcd"},
      {"base64", "Zm9v", 2, 0, 0, 0, 2, "666f"},
      {"ascii", "abc", 2, 0, 0, 0, 2, "6162"},
  };
  for (const Case& c : cases) {
    Bytes b(tvr_bytes_new(TVR_BYTES_U8, static_cast<double>(c.size)));
    EXPECT_EQ(tvr_bytes_write_str(b, Str{c.text}, Str{std::string(c.enc)}, c.has_length, c.offset, c.length),
              c.written)
        << c.enc << " " << c.text;
    EXPECT_EQ(hex_of(b), c.hex) << c.enc << " " << c.text;
  }
  Bytes b(tvr_bytes_new(TVR_BYTES_U8, 4));
  Str utf8{std::string("utf8")};
  // The offset may equal the size, as in the table, but 5 in a buffer of 4 is an error.
  EXPECT_EQ(tvr_bytes_write_str(b, Str{std::string("x")}, utf8, 0, 5, 0), 0);
  EXPECT_EQ(take_error(),
            "RangeError|ERR_OUT_OF_RANGE|The value of \"offset\" is out of range. It must be >= 0 && <= 4. "
            "Received 5");
  EXPECT_EQ(tvr_bytes_write_str(b, Str{std::string("x")}, utf8, 1, 0, 4.5), 0);
  EXPECT_EQ(take_error(),
            "RangeError|ERR_OUT_OF_RANGE|The value of \"length\" is out of range. It must be an integer. "
            "Received 4.5");
  // Neither failed call may have written its "x".
  EXPECT_EQ(hex_of(b), "00000000");
}

// The expected figures come from the text's length in the given encoding, not from decoding it.
TEST(ByteLength, PerEncoding) {
  struct Case {
    const char* enc;
    std::string text;
    double want;
  };
  // Padding alone gives 0, and six base64 characters without padding give floor(4.5) = 4. Hex
  // rounds an odd count down, and an unknown name counts UTF-8 bytes.
  const Case cases[] = {
      {"base64", "Zm9v", 3},     {"base64", "Zg==", 1},   {"base64url", "Zm8=", 2}, {"base64", "=", 0},
      {"base64", "==", 0},       {"base64", "", 0},       {"base64", "Zm9vYg", 4},  {"utf8", "\xe2\x82\xac", 3},
      {"utf16le", "\xe2\x82\xac", 2}, {"utf16le", "\xf0\x9f\x98\x80", 4}, {"latin1", "\xf0\x9f\x98\x80", 2},
      {"ascii", "abc", 3},       {"hex", "abc", 1},       {"hex", "abcd", 2},       {"other", "\xc3\xa9", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tvr_bytes_byte_length_str(Str{c.text}, Str{std::string(c.enc)}), c.want) << c.enc << " " << c.text;
  }
}

// Accepts mixed case and rejects near misses. "ab", "" and "base64urlx" fall outside the 3 to 9
// character limit, while "utf-16be" and "utf_8" pass it and fail on the comparison.
TEST(IsEncoding, TwelveNames) {
  struct Case {
    const char* name;
    int32_t want;
  };
  const Case cases[] = {{"UTF-8", 1},  {"utf8", 1},     {"Binary", 1},    {"BASE64URL", 1}, {"ucs-2", 1},
                        {"utf-16le", 1}, {"hex", 1},    {"utf32", 0},     {"ab", 0},        {"", 0},
                        {"utf-16be", 0}, {"base64urlx", 0}, {"utf_8", 0}};
  for (const Case& c : cases) EXPECT_EQ(tvr_bytes_is_encoding(Str{std::string(c.name)}), c.want) << c.name;
}

}  // namespace
