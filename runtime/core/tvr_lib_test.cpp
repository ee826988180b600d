/*
 * Checks the library boundary by handing values out and in, then watching reference counts, arena
 * counters and the pending-exception flag. Each test runs on a fixture that returns the
 * process-wide state to a known start, because the arena, callback depth and poison flag outlive a
 * single test. Tests that observe a release keep a reference of their own, so that a count of 1
 * afterwards proves the arena let go of its share. Traps end the process, so those cases run in a
 * death-test child and are judged by what the sink prints to stderr.
 */
#include "tvr_lib.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tvr_alloc.h"
#include "tvr_bytes.h"
#include "tvr_exc.h"
#include "tvr_gc.h"

namespace {

// Writes the record readably (0x01 as <SOH>, 0x1F as <US>, a newline as \n)
// followed by the state a test may want to see after the trap.
void stderr_sink(void*, const uint8_t* rec, uint64_t len, uint64_t) {
  std::string out = "SINK [";
  for (uint64_t i = 0; i < len; ++i) {
    const uint8_t b = rec[i];
    if (b == 0x01) out += "<SOH>";
    else if (b == 0x1F) out += "<US>";
    else if (b == '\n') out += "\\n";
    else out += static_cast<char>(b);
  }
  // Depth and pending flag are read while the trap is being reported; the parent process cannot
  // inspect the child's memory, so this text is its only view of them.
  out += "] depth=" + std::to_string(tvr_library_callback_depth) +
         " pending=" + std::to_string(tvr_exc_pending()) + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

// Gives each test an empty arena, a clear poison flag and callback depth 0, and removes any
// allocation gate or exception a test leaves behind. Arena capacity is not restored, as a reset
// only zeroes the count.
class Library : public ::testing::Test {
 protected:
  void SetUp() override {
    // The threadsafe style runs the test binary afresh for each death test, so the child goes
    // through SetUp too and starts with its own untouched arena.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    tvr_library_set_sink(stderr_sink, nullptr);
    tvr_library_poisoned = 0;
    tvr_library_callback_depth = 0;
    tvr_library_arena_reset();
  }
  void TearDown() override {
    tvr_mem_set_gate(nullptr);
    tvr_library_arena_reset();
    tvr_exc_clear();
  }
};

// Returns a reference the caller owns. The length comes from strlen, so text with an embedded NUL
// has to be passed with an explicit length instead.
tvr_str* str(const char* text) { return tvr_str_new(text, std::strlen(text)); }

// ---- Out-arena ------------------------------------------------------------------------

TEST_F(Library, HandedOutValuesLiveUntilTheNextReleasingEntry) {
  // Keep a reference of our own to watch the arena's.
  tvr_str* s = str("hello");
  // The count becomes 2: one reference for the arena to take over, one for the test to read s
  // through after the release.
  tvr_str_retain(s);
  const char* data = nullptr;
  uint64_t len = 0;
  tvr_library_str_out(s, &data, &len);
  EXPECT_EQ(data, s->data);
  EXPECT_EQ(len, 5u);

  tvr_bytes* pool = tvr_bytes_new(TVR_BYTES_F32, 512);
  // The window covers elements 256 to 511 of the pool, so its data starts 256 floats in and its
  // length is 256 elements, not 1024 bytes.
  tvr_bytes* view = tvr_bytes_subarray(pool, 256, 512);
  float* fdata = nullptr;
  uint64_t flen = 0;
  tvr_library_f32_out(view, &fdata, &flen);  // the arena owns the view now
  EXPECT_EQ(fdata, static_cast<float*>(pool->data) + 256);
  EXPECT_EQ(flen, 256u);
  EXPECT_EQ(pool->rc, 2);  // ours and the view's

  tvr_bytes* bytes = tvr_bytes_from_data(reinterpret_cast<const uint8_t*>("xyz"), 3);
  tvr_bytes_retain(bytes);
  uint8_t* bdata = nullptr;
  uint64_t blen = 0;
  tvr_library_bytes_out(bytes, &bdata, &blen);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bdata), blen), "xyz");

  // Flag 0 releases nothing, so all three entries stay and the pointers handed out remain usable.
  tvr_library_entry(0, "tvpr_plimb_collect");
  EXPECT_EQ(tvr_library_arena_n, 3u);
  EXPECT_EQ(s->rc, 2);
  EXPECT_EQ(std::string(data, len), "hello");
  fdata[255] = 1.5f;  // still a live window

  // A non-zero flag empties the arena before the entry does its work. Each watched count drops
  // from 2 to 1, the pool's because the released view gave back its hold on it.
  tvr_library_entry(1, "tvpr_plimb_process");
  EXPECT_EQ(tvr_library_arena_n, 0u);
  EXPECT_EQ(s->rc, 1);
  EXPECT_EQ(bytes->rc, 1);
  EXPECT_EQ(pool->rc, 1);  // the view is gone
  EXPECT_EQ(std::string(tvr_library_entry_symbol), "tvpr_plimb_process");
  tvr_str_release(s);
  tvr_bytes_release(bytes);
  tvr_bytes_release(pool);
}

