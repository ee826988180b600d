// Where hosted banks are kept once downloaded: one folder per bank, named by
// its pinned SHA-256, under the user's data folder.
#pragma once

#include <string>

namespace norve {

// The bank cache root, created if missing: $XDG_DATA_HOME/Norve/banks when
// that variable holds an absolute path, else ~/.local/share/Norve/banks.
// "" when no such folder can be had.
std::string hostedBankCacheRoot();

}  // namespace norve
