#include "tvr_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cmath>
#include <cstring>
#include <string>

#include "tvr_alloc.h"
#include "tvr_buffer.h"
#include "tvr_error.h"
#include "tvr_exc.h"
#include "tvr_fs.h"
#include "tvr_lib.h"
#include "tvr_num.h"

extern char** environ;

extern "C" {
tvr_process_exit_hook_fn tvr_process_exit_hook = nullptr;
tvr_stdin_destroy_hook_fn tvr_stdin_destroy_hook = nullptr;
uint8_t tvr_process_in_exit = 0;
tvr_arr* tvr_argv_arr = nullptr;
tvr_str* tvr_platform_str = nullptr;
tvr_str* tvr_arch_str = nullptr;
tvr_str* tvr_exec_path_str = nullptr;
tvr_str* tvr_versions_node_str = nullptr;
tvr_str* tvr_versions_openssl_str = nullptr;
double tvr_uptime_t0_ms = 0;
uint8_t tvr_stdin_cooked_saved = 0;
struct termios tvr_stdin_cooked;
}

namespace {

// Whether standard input is in raw mode now: read by the signal handlers, so
// that a signal ending the process puts the terminal back first.
volatile sig_atomic_t g_stdin_raw = 0;
bool g_restore_handlers = false;

tvr_str* new_text(const char* s) { return tvr_str_new(s, std::strlen(s)); }

// The cached value with a new reference for the caller, built on first use.
tvr_str* cached(tvr_str** slot, tvr_str* (*build)()) {
  if (*slot == nullptr) *slot = build();
  return tvr_str_retain(*slot);
}

bool has_nul(const tvr_str* s) { return std::memchr(s->data, '\0', s->len) != nullptr; }

// snprintf into a fixed buffer, giving the length actually stored.
uint64_t fmt_len(int n, size_t cap) {
  if (n < 0) return 0;
  return static_cast<size_t>(n) >= cap ? cap - 1 : static_cast<uint64_t>(n);
}

void throw_text(tvr_error_kind kind, const char* msg, const char* code) {
  if (code == nullptr) {
    tvr_throw_error_msg(kind, msg, std::strlen(msg));
  } else {
    tvr_throw_error_msg_code(kind, msg, std::strlen(msg), code);
  }
}

// The platform's name of an error number ("ENOTTY"), or "E<n>".
const char* errno_code(int err, char (&buf)[TVR_ERRNO_NAME_MAX]) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 32)
  const char* name = strerrorname_np(err);
  if (name != nullptr) return name;
#endif
  snprintf(buf, sizeof buf, "E%d", err);
  return buf;
}

// ---- signals ----

struct SignalRow {
  const char* name;
  int number;
};

// Numbers come from the platform's own constants, so the table follows its
// numbering. Each number's own name comes before any alias, so looking up a
// number finds the name and looking up either name finds the number.
const SignalRow kSignals[] = {
    {"SIGHUP", SIGHUP},       {"SIGINT", SIGINT},       {"SIGQUIT", SIGQUIT},
    {"SIGILL", SIGILL},       {"SIGTRAP", SIGTRAP},     {"SIGABRT", SIGABRT},
    {"SIGBUS", SIGBUS},       {"SIGFPE", SIGFPE},       {"SIGKILL", SIGKILL},
    {"SIGUSR1", SIGUSR1},     {"SIGSEGV", SIGSEGV},     {"SIGUSR2", SIGUSR2},
    {"SIGPIPE", SIGPIPE},     {"SIGALRM", SIGALRM},     {"SIGTERM", SIGTERM},
#ifdef SIGSTKFLT
    {"SIGSTKFLT", SIGSTKFLT},
#endif
    {"SIGCHLD", SIGCHLD},     {"SIGCONT", SIGCONT},     {"SIGSTOP", SIGSTOP},
    {"SIGTSTP", SIGTSTP},     {"SIGTTIN", SIGTTIN},     {"SIGTTOU", SIGTTOU},
    {"SIGURG", SIGURG},       {"SIGXCPU", SIGXCPU},     {"SIGXFSZ", SIGXFSZ},
    {"SIGVTALRM", SIGVTALRM}, {"SIGPROF", SIGPROF},     {"SIGWINCH", SIGWINCH},
    {"SIGIO", SIGIO},
#ifdef SIGPWR
    {"SIGPWR", SIGPWR},
#endif
#ifdef SIGINFO
    {"SIGINFO", SIGINFO},
#endif
    {"SIGSYS", SIGSYS},       {"SIGIOT", SIGIOT},
#if defined(SIGPOLL) && SIGPOLL == SIGIO
    {"SIGPOLL", SIGPOLL},
#endif
};

