/*
 * Checks which folder the bank cache root lands in for different environments, and that a folder
 * which cannot be created gives an empty root. Each test points the environment at a scratch
 * folder, so the real data folder is left alone.
 */
#include "bank_cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// Sets an environment variable for one scope and puts the old value back.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // Copied because the pointer from getenv may not outlive the setenv below; had_ tells an unset
    // variable from an empty one.
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    if (value) setenv(name, value, 1); else unsetenv(name);
  }
  ~EnvVar() {
    if (had_) setenv(name_, old_.c_str(), 1); else unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// The process id keeps parallel runs apart. Tests in one process share the path, so leftovers go
// first; the folder is not created here.
std::filesystem::path scratch() {
  auto p = std::filesystem::temp_directory_path() / ("plimb-bank-cache-" + std::to_string(getpid()));
  std::filesystem::remove_all(p);
  return p;
}

}  // namespace

TEST(BankCache, RootFollowsTheDataHomeOrFallsBackToTheHomeFolder) {
  const auto dir = scratch();
  {
    EnvVar xdg("XDG_DATA_HOME", (dir / "data").c_str());
    EXPECT_EQ(norve::hostedBankCacheRoot(), (dir / "data" / "Norve" / "banks").string());
    EXPECT_TRUE(std::filesystem::is_directory(dir / "data" / "Norve" / "banks"));
  }
  for (const char* notAbsolute : {static_cast<const char*>(nullptr), "", "relative/data"}) {
    // A null value unsets the variable.
    EnvVar xdg("XDG_DATA_HOME", notAbsolute);
    EnvVar home("HOME", (dir / "home").c_str());
    EXPECT_EQ(norve::hostedBankCacheRoot(), (dir / "home" / ".local" / "share" / "Norve" / "banks").string());
  }
  std::filesystem::remove_all(dir);
}

TEST(BankCache, AFolderThatCannotBeMadeGivesNoRoot) {
  const auto dir = scratch();
  std::filesystem::create_directories(dir);
  // A plain file where a folder would have to be.
  { FILE* f = std::fopen((dir / "blocked").c_str(), "w"); std::fclose(f); }
  EnvVar xdg("XDG_DATA_HOME", (dir / "blocked").c_str());
  EXPECT_EQ(norve::hostedBankCacheRoot(), "");
  std::filesystem::remove_all(dir);
}
