// A web-view backend given as a table of C functions: the editor's views are
// made through it, the page's messages and scheme requests come back through
// the plug-in's callbacks, and a view is torn down once.
#include "web_view_backend_exports.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "controller_test_support.h"
#include "linux_web_view.h"
#include "norve_controller.h"
#include "ui_scheme.h"
#include "linux_web_view.h"
#include "web_view_backend.h"
#include "web_view_editor.h"

namespace norve {
namespace {

using namespace Steinberg;
using namespace norve::testing;
namespace fs = std::filesystem;

// What the C side saw, for one test at a time.
struct CSide {
  // Holds most calls in order. addToParent leaves no entry and destroy is only counted, so
  // "unparent" is the last entry after a teardown.
  std::vector<std::string> calls;
  // Points into the plug-in's own view object, so it may be used only until that view is
  // destroyed.
  const NorveWebViewPage* page = nullptr;
  std::string script;
  int made = 0;
  int destroyed = 0;
};
CSide side;
// Only its address matters: it is the opaque handle that the plug-in must pass back.
int viewHandle;

void* make(void* context, int width, int height, const char* userScript, const char* handlerName, const char* scheme,
           const NorveWebViewPage* page) {
  // Shows that the table's context arrives unchanged, and gives a test a way to make view creation
  // fail.
  if (context != &side) return nullptr;
  side.page = page;
  side.script = userScript;
  side.calls.push_back("make " + std::to_string(width) + "x" + std::to_string(height) + " " + handlerName + " " + scheme);
  ++side.made;
  return &viewHandle;
}
void loadUrl(void*, const char* url) { side.calls.push_back(std::string("load ") + url); }
void evaluate(void*, const char* script, size_t length) { side.calls.push_back("eval " + std::string(script, length)); }
int addToParent(void*, void*) { return 1; }
void removeFromParent(void*) { side.calls.push_back("unparent"); }
void setFrameSize(void*, int w, int h) { side.calls.push_back("size " + std::to_string(w) + "x" + std::to_string(h)); }
void removeHandler(void*, const char* name) { side.calls.push_back(std::string("unhandler ") + name); }
void destroy(void* view) {
  EXPECT_EQ(view, &viewHandle);
  ++side.destroyed;
}

struct Answer {
  int count = 0;
  // Starts at a value that is neither success (0) nor the refusal code (-1100), so an answer that
  // never came fails either check.
  int error = 1;
  std::string mime;
  std::string body;
};
// The texts and bytes are valid only during the call, so they are copied. A refusal brings null
// pointers with length 0, which become empty strings.
void answer(void* context, int error, const char* mime, const char*, const char* body, size_t length) {
  auto* a = static_cast<Answer*>(context);
  ++a->count;
  a->error = error;
  a->mime = mime != nullptr ? mime : "";
  a->body.assign(body != nullptr ? body : "", length);
}

// The entries are positional and must follow the member order of the struct. Returned by value, so
// a test can alter its copy.
NorveWebViewBackendFunctions table() {
  return {NORVE_WEB_VIEW_BACKEND_VERSION, &side,         &make,          &loadUrl,       &evaluate,
          &addToParent,                   &removeFromParent, &setFrameSize, &removeHandler, &destroy};
}

class TableBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    side = CSide();
    // The process id keeps test processes running side by side out of each other's folder.
    folder = fs::temp_directory_path() / ("plimb-table-ui-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    std::ofstream(folder / "index.html") << "<p>hi</p>";
    host = std::make_unique<NamedHost>("Test Host");
    FUnknown* made = NorveController::createInstance(nullptr);
    // The cast goes by way of IEditController, so it holds only while createInstance hands out
    // that interface's pointer.
    ctl = static_cast<NorveController*>(static_cast<Vst::IEditController*>(made));
    ASSERT_EQ(ctl->initialize(static_cast<Vst::IHostApplication*>(host.get())), kResultOk);
  }
  void TearDown() override {
    // The backend is process-wide, so it is taken out here, even after a failed test, before the
    // next one starts.
    norveInstallWebViewBackend(nullptr);
    ctl->terminate();
    ctl->release();
    fs::remove_all(folder);
  }

