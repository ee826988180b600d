#include "webview_helper_process.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <thread>

extern char** environ;

namespace norve {

namespace {

// The descriptor the helper finds its end of the socket on.
constexpr int kHelperFd = 3;
constexpr int kGraceMilliseconds = 1000;

// Ends and collects a helper that was asked to quit, off the main thread so
// the host never waits for it. The library is never unloaded (-z nodelete),
// so the thread may outlive the view.
void reapLater(pid_t pid) {
  try {
    std::thread([pid] {
      for (int waited = 0; waited < kGraceMilliseconds; waited += 10) {
        pid_t r = ::waitpid(pid, nullptr, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) return;  // gone (or the host reaped it)
        timespec ten{0, 10 * 1000 * 1000};
        ::nanosleep(&ten, nullptr);
      }
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }).detach();
  } catch (...) {
    // No thread to be had: end it now rather than leave it running.
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

}  // namespace

bool WebViewHelperProcess::start(const std::string& program, Events events, std::string& error) {
  stop();
  error.clear();
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    error = std::string("cannot make the editor channel: ") + std::strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The helper gets its end of the socket as descriptor 3 and nothing else
  // of the host's.
  posix_spawn_file_actions_adddup2(&actions, sv[1], kHelperFd);
  posix_spawn_file_actions_addclosefrom_np(&actions, kHelperFd + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Default signal handling in the helper, whatever the host blocks or catches.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string fdText = std::to_string(kHelperFd);
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--fd"), fdText.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(sv[1]);
  if (rc != 0) {
    ::close(sv[0]);
    error = "cannot start the editor helper " + program + ": " + std::strerror(rc);
    return false;
  }
  ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK);
  fd_ = sv[0];
  failed_ = false;
  pid_ = pid;
  events_ = std::move(events);
  reader_ = WebViewFrameReader();
  queued_.clear();
  queuedStart_ = 0;
  return true;
}

bool WebViewHelperProcess::send(WebViewFrameKind kind, const std::string& payload) {
  if (!running()) return false;
  if (queuedStart_ > 0 && queuedStart_ == queued_.size()) {
    queued_.clear();
    queuedStart_ = 0;
  }
  if (!appendWebViewFrame(queued_, kind, payload)) return false;
  flush();
  return true;
}

void WebViewHelperProcess::flush() {
  while (running() && queuedStart_ < queued_.size()) {
    ssize_t n = ::send(fd_, queued_.data() + queuedStart_, queued_.size() - queuedStart_,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      queuedStart_ += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    fail("the editor helper closed its channel");
    return;
  }
  if (running() && queued_.size() - queuedStart_ > kMaxQueued) {
    fail("the editor helper stopped reading");
    return;
  }
  if (queuedStart_ == queued_.size()) {
    queued_.clear();
    queuedStart_ = 0;
  }
}

bool WebViewHelperProcess::onReadable(size_t maxFrames) {
  bool ended = false;
  size_t handled = 0;
  WebViewFrameKind kind{};
  std::string payload;
  while (running() && handled < maxFrames) {
    auto result = reader_.next(kind, payload);
    if (result == WebViewFrameReader::Result::kNeedMore) {
      // Only now is more read, so what waits stays in the socket (which
      // keeps a level-triggered run loop waking us) rather than here.
      char buffer[65536];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        reader_.feed(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      ended = true;  // end of stream or a broken socket
      break;
    }
    if (result == WebViewFrameReader::Result::kMalformed) {
      fail("the editor helper sent a malformed frame");
      return false;
    }
    ++handled;
    switch (kind) {
      case WebViewFrameKind::kReady:
        if (events_.ready) events_.ready();
        break;
      case WebViewFrameKind::kPageMessage:
        if (events_.pageMessage) events_.pageMessage(payload);
        break;
      case WebViewFrameKind::kRequest: {
        WebViewRequest request;
        if (!decodeWebViewRequest(payload, request)) {
          fail("the editor helper sent a malformed frame");
          return false;
        }
        if (events_.request) events_.request(request.id, request.uri);
        break;
      }
      case WebViewFrameKind::kFailure:
        fail("editor helper: " + payload);
        return false;
      default:
        fail("the editor helper sent a malformed frame");
        return false;
    }
  }
  if (ended && running()) fail("the editor helper ended");
  return running() && handled >= maxFrames;
}

void WebViewHelperProcess::fail(const std::string& reason) {
  if (!running()) return;
  failed_ = true;
  // The other handlers stay (one of them may be running now); none is
  // called again.
  auto failed = std::move(events_.failed);
  events_.failed = nullptr;
  queued_.clear();
  queuedStart_ = 0;
  // Shut down, not closed: the descriptor stays the run loop's to
  // unregister, and reads as readable until then.
  ::shutdown(fd_, SHUT_RDWR);
  if (pid_ > 0) {
    reapLater(pid_);
    pid_ = -1;
  }
  if (failed) failed(reason);
}

void WebViewHelperProcess::stop() {
  if (fd_ >= 0 && !failed_) {
    // Best effort: a helper that does not read still sees the socket close.
    std::string quit;
    appendWebViewFrame(quit, WebViewFrameKind::kQuit, {});
    (void)::send(fd_, quit.data(), quit.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  failed_ = false;
  if (pid_ > 0) {
    reapLater(pid_);
    pid_ = -1;
  }
  events_ = Events();
  queued_.clear();
  queuedStart_ = 0;
}

std::string webViewHelperPathForImageAddress(const void* address) {
  Dl_info info{};
  if (address == nullptr || ::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
  std::string path = info.dli_fname;
  size_t slash = path.rfind('/');
  path = (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/plimb-webview";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) return {};
  return path;
}

}  // namespace norve
