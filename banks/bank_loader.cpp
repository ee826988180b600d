#include "bank_loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <utility>

#include "bank_json.h"
#include "sampler_instrument.h"
#include "sha256.h"
#include "zip_unpack.h"

namespace norve {

namespace {

constexpr const char* kManifestFormat = "norve-sound-pack/v1";
constexpr const char* kNoDocument = "bank.json names no readable instrument/kit document";

std::string joinPath(const std::string& base, const std::string& relative) {
  if (relative.empty()) return base;
  if (relative.front() == '/') return relative;
  if (base.empty()) return relative;
  return base.back() == '/' ? base + relative : base + "/" + relative;
}

// A manifest path may name only files inside the bank folder. A NUL byte
// (a "\u0000" escape in the manifest) is refused too: the file system would
// stop reading the path there and open something other than what was checked.
bool pathIsContained(const std::string& relative) {
  if (relative.empty() || relative.front() == '/' || relative.find('\\') != std::string::npos ||
      relative.find('\0') != std::string::npos) {
    return false;
  }
  size_t begin = 0;
  while (true) {
    const size_t slash = relative.find('/', begin);
    const size_t end = slash == std::string::npos ? relative.size() : slash;
    if (relative.compare(begin, end - begin, "..") == 0) return false;
    if (slash == std::string::npos) return true;
    begin = slash + 1;
  }
}

const JsonValue* arrayMember(const JsonValue& object, const char* name) {
  const JsonValue* v = object.find(name);
  return v != nullptr && v->kind == JsonValue::kArray ? v : nullptr;
}

// Saturates the way the target's float-to-integer conversion does: NaN and
// negatives to 0, too large to all bits set.
uint64_t toUnsigned64(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(x);
}

// A preset document that cannot be used leaves its entry out, unreported.
void readPreset(const std::string& folder, const JsonValue& entry, StagedBank& bank) {
  StagedPreset preset;
  preset.id = entry.str("id", "");
  if (preset.id.empty()) return;
  preset.name = entry.str("name", "");
  if (preset.name.empty()) preset.name = preset.id;
  preset.instrument = entry.str("instrument", "");
  const std::string documentPath = entry.str("document", "");
  if (!pathIsContained(documentPath)) return;
  std::vector<uint8_t> bytes;
  JsonValue document;
  if (!readWholeFile(joinPath(folder, documentPath), bytes) || !parseJsonDocument(bytes, document) ||
      document.kind != JsonValue::kObject) {
    return;
  }
  const JsonValue* params = document.find("params");
  if (params == nullptr || params->kind != JsonValue::kObject) return;
  for (const auto& [path, value] : params->object) {
    if (value.kind == JsonValue::kNumber && std::isfinite(value.number)) preset.params.emplace_back(path, value.number);
  }
  if (!preset.params.empty()) bank.presets.push_back(std::move(preset));
}

// The first entry of `list` with a document whose id matches (any id when
// `instrument` is empty).
const JsonValue* chooseEntry(const JsonValue* list, const std::string& instrument) {
  if (list == nullptr) return nullptr;
  for (const JsonValue& entry : list->array) {
    if (entry.kind != JsonValue::kObject) continue;
    if (!instrument.empty() && entry.str("id", "") != instrument) continue;
    if (!entry.str("document", "").empty()) return &entry;
  }
  return nullptr;
}

void fail(RuntimeBankLoad& load, RuntimeBankOutcome outcome, std::string message) {
  load.outcome = outcome;
  load.message = std::move(message);
}

// Opens `path` for reading when it is a regular file, with `info` its
// status; -1 otherwise. Opened without blocking and checked before reading:
// a bank folder may hold a named pipe or a device under an asset's name, and
// opening a pipe for reading would hold the host's main thread until some
// writer came along. A directory, which some file systems let be opened and
// sized, is no file to read either.
int openRegularFile(const std::string& path, struct stat& info) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Reads the whole of the open file `fd`, which it closes, into bytes; false
// (bytes empty) when it cannot be read completely.
bool readOpenFile(int fd, std::vector<uint8_t>& bytes) {
  bytes.clear();
  FILE* file = ::fdopen(fd, "rb");
  if (file == nullptr) {
    ::close(fd);
    return false;
  }
  bool ok = false;
  if (std::fseek(file, 0, SEEK_END) == 0) {
    const long size = std::ftell(file);
    if (size >= 0 && std::fseek(file, 0, SEEK_SET) == 0) {
      // A size no memory can hold fails the read rather than the caller.
      try {
        bytes.resize(static_cast<size_t>(size));
        ok = bytes.empty() || std::fread(bytes.data(), 1, bytes.size(), file) == bytes.size();
      } catch (const std::exception&) {
        ok = false;
      }
    }
  }
  std::fclose(file);
  if (!ok) std::vector<uint8_t>().swap(bytes);
  return ok;
}

// An assetTable entry's members, with their defaults.
struct AssetEntry {
  std::string id, path, sha256, codec;
  double declared;  // "bytes"; negative declares nothing

