// Hosted banks: a zip archive at an https URL, pinned by its SHA-256, checked
// and unpacked into the bank cache folder named by the pin.
#include "hosted_bank_fetch.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>
#include <vector>

#include "bank_cache.h"
#include "sha256.h"

namespace norve {

namespace {

bool isPin(const std::string& pin) {
  if (pin.size() != 64) return false;
  for (unsigned char c : pin) {
    if (!std::isxdigit(c)) return false;
  }
  return true;
}

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A folder counts as a bank only with its manifest: an empty or half-made
// folder left under a pin's name must not stand in for the bank.
bool holdsBank(const std::string& folder) {
  struct stat st {};
  return isFolder(folder) && ::stat((folder + "/bank.json").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

unsigned randomBelowMillion() {
  // One device per call: fetches may run on several threads at once.
  std::random_device device;
  return std::uniform_int_distribution<unsigned>(0, 999999)(device);
}

// A staging folder and the advisory lock held on it while the fetch that
// made it runs: a folder of staging name whose lock can be taken is left from
// a fetch that ended without removing it (a crash), and any fetch may remove
// it. The lock goes with the descriptor.
struct Staging {
  std::string path;
  int fd = -1;
  Staging() = default;
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging() {
    if (fd >= 0) ::close(fd);
  }
};

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Locks the folder at `path`, open as `fd`, when no one else holds it and the
// name still names it (a sweep may have removed it between the open and the
// lock).
bool lockFolder(const std::string& path, int fd) {
  struct stat opened {}, named {};
  return ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         sameFile(opened, named);
}

// A fresh staging folder next to `dest`, made and locked by this call alone:
// a name already taken (another process fetching the same bank) is left alone
// and another number is drawn.
bool makeStagingFolder(const std::string& dest, Staging& staging) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    const std::string path = dest + ".staging-" + std::to_string(randomBelowMillion());
    if (::mkdir(path.c_str(), 0755) != 0) {
      if (errno != EEXIST) return false;
      continue;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && lockFolder(path, fd)) {
      staging.path = path;
      staging.fd = fd;
      return true;
    }
    // Taken away by a sweep as soon as it was made: another name.
    if (fd >= 0) {
      ::close(fd);
    } else {
      ::rmdir(path.c_str());
    }
  }
  return false;
}

// Whether `name` is a pin followed by `tag` and a number, as the staging and
// stale folders made here are named.
bool isLeftoverName(const std::string& name, const char* tag) {
  const size_t tagLength = std::strlen(tag);
  if (name.size() <= 64 + tagLength || name.size() > 64 + tagLength + 6) return false;
  if (!isPin(name.substr(0, 64)) || name.compare(64, tagLength, tag) != 0) return false;
  for (size_t i = 64 + tagLength; i < name.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

// Removes what fetches left under the cache root: stale folders (an old bank
// folder whose removal failed) and staging folders no running fetch holds.
// Nothing of another name is touched.
void sweepLeftovers(const std::string& root) {
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> stale, staging;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (isLeftoverName(name, ".stale-")) stale.push_back(root + "/" + name);
    if (isLeftoverName(name, ".staging-")) staging.push_back(root + "/" + name);
  }
  ::closedir(dir);
  for (const std::string& path : stale) removeTree(path);
  for (const std::string& path : staging) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      removeTree(path);  // no fetch stages in anything but a folder
      continue;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // Removed while locked, so the fetch that made it, had it just begun,
    // finds it gone and draws another.
    if (lockFolder(path, fd)) removeTree(path);
    ::close(fd);
  }
}

// Moves `from` to `to` only when nothing is at `to`, so a bank another
// process has put in place meanwhile is never replaced.
bool moveIntoPlace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the no-replace move: a plain rename still never
  // replaces a folder that holds anything, and a bank holds its manifest.
  return std::rename(from.c_str(), to.c_str()) == 0;
}

bool writeArchive(const std::string& file, const std::vector<unsigned char>& bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return ::close(fd) == 0;
}

// The unpacked bank: the staging folder when the manifest sits at its top,
// else its one visible folder when there is exactly one (an archive made by
// zipping the bank's folder), else the staging folder as it is.
std::string bankRootIn(const std::string& staging) {
  struct stat st {};
  if (::stat((staging + "/bank.json").c_str(), &st) == 0 && S_ISREG(st.st_mode)) return staging;
  DIR* dir = ::opendir(staging.c_str());
  if (dir == nullptr) return staging;
  std::string only;
  int folders = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string child = staging + "/" + e->d_name;
    if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      ++folders;
      only = child;
    }
  }
  ::closedir(dir);
  return folders == 1 ? only : staging;
}

enum class Install { moved, foundInPlace, failed };

