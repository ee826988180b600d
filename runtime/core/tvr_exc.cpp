// The pending-exception cell, catch records, rethrow, typed catches and the
// uncaught-exception step at the end of every entry point.
#include "tvr_exc.h"

#include <cstdio>
#include <cstring>

#include "tvr_alloc.h"
#include "tvr_cell.h"
#include "tvr_error.h"
#include "tvr_num.h"

extern "C" {

ExceptionCell tvr_main_exc = {};
// Cell in use by the functions below. They follow it without a null check, which works because
// tvr_exc_swap_cell turns null into the main cell.
ExceptionCell* tvr_cur = &tvr_main_exc;
// The last writer wins: tvr_exc_print_uncaught sets 1 and tvr_exit_code_note sets whatever it is
// given.
int32_t tvr_exit_code_hint = 0;

}  // extern "C"

namespace {

constexpr uint8_t kMarker = 0x01;
constexpr uint8_t kSep = 0x1F;
constexpr uint64_t kUncaughtBuf = 1024;
// "Uncaught " + text + "\n" + NUL fill the buffer exactly.
constexpr uint64_t kUncaughtText = kUncaughtBuf - 9 - 1 - 1;

// Static, so the message outlives the exception it was copied from and needs no allocation on the
// way to the trap.
char g_uncaught[kUncaughtBuf];

// Releases a value the way a cell or record of this kind holds it.
void release_held(tvr_exc_kind kind, void* value, tvr_exc_release_fn release) {
  if (value == nullptr) return;
  if (kind == TVR_EXC_STR) {
    tvr_str_release(static_cast<tvr_str*>(value));
  } else if ((kind == TVR_EXC_REF || kind == TVR_EXC_OBJ) && release != nullptr) {
    release(value);
  }
}

// Empties the current cell, then releases what it held. The cell is detached
// before the release runs, so a release function that throws (or frees
// something that does) never sees a cell pointing at a dying value; whatever
// such a release left pending is dropped as well.
void drop_pending() {
  ExceptionCell* cell = tvr_cur;
  while (cell->kind != TVR_EXC_NONE) {
    const tvr_exc_kind kind = cell->kind;
    void* value = cell->value;
    tvr_exc_release_fn release = cell->release;
    // The number and boolean fields keep their old contents, so a reader must look at the kind
    // first.
    cell->kind = TVR_EXC_NONE;
    cell->value = nullptr;
    cell->retain = nullptr;
    cell->release = nullptr;
    cell->trace = nullptr;
    release_held(kind, value, release);
  }
}

// Takes over the caller's reference to value. The exception already pending is released first, so
// a caller passing that same value again must have retained it.
void store(tvr_exc_kind kind, void* value, tvr_exc_retain_fn retain, tvr_exc_release_fn release,
           tvr_cyc_trace_fn trace) {
  drop_pending();
  ExceptionCell* cell = tvr_cur;
  cell->kind = kind;
  cell->value = value;
  cell->retain = retain;
  cell->release = release;
  cell->trace = trace;
}

// The kind is tested first because tvr_error_is reads a class pointer out of the object, and a
// plain reference need not have one.
bool is_error_obj(tvr_exc_kind kind, void* value) {
  return kind == TVR_EXC_OBJ && value != nullptr && tvr_error_is(value) != 0;
}

bool is_known_code(const uint8_t* p, uint64_t n) {
  static const char* const kCodes[] = {"TV4013", "TV4014", "TV4015", "TV4016", "TV4017",
                                       "TV4018", "TV4019", "TV4025", "TV4026"};
  for (const char* code : kCodes) {
    // Comparing lengths first rejects both "TV401" and "TV40180", and keeps memcmp within the n
    // bytes given.
    if (n == std::strlen(code) && std::memcmp(p, code, n) == 0) return true;
  }
  return false;
}

// A ready-made trap record: marker, message free of marker and separator
// bytes, separator, a known code, separator, entry name, optionally one more
// separator and an extra field. Anything else starting with 0x01 is script
// data and must not reach the sink as if it were a record.
bool is_trap_record(const uint8_t* p, uint64_t n) {
  if (n < 1 || p[0] != kMarker) return false;
  uint64_t i = 1;
  while (i < n && p[i] != kSep) {
    if (p[i] == kMarker) return false;
    ++i;
  }
  if (i >= n) return false;
  const uint64_t code_at = ++i;
  while (i < n && p[i] != kSep) ++i;
  // The separator after the code is required, so a record cut off right behind its code is
  // refused.
  if (i >= n || !is_known_code(p + code_at, i - code_at)) return false;
  ++i;
  unsigned extra_seps = 0;
  for (; i < n; ++i) {
    if (p[i] == kMarker) return false;
    // One more separator opens the extra field; a second one makes the whole text script data.
    if (p[i] == kSep && ++extra_seps > 1) return false;
  }
  return true;
}

// The limit caps this piece alone and takes no account of where it starts, so callers must choose
// it to fit the space after at. Longer text is cut without notice.
uint64_t put(uint64_t at, const char* bytes, uint64_t len, uint64_t limit) {
  if (len > limit) len = limit;
  if (len > 0) std::memcpy(g_uncaught + at, bytes, len);
  return at + len;
}

}  // namespace

