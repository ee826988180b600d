/*
 * Exercises the file functions against the real platform and checks the returned value, the bytes
 * and permission bits left on disk, and the error left in the pending-exception cell. Tests that
 * need files use the FsTest fixture, which gives each a scratch folder and a umask of 022, so
 * expected permissions are written as the mode less those bits. After a call the cell is emptied
 * by expect_none, expect_error, expect_range or take, so an error cannot leak into the next check.
 * Expected results are mostly read back with plain system calls, not with the functions under
 * test.
 */
#include "tvr_fs.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tvr_error.h"
#include "tvr_exc.h"
#include "tvr_alloc.h"
#include "tvr_fs_testing.h"
#include "tvr_trap_testing.h"

namespace {

using namespace tvr_fs_testing;

// Bytes that are not text: NULs, invalid UTF-8, longer than several buffer
// doublings.
std::string binary_blob(size_t n) {
  // Since 131 is odd, each run of 256 bytes holds every byte value once. Byte 0 is 7, byte 1 is
  // 138, byte 2 is 269 % 256 = 13, and the first NUL comes at index 211 (211 * 131 + 7 = 27648 =
  // 108 * 256).
  std::string out;
  for (size_t i = 0; i < n; i++) out += static_cast<char>((i * 131 + 7) % 256);
  return out;
}

TEST(FsErrno, NamesAndTextsByPlatformNumber) {
  // The numbers come from the errno constants because they differ between platforms, while the
  // name and text must be the same everywhere.
  struct Row {
    int num;
    const char* name;
    const char* text;
  };
  const Row rows[] = {
      {EPERM, "EPERM", "operation not permitted"},
      {ENOENT, "ENOENT", "no such file or directory"},
      {EIO, "EIO", "i/o error"},
      {EBADF, "EBADF", "bad file descriptor"},
      {ENOMEM, "ENOMEM", "not enough memory"},
      {EACCES, "EACCES", "permission denied"},
      {EBUSY, "EBUSY", "resource busy or locked"},
      {EEXIST, "EEXIST", "file already exists"},
      {EXDEV, "EXDEV", "cross-device link not permitted"},
      {ENOTDIR, "ENOTDIR", "not a directory"},
      {EISDIR, "EISDIR", "illegal operation on a directory"},
      {EINVAL, "EINVAL", "invalid argument"},
      {EFBIG, "EFBIG", "file too large"},
      {ENOSPC, "ENOSPC", "no space left on device"},
      {ESPIPE, "ESPIPE", "invalid seek"},
      {EROFS, "EROFS", "read-only file system"},
      {EPIPE, "EPIPE", "broken pipe"},
      {EAGAIN, "EAGAIN", "resource temporarily unavailable"},
      {ENAMETOOLONG, "ENAMETOOLONG", "name too long"},
      {ENOTEMPTY, "ENOTEMPTY", "directory not empty"},
  };
  // The table rows are compared by content, so it does not matter whether the name was written
  // here or points elsewhere. The longest generated name below, "E2147483647", takes 12 bytes with
  // its NUL and fits.
  char buf[TVR_ERRNO_NAME_MAX];
  for (const Row& row : rows) {
    EXPECT_STREQ(tvr_errno_name(row.num, buf), row.name);
    EXPECT_STREQ(tvr_errno_text(row.num), row.text);
  }
  // Numbers outside the table: generated name, the platform's text.
  for (int num : {60, 0, -3, 2147483647}) {
    // What a number such as 60 stands for depends on the platform, so a number that matches one of
    // the rows is passed over instead of being expected to get a generated name.
    bool in_table = false;
    for (const Row& row : rows) in_table = in_table || row.num == num;
    if (in_table) continue;
    std::string want = "E";
    want += std::to_string(num);
    // The sign is kept in the generated name, so -3 becomes "E-3", and 0 becomes "E0".
    EXPECT_EQ(std::string(tvr_errno_name(num, buf)), want);
    // Copied at once: strerror may reuse its buffer on the next call.
    std::string text = tvr_errno_text(num);
    EXPECT_EQ(text, std::string(strerror(num)));
  }
}

TEST_F(FsTest, WholeFileRoundTripKeepsBytesExactly) {
  Str p = S(path("blob"));
  std::string blob = binary_blob(20000);
  Str data = S(blob);
  tvr_fs_write_file(p.get(), data.get());
  expect_none();
  // The length 6 is given explicitly because the text starts with a NUL; building it from the
  // pointer alone would give an empty string.
  Str tail = S(std::string("\0tail\xff", 6));
  tvr_fs_append_file(p.get(), tail.get());
  expect_none();
  Str back(tvr_fs_read_file(p.get()));
  expect_none();
  ASSERT_NE(back, nullptr);
  // Appending must continue right after byte 20000, so a NUL or an invalid UTF-8 byte that was
  // dropped or replaced on either side shows up as a difference here.
  EXPECT_EQ(text_of(back.get()), blob + std::string("\0tail\xff", 6));

  // Writing replaces; empty data still creates an empty file.
  Str empty = S("");
  tvr_fs_write_file(p.get(), empty.get());
  expect_none();
  EXPECT_EQ(get(path("blob")), "");
  Str fresh = S(path("fresh"));
  tvr_fs_append_file(fresh.get(), empty.get());
  expect_none();
  EXPECT_TRUE(exists(path("fresh")));
}

TEST_F(FsTest, WholeFileFailuresNameOperationAndPath) {
  Str missing = S(path("missing"));
  EXPECT_EQ(tvr_fs_read_file(missing.get()), nullptr);
  // expect_error also takes the error out of the cell, so the next call starts with nothing
  // pending.
  expect_error("ENOENT", "ENOENT: no such file or directory, open '" + path("missing") + "'");

  // A folder opens as a stream but fails on the first read.
  Str folder = S(dir_);
  EXPECT_EQ(tvr_fs_read_file(folder.get()), nullptr);
  expect_error("EISDIR", "EISDIR: illegal operation on a directory, read '" + dir_ + "'");

  Str deep = S(path("no/such/file"));
  Str data = S("x");
  tvr_fs_write_file(deep.get(), data.get());
  expect_error("ENOENT", "ENOENT: no such file or directory, open '" + path("no/such/file") + "'");
  // The variant with a mode must report the same operation name, open, as the plain write when the
  // parent folder is missing.
  tvr_fs_write_file_mode(deep.get(), data.get(), 0644);
  expect_error("ENOENT", "ENOENT: no such file or directory, open '" + path("no/such/file") + "'");

  // A path with a NUL inside is refused, not cut at the NUL (which would
  // read the file named by the part in front of it).
  put(path("cut"), "short");
  // Here too the explicit length, 5, carries the NUL and the ".txt" behind it into the path. The
  // file "cut" exists, so a path cut at the NUL would read "short" and raise nothing.
  Str cut = S(path("cut") + std::string("\0.txt", 5));
  EXPECT_EQ(tvr_fs_read_file(cut.get()), nullptr);
  // The fields are checked by hand because expect_error insists on the name "Error", while a
  // refused path raises a TypeError.
  Thrown t = take();
  EXPECT_EQ(t.name, "TypeError");
  EXPECT_EQ(t.code, "ERR_INVALID_ARG_VALUE");
}

TEST_F(FsTest, WriteFileModeRefusesBadModesBeforeTouchingDisk) {
  struct Case {
    double mode;
    const char* message;
  };
  // Infinity is also above the upper limit but gets the integer message, so the integer test comes
  // before the range test. The last two rows pin the number format: 4294967296 is printed plainly,
  // and 10000000000 with underscores between its groups of three digits.
  const Case cases[] = {
      {1.5, "The value of \"mode\" is out of range. It must be an integer. Received 1.5"},
      {kNaN, "The value of \"mode\" is out of range. It must be an integer. Received NaN"},
      {INFINITY, "The value of \"mode\" is out of range. It must be an integer. Received Infinity"},
      {-1, "The value of \"mode\" is out of range. It must be >= 0 && <= 4294967295. Received -1"},
      {4294967296.0,
       "The value of \"mode\" is out of range. It must be >= 0 && <= 4294967295. Received "
       "4294967296"},
      {1e10,
       "The value of \"mode\" is out of range. It must be >= 0 && <= 4294967295. Received "
       "10_000_000_000"},
  };
  Str p = S(path("never"));
  Str data = S("x");
  for (const Case& c : cases) {
    tvr_fs_write_file_mode(p.get(), data.get(), c.mode);
    expect_range(c.message);
    // Checked after each case, since a refused mode must stop the call before the file is opened
    // and created.
    EXPECT_FALSE(exists(path("never")));
  }
}

TEST_F(FsTest, WriteFileModeSetsBitsOnlyOnCreation) {
  Str p = S(path("moded"));
  std::string blob = binary_blob(300000);
  Str data = S(blob);
  tvr_fs_write_file_mode(p.get(), data.get(), 0750);
  expect_none();
  // 0750 shares no bit with 022, so the umask takes nothing away and the file keeps 0750.
  EXPECT_EQ(perm(path("moded")), 0750u & ~022u);
  EXPECT_EQ(get(path("moded")), blob);

  Str small = S("abc");
  tvr_fs_write_file_mode(p.get(), small.get(), 0600);
  expect_none();
  // The file already exists, so the 0600 of the second call is ignored while the contents are
  // still truncated and replaced.
  EXPECT_EQ(perm(path("moded")), 0750u & ~022u);
  EXPECT_EQ(get(path("moded")), "abc");

  // The top of the accepted range is clamped, not wrapped into other bits.
  Str big = S(path("big"));
  tvr_fs_write_file_mode(big.get(), small.get(), 4294967295.0);
  expect_none();
  // 07777 less 022 leaves 07755. perm keeps the set-id and sticky bits, so these are compared as
  // well.
  EXPECT_EQ(perm(path("big")), 07777u & ~022u);
}

TEST_F(FsTest, OpenTranslatesEveryFlagsString) {
  // The letters x and s may stand on either side of the main letter, so both spellings are listed
  // and must give the same result. The creates column also decides whether the file is put in
  // place before the open.
  struct Case {
    const char* flags;
    int access;
    bool append;
    bool sync;
    bool creates;
  };
  const Case cases[] = {
      {"r", O_RDONLY, false, false, false},   {"rs", O_RDONLY, false, true, false},
      {"sr", O_RDONLY, false, true, false},   {"r+", O_RDWR, false, false, false},
      {"rs+", O_RDWR, false, true, false},    {"sr+", O_RDWR, false, true, false},
      {"w", O_WRONLY, false, false, true},    {"wx", O_WRONLY, false, false, true},
      {"xw", O_WRONLY, false, false, true},   {"w+", O_RDWR, false, false, true},
      {"wx+", O_RDWR, false, false, true},    {"xw+", O_RDWR, false, false, true},
      {"a", O_WRONLY, true, false, true},     {"ax", O_WRONLY, true, false, true},
      {"xa", O_WRONLY, true, false, true},    {"as", O_WRONLY, true, true, true},
      {"sa", O_WRONLY, true, true, true},     {"a+", O_RDWR, true, false, true},
      {"ax+", O_RDWR, true, false, true},     {"xa+", O_RDWR, true, false, true},
      {"as+", O_RDWR, true, true, true},      {"sa+", O_RDWR, true, true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    std::string name = std::to_string(n++);
    name.insert(0, 1, 'f');
    // Rows that do not create need a file to open. The others must start without one, because
    // exclusive opens would fail and the permission check below needs a newly created file.
    if (!c.creates) put(path(name), "old");
    Str p = S(path(name));
    Str flags = S(c.flags);
    double fd = tvr_fs_open(p.get(), flags.get());
    expect_none();
    ASSERT_GE(fd, 0);
    int fl = fcntl(static_cast<int>(fd), F_GETFL);
    // The access mode is a small number inside the flags, not a set of separate bits, so it is
    // masked out and compared whole.
    EXPECT_EQ(fl & O_ACCMODE, c.access);
    EXPECT_EQ((fl & O_APPEND) != 0, c.append);
    // O_SYNC can consist of several bits, as on Linux where it includes O_DSYNC. Comparing with
    // the full mask keeps a descriptor that has just O_DSYNC from passing.
    EXPECT_EQ((fl & O_SYNC) == O_SYNC, c.sync);
    EXPECT_EQ(tvr_fs_close(fd), 0);
    if (c.creates) {
      // Under the fixture's umask a creation mode of 0666 comes out as 0644.
      EXPECT_EQ(perm(path(name)), 0644u);
    }
    // Exclusive rows refuse a file that is already there.
    if (strchr(c.flags, 'x') != nullptr) {
      // The 0 returned on failure is also a valid descriptor number, so a caller has to look at
      // the pending error and not at the value.
      EXPECT_EQ(tvr_fs_open(p.get(), flags.get()), 0);
      expect_error("EEXIST", "EEXIST: file already exists, open '" + path(name) + "'");
    }
  }

  put(path("trunc"), "old contents");
  Str t = S(path("trunc"));
  Str w = S("w");
  // Plain "w" must empty an existing file at the open itself, before anything is written.
  double fd = tvr_fs_open(t.get(), w.get());
  expect_none();
  tvr_fs_close(fd);
  EXPECT_EQ(get(path("trunc")), "");

  Str missing = S(path("missing"));
  Str r = S("r");
  EXPECT_EQ(tvr_fs_open(missing.get(), r.get()), 0);
  expect_error("ENOENT", "ENOENT: no such file or directory, open '" + path("missing") + "'");
}

TEST_F(FsTest, OpenRefusesUnknownFlagsWithoutCreating) {
  Str p = S(path("never"));
  // The match is exact: case counts, a trailing space is not trimmed, and "w" followed by a NUL
  // and "x" must not be taken for "w", which would create the file.
  for (const std::string& bad : {std::string("rw"), std::string(""), std::string("W"),
                                 std::string("r+ "), std::string("w\0x", 3)}) {
    Str flags = S(bad);
    EXPECT_EQ(tvr_fs_open(p.get(), flags.get()), 0);
    Thrown t = take();
    ASSERT_TRUE(t.pending);
    EXPECT_EQ(t.name, "TypeError");
    // This TypeError carries no code, unlike the one raised for a path with a NUL inside.
    EXPECT_EQ(t.code, "<none>");
    // Going through c_str cuts the text at its first NUL, so for the three-byte flags string the
    // message is expected to show just 'w'.
    EXPECT_EQ(t.message, "The argument 'flags' is invalid. Received '" +
                             std::string(bad.c_str()) + "'");
  }
  EXPECT_FALSE(exists(path("never")));
}

TEST_F(FsTest, CloseReportsBadDescriptor) {
  // A folder opened for reading serves as a descriptor that is known to be valid.
  int fd = open(dir_.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(tvr_fs_close(fd), 0);
  expect_none();
  // The first number has just been closed and nothing was opened since, so it is stale. The values
  // of 1e300 fit no int, and converting them directly would be undefined in C++, yet they too must
  // end as EBADF.
  for (double bad : {static_cast<double>(fd), 1e300, -1.0, -1e300}) {
    EXPECT_NE(tvr_fs_close(bad), 0);
    // The message ends after the operation, with no path, because the call is given nothing but a
    // descriptor.
    expect_error("EBADF", "EBADF: bad file descriptor, close");
  }
}

// unique_ptr does not call its deleter for null, so a Buf can take the result of a failed read
// directly.
struct BufDel {
  void operator()(tvr_bytes* b) const { tvr_bytes_release(b); }
};
using Buf = std::unique_ptr<tvr_bytes, BufDel>;

TEST(FsRangeChecks, ReadAndWriteCheckArgumentsInTheirOwnOrder) {
  // Eight bytes set the limits in the messages: an offset may be at most 8, and offset 2 leaves
  // room for a length of at most 6.
  Buf buf(tvr_bytes_new(TVR_BYTES_U8, 8));
  const std::string off = "The value of \"offset\" is out of range. It must be ";
  const std::string len = "The value of \"length\" is out of range. It must be ";
  const std::string pos = "The value of \"position\" is out of range. It must be ";
  struct Case {
    double offset, length, position;
    const char* read;   // null: returns 0 without an error
    const char* write;
  };
  const std::string off_int = off + "an integer. Received ";
  // 9007199254740991 is 2^53 - 1, the largest integer up to which doubles are exact one by one, so
  // 1e16 lies above it.
  const std::string off_rng = off + ">= 0 && <= 9007199254740991. Received ";
  // Kept as strings so the table can refer to them.
  const std::vector<std::pair<Case, std::pair<std::string, std::string>>> cases = {
      {{1.5, 1, 0, "", ""}, {off_int + "1.5", off_int + "1.5"}},
      {{kNaN, 1, 0, "", ""}, {off_int + "NaN", off_int + "NaN"}},
      {{-1, 1, 0, "", ""}, {off_rng + "-1", off_rng + "-1"}},
      {{1e16, 1, 0, "", ""},
       {off_rng + "10000000000000000", off_rng + "10_000_000_000_000_000"}},
      {{100, 0.5, 0, nullptr, ""}, {"", off + "<= 8. Received 100"}},
      {{9, 1, 0, "", ""}, {off_rng + "9", off + "<= 8. Received 9"}},
      {{0, -1, 0, "", ""}, {len + "<= 8. Received -1", len + ">= 0. Received -1"}},
      {{2, 7, 0, "", ""}, {len + "<= 6. Received 7", len + "<= 6. Received 7"}},
      {{2, INFINITY, 0, "", ""},
       {len + "<= 6. Received Infinity", len + "<= 6. Received Infinity"}},
      {{0, 1.5, 1.5, "", ""}, {pos + "an integer. Received 1.5", len + "an integer. Received 1.5"}},
      {{0, kNaN, 1.5, "", ""}, {pos + "an integer. Received 1.5", len + "an integer. Received NaN"}},
      {{0, 1, -2, "", ""}, {pos + ">= -1 && <= 9007199254740991. Received -2", "fd"}},
      {{0, 1, 1e16, "", ""},
       {pos + ">= -1 && <= 9007199254740991. Received 10_000_000_000_000_000", "fd"}},
  };
  // Reading truncates the length: 0.5 becomes 0 and returns before offset 100 is held against the
  // buffer, and 1.5 passes so that the bad position is reported. Writing demands an integer
  // length, and checks offset, then length, then descriptor; a bad position raises nothing there.
  for (const auto& entry : cases) {
    const Case& c = entry.first;
    SCOPED_TRACE("offset " + std::to_string(c.offset) + " length " + std::to_string(c.length));
    // fd -5: any call that got past the checks would fail on the fd instead.
    double got = tvr_fs_read_sync(buf.get(), -5, c.offset, c.length, c.position);
    EXPECT_EQ(got, 0);
    // A non-null entry says just that an error is due; the expected message is the first string of
    // the paired strings.
    if (c.read == nullptr) {
      expect_none();
    } else {
      expect_range(entry.second.first);
    }
    got = tvr_fs_write_sync(buf.get(), -5, c.offset, c.length, c.position);
    EXPECT_EQ(got, 0);
    // The marker "fd" stands for rows whose offset and length are accepted by the write, so the
    // error that arrives is the one about descriptor -5.
    if (entry.second.second == "fd") {
      expect_range("The value of \"fd\" is out of range. It must be >= 0 && <= 2147483647. "
                   "Received -5");
    } else {
      expect_range(entry.second.second);
    }
  }
}

TEST(FsRangeChecks, WriteChecksTheDescriptor) {
  const std::string fd = "The value of \"fd\" is out of range. It must be ";
  struct Case {
    double fd;
    std::string message;
  };
  // The limit is 2^31 - 1, the largest 32-bit int. 2147483648 is the first value above it and is
  // still printed without underscores.
  const Case cases[] = {
      {1.5, fd + "an integer. Received 1.5"},
      {kNaN, fd + "an integer. Received NaN"},
      {-1, fd + ">= 0 && <= 2147483647. Received -1"},
      {2147483648.0, fd + ">= 0 && <= 2147483647. Received 2147483648"},
      {1e10, fd + ">= 0 && <= 2147483647. Received 10_000_000_000"},
  };
  Str data = S("x");
  for (const Case& c : cases) {
    EXPECT_EQ(tvr_fs_write_str_sync(data.get(), c.fd, -1), 0);
    expect_range(c.message);
  }
}

TEST_F(FsTest, PositionedAndSequentialDescriptorIo) {
  put(path("io"), "hello world");
  int fd = open(path("io").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  Buf buf(tvr_bytes_new(TVR_BYTES_U8, 8));
  uint8_t* bytes = static_cast<uint8_t*>(buf->data);

  // A positioned read lands at the offset and leaves the file offset alone.
  EXPECT_EQ(tvr_fs_read_sync(buf.get(), fd, 1, 5, 6), 5);
  expect_none();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes) + 1, 5), "world");
  EXPECT_EQ(tvr_fs_read_sync(buf.get(), fd, 0, 2.7, -1), 2);  // fraction truncated
  expect_none();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 2), "he");
  // A length of NaN counts as 0 here: nothing is read and no error is raised.
  EXPECT_EQ(tvr_fs_read_sync(buf.get(), fd, 0, kNaN, -1), 0);
  expect_none();
  // The two bytes of the sequential read are the whole movement; the positioned read before it and
  // the empty one after it added nothing.
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 2);

  // Unusable positions write at the current offset; a good one writes there
  // without moving it.
  Str a = S("AB");
  EXPECT_EQ(tvr_fs_write_str_sync(a.get(), fd, -1), 2);
  Str b = S("CD");
  EXPECT_EQ(tvr_fs_write_str_sync(b.get(), fd, kNaN), 2);
  Str c = S("EF");
  EXPECT_EQ(tvr_fs_write_str_sync(c.get(), fd, 2.5), 2);
  Str d = S("Z");
  EXPECT_EQ(tvr_fs_write_str_sync(d.get(), fd, 0), 1);
  expect_none();
  // Three sequential writes of two bytes moved the offset from 2 to 8. The "Z" written at position
  // 0 left it there.
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 8);
  memcpy(bytes, "01234567", 8);
  EXPECT_EQ(tvr_fs_write_sync(buf.get(), fd, 5, 3, -1), 3);
  expect_none();
  close(fd);
  // Byte 0 is "Z", byte 1 the old "e", bytes 2 to 7 the three pairs in order, and bytes 8 to 10
  // are "567", taken from index 5 of the buffer.
  EXPECT_EQ(get(path("io")), "ZeABCDEF567");

  // A closed descriptor reaches the platform and comes back as EBADF.
  EXPECT_EQ(tvr_fs_read_sync(buf.get(), fd, 0, 1, -1), 0);
  expect_error("EBADF", "EBADF: bad file descriptor, read");
  // A descriptor too large for an int gives EBADF when reading, whereas the write functions answer
  // such a number with a RangeError.
  EXPECT_EQ(tvr_fs_read_sync(buf.get(), 1e300, 0, 1, -1), 0);
  expect_error("EBADF", "EBADF: bad file descriptor, read");
  // The number is within the range the write accepts, so it passes that check and it is the
  // platform that refuses it.
  EXPECT_EQ(tvr_fs_write_sync(buf.get(), fd, 0, 1, -1), 0);
  expect_error("EBADF", "EBADF: bad file descriptor, write");
}

