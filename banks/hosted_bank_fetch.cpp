// Hosted banks: a zip archive at an https URL, pinned by its SHA-256, checked
// and unpacked into the bank cache folder named by the pin.
#include "hosted_bank_fetch.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>
#include <system_error>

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

// A fresh staging folder next to `dest`, made by this call alone: a name
// already taken (another process fetching the same bank) is left alone and
// another number is drawn.
std::string makeStagingFolder(const std::string& dest) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::string staging = dest + ".staging-" + std::to_string(randomBelowMillion());
    if (::mkdir(staging.c_str(), 0755) == 0) return staging;
    if (errno != EEXIST) return "";
  }
  return "";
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

bool failStaged(const std::string& staging, std::string& error, const char* message) {
  removeTree(staging);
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
  const std::string dest = root + "/" + sha256;
  if (holdsBank(dest)) {
    path = dest;
    return true;
  }

  std::string scheme;
  if (!urlScheme(url, scheme)) return fail(error, "hosted bank url is not a valid URL");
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

  const std::string staging = makeStagingFolder(dest);
  if (staging.empty()) return fail(error, "cannot create the staging directory");
  const std::string archive = staging + "/bank.zip";
  if (!writeArchive(archive, download.bytes)) return failStaged(staging, error, "cannot write the downloaded archive");
  download.bytes = {};

  const ZipUnpackOutcome unpacked = unpackZip(archive, staging, options.unpack);
  if (unpacked != ZipUnpackOutcome::unpacked) return failStaged(staging, error, unpackFailure(unpacked));

  const std::string bankRoot = bankRootIn(staging);
  const Install installed = installBank(bankRoot, dest);
  if (installed == Install::failed) return failStaged(staging, error, "cannot move the unpacked bank into the cache");
  // When the staging folder itself became the bank, its name is free again
  // and may already be another fetch's: only a folder still ours is removed.
  if (installed == Install::foundInPlace || bankRoot != staging) removeTree(staging);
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
