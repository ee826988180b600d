/*
 * Checks the trap routines by letting them kill a child process and matching what the sink printed
 * there. The fixture installs stderr_sink and returns the shared library globals to a known state,
 * a test then sets the entry name, overlays or depth it needs, and a death assertion matches the
 * printed record against a regular expression. Lengths are matched as well as text, so a shift of
 * one byte in the record arithmetic shows up. State that does not need a crash, such as the
 * callback depth and the reset registry, is checked directly in the parent process.
 */
#include "tvr_trap.h"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace {

// Where a trap is expected to come from: the code range of the trapping
// function. The sink gets it as its context.
struct Site {
  // The range is half-open: lo belongs to it, hi does not.
  uintptr_t lo;
  uintptr_t hi;
};

// Writes the record to stderr in a readable form so the death test can match
// it: 0x01 as <SOH>, 0x1F as <US>, a newline as \n. Before the bytes come the
// record length, the lengths of its 0x1F-separated parts, whether the trap
// site lies in the expected function and whether the library is poisoned.
void stderr_sink(void* ctx, const uint8_t* rec, uint64_t len, uint64_t site) {
  std::string parts;
  uint64_t start = (len > 0 && rec[0] == 0x01) ? 1 : 0;
  // Running one step past the last byte closes the final part, and testing i == len first avoids
  // reading there. For 0x01, "ab", 0x1F, "TV4019", 0x1F the result is 2,6,0, where the 0 is the
  // empty entry name.
  for (uint64_t i = start; i <= len; ++i) {
    if (i == len || rec[i] == 0x1F) {
      if (!parts.empty()) parts += ',';
      parts += std::to_string(i - start);
      start = i + 1;
    }
  }
  std::string out = "record len=" + std::to_string(len) + " parts=" + parts;
  // Without a context no site text is printed, so tests that don't care where the trap came from
  // need no Site.
  if (ctx != nullptr) {
    const Site* s = static_cast<const Site*>(ctx);
    out += (site >= s->lo && site < s->hi) ? " site=caller" : " site=elsewhere";
  }
  out += tvr_library_poisoned == 1 ? " poisoned" : " clean";
  // Printed just for a nonzero depth. A pattern with " poisoned" directly followed by the bracket
  // therefore also proves that the depth was zero at delivery.
  if (tvr_library_callback_depth != 0) out += " depth=" + std::to_string(tvr_library_callback_depth);
  out += " [";
  for (uint64_t i = 0; i < len; ++i) {
    const uint8_t b = rec[i];
    if (b == 0x01) {
      out += "<SOH>";
    } else if (b == 0x1F) {
      out += "<US>";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b < 0x20 || b >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      out += hex;
    } else {
      out += static_cast<char>(b);
    }
  }
  // The closing END gives patterns a fixed tail, so they can show that nothing follows the last
  // field.
  out += "]END\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  // The process aborts right after the sink returns, and abort need not flush open streams.
  std::fflush(stderr);
}

// Small, never inlined, so its return address from tvr_trap lies within a
// few dozen bytes of its start.
__attribute__((noinline)) void trap_here(const char* msg) { tvr_trap(msg); }

// The upper bound is an estimate of 256 bytes, not the measured end of trap_here. If that function
// grows beyond it, the site check can fail.
Site trap_here_site() {
  const uintptr_t lo = reinterpret_cast<uintptr_t>(&trap_here);
  return {lo, lo + 256};
}

class Traps : public ::testing::Test {
 protected:
  void SetUp() override {
    // In this style the child re-executes the test binary and runs the test from its start to the
    // death statement, so SetUp and the assignments before that statement take effect there too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    tvr_library_set_sink(stderr_sink, nullptr);
    tvr_library_entry_symbol = nullptr;
    tvr_library_poisoned = 0;
    tvr_library_callback_depth = 0;
    // Resetting the count is enough to empty the registry, since lookups stop at it. The callback
    // slots are not cleared here, so a test that fills one has to empty it.
    tvr_library_nresets = 0;
    tvr_library_trap_overlays = nullptr;
    tvr_library_trap_overlays_len = 0;
  }
  void TearDown() override { tvr_library_set_sink(nullptr, nullptr); }
};