bool pid_valid(double pid, int32_t* out) {
  int64_t v = 0;
  if (!tvr_process_to_int(pid, INT32_MIN, INT32_MAX, &v) || static_cast<double>(v) != pid) {
    return false;
  }
  *out = static_cast<int32_t>(v);
  return true;
}

void throw_pid(double pid) {
  char num[32];
  tvr_f64_to_str(num, pid);
  char msg[96];
  const int n = snprintf(msg, sizeof msg,
                         "The \"pid\" argument must be of type number. Received type number (%s)",
                         num);
  tvr_throw_error_msg(TVR_ERR_TYPE, msg, fmt_len(n, sizeof msg));
}

// "Unknown signal: " and the name's bytes, whatever they hold.
void throw_unknown_signal(const char* name, uint64_t len) {
  static const char kPrefix[] = "Unknown signal: ";
  const uint64_t prefix_len = sizeof kPrefix - 1;
  auto* msg = static_cast<char*>(tvr_mem_alloc(len + sizeof kPrefix));
  if (msg == nullptr) tvr_oom();
  std::memcpy(msg, kPrefix, prefix_len);
  std::memcpy(msg + prefix_len, name, len);
  msg[prefix_len + len] = '\0';
  tvr_throw_error_msg(TVR_ERR_TYPE, msg, prefix_len + len);
  tvr_mem_free(msg);
}

// ---- terminal ----

// Writes one line to standard error with async-signal-safe calls only.
void report_restore_failure(int err) {
  char buf[TVR_ERRNO_NAME_MAX];
  const char* name = errno_code(err, buf);
  static const char kHead[] = "tolvc: could not restore the terminal settings of standard input (";
  ssize_t ignored = write(STDERR_FILENO, kHead, sizeof kHead - 1);
  ignored = write(STDERR_FILENO, name, std::strlen(name));
  ignored = write(STDERR_FILENO, ")\n", 2);
  (void)ignored;
}

// Puts standard input's saved settings back when raw mode is on. Returns 0,
// or the platform's error number.
int restore_cooked(int when) {
  if (g_stdin_raw == 0) return 0;
  if (tcsetattr(STDIN_FILENO, when, &tvr_stdin_cooked) != 0) return errno;
  g_stdin_raw = 0;
  return 0;
}

// A signal that would end the process with raw mode on: the terminal is put
// back first, then the signal does what it would have done (the handler was
// installed with SA_RESETHAND and SA_NODEFER, so raising it again now ends
// the process the platform's way, with the right status).
void restore_then_reraise(int sig) {
  const int saved_errno = errno;
  const int err = restore_cooked(TCSANOW);
  if (err != 0) report_restore_failure(err);
  raise(sig);
  errno = saved_errno;
}

// Signals whose default action ends the process and which a user or a host
// commonly sends to a program holding the terminal (a trap's abort included).
// Only signals still at their default disposition get the handler, so an
// embedding host's own handlers are left alone.
void install_restore_handlers() {
  if (g_restore_handlers) return;
  g_restore_handlers = true;
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGABRT}) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) != 0 ||
        old.sa_handler != SIG_DFL) {
      continue;
    }
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = restore_then_reraise;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigaction(sig, &sa, nullptr);
  }
}

// ---- clocks and usage ----

double monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::fma(static_cast<double>(ts.tv_sec), 1000.0,
                  static_cast<double>(ts.tv_nsec) / 1000000.0);
}

