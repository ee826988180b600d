/*
 * Runs the unpacker on archives built in memory and checks both the outcome and what is left on
 * disk. Unpacking writes the archive beside an empty out folder, so an entry that climbs one level
 * would land in the scratch folder, where a test can see it. Hand-laid archives supply odd names
 * and file types, while libarchive's writer supplies compressed data that expands far beyond its
 * stored size. The locale test changes state of the whole process and restores it through a scoped
 * object.
 */
#include "zip_unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bank_test_util.h"
#include "zip_test_util.h"

namespace {

namespace fs = std::filesystem;
using banktest::file;
using banktest::readText;
using banktest::folder;
using banktest::utf8File;
using banktest::ZipEntry;
using norve::ZipUnpackOutcome;

// A zip of one deflated entry of `size` zero bytes: a few kilobytes that
// unpack to megabytes.
std::string deflatedZeros(const char* name, size_t size) {
  // Holds only the compressed output, so 1 MiB is ample for the 8 MiB of zeros used below.
  std::vector<char> buffer(1 << 20);
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, name);
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_size(e, static_cast<la_int64_t>(size));
  archive_write_header(a, e);
  const std::string chunk(64 * 1024, '\0');
  for (size_t done = 0; done < size; done += chunk.size()) archive_write_data(a, chunk.data(), chunk.size());
  archive_entry_free(e);
  // Closing writes the central directory, so the used count is complete only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

// A scratch folder with the archive at in.zip and an empty out/ to unpack to.
struct Unpacking {
  // The order of these members matters: base is initialised from dir, and out from base.
  banktest::ScratchDir dir{"zip-unpack"};
  fs::path base{dir.str()};
  fs::path out = base / "out";

  ZipUnpackOutcome unpack(const std::string& zip, norve::ZipUnpackLimits limits = {}) {
    // unpackZip needs the folder to exist, and it removes the archive it opens, so each call
    // prepares both anew.
    fs::create_directories(out);
    dir.write("in.zip", zip);
    return norve::unpackZip((base / "in.zip").string(), out.string(), limits);
  }
};

TEST(ZipUnpack, WritesFilesAndFoldersWithPlainPermissions) {
  Unpacking u;
  ZipEntry script = file("Kit/run.sh", "#!/bin/sh\n");
  script.mode = S_IFREG | 06777;  // set-id and world-writable bits are not kept
  // No entry names Kit/samples, so its file also shows that missing parent folders are created.
  ASSERT_EQ(u.unpack(banktest::zipArchive({folder("Kit/"), file("Kit/bank.json", "{}"), script,
                                           file("Kit/samples/a.wav", "RIFF"), file("bank.zip", "inner")})),
            ZipUnpackOutcome::unpacked);
  EXPECT_EQ(readText(u.out / "Kit" / "bank.json"), "{}");
  EXPECT_EQ(readText(u.out / "Kit" / "samples" / "a.wav"), "RIFF");
  struct stat st {};
  ASSERT_EQ(::stat((u.out / "Kit" / "run.sh").c_str(), &st), 0);
  // The unpacker sets 0644 on files whatever the archive says: 07000 covers the set-id and sticky
  // bits, 0022 writing by group and others.
  EXPECT_EQ(st.st_mode & 07000, 0u);
  EXPECT_EQ(st.st_mode & 0022, 0u);
  // The archive is gone once open, so an entry of its own name unpacks whole.
  EXPECT_FALSE(fs::exists(u.base / "in.zip"));
  EXPECT_EQ(readText(u.out / "bank.zip"), "inner");
}

TEST(ZipUnpack, RefusesEntriesThatAreNotPlainContainedFilesOrFolders) {
  struct Case {
    const char* what;
    ZipEntry entry;
  };
  const Case cases[] = {
      {"parent traversal", file("../escaped.txt", "x")},
      {"traversal inside a path", file("Kit/../../escaped.txt", "x")},
      {"absolute name", file((fs::temp_directory_path() / "plimb-escaped.txt").string(), "x")},
      {"symbolic link", {"link", "/etc", S_IFLNK | 0777}},
      {"character device", {"tty", "", S_IFCHR | 0644}},
      {"block device", {"disk", "", S_IFBLK | 0644}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Unpacking u;
    // The refused entry comes second, so the refusal has to happen partway, after a good file has
    // been accepted.
    EXPECT_EQ(u.unpack(banktest::zipArchive({file("bank.json", "{}"), c.entry})), ZipUnpackOutcome::notReadable);
    // Both traversal names resolve to this path, one level above out.
    EXPECT_FALSE(fs::exists(u.base / "escaped.txt"));
    EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "plimb-escaped.txt"));
    // symlink_status looks at the link itself; following it would test the target instead.
    EXPECT_FALSE(fs::exists(fs::symlink_status(u.out / "link")));
  }
}

