// Test helpers shared by the file-system tests: owned strings, the pending
// error taken out of the cell, a scratch folder per test, and a body run in
// a child process as an unprivileged user.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tvr_error.h"
#include "tvr_exc.h"
#include "tvr_str.h"

namespace tvr_fs_testing {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct StrDel {
  void operator()(tvr_str* s) const { tvr_str_release(s); }
};
using Str = std::unique_ptr<tvr_str, StrDel>;

inline Str S(const std::string& text) { return Str(tvr_str_new(text.data(), text.size())); }

inline std::string text_of(const tvr_str* s) { return s == nullptr ? "<null>" : std::string(s->data, s->len); }

struct Thrown {
  bool pending = false;
  std::string name;
  std::string code;  // "<none>" when the error has none
  std::string message;
};

// Takes whatever is pending out of the cell.
inline Thrown take() {
  Thrown t;
  if (!tvr_exc_pending()) return t;
  t.pending = true;
  CaughtException* caught = tvr_exc_take();
  if (caught->exc.kind == TVR_EXC_OBJ) {
    const tvr_error* err = static_cast<const tvr_error*>(caught->exc.value);
    t.name = text_of(err->name);
    t.code = err->code == nullptr ? "<none>" : text_of(err->code);
    t.message = text_of(err->message);
  }
  tvr_caught_release(caught);
  return t;
}

inline void expect_none() {
  Thrown t = take();
  EXPECT_FALSE(t.pending) << t.message;
}

inline void expect_error(const std::string& code, const std::string& message) {
  Thrown t = take();
  ASSERT_TRUE(t.pending);
  EXPECT_EQ(t.name, "Error");
  EXPECT_EQ(t.code, code);
  EXPECT_EQ(t.message, message);
}

inline void expect_range(const std::string& message) {
  Thrown t = take();
  ASSERT_TRUE(t.pending) << "expected: " << message;
  EXPECT_EQ(t.name, "RangeError");
  EXPECT_EQ(t.code, "ERR_OUT_OF_RANGE");
  EXPECT_EQ(t.message, message);
}

inline int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// A scratch folder per test under /tmp, removed with everything in it.
class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tvr_exc_clear();
    std::string tmpl = "/tmp/tvr_fs_" + std::to_string(getpid()) + "_XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    ASSERT_NE(mkdtemp(buf.data()), nullptr);
    dir_ = buf.data();
    old_umask_ = umask(022);
  }
  void TearDown() override {
    umask(old_umask_);
    tvr_exc_clear();
    nftw(dir_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  static void put(const std::string& p, const std::string& data, mode_t mode = 0644) {
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
  }
  static std::string get(const std::string& p) {
    std::string out;
    FILE* f = fopen(p.c_str(), "rb");
    if (f == nullptr) return "<missing>";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
  }
  static mode_t perm(const std::string& p) {
    struct stat st;
    if (stat(p.c_str(), &st) != 0) return static_cast<mode_t>(-1);
    return st.st_mode & 07777;
  }
  static bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

  std::string dir_;
  mode_t old_umask_ = 0;
};

// Runs body in a child process, as user and group 65534 when the tests run
// as root (as CI does), so that permission checks apply; the child's answer
// comes back as text. Returns "<child failed>" when the child died.
inline std::string as_unprivileged(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "<no pipe>";
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
      _exit(2);
    }
    std::string out = body();
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) _exit(3);
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return "<child failed>";
  }
  return out;
}

}  // namespace tvr_fs_testing
