/*
 * Checks the runtime's URI encoders and decoder against tables of expected text, then on malformed
 * input and with memory refused. Strings are reference counted, so the tests compare counts and
 * object identity as well as bytes. The sink, the allocation gate and the pending exception
 * outlive a single test, so the fixture clears them after each one. Death tests match the record
 * that the sink prints to standard error.
 */
#include "tvr_uri.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tvr_alloc.h"
#include "tvr_error.h"
#include "tvr_exc.h"
#include "tvr_trap.h"

namespace {

struct EncodeCase {
  const char* s;
  uint64_t len;
  const char* uri;
  const char* component;
};
// The output length is explicit so that decoded text may hold a NUL byte; the input ends at its
// first NUL.
struct DecodeCase {
  const char* s;
  bool ok;
  const char* out;
  uint64_t out_len;
};

#include "tvr_uri_cases.inc"

// Control bytes are spelled out so that a regular expression can match them.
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

// The brackets pin both ends of the record, so extra bytes inside them fail the match.
constexpr const char* kOomRecord = "record \\[<SOH>tolvc: out of memory\\\\n<US>TV4017<US>\\]END";

int refuse_all(size_t) { return 0; }

tvr_str* str(const std::string& s) { return tvr_str_new(s.data(), s.size()); }
std::string text(const tvr_str* s) { return std::string(s->data, s->len); }

std::string take(tvr_str* r) {
  EXPECT_EQ(r->data[r->len], '\0');
  std::string t = text(r);
  tvr_str_release(r);
  return t;
}

class Uri : public ::testing::Test {
 protected:
  void SetUp() override {
    // This style runs each death test in a new process that repeats the test from its start, so
    // the sink and gate are set there too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    tvr_library_set_sink(stderr_sink, nullptr);
    tvr_exc_clear();
  }
  void TearDown() override {
    tvr_mem_set_gate(nullptr);
    tvr_library_set_sink(nullptr, nullptr);
    tvr_exc_clear();
  }
};

TEST_F(Uri, EncodersMatchTheEngineAndReturnUnchangedTextItself) {
  for (const EncodeCase& c : kEncodeCases) {
    tvr_str* s = tvr_str_new(c.s, c.len);
    SCOPED_TRACE(testing::Message() << "'" << text(s) << "'");
    tvr_str* a = tvr_encode_uri(s);
    tvr_str* b = tvr_encode_uri_component(s);
    tvr_str* b2 = tvr_str_encode_uri_component(s);
    // Nothing to escape: the same object, counted once more, no allocation.
    EXPECT_EQ(a == s, std::strlen(c.uri) == c.len);
    // An escaped byte grows from one character to three, so equal length means nothing was
    // escaped: "a b" has 3 bytes, "a%20b" has 5.
    EXPECT_EQ(b == s, std::strlen(c.component) == c.len);
    if (a != s) {
      EXPECT_EQ(a->rc, 1);
      EXPECT_EQ(a->cap, a->len);
    }
    EXPECT_EQ(take(a), c.uri);
    EXPECT_EQ(take(b), c.component);
    EXPECT_EQ(take(b2), c.component);
    // An encoder that returned s itself added a reference and take gave it back, so one must
    // remain.
    EXPECT_EQ(s->rc, 1);
    tvr_str_release(s);
  }
  // An immortal with nothing to escape comes back untouched.
  tvr_str* lit = TVR_LIT(tvr_ascii1[static_cast<unsigned char>('/')]);
  EXPECT_EQ(tvr_encode_uri(lit), lit);
  EXPECT_EQ(lit->rc, TVR_IMMORTAL);
  EXPECT_EQ(tvr_encode_uri_impl(TVR_LIT(tvr_lit_empty), 0), TVR_LIT(tvr_lit_empty));
}

TEST_F(Uri, DecoderMatchesTheEngine) {
  for (const DecodeCase& c : kDecodeCases) {
    tvr_str* s = str(c.s);
    SCOPED_TRACE(testing::Message() << "'" << c.s << "'");
    tvr_str* r = tvr_str_decode_uri_component_try(s);
    // The try form reports failure by null alone, with no exception pending.
    EXPECT_EQ(tvr_exc_pending(), 0);
    if (!c.ok) {
      EXPECT_EQ(r, nullptr);
    } else {
      ASSERT_NE(r, nullptr);
      EXPECT_NE(r, s);
      EXPECT_EQ(r->rc, 1);
      EXPECT_EQ(take(r), std::string(c.out, c.out_len));
    }
    tvr_str_release(s);
  }
}

TEST_F(Uri, MalformedTextThrowsUriErrorAndLeaksNothing) {
  // In order: a cut-off escape, a non-hex digit, an overlong NUL, the surrogate U+D800, U+110000
  // just past the Unicode range, and a lead byte without its continuation.
  for (const char* bad : {"%", "%G0", "%C0%80", "%ED%A0%80", "%F4%90%80%80", "%C3"}) {
    // Long enough that the discarded output block becomes the spare; the
    // leak checker of the sanitizer build sees any block left behind.
    std::string t = std::string(600, 'a') + bad;
    tvr_str* s = str(t);
    EXPECT_EQ(tvr_str_decode_uri_component(s), nullptr) << bad;
    ASSERT_EQ(tvr_exc_pending(), 1) << bad;
    CaughtException* caught = tvr_exc_take();
    ASSERT_EQ(caught->exc.kind, TVR_EXC_OBJ);
    // The error belongs to the caught exception, which is therefore released only after the last
    // read of err.
    const tvr_error* err = static_cast<const tvr_error*>(caught->exc.value);
    ASSERT_EQ(tvr_error_is(err), 1);
    // The class is the plain Error one; only the name field says URIError.
    EXPECT_EQ(err->cls, &tvr_error_vts[TVR_ERR_ERROR]);
    EXPECT_EQ(text(err->name), "URIError");
    EXPECT_EQ(text(err->message), "URI malformed");
    tvr_str* shown = tvr_error_to_string(err);
    EXPECT_EQ(take(shown), "URIError: URI malformed");
    tvr_caught_release(caught);
    tvr_str_release(s);
  }
  tvr_mem_free(tvr_str_spare);
  tvr_str_spare = nullptr;
  // A good text throws nothing.
  tvr_str* ok = str("%E2%82%AC");
  EXPECT_EQ(take(tvr_str_decode_uri_component(ok)), "\xE2\x82\xAC");
  EXPECT_EQ(tvr_exc_pending(), 0);
  tvr_str_release(ok);
}

TEST_F(Uri, EncodingAndDecodingTrapWhenMemoryRunsOut) {
  tvr_str* s = str("a b");
  tvr_str* plain = str("ab");
  // The inputs are built before the gate closes, since creating them allocates too.
  tvr_mem_set_gate(refuse_all);
  EXPECT_DEATH(tvr_encode_uri_component(s), kOomRecord);
  // The text holds no escape, yet decoding it still needs memory for a new string.
  EXPECT_DEATH(tvr_str_decode_uri_component(s), kOomRecord);
  // Nothing to escape needs no memory at all.
  tvr_str* same = tvr_encode_uri(plain);
  tvr_mem_set_gate(nullptr);
  EXPECT_EQ(same, plain);
  // same and plain are one object holding two references, so both releases are needed.
  tvr_str_release(same);
  tvr_str_release(plain);
  tvr_str_release(s);
}

}  // namespace
