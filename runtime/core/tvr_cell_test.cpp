#include "tvr_cell.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tvr_alloc.h"
#include "tvr_arr.h"
#include "tvr_error.h"
#include "tvr_exc.h"

namespace {

tvr_cyc_header* H(void* v) { return tvr_cyc_hdr(v); }

tvr_str* Str(const char* text) { return tvr_str_new(text, std::char_traits<char>::length(text)); }

// Every test starts and ends with an empty collector, and no pass runs unless
// the test asks for one.
class Cells : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("TVR_CYCLE_THRESHOLD", "1000000000", 1);
    tvr_cyc_threshold_forget();
    tvr_collect_cycles();
    start_live_ = tvr_cyc_live;
  }
  void TearDown() override {
    tvr_collect_cycles();
    EXPECT_EQ(tvr_cyc_live, start_live_);
    unsetenv("TVR_CYCLE_THRESHOLD");
    tvr_cyc_threshold_forget();
  }
  uint64_t start_live_ = 0;
};

// A closure whose only capture is a closure box holding the closure itself:
// garbage as soon as the caller's reference goes.
tvr_closure* SelfCycle(uint64_t ncaptures) {
  tvr_closure* c = tvr_closure_new(nullptr, ncaptures);
  c->captures[0] = tvr_box_new(TVR_BOX_CLOSURE);
  tvr_box_set_ref(c->captures[0], tvr_closure_retain_v(c));
  return c;
}

TEST_F(Cells, ScalarBoxesAndUnions) {
  tvr_box* n = tvr_box_new(TVR_BOX_NUM);
  EXPECT_EQ(n->rc, 1);
  EXPECT_EQ(n->kind, TVR_BOX_NUM);
  EXPECT_EQ(tvr_box_get_f64(n), 0.0);  // zero-filled
  tvr_box_set_f64(n, -2.5);
  EXPECT_EQ(tvr_box_get_f64(n), -2.5);
  tvr_box* b = tvr_box_new(TVR_BOX_BOOL);
  EXPECT_FALSE(tvr_box_get_bool(b));
  tvr_box_set_bool(b, true);
  EXPECT_EQ(b->value.u64, 1u);
  EXPECT_TRUE(tvr_box_get_bool(b));
  b->value.u64 = 0x100;  // any non-zero slot reads as true
  EXPECT_TRUE(tvr_box_get_bool(b));
  tvr_box_set_bool(b, false);
  EXPECT_EQ(b->value.u64, 0u);
  EXPECT_EQ(H(b)->colour, TVR_CYC_BLACK);
  EXPECT_EQ(H(b)->generation, 0);
  EXPECT_EQ(H(b)->trace, tvr_box_trace);
  EXPECT_EQ(H(b)->free, tvr_box_gcfree);

  tvr_union* u = tvr_union_new_f64(7, 3.25);
  EXPECT_EQ(u->tag, 7);
  EXPECT_EQ(tvr_union_get_f64(u), 3.25);
  EXPECT_EQ(u->release, nullptr);
  tvr_union* ub = tvr_union_new_bool(-1, true);
  EXPECT_EQ(ub->tag, -1);
  EXPECT_TRUE(tvr_union_get_bool(ub));
  EXPECT_EQ(H(ub)->trace, tvr_union_trace);
  EXPECT_EQ(H(ub)->free, tvr_union_gcfree);

  EXPECT_EQ(tvr_union_retain_v(u), u);
  EXPECT_EQ(u->rc, 2);
  tvr_union_release_v(u);  // count 1: a possible root
  EXPECT_EQ(H(u)->colour, TVR_CYC_PURPLE);
  tvr_union_retain_v(u);
  EXPECT_EQ(H(u)->colour, TVR_CYC_BLACK);
  tvr_union_release(u);
  tvr_union_release(u);
  tvr_union_release(ub);
  tvr_box_release(n);
  tvr_box_release(b);
  tvr_box_release(nullptr);
  tvr_union_release(nullptr);
  tvr_closure_release(nullptr);
}