// Needs a capacity of at most 16 on entry, since capacity never shrinks. Growth happens only when
// a push finds the arena full: push 17 (i = 16) moves it from 16 to 32, and push 33 (i = 32) from
// 32 to 64.
TEST_F(Library, ArenaStartsAtSixteenAndDoubles) {
  std::vector<tvr_str*> mine;
  const char* data;
  uint64_t len;
  for (int i = 0; i < 33; ++i) {
    tvr_str* s = str("v");
    mine.push_back(tvr_str_retain(s));
    tvr_library_str_out(s, &data, &len);
    const uint64_t want = i < 16 ? 16 : i < 32 ? 32 : 64;
    ASSERT_EQ(tvr_library_arena_cap, want) << "after " << i + 1;
  }
  tvr_library_collect();
  EXPECT_EQ(tvr_library_arena_n, 0u);
  for (tvr_str* s : mine) {
    EXPECT_EQ(s->rc, 1);
    tvr_str_release(s);
  }
}

TEST_F(Library, FailedArenaGrowthTrapsOutOfMemory) {
  // The string is made before the gate starts refusing memory, so the arena's growth is what
  // fails. The child's arena has capacity 0, which makes the very first push allocate.
  EXPECT_DEATH(
      {
        tvr_str* s = str("x");
        tvr_mem_set_gate([](size_t) { return 0; });
        const char* data;
        uint64_t len;
        tvr_library_str_out(s, &data, &len);
      },
      "SINK \\[<SOH>tolvc: out of memory\\\\n<US>TV4017<US>");
}

// ---- Host values in ------------------------------------------------------------------

TEST_F(Library, StringsAndBytesIn) {
  tvr_str* empty = tvr_library_str_in(reinterpret_cast<const char*>(8), 0);  // never read
  EXPECT_EQ(empty->len, 0u);
  EXPECT_EQ(empty->data[0], '\0');
  tvr_str_release(empty);
  tvr_str* s = tvr_library_str_in("ab\0c", 4);
  EXPECT_EQ(std::string(s->data, s->len), std::string("ab\0c", 4));
  tvr_str_release(s);

  const uint8_t raw[] = {1, 2, 255};
  tvr_bytes* b = tvr_library_bytes_in(raw, 3, "x: bad\n");
  EXPECT_EQ(b->kind, TVR_BYTES_U8);
  EXPECT_EQ(b->len, 3u);
  EXPECT_EQ(std::memcmp(b->data, raw, 3), 0);
  tvr_bytes_release(b);
  // A null pointer is accepted as long as the length is 0; only null with a non-zero length traps.
  for (const uint8_t* p : {static_cast<const uint8_t*>(nullptr), raw}) {
    tvr_bytes* e = tvr_library_bytes_in(p, 0, "x: bad\n");
    EXPECT_EQ(e->len, 0u);
    tvr_bytes_release(e);
  }
  EXPECT_EQ(tvr_exc_pending(), 0);
}