  explicit AssetEntry(const JsonValue& entry)
      : id(entry.str("id", "")), path(entry.str("path", "")), sha256(entry.str("sha256", "")),
        codec(entry.str("codec", "wav")) {
    const JsonValue* bytes = entry.find("bytes");
    declared = bytes != nullptr && bytes->kind == JsonValue::kNumber ? bytes->number : -1.0;
  }

  // The refusal an entry earns before its file is looked at; false when none.
  bool refuse(RuntimeBankLoad& out) const {
    if (id.empty() || path.empty()) {
      fail(out, RuntimeBankOutcome::kBankMalformed, "assetTable entry missing id or path");
    } else if (!pathIsContained(path)) {
      fail(out, RuntimeBankOutcome::kBankMalformed, "asset \"" + id + "\" path escapes the bank directory");
    } else if (codec != "wav") {
      fail(out, RuntimeBankOutcome::kBankUnsupportedCodec,
           "asset \"" + id + "\" codec \"" + codec + "\" is not decoded by the native runtime loader (wav only)");
    } else {
      return false;
    }
    return true;
  }
};

using FileKey = std::pair<dev_t, ino_t>;

std::string tooLargeMessage(uint64_t needed, uint64_t limit) {
  return "bank assets need " + std::to_string(needed) + " bytes of memory, more than the " + std::to_string(limit) +
         " a bank may hold";
}

// What the asset files of the table would take in memory, each distinct file
// once, over the entries the load reads: those before the first one it
// refuses without reading a file. Found from the files' sizes alone.
uint64_t assetBytesNeeded(const std::string& folder, const JsonValue& assetTable) {
  std::map<FileKey, uint64_t> sizes;
  uint64_t total = 0;
  RuntimeBankLoad ignored;
  for (const JsonValue& element : assetTable.array) {
    if (element.kind != JsonValue::kObject) continue;
    const AssetEntry entry(element);
    struct stat info {};
    if (entry.refuse(ignored) || ::stat(joinPath(folder, entry.path).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
      break;
    }
    const auto size = static_cast<uint64_t>(info.st_size);
    if (sizes.emplace(FileKey{info.st_dev, info.st_ino}, size).second) total += size;
  }
  return total;
}

// The asset files of one load, each read once however many entries name it
// and by whatever path ("a.wav", "./a.wav", a link): the entries share its
// bytes, and its digest is worked out once.
class AssetFiles {
 public:
  explicit AssetFiles(uint64_t limit) : limit_(limit) {}

  struct File {
    std::shared_ptr<const std::vector<uint8_t>> bytes;
    std::string sha256;  // "" until asked for
  };

  // The file at `path`, or null with the load failed: kBankMissing (the
  // caller's message) when it cannot be read, too large when it would take
  // the load past its limit (a file grown since it was measured).
  File* read(const std::string& path, RuntimeBankLoad& out, bool& missing) {
    missing = false;
    struct stat info {};
    const int fd = openRegularFile(path, info);
    if (fd < 0) {
      missing = true;
      return nullptr;
    }
    const FileKey key{info.st_dev, info.st_ino};
    if (auto known = files_.find(key); known != files_.end()) {
      ::close(fd);
      return &known->second;
    }
    const auto size = static_cast<uint64_t>(info.st_size);
    if (size > limit_ - held_) {
      ::close(fd);
      fail(out, RuntimeBankOutcome::kBankTooLarge, tooLargeMessage(held_ + size, limit_));
      return nullptr;
    }
    std::vector<uint8_t> bytes;
    if (!readOpenFile(fd, bytes)) {
      missing = true;
      return nullptr;
    }
    if (bytes.size() > limit_ - held_) {
      fail(out, RuntimeBankOutcome::kBankTooLarge, tooLargeMessage(held_ + bytes.size(), limit_));
      return nullptr;
    }
    held_ += bytes.size();
    File& file = files_[key];
    file.bytes = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    return &file;
  }

 private:
  std::map<FileKey, File> files_;
  uint64_t limit_;
  uint64_t held_ = 0;
};

void load(const std::string& folder, unsigned long arenaFrames, const std::string& instrument, uint64_t maxAssetBytes,
          RuntimeBankLoad& out) {
  StagedBank& bank = out.bank;

  const std::string manifestPath = joinPath(folder, "bank.json");
  std::vector<uint8_t> manifestBytes;
  if (!readWholeFile(manifestPath, manifestBytes)) {
    return fail(out, RuntimeBankOutcome::kBankMissing, "cannot read " + manifestPath);
  }
  JsonValue manifest;
  if (!parseJsonDocument(manifestBytes, manifest) || manifest.kind != JsonValue::kObject) {
    return fail(out, RuntimeBankOutcome::kBankMalformed, "bank.json is not a JSON object");
  }
  const std::string format = manifest.str("format", "");
  if (format != kManifestFormat) {
    return fail(out, RuntimeBankOutcome::kBankMalformed,
                "bank.json format is \"" + format + "\", expected " + kManifestFormat);
  }
  bank.id = manifest.str("id", "");
  bank.version = manifest.str("version", "");
  bank.name = manifest.str("name", "");
  if (bank.id.empty()) return fail(out, RuntimeBankOutcome::kBankMalformed, "bank.json declares no id");
  bank.manifestSha256 = sha256Hex(manifestBytes.data(), manifestBytes.size());

  const JsonValue* assetTable = arrayMember(manifest, "assetTable");
  if (assetTable == nullptr || assetTable->array.empty()) {
    return fail(out, RuntimeBankOutcome::kBankMalformed, "bank.json declares no assetTable");
  }
  // Refused before any asset is read when the files would not fit.
  const uint64_t needed = assetBytesNeeded(folder, *assetTable);
  if (needed > maxAssetBytes) {
    return fail(out, RuntimeBankOutcome::kBankTooLarge, tooLargeMessage(needed, maxAssetBytes));
  }
  AssetFiles files(maxAssetBytes);
  std::map<std::string, VerifiedAsset> assets;
  for (const JsonValue& element : assetTable->array) {
    if (element.kind != JsonValue::kObject) continue;
    const AssetEntry entry(element);
    const std::string& id = entry.id;
    if (entry.refuse(out)) return;
    bool missing = false;
    AssetFiles::File* file = files.read(joinPath(folder, entry.path), out, missing);
    if (missing) return fail(out, RuntimeBankOutcome::kBankMissing, "asset \"" + id + "\" file missing: " + entry.path);
    if (file == nullptr) return;
    const uint64_t size = file->bytes->size();
    if (!(entry.declared < 0.0)) {
      const uint64_t expected = toUnsigned64(entry.declared);
      if (size != expected) {
        return fail(out, RuntimeBankOutcome::kBankHashMismatch,
                    "asset \"" + id + "\" is " + std::to_string(size) + " bytes, manifest declares " +
                        std::to_string(expected));
      }
    }
    if (!entry.sha256.empty()) {
      if (file->sha256.empty()) file->sha256 = sha256Hex(file->bytes->data(), file->bytes->size());
      if (file->sha256 != entry.sha256) {
        return fail(out, RuntimeBankOutcome::kBankHashMismatch,
                    "asset \"" + id + "\" sha256 " + file->sha256.substr(0, 16) +
                        "\xE2\x80\xA6 does not match the manifest");
      }
    }
    assets[id] = VerifiedAsset{entry.path, file->bytes};
  }

  const JsonValue* instruments = arrayMember(manifest, "instruments");
  const JsonValue* kits = arrayMember(manifest, "kits");
  for (const auto& [list, listName] : {std::pair{instruments, "instruments"}, std::pair{kits, "kits"}}) {
    if (list == nullptr) continue;
    for (const JsonValue& entry : list->array) {
      if (entry.kind != JsonValue::kObject) continue;
      StagedPositioning positioning{entry.str("id", ""), entry.str("name", ""), listName};
      if (!positioning.id.empty()) bank.positionings.push_back(std::move(positioning));
    }
  }

  if (const JsonValue* presets = arrayMember(manifest, "presets")) {
    for (const JsonValue& entry : presets->array) {
      if (entry.kind == JsonValue::kObject) readPreset(folder, entry, bank);
    }
  }

  const JsonValue* chosen = chooseEntry(instruments, instrument);
  const char* chosenList = "instruments";
  if (chosen == nullptr) {
    chosen = chooseEntry(kits, instrument);
    chosenList = "kits";
  }
  if (chosen == nullptr) {
    if (instrument.empty()) return fail(out, RuntimeBankOutcome::kBankMalformed, kNoDocument);
    std::string message = "bank " + bank.id + " has no instrument or kit \"" + instrument + "\"";
    if (bank.positionings.empty()) {
      message += " (the bank lists none)";
    } else {
      message += " (known: ";
      for (size_t i = 0; i < bank.positionings.size(); ++i) {
        if (i != 0) message += ", ";
        message += bank.positionings[i].id;
      }
      message += ")";
    }
    bank = StagedBank();
    return fail(out, RuntimeBankOutcome::kBankInstrumentUnknown, std::move(message));
  }
  bank.instrumentId = chosen->str("id", "");
  bank.instrumentName = chosen->str("name", "");
  bank.instrumentList = chosenList;

  const std::string documentPath = chosen->str("document", "");
  if (!pathIsContained(documentPath)) return fail(out, RuntimeBankOutcome::kBankMalformed, kNoDocument);
  std::vector<uint8_t> documentBytes;
  if (!readWholeFile(joinPath(folder, documentPath), documentBytes)) {
    return fail(out, RuntimeBankOutcome::kBankMissing, "instrument document missing: " + documentPath);
  }
  JsonValue document;
  if (!parseJsonDocument(documentBytes, document) || document.kind != JsonValue::kObject) {
    return fail(out, RuntimeBankOutcome::kBankMalformed, "instrument document is not a JSON object");
  }
  stageInstrument(document, assets, arenaFrames, out);
}

}  // namespace

bool readWholeFile(const std::string& path, std::vector<uint8_t>& bytes) {
  struct stat info {};
  const int fd = openRegularFile(path, info);
  if (fd < 0) {
    std::vector<uint8_t>().swap(bytes);
    return false;
  }
  return readOpenFile(fd, bytes);
}

RuntimeBankLoad loadRuntimeBank(const std::string& folder, unsigned long arenaFrames, const std::string& instrument,
                                uint64_t maxAssetBytes) {
  RuntimeBankLoad result;
  try {
    load(folder, arenaFrames, instrument, maxAssetBytes, result);
  } catch (const std::exception&) {
    // Only allocation can throw here: a bank that does not fit in memory is
    // reported, never thrown at the host.
    result.bank = StagedBank();
    result.outcome = RuntimeBankOutcome::kBankTooLarge;
    result.message = "bank does not fit in memory";
  }
  return result;
}

RuntimeBankLoad loadRuntimeBank(const std::string& folder, unsigned long arenaFrames, const std::string& instrument) {
  return loadRuntimeBank(folder, arenaFrames, instrument, ZipUnpackLimits{}.maxBytes);
}

}  // namespace norve
