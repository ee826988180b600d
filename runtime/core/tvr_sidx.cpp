// The UTF-16 index cache: translation between byte offsets and UTF-16
// indexes of UTF-8 strings, walking from the nearest known position.
#include "tvr_sidx.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "tvr_alloc.h"

// The assertions pin every offset and the total size, so adding, moving or resizing a field stops
// the build here until the layout is settled again.
static_assert(std::is_standard_layout_v<tvr_sidx_entry>);
static_assert(sizeof(tvr_sidx_point) == 16);
static_assert(offsetof(tvr_sidx_entry, key) == 0);
static_assert(offsetof(tvr_sidx_entry, u16_len) == 8);
static_assert(offsetof(tvr_sidx_entry, cursor_u16) == 16);
static_assert(offsetof(tvr_sidx_entry, cursor_byte) == 24);
static_assert(offsetof(tvr_sidx_entry, points) == 32);
static_assert(offsetof(tvr_sidx_entry, npoints) == 40);
static_assert(offsetof(tvr_sidx_entry, points_cap) == 48);
static_assert(offsetof(tvr_sidx_entry, scanned_units) == 56);
static_assert(offsetof(tvr_sidx_entry, scanned_bytes) == 64);
static_assert(offsetof(tvr_sidx_entry, failed) == 72);
static_assert(offsetof(tvr_sidx_entry, complete) == 73);
static_assert(sizeof(tvr_sidx_entry) == 80);

extern "C" {

// Strings shorter than TVR_SIDX_SPARSE_MIN bytes use the cursor table and longer ones the sparse
// table; checkpoints are built only for the longer ones. An all-zero slot is empty.
tvr_sidx_entry tvr_sidx_cursor_tab[TVR_SIDX_SLOTS] = {};
tvr_sidx_entry tvr_sidx_sparse_tab[TVR_SIDX_SLOTS] = {};
// Each clock modulo TVR_SIDX_SLOTS is the next slot to be replaced in its table, whatever was used
// last.
uint32_t tvr_sidx_cursor_clock = 0;
uint32_t tvr_sidx_sparse_clock = 0;
// tvr_sidx_reset_all leaves this flag set, so the reset hook is not registered a second time.
uint8_t tvr_sidx_cleanup_registered = 0;

}  // extern "C"

