// Boxes, closures, class objects and tagged unions.
//
// Destroying a cell releases what it holds, which may destroy further cells
// (a closure's capture box holding the next closure, and so on). Done by plain
// recursion, a long chain would overflow the machine stack, so a cell whose
// count reaches 0 while another cell is being destroyed is queued instead and
// destroyed by the outermost release, in a loop. The queue is intrusive: a dead
// cell is out of its root buffer, so its header's index field is free to link
// it, and releasing never needs memory.
#include "tvr_cell.h"

#include <cstring>

#include "tvr_alloc.h"
#include "tvr_arr.h"
#include "tvr_error.h"

namespace {

void* g_dead = nullptr;      // queued dead cells, linked through the header index
bool g_destroying = false;   // a release is destroying cells

void destroy_box(tvr_box* b);
void destroy_closure(tvr_closure* c);
void destroy_union(tvr_union* u);

void destroy(void* cell) {
  tvr_cyc_free_fn kind = tvr_cyc_hdr(cell)->free;
  if (kind == tvr_box_gcfree) {
    destroy_box(static_cast<tvr_box*>(cell));
  } else if (kind == tvr_closure_gcfree) {
    destroy_closure(static_cast<tvr_closure*>(cell));
  } else {
    destroy_union(static_cast<tvr_union*>(cell));
  }
}

// The shared release of the three cell types.
void release_cell(void* cell) {
  if (cell == nullptr) return;
  int64_t* rc = static_cast<int64_t*>(cell);
  if (*rc == TVR_IMMORTAL) return;
  *rc -= 1;
  if (*rc > 0) {
    tvr_cyc_on_release(cell);
    return;
  }
  tvr_cyc_on_dead(cell);
  if (g_destroying) {
    tvr_cyc_hdr(cell)->index = reinterpret_cast<intptr_t>(g_dead);
    g_dead = cell;
    return;
  }
  g_destroying = true;
  destroy(cell);
  while (g_dead != nullptr) {
    void* next = g_dead;
    g_dead = reinterpret_cast<void*>(static_cast<intptr_t>(tvr_cyc_hdr(next)->index));
    tvr_cyc_hdr(next)->index = 0;
    destroy(next);
  }
  g_destroying = false;
}

void* retain_cell(void* cell) {
  if (cell == nullptr) return nullptr;
  tvr_cyc_retain(cell);
  return cell;
}

void* new_cell(size_t size, tvr_cyc_trace_fn trace, tvr_cyc_free_fn free_fn) {
  void* cell = tvr_cyc_alloc(size, trace, free_fn);
  *static_cast<int64_t*>(cell) = 1;
  return cell;
}

// Releases a box's value by the box's kind.
void drop_box_value(const tvr_box* b, void* value) {
  if (value == nullptr) return;
  switch (b->kind) {
    case TVR_BOX_STR: tvr_str_release(static_cast<tvr_str*>(value)); break;
    case TVR_BOX_ARR: tvr_arr_release(static_cast<tvr_arr*>(value)); break;
    case TVR_BOX_CLOSURE: tvr_closure_release(static_cast<tvr_closure*>(value)); break;
    case TVR_BOX_REF:
      if (b->release != nullptr) b->release(value);
      break;
    default: break;  // numbers and booleans own nothing
  }
}

void destroy_box(tvr_box* b) {
  drop_box_value(b, b->value.ref);
  tvr_cyc_free(b);
}

void destroy_closure(tvr_closure* c) {
  for (uint64_t i = 0; i < c->ncaptures; ++i) tvr_box_release(c->captures[i]);
  tvr_box_release(c->extra);
  tvr_cyc_free(c);
}

void destroy_union(tvr_union* u) {
  if (u->release != nullptr && u->value.ref != nullptr) u->release(u->value.ref);
  tvr_cyc_free(u);
}

tvr_union* new_union(int32_t tag) {
  auto* u = static_cast<tvr_union*>(new_cell(sizeof(tvr_union), tvr_union_trace, tvr_union_gcfree));
  u->tag = tag;
  return u;
}

}  // namespace

