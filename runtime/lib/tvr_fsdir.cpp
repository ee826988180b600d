#include "tvr_fsdir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cmath>

#include "tvr_alloc.h"
#include "tvr_fs.h"

namespace {

// Truncation toward zero that stays defined for every double: NaN gives 0,
// values beyond the type saturate.
int64_t to_i64(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9223372036854775807.0) return INT64_MAX;
  if (x <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(x);
}

uint32_t to_mode(double x) {
  int64_t v = to_i64(x);
  if (v < INT32_MIN) v = INT32_MIN;
  if (v > INT32_MAX) v = INT32_MAX;
  return static_cast<uint32_t>(static_cast<int32_t>(v));
}

void* alloc_or_trap(size_t size) {
  void* p = tvr_mem_alloc(size);
  if (p == nullptr) tvr_oom();
  return p;
}

// The one-path error for a path given as bytes (a prefix of a longer path,
// a child built during a walk).
void throw_bytes(int32_t err, const char* op, const char* bytes, uint64_t len) {
  tvr_str* path = tvr_str_new(bytes, len);
  tvr_fs_throw(err, op, path);
  tvr_str_release(path);
}

bool is_dir_following(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

uint8_t type_of_mode(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFIFO: return TVR_DIRENT_FIFO;
    case S_IFCHR: return TVR_DIRENT_CHAR;
    case S_IFDIR: return TVR_DIRENT_DIR;
    case S_IFBLK: return TVR_DIRENT_BLOCK;
    case S_IFREG: return TVR_DIRENT_FILE;
    case S_IFLNK: return TVR_DIRENT_LINK;
    case S_IFSOCK: return TVR_DIRENT_SOCKET;
    default: return TVR_DIRENT_UNKNOWN;
  }
}

// The entry's own type when the listing gives one, else its status (not
// following a link) read through "<dir>/<name>".
uint8_t entry_type(const char* dir, const struct dirent* e) {
  switch (e->d_type) {
    case DT_FIFO: return TVR_DIRENT_FIFO;
    case DT_CHR: return TVR_DIRENT_CHAR;
    case DT_DIR: return TVR_DIRENT_DIR;
    case DT_BLK: return TVR_DIRENT_BLOCK;
    case DT_REG: return TVR_DIRENT_FILE;
    case DT_LNK: return TVR_DIRENT_LINK;
    case DT_SOCK: return TVR_DIRENT_SOCKET;
    default: break;
  }
  char full[4096];
  int n = snprintf(full, sizeof full, "%s/%s", dir, e->d_name);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof full) return TVR_DIRENT_UNKNOWN;
  struct stat st;
  if (lstat(full, &st) != 0) return TVR_DIRENT_UNKNOWN;
  return type_of_mode(st.st_mode);
}

bool is_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// readdir that tells its end from its failure: null with *err 0 at the end.
struct dirent* next_entry(DIR* d, int* err) {
  errno = 0;
  struct dirent* e = readdir(d);
  *err = e == nullptr ? errno : 0;
  return e;
}

void record(tvr_rm_failure* fail, int32_t err, const char* op, const char* path, uint64_t len) {
  if (fail->err != 0) return;
  fail->err = err;
  fail->op = op;
  fail->path = tvr_str_new(path, len);
}

// A failure of a step of the walk, unless it says the entry is gone: a
// remover working on the same tree got there first, and what is gone is
// removed.
void record_unless_gone(tvr_rm_failure* fail, int32_t err, const char* op, const char* path,
                        uint64_t len) {
  if (err != ENOENT) record(fail, err, op, path, len);
}

void reset_failure(tvr_rm_failure* fail) {
  tvr_str_release(fail->path);
  fail->err = 0;
  fail->op = nullptr;
  fail->path = nullptr;
}

void raise_failure(tvr_rm_failure* fail) {
  tvr_fs_throw(fail->err, fail->op, fail->path);
  reset_failure(fail);
}

