/*
 * Builds, compares, searches and edits byte buffers for compiled script code. Strings become bytes
 * through tvr_bytes_from_str, which picks a decoder by encoding name; filling with a string and
 * writing a string both use it to make a temporary buffer that they release afterwards. Comparing,
 * filling, copying and writing check their offsets with tvr_bytes_validate_off before as_index
 * turns them into unsigned integers, and they return before touching data when a check fails.
 * Searching clamps its offset instead of rejecting it. The searches share one routine and the
 * fills share tvr_bytes_fill_core.
 */
#include "tvr_buffer.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "tvr_alloc.h"
#include "tvr_error.h"
#include "tvr_num.h"
#include "tvr_strmethods.h"
#include "tvr_textdec.h"

namespace {

// Up to this value a double holds each whole number exactly, so it bounds offsets that have no
// tighter limit and the size of a new buffer.
constexpr double kMaxSafe = 9007199254740991.0;  // 2^53 - 1
// Includes the NUL, so at most 159 characters of a message are kept.
constexpr size_t kMsgMax = 160;

// n comes straight from snprintf, which reports the length the full text would have had, or a
// negative number on failure. Both are clamped so the throw stays inside the message buffer: 200
// becomes 159, and a negative n gives an empty message.
void throw_coded(tvr_error_kind kind, const char* code, const char* msg, int n) {
  if (n < 0) n = 0;
  if (static_cast<size_t>(n) >= kMsgMax) n = static_cast<int>(kMsgMax - 1);
  tvr_throw_error_msg_code(kind, msg, static_cast<uint64_t>(n), code);
}

// The pointer is writable even when the buffer is const, so a caller that borrowed a const buffer
// must only read through it.
uint8_t* data_of(const tvr_bytes* b) { return static_cast<uint8_t*>(b->data); }

// A new zero-filled Uint8 owner of n bytes.
tvr_bytes* new_buf(uint64_t n) {
  // The length is handed on as a double, so a count above 2^53 - 1 might be rounded; it is treated
  // as out of memory instead.
  if (static_cast<double>(n) > kMaxSafe) tvr_oom();
  tvr_bytes* b = tvr_bytes_new(TVR_BYTES_U8, static_cast<double>(n));
  // Null ends in a trap here, which is why callers use the result of new_buf without a check.
  if (b == nullptr) tvr_oom();
  return b;
}

// Walks a string's UTF-8 one code point at a time; a sequence cut short by
// the end of the string keeps the bits that are there.
struct CpReader {
  const uint8_t* p;
  uint64_t len;
  uint64_t i = 0;

  bool done() const { return i >= len; }
  // Must not be called once done() is true, because it reads p[i] first. For E2 82 AC the lead
  // byte gives n = 3 and the bits 0x2; the next two bytes extend that to 0x82 and then 0x20AC.
  uint32_t next() {
    uint8_t b = p[i];
    uint32_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4;
    // Stops the loop below from reading past the end when the lead byte promises more bytes than
    // remain.
    if (n > len - i) n = static_cast<uint32_t>(len - i);
    uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1Fu) : n == 3 ? (b & 0x0Fu) : (b & 0x07u);
    if (b < 0x80) {
      i++;
      return b;
    }
    for (uint32_t k = 1; k < n; k++) cp = (cp << 6) | (p[i + k] & 0x3Fu);
    i += n;
    return cp;
  }
};

CpReader reader(const tvr_str* s) { return CpReader{reinterpret_cast<const uint8_t*>(s->data), s->len}; }

// Sizes a buffer before each_unit fills it, so the two must keep the same rule: a code point from
// 0x10000 up makes two units, a lower one makes one.
uint64_t utf16_units(const tvr_str* s) {
  uint64_t n = 0;
  for (CpReader r = reader(s); !r.done();) n += r.next() >= 0x10000 ? 2 : 1;
  return n;
}

