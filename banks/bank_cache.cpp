#include "bank_cache.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace norve {

namespace {

std::string homeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/')
    return pw->pw_dir;
  return "";
}

}  // namespace

std::string hostedBankCacheRoot() {
  std::filesystem::path base;
  // The data-home variable counts only as an absolute path; a relative one
  // would make the cache depend on the host's working folder.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    std::string home = homeFolder();
    if (home.empty()) return "";
    base = std::filesystem::path(home) / ".local" / "share";
  }
  std::filesystem::path root = base / "Norve" / "banks";
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec || !std::filesystem::is_directory(root, ec)) return "";
  return root.string();
}

}  // namespace norve
