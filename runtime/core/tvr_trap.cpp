// Fatal traps: one record to the host's panic sink, then abort. Everything
// here works from static buffers so that it still works when memory is gone.
#include "tvr_trap.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {

tvr_panic_sink_fn tvr_library_sink = nullptr;
void* tvr_library_sink_ctx = nullptr;
// A slot's function and its context share one index across these two arrays, with indexes running
// from 0 to 31.
tvr_library_cb_fn tvr_library_cb_fns[TVR_LIBRARY_CB_SLOTS] = {};
void* tvr_library_cb_ctxs[TVR_LIBRARY_CB_SLOTS] = {};
uint64_t tvr_library_callback_depth = 0;
const char* tvr_library_entry_symbol = nullptr;
uint8_t tvr_library_poisoned = 0;
tvr_reset_fn tvr_library_resets[TVR_LIBRARY_RESETS_MAX] = {};
uint32_t tvr_library_nresets = 0;
const tvr_trap_overlay* tvr_library_trap_overlays = nullptr;
uint64_t tvr_library_trap_overlays_len = 0;

}  // extern "C"

namespace {

constexpr uint8_t kMarker = 0x01;
constexpr uint8_t kSep = 0x1F;

// Kept apart from g_record because build_record reads a formatted message out of this buffer while
// it writes the record into the other.
char g_fmt_buf[TVR_TRAP_FMT_MAX];
uint8_t g_record[TVR_TRAP_RECORD_MAX];

struct TrapKind {
  const char* prefix;
  const char* code;
};

// Tried in order; the first prefix the message begins with wins.
constexpr TrapKind kKinds[] = {
    {"Uncaught ", "TV4013"},
    {"tolvc: RangeError: ", "TV4014"},
    {"tolvc: TypeError: ", "TV4015"},
    {"tolvc: SyntaxError: ", "TV4016"},
    {"tolvc: out of memory", "TV4017"},
    {"tolvc: internal error: ", "TV4018"},
    {"tolvc: library callback ", "TV4025"},
    {"tolvc: library entry ", "TV4026"},
};
constexpr const char* kOtherCode = "TV4019";

// Copies n message bytes to dst, turning the record's own marker and
// separator bytes into spaces so the record stays parseable.
void copy_scrubbed(uint8_t* dst, const char* src, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) {
    uint8_t b = static_cast<uint8_t>(src[i]);
    dst[i] = (b == kMarker || b == kSep) ? uint8_t{0x20} : b;
  }
}

// Lays out marker, message, separator, code, separator, entry and, when it fits, separator plus
// extra, then returns the length used. The message takes whatever room the other fields leave.
// With a 6-byte code, an 18-byte entry and no extra, room is 2047 - (6 + 18 + 2) = 2021, so a
// 3000-byte message is cut to 2021 and the record is exactly 2048 bytes.
uint64_t build_record(const char* msg, uint64_t len, const char* code, const char* extra) {
  const char* entry = tvr_library_entry_symbol != nullptr ? tvr_library_entry_symbol : "";
  const uint64_t code_len = std::strlen(code);
  uint64_t entry_len = std::strlen(entry);
  uint64_t extra_len = extra != nullptr ? std::strlen(extra) : 0;
  const uint64_t max_body = TVR_TRAP_RECORD_MAX - 1;  // everything after the marker

  // The 3 counts the separators before code, entry and extra. Extra is kept whole or dropped, and
  // the message length plays no part in the choice.
  bool with_extra = extra != nullptr && code_len + entry_len + extra_len + 3 <= max_body;
  // An entry name so long that code and entry alone overflow the record is
  // cut; the message then gets no room at all.
  if (code_len + entry_len + 2 > max_body) entry_len = max_body - 2 - code_len;
  // The unsigned subtractions here cannot wrap. After the cut above, code, entry and two
  // separators fill at most max_body, and with_extra already proved that extra and its separator
  // fit in what is left.
  uint64_t room = max_body - (code_len + entry_len + 2);
  if (with_extra) room -= extra_len + 1;
  const uint64_t msg_len = len < room ? len : room;

  uint64_t at = 0;
  g_record[at++] = kMarker;
  copy_scrubbed(g_record + at, msg, msg_len);
  at += msg_len;
  g_record[at++] = kSep;
  std::memcpy(g_record + at, code, code_len);
  at += code_len;
  g_record[at++] = kSep;
  std::memcpy(g_record + at, entry, entry_len);
  at += entry_len;
  if (with_extra) {
    g_record[at++] = kSep;
    std::memcpy(g_record + at, extra, extra_len);
    at += extra_len;
  }
  return at;
}

}  // namespace