// Calls put(unit) for each UTF-16 unit of the string.
template <typename Put>
void each_unit(const tvr_str* s, Put put) {
  for (CpReader r = reader(s); !r.done();) {
    uint32_t cp = r.next();
    if (cp >= 0x10000) {
      // A surrogate pair splits the 20 bits above 0x10000 into two halves. U+1F600 leaves 0xF600,
      // whose upper ten bits are 0x3D and lower ten 0x200, giving D83D DE00.
      put(0xD800 + ((cp - 0x10000) >> 10));
      put(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      put(cp);
    }
  }
}

int hex_digit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts the standard and the URL-safe alphabet together, so one decoder serves both encoding
// names. Padding, blanks and line breaks give -1.
int b64_digit(uint8_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// Decoding stops at the first pair that is not two hex digits, and an odd last digit is ignored.
// "abZZcd" reserves three bytes but yields the single byte AB.
tvr_bytes* from_hex(const tvr_str* s) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(s->data);
  tvr_bytes* b = new_buf(s->len / 2);
  uint8_t* out = data_of(b);
  uint64_t n = 0;
  for (uint64_t i = 0; i + 1 < s->len; i += 2) {
    int hi = hex_digit(p[i]);
    int lo = hex_digit(p[i + 1]);
    if (hi < 0 || lo < 0) break;
    out[n++] = static_cast<uint8_t>(hi * 16 + lo);
  }
  // The block was sized for the whole text, so the length is cut to the bytes really decoded.
  b->len = n;
  return b;
}

// Characters outside the alphabet are skipped wherever they stand, including "=", so missing
// padding and embedded white space do not matter.
tvr_bytes* from_b64(const tvr_str* s) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(s->data);
  // Four digits make three bytes, and up to three left-over digits make at most two more. Seven
  // characters reserve 7 / 4 * 3 + 2 = 5 bytes, which is exactly what seven digits need.
  tvr_bytes* b = new_buf(s->len / 4 * 3 + 2);
  uint8_t* out = data_of(b);
  uint64_t n = 0;
  uint32_t acc = 0;
  uint32_t digits = 0;
  for (uint64_t i = 0; i < s->len; i++) {
    int d = b64_digit(p[i]);
    if (d < 0) continue;
    // Collects six bits per digit; after four digits the low 24 bits are three finished bytes,
    // highest first.
    acc = (acc << 6) | static_cast<uint32_t>(d);
    if (++digits == 4) {
      out[n++] = static_cast<uint8_t>(acc >> 16);
      out[n++] = static_cast<uint8_t>(acc >> 8);
      out[n++] = static_cast<uint8_t>(acc);
      acc = 0;
      digits = 0;
    }
  }
  // Two left-over digits hold 12 bits, of which the top 8 are a byte: "Zg" is 25 and 32, so acc is
  // 1632 and 1632 >> 4 is 0x66. Three digits hold 18 bits and give two bytes. A single left-over
  // digit has too few bits and is dropped.
  if (digits == 2) {
    out[n++] = static_cast<uint8_t>(acc >> 4);
  } else if (digits == 3) {
    out[n++] = static_cast<uint8_t>(acc >> 10);
    out[n++] = static_cast<uint8_t>(acc >> 2);
  }
  b->len = n;
  return b;
}

// A start or length argument that passed the offset check is an integer in
// [0, 2^53 - 1] and converts exactly.
uint64_t as_index(double x) { return static_cast<uint64_t>(x); }

// Wraps as a Uint8 store does in ECMAScript: 257 becomes 1, -1 becomes 255 and NaN becomes 0.
uint8_t byte_of_value(double value) { return static_cast<uint8_t>(tvr_to_uint32(value) & 0xFF); }