// A signal stays pending just as long as it is blocked; unblocked, it is delivered at once. A true
// result therefore needs SIGPIPE to be blocked.
bool sigpipe_pending() {
  sigset_t set;
  sigpending(&set);
  return sigismember(&set, SIGPIPE) == 1;
}

bool sigpipe_blocked() {
  sigset_t set;
  // With a null new set the call changes nothing and merely reports the thread's current mask.
  pthread_sigmask(SIG_BLOCK, nullptr, &set);
  return sigismember(&set, SIGPIPE) == 1;
}

TEST(FsPipe, BrokenPipeIsAnErrorAndLeavesEarlierSignalsPending) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // With the read end gone before the first write, each write to the pipe fails with EPIPE and
  // raises SIGPIPE.
  close(fds[0]);
  Str data = S("lost");
  ASSERT_FALSE(sigpipe_blocked());

  // The process survives (SIGPIPE's default action would end it) and the
  // signal the write raised is taken, not left behind.
  EXPECT_EQ(tvr_fs_write_str_sync(data.get(), fds[1], -1), 0);
  expect_error("EPIPE", "EPIPE: broken pipe, write");
  EXPECT_FALSE(sigpipe_pending());
  // The mask must be back as it was, since a SIGPIPE left blocked would change how the rest of the
  // thread meets broken pipes.
  EXPECT_FALSE(sigpipe_blocked());

  // A SIGPIPE that was already waiting belongs to someone else.
  sigset_t only;
  sigset_t saved;
  sigemptyset(&only);
  sigaddset(&only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &only, &saved);
  // Sent to this thread while blocked, the signal waits instead of ending the process.
  pthread_kill(pthread_self(), SIGPIPE);
  ASSERT_TRUE(sigpipe_pending());
  EXPECT_EQ(tvr_fs_write_str_sync(data.get(), fds[1], -1), 0);
  expect_error("EPIPE", "EPIPE: broken pipe, write");
  // Standard signals do not queue, so the one raised by the write merges with the one already
  // waiting. Taking it after the write would swallow the earlier signal as well.
  EXPECT_TRUE(sigpipe_pending());
  EXPECT_TRUE(sigpipe_blocked());
  // The waiting signal has to be consumed before the old mask returns; unblocking it while still
  // pending would deliver it and end the test process.
  sigwaitinfo(&only, nullptr);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  close(fds[1]);
}