extern "C" {

// ---- boxes ------------------------------------------------------------------

tvr_box* tvr_box_new(tvr_box_kind kind) {
  auto* b = static_cast<tvr_box*>(new_cell(sizeof(tvr_box), tvr_box_trace, tvr_box_gcfree));
  b->kind = kind;
  return b;
}

tvr_box* tvr_box_new_obj(tvr_cell_retain_fn retain, tvr_cell_release_fn release,
                         tvr_cyc_trace_fn trace) {
  tvr_box* b = tvr_box_new(TVR_BOX_REF);
  b->retain = retain;
  b->release = release;
  b->trace = trace;
  return b;
}

double tvr_box_get_f64(const tvr_box* b) { return b->value.f64; }
bool tvr_box_get_bool(const tvr_box* b) { return b->value.u64 != 0; }
void tvr_box_set_f64(tvr_box* b, double value) { b->value.f64 = value; }
void tvr_box_set_bool(tvr_box* b, bool value) { b->value.u64 = value ? 1 : 0; }

void* tvr_box_get_ref(const tvr_box* b) {
  void* v = b->value.ref;
  switch (b->kind) {
    case TVR_BOX_STR: return tvr_str_retain(static_cast<tvr_str*>(v));
    case TVR_BOX_ARR: return v == nullptr ? nullptr : tvr_arr_retain(static_cast<tvr_arr*>(v));
    case TVR_BOX_CLOSURE: return retain_cell(v);
    case TVR_BOX_REF:
      if (v == nullptr || b->retain == nullptr) return v;
      return b->retain(v);
    default: tvr_trap("tolvc: internal error: box_get_ref on a scalar box\n");
  }
}

void tvr_box_set_ref(tvr_box* b, void* value) {
  void* old = b->value.ref;
  const bool owns = b->kind >= TVR_BOX_STR && b->kind <= TVR_BOX_REF;
  b->value.ref = value;
  if (owns) drop_box_value(b, old);
}

void tvr_box_release(tvr_box* b) { release_cell(b); }

void tvr_box_trace(void* cell, tvr_cyc_visit_fn visit, void* ctx) {
  auto* b = static_cast<tvr_box*>(cell);
  if (b->value.ref == nullptr) return;
  if (b->kind == TVR_BOX_CLOSURE || (b->kind == TVR_BOX_REF && b->trace != nullptr)) {
    visit(b->value.ref, ctx);
  }
}

void tvr_box_gcfree(void* cell) {
  auto* b = static_cast<tvr_box*>(cell);
  void* v = b->value.ref;
  // Traced values (closures, collector-managed references) are the collector's.
  if (v != nullptr) {
    if (b->kind == TVR_BOX_STR) {
      tvr_str_release(static_cast<tvr_str*>(v));
    } else if (b->kind == TVR_BOX_ARR) {
      tvr_arr_release(static_cast<tvr_arr*>(v));
    } else if (b->kind == TVR_BOX_REF && b->trace == nullptr && b->release != nullptr) {
      b->release(v);
    }
  }
  tvr_cyc_free(b);
}

// ---- closures ---------------------------------------------------------------

tvr_closure* tvr_closure_new(tvr_closure_code_fn code, uint64_t ncaptures) {
  if (ncaptures > (SIZE_MAX - sizeof(tvr_closure) - 64) / sizeof(tvr_box*)) tvr_oom();
  size_t size = sizeof(tvr_closure) + static_cast<size_t>(ncaptures) * sizeof(tvr_box*);
  auto* c = static_cast<tvr_closure*>(new_cell(size, tvr_closure_trace, tvr_closure_gcfree));
  c->code = code;
  c->ncaptures = ncaptures;
  return c;
}

void tvr_closure_trace(void* cell, tvr_cyc_visit_fn visit, void* ctx) {
  auto* c = static_cast<tvr_closure*>(cell);
  for (uint64_t i = 0; i < c->ncaptures; ++i) {
    if (c->captures[i] != nullptr) visit(c->captures[i], ctx);
  }
}

void tvr_closure_trace_v(void* cell, tvr_cyc_visit_fn visit, void* ctx) {
  tvr_closure_trace(cell, visit, ctx);
}

void tvr_closure_gcfree(void* cell) {
  auto* c = static_cast<tvr_closure*>(cell);
  tvr_box_release(c->extra);
  tvr_cyc_free(c);
}

void tvr_closure_release(tvr_closure* c) { release_cell(c); }

void* tvr_closure_release_v(void* c) {
  release_cell(c);
  return c;
}

void* tvr_closure_retain_v(void* c) { return retain_cell(c); }

// ---- class objects and objects in general -----------------------------------

void* tvr_classobj_retain_v(void* obj) {
  if (obj != nullptr) {
    int64_t* rc = static_cast<int64_t*>(obj);
    if (*rc != TVR_IMMORTAL) *rc += 1;
  }
  return obj;
}

void* tvr_classobj_release_v(void* obj) { return obj; }

tvr_str* tvr_classobj_name(const tvr_classobj* obj) { return tvr_str_retain(obj->name); }

void tvr_record_key_miss(const tvr_str* name) {
  static const char kHead[] = "Cannot add property '";
  static const char kTail[] = "' to a fixed-shape object";
  const uint64_t nh = sizeof kHead - 1;
  const uint64_t nt = sizeof kTail - 1;
  const uint64_t nn = name != nullptr ? name->len : 0;
  if (nn > UINT64_MAX - nh - nt - 25) tvr_oom();
  tvr_str* msg = tvr_str_alloc_raw(nh + nn + nt, nh + nn + nt);
  std::memcpy(msg->data, kHead, nh);
  if (nn != 0) std::memcpy(msg->data + nh, name->data, nn);
  std::memcpy(msg->data + nh + nn, kTail, nt);
  msg->data[nh + nn + nt] = '\0';
  tvr_throw_error(TVR_ERR_TYPE, msg);
}

void* tvr_obj_alloc_note(void* obj) { return obj; }
void tvr_obj_free_note(void) {}

// ---- tagged unions ------------------------------------------------------------

tvr_union* tvr_union_new_f64(int32_t tag, double value) {
  tvr_union* u = new_union(tag);
  u->value.f64 = value;
  return u;
}

tvr_union* tvr_union_new_bool(int32_t tag, bool value) {
  tvr_union* u = new_union(tag);
  u->value.u64 = value ? 1 : 0;
  return u;
}

tvr_union* tvr_union_new_ref(int32_t tag, void* value, tvr_cell_retain_fn retain,
                             tvr_cell_release_fn release, tvr_cyc_trace_fn trace) {
  tvr_union* u = new_union(tag);
  u->retain = retain;
  u->release = release;
  u->trace = trace;
  u->value.ref = value;
  return u;
}

double tvr_union_get_f64(const tvr_union* u) { return u->value.f64; }
bool tvr_union_get_bool(const tvr_union* u) { return u->value.u64 != 0; }

void tvr_union_release(tvr_union* u) { release_cell(u); }

void* tvr_union_release_v(void* u) {
  release_cell(u);
  return u;
}

void* tvr_union_retain_v(void* u) { return retain_cell(u); }

void tvr_union_trace(void* cell, tvr_cyc_visit_fn visit, void* ctx) {
  auto* u = static_cast<tvr_union*>(cell);
  if (u->trace != nullptr && u->value.ref != nullptr) visit(u->value.ref, ctx);
}

void tvr_union_trace_v(void* cell, tvr_cyc_visit_fn visit, void* ctx) {
  tvr_union_trace(cell, visit, ctx);
}

void tvr_union_gcfree(void* cell) {
  auto* u = static_cast<tvr_union*>(cell);
  if (u->trace == nullptr && u->release != nullptr && u->value.ref != nullptr) {
    u->release(u->value.ref);
  }
  tvr_cyc_free(u);
}

}  // extern "C"