TEST_F(Cells, StringBoxOwnsOneReference) {
  tvr_str* s = Str("shared");
  tvr_str* t = Str("next");
  tvr_box* b = tvr_box_new(TVR_BOX_STR);
  tvr_box_set_ref(b, tvr_str_retain(s));  // empty box: nothing released
  EXPECT_EQ(s->rc, 2);
  tvr_str* got = static_cast<tvr_str*>(tvr_box_get_ref(b));
  EXPECT_EQ(got, s);
  EXPECT_EQ(s->rc, 3);
  tvr_str_release(got);
  tvr_box_set_ref(b, tvr_str_retain(t));  // the previous string is released
  EXPECT_EQ(s->rc, 1);
  EXPECT_EQ(t->rc, 2);
  tvr_box_release(b);
  EXPECT_EQ(t->rc, 1);

  // Freed as garbage (captured by a closure in a cycle) the box releases its
  // string too: strings are never traced.
  tvr_closure* c = SelfCycle(2);
  c->captures[1] = tvr_box_new(TVR_BOX_STR);
  tvr_box_set_ref(c->captures[1], tvr_str_retain(s));
  EXPECT_EQ(s->rc, 2);
  tvr_closure_release(c);
  EXPECT_EQ(tvr_cyc_pass(0), 3u);
  EXPECT_EQ(s->rc, 1);
  tvr_str_release(s);
  tvr_str_release(t);

  // An empty reference box hands out null.
  tvr_box* e = tvr_box_new(TVR_BOX_STR);
  EXPECT_EQ(tvr_box_get_ref(e), nullptr);
  tvr_box_release(e);
}

TEST_F(Cells, ArrayBoxRetainsAndReleasesByCount) {
  tvr_arr* a = tvr_arr_new(TVR_ELEM_NUM, 0);
  tvr_box* b = tvr_box_new(TVR_BOX_ARR);
  tvr_box_set_ref(b, tvr_arr_retain(a));
  void* got = tvr_box_get_ref(b);
  EXPECT_EQ(got, a);
  EXPECT_EQ(a->rc, 3);
  tvr_arr_release(a);

  // A cycle-collected array handed out of a box turns black again.
  tvr_arr* cyc = tvr_arr_new_ref(tvr_closure_retain_v, tvr_closure_release_v, 1, 0);
  tvr_box* cb = tvr_box_new(TVR_BOX_ARR);
  tvr_box_set_ref(cb, tvr_arr_retain(cyc));
  tvr_arr_release(cyc);  // count 1 left: purple
  EXPECT_EQ(H(cyc)->colour, TVR_CYC_PURPLE);
  tvr_arr* again = static_cast<tvr_arr*>(tvr_box_get_ref(cb));
  EXPECT_EQ(H(cyc)->colour, TVR_CYC_BLACK);
  tvr_arr_release(again);
  tvr_box_release(cb);

  // Freed as garbage, an array box releases its array (arrays in boxes are
  // not traced).
  tvr_closure* c = SelfCycle(2);
  c->captures[1] = b;
  tvr_closure_release(c);
  EXPECT_EQ(tvr_cyc_pass(0), 3u);
  EXPECT_EQ(a->rc, 1);
  tvr_arr_release(a);
}

TEST_F(Cells, ClosureFreedAsGarbageReleasesOnlyItsExtraBox) {
  tvr_str* s = Str("extra");
  tvr_closure* c = SelfCycle(1);
  c->extra = tvr_box_new(TVR_BOX_STR);
  tvr_box_set_ref(c->extra, tvr_str_retain(s));
  const uint64_t live = tvr_cyc_live;
  tvr_closure_release(c);
  EXPECT_EQ(H(c)->colour, TVR_CYC_PURPLE);
  // The closure and its capture are white; the extra box goes by release.
  EXPECT_EQ(tvr_cyc_pass(0), 2u);
  EXPECT_EQ(tvr_cyc_live, live - 3);
  EXPECT_EQ(s->rc, 1);

  // Released to 0, a closure releases its captures and its extra box.
  tvr_closure* d = tvr_closure_new(nullptr, 3);  // captures[2] left empty
  d->captures[0] = tvr_box_new(TVR_BOX_STR);
  tvr_box_set_ref(d->captures[0], tvr_str_retain(s));
  d->captures[1] = tvr_box_new(TVR_BOX_NUM);
  d->extra = tvr_box_new(TVR_BOX_STR);
  tvr_box_set_ref(d->extra, tvr_str_retain(s));
  EXPECT_EQ(s->rc, 3);
  tvr_closure_release(d);
  EXPECT_EQ(s->rc, 1);
  EXPECT_EQ(tvr_cyc_live, live - 3);
  tvr_str_release(s);
}

