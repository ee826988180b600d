#include "tvr_fsdir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tvr_fs.h"
#include "tvr_fs_testing.h"

namespace {

using namespace tvr_fs_testing;

struct FsErrorCase {
  const char* scenario;
  const char* name;
  const char* code;
  const char* message;
};
struct NulPathCase {
  const char* arg;
  const char* input;
  size_t input_len;
  const char* message;
};
struct DirentTypeCase {
  const char* name;
  int value;
};
struct RemovalCase {
  const char* path;
  int force;
  const char* outcome;  // "" for success, else name|code|message
  const char* left;     // every entry afterwards, folders with a closing "/"
};
#include "tvr_fsdir_cases.inc"

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// "name|code|message" of what is pending, or "<none>".
std::string outcome() {
  Thrown t = take();
  if (!t.pending) return "<none>";
  return t.name + "|" + t.code + "|" + t.message;
}

std::vector<std::string> sorted_names(const tvr_arr* a) {
  std::vector<std::string> out;
  for (double i = 0; i < tvr_arr_len(a); i++) {
    tvr_str* s = static_cast<tvr_str*>(tvr_arr_get_ref(a, i));
    out.push_back(text_of(s));
    tvr_str_release(s);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class FsDirTest : public FsTest {
 protected:
  void SetUp() override {
    FsTest::SetUp();
    // Other users must reach the fixture for the unprivileged cases.
    chmod(dir_.c_str(), 0755);
  }
  void TearDown() override {
    // Folders closed to everyone would stop the clean-up of a non-root run.
    for (const char* name : {"ro", "closed", "sticky", "rotree"}) chmod(path(name).c_str(), 0755);
    FsTest::TearDown();
  }
  void mkdir_p(const std::string& name, mode_t mode = 0755) {
    ASSERT_EQ(mkdir(path(name).c_str(), mode), 0) << name;
    chmod(path(name).c_str(), mode);
  }
  // The fixture the node script ran its scenarios over.
  void stage_node_fixture() {
    const std::string& d = dir_;
    put(d + "/file", "x");
    mkdir((d + "/full").c_str(), 0755);
    put(d + "/full/inner", "x");
    symlink((d + "/none").c_str(), (d + "/dangling").c_str());
    mkdir((d + "/ro").c_str(), 0755);
    put(d + "/ro/f", "x");
    mkdir((d + "/ro/sub").c_str(), 0755);
    chmod((d + "/ro").c_str(), 0555);
    mkdir((d + "/closed").c_str(), 0);
    chmod((d + "/closed").c_str(), 0);
    mkdir((d + "/sticky").c_str(), 0);
    chmod((d + "/sticky").c_str(), 01777);
    put(d + "/sticky/f", "x");
    mkdir((d + "/rotree").c_str(), 0755);
    put(d + "/rotree/f", "x");
    chmod((d + "/rotree").c_str(), 0555);
  }
  // The fixture of node's removal table: a link to a folder next to the
  // folders it could lead into.
  void stage_removal_fixture(const std::string& d) {
    for (const char* folder : {"", "/target", "/target/inner", "/dir", "/dir/sub", "/up", "/up/sub",
                               "/up/sub/deeper"}) {
      ASSERT_EQ(mkdir((d + folder).c_str(), 0755), 0) << folder;
    }
    for (const char* file : {"/target/f", "/target/inner/g", "/dir/a", "/dir/sub/b", "/up/sub/b",
                             "/up/sub/deeper/c", "/file"}) {
      put(d + file, "x");
    }
    ASSERT_EQ(symlink("target", (d + "/link").c_str()), 0);
    ASSERT_EQ(symlink("file", (d + "/flink").c_str()), 0);
  }
};

// Each scenario of the node table, through the run-time's entry points.
std::string run_scenario(const std::string& name, const std::string& d) {
  auto p = [&](const std::string& rest) { return S(d + "/" + rest); };
  if (name == "mkdir_onto_file") tvr_fs_mkdir(p("file").get());
  if (name == "mkdir_missing_parent") tvr_fs_mkdir(p("none/x").get());
  if (name == "mkdir_recursive_under_file") tvr_fs_mkdir_recursive(p("file/b/c").get());
  if (name == "mkdir_recursive_onto_file") tvr_fs_mkdir_recursive(p("file").get());
  if (name == "mkdtemp_missing_parent") tvr_str_release(tvr_fs_mkdtemp(p("none/t-").get()));
  if (name == "rmdir_not_empty") tvr_fs_rmdir(p("full").get());
  if (name == "rmdir_file") tvr_fs_rmdir(p("file").get());
  if (name == "rmdir_missing") tvr_fs_rmdir(p("none").get());
  if (name == "rm_missing") tvr_fs_rm_opts(p("none").get(), 0, 0);
  if (name == "rm_dir") tvr_fs_rm_opts(p("full").get(), 0, 0);
  if (name == "rm_force_under_file") tvr_fs_rm_opts(p("file/x").get(), 0, 1);
  if (name == "readdir_missing") tvr_arr_release(tvr_fs_readdir(p("none").get()));
  if (name == "readdir_file") tvr_arr_release(tvr_fs_readdir(p("file").get()));
  if (name == "scandir_file") tvr_fs_scandir_free(tvr_fs_scandir(p("file").get()));
  if (name == "stat_missing") tvr_stats_release(tvr_fs_stat(p("none").get()));
  if (name == "lstat_missing") tvr_stats_release(tvr_fs_lstat(p("none").get()));
  if (name == "stat_dangling") tvr_stats_release(tvr_fs_stat(p("dangling").get()));
  if (name == "stat_under_file") tvr_stats_release(tvr_fs_stat(p("file/x").get()));
  if (name == "stat_name_too_long") {
    tvr_stats_release(tvr_fs_stat(p(std::string(300, 'n')).get()));
  }
  if (name == "perm_mkdir") tvr_fs_mkdir(p("ro/b").get());
  if (name == "perm_mkdir_recursive") tvr_fs_mkdir_recursive(p("ro/b/c").get());
  if (name == "perm_mkdtemp") tvr_str_release(tvr_fs_mkdtemp(p("ro/t-").get()));
  if (name == "perm_readdir") tvr_arr_release(tvr_fs_readdir(p("closed").get()));
  if (name == "perm_stat") tvr_stats_release(tvr_fs_stat(p("closed/x").get()));
  if (name == "perm_rmdir") tvr_fs_rmdir(p("ro/sub").get());
  if (name == "perm_rm_file") tvr_fs_rm(p("ro/f").get());
  if (name == "perm_rm_tree") tvr_fs_rm_opts(p("rotree").get(), 1, 0);
  if (name == "perm_rm_sticky") tvr_fs_rm_opts(p("sticky/f").get(), 0, 0);
  return replace_all(outcome(), d, "$D");
}

TEST_F(FsDirTest, ErrorsMatchNodeExceptWhereTheRunTimeDiffers) {
  // Where node answers otherwise, on purpose:
  const std::map<std::string, std::string> differs = {
      // node raises its own SystemError for a folder; the run-time keeps to
      // the file-system error with operation "rm".
      {"rm_dir", "Error|EISDIR|EISDIR: illegal operation on a directory, rm '$D/full'"},
      // node names the whole path; the run-time names the level that failed.
      {"perm_mkdir_recursive", "Error|EACCES|EACCES: permission denied, mkdir '$D/ro/b'"},
      // node tries the folder itself first; the run-time removes depth first
      // and raises the first failure, the entry it could not unlink.
      {"perm_rm_tree", "Error|EACCES|EACCES: permission denied, unlink '$D/rotree/f'"},
      // node takes EPERM for a folder and lists the file; the run-time
      // raises the unlink failure as the platform gave it.
      {"perm_rm_sticky", "Error|EPERM|EPERM: operation not permitted, unlink '$D/sticky/f'"},
  };
  stage_node_fixture();
  for (const FsErrorCase& c : kFsErrorCases) {
    std::string name = c.scenario;
    SCOPED_TRACE(name);
    std::string want = std::string(c.name) + "|" + c.code + "|" + c.message;
    auto found = differs.find(name);
    if (found != differs.end()) want = found->second;
    std::string got;
    if (name.rfind("perm_", 0) == 0) {
      // A file of another user's in a sticky folder needs root to stage.
      if (name == "perm_rm_sticky" && geteuid() != 0) continue;
      got = as_unprivileged([&] { return run_scenario(name, dir_); });
    } else {
      got = run_scenario(name, dir_);
    }
    EXPECT_EQ(got, want);
  }
  // Failed calls changed nothing.
  EXPECT_EQ(get(path("file")), "x");
  EXPECT_EQ(get(path("ro/f")), "x");
  EXPECT_EQ(get(path("sticky/f")), "x");
  EXPECT_TRUE(exists(path("full/inner")));
  EXPECT_FALSE(exists(path("ro/b")));
}

TEST(FsDirTypes, EntryTypesAreNodes) {
  const std::map<std::string, int> ours = {
      {"UNKNOWN", TVR_DIRENT_UNKNOWN}, {"FILE", TVR_DIRENT_FILE},
      {"DIR", TVR_DIRENT_DIR},         {"LINK", TVR_DIRENT_LINK},
      {"FIFO", TVR_DIRENT_FIFO},       {"SOCKET", TVR_DIRENT_SOCKET},
      {"CHAR", TVR_DIRENT_CHAR},       {"BLOCK", TVR_DIRENT_BLOCK},
  };
  for (const DirentTypeCase& c : kDirentTypes) EXPECT_EQ(ours.at(c.name), c.value) << c.name;
}

// Runs in a scratch working folder so that the paths of the table (relative,
// like "a\0b") sit next to a file "a" that a call cut at the NUL would touch.
TEST_F(FsDirTest, EveryEntryPointRefusesAPathWithANulByte) {
  char old_cwd[4096];
  ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  put(path("a"), "keep", 0644);

  auto message_for = [](const std::string& arg, const std::string& input) {
    for (const NulPathCase& c : kNulPathCases) {
      if (c.arg == arg && std::string(c.input, c.input_len) == input) return std::string(c.message);
    }
    return std::string("<no golden row>");
  };
  const std::string nul_path("a\0b", 3);
  Str bad = S(nul_path);
  Str bad_src = S(std::string("a\0", 2));
  Str good = S("a");
  Str bad_dst = S(std::string("b\0", 2));
  Str bad_prefix = S(std::string("p\0", 2));
  Str data = S("overwritten");
  Str r = S("r+");
  struct Call {
    const char* what;
    const char* arg;
    std::function<void()> run;
  };
  const std::vector<Call> calls = {
      {"read_file", "path", [&] { tvr_str_release(tvr_fs_read_file(bad.get())); }},
      {"write_file", "path", [&] { tvr_fs_write_file(bad.get(), data.get()); }},
      {"append_file", "path", [&] { tvr_fs_append_file(bad.get(), data.get()); }},
      // The path comes before the mode, as in node.
      {"write_file_mode", "path", [&] { tvr_fs_write_file_mode(bad.get(), data.get(), 1.5); }},
      {"access", "path", [&] { tvr_fs_access(bad.get(), 0); }},
      {"realpath", "path", [&] { tvr_str_release(tvr_fs_realpath(bad.get())); }},
      {"unlink", "path", [&] { tvr_fs_unlink(bad.get()); }},
      {"chmod", "path", [&] { tvr_fs_chmod(bad.get(), 0); }},
      {"chown", "path", [&] { tvr_fs_chown(bad.get(), 12345, 12345); }},
      {"rename src", "oldPath", [&] { tvr_fs_rename(bad_src.get(), good.get()); }},
      {"rename dst", "newPath", [&] { tvr_fs_rename(good.get(), bad_dst.get()); }},
      {"copyfile src", "src", [&] { tvr_fs_copyfile(bad_src.get(), good.get()); }},
      {"copyfile dst", "dest", [&] { tvr_fs_copyfile(good.get(), bad_dst.get()); }},
      {"open", "path", [&] { tvr_fs_open(bad.get(), r.get()); }},
      {"mkdir", "path", [&] { tvr_fs_mkdir(bad.get()); }},
      {"mkdir_mode", "path", [&] { tvr_fs_mkdir_mode(bad.get(), 0700); }},
      {"mkdir_recursive", "path", [&] { tvr_fs_mkdir_recursive(bad.get()); }},
      {"mkdir_recursive_mode", "path", [&] { tvr_fs_mkdir_recursive_mode(bad.get(), 0700); }},
      {"mkdtemp", "prefix", [&] { tvr_str_release(tvr_fs_mkdtemp(bad_prefix.get())); }},
      {"rmdir", "path", [&] { tvr_fs_rmdir(bad.get()); }},
      {"rm", "path", [&] { tvr_fs_rm(bad.get()); }},
      {"rm_opts", "path", [&] { tvr_fs_rm_opts(bad.get(), 1, 1); }},
      {"rm_opts_retry", "path", [&] { tvr_fs_rm_opts_retry(bad.get(), 1, 1, 3, 1); }},
      {"readdir", "path", [&] { tvr_arr_release(tvr_fs_readdir(bad.get())); }},
      {"scandir", "path", [&] { tvr_fs_scandir_free(tvr_fs_scandir(bad.get())); }},
      {"stat", "path", [&] { tvr_stats_release(tvr_fs_stat(bad.get())); }},
      {"lstat", "path", [&] { tvr_stats_release(tvr_fs_lstat(bad.get())); }},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.what);
    c.run();
    std::string arg = c.arg;
    std::string input = arg == "path"                      ? nul_path
                        : arg == "newPath" || arg == "dest" ? std::string("b\0", 2)
                        : arg == "prefix"                   ? std::string("p\0", 2)
                                                            : std::string("a\0", 2);
    std::string want = message_for(arg, input);
    EXPECT_EQ(outcome(), "TypeError|ERR_INVALID_ARG_VALUE|" + want);
  }
  // The calls that never raise answer as for a path that does not exist.
  EXPECT_EQ(tvr_fs_exists(bad.get()), 0);
  EXPECT_EQ(tvr_fs_rename_raw(bad.get(), good.get()), EINVAL);
  EXPECT_EQ(tvr_fs_rename_raw(good.get(), bad_dst.get()), EINVAL);
  expect_none();

  // Nothing reached the file the cut path would have named, and nothing new
  // was made.
  EXPECT_EQ(get(path("a")), "keep");
  EXPECT_EQ(perm(path("a")), 0644u);
  Str here = S(".");
  tvr_arr* names = tvr_fs_readdir(here.get());
  EXPECT_EQ(sorted_names(names), std::vector<std::string>{"a"});
  tvr_arr_release(names);
  ASSERT_EQ(chdir(old_cwd), 0);
}

TEST(FsDirNulPath, ReceivedTextIsNodesInspection) {
  for (const NulPathCase& c : kNulPathCases) {
    if (std::string(c.arg) != "path") continue;
    std::string input(c.input, c.input_len);
    SCOPED_TRACE(input);
    Str p = S(input);
    EXPECT_EQ(tvr_fs_check_path(p.get(), "path"), 0);
    EXPECT_EQ(outcome(), std::string("TypeError|ERR_INVALID_ARG_VALUE|") + c.message);
  }
  // Bytes that are not UTF-8 show as U+FFFD, as node shows such a name.
  Str raw = S(std::string("\xff\xc3\0", 3));
  EXPECT_EQ(tvr_fs_check_path(raw.get(), "path"), 0);
  EXPECT_EQ(outcome(), "TypeError|ERR_INVALID_ARG_VALUE|The argument 'path' must be a string, "
                       "Uint8Array, or URL without null bytes. Received "
                       "'\xef\xbf\xbd\xef\xbf\xbd\\x00'");
  Str plain = S("no nul here \n 'x'");
  EXPECT_EQ(tvr_fs_check_path(plain.get(), "path"), 1);
  expect_none();
}

TEST_F(FsDirTest, MkdirRecursiveMakesEveryMissingLevel) {
  Str abc = S(path("a/b/c"));
  tvr_fs_mkdir_recursive(abc.get());
  expect_none();
  EXPECT_TRUE(exists(path("a/b/c")));
  tvr_fs_mkdir_recursive(abc.get());  // again: no error
  expect_none();

  // Trailing and doubled "/"s do not hide the parent; every level takes the
  // mode (less the umask).
  Str slashes = S(path("m//n///o//"));
  tvr_fs_mkdir_recursive_mode(slashes.get(), 0750);
  expect_none();
  for (const char* level : {"m", "m/n", "m/n/o"}) EXPECT_EQ(perm(path(level)), 0750u) << level;

  // A link to a folder counts as the folder.
  ASSERT_EQ(symlink(path("a").c_str(), path("to_a").c_str()), 0);
  Str through = S(path("to_a/b/new/deeper"));
  tvr_fs_mkdir_recursive(through.get());
  expect_none();
  EXPECT_TRUE(exists(path("a/b/new/deeper")));
  Str link_itself = S(path("to_a"));
  tvr_fs_mkdir_recursive(link_itself.get());
  expect_none();

  // A file in the way of an existing parent, or as the target itself.
  put(path("a/b/file"), "x");
  Str under = S(path("a/b/file/x/y"));
  tvr_fs_mkdir_recursive(under.get());
  expect_error("ENOTDIR", "ENOTDIR: not a directory, mkdir '" + path("a/b/file/x/y") + "'");
}

TEST_F(FsDirTest, MkdirRecursiveInAVanishedWorkingFolder) {
  char old_cwd[4096];
  ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
  mkdir_p("gone");
  ASSERT_EQ(chdir(path("gone").c_str()), 0);
  ASSERT_EQ(rmdir(path("gone").c_str()), 0);
  // A single relative name has no parent to make; a longer one fails at its
  // top level.
  for (const std::pair<const char*, const char*>& c :
       {std::make_pair("x", "x"), std::make_pair("x/y/z", "x"), std::make_pair("x/", "x/")}) {
    Str p = S(c.first);
    tvr_fs_mkdir_recursive(p.get());
    expect_error("ENOENT", std::string("ENOENT: no such file or directory, mkdir '") + c.second +
                               "'");
  }
  ASSERT_EQ(chdir(old_cwd), 0);
}

TEST_F(FsDirTest, MkdirAndMkdtemp) {
  Str d = S(path("d"));
  tvr_fs_mkdir_mode(d.get(), 0710);
  expect_none();
  EXPECT_EQ(perm(path("d")), 0710u);
  tvr_fs_mkdir(d.get());
  expect_error("EEXIST", "EEXIST: file already exists, mkdir '" + path("d") + "'");
  Str e = S(path("e"));
  tvr_fs_mkdir(e.get());
  expect_none();
  EXPECT_EQ(perm(path("e")), 0755u);

  Str prefix = S(path("t-"));
  Str one(tvr_fs_mkdtemp(prefix.get()));
  Str two(tvr_fs_mkdtemp(prefix.get()));
  expect_none();
  for (const tvr_str* made : {one.get(), two.get()}) {
    std::string p = text_of(made);
    ASSERT_EQ(p.size(), path("t-").size() + 6);
    EXPECT_EQ(p.compare(0, path("t-").size(), path("t-")), 0);
    EXPECT_NE(p.substr(p.size() - 6), "XXXXXX");
    EXPECT_EQ(perm(p), 0700u);
  }
  EXPECT_NE(text_of(one.get()), text_of(two.get()));
}

TEST_F(FsDirTest, RemovalOfFilesLinksAndFolders) {
  put(path("f"), "x");
  mkdir_p("target");
  put(path("target/kept"), "k");
  ASSERT_EQ(symlink(path("target").c_str(), path("dirlink").c_str()), 0);
  mkdir_p("empty");

  Str f = S(path("f"));
  tvr_fs_rm(f.get());
  expect_none();
  EXPECT_FALSE(exists(path("f")));
  // A link to a folder is removed as a link, by every form, even recursive.
  Str dirlink = S(path("dirlink"));
  tvr_fs_rm_opts(dirlink.get(), 1, 0);
  expect_none();
  EXPECT_FALSE(exists(path("dirlink")));
  EXPECT_EQ(get(path("target/kept")), "k");

  Str empty = S(path("empty"));
  tvr_fs_rm(empty.get());
  expect_error("EISDIR", "EISDIR: illegal operation on a directory, rm '" + path("empty") + "'");
  tvr_fs_rmdir(empty.get());
  expect_none();
  EXPECT_FALSE(exists(path("empty")));

  // force forgives only a missing path.
  Str missing = S(path("missing"));
  tvr_fs_rm_opts(missing.get(), 0, 1);
  expect_none();
  tvr_fs_rm_opts(missing.get(), 1, 0);
  expect_error("ENOENT", "ENOENT: no such file or directory, lstat '" + path("missing") + "'");
  tvr_fs_rm(missing.get());
  expect_error("ENOENT", "ENOENT: no such file or directory, lstat '" + path("missing") + "'");
}

TEST_F(FsDirTest, TreeRemovalLeavesWhatLinksPointAtOutsideTheTree) {
  mkdir_p("outside");
  put(path("outside/precious"), "p");
  mkdir_p("outside/sub");
  put(path("outside/sub/deep"), "d");
  mkdir_p("tree");
  mkdir_p("tree/a");
  mkdir_p("tree/a/b");
  put(path("tree/a/b/f"), "x");
  put(path("tree/a/g"), "y");
  ASSERT_EQ(symlink(path("outside").c_str(), path("tree/to_dir").c_str()), 0);
  ASSERT_EQ(symlink("../../outside/sub", path("tree/a/rel_dir").c_str()), 0);
  ASSERT_EQ(symlink(path("outside/precious").c_str(), path("tree/a/b/to_file").c_str()), 0);
  ASSERT_EQ(symlink(path("nowhere").c_str(), path("tree/dangling").c_str()), 0);
  ASSERT_EQ(mkfifo(path("tree/a/fifo").c_str(), 0644), 0);
  Str tree = S(path("tree"));
  tvr_fs_rm_opts(tree.get(), 1, 0);
  expect_none();
  EXPECT_FALSE(exists(path("tree")));
  EXPECT_EQ(get(path("outside/precious")), "p");
  EXPECT_EQ(get(path("outside/sub/deep")), "d");
}

// Each level is reached from the folder above it, so a tree deeper than the
// longest path the platform takes still goes.
TEST_F(FsDirTest, TreeRemovalReachesBelowTheLongestPath) {
  mkdir_p("deep");
  int fd = open(path("deep").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  const std::string name(200, 'd');
  for (int level = 0; level < 30; level++) {  // about 6000 bytes of path
    ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
    int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  int file = openat(fd, "leaf", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(file, 0);
  close(file);
  close(fd);
  Str deep = S(path("deep"));
  tvr_fs_rm_opts(deep.get(), 1, 0);
  expect_none();
  EXPECT_FALSE(exists(path("deep")));
}

TEST_F(FsDirTest, TreeRemovalStopsAtTheFirstFailure) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the tree to another user";
  mkdir_p("tree");
  mkdir_p("tree/locked", 0555);
  put(path("tree/locked/f"), "x");
  chmod(path("tree/locked").c_str(), 0555);
  mkdir_p("tree/open");
  put(path("tree/open/g"), "y");
  chmod(path("tree").c_str(), 0777);
  chown(path("tree").c_str(), 65534, 65534);
  chown(path("tree/open").c_str(), 65534, 65534);
  chown(path("tree/open/g").c_str(), 65534, 65534);
  std::string got = as_unprivileged([&] {
    Str tree = S(path("tree"));
    tvr_fs_rm_opts(tree.get(), 1, 1);
    return outcome();
  });
  EXPECT_EQ(got, "Error|EACCES|EACCES: permission denied, unlink '" + path("tree/locked/f") + "'");
  EXPECT_TRUE(exists(path("tree/locked/f")));
  chmod(path("tree/locked").c_str(), 0755);
}

// Counts the times a folder is opened while body runs in an unprivileged
// child; every removal attempt of a tree opens its top folder once.
struct Attempts {
  int opens;
  std::string outcome;
  double elapsed_ms;
};

Attempts count_attempts(const std::string& folder, const std::function<void()>& body) {
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(watch, 0);
  // Closes are watched too: the queue merges an event into an identical one
  // just before it, and an open after a close is never identical.
  EXPECT_GE(inotify_add_watch(watch, folder.c_str(), IN_OPEN | IN_CLOSE), 0);
  std::string got = as_unprivileged([&] {
    auto start = std::chrono::steady_clock::now();
    body();
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    return std::to_string(took.count()) + "|" + outcome();
  });
  Attempts a{0, got, 0};
  size_t bar = got.find('|');
  if (bar != std::string::npos) {
    a.elapsed_ms = std::stod(got.substr(0, bar));
    a.outcome = got.substr(bar + 1);
  }
  alignas(struct inotify_event) char buf[8192];
  ssize_t n;
  while ((n = read(watch, buf, sizeof buf)) > 0) {
    for (char* at = buf; at < buf + n;) {
      const struct inotify_event* e = reinterpret_cast<const struct inotify_event*>(at);
      if ((e->mask & IN_OPEN) != 0 && e->len == 0) a.opens++;
      at += sizeof(struct inotify_event) + e->len;
    }
  }
  close(watch);
  return a;
}

TEST_F(FsDirTest, RetriesWhileBusyWithGrowingWaits) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to stage a file another user cannot remove";
  // A sticky folder holding root's file: the unprivileged child may list it
  // but not unlink the file, and the platform says EPERM, one of the errors
  // worth waiting out.
  mkdir_p("sticky", 01777);
  put(path("sticky/f"), "x");
  // A plain read-only folder: EACCES, which no wait would change.
  mkdir_p("ro");
  put(path("ro/f"), "x");
  chmod(path("ro").c_str(), 0555);
  Str sticky = S(path("sticky"));
  Str ro = S(path("ro"));
  const std::string eperm =
      "Error|EPERM|EPERM: operation not permitted, unlink '" + path("sticky/f") + "'";
  const std::string eacces = "Error|EACCES|EACCES: permission denied, unlink '" + path("ro/f") + "'";
  struct Case {
    const tvr_str* path;
    std::string folder;
    double retries, delay;
    int attempts;
    double least_ms;  // the sum of the waits
    std::string outcome;
  };
  const Case cases[] = {
      {sticky.get(), path("sticky"), 2, 40, 3, 40 + 80, eperm},
      {sticky.get(), path("sticky"), 3.9, 10, 4, 10 + 20 + 30, eperm},
      {sticky.get(), path("sticky"), 2, -5, 3, 0, eperm},
      {sticky.get(), path("sticky"), -1, 1000, 1, 0, eperm},
      {sticky.get(), path("sticky"), kNaN, 1000, 1, 0, eperm},
      {ro.get(), path("ro"), 5, 1000, 1, 0, eacces},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.retries) + " retries, delay " + std::to_string(c.delay));
    Attempts a = count_attempts(c.folder, [&] {
      tvr_fs_rm_opts_retry(c.path, 1, 0, c.retries, c.delay);
    });
    EXPECT_EQ(a.outcome, c.outcome);
    EXPECT_EQ(a.opens, c.attempts);
    EXPECT_GE(a.elapsed_ms, c.least_ms);
  }
  // Once the cause is gone the next attempt succeeds.
  tvr_fs_rm_opts_retry(sticky.get(), 1, 0, 0, 0);
  expect_none();
  EXPECT_FALSE(exists(path("sticky")));
}

TEST_F(FsDirTest, RetriesWhenOutOfDescriptors) {
  mkdir_p("tree");
  mkdir_p("tree/sub");
  std::string got = as_unprivileged([&] {
    // No room for one more descriptor.
    int lowest = dup(0);
    close(lowest);
    struct rlimit lim = {static_cast<rlim_t>(lowest), static_cast<rlim_t>(lowest)};
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return std::string("<no limit>");
    Str tree = S(path("tree"));
    auto start = std::chrono::steady_clock::now();
    tvr_fs_rm_opts_retry(tree.get(), 1, 0, 2, 15);
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    return std::string(took.count() >= 45 ? "waited|" : "no wait|") + outcome();
  });
  // EMFILE has no row of its own in the error table: it goes by its number.
  const std::string name = "E" + std::to_string(EMFILE);
  EXPECT_EQ(got, "waited|Error|" + name + "|" + name + ": " + strerror(EMFILE) + ", scandir '" +
                     path("tree") + "'");
}

TEST_F(FsDirTest, ListingsNameEveryEntryWithItsType) {
  Str d = S(path("d"));
  mkdir_p("d");
  tvr_arr* none = tvr_fs_readdir(d.get());
  expect_none();
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->kind, TVR_ELEM_STR);
  EXPECT_EQ(none->cap, 8u);
  EXPECT_EQ(tvr_arr_len(none), 0);
  tvr_arr_release(none);
  tvr_scandir* nothing = tvr_fs_scandir(d.get());
  ASSERT_NE(nothing, nullptr);
  EXPECT_EQ(tvr_fs_scandir_count(nothing), 0u);
  EXPECT_EQ(nothing->capacity, 8u);
  tvr_fs_scandir_free(nothing);

