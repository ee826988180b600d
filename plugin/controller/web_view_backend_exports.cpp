/*
 * Lets a table of C functions act as the editor's web-view backend. Installing checks the table,
 * copies it into a TableBackend and makes that the current backend; each view it then makes
 * forwards its calls to the table with the handle that make returned. Page messages and scheme
 * requests travel the other way, through static callbacks that receive the view as their context.
 */
#include "web_view_backend_exports.h"

#include <memory>
#include <string>

#include "linux_web_view.h"
#include "web_view_backend.h"

namespace {

using norve::SchemeResponse;
using norve::ScriptMessage;
using norve::WebView;
using norve::WebViewSetup;

class TableWebView : public WebView {
 public:
  TableWebView(const NorveWebViewBackendFunctions& table, WebViewSetup setup)
      : table_(table), setup_(std::move(setup)) {
    // The record is filled in before make passes its address out, so a callback is already usable
    // while make runs. It holds this object's address, so the view must stay where it was built.
    page_.context = this;
    page_.scriptMessage = &TableWebView::scriptMessage;
    page_.schemeRequest = &TableWebView::schemeRequest;
  }
  ~TableWebView() override {
    // The handle is null when make failed, and then there is nothing to destroy.
    if (handle_ != nullptr) table_.destroy(handle_);
  }

  // Kept apart from the constructor so that failure can be returned. The strings passed here
  // belong to setup_ and live as long as the view.
  bool make() {
    handle_ = table_.make(table_.context, setup_.width, setup_.height, setup_.userScript.c_str(),
                          setup_.messageHandlerName.c_str(), setup_.scheme.c_str(), &page_);
    return handle_ != nullptr;
  }

  void loadUrl(const std::string& url) override { table_.loadUrl(handle_, url.c_str()); }
  void evaluateScript(const std::string& script) override {
    table_.evaluateScript(handle_, script.c_str(), script.size());
  }
  bool addToParent(void* parent) override { return table_.addToParent(handle_, parent) == 1; }
  void removeFromParent() override { table_.removeFromParent(handle_); }
  void setFrameSize(int width, int height) override { table_.setFrameSize(handle_, width, height); }
  void removeScriptMessageHandler(const std::string& name) override {
    table_.removeScriptMessageHandler(handle_, name.c_str());
    // With the handler cleared, a message that still arrives is dropped in scriptMessage; scheme
    // requests are still answered.
    setup_.onScriptMessage = nullptr;
  }

 private:
  // The callbacks cross a C boundary: nothing may throw through them.
  static void scriptMessage(void* context, int isString, const char* text, size_t length) {
    auto* self = static_cast<TableWebView*>(context);
    if (self == nullptr || !self->setup_.onScriptMessage) return;
    try {
      ScriptMessage m;
      // A string body without text is passed on as a non-string one, so assign never sees a null
      // pointer.
      m.isString = isString != 0 && text != nullptr;
      if (m.isString) m.text.assign(text, length);
      self->setup_.onScriptMessage(m);
    } catch (...) {
    }
  }

  static void schemeRequest(void* context, const char* url, NorveSchemeAnswer answer, void* answerContext) {
    if (answer == nullptr) return;
    auto* self = static_cast<TableWebView*>(context);
    SchemeResponse r;
    // The error is set beforehand, so a null context, a null URL or an absent handler still leads
    // to an answer.
    r.errorCode = -1100;
    try {
      if (self != nullptr && url != nullptr && self->setup_.onSchemeRequest) r = self->setup_.onSchemeRequest(url);
    } catch (...) {
      r = SchemeResponse();
      r.errorCode = -1100;
    }
    // Answering happens after the try block, so a throwing handler leads to one error answer and
    // never to a second call.
    if (r.served()) {
      answer(answerContext, 0, r.mimeType.c_str(), r.textEncoding.c_str(), r.body.data(), r.body.size());
    } else {
      answer(answerContext, r.errorCode, nullptr, nullptr, nullptr, 0);
    }
  }

  NorveWebViewBackendFunctions table_;
  WebViewSetup setup_;
  NorveWebViewPage page_{};
  void* handle_ = nullptr;
};

class TableBackend : public norve::WebViewBackend {
 public:
  explicit TableBackend(const NorveWebViewBackendFunctions& table) : table_(table) {}
  std::unique_ptr<WebView> makeWebView(WebViewSetup setup) override {
    auto view = std::make_unique<TableWebView>(table_, std::move(setup));
    // Returning null drops the new view, whose destructor skips destroy because it has no handle.
    if (!view->make()) return nullptr;
    return view;
  }

 private:
  NorveWebViewBackendFunctions table_;
};

// The version is compared before the function pointers are looked at. A null context is accepted,
// since it is only handed back to make.
bool complete(const NorveWebViewBackendFunctions& t) {
  return t.version == NORVE_WEB_VIEW_BACKEND_VERSION && t.make != nullptr && t.loadUrl != nullptr &&
         t.evaluateScript != nullptr && t.addToParent != nullptr && t.removeFromParent != nullptr &&
         t.setFrameSize != nullptr && t.removeScriptMessageHandler != nullptr && t.destroy != nullptr;
}

// The installed table's backend; replaced whole, never changed in place.
// The holder is never destroyed, so that a host may uninstall its table from
// its own exit handlers.
std::unique_ptr<TableBackend>& installed() {
  static std::unique_ptr<TableBackend>& backend = *new std::unique_ptr<TableBackend>;
  return backend;
}

}  // namespace

extern "C" int norveInstallWebViewBackend(const NorveWebViewBackendFunctions* functions) {
  try {
    if (functions == nullptr) {
      // The built-in backend returns only if this table's backend is the current one; a backend
      // set by other means stays. The switch comes before the reset so the current pointer never
      // refers to a deleted object.
      if (installed() && norve::webViewBackend() == installed().get()) {
        norve::setWebViewBackend(norve::builtInWebViewBackend());
      }
      installed().reset();
      return 1;
    }
    if (!complete(*functions)) return 0;
    // Built before anything changes, so a failed allocation leaves the previous table installed.
    // The old backend is freed only after the new one is current.
    auto next = std::make_unique<TableBackend>(*functions);
    norve::setWebViewBackend(next.get());
    // Views made by the previous table keep their own copy of it.
    installed() = std::move(next);
    return 1;
  } catch (...) {
    return 0;
  }
}
