#include "tvr_gc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tvr_alloc.h"
#include "tvr_cell.h"

namespace {

// A small collector-managed node with up to four traced children, so tests
// can build any graph shape. Its release mirrors the run-time cells.
struct Node {
  int64_t rc;
  uint32_t id;
  Node* kids[4];
};

std::vector<uint32_t> g_free_order;
std::vector<uint8_t> g_freed;  // by id
uint32_t g_next_id = 0;

void node_trace(void* v, tvr_cyc_visit_fn visit, void* ctx) {
  Node* n = static_cast<Node*>(v);
  for (Node* k : n->kids) {
    if (k != nullptr) visit(k, ctx);
  }
}

void node_free(void* v) {
  Node* n = static_cast<Node*>(v);
  g_free_order.push_back(n->id);
  g_freed[n->id] = 1;
  tvr_cyc_free(n);
}

Node* node_new() {
  Node* n = static_cast<Node*>(tvr_cyc_alloc(sizeof(Node), node_trace, node_free));
  n->rc = 1;
  n->id = g_next_id++;
  g_freed.push_back(0);
  return n;
}

Node* node_retain(Node* n) {
  tvr_cyc_retain(n);
  return n;
}

void node_release(Node* n) {
  if (n == nullptr || n->rc == -1) return;
  if (--n->rc > 0) {
    tvr_cyc_on_release(n);
    return;
  }
  tvr_cyc_on_dead(n);
  for (Node* k : n->kids) node_release(k);
  node_free(n);
}

// Stores `target` (taken over) in a slot and releases what was there.
void node_set(Node* n, int slot, Node* target) {
  Node* old = n->kids[slot];
  n->kids[slot] = target;
  node_release(old);
}

tvr_cyc_header* H(void* v) { return tvr_cyc_hdr(v); }

// Every test starts and ends with an empty collector and a threshold so large
// that no pass runs unless the test asks for one.
class Gc : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    UseThreshold("1000000000");
    tvr_collect_cycles();
    start_live_ = tvr_cyc_live;
    g_free_order.clear();
  }
  void TearDown() override {
    tvr_collect_cycles();
    EXPECT_EQ(tvr_cyc_live, start_live_);
    EXPECT_EQ(tvr_roots[0].len + tvr_roots[1].len, 0u);
    unsetenv("TVR_CYCLE_THRESHOLD");
    tvr_cyc_threshold_forget();
  }
  static void UseThreshold(const char* text) {
    setenv("TVR_CYCLE_THRESHOLD", text, 1);
    tvr_cyc_threshold_forget();
  }
  // Makes a node's only reference a possible root: retain, then release.
  static void MakeRoot(Node* n) {
    node_retain(n);
    node_release(n);
  }
  uint64_t start_live_ = 0;
};

TEST(GcThreshold, ParsesLikeDecimalStrtolWithFloorOfOne) {
  struct Case {
    const char* text;
    uint64_t want;
  };
  const Case cases[] = {
      {nullptr, 256},  {"", 256},     {"0", 256},       {"-5", 256},   {"abc", 256},
      {"1", 1},        {"1000", 1000}, {"  42", 42},    {"+7", 7},     {"12abc", 12},
      {"0x10", 256},   {"3.9", 3},    {"\t\n 64", 64}, {"- 5", 256},
      {"99999999999999999999999", static_cast<uint64_t>(INT64_MAX)},
      {"-99999999999999999999999", 256},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tvr_cyc_parse_threshold(c.text), c.want) << (c.text ? c.text : "(absent)");
  }
}

TEST_F(Gc, ThresholdIsReadOnceAndSetsTheNextTrigger) {
  UseThreshold("1000");
  EXPECT_EQ(tvr_cyc_threshold(), 1000u);
  setenv("TVR_CYCLE_THRESHOLD", "5", 1);
  EXPECT_EQ(tvr_cyc_threshold(), 1000u);  // not read again
  tvr_cyc_threshold_forget();
  EXPECT_EQ(tvr_cyc_threshold(), 5u);

  // After a pass the trigger is the number of buffered roots plus the
  // threshold; three more roots then run the next pass.
  UseThreshold("3");
  tvr_cyc_pass(0);
  EXPECT_EQ(tvr_cyc_trigger, 3u);
  Node* n[3] = {node_new(), node_new(), node_new()};
  MakeRoot(n[0]);
  MakeRoot(n[1]);
  EXPECT_EQ(tvr_roots[0].len, 2u);
  EXPECT_EQ(tvr_roots[1].len, 0u);
  MakeRoot(n[2]);  // the pass: all three live, promoted, buffered as mature
  EXPECT_EQ(tvr_roots[0].len, 0u);
  EXPECT_EQ(tvr_roots[1].len, 3u);
  EXPECT_EQ(tvr_cyc_trigger, 3u + 3u);
  for (Node* x : n) EXPECT_EQ(H(x)->generation, 1);
  UseThreshold("1000000000");
  for (Node* x : n) node_release(x);
}

