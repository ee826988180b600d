#include "linux_web_view.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "json_write.h"
#include "webview_helper_process.h"
#include "xembed_window.h"

namespace norve {

namespace {

// Scripts the page gets before its window exists are kept, up to a bound,
// and sent in order once it does.
constexpr size_t kMaxEarlyScripts = 256;
// Window events handled per call, for the same reason as frames.
constexpr size_t kWindowEventsPerEvent = 64;

using Clock = std::chrono::steady_clock;

class LinuxWebView : public WebView {
 public:
  LinuxWebView(std::string helperPath, WebViewSetup setup, std::chrono::milliseconds readyLimit)
      : helperPath_(std::move(helperPath)), setup_(std::move(setup)), readyLimit_(readyLimit) {
    width_ = setup_.width;
    height_ = setup_.height;
  }
  ~LinuxWebView() override { removeFromParent(); }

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
    } else if (!lost_ && !window_.isOpen() && early_.size() < kMaxEarlyScripts) {
      early_.push_back(script);
    }
  }

  bool addToParent(void* parent) override {
    if (parent == nullptr || window_.isOpen()) return false;
    if (helperPath_.empty()) {
      lostReason_ = "no editor helper in the bundle";
      return false;
    }
    // Our own window first, so that it stands in the host's window, with
    // its XEmbed information, before the host's next look.
    std::string error;
    const auto parentWindow = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(parent));
    if (!window_.open(parentWindow, width_, height_, error)) {
      lostReason_ = error;
      return false;
    }
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    startedAt_ = Clock::now();
    ready_ = false;
    lost_ = false;
    if (wake_ < 0 || !helper_.start(helperPath_, events(), error)) {
      lostReason_ = wake_ < 0 ? "cannot make the editor's wake-up descriptor" : error;
      removeFromParent();
      return false;
    }
    WebViewOpen open;
    open.parentWindow = window_.window();
    open.width = static_cast<uint32_t>(width_ > 0 ? width_ : 0);
    open.height = static_cast<uint32_t>(height_ > 0 ? height_ : 0);
    open.url = url_;
    open.pageScript = setup_.userScript;
    if (!helper_.send(WebViewFrameKind::kOpen, encodeWebViewOpen(open))) {
      lostReason_ = "the editor helper did not take the page";
      removeFromParent();
      return false;
    }
    for (const std::string& script : early_) helper_.send(WebViewFrameKind::kEvaluate, script);
    early_.clear();
    return true;
  }

  void removeFromParent() override {
    helper_.stop();
    window_.close();
    if (wake_ >= 0) ::close(wake_);
    wake_ = -1;
  }

  void setFrameSize(int width, int height) override {
    width_ = width;
    height_ = height;
    if (width <= 0 || height <= 0) return;
    window_.resize(width, height);
    sendSize();
  }

  void removeScriptMessageHandler(const std::string& name) override {
    if (name == setup_.messageHandlerName) setup_.onScriptMessage = nullptr;
  }

  std::vector<int> eventFds() const override {
    std::vector<int> fds;
    for (int fd : {helper_.fd(), window_.fd(), wake_})
      if (fd >= 0) fds.push_back(fd);
    return fds;
  }

  void onEvent() override {
    if (wake_ >= 0) {
      uint64_t count = 0;
      (void)!::read(wake_, &count, sizeof count);
    }
    bool more = helper_.onReadable(LinuxWebViewBackend::kFramesPerEvent);
    more = handleWindow() || more;
    if (more || lost_) wakeSoon();
  }

  void onIdle() override {
    helper_.flush();
    if (handleWindow()) wakeSoon();
    if (!ready_ && helper_.running() && Clock::now() - startedAt_ > readyLimit_) {
      const auto ms = readyLimit_.count();
      helper_.fail("the editor helper did not show its window within " +
                   (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms"));
    }
  }

  bool lost(std::string& reason) const override {
    if (!lost_) return false;
    reason = lostReason_;
    return true;
  }
  std::string failureReason() const override { return lostReason_; }

 private:
  WebViewHelperProcess::Events events() {
    WebViewHelperProcess::Events e;
    e.ready = [this] {
      ready_ = true;
      // The helper's window now stands in ours: show it, whether or not the
      // host follows the XEmbed rules.
      window_.show();
    };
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
      if (!helper_.send(WebViewFrameKind::kResource, encodeWebViewResource(answer)) && answer.found &&
          helper_.running()) {
        answer.found = false;
        answer.mimeType.clear();
        answer.body.clear();
        helper_.send(WebViewFrameKind::kResource, encodeWebViewResource(answer));
      }
    };
    e.failed = [this](const std::string& reason) { lose(reason); };
    return e;
  }

  // The first loss is the one reported; the view wakes its owner at once.
  void lose(const std::string& reason) {
    if (lost_) return;
    lost_ = true;
    lostReason_ = reason;
    early_.clear();
    wakeSoon();
  }

  void wakeSoon() {
    if (wake_ < 0) return;
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  // The window's events: a size the host gave it (by resizing its own
  // window, or ours) goes to the helper. True when events were left over.
  bool handleWindow() {
    if (!window_.isOpen() || lost_) return false;
    if (window_.broken()) {
      helper_.fail("the editor window's display connection closed");
      lose("the editor window's display connection closed");
      return false;
    }
    int width = 0, height = 0;
    bool more = false;
    if (window_.handleEvents(kWindowEventsPerEvent, width, height, more)) {
      width_ = width;
      height_ = height;
      sendSize();
    }
    return more;
  }

  void sendSize() {
    if (helper_.running() && width_ > 0 && height_ > 0) {
      helper_.send(WebViewFrameKind::kResize,
                   encodeWebViewSize({static_cast<uint32_t>(width_), static_cast<uint32_t>(height_)}));
    }
  }

  std::string helperPath_;
  WebViewSetup setup_;
  std::chrono::milliseconds readyLimit_;
  XEmbedWindow window_;
  WebViewHelperProcess helper_;
  int wake_ = -1;
  std::string url_;
  std::deque<std::string> early_;
  int width_ = 0;
  int height_ = 0;
  Clock::time_point startedAt_{};
  bool ready_ = false;
  bool lost_ = false;
  std::string lostReason_;
};

// An address inside the plug-in's own library.
void ownImageMarker() {}

}  // namespace

LinuxWebViewBackend::LinuxWebViewBackend(std::string helperPath, std::chrono::milliseconds readyLimit)
    : helperPath_(std::move(helperPath)), readyLimit_(readyLimit) {}

std::unique_ptr<WebView> LinuxWebViewBackend::makeWebView(WebViewSetup setup) {
  std::string path = helperPath_.empty()
                         ? webViewHelperPathForImageAddress(reinterpret_cast<const void*>(&ownImageMarker))
                         : helperPath_;
  return std::make_unique<LinuxWebView>(std::move(path), std::move(setup), readyLimit_);
}

WebViewBackend* builtInWebViewBackend() {
  // Never destroyed: a host may still open an editor from its exit handlers.
  static LinuxWebViewBackend& backend = *new LinuxWebViewBackend;
  return &backend;
}

}  // namespace norve
