// The generational trial-deletion cycle collector.
//
// Traversals run on one explicit work stack instead of the machine stack, so a
// graph of any depth (a chain of a million closures) is collected safely. The
// order of effects is exactly that of a depth-first recursion through the
// trace functions: a visitor only pushes the child; when an item is popped its
// effect is applied, and if it descends, the children its trace pushed are
// reversed so the first child is handled (with its whole subtree) first.
// Effects that a recursion would apply after the children (collect white's
// append to the white list, the cross-generation free) are pushed as a
// separate "post" item underneath the children.
#include "tvr_gc.h"

#include <cstdlib>
#include <cstring>

#include "tvr_alloc.h"
#include "tvr_str.h"

static_assert(sizeof(tvr_cyc_header) == 32, "collectable header is 32 bytes");
static_assert(offsetof(tvr_cyc_header, trace) == 0 && offsetof(tvr_cyc_header, free) == 8 &&
                  offsetof(tvr_cyc_header, colour) == 16 &&
                  offsetof(tvr_cyc_header, buffered) == 20 &&
                  offsetof(tvr_cyc_header, generation) == 22 &&
                  offsetof(tvr_cyc_header, index) == 24,
              "collectable header layout");

extern "C" {

uint64_t tvr_cyc_live = 0;
tvr_cyc_vec tvr_roots[2] = {};
uint64_t tvr_cyc_nbuffered = 0;
uint64_t tvr_cyc_trigger = 0;
uint8_t tvr_collecting = 0;
uint64_t tvr_cyc_live_after_full = 0;
uint64_t tvr_cyc_scheduled_mature_age = 0;
uint16_t tvr_gen_limit = 0;
tvr_cyc_vec tvr_cands = {};
tvr_cyc_vec tvr_white = {};
tvr_cyc_vec tvr_promote = {};
tvr_cyc_vec tvr_xgen = {};
uint64_t tvr_xg_freed = 0;

}  // extern "C"

