#include "tvr_console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace {

// Points fds 1 and 2 at temporary files (one shared file, or one each) for
// the life of the object. Reading never flushes, so what a test sees is only
// what the code under test pushed out of the stdio buffers itself.
class Capture {
 public:
  explicit Capture(bool shared) {
    std::fflush(stdout);
    std::fflush(stderr);
    saved_out_ = dup(1);
    saved_err_ = dup(2);
    out_ = make_file();
    err_ = shared ? out_ : make_file();
    dup2(out_, 1);
    dup2(err_, 2);
  }
  ~Capture() {
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_out_, 1);
    dup2(saved_err_, 2);
    close(saved_out_);
    close(saved_err_);
    if (err_ != out_) close(err_);
    close(out_);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::string out() const { return read_all(out_); }
  std::string err() const { return read_all(err_); }

 private:
  static int make_file() {
    char name[] = "/tmp/tvr_console_XXXXXX";
    const int fd = mkstemp(name);
    unlink(name);
    return fd;
  }
  static std::string read_all(int fd) {
    std::string text;
    char buf[256];
    off_t at = 0;
    for (;;) {
      const ssize_t n = pread(fd, buf, sizeof buf, at);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return text;
  }
  int saved_out_, saved_err_, out_, err_;
};

struct Str {
  tvr_str* p;
  explicit Str(const std::string& s) : p(tvr_str_new(s.data(), s.size())) {}
  ~Str() { tvr_str_release(p); }
  Str(const Str&) = delete;
  Str& operator=(const Str&) = delete;
};

tvr_console_arg num(double x) {
  tvr_console_arg a{};
  a.kind = TVR_CONSOLE_NUM;
  a.value.number = x;
  return a;
}
tvr_console_arg str(const Str& s) {
  tvr_console_arg a{};
  a.kind = TVR_CONSOLE_STR;
  a.value.str = s.p;
  return a;
}
tvr_console_arg boolean(uint64_t bits) {
  tvr_console_arg a{};
  a.kind = TVR_CONSOLE_BOOL;
  a.value.bits = bits;
  return a;
}
tvr_console_arg other(uint32_t kind) {
  tvr_console_arg a{};
  a.kind = kind;
  a.value.bits = 0x41;
  return a;
}

TEST(Console, LinesRenderEachKind) {
  Str a("a");
  Str nul(std::string("x\0y", 3));
  Str empty("");
  Str utf8("\xC3\xA9\xF0\x9F\x8E\xB5");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<tvr_console_arg> args;
    std::string line;
  } cases[] = {
      {{}, "\n"},
      {{num(1), str(a), boolean(1)}, "1 a true\n"},
      {{num(-0.0), num(0.0)}, "-0 0\n"},
      {{num(1), other(3), num(2)}, "1  2\n"},
      {{other(7)}, "\n"},
      {{other(3), other(99)}, " \n"},
      {{boolean(0x100), boolean(0xFF01), boolean(0)}, "false true false\n"},
      {{num(std::nan("")), num(inf), num(-inf)}, "NaN Infinity -Infinity\n"},
      {{num(1e21), num(0.1), num(-1.5), num(123456789012.0)}, "1e+21 0.1 -1.5 123456789012\n"},
      {{num(5e-7), num(-1e-300)}, "5e-7 -1e-300\n"},
      {{str(nul), str(empty), str(utf8)}, std::string("x\0y  \xC3\xA9\xF0\x9F\x8E\xB5\n", 12)},
  };
  for (const Case& c : cases) {
    std::string out, err, out2, err2;
    int r1, r2;
    {
      Capture cap(false);
      r1 = tvr_console_log(c.args.size(), c.args.data());
      out = cap.out();
      err = cap.err();
    }
    {
      Capture cap(false);
      r2 = tvr_console_error(c.args.size(), c.args.data());
      out2 = cap.out();
      err2 = cap.err();
    }
    EXPECT_EQ(r1, 0);
    EXPECT_EQ(r2, 0);
    EXPECT_EQ(out, c.line);
    EXPECT_EQ(err, "");
    EXPECT_EQ(out2, "");
    EXPECT_EQ(err2, c.line);
  }
}

// Earlier standard-output text still sitting in its buffer must come out
// before anything written to standard error.
TEST(Console, StandardErrorFollowsBufferedStandardOutput) {
  Str tail("tail");
  std::string text;
  {
    Capture cap(true);
    std::fputs("one ", stdout);
    tvr_console_arg arg = str(tail);
    tvr_console_error(1, &arg);
    std::fputs("two ", stdout);
    tvr_process_stderr_write(tail.p);
    std::fputs("three ", stdout);
    tvr_proc_stream_write(tail.p, 2);
    std::fputs("four ", stdout);
    const uint8_t bytes[] = {'!'};
    tvr_stdio_write(2, bytes, 1);
    text = cap.out();
  }
  EXPECT_EQ(text, "one tail\ntwo tailthree tailfour !");
}

