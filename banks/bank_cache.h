// Where hosted banks are kept once downloaded: one folder per bank, named by
// its pinned SHA-256, under the user's data folder.
#pragma once

#include <string>

namespace norve {

// The bank cache root, created if missing: $XDG_DATA_HOME/Norve/banks when
// that variable holds an absolute path, else ~/.local/share/Norve/banks.
// "" when no such folder can be had.
std::string hostedBankCacheRoot();

// Makes sure the hosted bank pinned by `sha256` sits in the cache: true with
// `path` = its cache folder, false with `error` set. Blocks the calling (main)
// thread while it downloads. Both out-parameters are emptied first. What
// earlier fetches left in the cache (staging folders no running fetch holds,
// old bank folders set aside) is removed on the way.
bool fetchHostedBank(const std::string& url, const std::string& sha256, std::string& path, std::string& error);

// This build has no folder picker: always false with that error.
bool pickBankFolder(std::string& path, std::string& error);

}  // namespace norve
