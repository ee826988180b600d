// The plug-in's end of the web-view helper: starts the helper program with
// one end of a socket pair, sends and receives frames without ever blocking
// the host's main thread, and stops it (ask, then end it after a short grace)
// without waiting for it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "webview_frames.h"

namespace norve {

class WebViewHelperProcess {
 public:
  // Called on the thread that calls `onReadable` (the host's main thread).
  struct Events {
    std::function<void()> ready;                                    // the page's window is embedded
    std::function<void(const std::string&)> pageMessage;            // a text the page posted
    std::function<void(uint32_t, const std::string&)> request;      // id, "norve-ui" URI
    std::function<void(const std::string&)> failed;                 // once: the helper is gone or broken
  };

  WebViewHelperProcess() = default;
  ~WebViewHelperProcess() { stop(); }
  WebViewHelperProcess(const WebViewHelperProcess&) = delete;
  WebViewHelperProcess& operator=(const WebViewHelperProcess&) = delete;

  // Starts `program`; false with `error` set when it cannot be started.
  bool start(const std::string& program, Events events, std::string& error);
  // Started and not failed: frames go through.
  bool running() const { return fd_ >= 0 && !failed_; }
  // The socket to watch for input, from `start` until `stop` (-1 outside).
  // After a failure it stays open, shut down, and so reads as readable: a run
  // loop watching it wakes its owner, who unregisters it before `stop`
  // closes it (so the host never watches a closed or reused descriptor).
  int fd() const { return fd_; }
  pid_t pid() const { return pid_; }

  // Queues one frame and writes what the socket takes now. A frame over the
  // size limit is refused (false); so is everything once the helper is gone.
  // A write the socket refuses, or a queue over kMaxQueued, reports `failed`.
  bool send(WebViewFrameKind kind, const std::string& payload);
  // Writes queued bytes the socket can take now (call on a timer).
  void flush();
  // Reads what has arrived and reports up to `maxFrames` whole frames,
  // reading from the socket only when no whole frame is buffered. True when
  // it stopped at `maxFrames` (more may be waiting: call again soon). A
  // malformed frame, a frame the plug-in never expects, or the end of the
  // stream reports `failed` once.
  bool onReadable(size_t maxFrames = static_cast<size_t>(-1));
  // Reports `failed` with `reason` (once), as for a broken channel.
  void fail(const std::string& reason);
  // Asks the helper to quit and closes the socket; a reaper ends it after a
  // short grace if it has not gone and collects its exit status. Never waits.
  void stop();

  // How many bytes may wait for a helper that stopped reading before it
  // counts as hung.
  static constexpr size_t kMaxQueued = 64u * 1024u * 1024u;

 private:
  int fd_ = -1;
  bool failed_ = false;
  pid_t pid_ = -1;
  Events events_;
  WebViewFrameReader reader_;
  std::string queued_;
  size_t queuedStart_ = 0;
};

// The helper program beside the library that holds `address`, or "" when
// there is no such file.
std::string webViewHelperPathForImageAddress(const void* address);

}  // namespace norve