  std::map<std::string, int> want;
  for (int i = 0; i < 20; i++) {  // past the first capacity twice
    put(path("d/file" + std::to_string(i)), "x");
    want["file" + std::to_string(i)] = TVR_DIRENT_FILE;
  }
  mkdir_p("d/sub");
  want["sub"] = TVR_DIRENT_DIR;
  ASSERT_EQ(symlink("sub", path("d/link").c_str()), 0);
  want["link"] = TVR_DIRENT_LINK;
  ASSERT_EQ(mkfifo(path("d/fifo").c_str(), 0644), 0);
  want["fifo"] = TVR_DIRENT_FIFO;
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::string sock_path = path("d/sock");
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  want["sock"] = TVR_DIRENT_SOCKET;
  put(path("d/caf\xc3\xa9 \xe2\x80\x94 name"), "x");
  want["caf\xc3\xa9 \xe2\x80\x94 name"] = TVR_DIRENT_FILE;

  tvr_arr* names = tvr_fs_readdir(d.get());
  expect_none();
  std::vector<std::string> want_names;
  for (const auto& kv : want) want_names.push_back(kv.first);
  EXPECT_EQ(sorted_names(names), want_names);
  tvr_arr_release(names);

  tvr_scandir* r = tvr_fs_scandir(d.get());
  expect_none();
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(tvr_fs_scandir_count(r), want.size());
  std::map<std::string, int> got;
  std::vector<tvr_str*> kept;
  for (uint64_t i = 0; i < tvr_fs_scandir_count(r); i++) {
    tvr_str* name = tvr_fs_scandir_name(r, i);
    got[text_of(name)] = static_cast<int>(tvr_fs_scandir_type(r, i));
    kept.push_back(name);
  }
  tvr_fs_scandir_free(r);
  EXPECT_EQ(got, want);
  // Names taken out carry their own reference and outlive the result.
  std::vector<std::string> after;
  for (tvr_str* name : kept) {
    after.push_back(text_of(name));
    tvr_str_release(name);
  }
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, want_names);
  close(sock);

  Str dev = S("/dev");
  tvr_scandir* devs = tvr_fs_scandir(dev.get());
  expect_none();
  ASSERT_NE(devs, nullptr);
  for (uint64_t i = 0; i < tvr_fs_scandir_count(devs); i++) {
    Str name(tvr_fs_scandir_name(devs, i));
    if (text_of(name.get()) == "null") {
      EXPECT_EQ(tvr_fs_scandir_type(devs, i), TVR_DIRENT_CHAR);
    }
  }
  tvr_fs_scandir_free(devs);
}