namespace {

inline const unsigned char* bytes_of(const tvr_str* s) {
  return reinterpret_cast<const unsigned char*>(s->data);
}

inline bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Bytes of the sequence a lead byte starts, and its UTF-16 units.
inline uint64_t seq_bytes(unsigned char b) { return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4; }
inline uint64_t seq_units(unsigned char b) { return b >= 0xF0 ? 2 : 1; }

// The entry owns its points, so they are freed before the zeroing drops the pointer. This is also
// what clears the failed mark.
void clear_entry(tvr_sidx_entry* e) {
  tvr_mem_free(e->points);
  std::memset(e, 0, sizeof *e);
}

// End of the scan chunk starting at `from`: 4096 bytes on, moved forward to
// the next lead byte or the end of the string.
uint64_t chunk_end(const tvr_str* s, uint64_t from) {
  const uint64_t len = s->len;
  // Comparing the remaining length, instead of from + chunk against len, keeps the sum from
  // wrapping. It needs from <= len.
  uint64_t end = len - from > TVR_SIDX_CHUNK ? from + TVR_SIDX_CHUNK : len;
  const unsigned char* p = bytes_of(s);
  while (end < len && is_cont(p[end])) ++end;
  return end;
}

// UTF-16 units of bytes [from, to): one per byte that is not a continuation
// byte, one more per lead byte of 0xF0 or above. Eight bytes at a time.
uint64_t count_units(const tvr_str* s, uint64_t from, uint64_t to, bool* all_ascii) {
  const unsigned char* p = bytes_of(s);
  // Each shift below brings a lower bit of a byte up to its own bit 7. Bits that spill into a
  // neighbouring byte are dropped by this mask, so the count does not depend on byte order.
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  uint64_t units = 0;
  uint64_t high = 0;
  uint64_t i = from;
  for (; to - i >= 8; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    high |= w & kHigh;
    // Bit 7 of each byte: set for continuation bytes (10xxxxxx) ...
    const uint64_t cont = w & ~(w << 1) & kHigh;
    // ... and for lead bytes 1111xxxx.
    const uint64_t four = w & (w << 1) & (w << 2) & (w << 3) & kHigh;
    // Example: E2 82 AC 61 F0 9F 98 80 has five continuation bytes and one four-byte lead, so 8 -
    // 5 + 1 = 4 units: one for the three-byte character, one for the letter and two for the
    // surrogate pair.
    units += 8 - static_cast<uint64_t>(__builtin_popcountll(cont)) +
             static_cast<uint64_t>(__builtin_popcountll(four));
  }
  for (; i < to; ++i) {
    const unsigned char b = p[i];
    high |= b & 0x80;
    if (!is_cont(b)) units += seq_units(b);
  }
  *all_ascii = high == 0;
  return units;
}

// Appends a checkpoint, doubling the list when full. A failed allocation only
// marks the entry failed.
bool push_point(tvr_sidx_entry* e, uint64_t u16, uint64_t byte) {
  if (e->npoints == e->points_cap) {
    uint64_t cap = e->points_cap == 0 ? uint64_t{TVR_SIDX_POINTS_INITIAL} : e->points_cap * 2;
    // Refuses a capacity whose doubled size in bytes would not fit in size_t.
    if (e->points_cap > SIZE_MAX / (2 * sizeof(tvr_sidx_point))) {
      e->failed = 1;
      return false;
    }
    // The result goes to a local first, so on failure the entry keeps its old list and the
    // checkpoints in it stay usable.
    void* p = tvr_mem_realloc(e->points, static_cast<size_t>(cap * sizeof(tvr_sidx_point)));
    if (p == nullptr) {
      e->failed = 1;
      return false;
    }
    // Registered at the first successful allocation, the point from which there is memory to give
    // back.
    if (!tvr_sidx_cleanup_registered) {
      tvr_sidx_cleanup_registered = 1;
      tvr_library_register_reset(tvr_sidx_reset_all);
    }
    e->points = static_cast<tvr_sidx_point*>(p);
    e->points_cap = cap;
  }
  e->points[e->npoints++] = {u16, byte};
  return true;
}

// Appends a checkpoint unless the last one already ends at that offset.
bool push_point_once(tvr_sidx_entry* e, uint64_t u16, uint64_t byte) {
  if (e->npoints > 0 && e->points[e->npoints - 1].byte == byte) return true;
  return push_point(e, u16, byte);
}

// Takes the next slot in turn and frees what it held, so an older entry pointer into that slot now
// describes another string. A u16_len of -1 means the length is not yet known, while 0 is the real
// length of an empty string.
tvr_sidx_entry* claim(tvr_sidx_entry* tab, uint32_t* clock, tvr_str* s) {
  tvr_sidx_entry* e = &tab[*clock % TVR_SIDX_SLOTS];
  *clock += 1;
  clear_entry(e);
  e->key = s;
  e->u16_len = -1;
  return e;
}

// Matches by address, not by content, so an entry must be purged before its string's address can
// serve another string.
tvr_sidx_entry* find(tvr_sidx_entry* tab, const tvr_str* s) {
  for (int i = 0; i < TVR_SIDX_SLOTS; ++i) {
    if (tab[i].key == s) return &tab[i];
  }
  return nullptr;
}

// Scans until at least `byte_off` bytes are covered or the string ends.
void scan_to_byte(tvr_str* s, tvr_sidx_entry* e, uint64_t byte_off) {
  while (e->scanned_bytes < byte_off && e->scanned_bytes < s->len) tvr_sidx_extend_one(s, e);
}

uint64_t dist(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

// One step back to the previous lead byte; returns the units stepped over.
inline uint64_t step_back(const unsigned char* p, uint64_t* pos) {
  // Needs *pos > 0, otherwise the subtraction wraps.
  uint64_t q = *pos - 1;
  while (q > 0 && is_cont(p[q])) --q;
  *pos = q;
  return seq_units(p[q]);
}

}  // namespace

extern "C" {

tvr_sidx_entry* tvr_sidx(tvr_str* s) {
  if (s->len < TVR_SIDX_SPARSE_MIN) {
    tvr_sidx_entry* e = find(tvr_sidx_cursor_tab, s);
    return e != nullptr ? e : claim(tvr_sidx_cursor_tab, &tvr_sidx_cursor_clock, s);
  }
  tvr_sidx_entry* e = find(tvr_sidx_sparse_tab, s);
  if (e != nullptr) return e;
  tvr_sidx_entry* small = find(tvr_sidx_cursor_tab, s);
  if (small != nullptr) {
    // The string grew in place past 64 KiB: its entry moves whole.
    e = &tvr_sidx_sparse_tab[tvr_sidx_sparse_clock % TVR_SIDX_SLOTS];
    tvr_sidx_sparse_clock += 1;
    // The slot's previous owner loses its points here. The moved entry's points pointer is then
    // copied over, which is why the old slot is zeroed without a free.
    tvr_mem_free(e->points);
    *e = *small;
    std::memset(small, 0, sizeof *small);
    return e;
  }
  return claim(tvr_sidx_sparse_tab, &tvr_sidx_sparse_clock, s);
}

void tvr_sidx_prepare_points(tvr_str* s, tvr_sidx_entry* e) {
  if (s->len < TVR_SIDX_SPARSE_MIN || e->failed || e->npoints != 0) return;
  if (!push_point(e, 0, 0)) return;
  // Units equal bytes only when every scanned byte is ASCII, because each longer sequence has
  // fewer units than bytes.
  const bool ascii_prefix = e->scanned_units == e->scanned_bytes;
  if (e->scanned_bytes > TVR_SIDX_CHUNK && ascii_prefix) {
    // In an ASCII prefix every offset is its own index, so checkpoints need no rescan. With 10000
    // bytes scanned and 4096-byte chunks they are 0, 4096 and 8192, and the push below adds 10000.
    for (uint64_t k = TVR_SIDX_CHUNK; k < e->scanned_bytes; k += TVR_SIDX_CHUNK) {
      if (!push_point(e, k, k)) return;
    }
  }
  if (!push_point_once(e, e->scanned_units, e->scanned_bytes)) return;
  // A non-ASCII prefix, scanned while the string was still short, leaves a gap between the first
  // and last checkpoint. It stays incomplete so that tvr_sidx_finish rebuilds the list.
  e->complete = ascii_prefix ? 1 : 0;
}

void tvr_sidx_extend_one(tvr_str* s, tvr_sidx_entry* e) {
  if (e->scanned_bytes >= s->len) return;
  const uint64_t end = chunk_end(s, e->scanned_bytes);
  bool ascii = false;
  const uint64_t units = count_units(s, e->scanned_bytes, end, &ascii);
  // Must run before the totals are updated, so the ASCII test sees only the earlier chunks. While
  // everything is ASCII, no checkpoints are stored here.
  if (e->npoints == 0 && !ascii) tvr_sidx_prepare_points(s, e);
  e->scanned_units += units;
  e->scanned_bytes = end;
  if (e->npoints > 0 && !e->failed) push_point_once(e, e->scanned_units, end);
}

void tvr_sidx_finish(tvr_str* s, tvr_sidx_entry* e) {
  // Does nothing until the whole string is scanned, so callers may call it after a partial scan.
  if (e->scanned_bytes != s->len) return;
  e->u16_len = static_cast<int64_t>(e->scanned_units);
  if (e->scanned_units == s->len) {
    // All ASCII: every lookup is the identity from now on.
    tvr_mem_free(e->points);
    e->points = nullptr;
    e->npoints = 0;
    e->points_cap = 0;
    // The list is gone, so the mark goes too; if non-ASCII text is appended later, the checkpoints
    // are made afresh.
    e->complete = 0;
    return;
  }
  if (s->len < TVR_SIDX_SPARSE_MIN || e->complete || e->failed) return;
  // Rebuilds from the start with a second count over the string, reusing the allocated list. If a
  // push fails, the checkpoints already stored are still correct and complete stays 0.
  e->npoints = 0;
  if (!push_point(e, 0, 0)) return;
  uint64_t units = 0;
  for (uint64_t at = 0; at < s->len;) {
    const uint64_t end = chunk_end(s, at);
    bool ascii = false;
    units += count_units(s, at, end, &ascii);
    if (!push_point(e, units, end)) return;
    at = end;
  }
  e->complete = 1;
}

uint64_t tvr_byte_to_u16_c(tvr_str* s, tvr_sidx_entry* e, uint64_t a) {
  const uint64_t len = s->len;
  // An equal unit and byte length means all ASCII, so the offset is the index.
  if (e->u16_len == static_cast<int64_t>(len)) return a;
  if (e->scanned_bytes < a) {
    // Stops at the end of the string: an offset past it must not spin.
    scan_to_byte(s, e, a);
    tvr_sidx_finish(s, e);
    if (e->u16_len == static_cast<int64_t>(len)) return a;
  }
  if (e->npoints == 0 && e->scanned_bytes > 0 && e->scanned_units == e->scanned_bytes) {
    tvr_sidx_prepare_points(s, e);
  }

  uint64_t pos = 0;
  uint64_t u = 0;
  // Candidates are the string start, the checkpoints on either side, the last cursor and the end.
  // The nearest one wins, and each is an exact pair of byte offset and index.
  uint64_t best = a;
  if (e->npoints > 0) {
    uint64_t lo = 0;
    uint64_t hi = e->npoints;
    // Finds the first checkpoint at or after a; the one before it is the other neighbour.
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo) / 2;
      if (e->points[mid].byte < a) lo = mid + 1; else hi = mid;
    }
    if (lo < e->npoints && e->points[lo].byte - a < best) {
      best = e->points[lo].byte - a;
      pos = e->points[lo].byte;
      u = e->points[lo].u16;
    }
    if (lo > 0 && a - e->points[lo - 1].byte < best) {
      best = a - e->points[lo - 1].byte;
      pos = e->points[lo - 1].byte;
      u = e->points[lo - 1].u16;
    }
  }
  if (e->cursor_byte <= len && dist(e->cursor_byte, a) < best) {
    best = dist(e->cursor_byte, a);
    pos = e->cursor_byte;
    u = e->cursor_u16;
  }
  // The end can serve as a start only once the total unit count is known.
  if (e->u16_len >= 0 && dist(len, a) < best) {
    pos = len;
    u = static_cast<uint64_t>(e->u16_len);
  }

