// Error objects: the five classes, their text, coded errors, DOMException and
// the throw helpers that raise them into the pending-exception cell.
#include "tvr_error.h"

#include <cstring>
#include <initializer_list>

#include "tvr_alloc.h"
#include "tvr_cell.h"

extern "C" {

// Indexed by tvr_error_kind. The first two numbers are the class id and the last id of its
// subclasses: 0 to 4 on the root covers all five entries, which is what tvr_error_is tests.
// DOMException alone has its own release function, because its cause must go first.
ClassDescriptor tvr_error_vts[TVR_ERR_KINDS] = {
    {0, 4, tvr_error_reld},
    {1, 1, tvr_error_reld},
    {2, 2, tvr_error_reld},
    {3, 3, tvr_error_reld},
    {4, 4, tvr_domex_reld},
};

const char* const tvr_error_names[TVR_ERR_KINDS] = {"Error", "TypeError", "RangeError", "SyntaxError",
                                                    "Error"};

// The position is data: tvr_domex_code_of returns index + 1, so "AbortError" at index 19 gives 20.
// Reordering or inserting entries changes the codes.
const char* const tvr_domex_codes[TVR_DOMEX_CODES] = {
    "IndexSizeError",         "DOMStringSizeError",       "HierarchyRequestError",
    "WrongDocumentError",     "InvalidCharacterError",    "NoDataAllowedError",
    "NoModificationAllowedError", "NotFoundError",        "NotSupportedError",
    "InUseAttributeError",    "InvalidStateError",        "SyntaxError",
    "InvalidModificationError", "NamespaceError",         "InvalidAccessError",
    "ValidationError",        "TypeMismatchError",        "SecurityError",
    "NetworkError",           "AbortError",               "URLMismatchError",
    "QuotaExceededError",     "TimeoutError",             "InvalidNodeTypeError",
    "DataCloneError",
};

uint8_t tvr_error_traced = 0;
tvr_domex_cause_drop_fn tvr_domex_cause_drop = nullptr;

}  // extern "C"

namespace {

// Error objects made here and not yet freed. Traced mode may only be
// switched on while this is 0, so every live object was made in the mode the
// flag shows, and its release and free match its allocation.
uint64_t g_live = 0;

// Must run before a kind indexes tvr_error_vts or tvr_error_names, since neither lookup checks its
// range.
void check_kind(tvr_error_kind kind) {
  if (kind < 0 || kind >= TVR_ERR_KINDS) tvr_trap_fmt("tolvc: internal error: error kind %d out of range\n", kind);
}

// A zero-filled error object of `size` bytes: a plain heap block with no
// collectable header in front of it, or in traced mode a collector-managed one.
void* alloc_object(size_t size, bool domex) {
  void* p;
  if (tvr_error_traced) {
    p = tvr_cyc_alloc(size, tvr_error_trace, domex ? tvr_domex_gcfree : tvr_error_gcfree);
  } else {
    p = tvr_mem_alloc(size);
  }
  if (p == nullptr) tvr_error_oom();
  // Later code relies on the zero fill: tvr_error_new never sets the DOMException fields, and
  // tvr_domex_alloc leaves name, message and code null.
  std::memset(p, 0, size);
  g_live++;
  return tvr_obj_alloc_note(p);
}

void free_object(void* obj) {
  g_live--;
  tvr_obj_free_note();
  // The flag picks the matching free function. It cannot have been switched on by
  // tvr_error_set_traced since the allocation, because g_live was above 0 all that time.
  if (tvr_error_traced) {
    tvr_cyc_free(obj);
  } else {
    tvr_mem_free(obj);
  }
}

tvr_str* cstr(const char* text) {
  return tvr_str_new(text != nullptr ? text : "", text != nullptr ? std::strlen(text) : 0);
}

// Releases the strings an error holds and clears the fields.
void drop_fields(tvr_error* e) {
  tvr_str* name = e->name;
  tvr_str* message = e->message;
  tvr_str* code = e->code;
  // The fields are cleared before the releases, so the object never points at a string whose count
  // has already been given up.
  e->name = e->message = e->code = nullptr;
  tvr_str_release(name);
  tvr_str_release(message);
  tvr_str_release(code);
}

void call_cause_drop(tvr_domex* ex) {
  if (ex->cause != nullptr && tvr_domex_cause_drop != nullptr) tvr_domex_cause_drop(ex);
}

// Concatenates up to five pieces into a new string through one temporary
// block of the exact size.
struct Piece {
  const char* bytes;
  uint64_t len;
};

tvr_str* join(std::initializer_list<Piece> pieces) {
  uint64_t total = 0;
  for (const Piece& p : pieces) {
    // A wrapped sum would make the block too small for the copies below, so overflow is treated as
    // out of memory. The next check leaves room for the terminator.
    if (__builtin_add_overflow(total, p.len, &total)) tvr_error_oom();
  }
  if (total > SIZE_MAX - 1) tvr_error_oom();
  char* tmp = static_cast<char*>(tvr_mem_alloc(static_cast<size_t>(total) + 1));
  if (tmp == nullptr) tvr_error_oom();
  uint64_t at = 0;
  for (const Piece& p : pieces) {
    if (p.len > 0) std::memcpy(tmp + at, p.bytes, p.len);
    at += p.len;
  }
  tmp[at] = '\0';
  tvr_str* s = tvr_str_new(tmp, total);
  tvr_mem_free(tmp);
  return s;
}

Piece piece(const tvr_str* s) {
  return s != nullptr ? Piece{s->data, s->len} : Piece{"", 0};
}

// The lengths must match before any bytes are compared, so a prefix such as "Type" does not match
// "TypeError" and memcmp stays within both texts.
bool text_is(const tvr_str* s, const char* text) {
  const size_t n = std::strlen(text);
  return s != nullptr && s->len == n && std::memcmp(s->data, text, n) == 0;
}

// Neither this helper nor its callers release the error after the throw; the count of 1 from
// creation goes with the pending exception.
void throw_error_obj(tvr_error* e) {
  tvr_throw_obj(e, tvr_error_retain_v, tvr_error_release_v, tvr_error_trace_arg());
}

}  // namespace