TEST_F(Library, NullSpanWithALengthTrapsInsteadOfHandingBackZeros) {
  // The span check comes before any allocation and uses its own fixed text, so the caller's
  // message must not appear.
  EXPECT_DEATH(tvr_library_bytes_in(nullptr, 4, "tvpr_x: 'data' out of range\n"),
               "SINK \\[<SOH>tolvc: native callback passed a NULL span with nonzero "
               "length\\\\n<US>TV4019<US>");
}

TEST_F(Library, ImpossibleByteLengthTrapsWithTheCallersMessageAndClearsTheRangeError) {
  static const uint8_t one = 0;
  // The length is 2^53. Creating the array fails and leaves an exception, which is cleared before
  // the trap, hence pending=0. The single byte is never read, because the trap precedes the copy.
  EXPECT_DEATH(tvr_library_bytes_in(&one, 9007199254740992ull, "tvpr_x: 'length' out of range\n"),
               "SINK \\[<SOH>tvpr_x: 'length' out of range\\\\n<US>TV4019<US>.*pending=0");
}

TEST_F(Library, IntegersInAcceptEverySafeInteger) {
  struct {
    int64_t v;
    double want;
  } i64s[] = {{0, 0.0}, {-1, -1.0}, {9007199254740991, 9007199254740991.0},
              {-9007199254740991, -9007199254740991.0}};
  for (const auto& c : i64s) EXPECT_EQ(tvr_library_i64_in(c.v, "m\n"), c.want) << c.v;
  struct {
    uint64_t v;
    double want;
  } u64s[] = {{0, 0.0}, {1, 1.0}, {9007199254740991ull, 9007199254740991.0}};
  for (const auto& c : u64s) EXPECT_EQ(tvr_library_u64_in(c.v, "m\n"), c.want) << c.v;
}

TEST_F(Library, IntegersInTrapOutsideTheSafeRange) {
  const char* re = "SINK \\[<SOH>tvpr_x: 'v' out of range\\\\n<US>TV4019<US>";
  const char* msg = "tvpr_x: 'v' out of range\n";
  // 2^53 is the first value refused, although a double holds it exactly: from there on
  // neighbouring integers share a double, as 2^53 + 1 would round to 2^53.
  EXPECT_DEATH(tvr_library_i64_in(9007199254740992, msg), re);
  EXPECT_DEATH(tvr_library_i64_in(-9007199254740992, msg), re);
  EXPECT_DEATH(tvr_library_i64_in(INT64_MIN, msg), re);
  EXPECT_DEATH(tvr_library_u64_in(9007199254740992ull, msg), re);
  EXPECT_DEATH(tvr_library_u64_in(UINT64_MAX, msg), re);
}

// ---- Entry guard ------------------------------------------------------------------------

TEST_F(Library, EntryFromInsideAHostCallbackTraps) {
  // The depth is non-zero when the entry runs, yet the sink must print depth=0, which shows it is
  // cleared before the trap reports. The entry's name appears both in the message and as the
  // record's last field.
  EXPECT_DEATH(
      {
        tvr_library_callback_begin();
        tvr_library_entry(1, "tvpr_plimb_process");
      },
      "SINK \\[<SOH>tolvc: library entry 'tvpr_plimb_process' invoked from a host "
      "callback\\\\n<US>TV4026<US>tvpr_plimb_process\\] depth=0");
}

TEST_F(Library, EntryWhilePoisonedAbortsWithoutASecondReport) {
  // Poison is set inside the statement, so only the child is affected. If the guard returned, the
  // exit with status 0 would fail the SIGABRT check.
  EXPECT_EXIT(
      {
        tvr_library_poisoned = 1;
        tvr_library_entry(1, "tvpr_plimb_process");
        std::fprintf(stderr, "returned\n");
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGABRT), ::testing::Not(::testing::HasSubstr("SINK")));
}

// ---- Reset and collect ------------------------------------------------------------------