double micros(const timeval& tv) {
  return std::fma(static_cast<double>(tv.tv_sec), 1000000.0, static_cast<double>(tv.tv_usec));
}

enum class Cpu { User, System };

double cpu_of(int who, Cpu which) {
  rusage ru;
  if (getrusage(who, &ru) != 0) return 0;
  return micros(which == Cpu::User ? ru.ru_utime : ru.ru_stime);
}

#ifdef RUSAGE_THREAD
const int kThreadUsage = RUSAGE_THREAD;
#else
const int kThreadUsage = -1;  // no per-thread figure: the call fails and gives 0
#endif

void throw_prev(const char* field, double value) {
  char num[32];
  tvr_f64_to_str(num, value);
  char msg[128];
  const int n =
      snprintf(msg, sizeof msg, "The property 'prevValue.%s' is invalid. Received %s", field, num);
  tvr_throw_error_msg_code(TVR_ERR_RANGE, msg, fmt_len(n, sizeof msg), "ERR_INVALID_ARG_VALUE");
}

bool prev_valid(double x) { return std::isfinite(x) && x >= 0; }

// ---- memory figures ----

// A whole small file (the kernel's text files), or false when unreadable.
bool read_small_file(const std::string& path, std::string* out) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out->append(buf, static_cast<size_t>(n));
    if (out->size() > (1u << 20)) break;
  }
  close(fd);
  return true;
}

// A byte count from a control-group file: false for "max", garbage or an
// unreadable file.
bool read_bytes_figure(const std::string& path, double* out) {
  std::string text;
  if (!read_small_file(path, &text)) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (end == text.c_str() || errno != 0 || (*end != '\n' && *end != '\0')) return false;
  *out = static_cast<double>(v);
  return true;
}

// Version 1 reports "no limit" as the largest page-aligned counter value.
const double kCgroupV1Unlimited = 4611686018427387904.0;  // 2^62

struct CgroupMemory {
  double limit = 0;  // 0: none
  double usage = 0;
};

// The tightest memory limit over the process's control group and its
// ancestors, with that group's usage. In a namespace whose path does not
// exist below the mount point, the mount point's own files stand in.
CgroupMemory cgroup_memory(const std::string& root) {
  CgroupMemory m;
  std::string table;
  if (!read_small_file(root + "/proc/self/cgroup", &table)) return m;
  size_t at = 0;
  while (at < table.size()) {
    size_t eol = table.find('\n', at);
    if (eol == std::string::npos) eol = table.size();
    const std::string line = table.substr(at, eol - at);
    at = eol + 1;
    const size_t c1 = line.find(':');
    const size_t c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string::npos) continue;
    const std::string controllers = line.substr(c1 + 1, c2 - c1 - 1);
    std::string path = line.substr(c2 + 1);
    std::string base, limit_file, usage_file;
    if (line.compare(0, c1, "0") == 0 && controllers.empty()) {
      base = root + "/sys/fs/cgroup";
      limit_file = "/memory.max";
      usage_file = "/memory.current";
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      base = root + "/sys/fs/cgroup/memory";
      limit_file = "/memory.limit_in_bytes";
      usage_file = "/memory.usage_in_bytes";
    } else {
      continue;
    }
    if (path == "/") path.clear();
    struct stat st;
    if (stat((base + path).c_str(), &st) != 0) path.clear();
    for (;;) {
      double limit = 0;
      if (read_bytes_figure(base + path + limit_file, &limit) && limit > 0 &&
          limit < kCgroupV1Unlimited && (m.limit == 0 || limit < m.limit)) {
        m.limit = limit;
        double usage = 0;
        m.usage = read_bytes_figure(base + path + usage_file, &usage) ? usage : 0;
      }
      if (path.empty()) break;
      path.erase(path.rfind('/'));
    }
  }
  return m;
}