// Puts the unpacked bank at `dest`, unless another fetch has put the same
// bank there first. Whatever else sits there (an empty folder, a file) is
// moved aside under a fresh name and removed from there, so the removal can
// never take a bank that arrives meanwhile.
Install installBank(const std::string& root, const std::string& dest) {
  if (moveIntoPlace(root, dest)) return Install::moved;
  if (holdsBank(dest)) return Install::foundInPlace;
  const std::string aside = dest + ".stale-" + std::to_string(randomBelowMillion());
  if (moveIntoPlace(dest, aside)) removeTree(aside);
  if (moveIntoPlace(root, dest)) return Install::moved;
  return holdsBank(dest) ? Install::foundInPlace : Install::failed;
}

bool fail(std::string& error, const char* message) {
  error = message;
  return false;
}

bool failStaged(const Staging& staging, std::string& error, const char* message) {
  removeTree(staging.path);
  return fail(error, message);
}

const char* unpackFailure(ZipUnpackOutcome outcome) {
  switch (outcome) {
    case ZipUnpackOutcome::cannotOpen: return "cannot unpack the downloaded archive";
    case ZipUnpackOutcome::tooLarge: return "the downloaded archive unpacks to more than a hosted bank may hold";
    case ZipUnpackOutcome::tooManyEntries: return "the downloaded archive holds more files than a hosted bank may";
    case ZipUnpackOutcome::notReadable:
    case ZipUnpackOutcome::unpacked: break;
  }
  return "the downloaded archive is not a readable zip";
}

// The URL's scheme in lower case, or false when the text is not a URL.
bool urlScheme(const std::string& url, std::string& scheme) {
  CURLU* u = curl_url();
  if (u == nullptr) return false;
  char* part = nullptr;
  // Any scheme parses, so that a URL of another kind is told apart from text
  // that is no URL at all.
  const bool parsed = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
                      curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK;
  if (parsed) {
    scheme = part;
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  curl_free(part);
  curl_url_cleanup(u);
  return parsed;
}

}  // namespace

bool fetchHostedBank(const std::string& url, const std::string& sha256, const HostedBankFetchOptions& options,
                     std::string& path, std::string& error) {
  path.clear();
  error.clear();
  if (!isPin(sha256)) return fail(error, "a hosted bank must pin a 64-hex sha256");
  const std::string root = hostedBankCacheRoot();
  if (root.empty()) return fail(error, "cannot create the bank cache directory");
  sweepLeftovers(root);
  const std::string dest = root + "/" + sha256;
  if (holdsBank(dest)) {
    path = dest;
    return true;
  }

  std::string scheme;
  if (holdsControlByte(url) || !urlScheme(url, scheme)) return fail(error, "hosted bank url is not a valid URL");
  if (scheme != "https") return fail(error, "hosted banks must be served over https");

  HttpsDownload download = downloadHttps(url, options.download);
  if (!download.ok) {
    if (!download.error.empty()) {
      error = download.error;
    } else if (download.status != 0) {
      error = "HTTP " + std::to_string(download.status);
    } else {
      error = "download failed";
    }
    return false;
  }

  const std::string digest = sha256Hex(download.bytes.data(), download.bytes.size());
  if (digest != sha256) {
    error = "downloaded bytes hash to " + digest.substr(0, 16) + "\u2026 which does not match the pinned sha256";
    return false;
  }

  Staging staging;
  if (!makeStagingFolder(dest, staging)) return fail(error, "cannot create the staging directory");
  const std::string archive = staging.path + "/bank.zip";
  if (!writeArchive(archive, download.bytes)) return failStaged(staging, error, "cannot write the downloaded archive");
  download.bytes = {};

  const ZipUnpackOutcome unpacked = unpackZip(archive, staging.path, options.unpack);
  if (unpacked != ZipUnpackOutcome::unpacked) return failStaged(staging, error, unpackFailure(unpacked));

  // Only a folder with the manifest at its top is cached: anything else would
  // stand in the cache as a bank the loader cannot find.
  const std::string bankRoot = bankRootIn(staging.path);
  if (!holdsBank(bankRoot)) return failStaged(staging, error, unpackFailure(ZipUnpackOutcome::notReadable));
  const Install installed = installBank(bankRoot, dest);
  if (installed == Install::failed) return failStaged(staging, error, "cannot move the unpacked bank into the cache");
  // When the staging folder itself became the bank, its name is free again
  // and may already be another fetch's: only a folder still ours is removed.
  if (installed == Install::foundInPlace || bankRoot != staging.path) removeTree(staging.path);
  path = dest;
  return true;
}

namespace {
const HostedBankFetchOptions* gOverriddenOptions = nullptr;
}  // namespace

void overrideHostedBankFetchOptions(const HostedBankFetchOptions* options) { gOverriddenOptions = options; }

bool fetchHostedBank(const std::string& url, const std::string& sha256, std::string& path, std::string& error) {
  if (gOverriddenOptions != nullptr) return fetchHostedBank(url, sha256, *gOverriddenOptions, path, error);
  return fetchHostedBank(url, sha256, HostedBankFetchOptions{}, path, error);
}

bool pickBankFolder(std::string& path, std::string& error) {
  path.clear();
  error = "this build has no folder picker";
  return false;
}

}  // namespace norve
