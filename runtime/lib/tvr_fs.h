// The fs module's file-system error and file input/output: whole-file reads
// and writes, descriptor operations, copy, rename, access tests, permission
// and owner changes, unlink and path resolution. Every operation is
// synchronous; failures go into the pending-exception cell as an Error whose
// code is the platform error's name ("ENOENT" and so on), and the value
// returned with an error means nothing.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tvr_bytes.h"
#include "tvr_str.h"

#ifdef __cplusplus
extern "C" {
#endif

// Room for a generated error name ("E" and a decimal number).
enum { TVR_ERRNO_NAME_MAX = 16 };

// Name of a platform error number ("ENOENT"); numbers without a name of their
// own are written "E<n>" into buf (TVR_ERRNO_NAME_MAX bytes), which is returned.
const char* tvr_errno_name(int32_t err, char* buf);
// Short lowercase description, or the platform's strerror text (which the
// next strerror call may overwrite).
const char* tvr_errno_text(int32_t err);

// 1 when the path can go to the platform; a path holding a NUL byte (which
// the platform would silently cut there) raises node's TypeError
// ERR_INVALID_ARG_VALUE naming the argument `arg` and gives 0. Every entry
// point of the fs module checks its paths with this before anything else.
int32_t tvr_fs_check_path(const tvr_str* path, const char* arg);

// "<NAME>: <text>, <op> '<path>'" with the name as code.
void tvr_fs_throw(int32_t err, const char* op, const tvr_str* path);
// "<NAME>: <text>, <op> '<src>' -> '<dst>'".
void tvr_fs_throw2(int32_t err, const char* op, const tvr_str* src, const tvr_str* dst);

// Whole files. Contents are bytes, returned and taken unchanged.
tvr_str* tvr_fs_read_file(const tvr_str* path);
void tvr_fs_write_common(const tvr_str* path, const tvr_str* data, const char* stream_mode);
void tvr_fs_write_file(const tvr_str* path, const tvr_str* data);
void tvr_fs_append_file(const tvr_str* path, const tvr_str* data);
// Creates with the permission bits `mode` (less the umask) or truncates.
void tvr_fs_write_file_mode(const tvr_str* path, const tvr_str* data, double mode);

// 1 when the path exists (following links), else 0 (also for a path holding
// a NUL byte); never raises.
int32_t tvr_fs_exists(const tvr_str* path);
void tvr_fs_access(const tvr_str* path, double mode);
tvr_str* tvr_fs_realpath(const tvr_str* path);
void tvr_fs_unlink(const tvr_str* path);
void tvr_fs_chmod(const tvr_str* path, double mode);
// -1 for either id leaves it unchanged.
void tvr_fs_chown(const tvr_str* path, double uid, double gid);

void tvr_fs_rename(const tvr_str* src, const tvr_str* dst);
// 0 on success, else the platform error number (EINVAL for a path holding a
// NUL byte); never raises.
int32_t tvr_fs_rename_raw(const tvr_str* src, const tvr_str* dst);
void tvr_fs_rename_error(int32_t err, const tvr_str* src, const tvr_str* dst);
// Copying a file onto itself (the same device and inode, also through a
// link) leaves it as it is and succeeds.
void tvr_fs_copyfile(const tvr_str* src, const tvr_str* dst);

// Descriptors. `flags` is one of "r", "r+", "w", "wx", "a+" and so on.
double tvr_fs_open(const tvr_str* path, const tvr_str* flags);
int32_t tvr_fs_close(double fd);
// Position -1 reads at (and advances) the descriptor's offset; any other
// position reads there without moving it.
double tvr_fs_read_sync(tvr_bytes* buf, double fd, double offset, double length,
                        double position);
double tvr_fs_write_sync(const tvr_bytes* buf, double fd, double offset, double length,
                         double position);
double tvr_fs_write_str_sync(const tvr_str* data, double fd, double position);
// One write (a short count is returned as it is) that turns a broken pipe or
// an oversized file into an EPIPE/EFBIG error instead of a fatal signal.
double tvr_fs_write_bytes(const uint8_t* bytes, uint64_t len, double fd, double position);

// Everything up to end of file; null after an error.
tvr_str* tvr_fs_read_fd(double fd);
tvr_bytes* tvr_fs_read_fd_bytes(double fd);
// A tvr_mem_alloc'd block (free with tvr_mem_free) and its length, or null.
uint8_t* tvr_read_fd_all(uint64_t* out_len, double fd);

#ifdef __cplusplus
}  // extern "C"
#endif