// Treats both ranges as half-open, so blocks that merely touch do not overlap. Comparing addresses
// as integers avoids ordering pointers into unrelated objects, which C++ leaves unspecified.
bool overlaps(const uint8_t* a, uint64_t alen, const uint8_t* b, uint64_t blen) {
  uintptr_t a0 = reinterpret_cast<uintptr_t>(a);
  uintptr_t b0 = reinterpret_cast<uintptr_t>(b);
  return a0 < b0 + blen && b0 < a0 + alen;
}

}  // namespace

extern "C" {

uint64_t tvr_num_received(char* buf, double x) {
  char text[32];
  uint64_t n = tvr_f64_to_str(text, x);
  // Numbers up to 2^32 in size, fractions, NaN and the infinities keep their plain text; the n + 1
  // below carries the NUL along.
  if (!(std::isfinite(x) && std::trunc(x) == x && std::fabs(x) > 4294967296.0)) {
    std::memcpy(buf, text, n + 1);
    return n;
  }
  // Groups of three from the end, while at least one character (after a
  // leading "-") stays in front of the first "_".
  uint64_t start = text[0] == '-' ? 1 : 0;
  // i ends as the length of the ungrouped front part. For "4294967297" it goes 10, 7, 4, 1 with
  // three groups, giving "4_294_967_297". The text is grouped blindly, so an exponent form such as
  // "1e+21" comes out as "1e_+21".
  uint64_t i = n;
  uint64_t groups = 0;
  while (i >= start + 4) {
    i -= 3;
    groups++;
  }
  uint64_t o = 0;
  std::memcpy(buf, text, i);
  o = i;
  for (uint64_t g = 0; g < groups; g++) {
    buf[o++] = '_';
    std::memcpy(buf + o, text + i + 3 * g, 3);
    o += 3;
  }
  buf[o] = '\0';
  return o;
}

// A negative max means there is no upper limit. NaN and the infinities fail as non-integers, while
// -0 passes because it compares equal to 0.
int32_t tvr_bytes_validate_off(const char* name, double value, double max) {
  bool integer = std::isfinite(value) && std::trunc(value) == value;
  if (integer && value >= 0 && (max < 0 || value <= max)) return 1;
  char received[TVR_NUM_RECEIVED_MAX];
  tvr_num_received(received, value);
  char msg[kMsgMax];
  int n;
  if (!integer) {
    n = std::snprintf(msg, sizeof msg,
                      "The value of \"%s\" is out of range. It must be an integer. Received %s", name,
                      received);
  } else if (max < 0) {
    n = std::snprintf(msg, sizeof msg,
                      "The value of \"%s\" is out of range. It must be >= 0. Received %s", name,
                      received);
  } else {
    // The limit is printed without "_" groups; only the received value gets them.
    char max_text[32];
    tvr_f64_to_str(max_text, max);
    n = std::snprintf(msg, sizeof msg,
                      "The value of \"%s\" is out of range. It must be >= 0 && <= %s. Received %s",
                      name, max_text, received);
  }
  throw_coded(TVR_ERR_RANGE, "ERR_OUT_OF_RANGE", msg, n);
  return 0;
}

// Names are tried in turn, and a name that matches none of them is handled as UTF-8, so an unknown
// encoding raises no error here.
tvr_bytes* tvr_bytes_from_str(const tvr_str* s, const tvr_str* enc) {
  if (tvr_enc_is(enc, "hex")) return from_hex(s);
  if (tvr_enc_is(enc, "base64") || tvr_enc_is(enc, "base64url")) return from_b64(s);
  // Both names keep the low byte of each UTF-16 unit, so U+20AC becomes AC and a character outside
  // the basic plane gives two bytes.
  if (tvr_enc_is(enc, "ascii") || tvr_enc_is(enc, "latin1")) {
    tvr_bytes* b = new_buf(utf16_units(s));
    uint8_t* out = data_of(b);
    uint64_t o = 0;
    each_unit(s, [&](uint32_t u) { out[o++] = static_cast<uint8_t>(u); });
    return b;
  }
  if (tvr_enc_is(enc, "utf16le")) {
    uint64_t units = utf16_units(s);
    tvr_bytes* b = new_buf(2 * units);
    uint8_t* out = data_of(b);
    uint64_t o = 0;
    each_unit(s, [&](uint32_t u) {
      // Low byte first, whatever the byte order of the machine.
      out[o++] = static_cast<uint8_t>(u);
      out[o++] = static_cast<uint8_t>(u >> 8);
    });
    return b;
  }
  // The string's data is already UTF-8, so the bytes are copied unchanged.
  tvr_bytes* b = new_buf(s->len);
  if (s->len > 0) std::memcpy(b->data, s->data, static_cast<size_t>(s->len));
  return b;
}

// Reads each slot as a double, so the array must hold numbers. The conversion to the element type
// is left to tvr_bytes_set.
tvr_bytes* tvr_bytes_from_arr(tvr_bytes_kind kind, const tvr_arr* numbers) {
  tvr_bytes* b = tvr_bytes_new(kind, static_cast<double>(numbers->len));
  if (b == nullptr) tvr_oom();
  for (uint64_t i = 0; i < numbers->len; i++) {
    tvr_bytes_set(b, static_cast<double>(i), numbers->slots[i].f64);
  }
  return b;
}

// Works in two passes, one to add up the lengths and one to copy, so the result is allocated once
// at its final size.
tvr_bytes* tvr_bytes_concat(const tvr_arr* list) {
  uint64_t total = 0;
  for (uint64_t i = 0; i < list->len; i++) {
    const tvr_bytes* part = static_cast<const tvr_bytes*>(list->slots[i].ref);
    // Checked before the addition, since a wrapped total would allocate a block too small for the
    // copies below.
    if (part->len > UINT64_MAX - total) tvr_oom();
    total += part->len;
  }
  tvr_bytes* b = new_buf(total);
  uint64_t o = 0;
  for (uint64_t i = 0; i < list->len; i++) {
    const tvr_bytes* part = static_cast<const tvr_bytes*>(list->slots[i].ref);
    if (part->len > 0) std::memcpy(data_of(b) + o, part->data, static_cast<size_t>(part->len));
    o += part->len;
  }
  return b;
}

tvr_bytes* tvr_bytes_concat_len(const tvr_arr* list, double total_length) {
  // Comes before the length check, so an empty list gives an empty buffer even when the total is
  // NaN or negative.
  if (list->len == 0) return new_buf(0);
  if (tvr_bytes_validate_off("length", total_length, kMaxSafe) == 0) return nullptr;
  uint64_t total = as_index(total_length);
  tvr_bytes* b = new_buf(total);
  uint64_t o = 0;
  // Stops as soon as the total is reached. If the parts run out first, the tail keeps the zeros it
  // was allocated with: five bytes joined to length 7 end in two zero bytes.
  for (uint64_t i = 0; i < list->len && o < total; i++) {
    const tvr_bytes* part = static_cast<const tvr_bytes*>(list->slots[i].ref);
    uint64_t n = part->len < total - o ? part->len : total - o;
    if (n > 0) std::memcpy(data_of(b) + o, part->data, static_cast<size_t>(n));
    o += n;
  }
  return b;
}

int32_t tvr_bytes_equals(const tvr_bytes* a, const tvr_bytes* b) {
  if (a->len != b->len) return 0;
  return a->len == 0 || std::memcmp(a->data, b->data, static_cast<size_t>(a->len)) == 0 ? 1 : 0;
}

// Compares target[ts, te) with source[ss, se) and returns the sign as seen from the source. argc
// says how many range arguments count; the others are ignored. A bad argument also returns 0, so a
// caller must look at the pending exception to tell that from equality.
double tvr_bytes_compare(const tvr_bytes* source, const tvr_bytes* target, double argc,
                         double target_start, double target_end, double source_start,
                         double source_end) {
  double ts = 0;
  double te = static_cast<double>(target->len);
  double ss = 0;
  double se = static_cast<double>(source->len);
  if (argc >= 1) {
    if (tvr_bytes_validate_off("targetStart", target_start, kMaxSafe) == 0) return 0;
    ts = target_start;
  }
  if (argc >= 2) {
    if (tvr_bytes_validate_off("targetEnd", target_end, static_cast<double>(target->len)) == 0)
      return 0;
    te = target_end;
  }
  if (argc >= 3) {
    if (tvr_bytes_validate_off("sourceStart", source_start, kMaxSafe) == 0) return 0;
    ss = source_start;
  }
  if (argc >= 4) {
    if (tvr_bytes_validate_off("sourceEnd", source_end, static_cast<double>(source->len)) == 0)
      return 0;
    se = source_end;
  }
  // Empty ranges are settled before any pointer is formed. A start beyond its end counts as empty,
  // and two empty ranges are equal.
  if (!(te > ts)) return se > ss ? 1 : 0;
  if (!(se > ss)) return -1;
  uint64_t t0 = as_index(ts < static_cast<double>(target->len) ? ts : static_cast<double>(target->len));
  uint64_t s0 = as_index(ss < static_cast<double>(source->len) ? ss : static_cast<double>(source->len));
  uint64_t t1 = as_index(te);
  uint64_t s1 = as_index(se);
  uint64_t tn = t1 > t0 ? t1 - t0 : 0;
  uint64_t sn = s1 > s0 ? s1 - s0 : 0;
  uint64_t common = tn < sn ? tn : sn;
  const uint8_t* sp = data_of(source) + s0;
  const uint8_t* tp = data_of(target) + t0;
  for (uint64_t i = 0; i < common; i++) {
    if (sp[i] != tp[i]) return sp[i] < tp[i] ? -1 : 1;
  }
  // The common part is equal, so the shorter range sorts first.
  if (sn < tn) return -1;
  if (sn > tn) return 1;
  return 0;
}

}  // extern "C"

