/*
 * Google Test cases that fix the exact output of the byte-to-text functions: whole buffers and
 * ranges, encoding names, chunked decoding and the fatal traps. Inputs are spelled as hex or raw
 * literals and wrapped in Bytes and Str. Where the expected text may hold unprintable bytes, the
 * result goes through hex_text and is compared as hex. Chunked cases go through stream(), which
 * threads one numeric state from call to call, so its output depends on write, next and end
 * running in that order with matching arguments. Tests that provoke a catchable error collect it
 * with take_error before they go on.
 */
#include "tvr_textdec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tvr_alloc.h"
#include "tvr_bytes_testing.h"

namespace {

using tvr_testing::buf_hex;
using tvr_testing::buf_of;
using tvr_testing::Bytes;
using tvr_testing::from_hex;
using tvr_testing::Str;
using tvr_testing::take_error;
using tvr_testing::to_hex;

// One input with its expected outputs; rows come from the included case table, so the field order
// here must match the initializers there.
struct DecodeCase {
  const char* bytes;
  const char* text[7];  // UTF-8 hex of the text in kEncodings order
  // Hex of what tvr_text_decode gives. It is kept apart from text[0] because that function drops a
  // leading EF BB BF, while the plain "utf8" conversion keeps it.
  const char* text_decoder;
};

#include "tvr_textdec_cases.inc"

// The position of each name selects the column of DecodeCase::text, so reordering this list means
// reordering the table as well.
const char* const kEncodings[] = {"utf8", "utf16le", "latin1", "ascii", "hex", "base64", "base64url"};

// Hands s to a Str first, so a fresh result can be passed straight in, and reads it while that
// owner is still in scope. Hex keeps NULs and other unprintable bytes visible in a failure
// message.
std::string hex_text(tvr_str* s) {
  Str owned(s);
  return to_hex(s->data, s->len);
}

TEST(TextDecode, EveryEncodingMatchesTheReferenceTable) {
  for (const DecodeCase& c : kDecodeCases) {
    Bytes b(buf_hex(c.bytes));
    for (int e = 0; e < 7; e++) {
      Str enc{std::string(kEncodings[e])};
      EXPECT_EQ(hex_text(tvr_bytes_to_str(b, enc)), c.text[e]) << c.bytes << " as " << kEncodings[e];
    }
    EXPECT_EQ(hex_text(tvr_text_decode(b)), c.text_decoder) << c.bytes;
    const uint8_t* data = static_cast<const uint8_t*>(b->data);
    // The pointer-and-length entry point has to agree with the "utf8" column, byte-order mark
    // included.
    EXPECT_EQ(hex_text(tvr_str_from_utf8_lossy(data, b->len)), c.text[0]) << c.bytes;
  }
}

TEST(TextDecode, UnknownCanonicalNameDecodesAsUtf8) {
  // E2 82 AC is a complete three-byte character; the 80 after it is a stray continuation byte and
  // must come out as EF BF BD.
  Bytes b(buf_hex("e282ac80"));
  Str enc{std::string("UTF-8")};  // not canonical: compared exactly, falls to UTF-8
  EXPECT_EQ(hex_text(tvr_bytes_to_str(b, enc)), "e282acefbfbd");
}

TEST(TextDecode, EmptyResultsAreFreshStrings) {
  Bytes b(buf_hex(""));
  Str enc{std::string("hex")};
  Str s(tvr_bytes_to_str(b, enc));
  EXPECT_EQ(s.p->rc, 1);
  EXPECT_EQ(s.p->len, 0u);
  // Compares pointers: an empty result must be its own string, not the shared empty literal.
  EXPECT_NE(s.p, TVR_LIT(tvr_lit_empty));
  EXPECT_EQ(s.p->data[0], '\0');
  // A null pointer is allowed as long as the length is 0; the trap tests below cover the non-zero
  // case.
  Str d(tvr_bytes_decode_utf8(nullptr, 0));
  EXPECT_EQ(d.p->rc, 1);
}

TEST(TextDecode, Base64OfEveryTailLength) {
  struct Case {
    const char* in;
    const char* std;
    const char* url;
  };
  // Lengths 0 to 3 cover each padding form. The FB rows reach the two digits that differ between
  // alphabets: FB FF splits into 62, 63 and 60, giving "+/8=" or "-_8".
  const Case cases[] = {{"", "", ""},         {"f", "Zg==", "Zg"},       {"fo", "Zm8=", "Zm8"},
                        {"foo", "Zm9v", "Zm9v"}, {"\xfb\xff", "+/8=", "-_8"},
                        {"\xfb\xef\xff", "++//", "--__"}};
  for (const Case& c : cases) {
    std::string in = c.in;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(in.data());
    EXPECT_EQ(Str(tvr_bytes_encode_b64(p, in.size(), 0)).text(), c.std);
    EXPECT_EQ(Str(tvr_bytes_encode_b64(p, in.size(), 1)).text(), c.url);
  }
}

TEST(EncodingNames, AcceptedNamesFoldOnlyAsciiCase) {
  struct Case {
    const char* name;
    const char* canonical;  // null: refused
  };
  const Case cases[] = {
      {"utf8", "utf8"},       {"UTF-8", "utf8"},         {"Utf8", "utf8"},
      {"hex", "hex"},         {"HEX", "hex"},            {"base64", "base64"},
      {"Base64URL", "base64url"}, {"latin1", "latin1"},  {"Binary", "latin1"},
      {"ASCII", "ascii"},     {"utf16le", "utf16le"},    {"UTF-16LE", "utf16le"},
      {"UCS-2", "utf16le"},   {"ucs2", "utf16le"},       {"utf_8", nullptr},
      {"utf-16be", nullptr},  {"", nullptr},             {"utf8 ", nullptr},
      {"latin-1", nullptr},   {"\xc3\xbctf8", nullptr},
  };
  for (const Case& c : cases) {
    std::string name = c.name;
    Str n{name};
    // The result may be null, so out.p is tested before any use of text().
    Str out(tvr_bytes_normalize_encoding(n));
    if (c.canonical == nullptr) {
      EXPECT_EQ(out.p, nullptr) << c.name;
      EXPECT_EQ(take_error(), "TypeError|ERR_UNKNOWN_ENCODING|Unknown encoding: " + name) << c.name;
    } else {
      EXPECT_EQ(out.text(), c.canonical) << c.name;
      EXPECT_EQ(tvr_exc_pending(), 0);
    }
  }
  // A NUL inside the name is part of it, not a terminator.
  EXPECT_EQ(tvr_bytes_normalize_encoding(Str{std::string("hex\0", 4)}), nullptr);
  // The explicit length 53 keeps the final NUL in the expected message: 49 bytes up to and
  // including "encoding: ", then "hex" and the NUL.
  EXPECT_EQ(take_error(), std::string("TypeError|ERR_UNKNOWN_ENCODING|Unknown encoding: hex\0", 53));
}

TEST(EncodingNames, CheckedConversions) {
  Bytes b(buf_hex("00ab"));
  EXPECT_EQ(Str(tvr_bytes_to_str_checked(b, Str{std::string("HEX")})).text(), "00ab");
  EXPECT_EQ(tvr_bytes_to_str_checked(b, Str{std::string("utf32")}), nullptr);
  // Must leave nothing pending, because the check after the empty buffer expects no exception.
  EXPECT_EQ(take_error(), "TypeError|ERR_UNKNOWN_ENCODING|Unknown encoding: utf32");

  Bytes empty(buf_hex(""));
  EXPECT_EQ(Str(tvr_bytes_to_str_checked(empty, Str{std::string("nope")})).text(), "");
  EXPECT_EQ(tvr_exc_pending(), 0);

  // Ranges that come out empty never look at the name.
  EXPECT_EQ(Str(tvr_bytes_to_str_checked_range(b, Str{std::string("nope")}, 2, 1)).text(), "");
  EXPECT_EQ(Str(tvr_bytes_to_str_checked_range(b, Str{std::string("nope")}, 0, 0)).text(), "");
  EXPECT_EQ(Str(tvr_bytes_to_str_checked_range(b, Str{std::string("nope")}, 0, NAN)).text(), "");
  // Both bounds lie past the two-byte buffer and are capped to 2, which makes the range empty.
  EXPECT_EQ(Str(tvr_bytes_to_str_checked_range(b, Str{std::string("nope")}, 5, 9)).text(), "");
  EXPECT_EQ(tvr_exc_pending(), 0);
  // One byte is selected here, so the name is finally looked at and refused.
  EXPECT_EQ(tvr_bytes_to_str_checked_range(b, Str{std::string("nope")}, 0, 1), nullptr);
  EXPECT_EQ(take_error(), "TypeError|ERR_UNKNOWN_ENCODING|Unknown encoding: nope");
  EXPECT_EQ(Str(tvr_bytes_to_str_checked_range(b, Str{std::string("Hex")}, 1, 1e300)).text(), "ab");
}

TEST(TextDecode, RangesClampAndTruncate) {
  Bytes b(buf_of("abcdef"));
  Str enc{std::string("utf8")};
  struct Case {
    double start, end;
    const char* text;
  };
  // Bounds are truncated, not rounded: 1.9 to 3.9 becomes 1 to 3 and gives "bc". NaN and negative
  // values count as 0, and large or infinite ones stop at 6.
  const Case cases[] = {
      {0, 6, "abcdef"},  {2, 1, ""},         {NAN, 2, "ab"},         {-3, 2, "ab"},
      {1.9, 3.9, "bc"},  {4, 1e300, "ef"},   {0, INFINITY, "abcdef"}, {-INFINITY, NAN, ""},
      {7, 9, ""},        {6, 6, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Str(tvr_bytes_to_str_range(b, enc, c.start, c.end)).text(), c.text)
        << c.start << ".." << c.end;
  }
  // The conversions only borrow the buffer, so its count is still 1 after all the ranges.
  EXPECT_EQ(b->rc, 1);
}

// The match must be exact in case and in length: "utf" ends before the text does, and "utf8x" runs
// past it.
TEST(TextDecode, EncIsComparesExactly) {
  EXPECT_EQ(tvr_enc_is(Str{std::string("utf8")}, "utf8"), 1);
  EXPECT_EQ(tvr_enc_is(Str{std::string("UTF8")}, "utf8"), 0);
  EXPECT_EQ(tvr_enc_is(Str{std::string("utf")}, "utf8"), 0);
  EXPECT_EQ(tvr_enc_is(Str{std::string("utf8x")}, "utf8"), 0);
}

// Runs chunks through write/next and finishes with end; returns the texts
// joined with "|" and the states between them.
struct Stream {
  std::string texts;
  // Entry i is the state after chunk i; the last one is what tvr_strdec_end receives.
  std::vector<double> states;
};

Stream stream(const char* enc_name, const std::vector<std::string>& chunks) {
  Str enc{std::string(enc_name)};
  Stream out;
  double state = 0;
  for (const std::string& c : chunks) {
    Bytes b(buf_of(c));
    // Write has to run before state is overwritten, since write and next must both see the state
    // from before this chunk.
    out.texts += Str(tvr_strdec_write(enc, b, state)).text() + "|";
    state = tvr_strdec_next(enc, b, state);
    out.states.push_back(state);
  }
  out.texts += Str(tvr_strdec_end(enc, state)).text();
  return out;
}

TEST(StreamDecode, HoldsBackUnfinishedCharacters) {
  struct Case {
    const char* enc;
    std::vector<std::string> chunks;
    const char* texts;  // chunk texts and the end text, "|" between
  };
  // In utf16le a lone high half is held back: 3D D8 gives no text until 00 DE completes U+1F600.
  // At the end of the stream it becomes U+FFFD, while an odd last byte vanishes. Base64 holds
  // bytes until it has groups of three, so padding appears only in the end text. Stray utf8
  // continuation bytes are not held, as no lead byte precedes them.
  const Case cases[] = {
      {"utf8", {"\xe2\x82", "\xac"}, "|\xe2\x82\xac|"},
      {"utf8", {"\xe2\x82"}, "|\xef\xbf\xbd"},
      {"utf8", {"\xf0", "\x9f", "\x98", "\x80!"}, "|||\xf0\x9f\x98\x80!|"},
      {"utf8", {"a\xc3", "\xa9" "b"}, "a|\xc3\xa9" "b|"},
      {"utf8", {"\x80\x80\x80"}, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd|"},
      {"utf8", {"\xe2\x82\xac"}, "\xe2\x82\xac|"},
      {"base64", {"f", "oo"}, "|Zm9v|"},
      {"base64", {"fo"}, "|Zm8="},
      {"base64url", {"f", "o", "ob"}, "||Zm9v|Yg"},
      {"utf16le", {"\x3d\xd8", std::string("\x00\xde", 2)}, "|\xf0\x9f\x98\x80|"},
      {"utf16le", {std::string("\x3d\xd8\x00", 3), "\xde"}, "|\xf0\x9f\x98\x80|"},
      {"utf16le", {"A", std::string("\x00", 1)}, "|A|"},
      {"utf16le", {"\x3d\xd8", std::string("\x00", 1), "\xde"}, "||\xf0\x9f\x98\x80|"},
      {"utf16le", {"\x3d", "\xd8", std::string("\x00", 1), "\xde"}, "|||\xf0\x9f\x98\x80|"},
      {"utf16le", {"\x3d\xd8", "\x41"}, "||\xef\xbf\xbd"},
      {"utf16le", {"\x3d\xd8", std::string("\x41\x00", 2)}, "|\xef\xbf\xbd" "A|"},
      {"utf16le", {"\x3d\xd8"}, "|\xef\xbf\xbd"},
      {"utf16le", {"A"}, "|"},
      {"utf16le", {std::string("\x3d\xd8\x00", 3)}, "|\xef\xbf\xbd"},
      // A pending high half followed by another high half: the first has no
      // partner, the second still pairs with the low half after it.
      {"utf16le", {"\x3d\xd8", std::string("\x3d\xd8\x00\xde", 4)}, "|\xef\xbf\xbd\xf0\x9f\x98\x80|"},
      {"hex", {"\x01", "\xff"}, "01|ff|"},
      {"latin1", {"\xe9"}, "\xc3\xa9|"},
      {"ascii", {"\xe9"}, "i|"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stream(c.enc, c.chunks).texts, c.texts) << c.enc << " " << c.chunks.size();
  }
}

TEST(StreamDecode, StatePacksThePendingBytes) {
  // The low byte 02 is the count, E2 the first pending byte and 82 the second. Once AC completes
  // the character, the state returns to 0.
  EXPECT_EQ(stream("utf8", {"\xe2\x82", "\xac"}).states, (std::vector<double>{0x82E202, 0}));
  EXPECT_EQ(stream("base64", {"fo"}).states, (std::vector<double>{0x6F6602}));
  // Three bytes can be pending in utf16le: a high half (3D D8) plus the first byte of the next
  // unit (41).
  EXPECT_EQ(stream("utf16le", {"\x3d\xd8\x41"}).states, (std::vector<double>{0x41D83D03}));
  EXPECT_EQ(stream("utf16le", {std::string("\x41\x00\x42", 3)}).states, (std::vector<double>{0x4201}));
  EXPECT_EQ(stream("utf16le", {std::string("\x41\x00\x3d\xd8", 4), std::string("\x00", 1)}).states,
            (std::vector<double>{0xD83D02, 0x00D83D03}));
  EXPECT_EQ(stream("hex", {"\xe2\x82"}).states, (std::vector<double>{0}));

  // Hand-made states: a count above 3 reads as 3; negative and NaN read as 0.
  Str b64{std::string("base64")};
  // Builds 0x6601: one pending byte, 66, which is "f".
  EXPECT_EQ(Str(tvr_strdec_end(b64, 0x000066 * 256 + 1)).text(), "Zg==");
  EXPECT_EQ(Str(tvr_strdec_end(b64, -1)).text(), "");
  EXPECT_EQ(Str(tvr_strdec_end(b64, NAN)).text(), "");
  // The count byte is FF, read as 3, so the pending bytes 66 6F 6F encode as "foo".
  EXPECT_EQ(Str(tvr_strdec_end(b64, static_cast<double>(0x6F6F66FFu))).text(), "Zm9v");
  EXPECT_EQ(Str(tvr_strdec_end(b64, 1e300)).text(), "");
  Str hex{std::string("hex")};
  Bytes chunk(buf_of("\x01"));
  // Hex holds nothing back, so the two pending bytes this state claims are ignored.
  EXPECT_EQ(Str(tvr_strdec_write(hex, chunk, 0x6602)).text(), "01");
}

TEST(StreamDecode, ValidTextSplitAnywhereDecodesAsAWhole) {
  const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z\xe4\xb8\xad\xf0\x9f\x98\x81";
  for (const char* enc : {"utf8", "utf16le", "base64", "hex"}) {
    Str e{std::string(enc)};
    std::string bytes = text;
    if (std::string(enc) == "utf16le") {
      // The same text as UTF-16LE units, surrogate pairs included.
      bytes = from_hex("6100e900ac203dd800de7a002d4e3dd801de");
    }
    Bytes src(buf_of(bytes));
    const std::string want = Str(tvr_bytes_to_str(src, e)).text();
    // Tries all splits into three chunks, with i and j also allowed to meet or touch the ends. An
    // empty chunk must therefore carry pending bytes through unchanged.
    for (size_t i = 0; i <= bytes.size(); i++) {
      for (size_t j = i; j <= bytes.size(); j++) {
        Stream s = stream(enc, {bytes.substr(0, i), bytes.substr(i, j - i), bytes.substr(j)});
        std::string joined;
        for (char ch : s.texts) {
          // Dropping the separators loses no text, because none of the expected outputs contains
          // "|".
          if (ch != '|') joined += ch;
        }
        EXPECT_EQ(joined, want) << enc << " " << i << "," << j;
      }
    }
  }
}

TEST(StreamDecode, StepWithoutTextOnlyGivesTheState) {
  Str enc{std::string("utf8")};
  Bytes b(buf_of("x\xe2"));
  // Starts at a value no step should store, so a state left unwritten would show up.
  double st = -1;
  EXPECT_EQ(tvr_strdec_step(enc, b, 0, &st, 0), nullptr);
  EXPECT_EQ(st, 0xE201);
  EXPECT_EQ(tvr_strdec_b64(b, 0, 0, &st, 0), nullptr);
  // With only two bytes base64 has no full group, so both 78 and E2 stay pending, whereas utf8
  // above kept just E2.
  EXPECT_EQ(st, 0xE27802);

  uint64_t n = 0;
  uint8_t* joined = tvr_strdec_combined(b, &n, 0x82E202);
  EXPECT_EQ(to_hex(joined, n), "e28278e2");
  // The combined block belongs to the caller and needs tvr_mem_free.
  tvr_mem_free(joined);
}

TEST(StreamDecode, TailFindsTheUnfinishedCharacter) {
  struct Case {
    const char* hex;
    uint64_t tail;
  };
  // The tail is judged by the length the lead byte announces, not by validity: F7 counts as an
  // unfinished lead, while F0 80 80 80 has its four bytes and leaves 0. E2 82 has two of three
  // bytes, so 2 are held.
  const Case cases[] = {
      {"", 0},       {"41", 0},       {"c3", 1},       {"c3a9", 0},     {"e2", 1},
      {"e282", 2},   {"e282ac", 0},   {"f0", 1},       {"f09f", 2},     {"f09f98", 3},
      {"f09f9880", 0}, {"80", 0},     {"8080", 0},     {"808080", 0},   {"f0808080", 0},
      {"f7", 1},     {"f8", 0},       {"ff80", 0},     {"41c3", 1},     {"c380", 0},
  };
  for (const Case& c : cases) {
    std::string b = from_hex(c.hex);
    EXPECT_EQ(tvr_strdec_tail(reinterpret_cast<const uint8_t*>(b.data()), b.size()), c.tail) << c.hex;
  }
}

TEST(TextDecodeTraps, NullSpanAndOversizedInput) {
  TVR_EXPECT_TRAP(tvr_bytes_decode_utf8(nullptr, 1),
                  "tolvc: native callback passed a NULL span with nonzero length\n", "TV4019");
  TVR_EXPECT_TRAP(tvr_bytes_decode_utf16le(nullptr, 2),
                  "tolvc: native callback passed a NULL span with nonzero length\n", "TV4019");
  static const uint8_t one = 0;
  // At three output bytes per invalid input byte this length needs 2^64-1 bytes, with no room left
  // for a terminating NUL. Only one real byte lies behind the pointer, so the trap must come
  // before the input is read through.
  TVR_EXPECT_TRAP(tvr_bytes_decode_utf8(&one, 0x5555555555555555ULL), "tolvc: out of memory\n",
                  "TV4017");
  // A refused scratch block is out of memory too, never a short string.
  TVR_EXPECT_TRAP(
      {
        tvr_mem_set_gate([](size_t) { return 0; });
        tvr_bytes_encode_b64(&one, 1, 0);
      },
      "tolvc: out of memory\n", "TV4017");
}

}  // namespace
