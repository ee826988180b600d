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

// For tests that run the whole plug-in inside their own program (controller
// and processor linked in) and serve banks under an authority they made: the
// fetches that name no limits of their own (the bank control's) use these in
// place of the defaults until this is called with null. The caller keeps
// `options` alive meanwhile. The product never calls it, and the bundle does
// not export it, so nothing a host or a page does can reach it.
void overrideHostedBankFetchOptions(const HostedBankFetchOptions* options);

}  // namespace norve