extern "C" {

// The message is borrowed: the error takes its own count, and the caller still has to release its
// own. A null message becomes an empty string.
tvr_error* tvr_error_new(tvr_error_kind kind, tvr_str* message) {
  check_kind(kind);
  const bool domex = kind == TVR_ERR_DOMEX;
  auto* e = static_cast<tvr_error*>(alloc_object(domex ? sizeof(tvr_domex) : sizeof(tvr_error), domex));
  e->rc = 1;
  e->cls = &tvr_error_vts[kind];
  e->name = cstr(tvr_error_names[kind]);
  e->message = message != nullptr ? tvr_str_retain(message) : tvr_str_new("", 0);
  e->code = nullptr;
  return e;
}

// Fills in name and message only; count, class and code stay as they are. Old values are
// overwritten without a release, so the two fields must not own strings yet.
void tvr_error_init(tvr_error* obj, tvr_error_kind kind, tvr_str* message) {
  if (obj == nullptr) return;
  check_kind(kind);
  obj->name = cstr(tvr_error_names[kind]);
  obj->message = message != nullptr ? tvr_str_retain(message) : tvr_str_new("", 0);
}

int32_t tvr_error_is(const void* obj) {
  if (obj == nullptr) return 0;
  // Reads the second pointer-sized word as the class, so any object passed here must keep its
  // class descriptor right after the 8-byte count.
  const ClassDescriptor* cls = static_cast<const ClassDescriptor* const*>(obj)[1];
  if (cls == nullptr) return 0;
  const ClassDescriptor& root = tvr_error_vts[TVR_ERR_ERROR];
  return cls->class_id >= root.class_id && cls->class_id <= root.last_id ? 1 : 0;
}

// The caller owns the returned string. Name "TypeError", code "ERR_X" and message "bad" give
// "TypeError [ERR_X]: bad"; a code without the ERR_ prefix is left out, giving "TypeError: bad".
// With an empty name the message stands alone.
tvr_str* tvr_error_to_string(const tvr_error* err) {
  if (err == nullptr) return tvr_str_new("", 0);
  const tvr_str* name = err->name;
  const tvr_str* message = err->message;
  const tvr_str* code = err->code;
  if (name != nullptr && name->len > 0) {
    if (code != nullptr && code->len >= 4 && std::memcmp(code->data, "ERR_", 4) == 0) {
      return join({piece(name), {" [", 2}, piece(code), {"]: ", 3}, piece(message)});
    }
    if (message == nullptr || message->len == 0) return tvr_str_retain(const_cast<tvr_str*>(name));
    return join({piece(name), {": ", 2}, piece(message)});
  }
  if (message != nullptr) return tvr_str_retain(const_cast<tvr_str*>(message));
  return tvr_str_new("", 0);
}

void tvr_error_set_code(tvr_error* err, const char* code) {
  if (err == nullptr) return;
  // The new string is built before the old one is released, so `code` may point into the old
  // code's bytes. Null clears the code.
  tvr_str* fresh = code != nullptr ? cstr(code) : nullptr;
  tvr_str* old = err->code;
  err->code = fresh;
  tvr_str_release(old);
}

tvr_str* tvr_error_code(const tvr_error* err) {
  return err != nullptr ? tvr_str_retain(err->code) : nullptr;
}

tvr_error* tvr_error_retain(tvr_error* err) {
  if (err == nullptr || err->rc == TVR_IMMORTAL) return err;
  err->rc++;
  // A new reference withdraws the possible-root mark of an earlier release. Only traced objects
  // have a header, so without the flag test this would write in front of a plain block.
  if (tvr_error_traced) tvr_cyc_hdr(err)->colour = TVR_CYC_BLACK;
  return err;
}

void* tvr_error_retain_v(void* err) { return tvr_error_retain(static_cast<tvr_error*>(err)); }

void tvr_error_release(tvr_error* err) {
  if (err == nullptr || err->rc == TVR_IMMORTAL) return;
  // Going through the class lets a DOMException held as a plain tvr_error reach tvr_domex_reld and
  // drop its cause.
  if (err->cls != nullptr && err->cls->release != nullptr) {
    err->cls->release(err);
  } else {
    tvr_error_reld(err);
  }
}

void* tvr_error_release_v(void* err) {
  tvr_error_release(static_cast<tvr_error*>(err));
  return nullptr;
}

void tvr_error_reld(void* obj) {
  auto* e = static_cast<tvr_error*>(obj);
  if (e == nullptr || e->rc == TVR_IMMORTAL) return;
  const bool traced = tvr_error_traced != 0;
  // With references left, the object may be a cycle root and is reported as such. At 0 it must
  // leave the root buffer before it is freed, or the collector would keep a dangling pointer.
  if (--e->rc > 0) {
    if (traced) tvr_cyc_on_release(e);
    return;
  }
  if (traced) tvr_cyc_on_dead(e);
  drop_fields(e);
  free_object(e);
}

void tvr_domex_reld(void* obj) {
  auto* ex = static_cast<tvr_domex*>(obj);
  if (ex == nullptr || ex->base.rc == TVR_IMMORTAL) return;
  // A count of 1 means the call below will free the object, so the cause has to be dropped now. At
  // 2 or more the cause stays for the remaining holders.
  if (ex->base.rc == 1) call_cause_drop(ex);
  tvr_error_reld(ex);
}

// Visits nothing: the strings are released by drop_fields and the cause goes through the hook, so
// the collector sees no outgoing references.
void tvr_error_trace(void* err, tvr_cyc_visit_fn visit, void* ctx) {
  (void)err;
  (void)visit;
  (void)ctx;
}

tvr_cyc_trace_fn tvr_error_trace_arg(void) { return tvr_error_traced ? tvr_error_trace : nullptr; }

// Runs for garbage found by the collector, so it skips the count and root buffer steps of
// tvr_error_reld. Such objects are always collector-managed, hence tvr_cyc_free without a flag
// test.
void tvr_error_gcfree(void* err) {
  auto* e = static_cast<tvr_error*>(err);
  drop_fields(e);
  g_live--;
  tvr_obj_free_note();
  tvr_cyc_free(e);
}

void tvr_domex_gcfree(void* ex) {
  call_cause_drop(static_cast<tvr_domex*>(ex));
  tvr_error_gcfree(ex);
}

// Takes `message` over: tvr_error_new adds a count and the release here gives up the caller's,
// leaving the error's own.
void tvr_throw_error(tvr_error_kind kind, tvr_str* message) {
  tvr_error* e = tvr_error_new(kind, message);
  tvr_str_release(message);
  throw_error_obj(e);
}

void tvr_throw_error_msg(tvr_error_kind kind, const char* bytes, uint64_t len) {
  tvr_throw_error(kind, tvr_str_new(len > 0 ? bytes : "", len));
}

void tvr_throw_error_msg_code(tvr_error_kind kind, const char* bytes, uint64_t len, const char* code) {
  tvr_str* message = tvr_str_new(len > 0 ? bytes : "", len);
  tvr_error* e = tvr_error_new(kind, message);
  tvr_str_release(message);
  tvr_error_set_code(e, code);
  throw_error_obj(e);
}

// Both strings are borrowed here, unlike in tvr_throw_error. A fractional kind is truncated, so
// 2.9 selects 2; a rejected kind becomes -1 and traps in tvr_error_new.
void tvr_throw_node_coded(tvr_str* code, tvr_str* message, double kind) {
  // NaN and values outside the table fail the range check below.
  const tvr_error_kind k = kind >= 0 && kind < static_cast<double>(TVR_ERR_KINDS) ? static_cast<tvr_error_kind>(kind) : -1;
  tvr_error* e = tvr_error_new(k, message);
  if (code != nullptr && code->len > 0) e->code = tvr_str_retain(code);
  throw_error_obj(e);
}

// Takes both strings over. Only three names select a class of their own; "ReferenceError" gives a
// plain Error object that carries that name.
void tvr_throw_error_named(tvr_str* name, tvr_str* message) {
  tvr_error_kind kind = TVR_ERR_ERROR;
  if (text_is(name, "TypeError")) {
    kind = TVR_ERR_TYPE;
  } else if (text_is(name, "RangeError")) {
    kind = TVR_ERR_RANGE;
  } else if (text_is(name, "SyntaxError")) {
    kind = TVR_ERR_SYNTAX;
  }
  tvr_error* e = tvr_error_new(kind, message);
  tvr_str_release(message);
  tvr_str* old = e->name;
  // Stored without a retain, because the caller's count moves into the field.
  e->name = name;
  tvr_str_release(old);
  throw_error_obj(e);
}

void tvr_undef_global_read(tvr_str* name) {
  tvr_str* message = join({piece(name), {" is not defined", 15}});
  tvr_throw_error_named(cstr("ReferenceError"), message);
}

tvr_domex* tvr_domex_alloc(void) {
  auto* ex = static_cast<tvr_domex*>(alloc_object(sizeof(tvr_domex), true));
  ex->base.rc = 1;
  ex->base.cls = &tvr_error_vts[TVR_ERR_DOMEX];
  return ex;
}

void tvr_throw_domex(const char* name, const char* message) { tvr_throw_domex_str(name, cstr(message)); }

void tvr_throw_domex_str(const char* name, tvr_str* message) {
  auto* ex = reinterpret_cast<tvr_domex*>(tvr_error_new(TVR_ERR_DOMEX, message));
  tvr_str_release(message);
  tvr_str* old = ex->base.name;
  ex->base.name = cstr(name);
  tvr_str_release(old);
  // Must follow the name change, since the code is looked up from the new name; a name outside the
  // table gives 0.
  ex->legacy_code = tvr_domex_code_of(ex->base.name);
  throw_error_obj(&ex->base);
}

double tvr_domex_code_of(const tvr_str* name) {
  if (name == nullptr) return 0;
  for (int i = 0; i < TVR_DOMEX_CODES; ++i) {
    if (text_is(name, tvr_domex_codes[i])) return i + 1;
  }
  return 0;
}

double tvr_domex_code(const tvr_domex* ex) { return ex != nullptr ? ex->legacy_code : 0; }

uint8_t tvr_domex_has_cause(const tvr_domex* ex) { return ex != nullptr ? ex->has_cause : 0; }

// Refused while any error is alive, as a plain block would then be treated as having a header. The
// result is the mode now in force, so 0 means the switch did not happen.
int32_t tvr_error_set_traced(void) {
  if (g_live == 0) tvr_error_traced = 1;
  return tvr_error_traced;
}

uint64_t tvr_error_live_count(void) { return g_live; }

void tvr_domex_install_cause_drop(tvr_domex_cause_drop_fn hook) { tvr_domex_cause_drop = hook; }

}  // extern "C"