TEST(FsPipe, ReadsWholeDescriptorAsStringOrBytes) {
  std::string blob = binary_blob(30000);
  for (int as_bytes = 0; as_bytes < 2; as_bytes++) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Nothing reads until the whole blob is written, so it has to fit into the pipe's buffer or
    // this write would block for good.
    ASSERT_EQ(write(fds[1], blob.data(), blob.size()), static_cast<ssize_t>(blob.size()));
    // End of file is reported once the last write end is closed; left open, the read would wait
    // for more data.
    close(fds[1]);
    if (as_bytes) {
      Buf got(tvr_fs_read_fd_bytes(fds[0]));
      expect_none();
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->kind, TVR_BYTES_U8);
      ASSERT_EQ(got->len, blob.size());
      EXPECT_EQ(memcmp(got->data, blob.data(), blob.size()), 0);
    } else {
      Str got(tvr_fs_read_fd(fds[0]));
      expect_none();
      EXPECT_EQ(text_of(got.get()), blob);
    }
    close(fds[0]);
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[1]);
  Buf empty(tvr_fs_read_fd_bytes(fds[0]));
  expect_none();
  // An empty descriptor yields an object of length 0, which keeps null free to mean an error.
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->len, 0u);
  close(fds[0]);

  EXPECT_EQ(tvr_fs_read_fd(fds[0]), nullptr);
  expect_error("EBADF", "EBADF: bad file descriptor, read");
  EXPECT_EQ(tvr_fs_read_fd_bytes(-1), nullptr);
  expect_error("EBADF", "EBADF: bad file descriptor, read");
}

