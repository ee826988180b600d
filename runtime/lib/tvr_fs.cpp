/*
 * Performs synchronous file work on paths and descriptors through the platform's calls, and turns
 * a failure into a raised error whose wording and codes follow node's. Functions taking a path
 * first refuse one holding a NUL byte, then make the call and hand errno to a shared message
 * builder. Raising an error does not leave the function: control comes back, so cleanup still runs
 * and a filler value such as nullptr or 0 is returned. Numbers arrive as doubles and must be
 * range-checked or saturated before they are cast. Running out of memory goes to tvr_trap instead
 * of raising an error.
 */
#include "tvr_fs.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include "tvr_alloc.h"
#include "tvr_buffer.h"
#include "tvr_error.h"
#include "tvr_num.h"
#include "tvr_strbuild.h"
#include "tvr_textdec.h"
#include "tvr_trap.h"

namespace {

const char kOom[] = "tolvc: out of memory\n";
// 2^53 - 1, the upper bound for offsets and positions: up to here a double holds each whole number
// exactly.
const double kMaxSafe = 9007199254740991.0;

// One known errno: num is matched against the error, name serves both as the start of the message
// and as its code, and text is fixed wording that does not depend on the platform's strerror.
struct ErrnoRow {
  int num;
  const char* name;
  const char* text;
};

// Keyed by the platform's own constants, so the table holds on any numbering.
const ErrnoRow kErrnoRows[] = {
    {EPERM, "EPERM", "operation not permitted"},
    {ENOENT, "ENOENT", "no such file or directory"},
    {EIO, "EIO", "i/o error"},
    {EBADF, "EBADF", "bad file descriptor"},
    {ENOMEM, "ENOMEM", "not enough memory"},
    {EACCES, "EACCES", "permission denied"},
    {EBUSY, "EBUSY", "resource busy or locked"},
    {EEXIST, "EEXIST", "file already exists"},
    {EXDEV, "EXDEV", "cross-device link not permitted"},
    {ENOTDIR, "ENOTDIR", "not a directory"},
    {EISDIR, "EISDIR", "illegal operation on a directory"},
    {EINVAL, "EINVAL", "invalid argument"},
    {EFBIG, "EFBIG", "file too large"},
    {ENOSPC, "ENOSPC", "no space left on device"},
    {ESPIPE, "ESPIPE", "invalid seek"},
    {EROFS, "EROFS", "read-only file system"},
    {EPIPE, "EPIPE", "broken pipe"},
    {EAGAIN, "EAGAIN", "resource temporarily unavailable"},
    {ENAMETOOLONG, "ENAMETOOLONG", "name too long"},
    {ENOTEMPTY, "ENOTEMPTY", "directory not empty"},
};

// Gives nullptr for an errno without a row; tvr_errno_name and tvr_errno_text then each build a
// fallback.
const ErrnoRow* find_row(int32_t err) {
  for (const ErrnoRow& row : kErrnoRows) {
    if (row.num == err) return &row;
  }
  return nullptr;
}

// The isfinite test is needed because trunc leaves an infinity equal to itself. NaN fails too, so
// one call refuses NaN, infinities and fractions.
bool is_int(double x) { return std::isfinite(x) && std::trunc(x) == x; }

// Truncation toward zero that stays defined for every double: NaN gives 0,
// values beyond the type saturate.
int64_t to_i64(double x) {
  if (std::isnan(x)) return 0;
  // The literal rounds up to 2^63 as a double, which is the first value that does not fit. Hence
  // >= and not >, since casting 2^63 itself would be undefined.
  if (x >= 9223372036854775807.0) return INT64_MAX;
  if (x <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(x);
}

// A descriptor outside int's range is handed on as -1, so the platform
// answers EBADF instead of some unrelated descriptor being used.
int to_fd(double x) {
  int64_t v = to_i64(x);
  if (v < INT_MIN || v > INT_MAX) return -1;
  return static_cast<int>(v);
}

// Unlike to_fd, clamps to the nearest end of int: 3e9 becomes 2147483647 here but -1 there. Used
// for mode arguments, where NaN becomes 0.
int to_i32_sat(double x) {
  int64_t v = to_i64(x);
  if (v < INT_MIN) return INT_MIN;
  if (v > INT_MAX) return INT_MAX;
  return static_cast<int>(v);
}

// snprintf into a fixed buffer, giving the length actually stored.
uint64_t fmt_len(int n, size_t cap) {
  if (n < 0) return 0;
  // snprintf returns the length the full text would need. With cap 160 and n 200, 159 characters
  // were stored before the NUL, so 159 is the length to pass on.
  return static_cast<size_t>(n) >= cap ? cap - 1 : static_cast<uint64_t>(n);
}

// The prefix is an argument to "%s" and not a format itself, and must end with a space because
// "Received" follows directly.
void throw_range(const char* fmt_prefix, const char* received) {
  char msg[160];
  int n = snprintf(msg, sizeof msg, "%sReceived %s", fmt_prefix, received);
  tvr_throw_error_msg_code(TVR_ERR_RANGE, msg, fmt_len(n, sizeof msg), "ERR_OUT_OF_RANGE");
}

// With what "length" and rule "<= 6" the message starts: The value of "length" is out of range. It
// must be <= 6. The plain flag picks which of two number formatters writes the received value
// after it.
void throw_range_num(const char* what, const char* rule, double x, bool plain) {
  char num[TVR_NUM_RECEIVED_MAX];
  if (plain) {
    tvr_f64_to_str(num, x);
  } else {
    tvr_num_received(num, x);
  }
  char prefix[128];
  snprintf(prefix, sizeof prefix, "The value of \"%s\" is out of range. It must be %s. ", what,
           rule);
  throw_range(prefix, num);
}

// "<NAME>: <text>, <op>" for descriptor operations.
void throw_short(int32_t err, const char* op) {
  // Has to outlive the throw call, because name points into it when the errno has no row.
  char name_buf[TVR_ERRNO_NAME_MAX];
  const char* name = tvr_errno_name(err, name_buf);
  char msg[160];
  int n = snprintf(msg, sizeof msg, "%s: %s, %s", name, tvr_errno_text(err), op);
  tvr_throw_error_msg_code(TVR_ERR_ERROR, msg, fmt_len(n, sizeof msg), name);
}

// Builds messages such as "ENOENT: no such file or directory, open 'a.txt'", with " -> 'b.txt'"
// added when b is given. Paths have no fixed bound, so a first snprintf into nothing measures the
// text and a second writes it; both must use the same format and arguments or the size is wrong.
void throw_paths(int32_t err, const char* op, const char* a, const char* b) {
  char name_buf[TVR_ERRNO_NAME_MAX];
  const char* name = tvr_errno_name(err, name_buf);
  const char* text = tvr_errno_text(err);
  int n = b == nullptr ? snprintf(nullptr, 0, "%s: %s, %s '%s'", name, text, op, a)
                       : snprintf(nullptr, 0, "%s: %s, %s '%s' -> '%s'", name, text, op, a, b);
  if (n < 0) n = 0;
  // One byte more than the message for the NUL that snprintf writes; the length passed to the
  // throw call leaves it out.
  char* msg = static_cast<char*>(tvr_mem_alloc(static_cast<size_t>(n) + 1));
  if (msg == nullptr) tvr_trap(kOom);
  if (b == nullptr) {
    snprintf(msg, static_cast<size_t>(n) + 1, "%s: %s, %s '%s'", name, text, op, a);
  } else {
    snprintf(msg, static_cast<size_t>(n) + 1, "%s: %s, %s '%s' -> '%s'", name, text, op, a, b);
  }
  tvr_throw_error_msg_code(TVR_ERR_ERROR, msg, static_cast<uint64_t>(n), name);
  // The message is released as soon as the throw call returns, so that call must not hold on to
  // the pointer.
  tvr_mem_free(msg);
}

// Grows buf so that at least 2048 bytes are free past used.
uint8_t* ensure_room(uint8_t* buf, size_t used, size_t* cap) {
  // The subtraction relies on used never exceeding *cap; otherwise it would wrap to a huge size
  // and no growth would happen.
  if (*cap - used >= 2048) return buf;
  // One doubling is enough because the callers start at 4096: with cap 4096 and used 2049 only
  // 2047 bytes are free, and after growing to 8192 there are 6143.
  size_t next = *cap * 2;
  uint8_t* grown = static_cast<uint8_t*>(tvr_mem_realloc(buf, next));
  if (grown == nullptr) {
    tvr_mem_free(buf);
    tvr_trap(kOom);
  }
  *cap = next;
  // The block may have moved, so the caller must replace its own pointer with this one.
  return grown;
}

// Callers use the result without a null check, which relies on tvr_trap not returning.
uint8_t* alloc_buf(size_t size) {
  uint8_t* buf = static_cast<uint8_t*>(tvr_mem_alloc(size));
  if (buf == nullptr) tvr_trap(kOom);
  return buf;
}

struct FlagRow {
  const char* text;
  int flags;
};

// Spellings are matched whole, so letter orders such as "wx" and "xw" need a row each. O_EXCL next
// to O_CREAT makes the open fail with EEXIST when the path exists, and O_APPEND sends each write
// to the end of the file.
const FlagRow kFlagRows[] = {
    {"r", O_RDONLY},
    {"rs", O_RDONLY | O_SYNC},
    {"sr", O_RDONLY | O_SYNC},
    {"r+", O_RDWR},
    {"rs+", O_RDWR | O_SYNC},
    {"sr+", O_RDWR | O_SYNC},
    {"w", O_WRONLY | O_CREAT | O_TRUNC},
    {"wx", O_WRONLY | O_CREAT | O_TRUNC | O_EXCL},
    {"xw", O_WRONLY | O_CREAT | O_TRUNC | O_EXCL},
    {"w+", O_RDWR | O_CREAT | O_TRUNC},
    {"wx+", O_RDWR | O_CREAT | O_TRUNC | O_EXCL},
    {"xw+", O_RDWR | O_CREAT | O_TRUNC | O_EXCL},
    {"a", O_WRONLY | O_CREAT | O_APPEND},
    {"ax", O_WRONLY | O_CREAT | O_APPEND | O_EXCL},
    {"xa", O_WRONLY | O_CREAT | O_APPEND | O_EXCL},
    {"as", O_WRONLY | O_CREAT | O_APPEND | O_SYNC},
    {"sa", O_WRONLY | O_CREAT | O_APPEND | O_SYNC},
    {"a+", O_RDWR | O_CREAT | O_APPEND},
    {"ax+", O_RDWR | O_CREAT | O_APPEND | O_EXCL},
    {"xa+", O_RDWR | O_CREAT | O_APPEND | O_EXCL},
    {"as+", O_RDWR | O_CREAT | O_APPEND | O_SYNC},
    {"sa+", O_RDWR | O_CREAT | O_APPEND | O_SYNC},
};

// UTF-16 units with room to grow, for the shown form of a refused path:
// node measures and cuts that text in UTF-16 units.
struct Units {
  // Owned by this struct and freed in its destructor, so pass a Units by pointer: a copy would
  // share the array and free it twice. It starts out null, so the first growth hands a null
  // pointer to tvr_mem_realloc.
  uint32_t* u = nullptr;
  size_t len = 0;
  size_t cap = 0;
  ~Units() { tvr_mem_free(u); }
  void push_unit(uint32_t unit) {
    if (len == cap) {
      size_t next = cap == 0 ? 64 : cap * 2;
      uint32_t* grown = static_cast<uint32_t*>(tvr_mem_realloc(u, next * sizeof(uint32_t)));
      if (grown == nullptr) tvr_trap(kOom);
      u = grown;
      cap = next;
    }
    u[len++] = unit;
  }
  // Code points from 0x10000 up become a surrogate pair. For U+1F600 the remainder is 0xF600: its
  // upper bits give 0xD83D and its low ten bits 0xDE00.
  void push(uint32_t cp) {
    if (cp < 0x10000) {
      push_unit(cp);
    } else {
      push_unit(0xD800 + ((cp - 0x10000) >> 10));
      push_unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
  }
  void push_ascii(const char* text) {
    for (; *text != '\0'; text++) push_unit(static_cast<uint8_t>(*text));
  }
};

// Callback by which tvr_str_from_units fetches units; source must be the Units whose len was
// passed along with it.
uint32_t unit_at(const void* source, uint64_t index) {
  return static_cast<const Units*>(source)->u[index];
}

// One piece of a string the way node's inspect quotes it: single quotes
// unless the text holds one, then double quotes, then backticks; control
// characters, the backslash and C1 controls escaped.
void quote_piece(Units* out, const uint32_t* u, size_t n) {
  bool single = false;
  bool dbl = false;
  bool tick = false;
  for (size_t i = 0; i < n; i++) {
    single = single || u[i] == '\'';
    dbl = dbl || u[i] == '"';
    // A "${" counts like a backtick, because inside backticks it would begin a substitution.
    tick = tick || u[i] == '`' || (u[i] == '$' && i + 1 < n && u[i + 1] == '{');
  }
  // Text with a single quote moves to double quotes, text with both kinds to backticks. When
  // neither alternative is free, single quotes stay and the inner ones are escaped.
  uint32_t quote = '\'';
  if (single && !dbl) {
    quote = '"';
  } else if (single && !tick) {
    quote = '`';
  }
  out->push_unit(quote);
  for (size_t i = 0; i < n; i++) {
    uint32_t c = u[i];
    char esc[8];
    // These five are below 0x20 as well, so they must be tested before the general \x form. A
    // vertical tab, for instance, falls through and becomes \x0B.
    if (c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      const char* named = c == '\b' ? "\\b" : c == '\t' ? "\\t" : c == '\n' ? "\\n"
                          : c == '\f' ? "\\f" : "\\r";
      out->push_ascii(named);
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      snprintf(esc, sizeof esc, "\\x%02X", c);
      out->push_ascii(esc);
    } else if (c == '\\') {
      out->push_ascii("\\\\");
    } else if (c == '\'' && quote == '\'') {
      out->push_ascii("\\'");
    } else {
      out->push_unit(c);
    }
  }
  out->push_unit(quote);
}

// The received value of node's argument errors: the inspected string, long
// ones split after each line break, the whole cut to 128 UTF-16 units and
// "..." when longer. Bytes that are not UTF-8 show as U+FFFD.
tvr_str* shown_path(const tvr_str* path) {
  // The decoding loop below reads continuation bytes without a bounds check and so depends on this
  // conversion leaving whole UTF-8 sequences.
  tvr_str* text = tvr_str_from_utf8_lossy(reinterpret_cast<const uint8_t*>(path->data), path->len);
  Units in;
  const uint8_t* s = reinterpret_cast<const uint8_t*>(text->data);
  for (size_t i = 0; i < text->len;) {
    uint32_t cp = s[i];
    // The lead byte tells how many bytes follow, and its marker bits are then masked off. For E2
    // 82 AC that is two more: 0x02, then 0x82, then 0x20AC.
    size_t more = cp >= 0xF0 ? 3 : cp >= 0xE0 ? 2 : cp >= 0xC0 ? 1 : 0;
    cp &= more == 3 ? 0x07 : more == 2 ? 0x0F : more == 1 ? 0x1F : 0x7F;
    for (size_t k = 1; k <= more; k++) cp = (cp << 6) | (s[i + k] & 0x3F);
    i += more + 1;
    in.push(cp);
  }
  tvr_str_release(text);
  Units quoted;
  // Longer than inspect's 80-column line less its four of margin.
  if (in.len > 76) {
    size_t start = 0;
    for (size_t i = 0; i < in.len; i++) {
      // A piece ends after a line break or at the last unit, so each break stays inside the piece
      // it ends, and a trailing break does not produce an empty piece.
      if (in.u[i] != '\n' && i + 1 < in.len) continue;
      // start moves past 0 once a first piece is written, so the joining text appears only between
      // pieces.
      if (start > 0) quoted.push_ascii(" +\n  ");
      quote_piece(&quoted, in.u + start, i + 1 - start);
      start = i + 1;
    }
  } else {
    quote_piece(&quoted, in.u, in.len);
  }
  if (quoted.len > 128) {
    // A pair cut in half leaves a lone surrogate, which the UTF-8 text
    // holds as U+FFFD.
    quoted.len = 128;
    quoted.push_ascii("...");
  }
  // The string belongs to the caller, and throw_nul_path releases it.
  return tvr_str_from_units(quoted.len, unit_at, &quoted);
}

// The path's own NUL bytes would end a "%s" early, so the message shows the escaped form from
// shown_path and is joined by length.
void throw_nul_path(const tvr_str* path, const char* arg) {
  tvr_str* shown = shown_path(path);
  // With "oldPath" as arg the text takes 89 characters, so it fits; a much longer name would be
  // cut by fmt_len and lose its end.
  char head[96];
  int n = snprintf(head, sizeof head,
                   "The argument '%s' must be a string, Uint8Array, or URL without null "
                   "bytes. Received ",
                   arg);
  size_t head_len = fmt_len(n, sizeof head);
  // No room for a NUL: the message is passed on by its length and must not be read as a C string.
  char* msg = static_cast<char*>(tvr_mem_alloc(head_len + shown->len));
  if (msg == nullptr) tvr_trap(kOom);
  memcpy(msg, head, head_len);
  memcpy(msg + head_len, shown->data, shown->len);
  tvr_throw_error_msg_code(TVR_ERR_TYPE, msg, head_len + shown->len, "ERR_INVALID_ARG_VALUE");
  tvr_mem_free(msg);
  tvr_str_release(shown);
}

// The platform calls stop at the first NUL, so "a\0b" would act on "a". A length-based search
// finds what strlen could not.
bool has_nul(const tvr_str* path) { return memchr(path->data, 0, path->len) != nullptr; }

// Takes a signal that the write itself raised, leaving earlier ones alone.
void take_signal(int sig) {
  // The signal must be blocked in this thread and already pending. If it were not pending,
  // sigwaitinfo would wait for one to arrive.
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  while (sigwaitinfo(&only, nullptr) == -1 && errno == EINTR) {
  }
}

}  // namespace

extern "C" {

// buf must hold TVR_ERRNO_NAME_MAX bytes and outlive the result, which points into it for an errno
// without a row: 9999 gives "E9999". Otherwise the result is a constant and buf stays untouched.
const char* tvr_errno_name(int32_t err, char* buf) {
  const ErrnoRow* row = find_row(err);
  if (row != nullptr) return row->name;
  snprintf(buf, TVR_ERRNO_NAME_MAX, "E%d", err);
  return buf;
}

// The fallback text belongs to strerror and a later strerror call may overwrite it, so use the
// result at once.
const char* tvr_errno_text(int32_t err) {
  const ErrnoRow* row = find_row(err);
  return row != nullptr ? row->text : strerror(err);
}

// Returns 1 when the path can be used. On 0 the error is already raised, with arg as the
// parameter's name, and the caller must return without touching the file system.
int32_t tvr_fs_check_path(const tvr_str* path, const char* arg) {
  if (!has_nul(path)) return 1;
  throw_nul_path(path, arg);
  return 0;
}

// err is passed by value, so a caller that cleans up first must save errno before doing so.
void tvr_fs_throw(int32_t err, const char* op, const tvr_str* path) {
  throw_paths(err, op, path->data, nullptr);
}

void tvr_fs_throw2(int32_t err, const char* op, const tvr_str* src, const tvr_str* dst) {
  throw_paths(err, op, src->data, dst->data);
}

tvr_str* tvr_fs_read_file(const tvr_str* path) {
  if (!tvr_fs_check_path(path, "path")) return nullptr;
  FILE* f = fopen(path->data, "rb");
  if (f == nullptr) {
    tvr_fs_throw(errno, "open", path);
    return nullptr;
  }
  size_t cap = 4096;
  size_t used = 0;
  uint8_t* buf = alloc_buf(cap);
  for (;;) {
    // Keeps the request below from being zero bytes, so a result of 0 from fread means end of file
    // or an error, which ferror then tells apart.
    buf = ensure_room(buf, used, &cap);
    size_t got = fread(buf + used, 1, cap - used, f);
    used += got;
    if (got == 0) break;
  }
  if (ferror(f)) {
    // Saved first because fclose and the free may change errno. On Linux a directory can be opened
    // for reading and fails only here, with EISDIR.
    int err = errno;
    fclose(f);
    tvr_mem_free(buf);
    tvr_fs_throw(err, "read", path);
    return nullptr;
  }
  fclose(f);
  // Built from pointer and length, so NUL bytes in the file do not shorten the result.
  tvr_str* out = tvr_str_new(reinterpret_cast<const char*>(buf), used);
  tvr_mem_free(buf);
  return out;
}

void tvr_fs_write_common(const tvr_str* path, const tvr_str* data, const char* stream_mode) {
  if (!tvr_fs_check_path(path, "path")) return;
  FILE* f = fopen(path->data, stream_mode);
  if (f == nullptr) {
    tvr_fs_throw(errno, "open", path);
    return;
  }
  // Empty data skips the write, yet the file is still created, and emptied under "wb", by fopen.
  if (data->len > 0 && fwrite(data->data, 1, data->len, f) < data->len) {
    int err = errno;
    fclose(f);
    tvr_fs_throw(err, "write", path);
    return;
  }
  // Buffered data may reach the file only at this point, so a full disk can show up as a close
  // error.
  if (fclose(f) != 0) tvr_fs_throw(errno, "close", path);
}

void tvr_fs_write_file(const tvr_str* path, const tvr_str* data) {
  tvr_fs_write_common(path, data, "wb");
}

void tvr_fs_append_file(const tvr_str* path, const tvr_str* data) {
  tvr_fs_write_common(path, data, "ab");
}

void tvr_fs_write_file_mode(const tvr_str* path, const tvr_str* data, double mode) {
  // The path is checked before the mode, in the order node checks them.
  if (!tvr_fs_check_path(path, "path")) return;
  // Comes before the range test so that 1.5, NaN and infinities are reported as not an integer,
  // while -1 is reported as out of range.
  if (!is_int(mode)) {
    throw_range_num("mode", "an integer", mode, false);
    return;
  }
  if (mode < 0 || mode > 4294967295.0) {
    throw_range_num("mode", ">= 0 && <= 4294967295", mode, false);
    return;
  }
  // Values from 2^31 to 4294967295 are accepted but do not fit an int, and casting them would be
  // undefined, so they become INT_MAX. The permissions matter only if open creates the file, and
  // the umask is then taken off.
  int perm = mode >= 2147483648.0 ? INT_MAX : static_cast<int>(mode);
  int fd = open(path->data, O_WRONLY | O_CREAT | O_TRUNC, perm);
  if (fd < 0) {
    tvr_fs_throw(errno, "open", path);
    return;
  }
  uint64_t done = 0;
  // write may take fewer bytes than asked, so done moves by what was written. An interrupted call
  // repeats with the same remainder.
  while (done < data->len) {
    ssize_t n = write(fd, data->data + done, data->len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      tvr_fs_throw(err, "write", path);
      return;
    }
    done += static_cast<uint64_t>(n);
  }
  if (close(fd) != 0) tvr_fs_throw(errno, "close", path);
}

int32_t tvr_fs_exists(const tvr_str* path) {
  struct stat st;
  // Answers 0 for a NUL path instead of raising an error. Any stat failure counts as absent too,
  // including a denied directory or a link whose target is gone.
  if (has_nul(path)) return 0;
  return stat(path->data, &st) == 0 ? 1 : 0;
}

void tvr_fs_access(const tvr_str* path, double mode) {
  if (!tvr_fs_check_path(path, "path")) return;
  if (access(path->data, to_i32_sat(mode)) != 0) tvr_fs_throw(errno, "access", path);
}

tvr_str* tvr_fs_realpath(const tvr_str* path) {
  // realpath writes up to PATH_MAX bytes, so the buffer must hold that many.
  char buf[PATH_MAX];
  if (!tvr_fs_check_path(path, "path")) return nullptr;
  if (realpath(path->data, buf) == nullptr) {
    // The message names lstat, as node's does for this failure, and not the realpath call made
    // here.
    tvr_fs_throw(errno, "lstat", path);
    return nullptr;
  }
  return tvr_str_new(buf, strlen(buf));
}

void tvr_fs_unlink(const tvr_str* path) {
  if (!tvr_fs_check_path(path, "path")) return;
  if (unlink(path->data) != 0) tvr_fs_throw(errno, "unlink", path);
}

void tvr_fs_chmod(const tvr_str* path, double mode) {
  if (!tvr_fs_check_path(path, "path")) return;
  if (chmod(path->data, static_cast<mode_t>(to_i32_sat(mode))) != 0) {
    tvr_fs_throw(errno, "chmod", path);
  }
}

void tvr_fs_chown(const tvr_str* path, double uid, double gid) {
  if (!tvr_fs_check_path(path, "path")) return;
  // Goes through int64_t because casting a negative double straight to an unsigned type is
  // undefined. -1 thus becomes the largest uid_t, which chown reads as "leave unchanged".
  uid_t u = static_cast<uid_t>(to_i64(uid));
  gid_t g = static_cast<gid_t>(to_i64(gid));
  if (chown(path->data, u, g) != 0) tvr_fs_throw(errno, "chown", path);
}

// Returns the errno, or 0 on success, instead of raising it, so a caller can report it later
// through tvr_fs_rename_error.
int32_t tvr_fs_rename_raw(const tvr_str* src, const tvr_str* dst) {
  // Cut at the NUL the call would rename some other file.
  if (has_nul(src) || has_nul(dst)) return EINVAL;
  if (rename(src->data, dst->data) == 0) return 0;
  return errno;
}

void tvr_fs_rename_error(int32_t err, const tvr_str* src, const tvr_str* dst) {
  tvr_fs_throw2(err, "rename", src, dst);
}

void tvr_fs_rename(const tvr_str* src, const tvr_str* dst) {
  // The second path is not looked at once the first is refused, so just one error is raised.
  if (!tvr_fs_check_path(src, "oldPath") || !tvr_fs_check_path(dst, "newPath")) return;
  int32_t err = tvr_fs_rename_raw(src, dst);
  if (err != 0) tvr_fs_rename_error(err, src, dst);
}

void tvr_fs_copyfile(const tvr_str* src, const tvr_str* dst) {
  if (!tvr_fs_check_path(src, "src") || !tvr_fs_check_path(dst, "dest")) return;
  int in = open(src->data, O_RDONLY);
  if (in < 0) {
    tvr_fs_throw2(errno, "copyfile", src, dst);
    return;
  }
  struct stat st;
  // Examined before the destination is opened, so a failure here does not leave a new empty file
  // behind. Its mode, device and inode are used below.
  if (fstat(in, &st) != 0) {
    int err = errno;
    close(in);
    tvr_fs_throw2(err, "copyfile", src, dst);
    return;
  }
  // Truncated only once it is known not to be the source itself: truncating
  // first would empty a file copied onto itself (the same name, a hard link
  // or a symbolic link to it) and then copy nothing.
  int out = open(dst->data, O_WRONLY | O_CREAT, st.st_mode & 07777);
  if (out < 0) {
    int err = errno;
    close(in);
    tvr_fs_throw2(err, "copyfile", src, dst);
    return;
  }
  struct stat out_st;
  int err = fstat(out, &out_st) != 0 ? errno : 0;
  // Inode numbers are unique only within one file system, so the device must match as well.
  bool same = err == 0 && out_st.st_dev == st.st_dev && out_st.st_ino == st.st_ino;
  if (err == 0 && !same && ftruncate(out, 0) != 0) err = errno;
  // Copying a file onto itself ends here as a success with the content untouched.
  if (err != 0 || same) {
    close(in);
    close(out);
    if (err != 0) tvr_fs_throw2(err, "copyfile", src, dst);
    return;
  }
  uint8_t chunk[65536];
  for (;;) {
    ssize_t got = read(in, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (got == 0) break;
    ssize_t done = 0;
    while (done < got) {
      ssize_t n = write(out, chunk + done, static_cast<size_t>(got - done));
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      done += n;
    }
    // The break after a failed write leaves only the inner loop; without this test the copy would
    // go on with the next chunk and a gap in the output.
    if (err != 0) break;
  }
  close(in);
  // The destination is not removed on failure and may hold part of the data.
  if (err != 0) {
    close(out);
    tvr_fs_throw2(err, "copyfile", src, dst);
    return;
  }
  if (close(out) != 0) tvr_fs_throw2(errno, "copyfile", src, dst);
}

// Returns 0 after raising an error, which is also a valid descriptor number, so the value alone
// does not tell failure from success.
double tvr_fs_open(const tvr_str* path, const tvr_str* flags) {
  if (!tvr_fs_check_path(path, "path")) return 0;
  const FlagRow* found = nullptr;
  for (const FlagRow& row : kFlagRows) {
    // The length test comes first, so "r" does not match "r+" and memcmp stays within both texts.
    if (strlen(row.text) == flags->len && memcmp(row.text, flags->data, flags->len) == 0) {
      found = &row;
      break;
    }
  }
  if (found == nullptr) {
    char msg[128];
    int n = snprintf(msg, sizeof msg, "The argument 'flags' is invalid. Received '%s'",
                     flags->data);
    tvr_throw_error_msg(TVR_ERR_TYPE, msg, fmt_len(n, sizeof msg));
    return 0;
  }
  // 0666 less the umask applies only when a row with O_CREAT creates the file.
  int fd = open(path->data, found->flags, 0666);
  if (fd < 0) {
    tvr_fs_throw(errno, "open", path);
    return 0;
  }
  return fd;
}

int32_t tvr_fs_close(double fd) {
  if (close(to_fd(fd)) != 0) {
    throw_short(errno, "close");
    return -1;
  }
  return 0;
}

double tvr_fs_read_sync(tvr_bytes* buf, double fd, double offset, double length,
                        double position) {
  if (!is_int(offset)) {
    throw_range_num("offset", "an integer", offset, false);
    return 0;
  }
  if (offset < 0 || offset > kMaxSafe) {
    throw_range_num("offset", ">= 0 && <= 9007199254740991", offset, true);
    return 0;
  }
  // Asking for nothing succeeds before the buffer size and position are looked at, so an offset
  // past the end is accepted here. NaN fails both comparisons and goes on.
  if (length >= 0 && length < 1) return 0;
  uint64_t size = static_cast<uint64_t>(tvr_bytes_byte_len(buf));
  if (offset > static_cast<double>(size)) {
    throw_range_num("offset", ">= 0 && <= 9007199254740991", offset, true);
    return 0;
  }
  // Cannot wrap, since offset was just found to be at most size. With size 10 and offset 4, room
  // is 6, and a length of 7 is refused with "<= 6".
  uint64_t room = size - static_cast<uint64_t>(offset);
  if (length < 0 || length > static_cast<double>(room)) {
    char rule[48];
    snprintf(rule, sizeof rule, "<= %llu", static_cast<unsigned long long>(room));
    throw_range_num("length", rule, length, true);
    return 0;
  }
  if (!is_int(position)) {
    throw_range_num("position", "an integer", position, false);
    return 0;
  }
  if (position < -1 || position > kMaxSafe) {
    throw_range_num("position", ">= -1 && <= 9007199254740991", position, false);
    return 0;
  }
  // NaN and fractional lengths pass the checks above; truncation reads
  // nothing for NaN and the whole part otherwise.
  size_t count = std::isnan(length) ? 0 : static_cast<size_t>(length);
  uint8_t* dest = static_cast<uint8_t*>(buf->data) + static_cast<uint64_t>(offset);
  int d = to_fd(fd);
  // -1 reads at the descriptor's current position and advances it; pread leaves that position
  // alone. The result may be less than count, and is 0 at end of file.
  ssize_t n = position == -1 ? read(d, dest, count)
                             : pread(d, dest, count, static_cast<off_t>(position));
  if (n < 0) {
    throw_short(errno, "read");
    return 0;
  }
  return static_cast<double>(n);
}

double tvr_fs_write_sync(const tvr_bytes* buf, double fd, double offset, double length,
                         double position) {
  if (!is_int(offset)) {
    throw_range_num("offset", "an integer", offset, false);
    return 0;
  }
  if (offset < 0 || offset > kMaxSafe) {
    throw_range_num("offset", ">= 0 && <= 9007199254740991", offset, false);
    return 0;
  }
  uint64_t size = static_cast<uint64_t>(tvr_bytes_byte_len(buf));
  char rule[48];
  if (offset > static_cast<double>(size)) {
    snprintf(rule, sizeof rule, "<= %llu", static_cast<unsigned long long>(size));
    throw_range_num("offset", rule, offset, false);
    return 0;
  }
  if (length < 0) {
    throw_range_num("length", ">= 0", length, false);
    return 0;
  }
  uint64_t room = size - static_cast<uint64_t>(offset);
  if (length > static_cast<double>(room)) {
    snprintf(rule, sizeof rule, "<= %llu", static_cast<unsigned long long>(room));
    throw_range_num("length", rule, length, false);
    return 0;
  }
  // Stricter than the read side, which truncates: 2.5 is refused here. NaN also ends up here,
  // because it passes both length comparisons above.
  if (!is_int(length)) {
    throw_range_num("length", "an integer", length, false);
    return 0;
  }
  const uint8_t* src = static_cast<const uint8_t*>(buf->data) + static_cast<uint64_t>(offset);
  return tvr_fs_write_bytes(src, static_cast<uint64_t>(length), fd, position);
}

double tvr_fs_write_str_sync(const tvr_str* data, double fd, double position) {
  return tvr_fs_write_bytes(reinterpret_cast<const uint8_t*>(data->data), data->len, fd,
                            position);
}

double tvr_fs_write_bytes(const uint8_t* bytes, uint64_t len, double fd, double position) {
  if (!is_int(fd)) {
    throw_range_num("fd", "an integer", fd, false);
    return 0;
  }
  if (fd < 0 || fd > 2147483647.0) {
    throw_range_num("fd", ">= 0 && <= 2147483647", fd, false);
    return 0;
  }
  int d = static_cast<int>(fd);
  // A position that is negative, fractional, NaN or too large is not an error: the write then goes
  // to the descriptor's current position.
  bool positioned = is_int(position) && position >= 0 && position <= kMaxSafe;
  off_t at = positioned ? static_cast<off_t>(position) : 0;
  for (;;) {
    ssize_t n;
    int err;
    sigset_t block;
    sigset_t saved;
    // Both signals end the process by default. Blocking them in this thread around the write lets
    // the failure come back as EPIPE or EFBIG instead.
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    sigaddset(&block, SIGXFSZ);
    if (pthread_sigmask(SIG_BLOCK, &block, &saved) != 0) {
      n = positioned ? pwrite(d, bytes, len, at) : write(d, bytes, len);
      err = errno;
    } else {
      sigset_t before;
      // A signal pending before the write belongs to someone else and must stay pending. Pending
      // signals of these kinds do not queue, so afterwards it could not be told from one raised
      // here.
      bool have_before = sigpending(&before) == 0;
      bool pipe_before = have_before && sigismember(&before, SIGPIPE) == 1;
      bool xfsz_before = have_before && sigismember(&before, SIGXFSZ) == 1;
      n = positioned ? pwrite(d, bytes, len, at) : write(d, bytes, len);
      err = errno;
      sigset_t after;
      if (n < 0 && have_before && sigpending(&after) == 0) {
        if (err == EPIPE && !pipe_before && sigismember(&after, SIGPIPE) == 1) {
          take_signal(SIGPIPE);
        } else if (err == EFBIG && !xfsz_before && sigismember(&after, SIGXFSZ) == 1) {
          take_signal(SIGXFSZ);
        }
      }
      // Must follow take_signal: restoring the mask would deliver a signal that is still pending.
      pthread_sigmask(SIG_SETMASK, &saved, nullptr);
      errno = err;
    }
    // A short count is returned as it is; the rest is not written here, so the caller has to
    // continue from there.
    if (n >= 0) return static_cast<double>(n);
    if (err == EINTR) continue;
    throw_short(err, "write");
    return 0;
  }
}

// Reads from the descriptor's current position to its end. The buffer belongs to the caller, who
// frees it with tvr_mem_free. It is non-null even when nothing was read, so nullptr means an error
// was raised.
uint8_t* tvr_read_fd_all(uint64_t* out_len, double fd) {
  int d = to_fd(fd);
  size_t cap = 4096;
  size_t used = 0;
  uint8_t* buf = alloc_buf(cap);
  for (;;) {
    buf = ensure_room(buf, used, &cap);
    ssize_t n = read(d, buf + used, cap - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept because freeing the buffer may change errno.
      int err = errno;
      tvr_mem_free(buf);
      char name_buf[TVR_ERRNO_NAME_MAX];
      const char* name = tvr_errno_name(err, name_buf);
      char msg[256];
      int len = snprintf(msg, sizeof msg, "%s: %s, %s", name, tvr_errno_text(err), "read");
      tvr_throw_error_msg_code(TVR_ERR_ERROR, msg, fmt_len(len, sizeof msg), name);
      *out_len = 0;
      return nullptr;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  *out_len = used;
  return buf;
}

tvr_str* tvr_fs_read_fd(double fd) {
  uint64_t len = 0;
  uint8_t* bytes = tvr_read_fd_all(&len, fd);
  // Only a failed read gives null; an empty input goes on and yields an empty string.
  if (bytes == nullptr) return nullptr;
  tvr_str* out = tvr_str_new(reinterpret_cast<const char*>(bytes), len);
  tvr_mem_free(bytes);
  return out;
}

tvr_bytes* tvr_fs_read_fd_bytes(double fd) {
  uint64_t len = 0;
  uint8_t* bytes = tvr_read_fd_all(&len, fd);
  if (bytes == nullptr) return nullptr;
  // bytes is freed right after, so the new object must hold its own copy.
  tvr_bytes* out = tvr_bytes_from_data(bytes, len);
  tvr_mem_free(bytes);
  return out;
}

}  // extern "C"