TEST_F(Traps, CodeIsChosenByTheFirstMatchingPrefix) {
  struct Case {
    const char* message;
    const char* code;
  };
  const Case cases[] = {
      {"Uncaught Error: boom", "TV4013"},
      {"Uncaught ", "TV4013"},
      {"Uncaught", "TV4019"},  // the space belongs to the prefix
      {"UncaughtError", "TV4019"},
      {"tolvc: RangeError: pop() on an empty array\n", "TV4014"},
      {"tolvc: TypeError: not a function\n", "TV4015"},
      {"tolvc: SyntaxError: bad\n", "TV4016"},
      {"tolvc: out of memory\n", "TV4017"},
      {"tolvc: out of memory", "TV4017"},
      {"tolvc: out of mem", "TV4019"},  // shorter than the prefix
      {"tolvc: internal error: broken\n", "TV4018"},
      {"tolvc: library callback 3 missing\n", "TV4025"},
      {"tolvc: library entry 'x' invoked from a host callback\n", "TV4026"},
      {"tolvc: EvalError: nope\n", "TV4019"},
      {"tolvc: rangeerror: lower case\n", "TV4019"},
      {" tolvc: RangeError: leading space\n", "TV4019"},
      {"", "TV4019"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(tvr_library_trap_kinds(c.message, std::strlen(c.message)), c.code) << '"' << c.message << '"';
  }
  // The length given decides, not the NUL.
  EXPECT_STREQ(tvr_library_trap_kinds("Uncaught X", 8), "TV4019");
}

TEST_F(Traps, RecordHoldsMessageCodeAndEmptyEntryBeforeAnyEntryPoint) {
  static Site site = trap_here_site();
  tvr_library_set_sink(stderr_sink, &site);
  // The 30 bytes are 1 marker + 21 message + 1 separator + 6 code + 1 separator + 0 entry. The
  // newline counts as one byte of the message although it is printed as two characters.
  EXPECT_DEATH(trap_here("tolvc: out of memory\n"),
               "^record len=30 parts=21,6,0 site=caller poisoned "
               "\\[<SOH>tolvc: out of memory\\\\n<US>TV4017<US>\\]END\n$");
}

TEST_F(Traps, RecordCarriesTheLastEntryName) {
  tvr_library_entry_symbol = "tvpr_plimb_process";
  EXPECT_DEATH(tvr_trap("tolvc: RangeError: pop() on an empty array\n"),
               "\\[<SOH>tolvc: RangeError: pop\\(\\) on an empty array\\\\n<US>TV4014<US>tvpr_plimb_process\\]END");
}

TEST_F(Traps, MarkerAndSeparatorBytesInTheMessageBecomeSpaces) {
  // The literal is split because a hex escape takes in as many hex digits as follow, and "\x01b"
  // would swallow the b. The message starts with a plain letter, since a leading 0x01 would have
  // it forwarded as a finished record.
  EXPECT_DEATH(tvr_trap("a\x01" "b\x1f" "c\x01"),
               "parts=6,6,0 .*\\[<SOH>a b c <US>TV4019<US>\\]END");
}

TEST_F(Traps, MessageThatIsAlreadyARecordIsForwardedUnchanged) {
  // No entry symbol is set in this test, so the entry name in the output can only come from the
  // forwarded bytes. The length is 1 + 17 + 1 + 6 + 1 + 17 = 43.
  static const char rec[] = "\x01Uncaught Error: x\x1fTV4013\x1ftvpr_plimb_create";
  EXPECT_DEATH(tvr_trap_len(rec, sizeof rec - 1),
               "len=43 .*\\[<SOH>Uncaught Error: x<US>TV4013<US>tvpr_plimb_create\\]END");
}

TEST_F(Traps, LongMessageIsCutSoTheRecordIsExactly2048Bytes) {
  tvr_library_entry_symbol = "tvpr_plimb_process";  // 18 bytes
  // The prefix is 19 bytes long, which makes the message 3000 bytes in total. The room for it is
  // 2047 - (6 + 18 + 2) = 2021.
  static std::string msg = "tolvc: RangeError: " + std::string(3000 - 19, 'x');
  EXPECT_DEATH(tvr_trap(msg.c_str()), "^record len=2048 parts=2021,6,18 ");
  // One byte short of the limit is kept whole.
  static std::string fits = "tolvc: RangeError: " + std::string(2020 - 19, 'y');
  EXPECT_DEATH(tvr_trap(fits.c_str()), "^record len=2047 parts=2020,6,18 ");
}

TEST_F(Traps, ExplicitLengthBoundsTheMessage) {
  // Byte 21 is the z, so the newline and "rest" stay out of the record.
  EXPECT_DEATH(tvr_trap_len("tolvc: TypeError: xyz\nrest", 21), "\\[<SOH>tolvc: TypeError: xyz<US>TV4015<US>\\]END");
  EXPECT_DEATH(tvr_trap_len("ignored", 0), "^record len=9 parts=0,6,0 poisoned \\[<SOH><US>TV4019<US>\\]END");
}

TEST_F(Traps, FormattedMessageIsClampedTo511Bytes) {
  EXPECT_DEATH(tvr_trap_fmt("tolvc: internal error: slot %d of %s\n", 7, "table"),
               "\\[<SOH>tolvc: internal error: slot 7 of table\\\\n<US>TV4018<US>\\]END");
  static std::string big(1000, 'z');
  // 1 + 511 + 1 + 6 + 1 gives 520: the cut comes from the format buffer, well before the record
  // limit matters.
  EXPECT_DEATH(tvr_trap_fmt("%s", big.c_str()), "^record len=520 parts=511,6,0 ");
}

TEST_F(Traps, AbortFollowsEvenWhenNoSinkIsInstalled) {
  tvr_library_set_sink(nullptr, nullptr);
  // The pattern demands empty stderr, showing that without a sink the trap prints nothing, while
  // the signal check shows that it still aborts.
  EXPECT_EXIT(tvr_trap("tolvc: out of memory\n"), ::testing::KilledBySignal(SIGABRT), "^$");
  tvr_library_set_sink(stderr_sink, nullptr);
  EXPECT_EXIT(tvr_trap("tolvc: out of memory\n"), ::testing::KilledBySignal(SIGABRT), "TV4017");
}

TEST_F(Traps, OverlayReplacesTheMessageAndAddsExtraWhenItFits) {
  // The first row has another code and must be passed over. The second holds a separator byte in
  // its text, which must come out as a space because replacement messages are scrubbed like
  // trapped ones.
  static const tvr_trap_overlay rows[] = {
      {"TV4014", nullptr, "never: not the first row for TV4017"},
      {"TV4017", "replaced\x1f" "text", "more"},
      {"TV4017", "second row is never used", nullptr},
  };
  tvr_library_trap_overlays = rows;
  tvr_library_trap_overlays_len = 3;
  tvr_library_entry_symbol = "tvpr_plimb_create";
  EXPECT_DEATH(tvr_trap("tolvc: out of memory\n"),
               "^record len=44 parts=13,6,17,4 .*\\[<SOH>replaced text<US>TV4017<US>tvpr_plimb_create<US>more\\]END");
}

TEST_F(Traps, OverlayExtraThatDoesNotFitIsLeftOut) {
  // The terms are the code, the entry name and three separators, so 2020 bytes would fit and this
  // string has 2021. Without it the record is 1 + 5 + 1 + 6 + 1 + 18 = 32 bytes.
  static std::string extra(2047 - 6 - 18 - 3 + 1, 'e');  // one byte too many
  static tvr_trap_overlay rows[1];
  rows[0] = {"TV4019", nullptr, extra.c_str()};
  tvr_library_trap_overlays = rows;
  tvr_library_trap_overlays_len = 1;
  tvr_library_entry_symbol = "tvpr_plimb_process";
  EXPECT_DEATH(tvr_trap("plain"), "^record len=32 parts=5,6,18 ");
  // Exactly at the limit it is kept, and the message makes way for it.
  static std::string exact(2047 - 6 - 18 - 3, 'e');
  rows[0].extra = exact.c_str();
  // Extra is given its place first: the 2021 bytes of room shrink by 2020 + 1 to zero, and "plain"
  // disappears from the record.
  EXPECT_DEATH(tvr_trap("plain"), "^record len=2048 parts=0,6,18,2020 ");
}

TEST_F(Traps, EntryGuardTrapsOnlyInsideAHostCallback) {
  tvr_library_callback_entry_guard("tvpr_plimb_process");
  EXPECT_EQ(tvr_library_entry_symbol, nullptr);  // nothing recorded when it passes
  tvr_library_callback_begin();
  tvr_library_callback_begin();
  tvr_library_callback_end();
  EXPECT_EQ(tvr_library_callback_depth, 1u);
  // Like a re-entered entry point, the trap clears the depth before the sink
  // sees the record.
  EXPECT_DEATH(tvr_library_callback_entry_guard("tvpr_plimb_reset"),
               " poisoned \\[<SOH>tolvc: library entry 'tvpr_plimb_reset' invoked from a host callback\\\\n"
               "<US>TV4026<US>tvpr_plimb_reset\\]END");
  tvr_library_callback_end();
  tvr_library_callback_end();  // never below zero
  EXPECT_EQ(tvr_library_callback_depth, 0u);
  tvr_library_callback_entry_guard("tvpr_plimb_process");
}

void cb_a() {}

TEST_F(Traps, CallbackSlotsStoreAndRequire) {
  int ctx = 0;
  // Slot 31 is the last one, which exercises the upper end of both arrays.
  tvr_library_cb_set(31, cb_a, &ctx);
  EXPECT_EQ(tvr_library_cb_require(31, "tolvc: library callback 31 missing\n"), &cb_a);
  EXPECT_EQ(tvr_library_cb_ctx(31), &ctx);
  // Emptied by hand because the fixture leaves the slots alone and ctx goes out of scope with this
  // test.
  tvr_library_cb_set(31, nullptr, nullptr);
  EXPECT_DEATH(tvr_library_cb_require(5, "tolvc: library callback 5 missing\n"),
               "\\[<SOH>tolvc: library callback 5 missing\\\\n<US>TV4025<US>\\]END");
}

// Each N yields a separate function with its own address, which is what the registry compares.
template <int N>
void reset_fn() {}

// Expands the sequence 0, 1, 2 and so on into an array holding the address of reset_fn for each
// number.
template <int... N>
constexpr std::array<tvr_reset_fn, sizeof...(N)> reset_fns(std::integer_sequence<int, N...>) {
  return {&reset_fn<N>...};
}

TEST_F(Traps, ResetRegistryIgnoresRepeatsAndTrapsOnThe33rdDistinctFunction) {
  // One function more than the registry's 32 places, so the last has nowhere to go.
  constexpr auto fns = reset_fns(std::make_integer_sequence<int, 33>());
  tvr_library_register_reset(fns[0]);
  tvr_library_register_reset(fns[0]);
  EXPECT_EQ(tvr_library_nresets, 1u);
  for (int i = 1; i < 32; ++i) tvr_library_register_reset(fns[i]);
  tvr_library_register_reset(fns[17]);
  // An ASSERT rather than an EXPECT, so the element checks below don't run against a registry of
  // the wrong size.
  ASSERT_EQ(tvr_library_nresets, 32u);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(tvr_library_resets[i], fns[i]);
  tvr_library_register_reset(fns[31]);  // a repeat still passes when full
  EXPECT_DEATH(tvr_library_register_reset(fns[32]),
               "\\[<SOH>tolvc: internal error: library reset registry overflow\\\\n<US>TV4018<US>\\]END");
}

}  // namespace