// Every write flushes its stream, an empty one included.
TEST(Console, EveryWriteFlushes) {
  Str empty("");
  Str word("word");
  Capture cap(false);
  std::fputs("pending", stdout);
  ASSERT_EQ(cap.out(), "");  // still in the buffer
  EXPECT_TRUE(tvr_process_stdout_write(empty.p));
  EXPECT_EQ(cap.out(), "pending");
  EXPECT_TRUE(tvr_process_stdout_write(word.p));
  EXPECT_EQ(cap.out(), "pendingword");
  EXPECT_EQ(tvr_stdio_write(1, nullptr, 0), 0);
  tvr_console_arg arg = num(42);
  tvr_console_log(1, &arg);
  EXPECT_EQ(cap.out(), "pendingword42\n");
  EXPECT_EQ(cap.err(), "");
}

TEST(Console, StreamByFd) {
  Str text(std::string("a\0b", 3));
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double fd;
    bool to_err;
  } cases[] = {
      {2, true},     {2.9, true},  {2.0000001, true}, {1.9999999, false}, {0, false},
      {1, false},    {3, false},   {-2, false},       {-0.5, false},      {std::nan(""), false},
      {inf, false},  {-inf, false}, {4294967298.0, false}, {1e300, false},
  };
  for (const Case& c : cases) {
    std::string out, err;
    bool r;
    {
      Capture cap(false);
      r = tvr_proc_stream_write(text.p, c.fd);
      out = cap.out();
      err = cap.err();
    }
    EXPECT_TRUE(r);
    EXPECT_EQ(out, c.to_err ? "" : std::string("a\0b", 3)) << c.fd;
    EXPECT_EQ(err, c.to_err ? std::string("a\0b", 3) : "") << c.fd;
  }
  // The raw writer: only fd 2 is standard error.
  for (int fd : {-1, 0, 1, 2, 3, 7}) {
    std::string out, err;
    {
      Capture cap(false);
      const uint8_t bytes[] = {'x', 0, 'y'};
      EXPECT_EQ(tvr_stdio_write(fd, bytes, 3), 0);
      out = cap.out();
      err = cap.err();
    }
    EXPECT_EQ(out.size(), fd == 2 ? 0u : 3u) << fd;
    EXPECT_EQ(err.size(), fd == 2 ? 3u : 0u) << fd;
  }
}

// Points fd 1 at /dev/full for the life of the object. What the stdio buffer
// still holds is dropped with its error (forget, and on the way out), so
// nothing of it reaches the real standard output later. Test results are
// checked only after the object is gone: failures print to standard output.
class StdoutOnFull {
 public:
  StdoutOnFull() : full_(open("/dev/full", O_WRONLY)) {
    std::fflush(stdout);
    saved_ = dup(1);
    if (full_ >= 0) dup2(full_, 1);
  }
  ~StdoutOnFull() {
    forget();
    dup2(saved_, 1);
    close(saved_);
    if (full_ >= 0) close(full_);
  }
  StdoutOnFull(const StdoutOnFull&) = delete;
  StdoutOnFull& operator=(const StdoutOnFull&) = delete;

  bool ok() const { return full_ >= 0; }
  void forget() {
    __fpurge(stdout);
    clearerr(stdout);
  }

 private:
  int full_;
  int saved_;
};

// The line writer on a /dev/full stream of its own, fully buffered whatever
// stdout is attached to, so a small line's failure surfaces in the flush.
int line_to_full(const tvr_console_arg& arg) {
  FILE* stream = std::fopen("/dev/full", "w");
  if (stream == nullptr) return -2;
  const int result = tvr_console_write(stream, 1, &arg);
  std::fclose(stream);
  return result;
}

// A stream that reports an error shows in the flush result; the stream
// writes still answer true.
TEST(Console, WriteErrorsShowOnlyInTheFlushResult) {
  Str word("word");
  const int log_result = line_to_full(num(1));
  int raw_result, empty_result;
  bool write_result;
  {
    StdoutOnFull full;
    ASSERT_TRUE(full.ok());
    const uint8_t bytes[] = {'x'};
    raw_result = tvr_stdio_write(1, bytes, 1);
    full.forget();
    empty_result = tvr_stdio_write(1, nullptr, 0);
    write_result = tvr_process_stdout_write(word.p);
  }
  EXPECT_EQ(log_result, EOF);
  EXPECT_EQ(raw_result, EOF);
  EXPECT_EQ(empty_result, 0);
  EXPECT_TRUE(write_result);
}

// A text larger than the stream's buffer is written past it; when that write
// fails there is nothing left for the flush to report, and the failure must
// still show in the result rather than pass as success. The next call is
// judged on its own.
TEST(Console, AFailedWriteLargerThanTheBufferIsNotReportedAsSuccess) {
  const std::string big(1 << 20, 'a');
  Str text(big);
  const int log_result = line_to_full(str(text));
  int raw_result;
  {
    StdoutOnFull full;
    ASSERT_TRUE(full.ok());
    raw_result = tvr_stdio_write(1, reinterpret_cast<const uint8_t*>(big.data()), big.size());
  }
  const int after = tvr_stdio_write(1, nullptr, 0);
  EXPECT_EQ(log_result, EOF);
  EXPECT_EQ(raw_result, EOF);
  EXPECT_EQ(after, 0);
}

}  // namespace