TEST_F(FsTest, CopyTruncatesAndTakesPermissionsOnlyWhenCreating) {
  std::string blob = binary_blob(200000);  // several stack-buffer chunks
  put(path("src"), blob, 0751);
  // The mode given to open is reduced by the umask and chmod's is not, so this fixes the source's
  // bits whatever the umask is.
  chmod(path("src").c_str(), 0751);
  Str src = S(path("src"));
  Str fresh = S(path("fresh"));
  tvr_fs_copyfile(src.get(), fresh.get());
  expect_none();
  EXPECT_EQ(get(path("fresh")), blob);
  EXPECT_EQ(perm(path("fresh")), 0751u & ~022u);

  // The old file is 400000 bytes long and its replacement 4, so a copy that did not truncate would
  // leave a long tail behind. The modes differ too, 0600 against 0644, to show whose bits survive.
  put(path("old"), blob + blob, 0600);
  Str old = S(path("old"));
  put(path("small"), "tiny", 0644);
  Str small = S(path("small"));
  tvr_fs_copyfile(small.get(), old.get());
  expect_none();
  EXPECT_EQ(get(path("old")), "tiny");
  EXPECT_EQ(perm(path("old")), 0600u);

  Str missing = S(path("missing"));
  tvr_fs_copyfile(missing.get(), fresh.get());
  // Both paths appear in the message even though just the source is at fault.
  expect_error("ENOENT", "ENOENT: no such file or directory, copyfile '" + path("missing") +
                             "' -> '" + path("fresh") + "'");
  Str nodir = S(path("nodir/x"));
  tvr_fs_copyfile(src.get(), nodir.get());
  expect_error("ENOENT", "ENOENT: no such file or directory, copyfile '" + path("src") +
                             "' -> '" + path("nodir/x") + "'");
  // A folder opens and stats like a file; the failure comes with the first read.
  Str folder = S(dir_);
  Str from_dir = S(path("from_dir"));
  tvr_fs_copyfile(folder.get(), from_dir.get());
  expect_error("EISDIR", "EISDIR: illegal operation on a directory, copyfile '" + dir_ +
                             "' -> '" + path("from_dir") + "'");
}