struct StatsDel {
  void operator()(tvr_stats* s) const { tvr_stats_release(s); }
};
using Stats = std::unique_ptr<tvr_stats, StatsDel>;

TEST_F(FsDirTest, StatFollowsLinksAndLstatDoesNot) {
  put(path("f"), "hello");
  ASSERT_EQ(link(path("f").c_str(), path("hard").c_str()), 0);
  ASSERT_EQ(symlink(path("f").c_str(), path("link").c_str()), 0);
  ASSERT_EQ(symlink(dir_.c_str(), path("dirlink").c_str()), 0);
  // A time with a fraction that milliseconds must keep.
  struct timespec times[2] = {{1700000000, 123456789}, {1600000000, 987654321}};
  ASSERT_EQ(utimensat(AT_FDCWD, path("f").c_str(), times, 0), 0);

  struct Case {
    std::string path;
    bool follow;
    bool file, dir, symlink;
  };
  const Case cases[] = {
      {path("f"), true, true, false, false},     {path("f"), false, true, false, false},
      {path("link"), true, true, false, false},  {path("link"), false, false, false, true},
      {path("dirlink"), true, false, true, false}, {path("dirlink"), false, false, false, true},
      {dir_, false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.follow ? " stat" : " lstat"));
    Str p = S(c.path);
    Stats s(c.follow ? tvr_fs_stat(p.get()) : tvr_fs_lstat(p.get()));
    expect_none();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->rc, 1);
    EXPECT_EQ(tvr_stats_is_file(s.get()), c.file);
    EXPECT_EQ(tvr_stats_is_dir(s.get()), c.dir);
    EXPECT_EQ(tvr_stats_is_symlink(s.get()), c.symlink);
    struct stat st;
    ASSERT_EQ(c.follow ? stat(c.path.c_str(), &st) : lstat(c.path.c_str(), &st), 0);
    EXPECT_EQ(tvr_stats_size(s.get()), static_cast<double>(st.st_size));
    EXPECT_EQ(tvr_stats_blocks(s.get()), static_cast<double>(st.st_blocks));
    EXPECT_EQ(tvr_stats_nlink(s.get()), static_cast<double>(st.st_nlink));
  }
  Str f = S(path("f"));
  Stats s(tvr_fs_stat(f.get()));
  EXPECT_EQ(tvr_stats_size(s.get()), 5);
  EXPECT_EQ(tvr_stats_nlink(s.get()), 2);
  EXPECT_EQ(tvr_stats_atime_ms(s.get()), std::fma(1700000000.0, 1000.0, 123456789 / 1e6));
  EXPECT_EQ(tvr_stats_mtime_ms(s.get()), std::fma(1600000000.0, 1000.0, 987654321 / 1e6));
}

