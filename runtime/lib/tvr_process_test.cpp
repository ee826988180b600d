/*
 * Checks the process module through its C interface, against the platform's own calls, fixture
 * data and tables of expected values. Strings and arrays the library hands over are copied into
 * C++ values and released by small helpers, and take_thrown empties the pending-exception cell, so
 * a raised error does not leak into the next check. Steps that would spoil the test process, such
 * as exiting or replacing descriptor 0, run in a forked child through in_child, whose return
 * number tells the parent which step failed. Terminal settings belong to the pseudo-terminal and
 * not to a process, so the parent can still inspect them after the child has died.
 */
#include "tvr_process.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tvr_error.h"
#include "tvr_exc.h"
#include "tvr_lib.h"
#include "tvr_trap_testing.h"

#include "tvr_process_cases.inc"

// The C library reads the environment through this pointer; FixtureEnv redirects it to an array of
// its own.
extern char** environ;

// Platform stand-in: counts the calls that change the file-creation mask, so a
// test can see that reading it never does.
namespace {
// The tests call umask themselves too, so the counter has to be zeroed after such a call and
// before the reads under test.
int g_umask_calls = 0;
}  // namespace
// A definition in the program itself takes precedence over the C library's when symbols are bound,
// so calls to umask arrive here first. The signature, noexcept included, has to agree with the
// system header's declaration.
extern "C" mode_t umask(mode_t mask) noexcept {
  using Fn = mode_t (*)(mode_t);
  // RTLD_NEXT asks for the next definition in search order after this one, the real umask; calling
  // umask by name here would recurse without end. The lookup happens once and its result is kept.
  static const Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "umask"));
  g_umask_calls++;
  return next(mask);
}

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Builds a double from its exact bit pattern, so a table can hold NaN, the infinities or a precise
// fraction without a detour through decimal text. For example 0x3FF0000000000000 gives 1.0.
// Copying the bytes avoids reading an integer through a double pointer, which the language does
// not allow.
double from_bits(unsigned long long b) {
  double x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

struct StrDel {
  void operator()(tvr_str* s) const { tvr_str_release(s); }
};
using Str = std::unique_ptr<tvr_str, StrDel>;

// The length is passed along, so NUL bytes inside the text survive. Used as a temporary, the
// string lives until the end of the full expression: S(x).get() is valid for the call it is an
// argument of and must not be kept beyond it.
Str S(const std::string& text) { return Str(tvr_str_new(text.data(), text.size())); }

// Consumes the caller's reference. The bytes are copied before the release, because they may go
// away with the string. Null turns into a visible marker, so a missing value fails a comparison
// with readable text instead of crashing the test.
std::string take(tvr_str* s) {
  if (s == nullptr) return "<null>";
  std::string out(s->data, s->len);
  tvr_str_release(s);
  return out;
}

// Like take, but for a borrowed string: the reference stays with its owner.
std::string text_of(const tvr_str* s) {
  return s == nullptr ? "<null>" : std::string(s->data, s->len);
}

// Consumes the array. The slots are read as borrowed strings, so it fits arrays of strings alone,
// and the elements are not released one by one. A caller that still needs the array must retain it
// first.
std::vector<std::string> take_strings(tvr_arr* a) {
  std::vector<std::string> out;
  for (uint64_t i = 0; i < a->len; i++) {
    const auto* s = static_cast<const tvr_str*>(a->slots[i].ref);
    out.push_back(text_of(s));
  }
  tvr_arr_release(a);
  return out;
}

// A copy of the error's texts that stays valid after the exception itself has been released. With
// nothing raised, pending is false and the texts are empty, so a comparison with an expected
// message fails.
struct Thrown {
  bool pending = false;
  std::string name;
  std::string code;  // "<none>" when the error has none
  std::string message;
};

// Takes the exception out of the pending cell, which leaves the cell empty for the next call under
// test. The object is read as a tvr_error, so this suits errors raised by the library.
Thrown take_thrown() {
  Thrown t;
  if (!tvr_exc_pending()) return t;
  t.pending = true;
  CaughtException* caught = tvr_exc_take();
  // A thrown number has no error object behind it; then pending alone is set and the texts stay
  // empty.
  if (caught->exc.kind == TVR_EXC_OBJ) {
    const auto* err = static_cast<const tvr_error*>(caught->exc.value);
    t.name = text_of(err->name);
    t.code = err->code == nullptr ? "<none>" : text_of(err->code);
    t.message = text_of(err->message);
  }
  // Last step on purpose: err points into the exception, so its texts have to be copied before
  // this.
  tvr_caught_release(caught);
  return t;
}

// Runs `body` in a forked child whose exit code is what the body returns, and
// gives the raw wait status. Output already buffered in the parent is pushed
// out first so the child does not write it a second time.
int in_child(const std::function<int()>& body) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  // _exit ends the child without running exit handlers or flushing stdio buffers, both of which it
  // inherited from the test process.
  if (pid == 0) _exit(body());
  int status = 0;
  // A signal that arrives during the wait makes waitpid fail with EINTR although the child is
  // still there, so the wait is taken up again.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// This and term_signal split the wait status into two numbers, one of them -1: a child that exits
// with 7 gives 7 and -1, one killed by SIGTERM gives -1 and SIGTERM.
int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
int term_signal(int status) { return WIFSIGNALED(status) ? WTERMSIG(status) : -1; }

// Reads until end of file. On a pipe that comes once no process holds the write end open any more,
// so callers close their own copy first; otherwise the read would block for ever.
std::string read_all(int fd) {
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

// ---- facts and the session clean-up ----

TEST(ProcessFacts, MatchThisMachine) {
  EXPECT_EQ(tvr_lib_arg_count(), 0u);
  EXPECT_EQ(take(tvr_process_platform()), kNodePlatform);
  EXPECT_EQ(take(tvr_process_arch()), kNodeArch);
  EXPECT_EQ(take(tvr_process_versions_node()), "24.0.0");
  // The OpenSSL actually loaded, not the one the build saw.
  EXPECT_EQ(take(tvr_process_versions_openssl()), OpenSSL_version(OPENSSL_VERSION_STRING));
  // With a null buffer realpath allocates the result, hence the free below.
  char* exe = realpath("/proc/self/exe", nullptr);
  ASSERT_NE(exe, nullptr);
  EXPECT_EQ(take(tvr_process_exec_path()), exe);
  free(exe);
  EXPECT_EQ(tvr_process_pid(), getpid());
  EXPECT_EQ(tvr_process_getuid(), getuid());
  EXPECT_EQ(tvr_process_getgid(), getgid());
}

// The test keeps references of its own to four of the cached values across the reset, so those
// objects stay alive and their counts can be read afterwards.
TEST(ProcessFacts, CachedUntilTheLibraryReset) {
  tvr_arr* a = tvr_process_argv();
  // take_strings gives up a reference, so it gets an extra one and a remains usable.
  EXPECT_EQ(take_strings(tvr_arr_retain(a)), std::vector<std::string>{"tolvc"});
  EXPECT_EQ(a->kind, TVR_ELEM_STR);
  // A second call must return the same array and add exactly one reference, the new caller's.
  const int64_t rc = a->rc;
  tvr_arr* again = tvr_process_argv();
  EXPECT_EQ(again, a);
  EXPECT_EQ(a->rc, rc + 1);
  tvr_arr_release(again);

  tvr_str* platform = tvr_process_platform();
  tvr_str* exec = tvr_process_exec_path();
  tvr_str* openssl = tvr_process_versions_openssl();
  // Drops the references the caches hold. The four held here fall to a count of 1, and the six
  // global pointers must read null afterwards.
  tvr_library_reset();
  // The caches let go of their references; ours are the last ones.
  EXPECT_EQ(a->rc, 1);
  EXPECT_EQ(platform->rc, 1);
  EXPECT_EQ(exec->rc, 1);
  EXPECT_EQ(openssl->rc, 1);
  for (void* g : {static_cast<void*>(tvr_argv_arr), static_cast<void*>(tvr_platform_str),
                  static_cast<void*>(tvr_arch_str), static_cast<void*>(tvr_exec_path_str),
                  static_cast<void*>(tvr_versions_node_str),
                  static_cast<void*>(tvr_versions_openssl_str)}) {
    EXPECT_EQ(g, nullptr);
  }
  tvr_arr* rebuilt = tvr_process_argv();
  // The old array is still alive at this point, so a new one cannot have been given its address;
  // different pointers do prove that the array was rebuilt.
  EXPECT_NE(rebuilt, a);
  EXPECT_EQ(take_strings(rebuilt), std::vector<std::string>{"tolvc"});
  EXPECT_EQ(take(tvr_process_platform()), text_of(platform));
  tvr_arr_release(a);
  tvr_str_release(platform);
  tvr_str_release(exec);
  tvr_str_release(openssl);
}

// The call does not return, so it runs in a death-test child. The expected end is SIGILL, whereas
// the trap case in the raw mode tests ends in SIGABRT.
TEST(ProcessFactsDeathTest, ArgumentLookupHalts) {
  EXPECT_EXIT(tvr_lib_arg(0), testing::KilledBySignal(SIGILL), "");
}

// ---- environment ----

// Swaps in a fixture environment for the life of the object.
class FixtureEnv {
 public:
  // The strings are stored first and their addresses taken afterwards, because the pointers lead
  // into the buffers of entries_. Neither vector may change from then on. The closing null is how
  // readers of environ find the end of the array.
  explicit FixtureEnv(std::vector<std::string> entries) : entries_(std::move(entries)) {
    for (std::string& e : entries_) ptrs_.push_back(&e[0]);
    ptrs_.push_back(nullptr);
    // The old pointer is saved just before the swap and put back by the destructor, so nested
    // fixtures have to end in reverse order, as scoped objects do.
    saved_ = environ;
    environ = ptrs_.data();
  }
  ~FixtureEnv() { environ = saved_; }
  // A copy would hold pointers into the first object's strings and would put environ back a second
  // time.
  FixtureEnv(const FixtureEnv&) = delete;
  FixtureEnv& operator=(const FixtureEnv&) = delete;

 private:
  std::vector<std::string> entries_;
  std::vector<char*> ptrs_;
  char** saved_;
};

TEST(ProcessEnv, PairsInEnvironmentOrderAsNodeListsThem) {
  // Declared outside the block so that the comparison runs after the real environment is back in
  // place.
  std::vector<std::string> got;
  {
    // node cannot be given an entry without "="; it is skipped as well.
    FixtureEnv env({"A=1", "B=x=y", "=C", "noequals", "E=", "F==="});
    // Names end at the first "=", so "B=x=y" is the name B with the value x=y, and "F===" is F
    // with the value "==". "=C" has an empty name and is left out.
    got = take_strings(tvr_env_pairs());
  }
  const std::vector<std::string> want(std::begin(kEnvPairs), std::end(kEnvPairs));
  EXPECT_EQ(got, want);
  FixtureEnv empty({});
  EXPECT_TRUE(take_strings(tvr_env_pairs()).empty());
}

TEST(ProcessEnv, GetSetUnset) {
  const Str name = S("TVR_PROCESS_TEST_VAR");
  // Clears a value the test program may have inherited, so the first lookup starts from an unset
  // name.
  unsetenv("TVR_PROCESS_TEST_VAR");
  EXPECT_EQ(tvr_env_get(name.get()), nullptr);
  EXPECT_EQ(tvr_env_set(name.get(), S("").get()), 0);
  EXPECT_EQ(take(tvr_env_get(name.get())), "");
  EXPECT_EQ(tvr_env_set(name.get(), S("a=b c").get()), 0);
  EXPECT_EQ(take(tvr_env_get(name.get())), "a=b c");  // overwritten
  EXPECT_EQ(tvr_env_unset(name.get()), 0);
  EXPECT_EQ(tvr_env_get(name.get()), nullptr);
  EXPECT_EQ(tvr_env_unset(name.get()), 0);  // unsetting an unset name is fine
}

TEST(ProcessEnv, RefusedNamesAndValuesChangeNothing) {
  // TVR_A is the witness: a name or value cut at its NUL byte, or split at a stray "=", could end
  // up changing this variable. Its value is read back after each refusal.
  setenv("TVR_A", "kept", 1);
  using namespace std::string_literals;
  // The members are std::string and the texts with a NUL use the s suffix, because a plain C
  // string would lose what follows that byte.
  struct Case {
    std::string name, value;
  } refused[] = {
      {"", "v"}, {"TVR_A=B", "v"}, {"=TVR_A", "v"},
      // A NUL byte would make the platform see the name or value cut short.
      {"TVR_A\0B"s, "v"}, {"TVR_A", "x\0y"s},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(tvr_env_set(S(c.name).get(), S(c.value).get()), -1) << c.name;
    EXPECT_STREQ(getenv("TVR_A"), "kept") << c.name;
  }
  for (const std::string& name : {""s, "TVR_A=B"s, "TVR_A\0B"s}) {
    EXPECT_EQ(tvr_env_unset(S(name).get()), -1);
    EXPECT_STREQ(getenv("TVR_A"), "kept");
  }
  // TVR_A is still set here, so a lookup that cut the name at the NUL byte would wrongly find
  // "kept".
  EXPECT_EQ(tvr_env_get(S("TVR_A\0B"s).get()), nullptr);
  unsetenv("TVR_A");
}

// ---- signals ----

TEST(ProcessSignals, TableMatchesNodeOnThisPlatform) {
  for (const NodeSignal& row : kNodeSignals) {
    EXPECT_EQ(tvr_signal_from_name(S(row.name).get()), row.number) << row.name;
  }
  // The range runs past both ends of the platform's signal numbers. A number must have a name
  // exactly when the table lists it, and that name must lead back to the same number.
  for (int n = -1; n <= 70; n++) {
    const char* name = tvr_signal_name(n);
    bool node_has = false;
    // Several rows may share one number, so the loop asks whether any row has it and does not
    // compare the spelling.
    for (const NodeSignal& row : kNodeSignals) node_has = node_has || row.number == n;
    if (!node_has) {
      EXPECT_EQ(name, nullptr) << n;
      continue;
    }
    ASSERT_NE(name, nullptr) << n;
    EXPECT_EQ(tvr_signal_from_name(S(name).get()), n);
  }
  // Aliases find the number; the number gives its own name.
  EXPECT_EQ(tvr_signal_from_name(S("SIGIOT").get()), SIGABRT);
  EXPECT_STREQ(tvr_signal_name(SIGABRT), "SIGABRT");
  // SIGPOLL has the same number as SIGIO on Linux, so the reverse lookup has to settle on one of
  // the two names.
  EXPECT_STREQ(tvr_signal_name(SIGIO), "SIGIO");
  EXPECT_STREQ(tvr_signal_name(SIGBUS), "SIGBUS");
  for (const NodeNamedError& c : kUnknownSignals) {
    EXPECT_EQ(tvr_signal_from_name(S(c.arg).get()), -1) << c.arg;
  }
  // The length of 8 keeps the NUL after the seven letters. A comparison that stopped at that byte
  // would take this for SIGTERM.
  EXPECT_EQ(tvr_signal_from_name(S(std::string("SIGTERM\0", 8)).get()), -1);
}

// The library raises node's texts without node's "ERR_..." codes.
TEST(ProcessKill, ArgumentErrorsAsNodeWordsThem) {
  // Each bad pid goes through both entry points with a signal that is fine in itself, so the
  // refusal can only be about the pid.
  for (const NodeError& c : kPidErrors) {
    const double pid = from_bits(c.bits);
    EXPECT_FALSE(tvr_process_kill(pid, 0));
    Thrown t = take_thrown();
    EXPECT_EQ(t.name, c.name);
    EXPECT_EQ(t.message, c.message);
    EXPECT_EQ(t.code, "<none>");
    EXPECT_FALSE(tvr_process_kill_named(S("SIGTERM").get(), pid));
    t = take_thrown();
    EXPECT_EQ(t.message, c.message);
  }
  for (const NodeNamedError& c : kUnknownSignals) {
    // The pid is the test's own and valid, which leaves the signal name as the one thing to
    // refuse.
    EXPECT_FALSE(tvr_process_kill_named(S(c.arg).get(), getpid()));
    const Thrown t = take_thrown();
    EXPECT_EQ(t.name, c.name);
    EXPECT_EQ(t.message, c.message);
    EXPECT_EQ(t.code, "<none>");
  }
  // The whole name shows, even past a NUL byte.
  EXPECT_FALSE(tvr_process_kill_named(S(std::string("SIGTERM\0x", 9)).get(), getpid()));
  // "Unknown signal: " has 16 bytes and the name 9, the NUL included, which makes 25. Without the
  // length the expected text would end at the NUL.
  EXPECT_EQ(take_thrown().message, std::string("Unknown signal: SIGTERM\0x", 25));
}

// A signal number that is no 32-bit integer is an unknown signal, as in node;
// NaN too (node takes it for the default SIGTERM and sends that).
TEST(ProcessKill, SignalNumbersOutsideTheIntegerRangeAreUnknown) {
  for (const NodeError& c : kSignalNumberErrors) {
    EXPECT_FALSE(tvr_process_kill(getpid(), from_bits(c.bits)));
    const Thrown t = take_thrown();
    EXPECT_EQ(t.name, c.name);
    EXPECT_EQ(t.message, c.message);
    EXPECT_EQ(t.code, "<none>");
  }
  // Had NaN been turned into 0, this would be the plain question whether the process exists, and
  // it would return true.
  EXPECT_FALSE(tvr_process_kill(getpid(), kNaN));
  EXPECT_EQ(take_thrown().message, "Unknown signal: NaN");
}

TEST(ProcessKill, PlatformRefusalsNameTheError) {
  // In the first row of kKillErrors the bits are a pid, in the second a signal number.
  EXPECT_FALSE(tvr_process_kill(from_bits(kKillErrors[0].bits), 0));  // no such process
  Thrown t = take_thrown();
  EXPECT_EQ(t.name, kKillErrors[0].name);
  EXPECT_EQ(t.message, kKillErrors[0].message);
  EXPECT_EQ(t.code, kKillErrors[0].code);

  EXPECT_FALSE(tvr_process_kill(getpid(), from_bits(kKillErrors[1].bits)));  // no such signal
  t = take_thrown();
  EXPECT_EQ(t.message, kKillErrors[1].message);
  EXPECT_EQ(t.code, kKillErrors[1].code);

  // The lowest pid passes the argument check and reaches the platform.
  EXPECT_FALSE(tvr_process_kill(-2147483648.0, 0));
  // ESRCH is the platform's answer, which shows that the value was not stopped by the argument
  // check.
  EXPECT_EQ(take_thrown().code, "ESRCH");

  // Asking after a process of another user without the right to: as root, a
  // child gives root up and asks after this (root) process; otherwise pid 1,
  // unless it runs as the same user (then there is nothing to refuse).
  const pid_t self = getpid();
  // Results of the child: 0 for the expected refusal, 1 when root could not be given up, 3 for a
  // wrong error, 4 when the platform allowed the question.
  const int status = in_child([self] {
    pid_t target = 1;
    if (getuid() == 0) {
      // The group goes first, because after setuid the process no longer has the right to change
      // its group.
      if (setgid(65534) != 0 || setuid(65534) != 0) return 1;
      target = self;
    }
    if (tvr_process_kill(target, 0)) return 4;
    const Thrown perm = take_thrown();
    return perm.message == "kill EPERM" && perm.code == "EPERM" ? 0 : 3;
  });
  // With 4 there was no refusal to look at, so the error is not judged.
  if (exit_code(status) != 4) {
    EXPECT_EQ(exit_code(status), 0);
  }
  // Signal 0 only asks whether the process is there.
  EXPECT_TRUE(tvr_process_kill(getpid(), 0));
  EXPECT_FALSE(tvr_exc_pending());
}

TEST(ProcessKill, SignalsReachAChild) {
  struct Case {
    const char* name;  // null: by number
    // Read only when name is null. SIGTERM + 0.9 is 15.9 on Linux and goes out as 15.
    double number;
    int want;
  } cases[] = {
      {"SIGTERM", 0, SIGTERM}, {"SIGKILL", 0, SIGKILL}, {"SIGUSR1", 0, SIGUSR1},
      {"SIGHUP", 0, SIGHUP},   {nullptr, SIGINT, SIGINT},
      // Truncated toward zero, as integers are everywhere here (node calls
      // a fractional number an unknown signal).
      {nullptr, SIGTERM + 0.9, SIGTERM},
  };
  for (const Case& c : cases) {
    std::fflush(stdout);
    const pid_t child = fork();
    // The child does nothing but wait, so its death can be put down to the signal sent. pause
    // returns after a handled signal, hence the loop.
    if (child == 0) {
      for (;;) pause();
    }
    ASSERT_GT(child, 0);
    const bool sent = c.name != nullptr ? tvr_process_kill_named(S(c.name).get(), child)
                                        : tvr_process_kill(child, c.number);
    EXPECT_TRUE(sent);
    EXPECT_FALSE(tvr_exc_pending());
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(term_signal(status), c.want) << (c.name ? c.name : "by number");
  }
}

// ---- exit ----

TEST(ProcessExit, StatusIsTheLowByteOfTheSaturatedCode) {
  // The code is truncated, held within the 32-bit range, and the platform keeps the low byte.
  // 256.7 becomes 256, whose low byte is 0; -1 gives 255. 1e300 is held at 2147483647, low byte
  // 255, and -1e300 at -2147483648, low byte 0. NaN counts as 0.
  struct Case {
    double code;
    int status;
  } cases[] = {
      {0, 0},      {3, 3},     {256.7, 0},   {-1, 255},  {255.9, 255}, {-0.5, 0},
      {kNaN, 0},   {1e300, 255}, {-1e300, 0}, {kInf, 255}, {-kInf, 0}, {2147483647, 255},
  };
  for (const Case& c : cases) {
    const int status = in_child([&] {
      tvr_process_exit(c.code);
      // Stands for a tvr_process_exit that came back.
      return 99;
    });
    EXPECT_EQ(exit_code(status), c.status) << c.code;
  }
}

// The hooks receive no context argument, so the descriptor they report to has to be a global. It
// is set in the child alone.
int g_hook_fd = -1;
// Writes straight to the descriptor and not through stdio, so the position of this line in the
// pipe shows when the hook ran compared with the flush of standard output.
void exit_hook(double code) {
  char line[64];
  const int n = snprintf(line, sizeof line, "hook %g exiting=%d\n", code,
                         tvr_process_exiting() ? 1 : 0);
  ssize_t ignored = write(g_hook_fd, line, static_cast<size_t>(n));
  (void)ignored;
}
// If this text appears in the pipe, exit handlers have run.
void atexit_marker() {
  ssize_t ignored = write(g_hook_fd, "atexit\n", 7);
  (void)ignored;
}

// Four sources write to one pipe: the hook, standard output, an exit handler and a second stdio
// stream. The text that arrives shows both which of them got through and in what order.
TEST(ProcessExit, HookThenStandardOutputThenNoExitHandlers) {
  EXPECT_FALSE(tvr_process_exiting());
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int status = in_child([&] {
    close(fds[0]);
    g_hook_fd = fds[1];
    dup2(fds[1], STDOUT_FILENO);
    std::atexit(atexit_marker);
    tvr_process_exit_hook = exit_hook;
    std::fputs("buffered\n", stdout);  // still in the stdio buffer
    // Has a descriptor and a buffer of its own, so its text would arrive if the exit flushed more
    // than standard output.
    FILE* other = fdopen(dup(fds[1]), "w");
    std::fputs("other stream\n", other);  // never flushed
    // The hook receives the code as given, 42.5, while the exit status is the truncated 42.
    tvr_process_exit(42.5);
    return 99;
  });
  // The parent's copy of the write end must be closed, or read_all would never see the end of the
  // pipe.
  close(fds[1]);
  EXPECT_EQ(exit_code(status), 42);
  EXPECT_EQ(read_all(fds[0]), "hook 42.5 exiting=1\nbuffered\n");
  close(fds[0]);
  // The flag was set in the child's copy of memory; the test process itself is not exiting.
  EXPECT_FALSE(tvr_process_exiting());
}

// ---- clocks and usage ----

void burn_cpu(double ms) {
  // The loop measures CPU time and not elapsed time, so on a busy machine it takes longer but
  // burns as much. The CPU figures are in microseconds, so 30 ms means a difference of 30000.
  const double start = tvr_cpu_user() + tvr_cpu_system();
  // volatile keeps the compiler from dropping the square roots, whose result nobody uses.
  volatile double sink = 0;
  while (tvr_cpu_user() + tvr_cpu_system() - start < ms * 1000) {
    for (int i = 0; i < 10000; i++) sink = sink + std::sqrt(static_cast<double>(i));
  }
}

TEST(ProcessClocks, MonotonicAndAgreeWithEachOther) {
  EXPECT_GT(tvr_uptime_t0_ms, 0);
  double last = tvr_perf_now();
  EXPECT_GE(last, 0);
  for (int i = 0; i < 1000; i++) {
    const double now = tvr_perf_now();
    ASSERT_GE(now, last);
    last = now;
  }
  // The uptime is read between two readings of the other clock and must fall between them once
  // seconds are turned into milliseconds. The 1e-6 allows for rounding in that conversion.
  const double before = tvr_perf_now();
  const double up = tvr_process_uptime();
  const double after = tvr_perf_now();
  EXPECT_GE(up * 1000, before - 1e-6);
  EXPECT_LE(up * 1000, after + 1e-6);
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const double mono_ms = static_cast<double>(ts.tv_sec) * 1000 + ts.tv_nsec / 1e6;
  // Time since load plus the anchor must give back the raw monotonic clock. The 50 ms leave room
  // for a pause between the two readings.
  EXPECT_NEAR(tvr_perf_now() + tvr_uptime_t0_ms, mono_ms, 50);
}

TEST(ProcessClocks, CpuFiguresGrowAndDiffsSubtract) {
  const double user0 = tvr_cpu_user();
  const double sys0 = tvr_cpu_system();
  const double tuser0 = tvr_thread_cpu_user();
  burn_cpu(30);
  EXPECT_GE(tvr_cpu_user(), user0);
  EXPECT_GE(tvr_cpu_system(), sys0);
  // The sum is compared because the burnt time may be booked as user or as system time; either
  // figure alone might stand still.
  EXPECT_GT(tvr_cpu_user() + tvr_cpu_system(), user0 + sys0);
  EXPECT_GT(tvr_thread_cpu_user() + tvr_thread_cpu_system(), tuser0);
  // Microseconds: a whole number.
  const double user1 = tvr_cpu_user();
  EXPECT_EQ(std::trunc(user1), user1);

  const double d = tvr_cpu_user_diff(user0);
  EXPECT_GE(d, 0);
  // The second reading is taken later, and CPU time does not run backwards, so it bounds the
  // difference from above.
  EXPECT_LE(d, tvr_cpu_user() - user0);
  // 1e15 microseconds are more than 30 years of CPU time, so the difference has to be negative; it
  // is not held at 0.
  EXPECT_LT(tvr_cpu_system_diff(1e15), 0);
  EXPECT_GE(tvr_thread_cpu_user_diff(0), 0);
  EXPECT_GE(tvr_thread_cpu_system_diff(0), 0);

  // A fresh thread has used far less than the whole process so far.
  double fresh = -1;
  std::thread([&] { fresh = tvr_thread_cpu_user() + tvr_thread_cpu_system(); }).join();
  EXPECT_GE(fresh, 0);
  EXPECT_LT(fresh, tvr_cpu_user() + tvr_cpu_system());
}

// node also refuses values above 2^53 - 1; here any finite value of at
// least 0 passes.
TEST(ProcessClocks, PreviousValueChecksAsNodeWordsThem) {
  // The function returns nothing, so the pending cell is the one place where its verdict shows.
  for (const NodePrevError& c : kPrevErrors) {
    tvr_cpu_prev_validate(from_bits(c.user), from_bits(c.system));
    const Thrown t = take_thrown();
    EXPECT_EQ(t.name, c.name);
    EXPECT_EQ(t.code, c.code);
    EXPECT_EQ(t.message, c.message);
  }
  for (const NodePrevValid& c : kPrevValid) {
    tvr_cpu_prev_validate(from_bits(c.user), from_bits(c.system));
    EXPECT_FALSE(tvr_exc_pending());
  }
  tvr_cpu_prev_validate(1e300, 0);
  EXPECT_FALSE(tvr_exc_pending());
  // Whatever is already pending stops the check before the system field.
  tvr_throw_f64(7);
  tvr_cpu_prev_validate(0, kNaN);
  CaughtException* caught = tvr_exc_take();
  // Still the number thrown above. An error raised for the NaN would have appeared as an object.
  EXPECT_EQ(caught->exc.kind, TVR_EXC_NUM);
  tvr_caught_release(caught);
}

TEST(ProcessUsage, FieldsAndMaximumResidentSize) {
  rusage ru;
  ASSERT_EQ(getrusage(RUSAGE_SELF, &ru), 0);
  // Already KiB on this platform: a test program has megabytes resident.
  const double maxrss = tvr_process_rusage(2);
  // The peak never falls, so the later reading is at least the earlier one. The upper bound allows
  // 64 MiB of growth in between and would catch a figure multiplied by 1024 by mistake.
  EXPECT_GE(maxrss, static_cast<double>(ru.ru_maxrss));
  EXPECT_LT(maxrss, static_cast<double>(ru.ru_maxrss) + 65536);
  EXPECT_GT(maxrss, 1024);
  EXPECT_GT(tvr_process_rusage(6), 0);     // minor page faults
  EXPECT_GE(tvr_process_rusage(14), 0);    // voluntary switches
  // Field 0 is user time in microseconds: seconds times 1e6 plus the microsecond part.
  EXPECT_GE(tvr_process_rusage(0), static_cast<double>(ru.ru_utime.tv_sec) * 1e6 + ru.ru_utime.tv_usec);
  // -0.5 - 1 is -1.5, which truncates to -1 and is out of range. Plain -0.5 would truncate to 0
  // and name a valid field.
  for (double field : {16.0, -1.0, kNaN, kInf, -kInf, 1e10, -0.5 - 1}) {
    EXPECT_EQ(tvr_process_rusage(field), 0) << field;
  }
  EXPECT_GE(tvr_process_rusage(15.7), 0);  // field 15
}

// ---- memory figures ----

// A directory tree standing in for /proc and /sys/fs/cgroup.
class FakeRoot {
 public:
  // mkdtemp writes the final name over the X characters, so the template has to be a writable
  // array.
  FakeRoot() {
    char tmpl[] = "/tmp/tvr_process_root_XXXXXX";
    root_ = mkdtemp(tmpl);
  }
  ~FakeRoot() { std::system(("rm -rf '" + root_ + "'").c_str()); }
  FakeRoot(const FakeRoot&) = delete;
  FakeRoot& operator=(const FakeRoot&) = delete;

  // The path is simply appended to the root, so it has to start with "/". The directories are made
  // first because opening a file does not create them, and the temporary stream closes at the end
  // of its statement, so the text is in the file before the library reads it.
  void file(const std::string& rel, const std::string& text) {
    std::system(("mkdir -p \"$(dirname '" + root_ + rel + "')\"").c_str());
    std::ofstream(root_ + rel) << text;
  }
  const char* root() const { return root_.c_str(); }

 private:
  std::string root_;
};

// MemFree and MemAvailable differ so that reading the wrong line shows. The figure expected from
// here is 4096 * 1024 = 4194304 bytes.
const char kMeminfo[] = "MemTotal:  16384 kB\nMemFree:  1024 kB\nMemAvailable:  4096 kB\n";

// The available figure is the smaller of what the kernel reports and what the group has left,
// limit minus usage. With a limit of 1048576 and 262144 in use, 786432 are left, which is below
// the kernel's 4194304 and so is the answer. With a limit of 1073741824 and nothing in use, the
// kernel's figure is the smaller one.
TEST(ProcessMemory, ControlGroupLimitsAndTheKernelsAvailableFigure) {
  struct Case {
    const char* what;
    // Path below the fake root and the text of the file there.
    std::vector<std::pair<std::string, std::string>> files;
    // Limits of parent groups count too: the parent leaves 524288 - 100000 = 424288, less than the
    // child group's 1048576 - 50000. A group path that does not exist in the tree falls back to
    // the files at its top. The version 1 value 9223372036854771712 is 2^63 - 4096 and counts as
    // no limit, so 0 is reported. "12ab" is refused as a whole, not read as 12, and without a
    // MemAvailable line MemFree is used: 8 kB is 8192 bytes.
    double constrained, available;
  } cases[] = {
      {"no control group file", {{"/proc/meminfo", kMeminfo}}, 0, 4096 * 1024},
      {"nothing readable", {}, 0, 0},
      {"unified, no limit",
       {{"/proc/meminfo", kMeminfo},
        {"/proc/self/cgroup", "0::/app/job\n"},
        {"/sys/fs/cgroup/app/job/memory.max", "max\n"}},
       0, 4096 * 1024},
      {"unified, limit with usage",
       {{"/proc/meminfo", kMeminfo},
        {"/proc/self/cgroup", "0::/app/job\n"},
        {"/sys/fs/cgroup/app/memory.max", "max\n"},
        {"/sys/fs/cgroup/app/job/memory.max", "1048576\n"},
        {"/sys/fs/cgroup/app/job/memory.current", "262144\n"}},
       1048576, 786432},
      {"unified, an ancestor is tighter",
       {{"/proc/meminfo", kMeminfo},
        {"/proc/self/cgroup", "0::/app/job\n"},
        {"/sys/fs/cgroup/app/memory.max", "524288\n"},
        {"/sys/fs/cgroup/app/memory.current", "100000\n"},
        {"/sys/fs/cgroup/app/job/memory.max", "1048576\n"},
        {"/sys/fs/cgroup/app/job/memory.current", "50000\n"}},
       524288, 424288},
      {"unified, limit above what the kernel has available",
       {{"/proc/meminfo", kMeminfo},
        {"/proc/self/cgroup", "0::/\n"},
        {"/sys/fs/cgroup/memory.max", "1073741824\n"},
        {"/sys/fs/cgroup/memory.current", "0\n"}},
       1073741824, 4096 * 1024},
      {"unified, own path hidden by a namespace",
       {{"/proc/meminfo", kMeminfo},
        {"/proc/self/cgroup", "0::/outside/of/view\n"},
        {"/sys/fs/cgroup/memory.max", "2097152\n"},
        {"/sys/fs/cgroup/memory.current", "2097152\n"}},
       2097152, 0},
      {"version 1, unlimited",
       {{"/proc/meminfo", kMeminfo},
        {"/proc/self/cgroup", "5:cpu,cpuacct:/x\n4:memory:/docker/abc\n"},
        {"/sys/fs/cgroup/memory/docker/abc/memory.limit_in_bytes", "9223372036854771712\n"}},
       0, 4096 * 1024},
      {"version 1, limited",
       {{"/proc/meminfo", kMeminfo},
        {"/proc/self/cgroup", "4:memory:/docker/abc\n"},
        {"/sys/fs/cgroup/memory/docker/abc/memory.limit_in_bytes", "3145728\n"},
        {"/sys/fs/cgroup/memory/docker/abc/memory.usage_in_bytes", "1048576\n"}},
       3145728, 2097152},
      {"garbage in the limit",
       {{"/proc/meminfo", "MemTotal: 1 kB\nMemFree: 8 kB\n"},
        {"/proc/self/cgroup", "0::/\n"},
        {"/sys/fs/cgroup/memory.max", "12ab\n"}},
       0, 8192},
  };
  for (const Case& c : cases) {
    // A new tree for every row, so files from one case cannot influence the next.
    FakeRoot root;
    for (const auto& f : c.files) root.file(f.first, f.second);
    EXPECT_EQ(tvr_constrained_memory_at(root.root()), c.constrained) << c.what;
    EXPECT_EQ(tvr_available_memory_at(root.root()), c.available) << c.what;
  }
}

TEST(ProcessMemory, ThisMachine) {
  const double total = static_cast<double>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE);
  const double avail = tvr_available_memory();
  EXPECT_GT(avail, 0);
  EXPECT_LE(avail, total);
  const double limit = tvr_constrained_memory();
  EXPECT_GE(limit, 0);
  if (limit > 0) {
    EXPECT_LE(avail, limit);
  }
}

// ---- file-creation mask ----

TEST(ProcessUmask, ReadingNeverChangesTheMask) {
  // This call goes through the counting umask above, so the counter is reset after it. The masks
  // in these tests are octal: 022 is 18.
  const mode_t start = ::umask(022);
  g_umask_calls = 0;
  EXPECT_EQ(tvr_process_umask(-1), 022);
  EXPECT_EQ(tvr_process_umask(-kInf), 022);
  // Setting a mask and putting it back would leave the same value behind, yet other threads could
  // create files with the wrong one in between. The count shows that no such swap took place.
  EXPECT_EQ(g_umask_calls, 0);
  EXPECT_EQ(tvr_process_umask_peek(), 022);

  EXPECT_EQ(tvr_process_umask(077), 022);  // sets, gives the previous one
  EXPECT_EQ(tvr_process_umask_peek(), 077);
  // 18.9 becomes 18, which is 022 in octal.
  EXPECT_EQ(tvr_process_umask(18.9), 077);  // truncated: 0o22
  EXPECT_EQ(tvr_process_umask_peek(), 022);
  // node refuses NaN; here it sets 0.
  EXPECT_EQ(tvr_process_umask(kNaN), 022);
  EXPECT_EQ(tvr_process_umask_peek(), 0);
  ::umask(start);
}

TEST(ProcessUmask, MasksPastTheRangeAreRefusedAsNodeWordsThem) {
  const mode_t start = ::umask(027);
  for (const NodeError& c : kUmaskErrors) {
    // The returned number means nothing while an error is pending, so it is not looked at.
    tvr_process_umask(from_bits(c.bits));
    const Thrown t = take_thrown();
    EXPECT_EQ(t.name, c.name);
    EXPECT_EQ(t.code, c.code);
    EXPECT_EQ(t.message, c.message);
    EXPECT_EQ(tvr_process_umask_peek(), 027);
  }
  ::umask(start);
}

// ---- working directory ----

class TempDir {
 public:
  // The working directory is noted at construction because the tests move around inside the tree.
  // getcwd with a null buffer allocates a result of any length.
  TempDir() {
    char tmpl[] = "/tmp/tvr_process_dir_XXXXXX";
    path_ = mkdtemp(tmpl);
    char* here = getcwd(nullptr, 0);
    saved_ = here;
    free(here);
  }
  ~TempDir() {
    // The process has to leave the tree before the tree is removed, or later tests would start in
    // a directory that no longer exists.
    if (chdir(saved_.c_str()) != 0) ADD_FAILURE() << "cannot go back to " << saved_;
    std::system(("rm -rf '" + path_ + "'").c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_, saved_;
};

TEST(ProcessCwd, ChangeAndReadBackEvenPastTheUsualPathLimit) {
  TempDir dir;
  // The temporary path may contain a symbolic link, while the working directory is reported with
  // links resolved, so the expected text starts from the resolved path.
  char* real = realpath(dir.path().c_str(), nullptr);
  const std::string base = real;
  free(real);
  tvr_process_chdir(S(dir.path()).get());
  ASSERT_FALSE(tvr_exc_pending());
  EXPECT_EQ(take(tvr_process_cwd()), base);

  // Deeper than 4096 bytes, one short step at a time.
  const std::string step(200, 'd');
  std::string expect = base;
  // Each round adds 201 bytes, a slash and 200 letters; from a base of 27 bytes, 25 rounds reach
  // 5052. The steps are relative because Linux does not accept a path of more than 4096 bytes in
  // one call, and 200 stays below the usual limit of 255 for one name.
  while (expect.size() <= 5000) {
    ASSERT_EQ(mkdir(step.c_str(), 0700), 0);
    tvr_process_chdir(S(step).get());
    ASSERT_FALSE(tvr_exc_pending());
    expect += "/" + step;
  }
  EXPECT_EQ(take(tvr_process_cwd()), expect);
}

TEST(ProcessCwd, RefusedChangesRaiseTheFileSystemError) {
  // Puts the working directory back at the end, even if a change that should have been refused
  // went through.
  TempDir dir;
  char* before = getcwd(nullptr, 0);
  using namespace std::string_literals;
  struct Case {
    std::string path, code, message;
  } cases[] = {
      // node also names the directory it started from; here only the target.
      {"/nonexistent-tvr-dir", "ENOENT",
       "ENOENT: no such file or directory, chdir '/nonexistent-tvr-dir'"},
      {"/etc/passwd", "ENOTDIR", "ENOTDIR: not a directory, chdir '/etc/passwd'"},
  };
  for (const Case& c : cases) {
    tvr_process_chdir(S(c.path).get());
    const Thrown t = take_thrown();
    EXPECT_EQ(t.name, "Error");
    EXPECT_EQ(t.code, c.code);
    EXPECT_EQ(t.message, c.message);
    char* now = getcwd(nullptr, 0);
    EXPECT_STREQ(now, before);
    free(now);
  }
  free(before);
}

// Cut at the NUL byte the path would name a real directory; it is refused
// as the file-system functions refuse such a path, naming chdir's argument.
TEST(ProcessCwd, APathWithANulIsRefusedBeforeTheChange) {
  // The directory exists and is not the current one, so a path cut at the NUL byte would succeed
  // and show as a changed working directory.
  TempDir dir;
  char* before = getcwd(nullptr, 0);
  using namespace std::string_literals;
  // {what follows the directory, how the message shows it}
  const std::pair<std::string, std::string> tails[] = {{"\0/elsewhere"s, "\\x00/elsewhere"},
                                                       {"\0"s, "\\x00"}};
  for (const auto& [tail, shown] : tails) {
    tvr_process_chdir(S(dir.path() + tail).get());
    const Thrown t = take_thrown();
    EXPECT_EQ(t.name, "TypeError");
    EXPECT_EQ(t.code, "ERR_INVALID_ARG_VALUE");
    EXPECT_EQ(t.message,
              "The argument 'directory' must be a string, Uint8Array, or URL without null bytes. "
              "Received '" + dir.path() + shown + "'");
    char* now = getcwd(nullptr, 0);
    EXPECT_STREQ(now, before);
    free(now);
  }
  free(before);
}

std::string code_of(const char* msg) { return tvr_library_trap_kinds(msg, std::strlen(msg)); }

// The directory is made and removed in the dying child, so nothing is left.
void cwd_of_a_removed_directory() {
  // Linux lets a process remove its own working directory, after which the directory has no path
  // to report. A failed preparation leaves with 3, which cannot be mistaken for the trap.
  char dir[] = "/tmp/tvr_process_gone_XXXXXX";
  if (mkdtemp(dir) == nullptr || chdir(dir) != 0 || rmdir(dir) != 0) _exit(3);
  tvr_process_cwd();
}

TEST(ProcessCwdDeathTest, UnreadableDirectoryTraps) {
  // In this style the child starts the test program anew instead of carrying on from a fork of the
  // running process, which may already have used threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* msg = "tolvc: process.cwd() failed\n";
  EXPECT_TRAP(cwd_of_a_removed_directory(), msg, code_of(msg).c_str());
}

// ---- terminal ----

// A pseudo-terminal pair; the tests put its terminal end on descriptor 0 of a
// child and look at the settings from here once the child is gone.
class Pty {
 public:
  Pty() {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty: " << std::strerror(errno);
    }
  }
  ~Pty() {
    // The parent holds both ends until here. If it gave up its terminal end earlier, the child's
    // death could close the last one, and the settings the child left behind could no longer be
    // read.
    close(master_);
    close(slave_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  int slave() const { return slave_; }
  // Zeroed first, so a failed read gives defined contents instead of leftovers from the stack.
  termios settings() const {
    termios t{};
    tcgetattr(slave_, &t);
    return t;
  }
  // Meant for a child process: it replaces descriptor 0 for whoever calls it.
  void on_stdin() const { dup2(slave_, STDIN_FILENO); }

 private:
  int master_ = -1, slave_ = -1;
};

// Compares field by field, since a comparison of the whole structure would also take in padding
// bytes, whose contents are not defined.
bool same_settings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

termios stdin_settings() {
  termios t{};
  tcgetattr(STDIN_FILENO, &t);
  return t;
}

// Swaps descriptor 0 for one that is open but no terminal. dup2 closes what was there before,
// which is how the tests make a terminal vanish while raw mode is on.
void null_on_stdin() {
  const int fd = open("/dev/null", O_RDONLY);
  dup2(fd, STDIN_FILENO);
  close(fd);
}

TEST(ProcessTerminal, IsTtyAndColumns) {
  Pty pty;
  winsize ws{};
  ws.ws_col = 132;
  ws.ws_row = 40;
  ASSERT_EQ(ioctl(pty.slave(), TIOCSWINSZ, &ws), 0);
  const int devnull = open("/dev/null", O_RDONLY);
  const double slave = pty.slave();
  // Descriptors pass the guarded truncation: slave + 0.7 is still slave. 4294967296 + slave would
  // turn into slave if it were cut to 32 bits, so it has to count as no descriptor at all.
  struct Case {
    double fd;
    bool tty;
    double columns;
  } cases[] = {
      {slave, true, 132},         {slave + 0.7, true, 132}, {static_cast<double>(devnull), false, -1},
      {-1, false, -1},            {kNaN, false, -1},        {kInf, false, -1},
      {4294967296.0 + slave, false, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tvr_process_is_tty(c.fd), c.tty) << c.fd;
    EXPECT_EQ(tvr_process_columns(c.fd), c.columns) << c.fd;
  }
  // A real terminal set to 0 columns reports 0; it is not folded into the -1 of a descriptor that
  // is no terminal.
  ws.ws_col = 0;
  ASSERT_EQ(ioctl(pty.slave(), TIOCSWINSZ, &ws), 0);
  EXPECT_EQ(tvr_process_columns(slave), 0);
  close(devnull);
}

TEST(ProcessRawMode, RefusedWhenStandardInputIsNoTerminal) {
  const int status = in_child([] {
    null_on_stdin();
    for (int flag : {1, 0}) {
      tvr_process_stdin_set_raw_mode(flag);
      const Thrown t = take_thrown();
      if (t.name != kRawModeNotTtyName || t.message != kRawModeNotTty || t.code != "<none>") {
        // Tells the two directions apart: 2 when switching on was not refused as expected, 1 for
        // switching off.
        return 1 + flag;
      }
    }
    return 0;
  });
  EXPECT_EQ(exit_code(status), 0);
}

TEST(ProcessRawMode, OnSetsTheFlagsAndOffPutsTheFirstSettingsBack) {
  Pty pty;
  const int status = in_child([&] {
    pty.on_stdin();
    const termios cooked = stdin_settings();
    // Raw mode has to clear these flags. If the terminal started without them, the checks below
    // would prove nothing.
    if ((cooked.c_lflag & (ECHO | ICANON | ISIG)) != (ECHO | ICANON | ISIG)) return 20;
    // Off before ever on: nothing saved, nothing changed.
    if (tvr_process_stdin_set_raw_mode(0) != 1) return 1;
    if (!same_settings(stdin_settings(), cooked)) return 2;

    if (tvr_process_stdin_set_raw_mode(1) != 0) return 3;
    const termios raw = stdin_settings();
    // The expected values are worked out from the cooked settings, so the comparison also catches
    // a bit that changed without being listed here.
    const tcflag_t in_off = BRKINT | ICRNL | INPCK | ISTRIP | IXON;
    const tcflag_t local_off = ECHO | ICANON | IEXTEN | ISIG;
    if (raw.c_iflag != (cooked.c_iflag & ~in_off)) return 4;
    if (raw.c_oflag != (cooked.c_oflag | ONLCR)) return 5;
    if (raw.c_cflag != (cooked.c_cflag | CS8)) return 6;
    if (raw.c_lflag != (cooked.c_lflag & ~local_off)) return 7;
    // One byte is enough for a read to return, and no timer cuts it short.
    if (raw.c_cc[VMIN] != 1 || raw.c_cc[VTIME] != 0) return 8;

    if (tvr_process_stdin_set_raw_mode(0) != 0) return 9;
    if (!same_settings(stdin_settings(), cooked)) return 10;

    // Settings changed by someone else in between are not taken as the new
    // cooked ones: off always goes back to those from before the first on.
    termios other = cooked;
    // ECHOE is not among the flags raw mode touches. Had these settings been saved as the cooked
    // ones, switching off would leave it cleared and the comparison would end in 14.
    other.c_lflag &= ~static_cast<tcflag_t>(ECHOE);
    tcsetattr(STDIN_FILENO, TCSANOW, &other);
    if (tvr_process_stdin_set_raw_mode(1) != 0) return 11;
    // Switching on twice must not save the raw settings as the ones to go back to.
    if (tvr_process_stdin_set_raw_mode(1) != 0) return 12;
    if (tvr_process_stdin_set_raw_mode(0) != 0) return 13;
    if (!same_settings(stdin_settings(), cooked)) return 14;
    if (tvr_exc_pending()) return 15;
    return 0;
  });
  EXPECT_EQ(exit_code(status), 0);
}

// A forked child counts in its own copy, so checks on this number have to be made inside the
// child.
int g_destroy_hook_calls = 0;
void destroy_hook() { g_destroy_hook_calls++; }

TEST(ProcessRawMode, DestroyPutsTheSettingsBackThenCallsTheHook) {
  Pty pty;
  const termios cooked = pty.settings();
  const int status = in_child([&] {
    pty.on_stdin();
    tvr_process_stdin_destroy();  // no hook, nothing to restore
    if (tvr_exc_pending()) return 1;
    tvr_stdin_destroy_hook = destroy_hook;
    if (tvr_process_stdin_set_raw_mode(1) != 0) return 2;
    tvr_process_stdin_destroy();
    if (tvr_exc_pending() || g_destroy_hook_calls != 1) return 3;
    if (!same_settings(stdin_settings(), cooked)) return 4;
    // Raw mode is already off, so there is nothing to restore, but the hook is called again.
    tvr_process_stdin_destroy();
    if (tvr_exc_pending() || g_destroy_hook_calls != 2) return 5;
    return 0;
  });
  EXPECT_EQ(exit_code(status), 0);
  EXPECT_TRUE(same_settings(pty.settings(), cooked));
}

// Receives the trap's report in the trap case below and drops it, which keeps the test output free
// of it.
void quiet_sink(void*, const uint8_t*, uint64_t, uint64_t) {}

// Every row ends the child in another way while raw mode is on. The parent then checks three
// things: the exit code, the signal, and the settings of the terminal.
TEST(ProcessRawMode, ExitAndEndingSignalsPutTheSettingsBack) {
  struct Case {
    const char* what;
    // Must not return; a child that gets past it leaves with 92.
    std::function<void()> end;
    int exit_code, signal;  // -1 where the other one applies
  } cases[] = {
      {"exit", [] { tvr_process_exit(7); }, 7, -1},
      {"SIGTERM", [] { raise(SIGTERM); }, -1, SIGTERM},
      {"SIGINT", [] { raise(SIGINT); }, -1, SIGINT},
      {"SIGHUP", [] { raise(SIGHUP); }, -1, SIGHUP},
      {"SIGQUIT", [] { raise(SIGQUIT); }, -1, SIGQUIT},
      {"a trap", [] {
         tvr_library_set_sink(quiet_sink, nullptr);
         tvr_trap("tolvc: internal error: raw mode test\n");
       }, -1, SIGABRT},
  };
  for (const Case& c : cases) {
    Pty pty;
    const termios cooked = pty.settings();
    const int status = in_child([&] {
      // SIGQUIT and SIGABRT write a core file by default; a limit of 0 prevents that.
      const rlimit no_core{0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      pty.on_stdin();
      if (tvr_process_stdin_set_raw_mode(1) != 0) return 90;
      // Makes sure raw mode did change something, as otherwise the comparison after the child's
      // death would hold without any restoring.
      if (same_settings(stdin_settings(), cooked)) return 91;
      c.end();
      return 92;
    });
    EXPECT_EQ(exit_code(status), c.exit_code) << c.what;
    // Restoring the terminal must not hide the cause of death: the parent still has to see the
    // original signal and not an ordinary exit.
    EXPECT_EQ(term_signal(status), c.signal) << c.what;
    EXPECT_TRUE(same_settings(pty.settings(), cooked)) << c.what;
  }
}

// _exit may be called from a signal handler, and 42 sets this end apart from a death by SIGTERM
// itself.
void host_term_handler(int) { _exit(42); }

TEST(ProcessRawMode, AHostsOwnHandlerIsLeftAlone) {
  Pty pty;
  const int status = in_child([&] {
    pty.on_stdin();
    struct sigaction sa {};
    sa.sa_handler = host_term_handler;
    sigemptyset(&sa.sa_mask);
    // Installed before raw mode is switched on, since the question is whether switching it on
    // replaces a handler that is already there.
    sigaction(SIGTERM, &sa, nullptr);
    if (tvr_process_stdin_set_raw_mode(1) != 0) return 1;
    struct sigaction now {};
    sigaction(SIGTERM, nullptr, &now);
    if (now.sa_handler != host_term_handler) return 2;
    // raise returns after the handler has run, so the 3 below is reached only if the host's
    // handler did not end the process.
    raise(SIGTERM);
    return 3;
  });
  EXPECT_EQ(exit_code(status), 42);
}

TEST(ProcessRawMode, AFailedRestoreIsReported) {
  const char* report = "tolvc: could not restore the terminal settings of standard input (ENOTTY)\n";
  {
    Pty pty;
    const int status = in_child([&] {
      pty.on_stdin();
      tvr_stdin_destroy_hook = destroy_hook;
      g_destroy_hook_calls = 0;
      if (tvr_process_stdin_set_raw_mode(1) != 0) return 1;
      // The saved settings now have to be applied to /dev/null, which the platform refuses with
      // ENOTTY.
      null_on_stdin();  // the terminal is gone from under us
      tvr_process_stdin_destroy();
      const Thrown t = take_thrown();
      if (t.name != "Error" || t.code != "ENOTTY" || t.message != "setRawMode ENOTTY") return 2;
      // The hook has to run even though the restore failed and an error is pending.
      if (g_destroy_hook_calls != 1) return 3;
      return 0;
    });
    EXPECT_EQ(exit_code(status), 0);
  }
  // When the process is ending, no script is left to receive an error, so the failure goes to
  // standard error as text. The exit code or the signal must stay what it would have been.
  struct Case {
    const char* what;
    std::function<void()> end;
    int exit_code, signal;
  } ends[] = {
      {"exit", [] { tvr_process_exit(5); }, 5, -1},
      {"SIGTERM", [] { raise(SIGTERM); }, -1, SIGTERM},
  };
  for (const Case& c : ends) {
    Pty pty;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const int status = in_child([&] {
      close(fds[0]);
      // Standard error goes into the pipe, so the parent can compare the report.
      dup2(fds[1], STDERR_FILENO);
      pty.on_stdin();
      if (tvr_process_stdin_set_raw_mode(1) != 0) return 90;
      null_on_stdin();
      c.end();
      return 91;
    });
    // After this the child's copies are the last write ends, and they vanish with it, so read_all
    // comes to an end.
    close(fds[1]);
    EXPECT_EQ(exit_code(status), c.exit_code) << c.what;
    EXPECT_EQ(term_signal(status), c.signal) << c.what;
    // Compares everything that was written, so a report that is missing, printed twice or mixed
    // with other text fails.
    EXPECT_EQ(read_all(fds[0]), report) << c.what;
    close(fds[0]);
  }
}

}  // namespace
