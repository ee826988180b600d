// The web view of Linux hosts: each view is a window of the plug-in's own
// inside the host's X11 window (xembed_window.h), made as the view is added
// to its parent, and a helper process (plimb-webview, shipped beside the
// plug-in's library) that shows the page with WebKitGTK embedded into that
// window. The plug-in keeps every decision: the page's resources are
// answered by the setup's scheme handler here, and page messages reach the
// setup's message handler here.
//
// The view does no work of its own between calls: the editor view registers
// `eventFds()` with the host's run loop and calls `onEvent()` when one is
// readable and `onIdle()` on its timer.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "web_view_backend.h"

namespace norve {

class LinuxWebViewBackend : public WebViewBackend {
 public:
  // How long a helper may take to say its window is embedded before the
  // view counts as lost.
  static constexpr std::chrono::milliseconds kReadyLimit{15000};
  // How many frames from the helper one onEvent handles at most.
  static constexpr size_t kFramesPerEvent = 32;

  // `helperPath`: the helper program; "" finds it beside the plug-in's library.
  explicit LinuxWebViewBackend(std::string helperPath = {}, std::chrono::milliseconds readyLimit = kReadyLimit);
  std::unique_ptr<WebView> makeWebView(WebViewSetup setup) override;
  bool needsRunLoop() const override { return true; }

 private:
  std::string helperPath_;
  std::chrono::milliseconds readyLimit_;
};

// The backend the editor uses when nobody installed another.
WebViewBackend* builtInWebViewBackend();

}  // namespace norve
