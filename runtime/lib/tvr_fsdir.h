// The fs module's directories, removal and metadata: making folders (singly,
// with every missing parent, or under a unique temporary name), removing
// files, empty folders and whole trees (optionally retrying while the
// platform reports the tree busy), listing folders with or without entry
// types, and reading file metadata into a small reference-counted Stats
// record. Failures raise the file-system error of tvr_fs.h ("<NAME>: <text>,
// <op> '<path>'", the name as code) into the pending-exception cell.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tvr_arr.h"
#include "tvr_str.h"

#ifdef __cplusplus
extern "C" {
#endif

// File metadata. Made with count 1; -1 marks an immortal record.
typedef struct tvr_stats {
  int64_t rc;
  uint8_t is_file;
  uint8_t is_dir;
  uint8_t is_symlink;  // only lstat can see one
  double size;         // bytes
  double blocks;       // the platform's block count
  double nlink;
  double atime_ms;     // seconds * 1000 + nanoseconds / 1e6
  double mtime_ms;
} tvr_stats;

// Entry types of a listing.
enum {
  TVR_DIRENT_UNKNOWN = 0,
  TVR_DIRENT_FILE = 1,
  TVR_DIRENT_DIR = 2,
  TVR_DIRENT_LINK = 3,
  TVR_DIRENT_FIFO = 4,
  TVR_DIRENT_SOCKET = 5,
  TVR_DIRENT_CHAR = 6,
  TVR_DIRENT_BLOCK = 7,
};

// A listing with types, owned by the caller until tvr_fs_scandir_free.
typedef struct tvr_scandir {
  uint64_t count;
  uint64_t capacity;
  tvr_str** names;  // each held once by the result
  uint8_t* types;   // TVR_DIRENT_*
} tvr_scandir;

// The first failure of a removal attempt; err 0 while there is none. The
// path is a new string owned by the record.
typedef struct tvr_rm_failure {
  int32_t err;
  const char* op;
  tvr_str* path;
} tvr_rm_failure;

// Folders. The plain forms use 0o777 less the file-creation mask; the
// recursive forms count an existing folder (links followed) as success and
// raise with the path of the level that failed.
void tvr_fs_mkdir(const tvr_str* path);
void tvr_fs_mkdir_mode(const tvr_str* path, double mode);
void tvr_fs_mkdir_recursive(const tvr_str* path);
void tvr_fs_mkdir_recursive_mode(const tvr_str* path, double mode);
// The level step on the first len bytes of a writable copy (bytes[len] may
// be anything; it is restored before returning).
void tvr_mkdir_rec(char* bytes, uint64_t len, uint32_t mode);
// Makes prefix + six unique characters and returns that path.
tvr_str* tvr_fs_mkdtemp(const tvr_str* prefix);

// Removal. tvr_fs_rm refuses folders (EISDIR, "rm"); the option forms remove
// whole trees when recursive is set, and with force set a missing path is no
// error. A tree is walked relative to folders held open, so a folder swapped
// for a symbolic link while it is being removed is never followed. A final
// link is never followed, however the path is spelled: "link/" raises
// ENOTDIR ("rmdir") and leaves the target alone. A folder named "." ("dir/.",
// "./") is refused with EINVAL ("rmdir") before anything is removed; one
// named through ".." is emptied and stays. An entry found gone during the
// walk (another remover was first) counts as removed.
void tvr_fs_rmdir(const tvr_str* path);
void tvr_fs_rm(const tvr_str* path);
void tvr_fs_rm_opts(const tvr_str* path, int32_t recursive, int32_t force);
// Retries while the failure is EBUSY, EMFILE, ENFILE, ENOTEMPTY or EPERM,
// sleeping delay, 2 * delay, 3 * delay, ... milliseconds in between.
void tvr_fs_rm_opts_retry(const tvr_str* path, int32_t recursive, int32_t force,
                          double max_retries, double retry_delay_ms);
// One attempt; records the first failure in *fail and raises nothing.
void tvr_fs_rm_attempt(const tvr_str* path, int32_t recursive, int32_t force,
                       tvr_rm_failure* fail);
// Removes the tree at path[0..len) (path[len] is its closing NUL), depth
// first, recording the first failure.
void tvr_rm_tree_e(const char* path, uint64_t len, tvr_rm_failure* fail);

// Listings in the platform's order, without "." and "..".
tvr_arr* tvr_fs_readdir(const tvr_str* path);  // element kind string
tvr_scandir* tvr_fs_scandir(const tvr_str* path);
uint64_t tvr_fs_scandir_count(const tvr_scandir* r);
// Indexes are not checked; keep them below the count.
tvr_str* tvr_fs_scandir_name(const tvr_scandir* r, uint64_t index);  // new reference
double tvr_fs_scandir_type(const tvr_scandir* r, uint64_t index);
void tvr_fs_scandir_free(tvr_scandir* r);

// Metadata: stat follows a final symbolic link, lstat describes the link.
tvr_stats* tvr_fs_stat(const tvr_str* path);
tvr_stats* tvr_fs_lstat(const tvr_str* path);
tvr_stats* tvr_stats_retain(tvr_stats* s);
void* tvr_stats_retain_v(void* s);
void tvr_stats_release(tvr_stats* s);  // null and immortal records are left alone
void* tvr_stats_release_v(void* s);

bool tvr_stats_is_file(const tvr_stats* s);
bool tvr_stats_is_dir(const tvr_stats* s);
bool tvr_stats_is_symlink(const tvr_stats* s);
double tvr_stats_size(const tvr_stats* s);
double tvr_stats_blocks(const tvr_stats* s);
double tvr_stats_nlink(const tvr_stats* s);
double tvr_stats_atime_ms(const tvr_stats* s);
double tvr_stats_mtime_ms(const tvr_stats* s);

#ifdef __cplusplus
}  // extern "C"

static_assert(offsetof(tvr_stats, rc) == 0, "tvr_stats layout");
static_assert(offsetof(tvr_stats, is_file) == 8, "tvr_stats layout");
static_assert(offsetof(tvr_stats, is_dir) == 9, "tvr_stats layout");
static_assert(offsetof(tvr_stats, is_symlink) == 10, "tvr_stats layout");
static_assert(offsetof(tvr_stats, size) == 16, "tvr_stats layout");
static_assert(offsetof(tvr_stats, mtime_ms) == 48, "tvr_stats layout");
static_assert(offsetof(tvr_scandir, names) == 16, "tvr_scandir layout");
static_assert(offsetof(tvr_scandir, types) == 24, "tvr_scandir layout");
#endif