// "MemAvailable" (else "MemFree") of the kernel's memory report, in bytes.
double meminfo_available(const std::string& root) {
  std::string text;
  if (!read_small_file(root + "/proc/meminfo", &text)) return 0;
  for (const char* key : {"\nMemAvailable:", "\nMemFree:"}) {
    const size_t at = ("\n" + text).find(key);
    if (at == std::string::npos) continue;
    const char* p = text.c_str() + at + std::strlen(key) - 1;
    char* end = nullptr;
    const unsigned long long kib = std::strtoull(p, &end, 10);
    if (end != p) return static_cast<double>(kib) * 1024.0;
  }
  return 0;
}

int32_t umask_from_status(const std::string& text) {
  const size_t at = text.find("\nUmask:");
  if (at == std::string::npos) return -1;
  const char* p = text.c_str() + at + 7;
  char* end = nullptr;
  const long v = std::strtol(p, &end, 8);
  if (end == p || v < 0 || v > 07777) return -1;
  return static_cast<int32_t>(v);
}

tvr_str* build_platform() {
#if defined(__APPLE__)
  return new_text("darwin");
#elif defined(__linux__)
  return new_text("linux");
#elif defined(__FreeBSD__)
  return new_text("freebsd");
#else
  return new_text("unknown");
#endif
}

tvr_str* build_arch() {
#if defined(__aarch64__)
  return new_text("arm64");
#elif defined(__x86_64__)
  return new_text("x64");
#elif defined(__i386__)
  return new_text("ia32");
#else
  return new_text("unknown");
#endif
}

// The language level the run-time follows; no such program runs here.
tvr_str* build_versions_node() { return new_text("24.0.0"); }

tvr_str* build_versions_openssl() {
  const char* v = OpenSSL_version(OPENSSL_VERSION_STRING);
  return new_text(v != nullptr ? v : "");
}

// The platform's own link to the executable, read without a fixed limit.
std::string exec_link() {
#ifdef __linux__
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", &buf[0], buf.size());
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (buf.size() >= (1u << 20)) return std::string();
    buf.resize(buf.size() * 2);
  }
#else
  return std::string();
#endif
}

tvr_str* build_exec_path() {
  const std::string link = exec_link();
  if (link.empty()) return new_text("");
  char* resolved = realpath(link.c_str(), nullptr);
  if (resolved == nullptr) return tvr_str_new(link.data(), link.size());
  tvr_str* s = new_text(resolved);
  free(resolved);
  return s;
}

struct Load {
  Load() {
    tvr_uptime_anchor_init();
    tvr_lib_set_session_cleanup(tvr_process_session_cleanup);
  }
};
const Load g_load;

}  // namespace

extern "C" {

int32_t tvr_process_to_int(double x, int64_t lo, int64_t hi, int64_t* out) {
  if (!std::isfinite(x)) return 0;
  const double t = std::trunc(x);
  // Both bounds are exact in a double for every range used here (|bound| <= 2^53).
  if (t < static_cast<double>(lo) || t > static_cast<double>(hi)) return 0;
  *out = static_cast<int64_t>(t);
  return 1;
}

void tvr_uptime_anchor_init(void) { tvr_uptime_t0_ms = monotonic_ms(); }

void tvr_process_session_cleanup(void) {
  tvr_arr_release(tvr_argv_arr);
  tvr_argv_arr = nullptr;
  for (tvr_str** slot : {&tvr_platform_str, &tvr_arch_str, &tvr_exec_path_str,
                         &tvr_versions_node_str, &tvr_versions_openssl_str}) {
    tvr_str_release(*slot);
    *slot = nullptr;
  }
}

// ---- facts ----

uint64_t tvr_lib_arg_count(void) { return 0; }

void tvr_lib_arg(uint64_t index) {
  (void)index;
  __builtin_trap();
}

tvr_arr* tvr_process_argv(void) {
  if (tvr_argv_arr == nullptr) {
    tvr_arr* a = tvr_arr_new(TVR_ELEM_STR, 1);
    tvr_arr_push_ref(a, new_text("tolvc"));
    tvr_argv_arr = a;
  }
  return tvr_arr_retain(tvr_argv_arr);
}

tvr_str* tvr_process_platform(void) { return cached(&tvr_platform_str, build_platform); }
tvr_str* tvr_process_arch(void) { return cached(&tvr_arch_str, build_arch); }
tvr_str* tvr_process_versions_node(void) {
  return cached(&tvr_versions_node_str, build_versions_node);
}
tvr_str* tvr_process_versions_openssl(void) {
  return cached(&tvr_versions_openssl_str, build_versions_openssl);
}
tvr_str* tvr_process_exec_path(void) { return cached(&tvr_exec_path_str, build_exec_path); }

// ---- environment ----

tvr_str* tvr_env_get(const tvr_str* name) {
  if (has_nul(name)) return nullptr;
  const char* v = getenv(name->data);
  return v == nullptr ? nullptr : new_text(v);
}

int32_t tvr_env_set(const tvr_str* name, const tvr_str* value) {
  if (has_nul(name) || has_nul(value)) return -1;
  return setenv(name->data, value->data, 1);
}

int32_t tvr_env_unset(const tvr_str* name) {
  if (has_nul(name)) return -1;
  return unsetenv(name->data);
}

tvr_arr* tvr_env_pairs(void) {
  tvr_arr* out = tvr_arr_new(TVR_ELEM_STR, 0);
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const char* entry = *e;
    const char* eq = std::strchr(entry, '=');
    if (eq == nullptr || eq == entry) continue;
    tvr_arr_push_ref(out, tvr_str_new(entry, static_cast<uint64_t>(eq - entry)));
    tvr_arr_push_ref(out, new_text(eq + 1));
  }
  return out;
}

