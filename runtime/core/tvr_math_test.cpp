/*
 * Checks the math, bitwise, number-text and wait functions in three ways: exact comparison with
 * generated tables, distance in ulps for the transcendental functions, and hand-picked edge cases.
 * Table rows carry doubles as bit patterns, which D turns into values; same, ulps and show then
 * compare and print them, while take turns each returned string into a std::string and releases
 * it. Two things outlive a single call, the pending exception and the process locale, so the tests
 * that change them put them back before they end. The waits that must not return and the trap run
 * in child processes.
 */
#include "tvr_math.h"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <clocale>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <unistd.h>

#include "tvr_bytes.h"
#include "tvr_error.h"
#include "tvr_exc.h"

namespace {

#include "tvr_math_cases.inc"

// Bits pass through unchanged, so -0, NaN and subnormals arrive exactly: D(0x8000000000000000) is
// -0.0.
double D(unsigned long long bits) { return std::bit_cast<double>(static_cast<uint64_t>(bits)); }
uint64_t B(double x) { return std::bit_cast<uint64_t>(x); }
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Takes the string over, returns its text.
std::string take(tvr_str* s) {
  // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void. The
  // "<null>" text then makes the caller's comparison fail as well, instead of dereferencing null.
  EXPECT_NE(s, nullptr);
  if (s == nullptr) return "<null>";
  // The length bounds the copy, not a terminator, and the copy has to come before the release,
  // which may free the bytes.
  std::string text(s->data, s->len);
  tvr_str_release(s);
  return text;
}

// Same double, NaN equal to NaN, +0 and -0 apart.
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || B(a) == B(b); }

std::string show(double x) {
  char buf[64];
  // 17 significant digits tell any two finite doubles apart. The longest output is 24 characters
  // of number plus 21 for the bracketed bits, well inside the buffer.
  std::snprintf(buf, sizeof buf, "%.17g (0x%016llx)", x, static_cast<unsigned long long>(B(x)));
  return buf;
}

// Distance in representable doubles, along a line where -0 and +0 meet.
uint64_t ulps(double a, double b) {
  // Bits of negative doubles, read as signed integers, grow with magnitude, so they are mirrored
  // to make the order monotonic. -0 is INT64_MIN and maps to 0, the same as +0; the smallest
  // negative subnormal maps to -1, so it lies 2 away from the smallest positive one. NaN has no
  // meaningful place on this line, so callers sort it out first if it can occur.
  auto key = [](double x) -> int64_t {
    const int64_t i = static_cast<int64_t>(B(x));
    return i < 0 ? std::numeric_limits<int64_t>::min() - i : i;
  };
  const int64_t ka = key(a), kb = key(b);
  // Subtracting as unsigned avoids signed overflow: the keys of two large doubles of opposite sign
  // can be further apart than int64_t can hold.
  return ka > kb ? static_cast<uint64_t>(ka) - static_cast<uint64_t>(kb)
                 : static_cast<uint64_t>(kb) - static_cast<uint64_t>(ka);
}

// ---- Exact tables against node ------------------------------------------------

TEST(MathTable, RoundIntConversionsPredicatesAndTexts) {
  int failures = 0;
  for (const UnaryCase& c : kUnary) {
    const double x = D(c.x);
    SCOPED_TRACE(show(x));
    // Only round needs same(), since its result can be -0 or NaN. The other columns hold integers
    // or flags, for which plain == is enough.
    const bool ok =
        same(tvr_math_round(x), D(c.round)) && tvr_bit_or(x, 0) == c.int32 &&
        tvr_bit_ushr(x, 0) == c.uint32 && tvr_bit_not(x) == c.bit_not &&
        tvr_num_is_finite(x) == c.finite && tvr_num_is_nan(x) == c.nan &&
        tvr_num_is_integer(x) == c.integer && tvr_num_is_safe_integer(x) == c.safe;
    EXPECT_TRUE(ok) << "round " << show(tvr_math_round(x)) << " want " << show(D(c.round));
    EXPECT_EQ(take(tvr_num_to_exponential(x)), c.exponential);
    EXPECT_EQ(take(tvr_num_to_fixed0(x)), c.fixed0);
    // The general path with 0 digits must give the same text as the dedicated toFixed(0) function,
    // so both are held to one column.
    EXPECT_EQ(take(tvr_num_to_fixed(x, 0)), c.fixed0);
    EXPECT_EQ(take(tvr_intl_num_format_en_us(x)), c.en_us);
    // HasFailure stays true for the rest of the test once a row has failed, so the loop stops 20
    // rows after the first failing one.
    if (::testing::Test::HasFailure() && ++failures > 20) break;
  }
}

