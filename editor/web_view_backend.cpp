#include "web_view_backend.h"

namespace norve {

namespace {
// Main thread only, like everything of the editor.
WebViewBackend* installedBackend = nullptr;
}  // namespace

WebViewBackend* webViewBackend() { return installedBackend; }

WebViewBackend* setWebViewBackend(WebViewBackend* backend) {
  WebViewBackend* previous = installedBackend;
  installedBackend = backend;
  return previous;
}

}  // namespace norve
