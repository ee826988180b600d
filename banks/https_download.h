// A whole https resource fetched into memory, for hosted banks: https only
// (also after a redirect), certificate and host-name checks on, nothing kept
// on disk (no cookies, no cache, no credentials), bounded in time and size.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace norve {

struct HttpsDownloadOptions {
  // Give up when no byte has arrived for this long, or when the whole
  // transfer takes longer than the total.
  long stallMs = 30000;
  long totalMs = 300000;
  // A larger body is refused while it arrives, so a hostile server cannot
  // fill memory.
  std::size_t maxBytes = std::size_t{1} << 30;
  // A PEM file of the only certificate authorities to trust; empty: the
  // system's. Set only by tests, which serve from a certificate they made.
  std::string caFile;
};

struct HttpsDownload {
  bool ok = false;                  // a 200 answer whose body is in `bytes`
  std::vector<unsigned char> bytes;
  long status = 0;                  // the final HTTP status, 0 when none came
  std::string error;                // the transport failure's text, "" otherwise
};

// Whether `text` holds a control byte (a NUL, a line break, DEL): no URL
// does, and the transfer would take the text only up to a NUL.
bool holdsControlByte(const std::string& text);

// Fetches `url`, following redirects to https only. A URL holding a control
// byte is refused before anything is sent. ok is false with
// `error` set on a transport failure, or with `error` empty and `status` set
// when the server answered other than 200.
HttpsDownload downloadHttps(const std::string& url, const HttpsDownloadOptions& options);

}  // namespace norve
