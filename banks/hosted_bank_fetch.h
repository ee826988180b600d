// The limits a hosted-bank fetch works within. The product always uses the
// defaults; tests shorten the limits and name the test certificate authority.
#pragma once

#include <string>

#include "https_download.h"
#include "zip_unpack.h"

namespace norve {

struct HostedBankFetchOptions {
  HttpsDownloadOptions download;
  ZipUnpackLimits unpack;
};

// fetchHostedBank (bank_cache.h) within the given limits.
bool fetchHostedBank(const std::string& url, const std::string& sha256, const HostedBankFetchOptions& options,
                     std::string& path, std::string& error);

}  // namespace norve
