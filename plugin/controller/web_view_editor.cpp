#include "web_view_editor.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cadence_clock.h"
#include "editor_run_loop.h"
#include "norve_controller.h"
#include "public.sdk/source/common/pluginview.h"
#include "ui_scheme.h"
#include "web_view_page.h"

namespace norve {

namespace {

using namespace Steinberg;

constexpr double kViewCadenceSeconds = 1.0 / 30.0;
// How often queued output to a helper-process web view is retried.
constexpr unsigned kRunLoopIdleMilliseconds = 33;

// Moves the right and bottom edges so that the size lies within the limits.
void clampEditorSize(ViewRect& r) {
  const int32 width = std::clamp<int32>(r.getWidth(), kEditorMinWidth, kEditorMaxWidth);
  const int32 height = std::clamp<int32>(r.getHeight(), kEditorMinHeight, kEditorMaxHeight);
  r.right = r.left + width;
  r.bottom = r.top + height;
}

class WebViewPlugView : public CPluginView {
 public:
  WebViewPlugView(NorveController* controller, std::string folder)
      : controller_(controller), folder_(std::move(folder)) {
    ViewRect initial(0, 0, kEditorInitialWidth, kEditorInitialHeight);
    setRect(initial);
    controller_->addRef();
  }

  ~WebViewPlugView() override {
    tearDown();
    controller_->release();
  }

  tresult PLUGIN_API isPlatformTypeSupported(FIDString type) override {
    return type != nullptr && std::strcmp(type, kEditorPlatformType) == 0 ? kResultTrue : kResultFalse;
  }

  tresult PLUGIN_API attached(void* parent, FIDString type) override {
    if (parent == nullptr || isPlatformTypeSupported(type) != kResultTrue) return kResultFalse;
    // A host that attaches again without removing first gets a fresh page,
    // not a second sender left behind.
    tearDown();
    // A web view in a helper process lives on the host's run loop; a host
    // that offers none cannot show it.
    WebViewBackend* backend = webViewBackend();
    if (backend != nullptr && backend->needsRunLoop() && !runLoop_.bind(plugFrame)) {
      controller_->onEditorError("host offers no run loop for the editor");
      return kResultFalse;
    }
    std::unique_ptr<WebView> view =
        norveCreateBridgedWebView(controller_, folder_, getRect().getWidth(), getRect().getHeight());
    if (!view) {
      runLoop_.stop();
      return kResultFalse;
    }
    if (!view->addToParent(parent)) {
      const std::string why = view->failureReason();
      if (!why.empty()) controller_->onEditorError(why.c_str());
      runLoop_.stop();
      norveDetachBridgedWebView(std::move(view), controller_);
      return kResultFalse;
    }
    webView_ = std::move(view);
    timer_ = norveStartCadenceClock(&WebViewPlugView::tick, controller_, kViewCadenceSeconds);
    if (runLoop_.bound()) {
      // Both clocks belong to this (the main) thread; one pump runs whichever is due.
      for (int fd : webView_->eventFds()) {
        runLoop_.watch(fd, [this] {
          if (webView_) webView_->onEvent();
          reportLoss();
        });
      }
      runLoop_.watch(norveCadenceClockFd(timer_), [] { norveRunDueCadenceTicks(); });
      runLoop_.watch(norveCadenceClockFd(controller_->cadenceClockHandle()), [] { norveRunDueCadenceTicks(); });
      runLoop_.every(kRunLoopIdleMilliseconds, [this] {
        if (webView_) webView_->onIdle();
        reportLoss();
      });
    }
    return CPluginView::attached(parent, type);
  }

  tresult PLUGIN_API removed() override {
    tearDown();
    return CPluginView::removed();
  }

  tresult PLUGIN_API onSize(ViewRect* newSize) override {
    if (newSize == nullptr) return kResultFalse;
    clampEditorSize(*newSize);
    const tresult result = CPluginView::onSize(newSize);
    if (webView_) webView_->setFrameSize(newSize->getWidth(), newSize->getHeight());
    return result;
  }

  tresult PLUGIN_API canResize() override { return kResultTrue; }

  tresult PLUGIN_API checkSizeConstraint(ViewRect* rect) override {
    if (rect == nullptr) return kInvalidArgument;
    clampEditorSize(*rect);
    return kResultTrue;
  }

 private:
  static void tick(void* controller) { static_cast<NorveController*>(controller)->tickCadence(); }

