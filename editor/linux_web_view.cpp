#include "linux_web_view.h"

#include <cstdint>
#include <deque>
#include <utility>

#include "json_write.h"
#include "webview_helper_process.h"

namespace norve {

namespace {

// Scripts the page gets before its window exists are kept, up to a bound,
// and sent in order once it does.
constexpr size_t kMaxEarlyScripts = 256;

class LinuxWebView : public WebView {
 public:
  LinuxWebView(std::string helperPath, WebViewSetup setup)
      : helperPath_(std::move(helperPath)), setup_(std::move(setup)) {
    width_ = setup_.width;
    height_ = setup_.height;
  }
  ~LinuxWebView() override { helper_.stop(); }

  void loadUrl(const std::string& url) override {
    url_ = url;
    if (helper_.running()) {
      std::string script = "window.location.replace(";
      jsonAppendQuoted(script, url.data(), url.size());
      script += ");";
      helper_.send(WebViewFrameKind::kEvaluate, script);
    }
  }

  void evaluateScript(const std::string& script) override {
    if (helper_.running()) {
      helper_.send(WebViewFrameKind::kEvaluate, script);
    } else if (!lost_ && early_.size() < kMaxEarlyScripts) {
      early_.push_back(script);
    }
  }

  bool addToParent(void* parent) override {
    if (parent == nullptr || helper_.running()) return false;
    std::string error;
    if (helperPath_.empty() || !helper_.start(helperPath_, events(), error)) {
      lostReason_ = helperPath_.empty() ? "no editor helper in the bundle" : error;
      return false;
    }
    WebViewOpen open;
    open.parentWindow = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(parent));
    open.width = static_cast<uint32_t>(width_ > 0 ? width_ : 0);
    open.height = static_cast<uint32_t>(height_ > 0 ? height_ : 0);
    open.url = url_;
    open.pageScript = setup_.userScript;
    if (!helper_.send(WebViewFrameKind::kOpen, encodeWebViewOpen(open))) {
      helper_.stop();
      lostReason_ = "the editor helper did not take the page";
      return false;
    }
    for (const std::string& script : early_) helper_.send(WebViewFrameKind::kEvaluate, script);
    early_.clear();
    return true;
  }

  void removeFromParent() override { helper_.stop(); }

  void setFrameSize(int width, int height) override {
    width_ = width;
    height_ = height;
    if (helper_.running() && width > 0 && height > 0) {
      helper_.send(WebViewFrameKind::kResize,
                   encodeWebViewSize({static_cast<uint32_t>(width), static_cast<uint32_t>(height)}));
    }
  }

  void removeScriptMessageHandler(const std::string& name) override {
    if (name == setup_.messageHandlerName) setup_.onScriptMessage = nullptr;
  }

  int eventFd() const override { return helper_.fd(); }
  void onEvent() override { helper_.onReadable(); }
  void onIdle() override { helper_.flush(); }
  bool lost(std::string& reason) const override {
    if (!lost_) return false;
    reason = lostReason_;
    return true;
  }
  std::string failureReason() const override { return lostReason_; }

 private:
  WebViewHelperProcess::Events events() {
    WebViewHelperProcess::Events e;
    e.pageMessage = [this](const std::string& text) {
      if (setup_.onScriptMessage) setup_.onScriptMessage(ScriptMessage{true, text});
    };
    e.request = [this](uint32_t id, const std::string& uri) {
      WebViewResource answer;
      answer.id = id;
      if (setup_.onSchemeRequest) {
        SchemeResponse response = setup_.onSchemeRequest(uri);
        answer.found = response.served();
        if (answer.found) {
          answer.mimeType = response.mimeType;
          answer.body = std::move(response.body);
        }
      }
      // A file too large for one frame is not served rather than cut.
      if (!helper_.send(WebViewFrameKind::kResource, encodeWebViewResource(answer)) && answer.found) {
        answer.found = false;
        answer.mimeType.clear();
        answer.body.clear();
        helper_.send(WebViewFrameKind::kResource, encodeWebViewResource(answer));
      }
    };
    e.failed = [this](const std::string& reason) {
      lost_ = true;
      lostReason_ = reason;
    };
    return e;
  }

  std::string helperPath_;
  WebViewSetup setup_;
  WebViewHelperProcess helper_;
  std::string url_;
  std::deque<std::string> early_;
  int width_ = 0;
  int height_ = 0;
  bool lost_ = false;
  std::string lostReason_;
};

// An address inside the plug-in's own library.
void ownImageMarker() {}

}  // namespace

LinuxWebViewBackend::LinuxWebViewBackend(std::string helperPath) : helperPath_(std::move(helperPath)) {}

std::unique_ptr<WebView> LinuxWebViewBackend::makeWebView(WebViewSetup setup) {
  std::string path = helperPath_.empty()
                         ? webViewHelperPathForImageAddress(reinterpret_cast<const void*>(&ownImageMarker))
                         : helperPath_;
  return std::make_unique<LinuxWebView>(std::move(path), std::move(setup));
}

WebViewBackend* builtInWebViewBackend() {
  // Never destroyed: a host may still open an editor from its exit handlers.
  static LinuxWebViewBackend& backend = *new LinuxWebViewBackend;
  return &backend;
}

}  // namespace norve