namespace {

// Finds needle from byte_offset and returns its position or -1. Offsets are truncated and negative
// ones count from the end; nothing is thrown. With step 2 only even positions are tried.
double search(const tvr_bytes* buf, const uint8_t* needle, uint64_t nlen, bool forward,
              double byte_offset, uint64_t step) {
  const double len = static_cast<double>(buf->len);
  double s;
  if (std::isnan(byte_offset)) {
    // NaN means no offset: a forward search covers the whole buffer from the front, a backward one
    // from the back.
    s = forward ? 0 : len;
  } else {
    // + 0.0 turns the -0 of an offset between -1 and 0 into 0: an answer
    // is an offset, and offsets have no sign.
    s = std::trunc(byte_offset) + 0.0;
  }
  if (s < 0) {
    s += len;
    if (s < 0) {
      // An offset still negative lies before the buffer. Nothing precedes it for a backward
      // search, whereas a forward search simply begins at 0.
      if (!forward) return -1;
      s = 0;
    }
  }
  // An empty needle matches at the start position itself, capped at the length.
  if (nlen == 0) return s < len ? s : len;
  // Also guards the unsigned buf->len - nlen below from wrapping.
  if (nlen > buf->len) return -1;
  const uint8_t* hay = data_of(buf);
  if (forward) {
    // The offset may be infinite or huge, so it is clamped while still a double; converting it
    // first would be undefined.
    uint64_t pos = as_index(s < len ? s : len);
    // Moves to the next even position going forward; the backward search rounds down instead, so
    // neither looks on the wrong side of the offset.
    if (step == 2 && pos % 2 == 1) pos++;
    for (; pos <= buf->len - nlen; pos += step) {
      if (std::memcmp(hay + pos, needle, static_cast<size_t>(nlen)) == 0) return static_cast<double>(pos);
    }
    return -1;
  }
  const double last = static_cast<double>(buf->len - nlen);
  uint64_t pos = as_index(s < last ? s : last);
  if (step == 2 && pos % 2 == 1) pos--;
  for (;;) {
    if (std::memcmp(hay + pos, needle, static_cast<size_t>(nlen)) == 0) return static_cast<double>(pos);
    // Tested before the subtraction because pos is unsigned and would wrap below zero.
    if (pos < step) return -1;
    pos -= step;
  }
}

}  // namespace