TEST(MathTable, MinMaxImulBitwiseSameValue) {
  for (const BinaryCase& c : kBinary) {
    const double a = D(c.a), b = D(c.b);
    SCOPED_TRACE(show(a) + " , " + show(b));
    // Bitwise comparison, because min and max must pick the right zero and pass NaN on; == would
    // accept either zero and reject NaN.
    EXPECT_TRUE(same(tvr_math_min(a, b), D(c.min)));
    EXPECT_TRUE(same(tvr_math_max(a, b), D(c.max)));
    EXPECT_EQ(tvr_math_imul(a, b), c.imul);
    EXPECT_EQ(tvr_bit_and(a, b), c.band);
    EXPECT_EQ(tvr_bit_or(a, b), c.bor);
    EXPECT_EQ(tvr_bit_xor(a, b), c.bxor);
    EXPECT_EQ(tvr_bit_shl(a, b), c.shl);
    EXPECT_EQ(tvr_bit_shr(a, b), c.shr);
    EXPECT_EQ(tvr_bit_ushr(a, b), c.ushr);
    EXPECT_EQ(tvr_num_same_value(a, b), c.same);
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(MathTable, ToFixed) {
  int failures = 0;
  for (const FixedCase& c : kFixed) {
    const double x = D(c.x), d = D(c.digits);
    SCOPED_TRACE(show(x) + " digits " + show(d));
    EXPECT_EQ(take(tvr_num_to_fixed(x, d)), c.text);
    // Each row expects a text, so no exception may be left behind; one left pending would also
    // leak into later checks.
    EXPECT_EQ(tvr_exc_pending(), 0);
    if (::testing::Test::HasFailure() && ++failures > 20) break;
  }
}

// ---- Transcendental functions by ulps ------------------------------------------------

using Fn1 = double (*)(double);
using Fn2 = double (*)(double, double);

// Exactly one of f1 and f2 is set, and the test picks the call by testing f1 for null.
struct Budget {
  Fn1 f1;
  Fn2 f2;
  uint64_t max_ulps;  // allowed distance from node's (fdlibm) answer
};

// The platform libm is not fdlibm: both are within about an ulp of the true
// value, so they may sit a couple of ulps apart. The functions computed here
// with fdlibm's own algorithm (cbrt, tanh) and the inverse hyperbolics stay
// close as well.
const std::map<std::string, Budget>& budgets() {
  // A budget of 0 for cbrt demands the identical double. The other functions may differ by 2 ulps.
  static const std::map<std::string, Budget> m = {
      {"sin", {tvr_math_sin, nullptr, 2}},     {"cos", {tvr_math_cos, nullptr, 2}},
      {"tan", {tvr_math_tan, nullptr, 2}},     {"asin", {tvr_math_asin, nullptr, 2}},
      {"acos", {tvr_math_acos, nullptr, 2}},   {"atan", {tvr_math_atan, nullptr, 2}},
      {"sinh", {tvr_math_sinh, nullptr, 2}},   {"cosh", {tvr_math_cosh, nullptr, 2}},
      {"tanh", {tvr_math_tanh, nullptr, 2}},   {"asinh", {tvr_math_asinh, nullptr, 2}},
      {"acosh", {tvr_math_acosh, nullptr, 2}}, {"atanh", {tvr_math_atanh, nullptr, 2}},
      {"cbrt", {tvr_math_cbrt, nullptr, 0}},   {"exp", {tvr_math_exp, nullptr, 2}},
      {"expm1", {tvr_math_expm1, nullptr, 2}}, {"log", {tvr_math_log, nullptr, 2}},
      {"log1p", {tvr_math_log1p, nullptr, 2}}, {"log2", {tvr_math_log2, nullptr, 2}},
      {"log10", {tvr_math_log10, nullptr, 2}}, {"atan2", {nullptr, tvr_math_atan2, 2}},
      {"pow", {nullptr, tvr_math_pow, 2}},
  };
  return m;
}

bool special(double v) { return std::isnan(v) || v == 0.0 || std::isinf(v); }

TEST(MathUlps, TranscendentalFunctionsAgainstNode) {
  std::map<std::string, uint64_t> worst;
  for (const UlpCase& c : kUlp) {
    // at() throws for a name without an entry, so a new function in the table also needs a budget
    // here.
    const Budget& b = budgets().at(c.fn);
    const double x = D(c.x), y = D(c.y), want = D(c.expected);
    const double got = b.f1 != nullptr ? b.f1(x) : b.f2(x, y);
    SCOPED_TRACE(std::string(c.fn) + "(" + show(x) + (b.f2 ? ", " + show(y) : "") + ")");
    // Special inputs and special results are decided exactly, sign included;
    // so are integral answers (pow(2, 10), cbrt(27), log2(1024)).
    const bool exact = special(x) || (b.f2 != nullptr && special(y)) || special(want) ||
                       (std::fabs(want) <= 0x1p20 && want == std::trunc(want));
    // The 2^20 limit matters: from 2^52 up every double is integral, so a large integral answer
    // does not show that the true result is an integer. Such rows are judged by distance.
    if (exact) {
      EXPECT_TRUE(same(got, want)) << "got " << show(got) << " want " << show(want);
      continue;
    }
    // A NaN result must stop here, since its bits would give ulps a meaningless distance.
    ASSERT_FALSE(std::isnan(got)) << "want " << show(want);
    const uint64_t d = ulps(got, want);
    EXPECT_LE(d, b.max_ulps) << "got " << show(got) << " want " << show(want);
    // The lookup creates the entry at 0, so a function that matches perfectly is still listed; one
    // with only exact rows is not.
    uint64_t& w = worst[c.fn];
    if (d > w) w = d;
  }
  std::string summary = "largest ulp distance from node:";
  for (const auto& [name, d] : worst) summary += " " + name + "=" + std::to_string(d);
  std::printf("%s\n", summary.c_str());
  RecordProperty("ulps", summary);
}

// ---- Edge cases the run-time decides itself ------------------------------------------

TEST(MathEdges, SpecialCasesOfTheInverseHyperbolicsPowMinMaxRound) {
  // Several expectations differ from the C library: C pow gives 1 for (1, inf), (-1, -inf) and (1,
  // NaN), where the script language wants NaN, and C round takes -0.5 to -1 instead of -0. For
  // 0.49999999999999994, floor(x + 0.5) would answer 1, because the sum itself rounds up to 1.
  struct Case {
    const char* what;
    // The calls run while the array is initialised. Shift counts are taken modulo 32, so shr(-8,
    // 33) shifts by 1 and gives -4; imul reads 0xFFFFFFFF as -1, giving -5.
    double got, want;
  } cases[] = {
      {"acosh(1)", tvr_math_acosh(1), 0.0},
      {"acosh(0.5)", tvr_math_acosh(0.5), kNaN},
      {"acosh(inf)", tvr_math_acosh(kInf), kInf},
      {"acosh(-inf)", tvr_math_acosh(-kInf), kNaN},
      {"asinh(-0)", tvr_math_asinh(-0.0), -0.0},
      {"asinh(-inf)", tvr_math_asinh(-kInf), -kInf},
      {"atanh(-1)", tvr_math_atanh(-1), -kInf},
      {"atanh(1)", tvr_math_atanh(1), kInf},
      {"atanh(-0)", tvr_math_atanh(-0.0), -0.0},
      {"atanh(1.5)", tvr_math_atanh(1.5), kNaN},
      {"tanh(-0)", tvr_math_tanh(-0.0), -0.0},
      {"tanh(-inf)", tvr_math_tanh(-kInf), -1.0},
      {"cbrt(-0)", tvr_math_cbrt(-0.0), -0.0},
      {"cbrt(-inf)", tvr_math_cbrt(-kInf), -kInf},
      {"pow(NaN, 0)", tvr_math_pow(kNaN, 0), 1.0},
      {"pow(NaN, -0)", tvr_math_pow(kNaN, -0.0), 1.0},
      {"pow(1, inf)", tvr_math_pow(1, kInf), kNaN},
      {"pow(-1, -inf)", tvr_math_pow(-1, -kInf), kNaN},
      {"pow(1, NaN)", tvr_math_pow(1, kNaN), kNaN},
      {"pow(2, 10)", tvr_math_pow(2, 10), 1024.0},
      {"pow(-0, -3)", tvr_math_pow(-0.0, -3), -kInf},
      {"min(+0, -0)", tvr_math_min(0.0, -0.0), -0.0},
      {"min(-0, +0)", tvr_math_min(-0.0, 0.0), -0.0},
      {"max(-0, +0)", tvr_math_max(-0.0, 0.0), 0.0},
      {"max(+0, -0)", tvr_math_max(0.0, -0.0), 0.0},
      {"min(1, NaN)", tvr_math_min(1, kNaN), kNaN},
      {"max(NaN, 1)", tvr_math_max(kNaN, 1), kNaN},
      {"round(-0.5)", tvr_math_round(-0.5), -0.0},
      {"round(-0.6)", tvr_math_round(-0.6), -1.0},
      {"round(0.49999999999999994)", tvr_math_round(0.49999999999999994), 0.0},
      {"round(2.5)", tvr_math_round(2.5), 3.0},
      {"imul(0xFFFFFFFF, 5)", tvr_math_imul(4294967295.0, 5), -5.0},
      {"ushr(-1, 0)", tvr_bit_ushr(-1, 0), 4294967295.0},
      {"shr(-8, 33)", tvr_bit_shr(-8, 33), -4.0},
      {"shl(1, 31)", tvr_bit_shl(1, 31), -2147483648.0},
      {"not(-1)", tvr_bit_not(-1), 0.0},
  };
  for (const Case& c : cases) EXPECT_TRUE(same(c.got, c.want)) << c.what << ": " << show(c.got);
}

// Just above 1 a series shortcut sqrt(2t) loses the t/12 term: at t = 1e-9 that
// is a relative error near 1e-10, about a million ulps. Check against the
// series acosh(1 + t) = sqrt(2t) (1 - t/12 + 3t^2/160) computed in long double.
TEST(MathEdges, AcoshIsAccurateJustAboveOne) {
  for (double t : {0x1p-52, 1e-15, 3e-12, 1e-10, 1e-9, 5e-9, 9.99e-9, 1e-8, 2e-8}) {
    const double x = 1.0 + t;
    // Adding t to 1 rounds it, so the t really present in x is recovered. For 1e-15, x is 5 steps
    // of 2^-52 above 1, about 1.11e-15; using the nominal t would put the expected value some 5%
    // off.
    const long double tt = static_cast<long double>(x) - 1.0L;
    const long double want = std::sqrt(2.0L * tt) * (1.0L - tt / 12.0L + 3.0L * tt * tt / 160.0L);
    EXPECT_LE(ulps(tvr_math_acosh(x), static_cast<double>(want)), 1u) << "t=" << t;
  }
}

TEST(MathEdges, RandomStaysInTheUnitInterval) {
  double lo = 1, hi = 0;
  for (int i = 0; i < 10000; ++i) {
    const double r = tvr_math_random();
    ASSERT_GE(r, 0.0);
    ASSERT_LT(r, 1.0);
    lo = std::fmin(lo, r);
    hi = std::fmax(hi, r);
  }
  // For uniform draws the chance that none of 10000 falls below 0.01 is 0.99^10000, about 1e-44,
  // so a failure points to a stuck or narrow source, not bad luck.
  EXPECT_LT(lo, 0.01);
  EXPECT_GT(hi, 0.99);
}

// ---- Number texts ---------------------------------------------------------------

TEST(NumberText, ExponentialUsesTheShortestDigits) {
  // At exact powers of two a precision search with printf/strtod stops one
  // digit late; the shortest round-trip digits do not.
  EXPECT_EQ(take(tvr_num_to_exponential(0x1p-1017)), "7.120236347223045e-307");
  EXPECT_EQ(take(tvr_num_to_exponential(12345)), "1.2345e+4");
  EXPECT_EQ(take(tvr_num_to_exponential(0.1)), "1e-1");
  EXPECT_EQ(take(tvr_num_to_exponential(-1.5)), "-1.5e+0");
  EXPECT_EQ(take(tvr_num_to_exponential(-0.0)), "0e+0");
  EXPECT_EQ(take(tvr_num_to_exponential(5e-324)), "5e-324");
  EXPECT_EQ(take(tvr_num_to_exponential(-kInf)), "-Infinity");
}

TEST(NumberText, FixedZeroWritesTheExactIntegerDigits) {
  // Above 2^53 "%.0f"-style or integer-cast shortcuts go wrong in different
  // ways; the digits must be the exact value of the double.
  EXPECT_EQ(take(tvr_num_to_fixed0(999999999999999900000.0)), "999999999999999868928");
  // 2^64 is one more than the largest uint64_t, so a cast to a 64-bit integer cannot produce these
  // digits.
  EXPECT_EQ(take(tvr_num_to_fixed0(0x1p64)), "18446744073709551616");
  EXPECT_EQ(take(tvr_num_to_fixed0(-0x1p69)), "-590295810358705651712");
  // The sign is decided before rounding: -0.3 is below zero and keeps its minus, while -0 is not
  // below zero and loses it.
  EXPECT_EQ(take(tvr_num_to_fixed0(-0.3)), "-0");
  EXPECT_EQ(take(tvr_num_to_fixed0(-0.0)), "0");
  // From 1e21 up, toFixed falls back to the ordinary number text.
  EXPECT_EQ(take(tvr_num_to_fixed0(1e21)), "1e+21");
  EXPECT_EQ(take(tvr_num_to_fixed0(kNaN)), "NaN");
}

TEST(NumberText, ToFixedDigitsOutOfRangeThrowRangeError) {
  // The infinities and 1e300 do not fit any integer type, so the range has to be checked while the
  // count is still a double.
  for (double d : {101.0, -1.0, kInf, -kInf, 1e300}) {
    EXPECT_EQ(tvr_num_to_fixed(1.5, d), nullptr) << d;
    // Both assertions guard what follows: the cell is read only when an exception is pending, and
    // its value is cast only when it holds an object.
    ASSERT_EQ(tvr_exc_pending(), 1);
    ExceptionCell* cell = tvr_exc_current_cell();
    ASSERT_EQ(cell->kind, TVR_EXC_OBJ);
    const tvr_error* err = static_cast<const tvr_error*>(cell->value);
    EXPECT_EQ(err->cls->class_id, 2u);
    EXPECT_EQ(std::string(err->message->data, err->message->len),
              "toFixed() digits argument must be between 0 and 100");
    // Without clearing, the next round would find this exception still pending and pass the check
    // even if nothing was thrown.
    tvr_exc_clear();
  }
  // Truncation toward zero first: -0.9 is 0 digits and 100.9 is 100.
  EXPECT_EQ(take(tvr_num_to_fixed(2.5, -0.9)), "3");
  // 102 characters are "0." and 100 decimals. In the line before, the tie at 2.5 goes to the
  // larger integer, 3.
  EXPECT_EQ(take(tvr_num_to_fixed(0.5, 100.9)).size(), 102u);
  EXPECT_EQ(tvr_exc_pending(), 0);
}

// The texts never go through the C library's locale-dependent formatting.
TEST(NumberText, DecimalCommaLocaleLeavesTheTextsUnchanged) {
  const char* set = nullptr;
  for (const char* n : {"de_DE.UTF-8", "de_DE.utf8"}) {
    if ((set = std::setlocale(LC_ALL, n)) != nullptr) break;
  }
  if (set == nullptr) GTEST_SKIP() << "no de_DE.UTF-8 locale (localedef -i de_DE -f UTF-8 de_DE.UTF-8)";
  // Confirms that the comma is really in force; otherwise the checks below would prove nothing.
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  EXPECT_EQ(take(tvr_num_to_exponential(-1.25e-7)), "-1.25e-7");
  EXPECT_EQ(take(tvr_num_to_fixed(1234.5678, 2)), "1234.57");
  EXPECT_EQ(take(tvr_intl_num_format_en_us(1234567.891)), "1,234,567.891");
  std::setlocale(LC_ALL, "C");
}

// ---- Atomics.wait ---------------------------------------------------------------

class AtomicsWait : public ::testing::Test {
 protected:
  // Only element 1 is written. The tests rely on element 0 reading as 0 in a new array.
  void SetUp() override {
    a_ = tvr_bytes_new(TVR_BYTES_I32, 4);
    ASSERT_NE(a_, nullptr);
    tvr_bytes_set(a_, 1, -7);
  }
  void TearDown() override { tvr_bytes_release(a_); }
  tvr_bytes* a_ = nullptr;
};

TEST_F(AtomicsWait, ComparesWithToInt32AndSleepsOnlyForAPositiveTimeout) {
  using clock = std::chrono::steady_clock;
  auto t0 = clock::now();
  // -7 differs from 0, so the answer must come at once despite the ten-second timeout.
  EXPECT_EQ(take(tvr_atomics_wait(a_, 1, 0, 10000)), "not-equal");
  // NaN, and infinity in the next call, convert to 0 and so match element 0, which takes the call
  // past the comparison to the timeout.
  EXPECT_EQ(take(tvr_atomics_wait(a_, 0, kNaN, 0)), "timed-out");
  EXPECT_EQ(take(tvr_atomics_wait(a_, 0, kInf, -5)), "timed-out");
  EXPECT_EQ(take(tvr_atomics_wait(a_, 0, 0, kNaN)), "timed-out");
  EXPECT_EQ(take(tvr_atomics_wait(a_, 1, 4294967289.0, 0)), "timed-out");  // ToInt32 gives -7
  EXPECT_LT(clock::now() - t0, std::chrono::milliseconds(500));

  t0 = clock::now();
  // -7.9 truncates to -7 and matches, so this call really sleeps. The half millisecond must count
  // too: the lower bound is 30500 microseconds, with no upper bound because a sleep may overrun.
  EXPECT_EQ(take(tvr_atomics_wait(a_, 1, -7.9, 30.5)), "timed-out");
  EXPECT_GE(clock::now() - t0, std::chrono::microseconds(30500));
}

TEST_F(AtomicsWait, InfiniteTimeoutWaitsUntilInterrupted) {
  // In this style the child re-executes the test binary instead of continuing from a fork of a
  // process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The wait must neither return nor trip over converting infinity; the
  // alarm ends it from outside. A plain signal that interrupts the sleep and
  // returns (SIGUSR1 with a handler) must not end it either.
  EXPECT_EXIT(
      {
        struct sigaction sa {};
        sa.sa_handler = [](int) {};
        sigaction(SIGUSR1, &sa, nullptr);
        signal(SIGALRM, SIG_DFL);
        if (fork() == 0) {
          // The delay gives the parent time to enter the wait. The signal comes at about 0.1 s and
          // the alarm at 1 s, so a wait ended by the signal would reach exit(0) and fail the
          // expectation.
          usleep(100000);
          kill(getppid(), SIGUSR1);
          // _exit skips exit handlers and the stdio buffers inherited from the parent, which would
          // otherwise be written twice.
          _exit(0);
        }
        alarm(1);
        tvr_str* s = tvr_atomics_wait(a_, 0, 0, kInf);
        std::fprintf(stderr, "returned %s\n", s->data);
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGALRM), "");
}

// EXPECT_DEATH matches its pattern against the child's stderr, so the record is sent there and
// flushed before the process dies.
void stderr_sink(void*, const uint8_t* rec, uint64_t len, uint64_t) {
  std::fwrite(rec, 1, len, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

TEST_F(AtomicsWait, BadIndexTraps) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The sink is installed inside the statement, so it affects only the child. Index 4 is the first
  // one past the end of the four elements.
  EXPECT_DEATH(
      {
        tvr_library_set_sink(stderr_sink, nullptr);
        tvr_atomics_wait(a_, 4, 0, 0);
      },
      "typed array index 4 out of bounds \\(length 4\\)");
}

}  // namespace