TEST_F(Cells, ClosureBoxHandsOutABlackReference) {
  tvr_closure* c = tvr_closure_new(nullptr, 0);
  tvr_box* b = tvr_box_new(TVR_BOX_CLOSURE);
  tvr_box_set_ref(b, tvr_closure_retain_v(c));
  tvr_closure_release(c);
  EXPECT_EQ(H(c)->colour, TVR_CYC_PURPLE);
  tvr_closure* got = static_cast<tvr_closure*>(tvr_box_get_ref(b));
  EXPECT_EQ(got, c);
  EXPECT_EQ(c->rc, 2);
  EXPECT_EQ(H(c)->colour, TVR_CYC_BLACK);
  tvr_closure_release_v(got);
  tvr_box_set_ref(b, nullptr);  // releases the closure: count 0, freed
  tvr_box_release(b);
}

// Kind-5 boxes and reference unions: with a trace function the value is the
// collector's; without one it is released when the holder is freed as garbage.
TEST_F(Cells, TracedAndUntracedReferences) {
  // closure -> kind-5 box (traced, closure functions) -> the closure.
  tvr_closure* c = tvr_closure_new(nullptr, 1);
  c->captures[0] = tvr_box_new_obj(tvr_closure_retain_v, tvr_closure_release_v, tvr_closure_trace_v);
  EXPECT_EQ(c->captures[0]->kind, TVR_BOX_REF);
  tvr_box_set_ref(c->captures[0], tvr_closure_retain_v(c));
  tvr_closure* got = static_cast<tvr_closure*>(tvr_box_get_ref(c->captures[0]));
  EXPECT_EQ(c->rc, 3);
  tvr_closure_release(got);
  tvr_closure_release(c);
  EXPECT_EQ(tvr_cyc_pass(0), 2u);

  // closure -> kind-5 box (traced, union functions) -> union (traced) -> closure,
  // and a second capture: kind-5 box (untraced string functions) -> string,
  // and a third: kind-5 box (traced) -> union holding a string (untraced).
  tvr_str* s = Str("held");
  c = tvr_closure_new(nullptr, 3);
  c->captures[0] = tvr_box_new_obj(tvr_union_retain_v, tvr_union_release_v, tvr_union_trace_v);
  tvr_box_set_ref(c->captures[0],
                  tvr_union_new_ref(1, tvr_closure_retain_v(c), tvr_closure_retain_v,
                                    tvr_closure_release_v, tvr_closure_trace_v));
  c->captures[1] = tvr_box_new_obj(tvr_str_retain_v, tvr_str_release_v, nullptr);
  tvr_box_set_ref(c->captures[1], tvr_str_retain(s));
  c->captures[2] = tvr_box_new_obj(tvr_union_retain_v, tvr_union_release_v, tvr_union_trace_v);
  tvr_box_set_ref(c->captures[2],
                  tvr_union_new_ref(2, tvr_str_retain(s), tvr_str_retain_v, tvr_str_release_v, nullptr));
  EXPECT_EQ(s->rc, 3);
  const uint64_t live = tvr_cyc_live;
  tvr_closure_release(c);
  // closure, three boxes, two unions
  EXPECT_EQ(tvr_cyc_pass(0), 6u);
  EXPECT_EQ(tvr_cyc_live, live - 6);
  EXPECT_EQ(s->rc, 1);

  // A union released to 0 releases its value through its release function.
  tvr_union* u = tvr_union_new_ref(3, tvr_str_retain(s), tvr_str_retain_v, tvr_str_release_v, nullptr);
  EXPECT_EQ(s->rc, 2);
  tvr_union_release_v(u);
  EXPECT_EQ(s->rc, 1);
  tvr_str_release(s);
}

TEST_F(Cells, ClassObjectsAreNeverFreed) {
  tvr_str* name = Str("Widget");
  tvr_classobj obj = {1, name};
  EXPECT_EQ(tvr_classobj_retain_v(&obj), &obj);
  EXPECT_EQ(obj.rc, 2);
  EXPECT_EQ(tvr_classobj_release_v(&obj), &obj);
  EXPECT_EQ(obj.rc, 2);
  tvr_classobj immortal = {-1, name};
  tvr_classobj_retain_v(&immortal);
  EXPECT_EQ(immortal.rc, -1);
  tvr_str* got = tvr_classobj_name(&obj);
  EXPECT_EQ(got, name);
  EXPECT_EQ(name->rc, 2);
  tvr_str_release(got);
  tvr_str_release(name);

  int dummy = 0;
  EXPECT_EQ(tvr_obj_alloc_note(&dummy), &dummy);
  tvr_obj_free_note();
}

