// The web view of Linux hosts: each view is a helper process (plimb-webview,
// shipped beside the plug-in's library) that shows the page with WebKitGTK,
// embedded into the host's X11 window. The plug-in keeps every decision: the
// page's resources are answered by the setup's scheme handler here, and page
// messages reach the setup's message handler here.
//
// The view does no work of its own between calls: the editor view registers
// `eventFd()` with the host's run loop and calls `onEvent()` when it is
// readable and `onIdle()` on its timer.
#pragma once

#include <memory>
#include <string>

#include "web_view_backend.h"

namespace norve {

class LinuxWebViewBackend : public WebViewBackend {
 public:
  // `helperPath`: the helper program; "" finds it beside the plug-in's library.
  explicit LinuxWebViewBackend(std::string helperPath = {});
  std::unique_ptr<WebView> makeWebView(WebViewSetup setup) override;
  bool needsRunLoop() const override { return true; }

 private:
  std::string helperPath_;
};

// The backend the editor uses when nobody installed another.
WebViewBackend* builtInWebViewBackend();

}  // namespace norve