double tvr_process_pid(void) { return static_cast<double>(getpid()); }
double tvr_process_getuid(void) { return static_cast<double>(getuid()); }
double tvr_process_getgid(void) { return static_cast<double>(getgid()); }

tvr_str* tvr_process_cwd(void) {
  // Grows past the usual 4096 bytes instead of failing on a deep directory.
  size_t cap = 4096;
  for (;;) {
    auto* buf = static_cast<char*>(tvr_mem_alloc(cap));
    if (buf == nullptr) tvr_oom();
    if (getcwd(buf, cap) != nullptr) {
      tvr_str* s = new_text(buf);
      tvr_mem_free(buf);
      return s;
    }
    const int err = errno;
    tvr_mem_free(buf);
    if (err != ERANGE || cap >= (1u << 24)) tvr_trap("tolvc: process.cwd() failed\n");
    cap *= 2;
  }
}

void tvr_process_chdir(const tvr_str* path) {
  // A NUL byte would cut the path short and change to another directory;
  // such a path is refused as every file-system function refuses it.
  if (!tvr_fs_check_path(path, "directory")) return;
  if (chdir(path->data) != 0) tvr_fs_throw(errno, "chdir", path);
}

int32_t tvr_process_umask_peek(void) {
  std::string text;
  if (!read_small_file("/proc/self/status", &text)) return -1;
  return umask_from_status("\n" + text);
}

double tvr_process_umask(double mask) {
  if (mask < 0) {
    // Setting and putting back would leave a window in which another thread
    // of the host creates files open to everyone; the kernel's report has none.
    const int32_t peeked = tvr_process_umask_peek();
    if (peeked >= 0) return peeked;
    const mode_t old = umask(0);
    umask(old);
    return static_cast<double>(old);
  }
  int64_t v = 0;
  if (!std::isnan(mask) && !tvr_process_to_int(mask, 0, 4294967295LL, &v)) {
    char received[TVR_NUM_RECEIVED_MAX];
    tvr_num_received(received, mask);
    char msg[160];
    const int n = snprintf(msg, sizeof msg,
                           std::isinf(mask) ? "The value of \"mask\" is out of range. It must be an "
                                              "integer. Received %s"
                                            : "The value of \"mask\" is out of range. It must be "
                                              ">= 0 && <= 4294967295. Received %s",
                           received);
    tvr_throw_error_msg_code(TVR_ERR_RANGE, msg, fmt_len(n, sizeof msg), "ERR_OUT_OF_RANGE");
    return 0;
  }
  return static_cast<double>(umask(static_cast<mode_t>(v)));
}

// ---- signals ----