TEST_F(Cells, AddingAPropertyToAFixedShapeObjectThrowsTypeError) {
  struct Case {
    const char* name;
    const char* message;
  };
  const Case cases[] = {
      {"width", "Cannot add property 'width' to a fixed-shape object"},
      {"", "Cannot add property '' to a fixed-shape object"},
      {"\xC3\xA9t\xC3\xA9", "Cannot add property '\xC3\xA9t\xC3\xA9' to a fixed-shape object"},
  };
  for (const Case& c : cases) {
    tvr_str* name = Str(c.name);
    tvr_record_key_miss(name);
    EXPECT_EQ(name->rc, 1);  // borrowed
    ASSERT_EQ(tvr_exc_pending(), 1);
    ExceptionCell* cell = tvr_exc_current_cell();
    ASSERT_EQ(cell->kind, TVR_EXC_OBJ);
    const tvr_error* err = static_cast<const tvr_error*>(cell->value);
    EXPECT_EQ(err->cls, &tvr_error_vts[TVR_ERR_TYPE]);
    EXPECT_EQ(std::string(err->message->data, err->message->len), c.message);
    tvr_exc_clear();
    tvr_str_release(name);
  }
}

// Releasing a long chain never recurses on the machine stack.
TEST_F(Cells, MillionClosureChainReleases) {
  constexpr int kN = 1000000;
  const uint64_t live = tvr_cyc_live;
  tvr_closure* head = tvr_closure_new(nullptr, 1);
  tvr_closure* cur = head;
  for (int i = 1; i < kN; ++i) {
    tvr_closure* next = tvr_closure_new(nullptr, 1);
    cur->captures[0] = tvr_box_new(TVR_BOX_CLOSURE);
    tvr_box_set_ref(cur->captures[0], next);
    cur = next;
  }
  EXPECT_EQ(tvr_cyc_live, live + 2u * kN - 1);
  tvr_closure_release(head);
  EXPECT_EQ(tvr_cyc_live, live);
}

// The same through every holder that can be chained: extra boxes, unions,
// kind-5 boxes and arrays of closures.
TEST_F(Cells, LongMixedChainReleases) {
  constexpr int kN = 200000;
  const uint64_t live = tvr_cyc_live;
  tvr_closure* head = tvr_closure_new(nullptr, 1);
  tvr_closure* cur = head;
  for (int i = 1; i < kN; ++i) {
    tvr_closure* next = tvr_closure_new(nullptr, 1);
    switch (i % 4) {
      case 0:
        cur->extra = tvr_box_new(TVR_BOX_CLOSURE);
        tvr_box_set_ref(cur->extra, next);
        break;
      case 1:
        cur->captures[0] = tvr_box_new_obj(tvr_union_retain_v, tvr_union_release_v, tvr_union_trace_v);
        tvr_box_set_ref(cur->captures[0], tvr_union_new_ref(0, next, tvr_closure_retain_v,
                                                            tvr_closure_release_v, tvr_closure_trace_v));
        break;
      case 2:
        cur->captures[0] = tvr_box_new_obj(tvr_closure_retain_v, tvr_closure_release_v, nullptr);
        tvr_box_set_ref(cur->captures[0], next);
        break;
      default: {
        tvr_arr* a = tvr_arr_new_ref(tvr_closure_retain_v, tvr_closure_release_v, 0, 1);
        tvr_arr_push_ref(a, next);
        cur->captures[0] = tvr_box_new(TVR_BOX_ARR);
        tvr_box_set_ref(cur->captures[0], a);
        break;
      }
    }
    cur = next;
  }
  tvr_closure_release(head);
  EXPECT_EQ(tvr_cyc_live, live);
}

