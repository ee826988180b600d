#include "https_download.h"

#include <curl/curl.h>
#include <signal.h>

#include <chrono>
#include <ctime>
#include <mutex>

namespace norve {

namespace {

using Clock = std::chrono::steady_clock;

struct Transfer {
  CURL* curl = nullptr;
  const HttpsDownloadOptions* options = nullptr;
  std::vector<unsigned char>* bytes = nullptr;
  bool tooLarge = false;
  bool stalled = false;
  curl_off_t lastReceived = -1;
  Clock::time_point lastProgress = Clock::now();
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  // Only a 200 body is kept; any other answer is reported by its status, so
  // its body is read and dropped rather than counted against the limit.
  if (status != 200) return n;
  if (n > t->options->maxBytes - t->bytes->size()) {
    t->tooLarge = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->bytes->insert(t->bytes->end(), reinterpret_cast<unsigned char*>(data),
                   reinterpret_cast<unsigned char*>(data) + n);
  return n;
}

// The stall limit counts from the last byte received (or from the start), so
// a slow but steady download is never cut off before the total limit.
int onProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = Clock::now();
  if (received != t->lastReceived) {
    t->lastReceived = received;
    t->lastProgress = now;
    return 0;
  }
  if (now - t->lastProgress > std::chrono::milliseconds(t->options->stallMs)) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

// A peer that closes while TLS bytes are still being written raises SIGPIPE
// on the writing thread, which would end the host. It is blocked on this
// thread for the transfer; one that arrived meanwhile is taken off the queue
// before the old mask comes back.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlock() {
    sigset_t pending;
    sigpending(&pending);
    if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
      const timespec none{0, 0};
      sigtimedwait(&pipe_, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool wasPending_ = false;
};

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

bool holdsControlByte(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

HttpsDownload downloadHttps(const std::string& url, const HttpsDownloadOptions& options) {
  HttpsDownload result;
  if (holdsControlByte(url)) {
    result.error = "hosted bank url is not a valid URL";
    return result;
  }
  initCurlOnce();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    result.error = "cannot start the download";
    return result;
  }
  Transfer t;
  t.curl = curl;
  t.options = &options;
  t.bytes = &result.bytes;
  char errorText[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  // https on the first request and on every redirect: a bank pinned by its
  // digest is still never fetched in the clear.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.caFile.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, options.caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  // The host's own process: no signals for time-outs, and loopback never
  // goes through a proxy.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Plimb");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, options.stallMs);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options.totalMs);
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.maxBytes));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);

  CURLcode code;
  {
    SigpipeBlock noPipeSignal;
    code = curl_easy_perform(curl);
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  curl_easy_cleanup(curl);

  if (code == CURLE_OK) {
    result.ok = result.status == 200;
    if (!result.ok) result.bytes.clear();
    return result;
  }
  result.bytes.clear();
  result.status = 0;
  if (t.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
    result.error = "the hosted bank is larger than a download may be";
  } else if (t.stalled) {
    result.error = "the download stopped making progress";
  } else if (code == CURLE_OPERATION_TIMEDOUT) {
    result.error = "the download took too long";
  } else if (code == CURLE_UNSUPPORTED_PROTOCOL) {
    // Only a redirect can get here: the first URL's scheme is checked before.
    result.error = "hosted banks must be served over https";
  } else {
    result.error = errorText[0] != '\0' ? errorText : curl_easy_strerror(code);
  }
  return result;
}

}  // namespace norve
