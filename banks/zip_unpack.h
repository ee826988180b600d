// Unpacking a downloaded zip archive into a folder of our own, in process.
// Only regular files and folders whose names stay inside that folder are
// written; anything else refuses the whole archive.
#pragma once

#include <cstdint>
#include <string>

namespace norve {

struct ZipUnpackLimits {
  // An archive past either limit is refused as it unpacks, so a small
  // hostile archive cannot fill the disk.
  std::uint64_t maxBytes = std::uint64_t{4} << 30;
  std::uint64_t maxEntries = 100000;
};

enum class ZipUnpackOutcome {
  unpacked,
  cannotOpen,   // the archive file cannot be read at all
  notReadable,  // not a zip, damaged, or an entry we refuse to write
  tooLarge,     // unpacks to more than maxBytes
  tooManyEntries,
};

// Unpacks the zip archive at `archivePath` into `folder`, which must exist.
// Entry names are taken as UTF-8 whatever the process locale.
// The archive file is removed once it is open, so an entry of the same name
// neither clashes with it nor reads it. On any outcome but `unpacked` the
// folder may hold part of the archive; the caller removes it.
ZipUnpackOutcome unpackZip(const std::string& archivePath, const std::string& folder, const ZipUnpackLimits& limits);

// Whether an entry name is one we write: not empty, not absolute, no ".."
// component, and naming something inside the folder (not "." or "./", the
// folder itself).
bool isContainedEntryName(const std::string& name);

}  // namespace norve
