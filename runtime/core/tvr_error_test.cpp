/*
 * Exercises error objects from creation through throwing, catching, conversion to text and
 * release. Throwing tests fill the pending-exception cell, and take_error then moves the value out
 * and gives the test a reference it must release. The fixture compares the count of live errors
 * before and after a test, so a lost reference shows up in the test that lost it. Expected texts
 * come from the included case tables and from tables inside the tests. Tests that trap or switch
 * traced mode do so in a child process, which leaves the parent's state as it was.
 */
#include "tvr_error.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tvr_alloc.h"
#include "tvr_cell.h"
#include "tvr_exc.h"

namespace {

struct ToStringCase {
  const char* name;
  const char* message;
  const char* text;
};
// The name merely selects a kind through kind_named; the thrown object's own name then follows
// from that kind.
struct CodedCase {
  const char* name;
  const char* code;
  const char* message;
  const char* text;
};
struct NamedCase {
  const char* name;
  const char* message;
  const char* text;
};
// The code is a double because tvr_domex stores it as one; 0 stands for a name without a legacy
// code.
struct DomexCase {
  const char* name;
  double code;
  const char* text;
};

#include "tvr_error_cases.inc"

// The result carries one reference, which the test either releases or hands to a field or function
// that takes it over.
tvr_str* str(const char* s) { return tvr_str_new(s, std::strlen(s)); }
// Borrows the string. Null gets a visible text of its own, so an absent field can't pass for an
// empty one.
std::string text(const tvr_str* s) { return s != nullptr ? std::string(s->data, s->len) : "<null>"; }

// Conversion returns a reference the caller owns, even when the result is the error's own name or
// message, so it is released after the bytes are copied.
std::string text_of(const tvr_error* e) {
  tvr_str* t = tvr_error_to_string(e);
  std::string out = text(t);
  tvr_str_release(t);
  return out;
}

tvr_error_kind kind_named(const std::string& name) {
  if (name == "TypeError") return TVR_ERR_TYPE;
  if (name == "RangeError") return TVR_ERR_RANGE;
  if (name == "SyntaxError") return TVR_ERR_SYNTAX;
  return TVR_ERR_ERROR;
}

// Takes the pending exception, which must be an error object, and hands back
// the error with a reference of the caller's own.
tvr_error* take_error() {
  EXPECT_EQ(tvr_exc_current_cell()->kind, TVR_EXC_OBJ);
  CaughtException* rec = tvr_exc_take();
  auto* e = static_cast<tvr_error*>(rec->exc.value);
  // The record holds the one reference that came out of the cell. Retaining first takes a fresh
  // error from 1 to 2 and releasing the record brings it back to 1; in the other order the error
  // would be freed before it is returned.
  tvr_error_retain(e);
  tvr_caught_release(rec);
  return e;
}

// Prints a trap record in readable form so that the death tests can match it on stderr. Marker and
// separator bytes become <SOH> and <US>, and a newline becomes a backslash and an n, which keeps
// the record on one line.
void stderr_sink(void*, const uint8_t* rec, uint64_t len, uint64_t) {
  std::string out = "record [";
  for (uint64_t i = 0; i < len; ++i) {
    const uint8_t b = rec[i];
    out += b == 0x01 ? std::string("<SOH>") : b == 0x1F ? std::string("<US>") : b == '\n' ? "\\n" : std::string(1, static_cast<char>(b));
  }
  out += "]END\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

class Errors : public ::testing::Test {
 protected:
  void SetUp() override {
    // This style starts the child by running the test binary again, so process-wide state such as
    // the traced flag begins fresh there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    tvr_library_set_sink(stderr_sink, nullptr);
    // Must come before the count is read: an error left in the cell would otherwise be counted in
    // live_, and freeing it during the test would upset the comparison.
    tvr_exc_clear();
    live_ = tvr_error_live_count();
  }
  void TearDown() override {
    EXPECT_EQ(tvr_exc_pending(), 0);
    // Empties the cell before the count is compared, so an error left pending is reported by the
    // check above and not a second time as a leak.
    tvr_exc_clear();
    EXPECT_EQ(tvr_error_live_count(), live_) << "error objects leaked";
    tvr_library_set_sink(nullptr, nullptr);
  }
  uint64_t live_ = 0;
};

TEST_F(Errors, TextFollowsToStringForEveryNameAndMessage) {
  for (const ToStringCase& c : kToStringCases) {
    tvr_str* message = str(c.message);
    tvr_error* e = tvr_error_new(TVR_ERR_ERROR, message);
    EXPECT_EQ(message->rc, 2) << "the error holds its own reference to the message";
    tvr_str_release(message);
    // The field owns its reference, so the default name is released before the reference from str
    // moves in.
    tvr_str_release(e->name);
    e->name = str(c.name);
    EXPECT_EQ(text_of(e), c.text) << "name '" << c.name << "' message '" << c.message << "'";
    tvr_error_release(e);
  }
}

TEST_F(Errors, TextIsTheNameOrMessageItselfWhenTheOtherIsEmpty) {
  tvr_error* e = tvr_error_new(TVR_ERR_RANGE, nullptr);
  EXPECT_EQ(text(e->message), "");
  tvr_str* t = tvr_error_to_string(e);
  // Compares pointers: with an empty message the result is the name string itself with one more
  // reference, not a copy. The release below gives back that extra reference and leaves the
  // field's own.
  EXPECT_EQ(t, e->name);
  tvr_str_release(t);

  tvr_str_release(e->name);
  e->name = str("");
  tvr_str_release(e->message);
  e->message = str("only");
  t = tvr_error_to_string(e);
  EXPECT_EQ(t, e->message);
  tvr_str_release(t);

  // Absent fields, as a bare DOMException shell has them.
  tvr_domex* bare = tvr_domex_alloc();
  EXPECT_EQ(text_of(&bare->base), "");
  bare->base.message = str("m");
  EXPECT_EQ(text_of(&bare->base), "m");
  bare->base.name = str("N");
  tvr_error_set_code(&bare->base, "ERR_X");
  tvr_str_release(bare->base.message);
  // Cleared after the release so that destroying the object does not release the same string
  // again.
  bare->base.message = nullptr;
  // A shown code keeps the colon and space even without a message; with no code the same object
  // would read just "N".
  EXPECT_EQ(text_of(&bare->base), "N [ERR_X]: ");
  tvr_error_release(&bare->base);
  tvr_error_release(e);
}

TEST_F(Errors, CodedErrorsReadAsNodeWritesThem) {
  for (const CodedCase& c : kCodedCases) {
    tvr_throw_error_msg_code(kind_named(c.name), c.message, std::strlen(c.message), c.code);
    tvr_error* e = take_error();
    EXPECT_EQ(text_of(e), c.text);
    tvr_str* code = tvr_error_code(e);
    EXPECT_EQ(text(code), c.code);
    tvr_str_release(code);
    tvr_error_release(e);
  }
}

TEST_F(Errors, OnlyACodeBeginningErrUnderscoreIsShown) {
  struct Case {
    const char* code;  // null: none
    const char* message;
    const char* text;
  };
  // The prefix test is exact and case-sensitive: "ERR_" alone qualifies, while "ERR" lacks the
  // underscore and "err_lower" has the wrong case. The second row shows that a code keeps the
  // trailing ": " when the message is empty, unlike the row with an empty code.
  const Case cases[] = {
      {"ERR_OUT_OF_RANGE", "x", "RangeError [ERR_OUT_OF_RANGE]: x"},
      {"ERR_OUT_OF_RANGE", "", "RangeError [ERR_OUT_OF_RANGE]: "},
      {"ERR_", "x", "RangeError [ERR_]: x"},
      {"ERR", "x", "RangeError: x"},
      {"err_lower", "x", "RangeError: x"},
      {"EPIPE", "x", "RangeError: x"},
      {"", "", "RangeError"},
      {nullptr, "x", "RangeError: x"},
  };
  for (const Case& c : cases) {
    tvr_error* e = tvr_error_new(TVR_ERR_RANGE, nullptr);
    tvr_str_release(e->message);
    e->message = str(c.message);
    // Set first so that the next call has something to replace. If a null or empty code left the
    // old one in place, the text would show ERR_REPLACED_BELOW.
    tvr_error_set_code(e, "ERR_REPLACED_BELOW");
    tvr_error_set_code(e, c.code);
    EXPECT_EQ(text_of(e), c.text) << (c.code != nullptr ? c.code : "(none)");
    tvr_error_release(e);
  }
}

TEST_F(Errors, NodeCodedThrowBorrowsItsStrings) {
  tvr_str* code = str("ERR_INVALID_ARG_TYPE");
  tvr_str* message = str("bad");
  // The kind arrives as a double; 1 selects TVR_ERR_TYPE.
  tvr_throw_node_coded(code, message, 1);
  // One reference is the test's and one the error's. Both counts return to 1 once the error is
  // released, which shows that it let go of what it had retained.
  EXPECT_EQ(code->rc, 2);
  EXPECT_EQ(message->rc, 2);
  tvr_error* e = take_error();
  EXPECT_EQ(e->cls, &tvr_error_vts[TVR_ERR_TYPE]);
  EXPECT_EQ(e->code, code);
  EXPECT_EQ(text_of(e), "TypeError [ERR_INVALID_ARG_TYPE]: bad");
  tvr_error_release(e);
  EXPECT_EQ(code->rc, 1);
  EXPECT_EQ(message->rc, 1);

  tvr_str* empty = str("");
  tvr_throw_node_coded(empty, message, 0);
  e = take_error();
  EXPECT_EQ(e->code, nullptr);
  EXPECT_EQ(text_of(e), "Error: bad");
  tvr_error_release(e);
  for (tvr_str* s : {code, message, empty}) tvr_str_release(s);
}

TEST_F(Errors, NamedErrorsPickTheirClassAndKeepTheirName) {
  struct Case {
    const char* name;
    tvr_error_kind cls;
  };
  const Case cases[] = {{"TypeError", TVR_ERR_TYPE},     {"RangeError", TVR_ERR_RANGE},
                        {"SyntaxError", TVR_ERR_SYNTAX}, {"ReferenceError", TVR_ERR_ERROR},
                        {"URIError", TVR_ERR_ERROR},     {"EvalError", TVR_ERR_ERROR},
                        {"typeerror", TVR_ERR_ERROR},    {"", TVR_ERR_ERROR}};
  for (const Case& c : cases) {
    tvr_str* name = str(c.name);
    // Both strings are handed over, so neither is released here; the name pointer is compared
    // below while the error still holds it.
    tvr_throw_error_named(name, str("m"));
    tvr_error* e = take_error();
    // The lookup is by exact name. "ReferenceError" and "typeerror" both land on the Error class,
    // yet the object still shows the name it was given.
    EXPECT_EQ(e->cls, &tvr_error_vts[c.cls]) << c.name;
    EXPECT_EQ(e->name, name) << "the given name is kept, not copied";
    EXPECT_EQ(tvr_error_is(e), 1);
    tvr_error_release(e);
  }

  // The engine's own texts for these two.
  for (const NamedCase& c : kNamedCases) {
    // This row goes through the undefined-global helper, which builds the message itself, so "foo"
    // has to give the table's message. The count of 1 afterwards shows that the name was borrowed
    // and not kept.
    if (std::string(c.name) == "ReferenceError") {
      tvr_str* foo = str("foo");
      tvr_undef_global_read(foo);
      EXPECT_EQ(foo->rc, 1);
      tvr_str_release(foo);
    } else {
      tvr_throw_error_named(str(c.name), str(c.message));
    }
    tvr_error* e = take_error();
    EXPECT_EQ(e->cls, &tvr_error_vts[TVR_ERR_ERROR]);
    EXPECT_EQ(text(e->message), c.message);
    EXPECT_EQ(text_of(e), c.text);
    tvr_error_release(e);
  }
}

TEST_F(Errors, DomExceptionNamesAndLegacyCodes) {
  for (const DomexCase& c : kDomexCases) {
    tvr_throw_domex(c.name, "m");
    tvr_error* e = take_error();
    // The cast works because the error fields are the first member of tvr_domex.
    auto* ex = reinterpret_cast<tvr_domex*>(e);
    EXPECT_EQ(e->cls, &tvr_error_vts[TVR_ERR_DOMEX]);
    EXPECT_EQ(tvr_error_is(e), 1);
    EXPECT_EQ(tvr_domex_code(ex), c.code) << c.name;
    EXPECT_EQ(tvr_domex_has_cause(ex), 0);
    EXPECT_EQ(text_of(e), c.text);
    tvr_str* name = str(c.name);
    EXPECT_EQ(tvr_domex_code_of(name), c.code) << c.name;
    tvr_str_release(name);
    tvr_error_release(e);
  }
  for (int i = 0; i < TVR_DOMEX_CODES; ++i) {
    tvr_str* name = str(tvr_domex_codes[i]);
    // Position gives the code: index 0 is code 1, and AbortError with code 20 sits at index 19.
    EXPECT_EQ(tvr_domex_code_of(name), i + 1);
    tvr_str_release(name);
  }
  EXPECT_EQ(tvr_domex_code_of(nullptr), 0);

  tvr_str* msg = str("taken");
  tvr_throw_domex_str("AbortError", msg);
  EXPECT_EQ(msg->rc, 1) << "the message was taken over by the error";
  tvr_error* e = take_error();
  EXPECT_EQ(e->message, msg);
  EXPECT_EQ(tvr_domex_code(reinterpret_cast<tvr_domex*>(e)), 20);
  tvr_error_release(e);
}

TEST_F(Errors, NewErrorOfEachKind) {
  for (tvr_error_kind k = 0; k < TVR_ERR_KINDS; ++k) {
    tvr_error* e = tvr_error_new(k, nullptr);
    EXPECT_EQ(e->rc, 1);
    EXPECT_EQ(e->cls, &tvr_error_vts[k]);
    // Class ids equal the kinds, 0 to 4, and Error's range ends at 4, so a range check on Error
    // accepts its subclasses too.
    EXPECT_EQ(e->cls->class_id, static_cast<uint64_t>(k));
    EXPECT_EQ(text(e->name), tvr_error_names[k]);
    EXPECT_EQ(e->code, nullptr);
    EXPECT_EQ(tvr_error_is(e), 1);
    if (k == TVR_ERR_DOMEX) {
      auto* ex = reinterpret_cast<tvr_domex*>(e);
      EXPECT_EQ(text(e->name), kDomexDefaultName);
      EXPECT_EQ(tvr_domex_code(ex), kDomexDefaultCode);
      ex->cause = nullptr;  // the object really is DOMException-sized
    }
    tvr_error_release(e);
  }
  EXPECT_EQ(tvr_error_vts[TVR_ERR_ERROR].last_id, 4u);

  // Not an error: a class id outside Error's range, or no descriptor.
  ClassDescriptor other = {5, 5, nullptr};
  struct {
    int64_t rc;
    ClassDescriptor* cls;
  } obj = {1, &other}, none = {1, nullptr};
  EXPECT_EQ(tvr_error_is(&obj), 0);
  EXPECT_EQ(tvr_error_is(&none), 0);
  EXPECT_EQ(tvr_error_is(nullptr), 0);
}

// A script class derived from RangeError: its instance embeds the error
// fields behind its own descriptor, which filling them in must not replace.
TEST_F(Errors, InitFillsNameAndMessageOfADerivedInstance) {
  ClassDescriptor derived = {2, 2, nullptr};
  struct {
    tvr_error base;
    double extra;
  } obj = {};
  obj.base.rc = 1;
  obj.base.cls = &derived;
  // Placed directly behind the 40-byte error part; finding 7 here after the call shows that
  // filling in the fields wrote no further.
  obj.extra = 7;

  tvr_str* msg = str("too far");
  tvr_error_init(&obj.base, TVR_ERR_RANGE, msg);
  EXPECT_EQ(obj.base.cls, &derived);
  EXPECT_EQ(obj.base.message, msg);
  EXPECT_EQ(msg->rc, 2);  // borrowed, and retained by the object
  EXPECT_EQ(text(obj.base.name), "RangeError");
  EXPECT_EQ(obj.base.code, nullptr);
  EXPECT_EQ(obj.extra, 7);
  EXPECT_EQ(text_of(&obj.base), "RangeError: too far");
  // The instance lives on the stack and its descriptor has no release function, so its strings are
  // released by hand before the next call fills the fields again.
  tvr_str_release(obj.base.name);
  tvr_str_release(obj.base.message);

  // Without a message the object gets an empty one, as a new error does.
  tvr_error_init(&obj.base, TVR_ERR_ERROR, nullptr);
  EXPECT_EQ(text(obj.base.message), "");
  EXPECT_EQ(text_of(&obj.base), "Error");
  tvr_str_release(obj.base.name);
  tvr_str_release(obj.base.message);
  tvr_str_release(msg);
}

TEST_F(Errors, RetainAndReleaseCountAndSkipImmortals) {
  tvr_error* e = tvr_error_new(TVR_ERR_TYPE, nullptr);
  EXPECT_EQ(tvr_error_retain_v(e), e);
  EXPECT_EQ(e->rc, 2);
  tvr_error_release_v(e);
  EXPECT_EQ(e->rc, 1);
  tvr_error_release(e);
  tvr_error_release(nullptr);
  EXPECT_EQ(tvr_error_retain(nullptr), nullptr);

  // A negative count marks an object that is not counted or freed. This one is on the stack, so an
  // attempt to free it would fail badly.
  tvr_error immortal = {-1, &tvr_error_vts[TVR_ERR_ERROR], nullptr, nullptr, nullptr};
  tvr_error_retain(&immortal);
  tvr_error_release(&immortal);
  tvr_error_reld(&immortal);
  EXPECT_EQ(immortal.rc, -1);
  EXPECT_EQ(tvr_error_trace_arg(), nullptr);
}

int g_drops = 0;
// Compared as an address after the object is gone, and not dereferenced then.
tvr_domex* g_dropped = nullptr;
void count_drop(tvr_domex* ex) {
  ++g_drops;
  g_dropped = ex;
  EXPECT_EQ(ex->base.rc, 1) << "the hook runs before the object is destroyed";
  EXPECT_NE(ex->base.name, nullptr);
}

TEST_F(Errors, CauseDropHookRunsOnceBeforeADomExceptionWithCauseDies) {
  tvr_domex_install_cause_drop(count_drop);
  int cause_target = 0;
  tvr_domex* with = reinterpret_cast<tvr_domex*>(tvr_error_new(TVR_ERR_DOMEX, nullptr));
  with->has_cause = 1;
  // The cause is opaque to the error code, so the address of a local will do; count_drop does not
  // touch it.
  with->cause = &cause_target;
  // Raises the count to 2. The first release takes it to 1 and must not run the hook; the second
  // ends the object and must run it once.
  tvr_error_retain(&with->base);
  tvr_error_release(&with->base);
  EXPECT_EQ(g_drops, 0);
  tvr_error_release(&with->base);
  EXPECT_EQ(g_drops, 1);
  EXPECT_EQ(g_dropped, with);

  tvr_domex* without = reinterpret_cast<tvr_domex*>(tvr_error_new(TVR_ERR_DOMEX, nullptr));
  tvr_error_release(&without->base);
  EXPECT_EQ(g_drops, 1);
  // The hook is process-wide, so it is removed before other tests destroy DOMExceptions.
  tvr_domex_install_cause_drop(nullptr);
}

TEST_F(Errors, BadKindAndExhaustedMemoryTrap) {
  // Kinds run from 0 to 4, so 5 and -1 are the nearest bad values on either side. Four backslashes
  // in the source make a pattern for one, matching the way stderr_sink prints a newline.
  EXPECT_DEATH(tvr_error_new(5, nullptr), "<SOH>tolvc: internal error: error kind 5 out of range\\\\n<US>TV4018");
  EXPECT_DEATH(tvr_throw_node_coded(nullptr, nullptr, -1), "internal error: error kind -1 out of range");
  EXPECT_DEATH(
      {
        tvr_mem_set_gate([](size_t) { return 0; });
        tvr_throw_error_msg(TVR_ERR_RANGE, "x", 1);
      },
      "<SOH>tolvc: out of memory\\\\n<US>TV4017");
}

// Traced mode is process-wide and one-way, so it is tried in a child.
#define CHILD_CHECK(cond)                                      \
  do {                                                         \
    if (!(cond)) {                                             \
      std::fprintf(stderr, "check failed: %s\n", #cond);       \
      failed = true;                                           \
    }                                                          \
  } while (0)

void traced_mode_child() {
  // Failed checks are printed and remembered rather than stopping the run; the parent learns the
  // result from the exit status at the end.
  bool failed = false;
  // While an error made in plain mode lives, the switch is refused, so the
  // plain object is still freed as a plain block.
  tvr_error* plain = tvr_error_new(TVR_ERR_RANGE, nullptr);
  CHILD_CHECK(tvr_error_set_traced() == 0);
  CHILD_CHECK(tvr_error_traced == 0);
  tvr_error_retain(plain);
  tvr_error_release(plain);
  tvr_error_release(plain);
  // The count has to be back at 0 here, or the switch below would be refused as well.
  CHILD_CHECK(tvr_error_live_count() == 0);

  CHILD_CHECK(tvr_error_set_traced() == 1);
  CHILD_CHECK(tvr_error_trace_arg() == tvr_error_trace);
  const uint64_t live0 = tvr_cyc_live;
  tvr_error* e = tvr_error_new(TVR_ERR_TYPE, nullptr);
  CHILD_CHECK(tvr_cyc_live == live0 + 1);
  CHILD_CHECK(tvr_cyc_hdr(e)->trace == tvr_error_trace);
  CHILD_CHECK(tvr_cyc_hdr(e)->free == tvr_error_gcfree);
  tvr_error_retain(e);
  tvr_error_release(e);  // a possible root now, then black again on retain
  tvr_error_retain(e);
  // The count is 2 at this point. The two releases below take it to 1 and then 0, after which the
  // collector's live count must be back at its starting value.
  CHILD_CHECK(tvr_cyc_hdr(e)->colour == TVR_CYC_BLACK);
  tvr_error_release(e);
  tvr_error_release(e);
  CHILD_CHECK(tvr_cyc_live == live0);

  tvr_domex* d = reinterpret_cast<tvr_domex*>(tvr_error_new(TVR_ERR_DOMEX, nullptr));
  CHILD_CHECK(tvr_cyc_hdr(d)->free == tvr_domex_gcfree);
  tvr_error_release(&d->base);

  // The throw helpers pass the trace function along.
  tvr_throw_error_msg(TVR_ERR_RANGE, "t", 1);
  CHILD_CHECK(tvr_exc_current_cell()->trace == tvr_error_trace);
  tvr_exc_clear();

  // A traced error held only by a garbage cycle is freed by the collector.
  tvr_closure* c = tvr_closure_new(nullptr, 2);
  tvr_box* back = tvr_box_new(TVR_BOX_CLOSURE);
  // Closes the cycle: the closure captures this box and the box holds the closure. The retain
  // gives the box a reference of its own, so the closure's count is now 2.
  tvr_box_set_ref(back, tvr_closure_retain_v(c));
  tvr_box* held = tvr_box_new_obj(tvr_error_retain_v, tvr_error_release_v, tvr_error_trace);
  tvr_box_set_ref(held, tvr_error_new(TVR_ERR_ERROR, nullptr));
  c->captures[0] = back;
  c->captures[1] = held;
  // Drops the count from 2 to 1, leaving the closure reachable just through its own box. The error
  // hangs off the second capture, so it can be freed once the collector takes the cycle apart.
  tvr_closure_release(c);
  tvr_collect_cycles();
  CHILD_CHECK(tvr_cyc_live == live0);
  CHILD_CHECK(tvr_error_live_count() == 0);
  // Leaves the process here, so the fixture's TearDown does not run in the child.
  std::exit(failed ? 1 : 0);
}

TEST_F(Errors, TracedModeSwitchNeverMixesAllocations) {
  EXPECT_EXIT(traced_mode_child(), testing::ExitedWithCode(0), "");
}

}  // namespace