TEST_F(FsTest, CopyOntoItselfLeavesTheFileIntact) {
  std::string blob = binary_blob(100000);
  put(path("f"), blob, 0640);
  // A hard link has another name but the same inode, so comparing paths, even resolved ones, would
  // not recognise it as the same file.
  ASSERT_EQ(link(path("f").c_str(), path("hard").c_str()), 0);
  ASSERT_EQ(symlink(path("f").c_str(), path("soft").c_str()), 0);
  // The target "f" is relative and is resolved against the folder that holds the link, not the
  // working directory.
  ASSERT_EQ(symlink("f", path("rel").c_str()), 0);
  Str f = S(path("f"));
  // The same name, a hard link, links either way, a name that winds back.
  for (const std::pair<std::string, std::string>& pair :
       {std::make_pair(path("f"), path("f")), std::make_pair(path("f"), path("hard")),
        std::make_pair(path("hard"), path("f")), std::make_pair(path("f"), path("soft")),
        std::make_pair(path("soft"), path("f")), std::make_pair(path("rel"), path("hard")),
        std::make_pair(path("f"), dir_ + "/./f")}) {
    SCOPED_TRACE(pair.first + " -> " + pair.second);
    Str src = S(pair.first);
    Str dst = S(pair.second);
    tvr_fs_copyfile(src.get(), dst.get());
    expect_none();
    // Opening the destination with truncation before noticing that it is the source would leave
    // the file empty, and this comparison would fail.
    EXPECT_EQ(get(path("f")), blob);
    EXPECT_EQ(perm(path("f")), 0640u);
  }
  // A copy onto a link to another file still replaces that file's bytes.
  put(path("other"), "other");
  ASSERT_EQ(symlink(path("other").c_str(), path("to_other").c_str()), 0);
  Str to_other = S(path("to_other"));
  tvr_fs_copyfile(f.get(), to_other.get());
  expect_none();
  // The link is followed and leads to another inode, so the copy goes ahead and the linked file
  // receives the bytes.
  EXPECT_EQ(get(path("other")), blob);
}