extern "C" {

void tvr_library_set_sink(tvr_panic_sink_fn sink, void* ctx) {
  tvr_library_sink = sink;
  tvr_library_sink_ctx = ctx;
}

// Comparing len with plen first keeps memcmp inside the given bytes: "Uncaught" has 8 bytes, the
// prefix with its space has 9, so the result is TV4019.
const char* tvr_library_trap_kinds(const char* message, uint64_t len) {
  if (message == nullptr || len == 0) return kOtherCode;
  for (const TrapKind& k : kKinds) {
    const uint64_t plen = std::strlen(k.prefix);
    if (len >= plen && std::memcmp(message, k.prefix, plen) == 0) return k.code;
  }
  return kOtherCode;
}

void tvr_library_trap_deliver(const char* message, uint64_t len, uint64_t site) {
  // Set before the sink is called, so a sink that reads the flag already finds 1.
  tvr_library_poisoned = 1;
  // With a zero length, the marker test, the prefix lookup and the copy loop all leave a null
  // message unread.
  if (message == nullptr) len = 0;

  const uint8_t* record;
  uint64_t record_len;
  if (len > 0 && static_cast<uint8_t>(message[0]) == kMarker) {
    // Already a complete record (an uncaught exception forwarded as-is).
    record = reinterpret_cast<const uint8_t*>(message);
    record_len = len;
  } else {
    // The code comes from the message as trapped. An overlay row may swap the text afterwards, but
    // the code stays the same.
    const char* code = tvr_library_trap_kinds(message, len);
    const char* extra = nullptr;
    for (uint64_t i = 0; i < tvr_library_trap_overlays_len; ++i) {
      const tvr_trap_overlay& row = tvr_library_trap_overlays[i];
      // Rows with a null code are skipped, and the first row whose code matches ends the search.
      if (row.code == nullptr || std::strcmp(row.code, code) != 0) continue;
      if (row.message != nullptr) {
        message = row.message;
        len = std::strlen(row.message);
      }
      extra = row.extra;
      break;
    }
    record_len = build_record(message, len, code, extra);
    record = g_record;
  }

  // The record points into g_record or the caller's own bytes. A sink that returns still ends in
  // the abort.
  if (tvr_library_sink != nullptr) tvr_library_sink(tvr_library_sink_ctx, record, record_len, site);
  std::abort();
}

__attribute__((noinline)) void tvr_trap(const char* message) {
  // The return address has to be read in this function, kept out of line by noinline. Read inside
  // the shared delivery routine, it would point here instead of at the code that trapped.
  const uint64_t site = reinterpret_cast<uint64_t>(__builtin_return_address(0));
  tvr_library_trap_deliver(message, message != nullptr ? std::strlen(message) : 0, site);
}

__attribute__((noinline)) void tvr_trap_len(const char* message, uint64_t len) {
  const uint64_t site = reinterpret_cast<uint64_t>(__builtin_return_address(0));
  tvr_library_trap_deliver(message, len, site);
}

__attribute__((noinline)) void tvr_trap_fmt(const char* fmt, ...) {
  const uint64_t site = reinterpret_cast<uint64_t>(__builtin_return_address(0));
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(g_fmt_buf, sizeof g_fmt_buf, fmt, ap);
  va_end(ap);
  if (n < 0) n = 0;
  // vsnprintf returns the length the full text would have had, so 1000 formatted bytes are brought
  // back to the 511 really stored before the NUL.
  if (n > TVR_TRAP_FMT_MAX - 1) n = TVR_TRAP_FMT_MAX - 1;
  tvr_library_trap_deliver(g_fmt_buf, static_cast<uint64_t>(n), site);
}

__attribute__((noinline)) void tvr_library_callback_entry_guard(const char* name) {
  // Outside a host callback the guard leaves the entry name and all other state untouched.
  if (tvr_library_callback_depth == 0) return;
  const uint64_t site = reinterpret_cast<uint64_t>(__builtin_return_address(0));
  // The same trap as a re-entered entry point: the name goes into the record
  // and the callback depth is cleared before delivery.
  tvr_library_entry_symbol = name;
  tvr_library_callback_depth = 0;
  // The text starts with the "tolvc: library entry " prefix, which is how delivery arrives at
  // TV4026.
  int n = std::snprintf(g_fmt_buf, sizeof g_fmt_buf,
                        "tolvc: library entry '%s' invoked from a host callback\n", name);
  if (n < 0) n = 0;
  if (n > TVR_TRAP_FMT_MAX - 1) n = TVR_TRAP_FMT_MAX - 1;
  tvr_library_trap_deliver(g_fmt_buf, static_cast<uint64_t>(n), site);
}

// Storing a null fn empties the slot, and tvr_library_cb_require then traps on it.
void tvr_library_cb_set(uint32_t slot, tvr_library_cb_fn fn, void* ctx) {
  tvr_library_cb_fns[slot] = fn;
  tvr_library_cb_ctxs[slot] = ctx;
}

void* tvr_library_cb_ctx(uint32_t slot) { return tvr_library_cb_ctxs[slot]; }

__attribute__((noinline)) tvr_library_cb_fn tvr_library_cb_require(uint32_t slot, const char* message) {
  tvr_library_cb_fn fn = tvr_library_cb_fns[slot];
  if (fn == nullptr) {
    const uint64_t site = reinterpret_cast<uint64_t>(__builtin_return_address(0));
    // Delivery aborts, so callers get a non-null function back or no return at all.
    tvr_library_trap_deliver(message, message != nullptr ? std::strlen(message) : 0, site);
  }
  return fn;
}

void tvr_library_callback_begin(void) { tvr_library_callback_depth++; }

void tvr_library_callback_end(void) {
  // Stopping at zero keeps an unmatched end from wrapping the unsigned depth to a huge value,
  // which the entry guard would take for a running callback.
  if (tvr_library_callback_depth > 0) tvr_library_callback_depth--;
}

__attribute__((noinline)) void tvr_library_register_reset(tvr_reset_fn fn) {
  for (uint32_t i = 0; i < tvr_library_nresets; ++i) {
    // Looking for repeats before testing for a full table lets a known function register again
    // even when all 32 places are taken.
    if (tvr_library_resets[i] == fn) return;
  }
  if (tvr_library_nresets >= TVR_LIBRARY_RESETS_MAX) {
    static const char kOverflow[] = "tolvc: internal error: library reset registry overflow\n";
    const uint64_t site = reinterpret_cast<uint64_t>(__builtin_return_address(0));
    tvr_library_trap_deliver(kOverflow, sizeof kOverflow - 1, site);
  }
  tvr_library_resets[tvr_library_nresets++] = fn;
}

}  // extern "C"