extern "C" {

// Nothing is released or moved: an exception pending in the old cell stays there. The caller gets
// that cell back so it can restore it later.
ExceptionCell* tvr_exc_swap_cell(ExceptionCell* cell) {
  ExceptionCell* old = tvr_cur;
  tvr_cur = cell != nullptr ? cell : &tvr_main_exc;
  return old;
}

ExceptionCell* tvr_exc_current_cell(void) { return tvr_cur; }

int32_t tvr_exc_pending(void) { return tvr_cur->kind != TVR_EXC_NONE ? 1 : 0; }

void tvr_exc_clear(void) { drop_pending(); }

void tvr_exc_reset(void) { drop_pending(); }

void tvr_throw_f64(double value) {
  store(TVR_EXC_NUM, nullptr, nullptr, nullptr, nullptr);
  // Written after store, because dropping the previous exception can run a release function that
  // itself throws and writes to this cell.
  tvr_cur->number = value;
}

void tvr_throw_bool(int32_t value) {
  store(TVR_EXC_BOOL, nullptr, nullptr, nullptr, nullptr);
  tvr_cur->boolean = value != 0 ? 1 : 0;
}

// Takes the reference over. No release function is passed because release_held handles strings by
// kind. A null string still counts as pending.
void tvr_throw_str(tvr_str* value) { store(TVR_EXC_STR, value, nullptr, nullptr, nullptr); }

void tvr_throw_ref(void* value, tvr_exc_retain_fn retain, tvr_exc_release_fn release,
                   tvr_cyc_trace_fn trace) {
  store(TVR_EXC_REF, value, retain, release, trace);
}

// Stored like a reference, but the object kind is what lets typed catches and the error text look
// at the class pointer.
void tvr_throw_obj(void* value, tvr_exc_retain_fn retain, tvr_exc_release_fn release,
                   tvr_cyc_trace_fn trace) {
  store(TVR_EXC_OBJ, value, retain, release, trace);
}

// Moves the pending exception into a new record of count 1. With nothing pending the record has
// kind TVR_EXC_NONE.
CaughtException* tvr_exc_take(void) {
  auto* rec = static_cast<CaughtException*>(tvr_mem_alloc(sizeof(CaughtException)));
  if (rec == nullptr) tvr_oom();
  tvr_obj_alloc_note(rec);
  ExceptionCell* cell = tvr_cur;
  rec->rc = 1;
  rec->exc = *cell;
  // Cleared by hand rather than through drop_pending, which would release the reference the record
  // has just taken over.
  cell->kind = TVR_EXC_NONE;
  cell->value = nullptr;
  cell->retain = nullptr;
  cell->release = nullptr;
  cell->trace = nullptr;
  return rec;
}

CaughtException* tvr_caught_retain(CaughtException* rec) {
  if (rec != nullptr) rec->rc++;
  return rec;
}

void tvr_caught_release(CaughtException* rec) {
  if (rec == nullptr) return;
  if (--rec->rc > 0) return;
  // The contents are copied out and the record freed before the held value is released, so code
  // run by that release finds no half-dead record.
  const ExceptionCell held = rec->exc;
  tvr_mem_free(rec);
  tvr_obj_free_note();
  release_held(held.kind, held.value, held.release);
}

// The record keeps its own reference and the cell gets a second one, so the same record can be
// rethrown again and is still released as usual.
void tvr_rethrow(CaughtException* rec) {
  if (rec == nullptr) return;
  const ExceptionCell& r = rec->exc;
  switch (r.kind) {
    case TVR_EXC_NUM:
      store(TVR_EXC_NUM, nullptr, nullptr, nullptr, nullptr);
      tvr_cur->number = r.number;
      break;
    case TVR_EXC_BOOL:
      store(TVR_EXC_BOOL, nullptr, nullptr, nullptr, nullptr);
      tvr_cur->boolean = r.boolean;
      break;
    case TVR_EXC_STR: {
      // Retain before dropping: the record's value may be the pending one.
      tvr_str* s = tvr_str_retain(static_cast<tvr_str*>(r.value));
      store(TVR_EXC_STR, s, nullptr, nullptr, nullptr);
      break;
    }
    case TVR_EXC_REF:
    case TVR_EXC_OBJ: {
      void* v = r.value;
      if (v != nullptr && r.retain != nullptr) v = r.retain(v);
      store(r.kind, v, r.retain, r.release, r.trace);
      break;
    }
    case TVR_EXC_VOID:
      store(TVR_EXC_VOID, nullptr, nullptr, nullptr, nullptr);
      break;
    // A record that holds nothing leaves the current cell as it is, including an exception already
    // pending there.
    default:
      break;
  }
}

int32_t tvr_caught_instanceof(const CaughtException* rec, uint64_t first, uint64_t last) {
  if (rec == nullptr || rec->exc.kind != TVR_EXC_OBJ || rec->exc.value == nullptr) return 0;
  // The class pointer is the second word of the object. Both ends of the range count: with Error's
  // range of 0 to 4, a RangeError with id 2 matches.
  const ClassDescriptor* cls = static_cast<ClassDescriptor* const*>(rec->exc.value)[1];
  if (cls == nullptr) return 0;
  return cls->class_id >= first && cls->class_id <= last ? 1 : 0;
}

// On a match the caller gets a reference of its own when the record has a retain function.
// Otherwise the result is null and a TypeError is pending, replacing what the cell held.
void* tvr_caught_check_obj(CaughtException* rec, uint64_t first, uint64_t last,
                           const char* class_name) {
  if (tvr_caught_instanceof(rec, first, last)) {
    void* v = rec->exc.value;
    return rec->exc.retain != nullptr ? rec->exc.retain(v) : v;
  }
  char msg[160];
  int n = std::snprintf(msg, sizeof msg, "caught value is not an instance of %s (checked cast)",
                        class_name != nullptr ? class_name : "");
  if (n < 0) n = 0;
  // snprintf returns the length it wanted to write. A class name of 200 characters gives 35 + 200
  // + 15 = 250, but the buffer holds just 159 and a NUL, so the length is cut to that.
  if (n > static_cast<int>(sizeof msg) - 1) n = static_cast<int>(sizeof msg) - 1;
  tvr_throw_error_msg(TVR_ERR_TYPE, msg, static_cast<uint64_t>(n));
  return nullptr;
}

tvr_str* tvr_caught_to_string(const CaughtException* rec) {
  if (rec == nullptr) return tvr_str_new("", 0);
  const ExceptionCell& r = rec->exc;
  switch (r.kind) {
    case TVR_EXC_NUM:
      return tvr_f64_to_tvrstr(r.number);
    case TVR_EXC_BOOL:
      return r.boolean ? TVR_LIT(tvr_lit_true) : TVR_LIT(tvr_lit_false);
    case TVR_EXC_STR:
      if (r.value == nullptr) return tvr_str_new("", 0);
      return tvr_str_retain(static_cast<tvr_str*>(r.value));
    case TVR_EXC_OBJ:
      if (is_error_obj(r.kind, r.value)) return tvr_error_to_string(static_cast<tvr_error*>(r.value));
      return tvr_str_new("[object Object]", 15);
    case TVR_EXC_REF:
      return tvr_str_new("[object Object]", 15);
    // Void and empty records give empty text here, while the uncaught-exception messages say "(no
    // exception)".
    default:
      return tvr_str_new("", 0);
  }
}

void tvr_library_check_exc(void) {
  ExceptionCell* cell = tvr_cur;
  if (cell->kind == TVR_EXC_NONE) return;

  // A ready-made trap record thrown as a string or an error message.
  const tvr_str* carried = nullptr;
  if (cell->kind == TVR_EXC_STR) {
    carried = static_cast<const tvr_str*>(cell->value);
  } else if (is_error_obj(cell->kind, cell->value)) {
    carried = static_cast<const tvr_error*>(cell->value)->message;
  }
  if (carried != nullptr && carried->len > 0 && static_cast<uint8_t>(carried->data[0]) == kMarker) {
    // A longer string is judged and delivered by its first 1024 bytes, so the code and both
    // separators around it must lie within them.
    const uint64_t n = carried->len < kUncaughtBuf ? carried->len : kUncaughtBuf;
    if (is_trap_record(reinterpret_cast<const uint8_t*>(carried->data), n)) {
      // Copied first, because dropping the exception may free the string that carries the record.
      std::memcpy(g_uncaught, carried->data, n);
      drop_pending();
      tvr_trap_len(g_uncaught, n);
    }
  }

  uint64_t at = put(0, "Uncaught ", 9, 9);
  switch (cell->kind) {
    case TVR_EXC_NUM: {
      char num[32];
      const uint64_t n = tvr_f64_to_str(num, cell->number);
      at = put(at, num, n, kUncaughtText);
      break;
    }
    case TVR_EXC_BOOL:
      at = cell->boolean ? put(at, "true", 4, 4) : put(at, "false", 5, 5);
      break;
    case TVR_EXC_STR: {
      const tvr_str* s = static_cast<const tvr_str*>(cell->value);
      if (s != nullptr) at = put(at, s->data, s->len, kUncaughtText);
      break;
    }
    case TVR_EXC_OBJ:
      if (is_error_obj(cell->kind, cell->value)) {
        tvr_str* text = tvr_error_to_string(static_cast<tvr_error*>(cell->value));
        at = put(at, text->data, text->len, kUncaughtText);
        tvr_str_release(text);
      } else {
        at = put(at, "[object]", 8, 8);
      }
      break;
    case TVR_EXC_REF:
      at = put(at, "[object]", 8, 8);
      break;
    default:
      at = put(at, "(no exception)", 14, 14);
      break;
  }
  // The prefix takes 9 bytes and the text at most 1013, so the newline lands at index 1022 at the
  // latest and the NUL at 1023, the last byte.
  g_uncaught[at++] = '\n';
  g_uncaught[at] = '\0';
  drop_pending();
  // Delivered as a C string: a NUL inside the thrown text ends the message.
  tvr_trap(g_uncaught);
}

// Unlike tvr_library_check_exc, this writes straight to stderr without a length limit, does not
// trap, and leaves an exit code of 1 for the caller to pick up.
void tvr_exc_print_uncaught(void) {
  tvr_exit_code_hint = 1;
  // Pushes out buffered program output first, so that it appears before the error message.
  std::fflush(stdout);
  ExceptionCell* cell = tvr_cur;
  std::fputs("Uncaught ", stderr);
  switch (cell->kind) {
    case TVR_EXC_NUM: {
      char num[32];
      const uint64_t n = tvr_f64_to_str(num, cell->number);
      std::fwrite(num, 1, n, stderr);
      break;
    }
    case TVR_EXC_BOOL:
      std::fputs(cell->boolean ? "true" : "false", stderr);
      break;
    case TVR_EXC_STR: {
      const tvr_str* s = static_cast<const tvr_str*>(cell->value);
      // Written by length, so a NUL inside the string does not end the output.
      if (s != nullptr) std::fwrite(s->data, 1, s->len, stderr);
      break;
    }
    case TVR_EXC_OBJ:
      if (is_error_obj(cell->kind, cell->value)) {
        tvr_str* text = tvr_error_to_string(static_cast<tvr_error*>(cell->value));
        std::fwrite(text->data, 1, text->len, stderr);
        tvr_str_release(text);
      } else {
        std::fputs("[object]", stderr);
      }
      break;
    case TVR_EXC_REF:
      std::fputs("[object]", stderr);
      break;
    default:
      std::fputs("(no exception)", stderr);
      break;
  }
  std::fputc('\n', stderr);
  std::fflush(stderr);
  drop_pending();
}

void tvr_exit_code_note(int32_t code) { tvr_exit_code_hint = code; }

int32_t tvr_exit_code_hint_get(void) { return tvr_exit_code_hint; }

void tvr_note_abandoned_fibers(void) {}

}  // extern "C"