  fs::path folder;
  std::unique_ptr<NamedHost> host;
  NorveController* ctl = nullptr;
};

TEST_F(TableBackend, TheEditorMakesItsViewThroughTheTable) {
  const NorveWebViewBackendFunctions t = table();
  ASSERT_EQ(norveInstallWebViewBackend(&t), 1);
  IPlugView* view = createWebViewEditor(ctl, folder.c_str());
  // The parent is a dummy non-null pointer: attached refuses null, and this table's addToParent
  // ignores the value.
  ASSERT_EQ(view->attached(reinterpret_cast<void*>(0x1), kEditorPlatformType), kResultTrue);
  ASSERT_EQ(side.made, 1);
  ASSERT_NE(side.page, nullptr);
  EXPECT_EQ(side.calls[0], "make 900x620 norve norve-ui");
  EXPECT_EQ(side.calls[1], "load " + uiBundleUrl(folder.string()));
  EXPECT_NE(side.script.find("window.norveHost"), std::string::npos);

  // Each request is answered exactly once, served or not.
  Answer served;
  side.page->schemeRequest(side.page->context, "norve-ui://bundle-0/", &answer, &served);
  EXPECT_EQ(served.count, 1);
  EXPECT_EQ(served.error, 0);
  EXPECT_EQ(served.mime, "text/html");
  EXPECT_EQ(served.body, "<p>hi</p>");
  Answer refused;
  // "%2e%2e" is ".." in percent encoding, so this path would step out of the UI folder and has to
  // be refused.
  side.page->schemeRequest(side.page->context, "norve-ui://bundle-0/%2e%2e/x", &answer, &refused);
  EXPECT_EQ(refused.count, 1);
  EXPECT_EQ(refused.error, -1100);
  Answer none;
  // A null URL never reaches the scheme handler, yet the request still gets its error answer.
  side.page->schemeRequest(side.page->context, nullptr, &answer, &none);
  EXPECT_EQ(none.error, -1100);

  // A string body reaches the controller; other bodies do not.
  side.calls.clear();
  // The same 22 bytes are sent twice. Marked as a non-string body they must cause no reply, so the
  // log stays empty.
  side.page->scriptMessage(side.page->context, 0, "{\"type\":\"norve.ready\"}", 22);
  EXPECT_TRUE(side.calls.empty());
  side.page->scriptMessage(side.page->context, 1, "{\"type\":\"norve.ready\"}", 22);
  ASSERT_EQ(side.calls.size(), 1u);
  // Searching backwards from position 0 can only match at the start, so this compares the prefix
  // and leaves the rest of the hello message open.
  EXPECT_EQ(side.calls[0].rfind("eval window.norveHost && window.norveHost._deliver({\"type\":\"norve.hello\"", 0), 0u);

  // Removing the view takes the message handler off first, then the view
  // leaves its parent and is destroyed, once.
  view->removed();
  EXPECT_EQ(side.destroyed, 1);
  EXPECT_EQ(side.calls[side.calls.size() - 2], "unhandler norve");
  EXPECT_EQ(side.calls.back(), "unparent");
  // The last release runs the editor's teardown again, but the web view is already gone, so the
  // count stays at one.
  view->release();
  EXPECT_EQ(side.destroyed, 1);
}

TEST_F(TableBackend, ABackendThatMakesNoViewFailsTheAttach) {
  NorveWebViewBackendFunctions t = table();
  t.context = nullptr;  // make answers null
  ASSERT_EQ(norveInstallWebViewBackend(&t), 1);
  IPlugView* view = createWebViewEditor(ctl, folder.c_str());
  EXPECT_EQ(view->attached(reinterpret_cast<void*>(0x1), kEditorPlatformType), kResultFalse);
  // Without a handle from make there is nothing to destroy, so the table's destroy must not be
  // called.
  EXPECT_EQ(side.destroyed, 0);
  view->release();

  // Removing the table brings the platform's own backend back.
  ASSERT_EQ(norveInstallWebViewBackend(nullptr), 1);
  EXPECT_EQ(webViewBackend(), builtInWebViewBackend());
  // The table is otherwise complete, so the missing function alone causes the refusal, and a
  // refused table leaves the current backend as it was.
  t.destroy = nullptr;
  EXPECT_EQ(norveInstallWebViewBackend(&t), 0);
  EXPECT_EQ(webViewBackend(), builtInWebViewBackend());
}

}  // namespace
}  // namespace norve
