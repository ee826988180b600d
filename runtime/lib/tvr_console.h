// The console module and the write side of the process module's standard
// streams. Everything goes through the host process's buffered standard I/O
// streams, and every operation flushes the stream it wrote so that no output
// is left sitting in a buffer. Whatever goes to standard error is preceded by
// a flush of standard output, so earlier standard-output text comes out first
// when both streams share a terminal or file.
//
// Nothing here allocates, throws or traps; write errors show only in the
// flush result (0, or EOF when the stream reports an error).
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "tvr_str.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t tvr_console_kind;
enum {
  TVR_CONSOLE_NUM = 0,   // value.number
  TVR_CONSOLE_STR = 1,   // value.str, borrowed for the call
  TVR_CONSOLE_BOOL = 2,  // lowest byte of value.bits, non-zero is true
};

// One value handed to a console call. Kinds above 2 print nothing (the
// separating space before them is still written).
typedef struct tvr_console_arg {
  tvr_console_kind kind;
  union {
    double number;
    tvr_str* str;
    uint64_t bits;
  } value;
} tvr_console_arg;

// One line to standard output / standard error: the arguments separated by
// single spaces, then "\n". Returns the flush result.
int tvr_console_log(uint64_t count, const tvr_console_arg* args);
int tvr_console_error(uint64_t count, const tvr_console_arg* args);
// The shared line writer of the two above; writes to `stream` as given.
int tvr_console_write(FILE* stream, uint64_t count, const tvr_console_arg* args);

// fd 2: flush standard output, then write to standard error; any other fd:
// standard output. The selected stream is flushed even for an empty write.
int tvr_stdio_write(int fd, const uint8_t* bytes, uint64_t len);

// process.stdout.write / process.stderr.write: always true.
bool tvr_process_stdout_write(const tvr_str* text);
bool tvr_process_stderr_write(const tvr_str* text);
// Writes to the stream of a numeric fd (truncated to a 32-bit integer; 2 is
// standard error, every other value standard output). Always true.
bool tvr_proc_stream_write(const tvr_str* text, double fd);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(tvr_console_arg) == 16, "tvr_console_arg layout");
static_assert(offsetof(tvr_console_arg, kind) == 0, "tvr_console_arg layout");
static_assert(offsetof(tvr_console_arg, value) == 8, "tvr_console_arg layout");
#else
_Static_assert(sizeof(tvr_console_arg) == 16, "tvr_console_arg layout");
_Static_assert(offsetof(tvr_console_arg, value) == 8, "tvr_console_arg layout");
#endif