int32_t tvr_signal_from_name(const tvr_str* name) {
  for (const SignalRow& row : kSignals) {
    if (std::strlen(row.name) == name->len && std::memcmp(row.name, name->data, name->len) == 0) {
      return row.number;
    }
  }
  return -1;
}

const char* tvr_signal_name(int32_t number) {
  for (const SignalRow& row : kSignals) {
    if (row.number == number) return row.name;
  }
  return nullptr;
}

bool tvr_process_kill(double pid, double signal) {
  int32_t p = 0;
  if (!pid_valid(pid, &p)) {
    throw_pid(pid);
    return false;
  }
  int64_t sig = 0;
  if (!tvr_process_to_int(signal, INT32_MIN, INT32_MAX, &sig)) {
    char num[32];
    const uint64_t len = tvr_f64_to_str(num, signal);
    throw_unknown_signal(num, len);
    return false;
  }
  return tvr_kill_send(p, static_cast<int32_t>(sig));
}

bool tvr_process_kill_named(const tvr_str* signal, double pid) {
  int32_t p = 0;
  if (!pid_valid(pid, &p)) {
    throw_pid(pid);
    return false;
  }
  const int32_t sig = tvr_signal_from_name(signal);
  if (sig < 0) {
    throw_unknown_signal(signal->data, signal->len);
    return false;
  }
  return tvr_kill_send(p, sig);
}

bool tvr_kill_send(int32_t pid, int32_t signal) {
  if (kill(pid, signal) == 0) return true;
  const int err = errno;
  const char* name = err == ESRCH ? "ESRCH" : err == EPERM ? "EPERM" : err == EINVAL ? "EINVAL"
                                                                                     : nullptr;
  char msg[32];
  if (name != nullptr) {
    snprintf(msg, sizeof msg, "kill %s", name);
  } else {
    snprintf(msg, sizeof msg, "kill E%d", err);
  }
  throw_text(TVR_ERR_ERROR, msg, name);
  return false;
}

// ---- exit ----

void tvr_process_exit(double code) {
  tvr_process_in_exit = 1;
  if (tvr_process_exit_hook != nullptr) tvr_process_exit_hook(code);
  fflush(stdout);
  const int err = restore_cooked(TCSADRAIN);
  if (err != 0) report_restore_failure(err);
  int64_t status = 0;
  if (!tvr_process_to_int(code, INT32_MIN, INT32_MAX, &status) && !std::isnan(code)) {
    status = code > 0 ? INT32_MAX : INT32_MIN;
  }
  _exit(static_cast<int>(status));
}

bool tvr_process_exiting(void) { return tvr_process_in_exit != 0; }

// ---- clocks and usage ----

double tvr_perf_now(void) { return monotonic_ms() - tvr_uptime_t0_ms; }
double tvr_process_uptime(void) { return (monotonic_ms() - tvr_uptime_t0_ms) / 1000.0; }

double tvr_cpu_user(void) { return cpu_of(RUSAGE_SELF, Cpu::User); }
double tvr_cpu_system(void) { return cpu_of(RUSAGE_SELF, Cpu::System); }
double tvr_thread_cpu_user(void) { return cpu_of(kThreadUsage, Cpu::User); }
double tvr_thread_cpu_system(void) { return cpu_of(kThreadUsage, Cpu::System); }
double tvr_cpu_user_diff(double prev) { return tvr_cpu_user() - prev; }
double tvr_cpu_system_diff(double prev) { return tvr_cpu_system() - prev; }
double tvr_thread_cpu_user_diff(double prev) { return tvr_thread_cpu_user() - prev; }
double tvr_thread_cpu_system_diff(double prev) { return tvr_thread_cpu_system() - prev; }

void tvr_cpu_prev_validate(double user, double system) {
  if (!prev_valid(user)) throw_prev("user", user);
  if (tvr_exc_pending()) return;
  if (!prev_valid(system)) throw_prev("system", system);
}