// Random graphs of closures whose capture boxes point at other closures,
// rewired, released and collected with passes running all along.
TEST_F(Cells, RandomClosureGraphsCollectToEmpty) {
  constexpr int kCaps = 3;
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    setenv("TVR_CYCLE_THRESHOLD", seed % 2 ? "5" : "50", 1);
    tvr_cyc_threshold_forget();
    std::mt19937 rng(seed);
    auto pick = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
    std::vector<tvr_closure*> held;
    for (int op = 0; op < 6000; ++op) {
      const uint64_t r = pick(100);
      if (held.empty() || r < 15) {
        tvr_closure* c = tvr_closure_new(nullptr, kCaps);
        for (int k = 0; k < kCaps; ++k) c->captures[k] = tvr_box_new(TVR_BOX_CLOSURE);
        held.push_back(c);
      } else if (r < 50) {
        tvr_closure* a = held[pick(held.size())];
        tvr_closure* b = held[pick(held.size())];
        tvr_box_set_ref(a->captures[pick(kCaps)], tvr_closure_retain_v(b));
      } else if (r < 58) {
        tvr_box_set_ref(held[pick(held.size())]->captures[pick(kCaps)], nullptr);
      } else if (r < 82) {
        const uint64_t i = pick(held.size());
        tvr_closure* c = held[i];
        held[i] = held.back();
        held.pop_back();
        tvr_closure_release(c);
      } else if (r < 96) {
        tvr_box* box = held[pick(held.size())]->captures[pick(kCaps)];
        void* k = tvr_box_get_ref(box);
        if (k != nullptr) held.push_back(static_cast<tvr_closure*>(k));
      } else if (r < 98) {
        tvr_cyc_pass(static_cast<int>(pick(2)));
      } else {
        tvr_cyc_collect_scheduled();
      }
    }
    // With the held closures alive, a full collection keeps exactly what they
    // reach: each closure with its boxes.
    tvr_collect_cycles();
    std::vector<tvr_closure*> stack(held.begin(), held.end());
    std::vector<tvr_closure*> seen;
    while (!stack.empty()) {
      tvr_closure* c = stack.back();
      stack.pop_back();
      if (H(c)->colour == TVR_CYC_GREY) continue;  // used here as a visited mark
      H(c)->colour = TVR_CYC_GREY;
      seen.push_back(c);
      for (int k = 0; k < kCaps; ++k) {
        tvr_box* b = c->captures[k];
        EXPECT_EQ(b->rc, 1);
        if (b->value.ref != nullptr) stack.push_back(static_cast<tvr_closure*>(b->value.ref));
      }
    }
    for (tvr_closure* c : seen) H(c)->colour = TVR_CYC_BLACK;
    EXPECT_EQ(tvr_cyc_live - start_live_, seen.size() * (1 + kCaps));
    for (tvr_closure* c : held) tvr_closure_release(c);
    tvr_collect_cycles();
    EXPECT_EQ(tvr_cyc_live, start_live_);
  }
}

// ---- traps ------------------------------------------------------------------

void stderr_sink(void*, const uint8_t* rec, uint64_t len, uint64_t) {
  std::string out;
  for (uint64_t i = 0; i < len; ++i) {
    const uint8_t b = rec[i];
    out += b == 0x01 ? std::string("<SOH>") : b == 0x1F ? std::string("<US>")
           : b == '\n' ? std::string("\\n") : std::string(1, static_cast<char>(b));
  }
  std::fprintf(stderr, "record [%s]\n", out.c_str());
  std::fflush(stderr);
}

int refuse_all(size_t) { return 0; }

TEST_F(Cells, Traps) {
  for (tvr_box_kind kind : {TVR_BOX_NUM, TVR_BOX_BOOL}) {
    EXPECT_DEATH(
        {
          tvr_library_set_sink(stderr_sink, nullptr);
          tvr_box* b = tvr_box_new(kind);
          tvr_box_get_ref(b);
        },
        "record \\[<SOH>tolvc: internal error: box_get_ref on a scalar box\\\\n<US>TV4018<US>");
  }
  EXPECT_DEATH(
      {
        tvr_library_set_sink(stderr_sink, nullptr);
        tvr_mem_set_gate(refuse_all);
        tvr_closure_new(nullptr, 2);
      },
      "record \\[<SOH>tolvc: out of memory\\\\n<US>TV4017<US>");
  EXPECT_DEATH(
      {
        tvr_library_set_sink(stderr_sink, nullptr);
        tvr_closure_new(nullptr, UINT64_MAX / 4);
      },
      "record \\[<SOH>tolvc: out of memory\\\\n<US>TV4017<US>");
}

}  // namespace