  const unsigned char* p = bytes_of(s);
  while (pos > a) u -= step_back(p, &pos);
  // An offset inside a sequence counts the whole sequence, from whichever side the walk came: for
  // bytes C3 A9 and a = 1, the result is 1 and the cursor rests at byte 2.
  while (pos < a && pos < len) {
    const uint64_t n = seq_bytes(p[pos]);
    u += seq_units(p[pos]);
    // A sequence cut short by the end of the string is clamped to len.
    pos = len - pos > n ? pos + n : len;
  }
  e->cursor_byte = pos;
  e->cursor_u16 = u;
  return u;
}

// Returns the byte offset of UTF-16 index target, or len when target is past the end. The search
// mirrors tvr_byte_to_u16_c with units as the measure.
uint64_t tvr_u16_to_byte_c(tvr_str* s, tvr_sidx_entry* e, uint64_t target, uint8_t* in_pair) {
  const uint64_t len = s->len;
  *in_pair = 0;
  if (e->u16_len == static_cast<int64_t>(len)) return target < len ? target : len;
  if (e->scanned_units < target) {
    while (e->scanned_units < target && e->scanned_bytes < len) {
      const uint64_t before = e->scanned_units;
      tvr_sidx_extend_one(s, e);
      // A chunk that adds no units ends the scan.
      if (e->scanned_units == before) break;
    }
    tvr_sidx_finish(s, e);
    if (e->u16_len == static_cast<int64_t>(len)) return target < len ? target : len;
  }

  uint64_t pos = 0;
  uint64_t u = 0;
  uint64_t best = target;
  if (e->npoints > 0) {
    uint64_t lo = 0;
    uint64_t hi = e->npoints;
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo) / 2;
      if (e->points[mid].u16 < target) lo = mid + 1; else hi = mid;
    }
    if (lo < e->npoints && e->points[lo].u16 - target < best) {
      best = e->points[lo].u16 - target;
      pos = e->points[lo].byte;
      u = e->points[lo].u16;
    }
    if (lo > 0 && target - e->points[lo - 1].u16 < best) {
      best = target - e->points[lo - 1].u16;
      pos = e->points[lo - 1].byte;
      u = e->points[lo - 1].u16;
    }
  }
  if (e->cursor_byte <= len && dist(e->cursor_u16, target) < best) {
    best = dist(e->cursor_u16, target);
    pos = e->cursor_byte;
    u = e->cursor_u16;
  }
  if (e->u16_len >= 0 && dist(static_cast<uint64_t>(e->u16_len), target) < best) {
    pos = len;
    u = static_cast<uint64_t>(e->u16_len);
  }

  const unsigned char* p = bytes_of(s);
  while (u > target && pos > 0) u -= step_back(p, &pos);
  while (u < target && pos < len) {
    const uint64_t k = seq_units(p[pos]);
    // Example: in a letter, a four-byte character and another letter, target 2 reaches byte 1 with
    // u = 1. As 1 + 2 > 2, it returns byte 1, the start of the pair, with in_pair set.
    if (u + k > target) {
      *in_pair = 1;  // the target is the second half of this surrogate pair
      break;
    }
    const uint64_t n = seq_bytes(p[pos]);
    u += k;
    pos = len - pos > n ? pos + n : len;
  }
  // The cursor stays at the lead byte even for a target inside a pair, so later walks start on a
  // sequence boundary.
  e->cursor_byte = pos;
  e->cursor_u16 = u;
  return pos;
}