  // A web view that was lost (its helper ended, broke off or never became
  // ready; found while sending to it as well as while reading) is one
  // editor error; the view then stands detached, its handlers off the run
  // loop, and the host may attach it again.
  void reportLoss() {
    std::string reason;
    if (webView_ && webView_->lost(reason)) {
      controller_->onEditorError(reason.c_str());
      tearDown();
    }
  }

  // Stops the view's clock and takes the web view down; nothing when not
  // attached, so that removed and then destruction report one close.
  void tearDown() {
    runLoop_.stop();
    norveStopCadenceClock(timer_);
    timer_ = nullptr;
    if (webView_) norveDetachBridgedWebView(std::move(webView_), controller_);
  }

  NorveController* controller_;
  std::string folder_;
  std::unique_ptr<WebView> webView_;
  void* timer_ = nullptr;
  EditorRunLoop runLoop_;
};

// An address inside this image, for finding its UI folder.
void ownImageMarker() {}

}  // namespace

IPlugView* createWebViewEditor(NorveController* controller, const char* folder) {
  std::string root;
  if (folder != nullptr) {
    root = folder;
  } else {
    root = norveUiRootForImageAddress(reinterpret_cast<const void*>(&ownImageMarker));
  }
  if (controller != nullptr && !root.empty()) {
    auto* view = new WebViewPlugView(controller, std::move(root));
    return static_cast<IPlugView*>(view);
  }
  std::fputs("norve-plugin-shell: no UI bundle found; editor disabled\n", stderr);
  if (controller != nullptr) controller->onEditorError("no ui bundle in plugin");
  return nullptr;
}

}  // namespace norve

std::string norveUiRootForImageAddress(const void* address) {
  if (address == nullptr) return {};
  Dl_info info{};
  if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == '\0') return {};
  std::string path = info.dli_fname;
  for (int i = 0; i < 2; ++i) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    path.erase(slash);
  }
  path += "/Resources/ui";
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return {};
  std::string resolved = real;
  std::free(real);
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return resolved;
}

std::unique_ptr<norve::WebView> norveCreateBridgedWebView(norve::BridgeHost* host, const std::string& folder,
                                                          int width, int height) {
  using namespace norve;
  if (host == nullptr || folder.empty()) {
    if (host != nullptr) host->onEditorError("no ui root");
    return nullptr;
  }
  WebViewSetup setup;
  setup.width = width;
  setup.height = height;
  setup.userScript = pageScript();
  setup.messageHandlerName = kPageMessageHandlerName;
  setup.scheme = kUiScheme;
  // The view's key, known once the view is made; its messages are its own.
  auto self = std::make_shared<const void*>(nullptr);
  setup.onScriptMessage = [host, self](const ScriptMessage& message) {
    const char* data = nullptr;
    size_t length = 0;
    if (!pageMessageText(message, data, length)) return;
    try {
      host->handleViewMessage(*self, data, length);
    } catch (...) {
      // A page message never throws back into the web view.
    }
  };
  setup.onSchemeRequest = [root = folder](const std::string& url) { return serveUiRequest(root, url); };

  std::unique_ptr<WebView> view;
  if (WebViewBackend* backend = webViewBackend()) {
    try {
      view = backend->makeWebView(std::move(setup));
    } catch (...) {
      view.reset();
    }
  }
  if (!view) {
    host->onEditorError("webview allocation failed");
    return nullptr;
  }
  WebView* page = view.get();
  *self = page;
  host->addViewSink(page, [page](const std::string& text) { deliverToPage(*page, text); });
  view->loadUrl(uiBundleUrl(folder));
  host->onEditorOpened();
  return view;
}

void norveDetachBridgedWebView(std::unique_ptr<norve::WebView> webView, norve::BridgeHost* host) {
  if (host != nullptr) {
    // The sender comes off first, so that no text reaches a page being
    // taken down, and a sink installed after it stays in place.
    host->removeViewSink(webView.get());
    host->onEditorClosed();
  }
  if (webView) {
    webView->removeScriptMessageHandler(norve::kPageMessageHandlerName);
    webView->removeFromParent();
    webView.reset();
  }
}

extern "C" const char* norvePluginUiRootForDiagnostics(void) {
  // Plain bytes, which have no destructor: a thread's strings die before the
  // process's exit handlers run, and a host may still ask from those. The
  // folder is a real path, which fits PATH_MAX.
  thread_local char root[PATH_MAX];
  root[0] = '\0';
  try {
    const std::string found =
        norveUiRootForImageAddress(reinterpret_cast<const void*>(&norvePluginUiRootForDiagnostics));
    if (found.size() < sizeof root) std::memcpy(root, found.c_str(), found.size() + 1);
  } catch (...) {
    root[0] = '\0';
  }
  return root;
}
