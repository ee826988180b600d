// The process module: fixed facts about the running program (arguments,
// platform, architecture, versions, executable path), the environment,
// identifiers, signals, the working directory, orderly exit, clocks, CPU and
// memory figures, the file-creation mask and the terminal state of standard
// input.
//
// Strings and arrays returned are new references owned by the caller. Script
// errors go into the pending-exception cell and the value returned with them
// means nothing (false or 0). Numbers that the platform wants as integers pass
// one guarded conversion, so NaN, the infinities and values outside the
// integer's range give the operation's own error or neutral value, never an
// arbitrary integer.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <termios.h>

#include "tvr_arr.h"
#include "tvr_str.h"
#include "tvr_trap.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*tvr_process_exit_hook_fn)(double code);
typedef void (*tvr_stdin_destroy_hook_fn)(void);

// Set by an embedding host, only read here.
extern tvr_process_exit_hook_fn tvr_process_exit_hook;
extern tvr_stdin_destroy_hook_fn tvr_stdin_destroy_hook;
// 1 once tvr_process_exit has begun.
extern uint8_t tvr_process_in_exit;

// Cached facts, built on first use; the session clean-up of the library reset
// releases them and sets them back to null.
extern tvr_arr* tvr_argv_arr;
extern tvr_str* tvr_platform_str;
extern tvr_str* tvr_arch_str;
extern tvr_str* tvr_exec_path_str;
extern tvr_str* tvr_versions_node_str;
extern tvr_str* tvr_versions_openssl_str;

// Monotonic clock in milliseconds, read when the library is loaded.
extern double tvr_uptime_t0_ms;
void tvr_uptime_anchor_init(void);

// Standard input's settings from before raw mode was first switched on.
extern uint8_t tvr_stdin_cooked_saved;
extern struct termios tvr_stdin_cooked;

// The module's session clean-up: releases the six cached values.
void tvr_process_session_cleanup(void);

// The one guarded truncation toward zero behind every number this module
// hands the platform as an integer: 1 and the integer when trunc(x) lies in
// [lo, hi], else 0 (NaN and the infinities included) with *out untouched.
int32_t tvr_process_to_int(double x, int64_t lo, int64_t hi, int64_t* out);

// Facts.
uint64_t tvr_lib_arg_count(void);  // 0: the library form has no arguments
// No index is valid: halts the process at once.
TVR_NORETURN void tvr_lib_arg(uint64_t index);
tvr_arr* tvr_process_argv(void);  // the one string "tolvc"
tvr_str* tvr_process_platform(void);
tvr_str* tvr_process_arch(void);
tvr_str* tvr_process_versions_node(void);
tvr_str* tvr_process_versions_openssl(void);
// Canonical absolute path of the executable; empty when the platform cannot
// say, unresolved when resolution fails.
tvr_str* tvr_process_exec_path(void);

// Environment. A name or value holding a NUL byte would name another
// variable than the one asked for, so it is treated as unset or refused.
tvr_str* tvr_env_get(const tvr_str* name);  // null when not set
// 0, or -1 when refused (empty name, "=" or NUL in it, NUL in the value).
int32_t tvr_env_set(const tvr_str* name, const tvr_str* value);
int32_t tvr_env_unset(const tvr_str* name);  // 0, or -1 when refused
// name, value, name, value ... in the order of the process environment;
// entries without "=" or with an empty name are skipped.
tvr_arr* tvr_env_pairs(void);

double tvr_process_pid(void);
double tvr_process_getuid(void);
double tvr_process_getgid(void);
tvr_str* tvr_process_cwd(void);  // traps when the platform cannot say
// Raises the file-system error "chdir" with the path when refused; a path
// holding a NUL byte raises the file-system functions' TypeError (argument
// 'directory') and changes nothing.
void tvr_process_chdir(const tvr_str* path);
// Negative: reads the mask without changing it. Otherwise sets it (NaN: 0)
// and returns the previous one. Above 4294967295 (or +Infinity) raises a
// RangeError "ERR_OUT_OF_RANGE" and changes nothing.
double tvr_process_umask(double mask);
// The mask as the kernel reports it, or -1 when the platform has no such
// report (then only setting and putting back can read it).
int32_t tvr_process_umask_peek(void);

// Signals, by the platform's numbering.
int32_t tvr_signal_from_name(const tvr_str* name);  // -1 when unknown
const char* tvr_signal_name(int32_t number);         // static text, or null
bool tvr_process_kill(double pid, double signal);
bool tvr_process_kill_named(const tvr_str* signal, double pid);
bool tvr_kill_send(int32_t pid, int32_t signal);

// Exit: flag, hook, standard output flushed, standard input's terminal
// settings restored, then the process ends without exit handlers.
TVR_NORETURN void tvr_process_exit(double code);
bool tvr_process_exiting(void);

// Clocks (seconds / milliseconds since load) and CPU time in microseconds.
double tvr_process_uptime(void);
double tvr_perf_now(void);
double tvr_cpu_user(void);
double tvr_cpu_system(void);
double tvr_thread_cpu_user(void);
double tvr_thread_cpu_system(void);
double tvr_cpu_user_diff(double prev);
double tvr_cpu_system_diff(double prev);
double tvr_thread_cpu_user_diff(double prev);
double tvr_thread_cpu_system_diff(double prev);
// RangeError "ERR_INVALID_ARG_VALUE" for the first field that is not a
// finite number of at least 0.
void tvr_cpu_prev_validate(double user, double system);

// Resource usage field 0..15 (anything else: 0); field 2 in KiB.
double tvr_process_rusage(double field);
// Bytes: the memory limit of the process's control group (0 when none), and
// the memory the kernel reports available, held under that limit.
double tvr_constrained_memory(void);
double tvr_available_memory(void);
// The same figures read below another root directory ("" for the real one):
// /proc/self/cgroup, /proc/meminfo and /sys/fs/cgroup under it.
double tvr_constrained_memory_at(const char* root);
double tvr_available_memory_at(const char* root);

// Terminal.
bool tvr_process_is_tty(double fd);
double tvr_process_columns(double fd);  // -1 when no terminal or unknown
// 0 on success, 1 when switching off with nothing saved, -1 when the
// platform refuses; TypeError when descriptor 0 is no terminal.
int32_t tvr_process_stdin_set_raw_mode(int32_t flag);
// Puts back the saved settings when raw mode is on (an Error "setRawMode
// <code>" when that fails), then calls tvr_stdin_destroy_hook when set.
void tvr_process_stdin_destroy(void);

#ifdef __cplusplus
}  // extern "C"
#endif