TEST_F(FsTest, RenameRaisesOrReportsTheErrorNumber) {
  put(path("a"), "A");
  Str a = S(path("a"));
  Str b = S(path("b"));
  tvr_fs_rename(a.get(), b.get());
  expect_none();
  EXPECT_EQ(get(path("b")), "A");
  EXPECT_FALSE(exists(path("a")));

  const std::string two = "'" + path("a") + "' -> '" + path("b") + "'";
  tvr_fs_rename(a.get(), b.get());
  expect_error("ENOENT", "ENOENT: no such file or directory, rename " + two);
  // The raw form hands back the number and leaves the cell empty, so a caller can decide about the
  // error before raising it.
  EXPECT_EQ(tvr_fs_rename_raw(a.get(), b.get()), ENOENT);
  expect_none();
  EXPECT_EQ(tvr_fs_rename_raw(b.get(), a.get()), 0);
  // No rename is tried here; the given number is simply turned into the error that a failed rename
  // would raise.
  tvr_fs_rename_error(EXDEV, a.get(), b.get());
  expect_error("EXDEV", "EXDEV: cross-device link not permitted, rename " + two);
  tvr_fs_throw2(60, "copyfile", a.get(), b.get());
  // A number without a table name goes through the two-path form in the same way, as "E60" with
  // the platform's text, and the operation is whatever the caller passes.
  expect_error("E60", std::string("E60: ") + strerror(60) + ", copyfile " + two);
}