double tvr_process_rusage(double field) {
  int64_t f = 0;
  if (!tvr_process_to_int(field, 0, 15, &f)) return 0;
  rusage ru;
  if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
  switch (f) {
    case 0: return micros(ru.ru_utime);
    case 1: return micros(ru.ru_stime);
#ifdef __APPLE__
    case 2: return static_cast<double>(ru.ru_maxrss / 1024);  // bytes there
#else
    case 2: return static_cast<double>(ru.ru_maxrss);  // already KiB here
#endif
    case 3: return static_cast<double>(ru.ru_ixrss);
    case 4: return static_cast<double>(ru.ru_idrss);
    case 5: return static_cast<double>(ru.ru_isrss);
    case 6: return static_cast<double>(ru.ru_minflt);
    case 7: return static_cast<double>(ru.ru_majflt);
    case 8: return static_cast<double>(ru.ru_nswap);
    case 9: return static_cast<double>(ru.ru_inblock);
    case 10: return static_cast<double>(ru.ru_oublock);
    case 11: return static_cast<double>(ru.ru_msgsnd);
    case 12: return static_cast<double>(ru.ru_msgrcv);
    case 13: return static_cast<double>(ru.ru_nsignals);
    case 14: return static_cast<double>(ru.ru_nvcsw);
    default: return static_cast<double>(ru.ru_nivcsw);
  }
}

double tvr_constrained_memory_at(const char* root) { return cgroup_memory(root).limit; }

double tvr_available_memory_at(const char* root) {
  double avail = meminfo_available(root);
  const CgroupMemory m = cgroup_memory(root);
  if (m.limit > 0) {
    const double room = m.limit > m.usage ? m.limit - m.usage : 0;
    if (room < avail || avail == 0) avail = room;
  }
  return avail;
}

double tvr_constrained_memory(void) { return tvr_constrained_memory_at(""); }
double tvr_available_memory(void) { return tvr_available_memory_at(""); }

// ---- terminal ----

bool tvr_process_is_tty(double fd) {
  int64_t v = 0;
  if (!tvr_process_to_int(fd, INT32_MIN, INT32_MAX, &v)) return false;
  return isatty(static_cast<int>(v)) == 1;
}

double tvr_process_columns(double fd) {
  int64_t v = 0;
  if (!tvr_process_to_int(fd, INT32_MIN, INT32_MAX, &v)) return -1;
  const int d = static_cast<int>(v);
  winsize ws;
  if (isatty(d) != 1 || ioctl(d, TIOCGWINSZ, &ws) != 0) return -1;
  return static_cast<double>(ws.ws_col);
}

int32_t tvr_process_stdin_set_raw_mode(int32_t flag) {
  if (isatty(STDIN_FILENO) != 1) {
    throw_text(TVR_ERR_TYPE, "process.stdin.setRawMode is not a function", nullptr);
    return 0;
  }
  if (flag == 0) {
    if (tvr_stdin_cooked_saved == 0) return 1;
    const int rc = tcsetattr(STDIN_FILENO, TCSADRAIN, &tvr_stdin_cooked);
    if (rc == 0) g_stdin_raw = 0;
    return rc;
  }
  struct termios t;
  if (tcgetattr(STDIN_FILENO, &t) != 0) return -1;
  if (tvr_stdin_cooked_saved == 0) {
    tvr_stdin_cooked = t;
    tvr_stdin_cooked_saved = 1;
  }
  t.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
  t.c_oflag |= ONLCR;
  t.c_cflag |= CS8;
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  // Handlers first: a signal arriving just after the switch still finds them.
  install_restore_handlers();
  const int rc = tcsetattr(STDIN_FILENO, TCSADRAIN, &t);
  if (rc == 0) g_stdin_raw = 1;
  return rc;
}

void tvr_process_stdin_destroy(void) {
  const int err = restore_cooked(TCSADRAIN);
  if (err != 0) {
    char buf[TVR_ERRNO_NAME_MAX];
    const char* name = errno_code(err, buf);
    char msg[48];
    snprintf(msg, sizeof msg, "setRawMode %s", name);
    throw_text(TVR_ERR_ERROR, msg, name);
  }
  if (tvr_stdin_destroy_hook != nullptr) tvr_stdin_destroy_hook();
}

}  // extern "C"