// Looks in both tables and frees any checkpoints held for the string.
void tvr_sidx_purge(const tvr_str* s) {
  for (int i = 0; i < TVR_SIDX_SLOTS; ++i) {
    if (tvr_sidx_cursor_tab[i].key == s) clear_entry(&tvr_sidx_cursor_tab[i]);
    if (tvr_sidx_sparse_tab[i].key == s) clear_entry(&tvr_sidx_sparse_tab[i]);
  }
}

void tvr_sidx_reset_all(void) {
  for (int i = 0; i < TVR_SIDX_SLOTS; ++i) {
    clear_entry(&tvr_sidx_cursor_tab[i]);
    clear_entry(&tvr_sidx_sparse_tab[i]);
  }
  tvr_sidx_cursor_clock = 0;
  tvr_sidx_sparse_clock = 0;
}

void tvr_sidx_note_append(const tvr_str* s, uint64_t old_len) {
  for (int i = 0; i < TVR_SIDX_SLOTS; ++i) {
    tvr_sidx_entry* tabs[2] = {&tvr_sidx_cursor_tab[i], &tvr_sidx_sparse_tab[i]};
    for (tvr_sidx_entry* e : tabs) {
      if (e->key != s) continue;
      // The old total no longer matches the end of the string and would be a wrong starting point
      // there. The scanned prefix is kept, so the next length query counts only what follows it.
      e->u16_len = -1;
      if (e->scanned_bytes > old_len) e->scanned_bytes = old_len;
    }
  }
}

uint64_t tvr_sidx_u16_length(tvr_str* s) {
  tvr_sidx_entry* e = tvr_sidx(s);
  // A known length is returned without scanning. Otherwise the scan resumes where it last stopped,
  // and tvr_sidx_finish stores the total.
  if (e->u16_len < 0) {
    scan_to_byte(s, e, s->len);
    tvr_sidx_finish(s, e);
  }
  return static_cast<uint64_t>(e->u16_len);
}

}  // extern "C"