// Removes everything inside the open folder `dir` (taken over and closed),
// whose path is path[0..len) and is used only to name failures. Every step
// is relative to a folder held open and never follows a symbolic link, so a
// folder swapped for a link while the walk runs cannot lead it outside the
// tree.
void empty_dir(int dir, const char* path, uint64_t len, tvr_rm_failure* fail) {
  DIR* listing = fdopendir(dir);
  if (listing == nullptr) {
    record(fail, errno, "scandir", path, len);
    close(dir);
    return;
  }
  for (;;) {
    int err;
    struct dirent* e = next_entry(listing, &err);
    if (e == nullptr) {
      if (err != 0) record(fail, err, "scandir", path, len);
      break;
    }
    if (is_dot(e->d_name)) continue;
    uint64_t name_len = strlen(e->d_name);
    uint64_t child_len = len + 1 + name_len;
    char* child = static_cast<char*>(alloc_or_trap(child_len + 1));
    memcpy(child, path, len);
    child[len] = '/';
    memcpy(child + len + 1, e->d_name, name_len + 1);

    struct stat st;
    if (fstatat(dirfd(listing), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      record_unless_gone(fail, errno, "lstat", child, child_len);
    } else if (!S_ISDIR(st.st_mode)) {
      if (unlinkat(dirfd(listing), e->d_name, 0) != 0) {
        record_unless_gone(fail, errno, "unlink", child, child_len);
      }
    } else {
      int sub = openat(dirfd(listing), e->d_name,
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0 && (errno == ELOOP || errno == ENOTDIR)) {
        // No longer a folder since its status was read: remove what is
        // there now, a link itself and never its target.
        if (unlinkat(dirfd(listing), e->d_name, 0) != 0) {
          record_unless_gone(fail, errno, "unlink", child, child_len);
        }
      } else if (sub < 0) {
        record_unless_gone(fail, errno, "scandir", child, child_len);
      } else {
        empty_dir(sub, child, child_len, fail);
        if (fail->err == 0 && unlinkat(dirfd(listing), e->d_name, AT_REMOVEDIR) != 0) {
          record_unless_gone(fail, errno, "rmdir", child, child_len);
        }
      }
    }
    tvr_mem_free(child);
    if (fail->err != 0) break;
  }
  closedir(listing);
}

// Removes the tree at path[0..len) (path[len] is its closing NUL), whose
// status st was read without following a final link. Once that status is
// read, whatever turns out to be gone counts as removed.
void remove_tree(const char* path, uint64_t len, const struct stat& st, tvr_rm_failure* fail) {
  if (!S_ISDIR(st.st_mode)) {
    if (unlink(path) != 0) record_unless_gone(fail, errno, "unlink", path, len);
    return;
  }
  // The last name, past any closing "/"s; a path of "/"s alone keeps one.
  uint64_t end = len;
  while (end > 1 && path[end - 1] == '/') end--;
  uint64_t start = end;
  while (start > 0 && path[start - 1] != '/') start--;
  if (end - start == 1 && path[start] == '.') {
    // The platform refuses to remove a folder by the name "." only once
    // everything in it would be gone; refuse it before touching anything.
    record(fail, EINVAL, "rmdir", path, len);
    return;
  }
  // A closing "/" makes the platform follow a final link, whatever
  // O_NOFOLLOW says; the folder is opened by its name without them, so a
  // link is seen as the link it is.
  char* named = nullptr;
  if (end < len) {
    named = static_cast<char*>(alloc_or_trap(end + 1));
    memcpy(named, path, end);
    named[end] = '\0';
  }
  int dir = open(named != nullptr ? named : path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int err = dir < 0 ? errno : 0;
  tvr_mem_free(named);
  if (dir >= 0) {
    empty_dir(dir, path, len, fail);
    // A folder named through ".." is no longer reachable by its path once
    // emptied (the way in went with the rest), and that is success.
    if (fail->err == 0 && rmdir(path) != 0) record_unless_gone(fail, errno, "rmdir", path, len);
  } else if ((err == ELOOP || err == ENOTDIR) && end < len) {
    // A link named as a folder ("link/"): the link is no folder to remove,
    // and its target is left alone.
    record(fail, ENOTDIR, "rmdir", path, len);
  } else if (err == ELOOP || err == ENOTDIR) {
    // Swapped for a link or a file since its status was read: that goes.
    if (unlink(path) != 0) record_unless_gone(fail, errno, "unlink", path, len);
  } else {
    record_unless_gone(fail, err, "scandir", path, len);
  }
}

// Sleeps ms milliseconds; an interrupted sleep is not resumed.
void sleep_ms(double ms) {
  struct timespec ts;
  if (ms < 1e15) {
    double secs = std::floor(ms / 1000.0);
    double nsec = (ms - secs * 1000.0) * 1e6;
    ts.tv_sec = static_cast<time_t>(secs);
    ts.tv_nsec = nsec < 0 ? 0 : nsec > 999999999.0 ? 999999999 : static_cast<long>(nsec);
  } else {
    // Far beyond any useful wait; keeps the seconds inside time_t.
    ts.tv_sec = static_cast<time_t>(1e12);
    ts.tv_nsec = 0;
  }
  nanosleep(&ts, nullptr);
}

bool retryable(int32_t err) {
  return err == EBUSY || err == EMFILE || err == ENFILE || err == ENOTEMPTY || err == EPERM;
}

double ms_of(const struct timespec& t) {
  // One rounding for seconds * 1000 + nanoseconds / 1e6.
  return std::fma(static_cast<double>(t.tv_sec), 1000.0, static_cast<double>(t.tv_nsec) / 1e6);
}

tvr_stats* stats_of(const struct stat& st) {
  tvr_stats* s = static_cast<tvr_stats*>(alloc_or_trap(sizeof(tvr_stats)));
  s->rc = 1;
  s->is_file = S_ISREG(st.st_mode) ? 1 : 0;
  s->is_dir = S_ISDIR(st.st_mode) ? 1 : 0;
  s->is_symlink = S_ISLNK(st.st_mode) ? 1 : 0;
  s->size = static_cast<double>(st.st_size);
  s->blocks = static_cast<double>(st.st_blocks);
  s->nlink = static_cast<double>(st.st_nlink);
  s->atime_ms = ms_of(st.st_atim);
  s->mtime_ms = ms_of(st.st_mtim);
  return s;
}

// Makes the folder bytes[0..len), and first its missing parents; true when
// it stands afterwards, else the error of the level that failed is raised.
// The recursion is as deep as the number of missing levels.
bool make_level(char* bytes, uint64_t len, uint32_t mode) {
  char kept = bytes[len];
  bytes[len] = '\0';
  int err = mkdir(bytes, static_cast<mode_t>(mode)) == 0 ? 0 : errno;
  if (err == EEXIST && is_dir_following(bytes)) err = 0;
  if (err == ENOENT) {
    // Past trailing "/"s, back to the "/" before the last name, then past
    // the run of "/"s in front of it; the parent of "/a" is "/" itself.
    uint64_t end = len;
    while (end > 0 && bytes[end - 1] == '/') end--;
    uint64_t slash = end;
    while (slash > 0 && bytes[slash - 1] != '/') slash--;
    uint64_t parent = 0;
    if (end > 0 && slash > 0) {
      parent = slash - 1;
      while (parent > 0 && bytes[parent - 1] == '/') parent--;
      if (parent == 0) parent = 1;
    }
    if (parent > 0 && parent < len) {
      if (!make_level(bytes, parent, mode)) {
        bytes[len] = kept;
        return false;
      }
      err = mkdir(bytes, static_cast<mode_t>(mode)) == 0 ? 0 : errno;
      if (err == EEXIST && is_dir_following(bytes)) err = 0;
    }
  }
  if (err != 0) throw_bytes(err, "mkdir", bytes, len);
  bytes[len] = kept;
  return err == 0;
}

tvr_stats* stats_at(const tvr_str* path, bool follow) {
  if (!tvr_fs_check_path(path, "path")) return nullptr;
  struct stat st;
  if ((follow ? stat(path->data, &st) : lstat(path->data, &st)) != 0) {
    tvr_fs_throw(errno, follow ? "stat" : "lstat", path);
    return nullptr;
  }
  return stats_of(st);
}

void mkdir_all(const tvr_str* path, uint32_t mode) {
  if (!tvr_fs_check_path(path, "path")) return;
  char* bytes = static_cast<char*>(alloc_or_trap(path->len + 1));
  memcpy(bytes, path->data, path->len + 1);
  tvr_mkdir_rec(bytes, path->len, mode);
  tvr_mem_free(bytes);
}

}  // namespace

extern "C" {

void tvr_fs_mkdir(const tvr_str* path) {
  if (!tvr_fs_check_path(path, "path")) return;
  if (mkdir(path->data, 0777) != 0) tvr_fs_throw(errno, "mkdir", path);
}

void tvr_fs_mkdir_mode(const tvr_str* path, double mode) {
  if (!tvr_fs_check_path(path, "path")) return;
  if (mkdir(path->data, static_cast<mode_t>(to_mode(mode))) != 0) {
    tvr_fs_throw(errno, "mkdir", path);
  }
}

void tvr_fs_mkdir_recursive(const tvr_str* path) { mkdir_all(path, 0777); }

void tvr_fs_mkdir_recursive_mode(const tvr_str* path, double mode) {
  mkdir_all(path, to_mode(mode));
}

void tvr_mkdir_rec(char* bytes, uint64_t len, uint32_t mode) { make_level(bytes, len, mode); }

tvr_str* tvr_fs_mkdtemp(const tvr_str* prefix) {
  if (!tvr_fs_check_path(prefix, "prefix")) return nullptr;
  uint64_t len = prefix->len + 6;
  char* tmpl = static_cast<char*>(alloc_or_trap(len + 1));
  memcpy(tmpl, prefix->data, prefix->len);
  memcpy(tmpl + prefix->len, "XXXXXX", 7);
  tvr_str* out = nullptr;
  if (mkdtemp(tmpl) == nullptr) {
    // The platform may leave its last try in the buffer; the error names
    // the template as the caller asked for it.
    int err = errno;
    memcpy(tmpl + prefix->len, "XXXXXX", 6);
    throw_bytes(err, "mkdtemp", tmpl, len);
  } else {
    out = tvr_str_new(tmpl, len);
  }
  tvr_mem_free(tmpl);
  return out;
}

void tvr_fs_rmdir(const tvr_str* path) {
  if (!tvr_fs_check_path(path, "path")) return;
  if (rmdir(path->data) != 0) tvr_fs_throw(errno, "rmdir", path);
}

void tvr_fs_rm(const tvr_str* path) {
  if (!tvr_fs_check_path(path, "path")) return;
  struct stat st;
  if (lstat(path->data, &st) != 0) {
    tvr_fs_throw(errno, "lstat", path);
  } else if (S_ISDIR(st.st_mode)) {
    tvr_fs_throw(EISDIR, "rm", path);
  } else if (unlink(path->data) != 0) {
    tvr_fs_throw(errno, "unlink", path);
  }
}

void tvr_rm_tree_e(const char* path, uint64_t len, tvr_rm_failure* fail) {
  struct stat st;
  if (lstat(path, &st) != 0) {
    record(fail, errno, "lstat", path, len);
    return;
  }
  remove_tree(path, len, st, fail);
}

void tvr_fs_rm_attempt(const tvr_str* path, int32_t recursive, int32_t force,
                       tvr_rm_failure* fail) {
  if (!tvr_fs_check_path(path, "path")) return;
  struct stat st;
  if (lstat(path->data, &st) != 0) {
    if (!(force && errno == ENOENT)) record(fail, errno, "lstat", path->data, path->len);
  } else if (S_ISDIR(st.st_mode)) {
    if (recursive) {
      remove_tree(path->data, path->len, st, fail);
    } else {
      record(fail, EISDIR, "rm", path->data, path->len);
    }
  } else if (unlink(path->data) != 0) {
    record(fail, errno, "unlink", path->data, path->len);
  }
}

void tvr_fs_rm_opts(const tvr_str* path, int32_t recursive, int32_t force) {
  if (!tvr_fs_check_path(path, "path")) return;
  tvr_rm_failure fail = {0, nullptr, nullptr};
  tvr_fs_rm_attempt(path, recursive, force, &fail);
  if (fail.err != 0) raise_failure(&fail);
}

void tvr_fs_rm_opts_retry(const tvr_str* path, int32_t recursive, int32_t force,
                          double max_retries, double retry_delay_ms) {
  if (!tvr_fs_check_path(path, "path")) return;
  int64_t retries = max_retries > 0 ? to_i64(max_retries) : 0;
  double delay = retry_delay_ms > 0 ? retry_delay_ms : 0;
  tvr_rm_failure fail = {0, nullptr, nullptr};
  for (int64_t k = 1;; k++) {
    reset_failure(&fail);
    tvr_fs_rm_attempt(path, recursive, force, &fail);
    if (fail.err == 0) return;
    if (!retryable(fail.err) || retries <= 0) break;
    double wait = delay * static_cast<double>(k);
    if (wait > 0) sleep_ms(wait);
    retries--;
  }
  raise_failure(&fail);
}

tvr_arr* tvr_fs_readdir(const tvr_str* path) {
  if (!tvr_fs_check_path(path, "path")) return nullptr;
  DIR* d = opendir(path->data);
  if (d == nullptr) {
    tvr_fs_throw(errno, "scandir", path);
    return nullptr;
  }
  tvr_arr* out = tvr_arr_new(TVR_ELEM_STR, 8);
  int err;
  for (struct dirent* e; (e = next_entry(d, &err)) != nullptr;) {
    if (is_dot(e->d_name)) continue;
    tvr_arr_push_ref(out, tvr_str_new(e->d_name, strlen(e->d_name)));
  }
  closedir(d);
  // A listing cut short by the platform is a failure, not a shorter list.
  if (err != 0) {
    tvr_arr_release(out);
    tvr_fs_throw(err, "scandir", path);
    return nullptr;
  }
  return out;
}

tvr_scandir* tvr_fs_scandir(const tvr_str* path) {
  if (!tvr_fs_check_path(path, "path")) return nullptr;
  DIR* d = opendir(path->data);
  if (d == nullptr) {
    tvr_fs_throw(errno, "scandir", path);
    return nullptr;
  }
  tvr_scandir* r = static_cast<tvr_scandir*>(alloc_or_trap(sizeof(tvr_scandir)));
  r->count = 0;
  r->capacity = 8;
  r->names = static_cast<tvr_str**>(alloc_or_trap(8 * sizeof(tvr_str*)));
  r->types = static_cast<uint8_t*>(alloc_or_trap(8));
  int err;
  for (struct dirent* e; (e = next_entry(d, &err)) != nullptr;) {
    if (is_dot(e->d_name)) continue;
    uint8_t type = entry_type(path->data, e);
    if (r->count == r->capacity) {
      uint64_t next = r->capacity * 2;
      tvr_str** names =
          static_cast<tvr_str**>(tvr_mem_realloc(r->names, next * sizeof(tvr_str*)));
      if (names == nullptr) tvr_oom();
      r->names = names;
      uint8_t* types = static_cast<uint8_t*>(tvr_mem_realloc(r->types, next));
      if (types == nullptr) tvr_oom();
      r->types = types;
      r->capacity = next;
    }
    r->names[r->count] = tvr_str_new(e->d_name, strlen(e->d_name));
    r->types[r->count] = type;
    r->count++;
  }
  closedir(d);
  if (err != 0) {
    tvr_fs_scandir_free(r);
    tvr_fs_throw(err, "scandir", path);
    return nullptr;
  }
  return r;
}

uint64_t tvr_fs_scandir_count(const tvr_scandir* r) { return r->count; }

tvr_str* tvr_fs_scandir_name(const tvr_scandir* r, uint64_t index) {
  return tvr_str_retain(r->names[index]);
}

double tvr_fs_scandir_type(const tvr_scandir* r, uint64_t index) { return r->types[index]; }

void tvr_fs_scandir_free(tvr_scandir* r) {
  if (r == nullptr) return;
  for (uint64_t i = 0; i < r->count; i++) tvr_str_release(r->names[i]);
  tvr_mem_free(r->names);
  tvr_mem_free(r->types);
  tvr_mem_free(r);
}

tvr_stats* tvr_fs_stat(const tvr_str* path) { return stats_at(path, true); }

tvr_stats* tvr_fs_lstat(const tvr_str* path) { return stats_at(path, false); }

tvr_stats* tvr_stats_retain(tvr_stats* s) {
  if (s != nullptr && s->rc != TVR_IMMORTAL) s->rc++;
  return s;
}

void* tvr_stats_retain_v(void* s) { return tvr_stats_retain(static_cast<tvr_stats*>(s)); }

void tvr_stats_release(tvr_stats* s) {
  if (s == nullptr || s->rc == TVR_IMMORTAL) return;
  if (--s->rc == 0) tvr_mem_free(s);
}

void* tvr_stats_release_v(void* s) {
  tvr_stats_release(static_cast<tvr_stats*>(s));
  return s;
}

bool tvr_stats_is_file(const tvr_stats* s) { return s->is_file != 0; }
bool tvr_stats_is_dir(const tvr_stats* s) { return s->is_dir != 0; }
bool tvr_stats_is_symlink(const tvr_stats* s) { return s->is_symlink != 0; }
double tvr_stats_size(const tvr_stats* s) { return s->size; }
double tvr_stats_blocks(const tvr_stats* s) { return s->blocks; }
double tvr_stats_nlink(const tvr_stats* s) { return s->nlink; }
double tvr_stats_atime_ms(const tvr_stats* s) { return s->atime_ms; }
double tvr_stats_mtime_ms(const tvr_stats* s) { return s->mtime_ms; }

}  // extern "C"