namespace {

constexpr uint64_t kFirstCap = 64;
constexpr uint64_t kDefaultThreshold = 256;

uint64_t g_threshold = 0;  // 0: not read yet

inline int64_t& rc_of(void* v) { return *static_cast<int64_t*>(v); }
inline tvr_cyc_header* hdr(void* v) { return tvr_cyc_hdr(v); }

void* grow_block(void* items, uint64_t cap, size_t elem) {
  if (cap > SIZE_MAX / elem) tvr_oom();
  void* p = tvr_mem_realloc(items, static_cast<size_t>(cap) * elem);
  if (p == nullptr) tvr_oom();
  return p;
}

void vec_push(tvr_cyc_vec* v, void* value) {
  if (v->len == v->cap) {
    uint64_t cap = v->cap == 0 ? kFirstCap : v->cap * 2;
    v->items = static_cast<void**>(grow_block(v->items, cap, sizeof(void*)));
    v->cap = cap;
  }
  v->items[v->len++] = value;
}

// ---- the work stack -------------------------------------------------------

enum Op : uint32_t {
  kMarkGrey,
  kScan,
  kScanBlack,
  kCollectWhite,
  kCollectWhitePost,
  kXgChild,
  kXgChildPost,
};

struct Item {
  void* value;
  Op op;
};

Item* g_stack = nullptr;
uint64_t g_stack_len = 0;
uint64_t g_stack_cap = 0;
bool g_driving = false;

void stack_push(void* value, Op op) {
  if (g_stack_len == g_stack_cap) {
    uint64_t cap = g_stack_cap == 0 ? kFirstCap : g_stack_cap * 2;
    g_stack = static_cast<Item*>(grow_block(g_stack, cap, sizeof(Item)));
    g_stack_cap = cap;
  }
  g_stack[g_stack_len++] = Item{value, op};
}

tvr_cyc_visit_fn visitor_of(Op op);

// Calls the value's trace with the visitor of `op` and puts the pushed
// children in visiting order (first child on top).
void descend(void* value, Op op) {
  tvr_cyc_trace_fn trace = hdr(value)->trace;
  if (trace == nullptr) return;
  uint64_t base = g_stack_len;
  trace(value, visitor_of(op), nullptr);
  for (uint64_t lo = base, hi = g_stack_len; hi > lo + 1; ++lo, --hi) {
    Item t = g_stack[lo];
    g_stack[lo] = g_stack[hi - 1];
    g_stack[hi - 1] = t;
  }
}

// Null, immortal values and values of a generation the pass leaves alone.
inline bool ignored(void* v) {
  return v == nullptr || rc_of(v) == TVR_IMMORTAL || hdr(v)->generation > tvr_gen_limit;
}

void promote_if_nursery(void* v) {
  if (hdr(v)->generation == 0) vec_push(&tvr_promote, v);
}

// Purple, and into its generation's root buffer once.
void buffer_root(void* v) {
  tvr_cyc_header* h = hdr(v);
  h->colour = TVR_CYC_PURPLE;
  if (h->buffered) return;
  tvr_cyc_vec* buf = &tvr_roots[h->generation != 0 ? 1 : 0];
  h->buffered = 1;
  h->index = static_cast<int64_t>(buf->len);
  vec_push(buf, v);
  tvr_cyc_nbuffered++;
}

void apply(const Item& it) {
  void* v = it.value;
  tvr_cyc_header* h;
  switch (it.op) {
    case kMarkGrey:
      if (ignored(v)) return;
      h = hdr(v);
      rc_of(v) -= 1;
      if (h->colour != TVR_CYC_GREY) {
        h->colour = TVR_CYC_GREY;
        descend(v, kMarkGrey);
      }
      return;
    case kScan:
      if (ignored(v)) return;
      h = hdr(v);
      if (h->colour != TVR_CYC_GREY) return;
      if (rc_of(v) == 0) {
        h->colour = TVR_CYC_WHITE;
        descend(v, kScan);
      } else {
        h->colour = TVR_CYC_BLACK;
        promote_if_nursery(v);
        descend(v, kScanBlack);
      }
      return;
    case kScanBlack:
      if (ignored(v)) return;
      h = hdr(v);
      rc_of(v) += 1;
      if (h->colour != TVR_CYC_BLACK) {
        h->colour = TVR_CYC_BLACK;
        promote_if_nursery(v);
        descend(v, kScanBlack);
      }
      return;
    case kCollectWhite:
      if (ignored(v)) return;
      h = hdr(v);
      if (h->colour != TVR_CYC_WHITE || h->buffered) return;
      h->colour = TVR_CYC_COLLECTED;
      stack_push(v, kCollectWhitePost);
      descend(v, kCollectWhite);
      return;
    case kCollectWhitePost:
      vec_push(&tvr_white, v);
      return;
    case kXgChild:
      // Not limited by generation: this frees mature values too.
      if (v == nullptr || rc_of(v) == TVR_IMMORTAL) return;
      if (rc_of(v) >= 2) {
        rc_of(v) -= 1;
        buffer_root(v);
        return;
      }
      rc_of(v) = 0;
      if (hdr(v)->buffered) tvr_cyc_on_dead(v);
      stack_push(v, kXgChildPost);
      descend(v, kXgChild);
      return;
    case kXgChildPost:
      hdr(v)->free(v);
      tvr_xg_freed++;
      return;
  }
}

void drive() {
  bool outer = !g_driving;
  g_driving = true;
  while (g_stack_len > 0) {
    Item it = g_stack[--g_stack_len];
    apply(it);
  }
  if (outer) g_driving = false;
}

// Visits the children of `value` with `op`, completely.
void visit_children(void* value, Op op) {
  bool outer = !g_driving;
  g_driving = true;
  descend(value, op);
  drive();
  if (outer) g_driving = false;
}

// Visitors called from trace functions. Inside a traversal they only push;
// called on their own they run the traversal to its end.
void visit_as(void* child, Op op) {
  stack_push(child, op);
  if (!g_driving) drive();
}

void mg_visit(void* c, void*) { visit_as(c, kMarkGrey); }
void scan_visit(void* c, void*) { visit_as(c, kScan); }
void sb_visit(void* c, void*) { visit_as(c, kScanBlack); }
void cw_visit(void* c, void*) { visit_as(c, kCollectWhite); }
void xg_visit(void* c, void*) { visit_as(c, kXgChild); }

tvr_cyc_visit_fn visitor_of(Op op) {
  switch (op) {
    case kMarkGrey: return mg_visit;
    case kScan: return scan_visit;
    case kScanBlack: return sb_visit;
    case kCollectWhite: return cw_visit;
    case kXgChild: return xg_visit;
    default: return nullptr;  // post items never descend
  }
}

// strtol's decimal reading in the C locale, whatever locale the host set:
// leading white space, an optional sign, then digits; saturates on overflow.
int64_t parse_decimal(const char* s) {
  while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
  bool neg = false;
  if (*s == '+' || *s == '-') neg = (*s++ == '-');
  uint64_t acc = 0;
  bool overflow = false;
  for (; *s >= '0' && *s <= '9'; ++s) {
    uint64_t d = static_cast<uint64_t>(*s - '0');
    if (acc > (UINT64_MAX - d) / 10) {
      overflow = true;
    } else {
      acc = acc * 10 + d;
    }
  }
  const uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (neg) return (overflow || acc > kMax) ? INT64_MIN : -static_cast<int64_t>(acc);
  return (overflow || acc > kMax) ? INT64_MAX : static_cast<int64_t>(acc);
}

void run_chosen_pass() {
  tvr_cyc_pass(tvr_cyc_choose_full(tvr_cyc_live, tvr_cyc_live_after_full, tvr_roots[1].len));
}

}  // namespace