TEST_F(FsTest, PathOperations) {
  put(path("file"), "x", 0644);
  Str file = S(path("file"));
  Str missing = S(path("missing"));
  ASSERT_EQ(symlink(path("missing").c_str(), path("dangling").c_str()), 0);
  ASSERT_EQ(symlink(path("file").c_str(), path("link").c_str()), 0);
  Str dangling = S(path("dangling"));
  Str link = S(path("link"));

  EXPECT_EQ(tvr_fs_exists(file.get()), 1);
  EXPECT_EQ(tvr_fs_exists(link.get()), 1);
  // The link itself is there, but the test follows it to a missing target, so the answer is 0.
  EXPECT_EQ(tvr_fs_exists(dangling.get()), 0);
  EXPECT_EQ(tvr_fs_exists(missing.get()), 0);
  expect_none();

  tvr_fs_access(file.get(), R_OK | W_OK);
  expect_none();
  tvr_fs_access(missing.get(), F_OK);
  expect_error("ENOENT", "ENOENT: no such file or directory, access '" + path("missing") + "'");

  tvr_fs_chmod(file.get(), 0600);
  expect_none();
  EXPECT_EQ(perm(path("file")), 0600u);
  tvr_fs_chmod(missing.get(), 0600);
  expect_error("ENOENT", "ENOENT: no such file or directory, chmod '" + path("missing") + "'");

  // -1 leaves an id as it is; the own group is always allowed.
  tvr_fs_chown(file.get(), -1, static_cast<double>(getgid()));
  expect_none();
  tvr_fs_chown(file.get(), -1, -1);
  expect_none();
  struct stat st;
  ASSERT_EQ(stat(path("file").c_str(), &st), 0);
  // The owner must still be the test's own user, since each call passed -1 for it.
  EXPECT_EQ(st.st_uid, getuid());
  EXPECT_EQ(st.st_gid, getgid());
  tvr_fs_chown(missing.get(), -1, -1);
  expect_error("ENOENT", "ENOENT: no such file or directory, chown '" + path("missing") + "'");

  // This path holds both a "." step and a link, so resolving it has to remove the one and follow
  // the other.
  Str winding = S(dir_ + "/./link");
  Str real(tvr_fs_realpath(winding.get()));
  expect_none();
  char want[PATH_MAX];
  // The expected path is resolved by the platform as well, because the folder above the scratch
  // folder may itself be reached through a link.
  ASSERT_NE(realpath(path("file").c_str(), want), nullptr);
  EXPECT_EQ(text_of(real.get()), want);
  EXPECT_EQ(tvr_fs_realpath(dangling.get()), nullptr);
  // A failed resolution names lstat as its operation and quotes the path as given, not the missing
  // target.
  expect_error("ENOENT", "ENOENT: no such file or directory, lstat '" + path("dangling") + "'");

  tvr_fs_unlink(link.get());
  expect_none();
  EXPECT_FALSE(exists(path("link")));
  // Unlinking removes the link and leaves the file it points to.
  EXPECT_TRUE(exists(path("file")));
  tvr_fs_unlink(missing.get());
  expect_error("ENOENT", "ENOENT: no such file or directory, unlink '" + path("missing") + "'");
}

