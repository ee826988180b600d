/*
 * Exercises the pending-exception cell through its public functions: throw, take, rethrow, typed
 * catch, conversion to text, and the two ways an uncaught exception ends. Reference ownership is
 * checked by counting: a test value keeps one reference of its own, hands another to the cell, and
 * the count is read again after the cell or a caught record should have moved, shared or dropped
 * it. The fixture starts a test on an empty main cell and, at the end, compares the number of live
 * error objects. Fatal paths run as death tests, where a sink prints the trap record to standard
 * error in readable form and a regular expression matches all of it.
 */
#include "tvr_exc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tvr_alloc.h"
#include "tvr_error.h"

namespace {

// A counted stand-in for a script class instance: count, class descriptor.
struct Probe {
  // Starts at 1 for the test's own reference, so a balanced test ends with 1 again and never
  // reaches zero.
  int64_t rc;
  // The typed catches judge an object by its class, so a probe thrown as kind 5 needs a descriptor
  // here.
  ClassDescriptor* cls;
};

// The typed-catch cases find the probe with the range 100..100 and miss it with 0..4, the range
// that holds the error they use.
ClassDescriptor g_probe_class = {100, 100, nullptr};
// Counts probes whose references ran out; with the test's own reference still held, any value but
// 0 means one release too many.
int g_probe_frees = 0;

// Returns its argument because the adapter shape requires it, which also lets a throw call retain
// and pass on the value in one expression.
void* probe_retain(void* p) {
  ++static_cast<Probe*>(p)->rc;
  return p;
}

// Frees no memory, since probes live inside test objects or in static storage. The count therefore
// stays readable after a release, and the null result is one that callers ignore.
void* probe_release(void* p) {
  if (--static_cast<Probe*>(p)->rc == 0) ++g_probe_frees;
  return nullptr;
}

// Renders bytes readably: 0x01 as <SOH>, 0x1F as <US>, newline as \n, other
// control and non-ASCII bytes as \xNN.
std::string render(const uint8_t* p, uint64_t n) {
  // Example: the bytes 01 6D 1F 0A become <SOH>m<US>\n, with the line feed spelled as a backslash
  // and an n, so a rendered record stays on one line and can be matched as plain text.
  std::string out;
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t b = p[i];
    if (b == 0x01) {
      out += "<SOH>";
    } else if (b == 0x1F) {
      out += "<US>";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b < 0x20 || b >= 0x7F) {
      // The longest result is four characters such as \x7f plus the terminating NUL, so eight
      // bytes are enough.
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      out += hex;
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

std::string render(const std::string& s) {
  return render(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Runs in the dying child of a death test, whose standard error the parent searches. The length in
// front and the END mark behind turn that search into a check of the whole record: a missing or
// additional byte breaks the match.
void stderr_sink(void*, const uint8_t* rec, uint64_t len, uint64_t) {
  const std::string out = "record len=" + std::to_string(len) + " [" + render(rec, len) + "]END\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

// The whole rendered record as a regular expression.
std::string record_re(const std::string& rendered, uint64_t len) {
  // The brackets around the record are literal text, so they are escaped here and at the end, just
  // as the loop escapes special characters in the record.
  std::string re = "record len=" + std::to_string(len) + " \\[";
  for (char c : rendered) {
    // strchr would also find the terminating NUL, but rendered text contains none because render
    // spells a zero byte as \x00.
    if (std::strchr(".[]{}()\\*+?^$|", c) != nullptr) re += '\\';
    re += c;
  }
  return re + "\\]END";
}

// Passes the length explicitly, so data with embedded NUL or control bytes arrives whole.
tvr_str* str(const std::string& s) { return tvr_str_new(s.data(), s.size()); }

std::string text(const tvr_str* s) { return std::string(s->data, s->len); }

// Common state for the tests: the trap sink, the entry symbol named in trap records, and a count
// of live error objects taken before the test body and compared after it.
class Exc : public ::testing::Test {
 protected:
  void SetUp() override {
    // In this style the child starts the test program anew and runs the test up to its death
    // statement. SetUp therefore runs there too and installs the sink and the entry symbol.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    tvr_library_set_sink(stderr_sink, nullptr);
    tvr_library_entry_symbol = "tvpr_plimb_process";
    // The main cell has to be current before the clear; otherwise the clear would empty some other
    // cell and leave an old exception in the main one.
    tvr_exc_swap_cell(nullptr);
    tvr_exc_clear();
    g_probe_frees = 0;
    // Read after the clear, so an error object dropped by it does not count as part of this test's
    // balance.
    live_errors_ = tvr_error_live_count();
  }
  void TearDown() override {
    // A test must consume what it throws. The clear that follows keeps a failed test from passing
    // its exception on to the next one, and it must precede the live count, which would otherwise
    // include a pending error.
    EXPECT_EQ(tvr_exc_pending(), 0);
    tvr_exc_clear();
    EXPECT_EQ(tvr_error_live_count(), live_errors_);
    tvr_library_set_sink(nullptr, nullptr);
    tvr_library_entry_symbol = nullptr;
  }
  uint64_t live_errors_ = 0;
};

// One thrown value of each kind, with a way to see its reference count.
enum class Thrown { Num, Bool, Str, Ref, Obj, Error };

// Owns one reference to its value for its whole life. The count stays readable after the cell or a
// record lets go, and whatever exceeds 1 belongs to them.
struct Subject {
  Thrown what;
  Probe probe{1, &g_probe_class};
  tvr_str* s = nullptr;
  tvr_error* err = nullptr;

  explicit Subject(Thrown w) : what(w) {
    if (w == Thrown::Str) s = str("boom");
    if (w == Thrown::Error) err = tvr_error_new(TVR_ERR_TYPE, nullptr);
  }
  // At most one of the two pointers is set, so at least one of these calls gets null. The probe is
  // a member and is not released here.
  ~Subject() {
    tvr_str_release(s);
    tvr_error_release(err);
  }
  // Throws, giving the cell a reference of its own; the subject keeps one.
  void raise() {
    switch (what) {
      case Thrown::Num: tvr_throw_f64(1.5); break;
      // Throws 7 rather than 1 so that the tests can see the cell reduce a nonzero value to 1.
      case Thrown::Bool: tvr_throw_bool(7); break;
      // A throw takes over the reference it is given, so a retained one is passed; without the
      // retain the cell would consume the subject's own.
      case Thrown::Str: tvr_throw_str(tvr_str_retain(s)); break;
      case Thrown::Ref: tvr_throw_ref(probe_retain(&probe), probe_retain, probe_release, nullptr); break;
      case Thrown::Obj: tvr_throw_obj(probe_retain(&probe), probe_retain, probe_release, nullptr); break;
      case Thrown::Error:
        tvr_throw_obj(tvr_error_retain(err), tvr_error_retain_v, tvr_error_release_v, tvr_error_trace_arg());
        break;
    }
  }
  tvr_exc_kind kind() const {
    switch (what) {
      case Thrown::Num: return TVR_EXC_NUM;
      case Thrown::Bool: return TVR_EXC_BOOL;
      case Thrown::Str: return TVR_EXC_STR;
      case Thrown::Ref: return TVR_EXC_REF;
      // Covers both Obj and Error, since an error object is thrown through the same function as a
      // class instance and has the same kind.
      default: return TVR_EXC_OBJ;
    }
  }
  // References held besides the subject's own (0 for numbers and booleans).
  int64_t extra_refs() const {
    // Example: a string has count 1 after construction and 2 once raised, so the result goes from
    // 0 to 1.
    if (s != nullptr) return s->rc - 1;
    if (err != nullptr) return err->rc - 1;
    if (what == Thrown::Ref || what == Thrown::Obj) return probe.rc - 1;
    return 0;
  }
};

constexpr Thrown kAllKinds[] = {Thrown::Num, Thrown::Bool, Thrown::Str, Thrown::Ref, Thrown::Obj, Thrown::Error};

TEST_F(Exc, ThrowStoresEachKindAndANewThrowReleasesTheOld) {
  // Runs all 36 ordered pairs of the six values, including a kind replaced by itself, because
  // replacing has to release the old value with the old value's own adapter.
  for (Thrown first : kAllKinds) {
    for (Thrown second : kAllKinds) {
      SCOPED_TRACE(testing::Message() << static_cast<int>(first) << " then " << static_cast<int>(second));
      Subject a(first), b(second);
      a.raise();
      ASSERT_EQ(tvr_exc_pending(), 1);
      EXPECT_EQ(tvr_exc_current_cell()->kind, a.kind());
      // Kinds from TVR_EXC_STR up to TVR_EXC_OBJ carry a counted reference; numbers and booleans
      // lie below and stay at 0.
      EXPECT_EQ(a.extra_refs(), a.kind() >= TVR_EXC_STR ? 1 : 0);
      b.raise();
      EXPECT_EQ(tvr_exc_current_cell()->kind, b.kind());
      EXPECT_EQ(a.extra_refs(), 0) << "the replaced exception was not released";
      EXPECT_EQ(b.extra_refs(), b.kind() >= TVR_EXC_STR ? 1 : 0);
      tvr_exc_reset();
      EXPECT_EQ(tvr_exc_pending(), 0);
      EXPECT_EQ(b.extra_refs(), 0);
      // A cleared cell must also lose its value and function pointers, so that a later throw finds
      // nothing stale to release.
      const ExceptionCell* c = tvr_exc_current_cell();
      EXPECT_EQ(c->value, nullptr);
      EXPECT_EQ(c->retain, nullptr);
      EXPECT_EQ(c->release, nullptr);
      EXPECT_EQ(c->trace, nullptr);
    }
  }
  // The pointer stays good across the throws below, since they fill the current cell in place and
  // no other cell is made current.
  const ExceptionCell* c = tvr_exc_current_cell();
  tvr_throw_bool(7);
  EXPECT_EQ(c->boolean, 1);
  tvr_throw_f64(-0.25);
  EXPECT_EQ(c->number, -0.25);
  tvr_exc_clear();
}

TEST_F(Exc, TakeMovesTheReferenceAndRethrowShares) {
  for (Thrown what : kAllKinds) {
    SCOPED_TRACE(static_cast<int>(what));
    Subject sub(what);
    sub.raise();
    CaughtException* rec = tvr_exc_take();
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->rc, 1);
    EXPECT_EQ(rec->exc.kind, sub.kind());
    EXPECT_EQ(tvr_exc_pending(), 0);
    EXPECT_EQ(tvr_exc_current_cell()->value, nullptr);
    // One reference for counted kinds, zero for numbers and booleans, so the same multiples of it
    // serve as expectations for all six values.
    const int64_t held = sub.kind() >= TVR_EXC_STR ? 1 : 0;
    EXPECT_EQ(sub.extra_refs(), held) << "take must move the cell's reference, not copy it";

    tvr_rethrow(rec);
    EXPECT_EQ(tvr_exc_current_cell()->kind, sub.kind());
    // Now the record and the cell hold one each: a raised string stands at count 3, of which 2 are
    // extra.
    EXPECT_EQ(sub.extra_refs(), 2 * held);
    // Rethrowing the value that is already pending must keep it alive.
    tvr_rethrow(rec);
    EXPECT_EQ(sub.extra_refs(), 2 * held);
    if (what == Thrown::Num) {
      EXPECT_EQ(tvr_exc_current_cell()->number, 1.5);
    }
    if (what == Thrown::Bool) {
      EXPECT_EQ(tvr_exc_current_cell()->boolean, 1);
    }

    // The record's count is separate from the value's: going from 1 to 2 and back leaves the
    // thrown value's count alone, and the release to zero gives up the value.
    EXPECT_EQ(tvr_caught_retain(rec), rec);
    EXPECT_EQ(rec->rc, 2);
    tvr_caught_release(rec);
    EXPECT_EQ(sub.extra_refs(), 2 * held);
    tvr_caught_release(rec);
    EXPECT_EQ(sub.extra_refs(), held) << "the record's reference was not released";
    tvr_exc_clear();
    EXPECT_EQ(sub.extra_refs(), 0);
  }
  EXPECT_EQ(g_probe_frees, 0);
  tvr_caught_retain(nullptr);
  tvr_caught_release(nullptr);
  tvr_rethrow(nullptr);
  EXPECT_EQ(tvr_exc_pending(), 0);
}

TEST_F(Exc, TakeWithNothingOrAValuelessExceptionPending) {
  CaughtException* none = tvr_exc_take();
  EXPECT_EQ(none->exc.kind, TVR_EXC_NONE);
  tvr_throw_f64(3);
  tvr_rethrow(none);  // kind 0 changes nothing
  EXPECT_EQ(tvr_exc_current_cell()->kind, TVR_EXC_NUM);
  tvr_exc_clear();
  tvr_rethrow(none);
  EXPECT_EQ(tvr_exc_pending(), 0);
  tvr_caught_release(none);

  // The cell is marked by hand because none of the throw functions produces this kind. It was
  // empty before, so its value pointer is still null.
  tvr_exc_current_cell()->kind = TVR_EXC_VOID;
  CaughtException* v = tvr_exc_take();
  EXPECT_EQ(v->exc.kind, TVR_EXC_VOID);
  EXPECT_EQ(tvr_exc_pending(), 0);
  // Puts a counted value in the way, so rethrowing the valueless record has to replace it and
  // reset the value pointer as well as the kind.
  tvr_throw_str(str("replaced"));
  tvr_rethrow(v);
  EXPECT_EQ(tvr_exc_current_cell()->kind, TVR_EXC_VOID);
  EXPECT_EQ(tvr_exc_current_cell()->value, nullptr);
  tvr_str* t = tvr_caught_to_string(v);
  EXPECT_EQ(text(t), "");
  tvr_str_release(t);
  tvr_caught_release(v);
  tvr_exc_clear();
}

TEST_F(Exc, SwappedCellKeepsItsOwnPendingException) {
  tvr_throw_f64(1);
  ExceptionCell mine = {};
  ExceptionCell* old = tvr_exc_swap_cell(&mine);
  EXPECT_EQ(old, &tvr_main_exc);
  EXPECT_EQ(tvr_exc_current_cell(), &mine);
  EXPECT_EQ(tvr_exc_pending(), 0);
  tvr_throw_str(str("inner"));
  EXPECT_EQ(mine.kind, TVR_EXC_STR);
  EXPECT_EQ(tvr_main_exc.kind, TVR_EXC_NUM);
  // Empties the local cell while it is still current; after the swap back, a clear would reach the
  // main cell instead and the string would leak.
  tvr_exc_clear();
  // The local cell ends with this function, so the main cell must be current again before it
  // returns. The number thrown at the start is still pending there.
  EXPECT_EQ(tvr_exc_swap_cell(nullptr), &mine);
  EXPECT_EQ(tvr_exc_current_cell(), &tvr_main_exc);
  EXPECT_EQ(tvr_exc_pending(), 1);
  tvr_exc_clear();
}

// A release function that throws while the cell is dropping its value: the
// cell must never hold the dying value, and nothing may leak.
void* throwing_release(void* p) {
  probe_release(p);
  tvr_throw_str(tvr_str_new("from release", 12));
  return nullptr;
}

TEST_F(Exc, ReleaseThatThrowsDuringReplacementLeavesOnlyTheNewValue) {
  Probe p{1, &g_probe_class};
  // The probe's count is 2 here. Replacing the object runs throwing_release once, which brings it
  // to 1 and throws a string into the cell halfway through the replacement.
  tvr_throw_obj(probe_retain(&p), probe_retain, throwing_release, nullptr);
  tvr_throw_f64(2);
  // Were the dying value still in the cell during its release, the nested throw would release it
  // again and the count would not stop at 1.
  EXPECT_EQ(p.rc, 1);
  EXPECT_EQ(tvr_exc_current_cell()->kind, TVR_EXC_NUM);
  EXPECT_EQ(tvr_exc_current_cell()->value, nullptr);
  tvr_exc_clear();
}

TEST_F(Exc, TypedCatchChecksTheClassRange) {
  tvr_throw_error_msg(TVR_ERR_RANGE, "r", 1);
  CaughtException* range = tvr_exc_take();
  Probe p{1, &g_probe_class};
  tvr_throw_obj(probe_retain(&p), probe_retain, probe_release, nullptr);
  CaughtException* probe = tvr_exc_take();
  tvr_throw_ref(probe_retain(&p), probe_retain, probe_release, nullptr);
  CaughtException* ref = tvr_exc_take();
  tvr_throw_f64(4);
  CaughtException* num = tvr_exc_take();

  struct Case {
    CaughtException* rec;
    uint64_t first, last;
    int32_t expect;
  };
  // Both ends of a range are inclusive: the range error matches 2..2 but neither 1..1 nor 3..4.
  // The reference and the number fail even over the full range, because the kind is tested as well
  // as the class id.
  const Case cases[] = {
      {range, 0, 4, 1},   {range, 2, 2, 1},   {range, 1, 1, 0},     {range, 3, 4, 0},
      {probe, 100, 100, 1}, {probe, 0, 4, 0}, {probe, 101, 200, 0}, {ref, 0, UINT64_MAX, 0},
      {num, 0, UINT64_MAX, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tvr_caught_instanceof(c.rec, c.first, c.last), c.expect) << c.first << ".." << c.last;
  }

  auto* got = static_cast<tvr_error*>(tvr_caught_check_obj(range, 2, 2, "RangeError"));
  ASSERT_EQ(got, range->exc.value);
  // One reference belongs to the record and one to the caller, who has to release it as the next
  // line does.
  EXPECT_EQ(got->rc, 2);
  tvr_error_release(got);
  EXPECT_EQ(tvr_exc_pending(), 0);

  EXPECT_EQ(tvr_caught_check_obj(num, 100, 100, "Foo"), nullptr);
  // Stops the test on a mismatch, since the lines below cast the pending value to an error object.
  ASSERT_EQ(tvr_exc_current_cell()->kind, TVR_EXC_OBJ);
  auto* err = static_cast<tvr_error*>(tvr_exc_current_cell()->value);
  EXPECT_EQ(err->cls, &tvr_error_vts[TVR_ERR_TYPE]);
  EXPECT_EQ(text(err->message), "caught value is not an instance of Foo (checked cast)");

  // The message is formatted into 160 bytes at most.
  const std::string long_name(300, 'K');
  EXPECT_EQ(tvr_caught_check_obj(probe, 0, 4, long_name.c_str()), nullptr);
  // Fetched again because the second failed cast replaced the first TypeError, and the old pointer
  // no longer refers to an object the cell keeps alive.
  err = static_cast<tvr_error*>(tvr_exc_current_cell()->value);
  // The fixed text takes 35 bytes and the final NUL one of the 160, which leaves 159 - 35 = 124
  // characters of the name.
  EXPECT_EQ(text(err->message), "caught value is not an instance of " + std::string(159 - 35, 'K'));
  tvr_exc_clear();

  for (CaughtException* r : {range, probe, ref, num}) tvr_caught_release(r);
  // The count rose to 3 with one reference in each of the two records that hold the probe;
  // releasing them brings it back.
  EXPECT_EQ(p.rc, 1);
}

TEST_F(Exc, CaughtValuesDescribeThemselves) {
  Probe p{1, &g_probe_class};
  struct Case {
    void (*raise)(Probe*);
    const char* text;
  };
  // The texts differ from those in the trap below: here an object reads "[object Object]" and an
  // empty record gives an empty string, while the trap says "[object]" and "(no exception)".
  const Case cases[] = {
      {[](Probe*) { tvr_throw_f64(1.5); }, "1.5"},
      {[](Probe*) { tvr_throw_f64(1e21); }, "1e+21"},
      {[](Probe*) { tvr_throw_bool(1); }, "true"},
      {[](Probe*) { tvr_throw_bool(0); }, "false"},
      {[](Probe*) { tvr_throw_str(tvr_str_new("as is", 5)); }, "as is"},
      {[](Probe*) { tvr_throw_error_msg(TVR_ERR_TYPE, "x", 1); }, "TypeError: x"},
      {[](Probe*) { tvr_throw_error_msg_code(TVR_ERR_RANGE, "x", 1, "ERR_OUT_OF_RANGE"); },
       "RangeError [ERR_OUT_OF_RANGE]: x"},
      {[](Probe* q) { tvr_throw_obj(probe_retain(q), probe_retain, probe_release, nullptr); }, "[object Object]"},
      {[](Probe* q) { tvr_throw_ref(probe_retain(q), probe_retain, probe_release, nullptr); }, "[object Object]"},
      {[](Probe*) {}, ""},
  };
  for (const Case& c : cases) {
    c.raise(&p);
    CaughtException* rec = tvr_exc_take();
    tvr_str* t = tvr_caught_to_string(rec);
    EXPECT_EQ(text(t), c.text);
    if (rec->exc.kind == TVR_EXC_STR) {
      // The same string comes back with one more reference, not a copy, so releasing the text and
      // then the record is balanced.
      EXPECT_EQ(t, rec->exc.value) << "a caught string is its own text";
    }
    tvr_str_release(t);
    tvr_caught_release(rec);
  }
  EXPECT_EQ(p.rc, 1);
}

TEST_F(Exc, NothingPendingAtTheEndOfAnEntryPointReturns) {
  tvr_library_check_exc();
  EXPECT_EQ(tvr_exc_pending(), 0);
}

// Each case raises in the child; the trap record is checked whole.
struct UncaughtCase {
  const char* label;
  void (*raise)();
  std::string message;  // what follows "Uncaught " in the record, before "\n"
  bool line_feed = true;
};

TEST_F(Exc, UncaughtExceptionBecomesTrapTV4013) {
  // Static, so that the lambdas can name it without a capture and still convert to plain function
  // pointers.
  static Probe p{1, &g_probe_class};
  // The 2000-byte row is cut so that "Uncaught ", 1013 characters and the line feed make 9 + 1013
  // + 1 = 1023 bytes, or 1024 with the terminating NUL.
  const UncaughtCase cases[] = {
      {"string", [] { tvr_throw_str(tvr_str_new("boom", 4)); }, "boom"},
      {"number", [] { tvr_throw_f64(1.5); }, "1.5"},
      {"negative zero", [] { tvr_throw_f64(-0.0); }, "0"},
      {"NaN", [] { tvr_throw_f64(std::nan("")); }, "NaN"},
      {"true", [] { tvr_throw_bool(1); }, "true"},
      {"false", [] { tvr_throw_bool(0); }, "false"},
      {"TypeError", [] { tvr_throw_error_msg(TVR_ERR_TYPE, "x", 1); }, "TypeError: x"},
      {"coded", [] { tvr_throw_error_msg_code(TVR_ERR_RANGE, "bad", 3, "ERR_OUT_OF_RANGE"); },
       "RangeError [ERR_OUT_OF_RANGE]: bad"},
      {"object", [] { tvr_throw_obj(probe_retain(&p), probe_retain, probe_release, nullptr); }, "[object]"},
      {"reference", [] { tvr_throw_ref(probe_retain(&p), probe_retain, probe_release, nullptr); }, "[object]"},
      {"valueless", [] { tvr_exc_current_cell()->kind = TVR_EXC_VOID; }, "(no exception)"},
      // Marker and separator bytes in ordinary text become spaces.
      {"control bytes", [] { tvr_throw_str(tvr_str_new("a\x01z\x1fq", 5)); }, "a z q"},
      // The message goes to the trap as a C string: an embedded NUL ends it,
      // line feed and all.
      {"embedded NUL", [] { tvr_throw_str(tvr_str_new("a\0b", 3)); }, "a", false},
      {"2000 bytes", [] { tvr_throw_str(str(std::string(2000, 'w'))); }, std::string(1013, 'w')},
  };
  for (const UncaughtCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string lf = c.line_feed ? "\n" : "";
    const std::string rendered =
        render("\x01Uncaught " + c.message + lf + "\x1fTV4013\x1ftvpr_plimb_process");
    // In order: marker, "Uncaught ", message, line feed, separator, code, separator, entry symbol.
    // For "boom" that is 1 + 9 + 4 + 1 + 1 + 6 + 1 + 18 = 41.
    const uint64_t len = 1 + 9 + c.message.size() + lf.size() + 1 + 6 + 1 + 18;
    // The inner parentheses keep the comma expression a single macro argument. The throw happens
    // in the child, so this process has nothing pending afterwards.
    EXPECT_DEATH((c.raise(), tvr_library_check_exc()), record_re(rendered, len));
  }
}

TEST_F(Exc, ReadyMadeTrapRecordIsForwardedByteForByte) {
  struct Case {
    const char* label;
    std::string record;
    bool as_error_message;
  };
  const std::string pad(1100, 'p');
  // The first row names a different entry symbol from the fixture's, which shows that the record's
  // own fields survive. Literals are split before "entry" and "extra" because a hex escape would
  // swallow the e as another digit.
  const Case cases[] = {
      {"string", "\x01tolvc: RangeError: index\n\x1fTV4014\x1ftvpr_plimb_create", false},
      {"error message", "\x01tolvc: out of memory\n\x1fTV4017\x1f", true},
      {"with extra field", "\x01m\x1fTV4019\x1f" "entry\x1f" "extra", false},
      {"cut to 1024 bytes", "\x01m\x1fTV4013\x1f" + pad, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Only the last row is shortened: its header takes 10 bytes, so 1014 of the 1100 padding bytes
    // remain.
    const std::string sent = c.record.substr(0, 1024);
    EXPECT_DEATH(
        {
          if (c.as_error_message) {
            tvr_throw_error(TVR_ERR_ERROR, str(c.record));
          } else {
            tvr_throw_str(str(c.record));
          }
          tvr_library_check_exc();
        },
        record_re(render(sent), sent.size()));
  }
}

// Script data that merely starts with 0x01 must not pass for a trap record:
// it is reported as an ordinary uncaught exception, scrubbed.
TEST_F(Exc, ForgedTrapRecordIsReportedAsText) {
  struct Case {
    const char* label;
    std::string data;
    bool as_error_message;
    std::string shown;  // after "Uncaught "
  };
  // Rows depart from the accepted form in different ways: fewer than two separators, a code that
  // is not a known one, a second marker, or more than one field after the entry. In the row with
  // separators past byte 1024, they lie outside the part that counts.
  const Case cases[] = {
      {"bare marker", "\x01", false, " "},
      {"no separators", "\x01hello", false, " hello"},
      {"one separator", "\x01m\x1fTV4013", false, " m TV4013"},
      {"unknown code", "\x01m\x1fTV9999\x1f" "e", false, " m TV9999 e"},
      {"code too long", "\x01m\x1fTV40133\x1f" "e", false, " m TV40133 e"},
      {"empty code", "\x01m\x1f\x1f" "e", false, " m  e"},
      {"marker in the message", "\x01m\x01n\x1fTV4013\x1f" "e", false, " m n TV4013 e"},
      {"two extra fields", "\x01m\x1fTV4013\x1f" "e\x1fx\x1fy", false, " m TV4013 e x y"},
      {"marker after the code", "\x01m\x1fTV4013\x1f" "e\x01", false, " m TV4013 e "},
      {"separators cut off at 1024", "\x01" + std::string(1100, 'q') + "\x1fTV4013\x1f", false,
       " " + std::string(1012, 'q')},
      {"error message", "\x01" "forged\x1fTV4014", true, "Error:  forged TV4014"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string rendered = render("\x01Uncaught " + c.shown + "\n\x1fTV4013\x1ftvpr_plimb_process");
    // The marker and separators inside the data are replaced by spaces one for one, so the length
    // follows from the shown text: the bare marker gives 1 + 9 + 1 + 1 + 1 + 6 + 1 + 18 = 38.
    const uint64_t len = 1 + 9 + c.shown.size() + 1 + 1 + 6 + 1 + 18;
    EXPECT_DEATH(
        {
          if (c.as_error_message) {
            tvr_throw_error(TVR_ERR_ERROR, str(c.data));
          } else {
            tvr_throw_str(str(c.data));
          }
          tvr_library_check_exc();
        },
        record_re(rendered, len));
  }
}

TEST_F(Exc, TopLevelPrintsTheUncaughtValueAndSetsExitHint) {
  struct Case {
    void (*raise)();
    const char* line;
  };
  const Case cases[] = {
      {[] { tvr_throw_error_msg(TVR_ERR_TYPE, "x", 1); }, "Uncaught TypeError: x\n"},
      {[] { tvr_throw_f64(0.1); }, "Uncaught 0.1\n"},
      {[] { tvr_throw_str(tvr_str_new("s", 1)); }, "Uncaught s\n"},
      {[] { tvr_throw_bool(0); }, "Uncaught false\n"},
      {[] {}, "Uncaught \\(no exception\\)\n"},
  };
  for (const Case& c : cases) {
    // Exit code 1 can come only from the hint that printing sets; 99 reports that the cell was not
    // cleared. The anchors reject other output before or after the line.
    EXPECT_EXIT(
        {
          c.raise();
          tvr_exc_print_uncaught();
          std::exit(tvr_exc_pending() == 0 ? tvr_exit_code_hint_get() : 99);
        },
        testing::ExitedWithCode(1), std::string("^") + c.line + "$");
  }
  // The hints set above belonged to the child processes, so this one still has its load value.
  EXPECT_EQ(tvr_exit_code_hint_get(), 0);
  tvr_exit_code_note(3);
  EXPECT_EQ(tvr_exit_code_hint_get(), 3);
  tvr_exit_code_note(0);
  tvr_note_abandoned_fibers();
}

TEST_F(Exc, TakeTrapsWhenMemoryIsGone) {
  // The gate goes in after the throw, so the refused request is the one for the caught record. It
  // is set in the child and does not affect later tests. The length is 1 + 20 + 1 + 1 + 6 + 1 + 18
  // = 48.
  EXPECT_DEATH(
      {
        tvr_throw_f64(1);
        tvr_mem_set_gate([](size_t) { return 0; });
        tvr_exc_take();
      },
      record_re(render("\x01tolvc: out of memory\n\x1fTV4017\x1ftvpr_plimb_process"), 48));
}

}  // namespace