TEST(FsDirStats, CountsAndImmortalRecords) {
  Str here = S(".");
  tvr_stats* s = tvr_fs_stat(here.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(tvr_stats_retain(s), s);
  EXPECT_EQ(tvr_stats_retain_v(s), s);
  EXPECT_EQ(s->rc, 3);
  tvr_stats_release(s);
  EXPECT_EQ(tvr_stats_release_v(s), s);
  EXPECT_EQ(s->rc, 1);
  tvr_stats_release(s);  // freed here; the sanitizer trees would see a leak or a double free
  tvr_stats_release(nullptr);

  tvr_stats immortal = {TVR_IMMORTAL, 1, 0, 0, 1, 1, 1, 0, 0};
  tvr_stats_retain(&immortal);
  tvr_stats_release(&immortal);
  tvr_stats_release_v(&immortal);
  EXPECT_EQ(immortal.rc, TVR_IMMORTAL);
}

// Every entry under d, sorted, links not followed, folders with a closing "/".
std::string entries_under(const std::string& d, const std::string& rel = "") {
  std::vector<std::string> names;
  if (DIR* listing = opendir((d + "/" + rel).c_str())) {
    while (struct dirent* e = readdir(listing)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(listing);
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& n : names) {
    struct stat st;
    std::string r = rel + n;
    bool is_dir = lstat((d + "/" + r).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    out += (out.empty() ? "" : " ") + r + (is_dir ? "/" : "");
    if (is_dir) {
      std::string below = entries_under(d, r + "/");
      if (!below.empty()) out += " " + below;
    }
  }
  return out;
}

// A closing "/" or "/." makes the platform follow a final link, so these
// spellings once emptied the link's target before failing; "." and "dir/."
// emptied the folder and only then were refused.
TEST_F(FsDirTest, RecursiveRemovalOfEverySpellingIsNodes) {
  char old_cwd[4096];
  ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
  int round = 0;
  for (const RemovalCase& c : kRemovalCases) {
    SCOPED_TRACE(std::string(c.path) + (c.force ? " (force)" : ""));
    const std::string d = path("case" + std::to_string(round++));
    stage_removal_fixture(d);
    ASSERT_EQ(chdir(d.c_str()), 0);
    Str p = S(c.path);
    tvr_fs_rm_opts(p.get(), 1, c.force);
    std::string got = outcome();
    ASSERT_EQ(chdir(old_cwd), 0);
    EXPECT_EQ(got == "<none>" ? "" : got, c.outcome);
    EXPECT_EQ(entries_under(d), c.left);
  }

  // A folder named through ".." is emptied, siblings of the way in
  // included, and stays; node's own walk goes by path and may stop short
  // once the way in is gone.
  const std::string d = path("dotdot");
  stage_removal_fixture(d);
  for (const char* spelling : {"dir/sub/..", "target/inner/../", "up/sub/deeper/.."}) {
    SCOPED_TRACE(spelling);
    Str p = S(d + "/" + spelling);
    tvr_fs_rm_opts(p.get(), 1, 0);
    expect_none();
  }
  EXPECT_EQ(entries_under(d), "dir/ file flink link target/ up/ up/sub/");
}

// Two processes remove one tree at once, each started the moment the other
// is: whichever reaches an entry second finds it gone, which is no failure.
TEST_F(FsDirTest, TwoRemoversRacingOnOneTreeBothSucceed) {
  const std::string tree = path("tree");
  for (int round = 0; round < 30; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    for (int i = 0; i < 40; i++) {
      const std::string sub = tree + "/s" + std::to_string(i);
      ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
      ASSERT_EQ(mkdir((sub + "/deeper").c_str(), 0755), 0);
      for (int j = 0; j < 4; j++) put(sub + "/f" + std::to_string(j), "x");
      put(sub + "/deeper/g", "x");
    }
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    int answers[2][2];
    pid_t pids[2];
    for (int k = 0; k < 2; k++) {
      ASSERT_EQ(pipe(answers[k]), 0);
      fflush(nullptr);
      pids[k] = fork();
      ASSERT_GE(pids[k], 0);
      if (pids[k] == 0) {
        close(go[1]);
        char byte;
        (void)!read(go[0], &byte, 1);  // returns once the parent closes its end
        Str t = S(tree);
        tvr_fs_rm_opts(t.get(), 1, 1);
        std::string got = outcome();
        (void)!write(answers[k][1], got.data(), got.size());
        _exit(0);
      }
      close(answers[k][1]);
    }
    close(go[0]);
    close(go[1]);
    for (int k = 0; k < 2; k++) {
      std::string got;
      char buf[512];
      ssize_t n;
      while ((n = read(answers[k][0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
      close(answers[k][0]);
      int status = 0;
      ASSERT_EQ(waitpid(pids[k], &status, 0), pids[k]);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      EXPECT_EQ(got, "<none>") << "remover " << k;
    }
    ASSERT_FALSE(exists(tree));
  }
}

// A folder of the tree swapped for a link to a folder outside it, over and
// over while the tree is being removed: whatever the interleaving, the walk
// never goes through the link, so what lies outside survives every round.
TEST_F(FsDirTest, TreeRemovalNeverFollowsAFolderSwappedForALink) {
  mkdir_p("outside");
  mkdir_p("spare");
  // Several folders of the tree, each swapped with its own link in turn.
  const int kSubs = 6;
  std::vector<std::string> subs;
  std::vector<std::string> links;
  for (int i = 0; i < kSubs; i++) {
    subs.push_back(path("tree/sub" + std::to_string(i)));
    links.push_back(path("spare/link" + std::to_string(i)));
  }
  std::atomic<bool> stop{false};
  std::atomic<bool> armed{false};
  std::atomic<bool> idle{true};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    for (int i = 0; !stop.load(); i = (i + 1) % kSubs) {
      if (!armed.load()) {
        idle = true;
        continue;
      }
      idle = false;
      if (renameat2(AT_FDCWD, subs[i].c_str(), AT_FDCWD, links[i].c_str(), RENAME_EXCHANGE) ==
          0) {
        swaps++;
      }
    }
  });
  for (int round = 0; round < 300; round++) {
    for (int i = 0; i < 4; i++) put(path("outside/keep" + std::to_string(i)), "k");
    mkdir(path("tree").c_str(), 0755);
    for (int i = 0; i < kSubs; i++) {
      ASSERT_EQ(symlink(path("outside").c_str(), links[i].c_str()), 0);
      mkdir(subs[i].c_str(), 0755);
      put(subs[i] + "/own", "o");
    }
    Str tree = S(path("tree"));
    idle = false;
    armed = true;
    tvr_fs_rm_opts(tree.get(), 1, 1);
    armed = false;
    while (!idle.load()) {
    }
    take();  // a round that loses the race may fail; it must not go outside
    for (int i = 0; i < 4; i++) {
      ASSERT_TRUE(exists(path("outside/keep" + std::to_string(i)))) << "round " << round;
    }
    // Swapped-out folders may be left in spare; start afresh.
    nftw(path("tree").c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    for (const std::string& link : links) {
      if (unlink(link.c_str()) != 0) nftw(link.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
  }
  stop = true;
  swapper.join();
  EXPECT_GT(swaps.load(), 0);
}

}  // namespace