// Answers 1 for requests below 4096 bytes and 0 from there on, so small strings can still be made
// while the read buffer is refused.
int refuse_read_buffers(size_t size) { return size < 4096 ? 1 : 0; }
// The limit of 8192 lets the first read buffer through and refuses the larger one needed to grow
// it.
int refuse_growth(size_t size) { return size < 8192 ? 1 : 0; }

// Runs in a child process and touches no files of its own.
TEST(FsDeathTest, ReadBuffersTrapWhenMemoryRunsOut) {
  // The threadsafe style starts the test program afresh for the child instead of carrying on from
  // a bare fork, so the gate set inside the trapped body never affects this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_TRAP(
      {
        Str devnull = S("/dev/null");
        tvr_mem_set_gate(refuse_read_buffers);
        tvr_fs_read_file(devnull.get());
      },
      "tolvc: out of memory\n", "TV4017");
  // 3000 bytes leave fewer than 2048 free in the first buffer, so the read
  // loop must grow it before reading again.
  EXPECT_TRAP(
      {
        int fds[2];
        if (pipe(fds) != 0) abort();
        std::string blob(3000, 'x');
        if (write(fds[1], blob.data(), blob.size()) != 3000) abort();
        close(fds[1]);
        tvr_mem_set_gate(refuse_growth);
        tvr_fs_read_fd(fds[0]);
      },
      "tolvc: out of memory\n", "TV4017");
}

}  // namespace