// The process locale for the life of the object, then the one before.
class ScopedLocale {
 public:
  // The name is copied at once, because a later setlocale call may overwrite the string this one
  // returns.
  explicit ScopedLocale(const char* name) : old_(std::setlocale(LC_ALL, nullptr)) {
    // A null result means the locale is not available and the old one is still in force; callers
    // must check active() before relying on it.
    active_ = std::setlocale(LC_ALL, name) != nullptr;
  }
  ~ScopedLocale() { std::setlocale(LC_ALL, old_.c_str()); }
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;
  bool active() const { return active_; }

 private:
  std::string old_;
  bool active_ = false;
};

TEST(ZipUnpack, TakesNamesAsUtf8WhateverTheProcessLocale) {
  const std::string cafe = "Caf\xC3\xA9";  // "Café"
  const std::string kana = "\xE3\x82\xAD\xE3\x83\x83\xE3\x82\xAF.wav";  // three kana
  // The last name is not flagged: its bytes are taken as they stand.
  const std::string bank = banktest::zipArchive(
      {utf8File(cafe + "/bank.json", "{}"), utf8File(cafe + "/" + kana, "RIFF"), file(cafe + "/plain.wav", "plain")});
  // Containment holds for the same names in any locale.
  const std::string escaping = banktest::zipArchive({utf8File(cafe + "/../../" + kana, "x")});
  // "C" and "POSIX" have no characters for these names, while "C.UTF-8" does; the bytes on disk
  // must match in all three.
  for (const char* locale : {"C", "POSIX", "C.UTF-8"}) {
    SCOPED_TRACE(locale);
    ScopedLocale scoped(locale);
    ASSERT_TRUE(scoped.active());
    Unpacking u;
    ASSERT_EQ(u.unpack(bank), ZipUnpackOutcome::unpacked);
    EXPECT_EQ(readText(u.out / cafe / "bank.json"), "{}");
    EXPECT_EQ(readText(u.out / cafe / kana), "RIFF");
    EXPECT_EQ(readText(u.out / cafe / "plain.wav"), "plain");
    Unpacking v;
    EXPECT_EQ(v.unpack(escaping), ZipUnpackOutcome::notReadable);
    EXPECT_FALSE(fs::exists(v.base / kana));
  }
}

TEST(ZipUnpack, RefusesEntriesNamingTheFolderItself) {
  // Unpacked, a file of such a name would take the folder's place.
  const ZipEntry entries[] = {file(".", "x"), file("./", "x"), folder("./"), file("a/..", "x"), file(".//.", "x")};
  for (const ZipEntry& e : entries) {
    SCOPED_TRACE(e.name);
    // The bad entry is tried both while the folder is still empty and after it holds a file and a
    // subfolder.
    for (bool first : {true, false}) {
      Unpacking u;
      const auto zip = first ? banktest::zipArchive({e, file("bank.json", "{}")})
                             : banktest::zipArchive({file("bank.json", "{}"), folder("Kit/"), e});
      EXPECT_EQ(u.unpack(zip), ZipUnpackOutcome::notReadable);
      // The outcome alone would not show whether the folder had been replaced by a file.
      EXPECT_TRUE(fs::is_directory(u.out));
    }
  }
}

TEST(ZipUnpack, RefusesWhatIsNotAWholeZip) {
  const std::string whole = banktest::zipArchive({file("bank.json", "{\"v\":1}")});
  std::string corrupted = whole;
  // The local header is 30 bytes and the name "bank.json" 9, and the data is stored uncompressed,
  // so this index hits its opening brace.
  corrupted[30 + 9] = '[';  // the first data byte: the checksum no longer matches
  for (const std::string& bytes : {std::string("plain text, no archive"), std::string(),
                                   whole.substr(0, whole.size() / 2), corrupted}) {
    Unpacking u;
    EXPECT_EQ(u.unpack(bytes), ZipUnpackOutcome::notReadable);
  }
  Unpacking u;
  fs::create_directories(u.out);
  // Called directly, since the helper would write an archive first.
  EXPECT_EQ(norve::unpackZip((u.base / "missing.zip").string(), u.out.string(), {}), ZipUnpackOutcome::cannotOpen);
}

