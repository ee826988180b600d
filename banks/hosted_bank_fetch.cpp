// Hosted banks: until the download lands, only a bank already in the cache
// can be had.
#include <sys/stat.h>

#include <cctype>

#include "bank_cache.h"

namespace norve {

namespace {

bool isPin(const std::string& pin) {
  if (pin.size() != 64) return false;
  for (unsigned char c : pin) {
    if (!std::isxdigit(c)) return false;
  }
  return true;
}

}  // namespace

bool fetchHostedBank(const std::string& url, const std::string& sha256, std::string& path, std::string& error) {
  (void)url;
  path.clear();
  error.clear();
  if (!isPin(sha256)) {
    error = "a hosted bank must pin a 64-hex sha256";
    return false;
  }
  const std::string root = hostedBankCacheRoot();
  if (root.empty()) {
    error = "cannot create the bank cache directory";
    return false;
  }
  const std::string dest = root + "/" + sha256;
  struct stat st {};
  if (::stat(dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    path = dest;
    return true;
  }
  error = "download failed";
  return false;
}

bool pickBankFolder(std::string& path, std::string& error) {
  path.clear();
  error = "this build has no folder picker";
  return false;
}

}  // namespace norve
