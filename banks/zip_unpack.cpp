#include "zip_unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <unistd.h>

#include <memory>

namespace norve {

namespace {

struct ReaderFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

// Zip tools mark names they wrote in UTF-8, and the reader converts those to
// the locale's character set, failing (and losing the name) where the locale
// has none for them, as in "C". For the unpack this thread's character set is
// UTF-8, so every host unpacks the same names to the same bytes on disk; the
// process's locale is left alone.
class Utf8Names {
 public:
  Utf8Names() {
    utf8_ = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (utf8_ != static_cast<locale_t>(nullptr)) old_ = ::uselocale(utf8_);
  }
  ~Utf8Names() {
    if (utf8_ == static_cast<locale_t>(nullptr)) return;
    ::uselocale(old_);
    ::freelocale(utf8_);
  }
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;

 private:
  locale_t utf8_;
  locale_t old_ = static_cast<locale_t>(nullptr);
};

// The entry's name as UTF-8; a name not flagged as UTF-8 whose bytes are no
// UTF-8 text is taken byte for byte, as the archive holds it.
const char* entryName(archive_entry* entry) {
  const char* utf8 = archive_entry_pathname_utf8(entry);
  return utf8 != nullptr ? utf8 : archive_entry_pathname(entry);
}

// One entry's data, block by block, counted against what the archive may
// still unpack to.
ZipUnpackOutcome copyData(archive* in, archive* out, std::uint64_t& budget) {
  for (;;) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(in, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return ZipUnpackOutcome::unpacked;
    // Here even a warning means damaged data (a wrong checksum or size).
    if (r != ARCHIVE_OK) return ZipUnpackOutcome::notReadable;
    if (size > budget) return ZipUnpackOutcome::tooLarge;
    budget -= size;
    if (archive_write_data_block(out, block, size, offset) < ARCHIVE_WARN) return ZipUnpackOutcome::notReadable;
  }
}

}  // namespace

bool isContainedEntryName(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  bool namesSomething = false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const size_t length = end - start;
    if (name.compare(start, length, "..") == 0) return false;
    if (length != 0 && name.compare(start, length, ".") != 0) namesSomething = true;
    start = end + 1;
  }
  // Only empty and "." components name the folder itself.
  return namesSomething;
}

ZipUnpackOutcome unpackZip(const std::string& archivePath, const std::string& folder, const ZipUnpackLimits& limits) {
  const Utf8Names utf8Names;
  std::unique_ptr<archive, ReaderFree> in(archive_read_new());
  std::unique_ptr<archive, WriterFree> out(archive_write_disk_new());
  if (!in || !out) return ZipUnpackOutcome::cannotOpen;
  // Entries are read from the central directory, the archive's index: a file
  // cut short is refused, not read as far as it happens to go.
  archive_read_support_format_zip_seekable(in.get());
  if (archive_read_open_filename(in.get(), archivePath.c_str(), 64 * 1024) != ARCHIVE_OK) {
    // A file that is there but not a zip opens and fails at its first header;
    // one that cannot be opened at all is a different fault.
    const bool missing = ::access(archivePath.c_str(), R_OK) != 0;
    ::unlink(archivePath.c_str());
    return missing ? ZipUnpackOutcome::cannotOpen : ZipUnpackOutcome::notReadable;
  }
  ::unlink(archivePath.c_str());

  // Names are checked here before anything is written; the writer's own ".."
  // refusal stays on as a second guard. Owners, permissions, times and
  // extended attributes from the archive are not restored: every file gets
  // plain user permissions, so no entry can carry set-id bits.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT);

  std::uint64_t budget = limits.maxBytes;
  std::uint64_t entries = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // A warning (a name in an unexpected character set, say) still gives a
    // usable entry; only failures refuse the archive.
    if (r < ARCHIVE_WARN) return ZipUnpackOutcome::notReadable;
    if (++entries > limits.maxEntries) return ZipUnpackOutcome::tooManyEntries;

    const char* raw = entryName(entry);
    if (raw == nullptr || !isContainedEntryName(raw)) return ZipUnpackOutcome::notReadable;
    // Links of either kind and devices could reach outside the folder or
    // stand for something other than bank data.
    const auto type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr ||
        (type != AE_IFREG && type != AE_IFDIR)) {
      return ZipUnpackOutcome::notReadable;
    }
    if (type == AE_IFREG && archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 &&
        static_cast<std::uint64_t>(archive_entry_size(entry)) > budget) {
      return ZipUnpackOutcome::tooLarge;
    }

    // Set as bytes, which the writer takes as they are.
    const std::string target = folder + "/" + raw;
    archive_entry_copy_pathname(entry, target.c_str());
    archive_entry_set_perm(entry, type == AE_IFDIR ? 0755 : 0644);
    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) return ZipUnpackOutcome::notReadable;
    if (type == AE_IFREG) {
      const ZipUnpackOutcome copied = copyData(in.get(), out.get(), budget);
      if (copied != ZipUnpackOutcome::unpacked) return copied;
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) return ZipUnpackOutcome::notReadable;
  }
  if (archive_write_close(out.get()) < ARCHIVE_WARN) return ZipUnpackOutcome::notReadable;
  return ZipUnpackOutcome::unpacked;
}

}  // namespace norve