TEST(ZipUnpack, StopsAtTheSizeAndEntryLimits) {
  const std::string part(40 * 1024, 'a');
  const auto threeParts = banktest::zipArchive({file("a", part), file("b", part), file("c", part)});
  {
    Unpacking u;  // each entry fits, together they do not
    // Two parts leave 20 KiB of the 100 KiB budget, less than the third needs.
    EXPECT_EQ(u.unpack(threeParts, {100 * 1024, 100}), ZipUnpackOutcome::tooLarge);
  }
  {
    Unpacking u;
    // Both limits are inclusive: 120 KiB brings the budget to exactly zero, and the third entry
    // equals the maximum of 3.
    EXPECT_EQ(u.unpack(threeParts, {120 * 1024, 3}), ZipUnpackOutcome::unpacked);
  }
  {
    Unpacking u;
    EXPECT_EQ(u.unpack(threeParts, {1 << 20, 2}), ZipUnpackOutcome::tooManyEntries);
  }
  {
    Unpacking u;  // a small archive that would unpack to 8 MiB
    const std::string bomb = deflatedZeros("zeros.bin", 8u << 20);
    ASSERT_LT(bomb.size(), 64u * 1024);
    // The declared 8 MiB already exceeds the budget, so this is refused before any data is
    // written.
    EXPECT_EQ(u.unpack(bomb, {1 << 20, 100}), ZipUnpackOutcome::tooLarge);
  }
  {
    Unpacking u;  // the same bomb listing 1 KiB in both headers, past the early check
    std::string bomb = deflatedZeros("zeros.bin", 8u << 20);
    const size_t central = bomb.find("PK\x01\x02");
    ASSERT_NE(central, std::string::npos);
    // Little-endian 0x400, or 1024. The explicit length is needed because the first byte is zero
    // and would end a C string.
    const std::string kib("\x00\x04\x00\x00", 4);
    // The uncompressed size sits at offset 22 in the local header and at 24 in the central one;
    // both are changed so that they agree.
    bomb.replace(22, 4, kib);
    bomb.replace(central + 24, 4, kib);
    EXPECT_EQ(u.unpack(bomb, {1 << 20, 100}), ZipUnpackOutcome::tooLarge);
    std::error_code ec;
    const auto written = fs::file_size(u.out / "zeros.bin", ec);
    EXPECT_FALSE(ec);
    // Each block is charged to the budget before it is written, so the partial file left behind
    // cannot exceed the limit.
    EXPECT_LE(written, 1u << 20);
  }
  {
    Unpacking u;  // without the limit, the lie is still found: damaged data
    std::string bomb = deflatedZeros("zeros.bin", 1u << 20);
    const size_t central = bomb.find("PK\x01\x02");
    const std::string kib("\x00\x04\x00\x00", 4);
    bomb.replace(22, 4, kib);
    bomb.replace(central + 24, 4, kib);
    // The default budget of 4 GiB is never reached; the refusal comes from the reader, when the
    // data does not match the listed size.
    EXPECT_EQ(u.unpack(bomb), ZipUnpackOutcome::notReadable);
  }
}

// A ".." component is refused even where the path would resolve inside, as in "a/../b", but dots
// within a longer component are ordinary text. In "./Kit/" the "." and the empty last part count
// for nothing and "Kit" makes the name valid, whereas ".//." has no such part.
TEST(ZipUnpack, EntryNamesMustStayInside) {
  const std::pair<const char*, bool> cases[] = {
      {"bank.json", true}, {"Kit/a.wav", true},  {"./Kit/", true},      {"a..b/c", true},  {"..hidden", true},
      {"", false},         {"/abs", false},      {"..", false},         {"../x", false},   {"a/../b", false},
      {"a/..", false},     {"a//../b", false},   {".", false},          {"./", false},     {".//.", false},
      {"./x", true},
  };
  for (const auto& [name, inside] : cases) EXPECT_EQ(norve::isContainedEntryName(name), inside) << name;
}

}  // namespace