extern "C" {

void tvr_mg_visit(void* child, void* ctx) { mg_visit(child, ctx); }
void tvr_scan_visit(void* child, void* ctx) { scan_visit(child, ctx); }
void tvr_sb_visit(void* child, void* ctx) { sb_visit(child, ctx); }
void tvr_cw_visit(void* child, void* ctx) { cw_visit(child, ctx); }
void tvr_xg_child_visit(void* child, void* ctx) { xg_visit(child, ctx); }

// Minor passes only: an external child of a white value is pinned once per
// reference, so the free step cannot lose it.
void tvr_xg_pin_visit(void* child, void*) {
  if (child == nullptr || rc_of(child) == TVR_IMMORTAL) return;
  if (hdr(child)->generation <= tvr_gen_limit) return;
  rc_of(child) += 1;
  vec_push(&tvr_xgen, child);
}

uint64_t tvr_cyc_parse_threshold(const char* text) {
  if (text == nullptr) return kDefaultThreshold;
  int64_t n = parse_decimal(text);
  return n < 1 ? kDefaultThreshold : static_cast<uint64_t>(n);
}

uint64_t tvr_cyc_threshold(void) {
  if (g_threshold == 0) g_threshold = tvr_cyc_parse_threshold(std::getenv("TVR_CYCLE_THRESHOLD"));
  return g_threshold;
}

void tvr_cyc_threshold_forget(void) { g_threshold = 0; }

int tvr_cyc_choose_full(uint64_t live, uint64_t live_after_full, uint64_t mature_roots) {
  uint64_t m = live_after_full > 4096 ? live_after_full : 4096;
  if (live > m + (m >> 2)) return 1;
  uint64_t backlog = live >> 2;
  if (backlog < 256) backlog = 256;
  return mature_roots >= backlog ? 1 : 0;
}

void* tvr_cyc_alloc(size_t payload, tvr_cyc_trace_fn trace, tvr_cyc_free_fn free_fn) {
  if (payload > SIZE_MAX - sizeof(tvr_cyc_header)) tvr_oom();
  size_t total = sizeof(tvr_cyc_header) + payload;
  void* block = tvr_mem_alloc(total);
  if (block == nullptr) tvr_oom();
  std::memset(block, 0, total);
  auto* h = static_cast<tvr_cyc_header*>(block);
  h->trace = trace;
  h->free = free_fn;
  h->colour = TVR_CYC_BLACK;
  tvr_cyc_live++;
  return static_cast<char*>(block) + sizeof(tvr_cyc_header);
}

void tvr_cyc_free(void* value) {
  if (value == nullptr) return;
  tvr_mem_free(hdr(value));
  tvr_cyc_live--;
}

void tvr_cyc_on_release(void* value) {
  buffer_root(value);
  if (!tvr_collecting && tvr_cyc_nbuffered >= tvr_cyc_trigger) run_chosen_pass();
}

void tvr_cyc_on_dead(void* value) {
  tvr_cyc_header* h = hdr(value);
  if (!h->buffered) return;
  // A value sits in the buffer of the generation it had when buffered; look
  // in the other one too rather than leave a dangling entry behind.
  int gen = h->generation != 0 ? 1 : 0;
  uint64_t i = static_cast<uint64_t>(h->index);
  if (!(i < tvr_roots[gen].len && tvr_roots[gen].items[i] == value)) gen = 1 - gen;
  tvr_cyc_vec* buf = &tvr_roots[gen];
  if (i < buf->len && buf->items[i] == value) {
    void* last = buf->items[--buf->len];
    if (last != value) {
      buf->items[i] = last;
      hdr(last)->index = static_cast<int64_t>(i);
    }
  }
  h->buffered = 0;
  if (tvr_cyc_nbuffered > 0) tvr_cyc_nbuffered--;
  if (tvr_cyc_trigger > 0) tvr_cyc_trigger--;
  if (gen == 1 && buf->len == 0) tvr_cyc_scheduled_mature_age = 0;
}

uint64_t tvr_cyc_pass(int full) {
  if (tvr_collecting) return 0;
  tvr_collecting = 1;
  tvr_cands.len = 0;
  tvr_gen_limit = full ? 1 : 0;
  const bool minor = tvr_gen_limit == 0;

  // Gather the purple roots; entries that turned black again are dropped.
  for (int g = 0; g <= tvr_gen_limit; ++g) {
    tvr_cyc_vec* buf = &tvr_roots[g];
    for (uint64_t i = 0; i < buf->len; ++i) {
      void* v = buf->items[i];
      tvr_cyc_header* h = hdr(v);
      h->buffered = 0;
      if (h->colour == TVR_CYC_PURPLE) vec_push(&tvr_cands, v);
    }
    buf->len = 0;
  }

  tvr_white.len = 0;
  if (tvr_cands.len > 0) {
    // Mark: take away every reference internal to the candidates' subgraphs.
    for (uint64_t i = 0; i < tvr_cands.len; ++i) {
      void* v = tvr_cands.items[i];
      if (hdr(v)->colour == TVR_CYC_GREY) continue;
      hdr(v)->colour = TVR_CYC_GREY;
      visit_children(v, kMarkGrey);
    }
    // Scan: what still has a count is live and gets its references back.
    for (uint64_t i = 0; i < tvr_cands.len; ++i) {
      void* v = tvr_cands.items[i];
      tvr_cyc_header* h = hdr(v);
      if (h->colour != TVR_CYC_GREY) continue;
      if (rc_of(v) == 0) {
        h->colour = TVR_CYC_WHITE;
        visit_children(v, kScan);
      } else {
        h->colour = TVR_CYC_BLACK;
        promote_if_nursery(v);
        visit_children(v, kScanBlack);
      }
    }
    // Collect: the white list, children before their parents.
    for (uint64_t i = 0; i < tvr_cands.len; ++i) {
      void* v = tvr_cands.items[i];
      tvr_cyc_header* h = hdr(v);
      if (h->colour != TVR_CYC_WHITE || h->buffered) continue;
      h->colour = TVR_CYC_COLLECTED;
      visit_children(v, kCollectWhite);
      vec_push(&tvr_white, v);
    }
    // Mature values that nursery garbage refers to are pinned before the
    // garbage goes, and released properly afterwards.
    if (minor) {
      for (uint64_t i = 0; i < tvr_white.len; ++i) {
        void* v = tvr_white.items[i];
        tvr_cyc_trace_fn trace = hdr(v)->trace;
        if (trace != nullptr) trace(v, tvr_xg_pin_visit, nullptr);
      }
    }
    for (uint64_t i = 0; i < tvr_promote.len; ++i) hdr(tvr_promote.items[i])->generation = 1;
    tvr_promote.len = 0;
    if (minor) {
      for (uint64_t i = 0; i < tvr_cands.len; ++i) {
        void* v = tvr_cands.items[i];
        if (hdr(v)->colour == TVR_CYC_COLLECTED) continue;
        buffer_root(v);
      }
    }
  }

  // Free. The free functions release only what the collector does not trace;
  // releases they make only buffer roots (no pass starts while collecting).
  uint64_t nwhite = tvr_white.len;
  for (uint64_t i = 0; i < nwhite; ++i) {
    void* v = tvr_white.items[i];
    hdr(v)->free(v);
  }
  tvr_white.len = 0;

  // Cross-generation release of the pinned mature values.
  tvr_xg_freed = 0;
  for (uint64_t i = 0; i < tvr_xgen.len; ++i) {
    void* v = tvr_xgen.items[i];
    int64_t& rc = rc_of(v);
    if (rc != 1 && rc != 2) {
      rc -= 2;
      buffer_root(v);
      continue;
    }
    rc = 0;
    if (hdr(v)->buffered) tvr_cyc_on_dead(v);
    visit_children(v, kXgChild);
    hdr(v)->free(v);
    tvr_xg_freed++;
  }
  tvr_xgen.len = 0;

  if (full) {
    tvr_cyc_live_after_full = tvr_cyc_live;
    tvr_cyc_scheduled_mature_age = 0;
  }
  tvr_cyc_nbuffered = tvr_roots[0].len + tvr_roots[1].len;
  uint64_t threshold = tvr_cyc_threshold();
  tvr_collecting = 0;
  tvr_cyc_trigger = tvr_cyc_nbuffered + threshold;
  return nwhite + tvr_xg_freed;
}

void tvr_cyc_collect_scheduled(void) {
  if (tvr_roots[0].len == 0 && tvr_roots[1].len == 0) {
    tvr_cyc_scheduled_mature_age = 0;
    return;
  }
  if (tvr_roots[1].len == 0) {
    tvr_cyc_scheduled_mature_age = 0;
    run_chosen_pass();
    return;
  }
  tvr_cyc_scheduled_mature_age++;
  if (tvr_cyc_scheduled_mature_age >= tvr_cyc_threshold()) {
    tvr_cyc_pass(1);
  } else {
    run_chosen_pass();
  }
}

void tvr_collect_cycles(void) {
  for (;;) {
    uint64_t freed = tvr_cyc_pass(1);
    if (freed == 0) return;
    if (tvr_roots[0].len == 0 && tvr_roots[1].len == 0) return;
  }
}

}  // extern "C"