extern "C" {

// A unit_width other than 2 searches at each byte.
double tvr_bytes_index_of(const tvr_bytes* buf, const tvr_bytes* needle, int32_t forward,
                          double byte_offset, double unit_width) {
  return search(buf, data_of(needle), needle->len, forward != 0, byte_offset,
                unit_width == 2 ? 2 : 1);
}

double tvr_bytes_index_of_num(const tvr_bytes* buf, int32_t forward, double value,
                              double byte_offset) {
  uint8_t b = byte_of_value(value);
  return search(buf, &b, 1, forward != 0, byte_offset, 1);
}

// Writes the pattern repeatedly over [offset, end) and returns buf with one more reference, which
// the caller must release. from_string tells an empty string, which fills with zeros, from an
// empty buffer, which is an error.
tvr_bytes* tvr_bytes_fill_core(tvr_bytes* buf, const uint8_t* bytes, uint64_t count,
                               int32_t from_string, double argc, double offset, double end) {
  // Comes before the range checks, so an empty pattern is reported even when offset or end is bad
  // too.
  if (count == 0 && from_string == 0) {
    static const char kMsg[] = "The argument 'value' is invalid. Received <Buffer >";
    tvr_throw_error_msg_code(TVR_ERR_TYPE, kMsg, sizeof kMsg - 1, "ERR_INVALID_ARG_VALUE");
    return nullptr;
  }
  const double len = static_cast<double>(buf->len);
  double off = 0;
  double e = len;
  if (argc >= 1) {
    if (tvr_bytes_validate_off("offset", offset, kMaxSafe) == 0) return nullptr;
    off = offset;
  }
  if (argc >= 2) {
    if (tvr_bytes_validate_off("end", end, len) == 0) return nullptr;
    e = end;
  }
  // An end at or below the offset leaves the buffer unchanged but still returns it as a success.
  if (e > off) {
    uint64_t from = as_index(off < len ? off : len);
    uint64_t to = as_index(e);
    uint8_t* out = data_of(buf) + from;
    uint64_t n = to - from;
    if (count == 0) {
      std::memset(out, 0, static_cast<size_t>(n));
    } else if (count == 1) {
      std::memset(out, bytes[0], static_cast<size_t>(n));
    } else {
      // The pattern may lie inside the range being filled (a view of the
      // same buffer): take a private copy before writing over it.
      uint8_t* own = nullptr;
      // Tested against the whole buffer rather than the filled range, so a pattern elsewhere in
      // buf is copied too, at no harm.
      if (overlaps(bytes, count, data_of(buf), buf->len)) {
        own = static_cast<uint8_t*>(tvr_mem_alloc(static_cast<size_t>(count)));
        if (own == nullptr) tvr_oom();
        std::memcpy(own, bytes, static_cast<size_t>(count));
        bytes = own;
      }
      uint64_t first = count < n ? count : n;
      std::memcpy(out, bytes, static_cast<size_t>(first));
      // Doubles the filled part each round by copying from its own start. "ab" over five bytes
      // writes 2, then 2, then 1. k never exceeds done, so the source and destination of memcpy do
      // not overlap.
      for (uint64_t done = first; done < n;) {
        uint64_t k = done < n - done ? done : n - done;
        std::memcpy(out + done, out, static_cast<size_t>(k));
        done += k;
      }
      tvr_mem_free(own);
    }
  }
  return tvr_bytes_retain(buf);
}

tvr_bytes* tvr_bytes_fill(tvr_bytes* buf, const tvr_bytes* fill, double argc, double offset,
                          double end) {
  return tvr_bytes_fill_core(buf, data_of(fill), fill->len, 0, argc, offset, end);
}

tvr_bytes* tvr_bytes_fill_num(tvr_bytes* buf, double value, double argc, double offset,
                              double end) {
  uint8_t b = byte_of_value(value);
  return tvr_bytes_fill_core(buf, &b, 1, 0, argc, offset, end);
}

// The decoded string lives in tmp, which is released whether or not the fill succeeds. Text that
// decodes to no bytes, such as "zz" in hex, fills with zeros as the empty string does.
tvr_bytes* tvr_bytes_fill_str(tvr_bytes* buf, const tvr_str* s, const tvr_str* enc, double argc,
                              double offset, double end) {
  tvr_bytes* tmp = tvr_bytes_from_str(s, enc);
  tvr_bytes* out = tvr_bytes_fill_core(buf, data_of(tmp), tmp->len, 1, argc, offset, end);
  tvr_bytes_release(tmp);
  return out;
}

double tvr_bytes_copy_into(const tvr_bytes* source, tvr_bytes* target, double argc,
                           double target_start, double source_start, double source_end) {
  // Fractions are cut off before the checks, so 1.9 is accepted as 1. NaN stays NaN and is
  // rejected as a non-integer.
  double ts = argc >= 1 ? std::trunc(target_start) : 0;
  double ss = argc >= 2 ? std::trunc(source_start) : 0;
  double se = argc >= 3 ? std::trunc(source_end) : static_cast<double>(source->len);
  if (tvr_bytes_validate_off("targetStart", ts, -1) == 0) return 0;
  if (tvr_bytes_validate_off("sourceStart", ss, static_cast<double>(source->len)) == 0) return 0;
  if (tvr_bytes_validate_off("sourceEnd", se, -1) == 0) return 0;
  const double tlen = static_cast<double>(target->len);
  const double slen = static_cast<double>(source->len);
  // Returning here keeps target->len - ts from wrapping; the test of ss against se does the same
  // for avail.
  if (ts >= tlen) return 0;
  if (se > slen) se = slen;
  if (ss >= se) return 0;
  uint64_t room = target->len - as_index(ts);
  uint64_t avail = as_index(se) - as_index(ss);
  uint64_t n = room < avail ? room : avail;
  // memmove, because source and target may be views of the same block.
  std::memmove(data_of(target) + as_index(ts), data_of(source) + as_index(ss), static_cast<size_t>(n));
  return static_cast<double>(n);
}

tvr_bytes* tvr_bytes_swap(tvr_bytes* buf, double width) {
  if (!(width == 2 || width == 4 || width == 8))
    tvr_trap("tolvc: internal error: byte swap width must be 2, 4 or 8\n");
  size_t w = static_cast<size_t>(width);
  // Checked before any byte moves, so a failed swap leaves the buffer as it was. An empty buffer
  // passes.
  if (buf->len % w != 0) {
    char msg[kMsgMax];
    int n = std::snprintf(msg, sizeof msg, "Buffer size must be a multiple of %zu-bits", w * 8);
    throw_coded(TVR_ERR_RANGE, "ERR_INVALID_BUFFER_SIZE", msg, n);
    return nullptr;
  }
  uint8_t* p = data_of(buf);
  for (uint64_t i = 0; i < buf->len; i += w) {
    // Exchanges bytes from both ends of the group towards its middle: width 4 swaps 0 with 3 and
    // then 1 with 2.
    for (size_t a = 0, b = w - 1; a < b; a++, b--) {
      uint8_t t = p[i + a];
      p[i + a] = p[i + b];
      p[i + b] = t;
    }
  }
  return tvr_bytes_retain(buf);
}

double tvr_bytes_write_str(tvr_bytes* buf, const tvr_str* s, const tvr_str* enc,
                           int32_t has_length, double offset, double length) {
  const double len = static_cast<double>(buf->len);
  if (tvr_bytes_validate_off("offset", offset, len) == 0) return 0;
  uint64_t off = as_index(offset);
  uint64_t room = buf->len - off;
  if (has_length != 0) {
    // The length is checked against the whole buffer, not the room after offset; the smaller of
    // the two then applies. With 4 bytes, offset 1 and length 4, three bytes may be written.
    if (tvr_bytes_validate_off("length", length, len) == 0) return 0;
    uint64_t l = as_index(length);
    if (l < room) room = l;
  }
  tvr_bytes* tmp = tvr_bytes_from_str(s, enc);
  const uint8_t* src = data_of(tmp);
  uint64_t count = tmp->len < room ? tmp->len : room;
  // When the text does not fit, UTF-16LE is cut to whole two-byte units (5 bytes of room take 4).
  // The single-byte encodings, hex and base64 may be cut at any byte.
  if (count < tmp->len) {
    if (tvr_enc_is(enc, "utf16le")) {
      count &= ~static_cast<uint64_t>(1);
    } else if (!(tvr_enc_is(enc, "hex") || tvr_enc_is(enc, "base64") ||
                 tvr_enc_is(enc, "base64url") || tvr_enc_is(enc, "latin1") ||
                 tvr_enc_is(enc, "ascii"))) {
      // UTF-8: back up to the start of the character that does not fit.
      while (count > 0 && (src[count] & 0xC0) == 0x80) count--;
    }
  }
  if (count > 0) std::memcpy(data_of(buf) + off, src, static_cast<size_t>(count));
  tvr_bytes_release(tmp);
  return static_cast<double>(count);
}

// Works from the text's length without decoding it, so characters that from_hex or from_b64 would
// stop at or skip are still counted: "abZZcd" in hex gives 3.
double tvr_bytes_byte_length_str(tvr_str* s, const tvr_str* enc) {
  if (tvr_enc_is(enc, "hex")) return std::floor(tvr_str_utf16_len(s) / 2);
  if (tvr_enc_is(enc, "ascii") || tvr_enc_is(enc, "latin1")) return tvr_str_utf16_len(s);
  if (tvr_enc_is(enc, "utf16le")) return 2 * tvr_str_utf16_len(s);
  if (tvr_enc_is(enc, "base64") || tvr_enc_is(enc, "base64url")) {
    uint64_t units = static_cast<uint64_t>(tvr_str_utf16_len(s));
    // "=" is one byte and one unit, so the last units are the last bytes.
    uint64_t bl = s->len;
    // Up to two trailing "=" are taken off before the 3/4 rule: "Zg==" goes from 4 units to 2, and
    // floor(1.5) is 1. The units > 1 test keeps the count from reaching below zero.
    if (units > 0 && s->data[bl - 1] == '=') {
      units--;
      bl--;
      if (units > 1 && s->data[bl - 1] == '=') units--;
    }
    return std::floor(3.0 * static_cast<double>(units) / 4);
  }
  return static_cast<double>(s->len);
}

int32_t tvr_bytes_is_encoding(const tvr_str* name) {
  static const char* const kNames[] = {"utf8",   "utf-8", "ascii", "latin1",  "binary",   "base64",
                                       "hex",    "ucs2",  "ucs-2", "utf16le", "utf-16le", "base64url"};
  // The accepted names are 3 to 9 characters long; the test also keeps the copy below inside
  // lower.
  if (name->len < 3 || name->len > 9) return 0;
  char lower[10];
  for (uint64_t i = 0; i < name->len; i++) {
    char c = name->data[i];
    lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  for (const char* n : kNames) {
    if (std::strlen(n) == name->len && std::memcmp(lower, n, name->len) == 0) return 1;
  }
  return 0;
}

}  // extern "C"