TEST(GcFresh, FirstRootAfterLoadRunsAPassAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child is a fresh process: the trigger is still 0.
  unsetenv("TVR_CYCLE_THRESHOLD");
  EXPECT_EXIT(
      {
        Node* n = node_new();
        node_retain(n);
        node_release(n);
        const bool ran = H(n)->generation == 1 && tvr_roots[1].len == 1 && tvr_cyc_trigger == 257;
        node_release(n);
        std::exit(ran ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(GcPassChoice, FullPassOnHeapGrowthOrMatureBacklog) {
  struct Case {
    uint64_t live, after_full, mature;
    int full;
  };
  const Case cases[] = {
      {5121, 0, 0, 1},        // 5121 > 4096 + 1024
      {5120, 0, 0, 0},
      {5120, 0, 1279, 0},     // backlog needs a quarter of the live values
      {5120, 0, 1280, 1},
      {100, 0, 255, 0},       // ... but at least 256
      {100, 0, 256, 1},
      {0, 0, 0, 0},
      {10000, 8000, 0, 0},    // m = 8000: growth past 10000
      {10001, 8000, 0, 1},
      {10000, 8000, 2499, 0},
      {10000, 8000, 2500, 1},
      {4096, 3000, 0, 0},     // m is never below 4096
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tvr_cyc_choose_full(c.live, c.after_full, c.mature), c.full)
        << c.live << " " << c.after_full << " " << c.mature;
  }
}

TEST_F(Gc, ReleaseRunsTheChosenPass) {
  // Past 5120 live values (with no full pass since) a triggered pass is full.
  std::vector<Node*> many;
  for (int i = 0; i < 5200; ++i) many.push_back(node_new());
  tvr_cyc_live_after_full = 0;
  tvr_cyc_trigger = 1;
  tvr_gen_limit = 0;
  MakeRoot(many[0]);
  EXPECT_EQ(tvr_gen_limit, 1);
  EXPECT_EQ(tvr_cyc_live_after_full, tvr_cyc_live);
  for (Node* n : many) node_release(n);

  // Well below the limit the triggered pass is minor.
  tvr_cyc_pass(1);
  Node* a = node_new();
  tvr_cyc_trigger = 1;
  MakeRoot(a);
  EXPECT_EQ(tvr_gen_limit, 0);
  node_release(a);
}

TEST_F(Gc, TwoNodeCycleIsFreedChildFirst) {
  Node* a = node_new();
  Node* b = node_new();
  node_set(a, 0, b);
  node_set(b, 0, node_retain(a));
  node_release(a);  // a keeps count 1 from b: a possible root
  EXPECT_EQ(H(a)->colour, TVR_CYC_PURPLE);
  EXPECT_EQ(H(a)->buffered, 1);
  EXPECT_EQ(tvr_cyc_nbuffered, 1u);
  const uint64_t live = tvr_cyc_live;
  const std::vector<uint32_t> want = {b->id, a->id};
  EXPECT_EQ(tvr_cyc_pass(0), 2u);
  EXPECT_EQ(g_free_order, want);
  EXPECT_EQ(tvr_cyc_live, live - 2);
  EXPECT_EQ(tvr_cyc_nbuffered, 0u);
}

TEST_F(Gc, GarbageIsFreedInDepthFirstTraceOrder) {
  // a -> [b, c, d], each of them back to a; c -> e -> c.
  Node* a = node_new();
  Node* b = node_new();
  Node* c = node_new();
  Node* d = node_new();
  Node* e = node_new();
  node_set(a, 0, b);
  node_set(a, 1, c);
  node_set(a, 2, d);
  for (Node* x : {b, c, d}) node_set(x, 0, node_retain(a));
  node_set(c, 1, e);
  node_set(e, 0, node_retain(c));
  node_release(a);
  const std::vector<uint32_t> want = {b->id, e->id, c->id, d->id, a->id};
  EXPECT_EQ(tvr_cyc_pass(0), 5u);
  EXPECT_EQ(g_free_order, want);
}

TEST_F(Gc, RootsThatGainAReferenceOrStayLiveSurvive) {
  // Retained again before the pass: dropped from the candidates, stays black.
  Node* a = node_new();
  node_retain(a);
  node_release(a);
  node_retain(a);
  EXPECT_EQ(H(a)->colour, TVR_CYC_BLACK);
  EXPECT_EQ(tvr_cyc_pass(0), 0u);
  EXPECT_EQ(H(a)->colour, TVR_CYC_BLACK);
  EXPECT_EQ(H(a)->buffered, 0);
  EXPECT_EQ(H(a)->generation, 0);
  EXPECT_EQ(a->rc, 2);

  // A live candidate with a child: both promoted, counts restored, the root
  // re-buffered as mature; a full pass then leaves it black and unbuffered.
  Node* kid = node_new();
  node_set(a, 0, kid);
  node_release(a);
  EXPECT_EQ(tvr_cyc_pass(0), 0u);
  EXPECT_EQ(a->rc, 1);
  EXPECT_EQ(kid->rc, 1);
  EXPECT_EQ(H(a)->generation, 1);
  EXPECT_EQ(H(kid)->generation, 1);
  EXPECT_EQ(H(a)->colour, TVR_CYC_PURPLE);
  ASSERT_EQ(tvr_roots[1].len, 1u);
  EXPECT_EQ(tvr_roots[1].items[0], a);
  EXPECT_EQ(tvr_cyc_pass(1), 0u);
  EXPECT_EQ(H(a)->colour, TVR_CYC_BLACK);
  EXPECT_EQ(H(a)->buffered, 0);
  EXPECT_EQ(tvr_roots[1].len, 0u);
  node_release(a);
}

// Builds mature m -> m2 -> m3 (only m referenced from outside, by the caller).
Node* MatureChain(Node** m2, Node** m3) {
  Node* m = node_new();
  *m2 = node_new();
  *m3 = node_new();
  node_set(m, 0, *m2);
  node_set(*m2, 0, *m3);
  node_retain(m);
  node_release(m);
  tvr_cyc_pass(0);
  return m;
}

TEST_F(Gc, NurseryGarbageReleasesMatureValuesItHeld) {
  Node *m2, *m3;
  Node* m = MatureChain(&m2, &m3);
  ASSERT_EQ(H(m)->generation, 1);
  ASSERT_EQ(H(m3)->generation, 1);
  ASSERT_EQ(H(m)->buffered, 1);

  // Nursery cycle n1 <-> n2 holding the only reference to m.
  Node* n1 = node_new();
  Node* n2 = node_new();
  node_set(n1, 0, n2);
  node_set(n2, 0, node_retain(n1));
  node_set(n1, 1, m);  // takes the caller's reference over
  node_release(n1);
  const uint64_t live = tvr_cyc_live;
  const std::vector<uint32_t> want = {n2->id, n1->id, m3->id, m2->id, m->id};
  EXPECT_EQ(tvr_cyc_pass(0), 5u);
  EXPECT_EQ(g_free_order, want);
  EXPECT_EQ(tvr_cyc_live, live - 5);
  EXPECT_EQ(tvr_roots[1].len, 0u);  // m left the mature buffer
}

TEST_F(Gc, MatureValueHeldFromElsewhereSurvivesAsAPossibleRoot) {
  Node *m2, *m3;
  Node* m = MatureChain(&m2, &m3);
  tvr_cyc_pass(1);  // m black and unbuffered again
  Node* n1 = node_new();
  Node* n2 = node_new();
  node_set(n1, 0, n2);
  node_set(n2, 0, node_retain(n1));
  node_set(n1, 1, node_retain(m));
  node_set(n1, 2, node_retain(m));  // two references from garbage: pinned twice
  node_release(n1);
  EXPECT_EQ(tvr_cyc_pass(0), 2u);
  EXPECT_EQ(m->rc, 1);
  EXPECT_EQ(H(m)->colour, TVR_CYC_PURPLE);
  EXPECT_EQ(H(m)->buffered, 1);
  ASSERT_EQ(tvr_roots[1].len, 1u);
  EXPECT_EQ(tvr_roots[1].items[0], m);
  EXPECT_EQ(m2->rc, 1);
  node_release(m);
  EXPECT_EQ(tvr_roots[1].len, 0u);
}

TEST_F(Gc, DeadRootLeavesItsBufferAndLowersTheTrigger) {
  Node* n[3] = {node_new(), node_new(), node_new()};
  for (Node* x : n) MakeRoot(node_retain(x));  // buffered, count 2
  ASSERT_EQ(tvr_roots[0].len, 3u);
  const uint64_t trigger = tvr_cyc_trigger;
  node_release(n[1]);
  node_release(n[1]);  // to 0
  ASSERT_EQ(tvr_roots[0].len, 2u);
  EXPECT_EQ(tvr_roots[0].items[1], n[2]);
  EXPECT_EQ(H(n[2])->index, 1);
  EXPECT_EQ(tvr_cyc_nbuffered, 2u);
  EXPECT_EQ(tvr_cyc_trigger, trigger - 1);
  for (Node* x : {n[0], n[2]}) {
    node_release(x);
    node_release(x);
  }
  EXPECT_EQ(tvr_roots[0].len, 0u);

  // Emptying the mature buffer resets the scheduled mature age.
  Node* m = node_new();
  MakeRoot(m);
  tvr_cyc_pass(0);
  ASSERT_EQ(tvr_roots[1].len, 1u);
  tvr_cyc_scheduled_mature_age = 5;
  node_release(m);
  EXPECT_EQ(tvr_cyc_scheduled_mature_age, 0u);
}

TEST_F(Gc, ScheduledCollection) {
  // Nothing buffered: no pass, age reset.
  tvr_cyc_scheduled_mature_age = 3;
  tvr_gen_limit = 7;
  tvr_cyc_collect_scheduled();
  EXPECT_EQ(tvr_cyc_scheduled_mature_age, 0u);
  EXPECT_EQ(tvr_gen_limit, 7);

  // Only nursery roots: age reset and a pass by the pass choice (minor).
  Node* a = node_new();
  MakeRoot(a);
  tvr_cyc_scheduled_mature_age = 3;
  tvr_cyc_collect_scheduled();
  EXPECT_EQ(tvr_gen_limit, 0);
  EXPECT_EQ(tvr_cyc_scheduled_mature_age, 0u);
  ASSERT_EQ(tvr_roots[1].len, 1u);  // a, promoted

  // Mature roots waiting: the age counts up to the threshold, then a full pass.
  UseThreshold("3");
  tvr_cyc_collect_scheduled();
  EXPECT_EQ(tvr_gen_limit, 0);
  EXPECT_EQ(tvr_cyc_scheduled_mature_age, 1u);
  tvr_cyc_collect_scheduled();
  EXPECT_EQ(tvr_gen_limit, 0);
  EXPECT_EQ(tvr_cyc_scheduled_mature_age, 2u);
  tvr_cyc_collect_scheduled();
  EXPECT_EQ(tvr_gen_limit, 1);
  EXPECT_EQ(tvr_cyc_scheduled_mature_age, 0u);
  EXPECT_EQ(tvr_roots[1].len, 0u);
  UseThreshold("1000000000");
  node_release(a);
}

TEST_F(Gc, CollectCyclesWithNothingBufferedRunsOneFullPass) {
  tvr_gen_limit = 0;
  tvr_cyc_live_after_full = 0;
  tvr_collect_cycles();
  EXPECT_EQ(tvr_gen_limit, 1);
  EXPECT_EQ(tvr_cyc_live_after_full, tvr_cyc_live);
}

TEST_F(Gc, ImmortalChildrenAreNeverTouched) {
  static struct {
    tvr_cyc_header h;
    Node n;
  } immortal = {{node_trace, node_free, 0, 0, 0, 0}, {-1, 999999, {}}};
  Node* a = node_new();
  Node* b = node_new();
  node_set(a, 0, b);
  node_set(b, 0, node_retain(a));
  node_set(a, 1, &immortal.n);
  node_release(a);
  EXPECT_EQ(tvr_cyc_pass(0), 2u);
  EXPECT_EQ(immortal.n.rc, -1);
  EXPECT_EQ(immortal.h.colour, 0u);
}

// A cycle of a million closures, each capturing a box that holds the next:
// the collector's traversals must not recurse on the machine stack.
TEST_F(Gc, MillionClosureCycleCollects) {
  constexpr int kN = 1000000;
  const uint64_t live = tvr_cyc_live;
  tvr_closure* first = tvr_closure_new(nullptr, 1);
  tvr_closure* cur = first;
  for (int i = 1; i < kN; ++i) {
    tvr_closure* next = tvr_closure_new(nullptr, 1);
    cur->captures[0] = tvr_box_new(TVR_BOX_CLOSURE);
    tvr_box_set_ref(cur->captures[0], next);
    cur = next;
  }
  cur->captures[0] = tvr_box_new(TVR_BOX_CLOSURE);
  tvr_box_set_ref(cur->captures[0], tvr_closure_retain_v(first));
  EXPECT_EQ(tvr_cyc_live, live + 2u * kN);
  tvr_closure_release(first);
  EXPECT_EQ(tvr_cyc_pass(0), 2u * kN);
  EXPECT_EQ(tvr_cyc_live, live);
}

// ---- randomised graphs ----------------------------------------------------

struct Model {
  std::vector<Node*> held;  // one reference per entry

  // After a complete collection, exactly the values reachable from the held
  // references are alive, and each count is its number of references.
  void Check(uint64_t start_live) {
    tvr_collect_cycles();
    std::vector<int64_t> refs(g_freed.size(), 0);
    std::vector<uint8_t> seen(g_freed.size(), 0);
    std::vector<Node*> stack;
    uint64_t reachable = 0;
    for (Node* n : held) {
      refs[n->id]++;
      stack.push_back(n);
    }
    while (!stack.empty()) {
      Node* n = stack.back();
      stack.pop_back();
      if (seen[n->id]) continue;
      seen[n->id] = 1;
      reachable++;
      for (Node* k : n->kids) {
        if (k == nullptr) continue;
        refs[k->id]++;
        stack.push_back(k);
      }
    }
    for (Node* n : held) stack.push_back(n);
    uint64_t bad_counts = 0;
    for (uint32_t id = 0; id < g_freed.size(); ++id) {
      ASSERT_EQ(g_freed[id] != 0, seen[id] == 0) << "node " << id;
    }
    std::fill(seen.begin(), seen.end(), 0);
    while (!stack.empty()) {
      Node* n = stack.back();
      stack.pop_back();
      if (seen[n->id]) continue;
      seen[n->id] = 1;
      if (n->rc != refs[n->id]) bad_counts++;
      for (Node* k : n->kids) {
        if (k != nullptr) stack.push_back(k);
      }
    }
    EXPECT_EQ(bad_counts, 0u);
    EXPECT_EQ(tvr_cyc_live - start_live, reachable);
  }
};

TEST_F(Gc, RandomGraphsCollectExactlyTheGarbage) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    UseThreshold(seed % 3 == 0 ? "1" : seed % 3 == 1 ? "7" : "64");
    std::mt19937 rng(seed);
    auto pick = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
    Model model;
    for (int round = 0; round < 4; ++round) {
      for (int op = 0; op < 2500; ++op) {
        std::vector<Node*>& held = model.held;
        const uint64_t r = pick(100);
        if (held.empty() || r < 14) {
          held.push_back(node_new());
        } else if (r < 44) {  // link two held values
          Node* a = held[pick(held.size())];
          Node* b = held[pick(held.size())];
          node_set(a, static_cast<int>(pick(4)), node_retain(b));
        } else if (r < 52) {  // cut a link
          node_set(held[pick(held.size())], static_cast<int>(pick(4)), nullptr);
        } else if (r < 76) {  // drop a reference
          const uint64_t i = pick(held.size());
          Node* n = held[i];
          held[i] = held.back();
          held.pop_back();
          node_release(n);
        } else if (r < 92) {  // take a reference to something further in
          Node* a = held[pick(held.size())];
          Node* k = a->kids[pick(4)];
          if (k != nullptr) held.push_back(node_retain(k));
        } else if (r < 94) {
          held.push_back(node_retain(held[pick(held.size())]));
        } else if (r < 97) {
          tvr_cyc_pass(0);
        } else if (r < 98) {
          tvr_cyc_pass(1);
        } else {
          tvr_cyc_collect_scheduled();
        }
        // Keep the graph from growing without bound.
        while (held.size() > 400) {
          Node* n = held.back();
          held.pop_back();
          node_release(n);
        }
      }
      model.Check(start_live_);
      if (HasFatalFailure()) return;
    }
    for (Node* n : model.held) node_release(n);
    model.held.clear();
    tvr_collect_cycles();
    EXPECT_EQ(tvr_cyc_live, start_live_);
  }
  UseThreshold("1000000000");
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

TEST_F(Gc, AllocationFailuresTrapOutOfMemory) {
  EXPECT_DEATH(
      {
        tvr_library_set_sink(stderr_sink, nullptr);
        tvr_mem_set_gate(refuse_all);
        node_new();
      },
      "record \\[<SOH>tolvc: out of memory\\\\n<US>TV4017<US>");
  // Growing a root buffer (its first block) fails the same way.
  EXPECT_DEATH(
      {
        tvr_library_set_sink(stderr_sink, nullptr);
        Node* n = node_new();
        node_retain(n);
        tvr_mem_set_gate(refuse_all);
        node_release(n);
      },
      "record \\[<SOH>tolvc: out of memory\\\\n<US>TV4017<US>");
}

}  // namespace