std::vector<std::string> g_log;

// Logs the state at the moment it is called, which proves that the exception and the arena were
// cleared before the registry ran.
void reset_a() {
  g_log.push_back("a arena=" + std::to_string(tvr_library_arena_n) +
                  " pending=" + std::to_string(tvr_exc_pending()));
}
void reset_b() { g_log.push_back("b"); }
void session() { g_log.push_back("session"); }

// A collector-managed node that points at itself.
struct Node {
  int64_t rc;
  Node* next;
};
// Reports the node's one outgoing reference, which is how the collector can find that the
// remaining count comes from the cycle itself.
void node_trace(void* v, tvr_cyc_visit_fn visit, void* ctx) {
  Node* n = static_cast<Node*>(v);
  if (n->next != nullptr) visit(n->next, ctx);
}
void node_free(void* v) { tvr_cyc_free(v); }

// Leaves one unreachable self-cycle for the collector. A full collection
// first, so that the release below only buffers the node as a possible root
// instead of setting off a pass of its own.
void make_garbage_cycle() {
  tvr_collect_cycles();
  Node* n = static_cast<Node*>(tvr_cyc_alloc(sizeof(Node), node_trace, node_free));
  n->rc = 2;  // ours and its own
  n->next = n;
  n->rc -= 1;  // drop ours: only the cycle keeps it
  // The count is 1 here, so counting alone would never free the node; this call tells the
  // collector about it.
  tvr_cyc_on_release(n);
}

TEST_F(Library, ResetLeavesTheLibraryAsNew) {
  g_log.clear();
  tvr_library_register_reset(reset_a);
  tvr_library_register_reset(reset_b);
  tvr_lib_set_session_cleanup(session);

  tvr_str* watched = str("out");
  tvr_str_retain(watched);
  const char* data;
  uint64_t len;
  tvr_library_str_out(watched, &data, &len);
  tvr_throw_str(str("pending"));
  // Clears older garbage so that the baseline count changes only by the node made next.
  tvr_collect_cycles();
  const uint64_t live_before = tvr_cyc_live;
  make_garbage_cycle();
  ASSERT_EQ(tvr_cyc_live, live_before + 1);

  tvr_library_reset();
  EXPECT_EQ(tvr_exc_pending(), 0);
  EXPECT_EQ(tvr_library_arena_n, 0u);
  EXPECT_EQ(watched->rc, 1);
  EXPECT_EQ(tvr_cyc_live, live_before);
  EXPECT_THAT(g_log, ::testing::ElementsAre("a arena=0 pending=0", "b", "session"));

  // Registrations last for the process: a second reset runs them again.
  g_log.clear();
  tvr_library_reset();
  EXPECT_THAT(g_log, ::testing::ElementsAre("a arena=0 pending=0", "b", "session"));
  // The hook is process-wide, so it is removed before later tests run.
  tvr_lib_set_session_cleanup(nullptr);
  tvr_str_release(watched);
}

TEST_F(Library, CollectReleasesTheArenaAndCollectsCyclesButKeepsTheException) {
  g_log.clear();
  tvr_str* watched = str("out");
  tvr_str_retain(watched);
  const char* data;
  uint64_t len;
  tvr_library_str_out(watched, &data, &len);
  tvr_throw_f64(7);
  tvr_collect_cycles();
  const uint64_t live_before = tvr_cyc_live;
  make_garbage_cycle();
  ASSERT_EQ(tvr_cyc_live, live_before + 1);

  tvr_library_collect();
  EXPECT_EQ(watched->rc, 1);
  EXPECT_EQ(tvr_library_arena_n, 0u);
  EXPECT_EQ(tvr_cyc_live, live_before);
  // Unlike a reset, a collection leaves the thrown 7 pending; TearDown clears it.
  EXPECT_EQ(tvr_exc_pending(), 1);
  // Reset functions registered by an earlier test in this process must not be run by a collection.
  EXPECT_TRUE(g_log.empty());
  tvr_str_release(watched);
}

}  // namespace
