// The web view behind the editor, as the plug-in's code sees it. The
// platform's own web view (a WebKit view on macOS, a web view run by a helper
// process on Linux) sits behind these two classes, so that the editor view,
// the page script, the sender, the script-message handler and the scheme
// handler are the same code on every platform and can be driven by a fake in
// tests.
//
// Everything here runs on the host's main thread. A backend calls the
// setup's handlers on that thread too (a backend that talks to another
// process hands them over to the main thread first), never after the view
// was destroyed or after the message handler was removed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace norve {

// A message the page posted to a script-message handler. Only a string body
// carries a text for the controller; anything else (a number, an object) is
// reported as not a string.
struct ScriptMessage {
  bool isString = false;
  std::string text;  // UTF-8, when isString
};

// The answer to one request of the page's custom URL scheme.
struct SchemeResponse {
  // 0 when served; otherwise the URL-loading error code the request fails
  // with (-1100: file does not exist or may not be read).
  int errorCode = 0;
  std::string mimeType;
  std::string textEncoding;
  std::string body;

  bool served() const { return errorCode == 0; }
};

// What a web view is made with.
struct WebViewSetup {
  int width = 0;
  int height = 0;
  // Injected at document start, in the main frame only, before any script of
  // the page runs.
  std::string userScript;
  // The name under which onScriptMessage receives the page's messages
  // (window.webkit.messageHandlers.<name>.postMessage).
  std::string messageHandlerName;
  // The custom URL scheme whose every request goes to onSchemeRequest.
  std::string scheme;
  std::function<void(const ScriptMessage&)> onScriptMessage;
  // The full URL of the request; answered synchronously.
  std::function<SchemeResponse(const std::string& url)> onSchemeRequest;
};

// One web view. Destroying it releases the caller's ownership and tears the
// platform view down.
class WebView {
 public:
  virtual ~WebView() = default;

  virtual void loadUrl(const std::string& url) = 0;
  // Runs a script in the page; no result is waited for.
  virtual void evaluateScript(const std::string& script) = 0;
  // Shows the view inside the host's parent window (of the backend's
  // platform type) and keeps it filling the parent as that resizes; false
  // when it cannot.
  virtual bool addToParent(void* parent) = 0;
  virtual void removeFromParent() = 0;
  virtual void setFrameSize(int width, int height) = 0;
  // After this the setup's onScriptMessage is never called again.
  virtual void removeScriptMessageHandler(const std::string& name) = 0;

  // A web view that lives outside the host's process (on Linux, a helper
  // program; its backend needs the host's run loop): the descriptors that
  // run loop must watch for it (none: nothing to watch), the work to do when
  // any of them is readable and on the view's timer, and whether the view
  // was lost (its process ended or broke off, it never became ready), with
  // the reason. One call of onEvent does a bounded amount of work (a few
  // milliseconds at most); what it leaves keeps a descriptor readable. A
  // view that was lost keeps a descriptor readable until it is destroyed.
  virtual std::vector<int> eventFds() const { return {}; }
  virtual void onEvent() {}
  virtual void onIdle() {}
  virtual bool lost(std::string& reason) const {
    (void)reason;
    return false;
  }
  // Why the last addToParent failed ("" when there is nothing to say).
  virtual std::string failureReason() const { return {}; }
};

// Makes web views.
class WebViewBackend {
 public:
  virtual ~WebViewBackend() = default;
  // Null when the platform cannot make one.
  virtual std::unique_ptr<WebView> makeWebView(WebViewSetup setup) = 0;
  // Its web views live on the host's run loop (see WebView::eventFds), so a
  // host that offers none cannot show them.
  virtual bool needsRunLoop() const { return false; }
};

// The backend the editor uses: the platform's own (on Linux the helper-process
// web view) until another is installed; null when it was removed (then no web
// view can be made and the editor reports it). Not owned.
WebViewBackend* webViewBackend();
// Installs the backend (null removes it) and answers the previous one.
WebViewBackend* setWebViewBackend(WebViewBackend* backend);

}  // namespace norve
