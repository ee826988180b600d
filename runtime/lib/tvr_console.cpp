#include "tvr_console.h"

#include <cmath>
#include <cstdio>

#include "tvr_num.h"

namespace {

// False when the stream took fewer bytes than given. A write too large for
// the stream's buffer goes straight to the file, and when that fails nothing
// is left for the closing flush to report: the failure is known only here.
bool put_bytes(FILE* stream, const char* bytes, uint64_t len) {
  if (len == 0) return true;
  return std::fwrite(bytes, 1, static_cast<size_t>(len), stream) == len;
}

bool put_arg(FILE* stream, const tvr_console_arg& arg) {
  switch (arg.kind) {
    case TVR_CONSOLE_NUM: {
      const double x = arg.value.number;
      if (x == 0.0 && std::signbit(x)) {
        // Number-to-String gives "0" for both zeros; the console shows the sign.
        return put_bytes(stream, "-0", 2);
      }
      char buf[32];
      const uint64_t n = tvr_f64_to_str(buf, x);
      return put_bytes(stream, buf, n);
    }
    case TVR_CONSOLE_STR: {
      const tvr_str* s = arg.value.str;
      return put_bytes(stream, s->data, s->len);
    }
    case TVR_CONSOLE_BOOL:
      if ((arg.value.bits & 0xFF) != 0) return put_bytes(stream, "true", 4);
      return put_bytes(stream, "false", 5);
    default:
      return true;
  }
}

// The flush result, or EOF when an earlier write of the same call failed.
int flush_after(FILE* stream, bool written) {
  const int flushed = std::fflush(stream);
  return written ? flushed : EOF;
}

FILE* stream_of(int fd) { return fd == 2 ? stderr : stdout; }

// The fd a number selects, truncated toward zero. Values outside the 32-bit
// range saturate rather than wrap, and NaN counts as 0, so no value turns
// into 2 by accident and the conversion is always defined.
int fd_of(double fd) {
  if (std::isnan(fd)) return 0;
  if (fd >= 2147483647.0) return 2147483647;
  if (fd <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int>(fd);
}

}  // namespace

extern "C" {

int tvr_console_write(FILE* stream, uint64_t count, const tvr_console_arg* args) {
  bool written = true;
  for (uint64_t i = 0; i < count; ++i) {
    if (i > 0 && std::fputc(' ', stream) == EOF) written = false;
    if (!put_arg(stream, args[i])) written = false;
  }
  if (std::fputc('\n', stream) == EOF) written = false;
  return flush_after(stream, written);
}

int tvr_console_log(uint64_t count, const tvr_console_arg* args) {
  return tvr_console_write(stdout, count, args);
}

int tvr_console_error(uint64_t count, const tvr_console_arg* args) {
  std::fflush(stdout);
  return tvr_console_write(stderr, count, args);
}

int tvr_stdio_write(int fd, const uint8_t* bytes, uint64_t len) {
  FILE* stream = stream_of(fd);
  if (stream == stderr) std::fflush(stdout);
  const bool written = put_bytes(stream, reinterpret_cast<const char*>(bytes), len);
  return flush_after(stream, written);
}

bool tvr_process_stdout_write(const tvr_str* text) {
  tvr_stdio_write(1, reinterpret_cast<const uint8_t*>(text->data), text->len);
  return true;
}

bool tvr_process_stderr_write(const tvr_str* text) {
  tvr_stdio_write(2, reinterpret_cast<const uint8_t*>(text->data), text->len);
  return true;
}

bool tvr_proc_stream_write(const tvr_str* text, double fd) {
  tvr_stdio_write(fd_of(fd), reinterpret_cast<const uint8_t*>(text->data), text->len);
  return true;
}

}  // extern "C"
