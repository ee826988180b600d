// The editor view the controller hands to a host, over a fake web-view
// backend that records what the view asks of it and lets the test play the
// page: posting messages, loading files through the scheme handler.
#include "web_view_editor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cadence_clock.h"
#include "controller_test_support.h"
#include "norve_controller.h"
#include "ui_scheme.h"
#include "web_view_page.h"

namespace norve {
namespace {

using namespace Steinberg;
using namespace Steinberg::Vst;
using namespace norve::testing;
namespace fs = std::filesystem;

// What one fake web view went through; outlives the view.
struct PageLog {
  // Holds the callbacks the editor supplied, so the test can play the page by calling
  // onScriptMessage and onSchemeRequest on it directly.
  WebViewSetup setup;
  std::vector<std::string> urls;
  std::vector<std::string> scripts;
  void* parent = nullptr;
  int width = 0;
  int height = 0;
  std::string removedHandler;
  bool inParent = false;
  bool destroyed = false;
  std::string lostReason;  // set: the view was lost

  // The JSON texts delivered by the sender, without the script around them.
  std::vector<std::string> delivered() const {
    // A script counts as a delivery when it starts with this 46-character head; the last two
    // characters, which close the call, are cut off. A 50-character script with the body {}
    // therefore yields 50 - 46 - 2 = 2 characters. Scripts with another beginning are skipped.
    static const std::string head = "window.norveHost && window.norveHost._deliver(";
    std::vector<std::string> out;
    for (const std::string& s : scripts)
      if (s.compare(0, head.size(), head) == 0) out.push_back(s.substr(head.size(), s.size() - head.size() - 2));
    return out;
  }
  // Searches the raw text and does not parse it, so the JSON must be compact, with no space after
  // the colon, and a match inside a nested object counts too.
  bool heard(const std::string& type) const {
    for (const std::string& t : delivered())
      if (t.find("\"type\":\"" + type + "\"") != std::string::npos) return true;
    return false;
  }
  // Calls the handler synchronously, so a reply sent during the call is already in scripts when
  // post returns. The flag true marks the body as a string.
  void post(const std::string& text) const { setup.onScriptMessage(ScriptMessage{true, text}); }
};

// Writes what happens to it into a log it shares with the backend. That shared ownership lets a
// test read destroyed and removedHandler after the editor has deleted the view.
class FakeWebView : public WebView {
 public:
  explicit FakeWebView(std::shared_ptr<PageLog> log) : log_(std::move(log)) {}
  ~FakeWebView() override { log_->destroyed = true; }
  void loadUrl(const std::string& url) override { log_->urls.push_back(url); }
  void evaluateScript(const std::string& script) override { log_->scripts.push_back(script); }
  bool addToParent(void* parent) override {
    log_->parent = parent;
    // The pointer value 0xbad stands for a parent the page cannot be shown in; other values
    // succeed. The pointer is compared and stored but never dereferenced.
    log_->inParent = parent != reinterpret_cast<void*>(0xbad);
    return log_->inParent;
  }
  void removeFromParent() override { log_->inParent = false; }
  void setFrameSize(int width, int height) override {
    log_->width = width;
    log_->height = height;
  }
  void removeScriptMessageHandler(const std::string& name) override { log_->removedHandler = name; }
  // One descriptor is enough to make the editor register one event handler for the web view. The
  // number itself does not matter, because RunLoopFrame ignores descriptors and the test calls the
  // handler by hand.
  std::vector<int> eventFds() const override { return {0}; }
  // The reason doubles as the state: an empty text means the view is still alive. The out
  // parameter is overwritten on both outcomes.
  bool lost(std::string& reason) const override {
    reason = log_->lostReason;
    return !reason.empty();
  }

 private:
  std::shared_ptr<PageLog> log_;
};

class FakeBackend : public WebViewBackend {
 public:
  // One log per web view made, in order of creation, so the index tells which attach made the
  // page. Entries stay after their view is destroyed.
  std::vector<std::shared_ptr<PageLog>> pages;
  bool refuse = false;
  bool runLoop = false;
  // With true the editor is expected to register handlers and a timer with the frame's run loop;
  // the default false lets the other tests attach without setting a frame.
  bool needsRunLoop() const override { return runLoop; }
  std::unique_ptr<WebView> makeWebView(WebViewSetup setup) override {
    // Returns before a log is added, so pages counts just the views that were really made.
    if (refuse) return nullptr;
    auto log = std::make_shared<PageLog>();
    // The log starts with the size from the setup, read before the setup is moved away;
    // setFrameSize overwrites it later.
    log->width = setup.width;
    log->height = setup.height;
    log->setup = std::move(setup);
    pages.push_back(log);
    return std::make_unique<FakeWebView>(log);
  }
};

void* const kParent = reinterpret_cast<void*>(0x1234);

// A plug frame with a run loop that only keeps what is registered, so the
// test calls the handlers itself.
class RunLoopFrame : public IPlugFrame, public Linux::IRunLoop {
 public:
  virtual ~RunLoopFrame() = default;
  // The smart pointers hold a reference to what was registered, so an object in these lists cannot
  // vanish before it is unregistered.
  std::vector<IPtr<Linux::IEventHandler>> handlers;
  std::vector<IPtr<Linux::ITimerHandler>> timers;

  tresult PLUGIN_API resizeView(IPlugView*, ViewRect*) override { return kResultOk; }
  // The descriptor is dropped and one entry is kept per call, so the size of handlers is the
  // number of registrations.
  tresult PLUGIN_API registerEventHandler(Linux::IEventHandler* h, Linux::FileDescriptor) override {
    handlers.push_back(h);
    return kResultOk;
  }
  tresult PLUGIN_API unregisterEventHandler(Linux::IEventHandler* h) override {
    // Compares object addresses and removes every entry for that handler, however often it was
    // registered.
    std::erase_if(handlers, [&](const auto& p) { return p.get() == h; });
    return kResultOk;
  }
  tresult PLUGIN_API registerTimer(Linux::ITimerHandler* h, Linux::TimerInterval) override {
    timers.push_back(h);
    return kResultOk;
  }
  tresult PLUGIN_API unregisterTimer(Linux::ITimerHandler* h) override {
    std::erase_if(timers, [&](const auto& p) { return p.get() == h; });
    return kResultOk;
  }
  tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override {
    // IRunLoop and IPlugFrame are separate bases at different addresses, so the pointer handed out
    // must be cast to the base that was asked for. FUnknown is answered through IPlugFrame, since
    // a direct cast would be ambiguous.
    if (FUnknownPrivate::iidEqual(iid, Linux::IRunLoop::iid)) {
      *obj = static_cast<Linux::IRunLoop*>(this);
      return kResultOk;
    }
    if (FUnknownPrivate::iidEqual(iid, IPlugFrame::iid) || FUnknownPrivate::iidEqual(iid, FUnknown::iid)) {
      *obj = static_cast<IPlugFrame*>(this);
      return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
  }
  // The frame lives on the test's stack, so the counts are constants and release never deletes it.
  // Views using it must be gone before it leaves scope.
  uint32 PLUGIN_API addRef() override { return 1; }
  uint32 PLUGIN_API release() override { return 1; }
};

// Gives each test an initialized and connected controller, a small UI folder on disk and the fake
// backend. Views are made by the tests and must be released by them.
class WebViewEditor : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time from sharing, and deleting,
    // one another's folder.
    folder = fs::temp_directory_path() / ("plimb-editor-ui-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    std::ofstream(folder / "index.html") << "<!doctype html><title>Plimb</title>";
    // The backend is global to the process, so the one found here is kept and put back in
    // TearDown.
    previous = setWebViewBackend(&backend);

    host = std::make_unique<NamedHost>("Test Host");
    FUnknown* made = NorveController::createInstance(nullptr);
    // A static_cast down from FUnknown does not look at the object, so it has to name the base
    // whose pointer createInstance returned, here IEditController.
    ctl = static_cast<NorveController*>(static_cast<IEditController*>(made));
    ASSERT_EQ(ctl->initialize(static_cast<IHostApplication*>(host.get())), kResultOk);
    ASSERT_EQ(ctl->connect(&peer), kResultOk);
    ASSERT_EQ(ctl->setComponentHandler(&handler), kResultTrue);
  }

  // Undoes SetUp in reverse: disconnect, terminate, then the last reference. A test that has
  // already released the controller sets ctl to null so that this part is skipped. GoogleTest also
  // runs it when an assertion in SetUp failed.
  void TearDown() override {
    setWebViewBackend(previous);
    if (ctl != nullptr) {
      ctl->disconnect(&peer);
      ctl->terminate();
      ctl->release();
    }
    fs::remove_all(folder);
  }

  IPlugView* makeView() { return createWebViewEditor(ctl, folder.c_str()); }

  // Turns the controller's lifecycle log into names, in index order, so tests can count events by
  // their text.
  std::vector<std::string> lifecycleKinds() const {
    std::vector<std::string> out;
    const DiagnosticLifecycleLog& log = ctl->lifecycleLog();
    for (uint32_t i = 0; i < log.count(); ++i) out.push_back(diagnosticLifecycleKindName(log.at(i).kind));
    return out;
  }
  int countOf(const std::string& kind) const {
    // Each comparison adds 1 or 0. The log is kept for the controller's whole life, so a test that
    // repeats a step compares with a count taken before it.
    int n = 0;
    for (const std::string& k : lifecycleKinds()) n += k == kind ? 1 : 0;
    return n;
  }
  std::string lastError() const {
    const DiagnosticLifecycleLog& log = ctl->lifecycleLog();
    // Counts the unsigned index down without underflow trouble: the test happens before the
    // decrement takes effect, so a count of 3 visits 2, 1, 0 and a count of 0 visits nothing. The
    // first hit is the error with the highest index.
    for (uint32_t i = log.count(); i-- > 0;)
      if (log.at(i).kind == DiagnosticLifecycleKind::kEditorError) return log.at(i).details[0].string;
    return "";
  }

  fs::path folder;
  FakeBackend backend;
  WebViewBackend* previous = nullptr;
  // Destroyed with the fixture, after TearDown has terminated the controller that was initialized
  // with it. The peer and the handler below outlive the controller's connection in the same way.
  std::unique_ptr<NamedHost> host;
  NorveController* ctl = nullptr;
  RecordingPeer peer;
  RecordingHandler handler;
};

TEST_F(WebViewEditor, AttachingMakesTheBridgedPageOfTheFolder) {
  IPlugView* view = makeView();
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(backend.pages.empty()) << "nothing is made before the host attaches";
  ASSERT_EQ(view->attached(kParent, kEditorPlatformType), kResultTrue);
  ASSERT_EQ(backend.pages.size(), 1u);
  const PageLog& page = *backend.pages[0];

  EXPECT_EQ(page.setup.userScript, pageScript());
  EXPECT_EQ(page.setup.messageHandlerName, "norve");
  EXPECT_EQ(page.setup.scheme, "norve-ui");
  EXPECT_EQ(page.setup.width, 900);
  EXPECT_EQ(page.setup.height, 620);
  EXPECT_EQ(page.parent, kParent);
  ASSERT_EQ(page.urls.size(), 1u);
  EXPECT_EQ(page.urls[0], uiBundleUrl(folder.string()));
  EXPECT_EQ(countOf("editorOpened"), 1);

  // The page's files come through the scheme handler of the folder.
  const SchemeResponse index = page.setup.onSchemeRequest(page.urls[0]);
  ASSERT_TRUE(index.served());
  EXPECT_EQ(index.mimeType, "text/html");
  EXPECT_EQ(index.body, "<!doctype html><title>Plimb</title>");
  // The encoded slash makes this path climb one level and name the folder again. It must not be
  // served, even though it ends up at the same place.
  EXPECT_FALSE(page.setup.onSchemeRequest("norve-ui://bundle-0/..%2f" + folder.filename().string()).served());

  // A string message reaches the controller, whose answer comes back
  // through the sender; any other body is ignored.
  page.setup.onScriptMessage(ScriptMessage{false, ""});
  EXPECT_TRUE(page.delivered().empty());
  // The ready message is answered within the call, so exactly one delivery is expected here
  // without any waiting.
  page.post("{\"type\":\"norve.ready\"}");
  ASSERT_EQ(page.delivered().size(), 1u);
  // Searching backwards from position 0 can match at the start alone, so this is a starts-with
  // test.
  EXPECT_EQ(page.delivered()[0].rfind("{\"type\":\"norve.hello\"", 0), 0u);

  // A page edit goes to the host without an echo; a host change comes back.
  page.post("{\"type\":\"norve.setParam\",\"path\":\"plimb.tilt\",\"value\":0.25}");
  EXPECT_FALSE(page.heard("norve.paramChanged"));
  // Parameter 1 is the one with the path plimb.tilt, the same one the page has just edited, so the
  // silence above is about the origin of the change and not about the parameter.
  ctl->setParamNormalized(1, 0.75);
  EXPECT_TRUE(page.heard("norve.paramChanged"));
  view->release();
}

TEST_F(WebViewEditor, OnlyTheEditorPlatformTypeWithAParentAttaches) {
  IPlugView* view = makeView();
  ASSERT_NE(view, nullptr);
  // The list holds the names of both platforms the header knows, so on either one the other's name
  // is among those refused.
  for (const char* type : {"HWND", "NSView", "HIView", "UIView", "X11EmbedWindowID", ""}) {
    const bool ours = std::string(type) == kEditorPlatformType;
    EXPECT_EQ(view->isPlatformTypeSupported(type), ours ? kResultTrue : kResultFalse) << type;
    if (!ours) {
      EXPECT_EQ(view->attached(kParent, type), kResultFalse) << type;
    }
  }
  EXPECT_EQ(view->isPlatformTypeSupported(nullptr), kResultFalse);
  EXPECT_EQ(view->attached(kParent, nullptr), kResultFalse);
  EXPECT_EQ(view->attached(nullptr, kEditorPlatformType), kResultFalse);
  EXPECT_TRUE(backend.pages.empty());
  EXPECT_EQ(countOf("editorOpened"), 0);
  view->release();
}

TEST_F(WebViewEditor, AWebViewThatCannotBeMadeOrShownFailsTheAttach) {
  IPlugView* view = makeView();
  ASSERT_NE(view, nullptr);

  backend.refuse = true;
  EXPECT_EQ(view->attached(kParent, kEditorPlatformType), kResultFalse);
  EXPECT_EQ(lastError(), "webview allocation failed");

  // Having no backend at all must look the same to the host as a backend that refuses: a failed
  // attach and the same error text.
  setWebViewBackend(nullptr);
  EXPECT_EQ(view->attached(kParent, kEditorPlatformType), kResultFalse);
  EXPECT_EQ(lastError(), "webview allocation failed");
  EXPECT_EQ(countOf("editorOpened"), 0);

  // A parent the backend cannot show the page in: the page made for it is
  // taken down again, sender and all.
  setWebViewBackend(&backend);
  backend.refuse = false;
  // Here the web view is made and then fails in addToParent, so unlike the two cases above there
  // is a page to take down.
  EXPECT_EQ(view->attached(reinterpret_cast<void*>(0xbad), kEditorPlatformType), kResultFalse);
  ASSERT_EQ(backend.pages.size(), 1u);
  EXPECT_TRUE(backend.pages[0]->destroyed);
  // The failed attach may have reported an opening while making the page; each opening must be
  // matched by a closing.
  EXPECT_EQ(countOf("editorOpened"), countOf("editorClosed"));
  // If the sender were still installed on the controller, this change would turn up as a delivery
  // in the destroyed page's log.
  ctl->setParamNormalized(2, 0.9);
  EXPECT_TRUE(backend.pages[0]->delivered().empty());
  view->release();
}

TEST_F(WebViewEditor, SizesAreClampedByTheirRightAndBottomEdges) {
  IPlugView* view = makeView();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->canResize(), kResultTrue);
  ViewRect size;
  ASSERT_EQ(view->getSize(&size), kResultOk);
  EXPECT_EQ(size.getWidth(), 900);
  EXPECT_EQ(size.getHeight(), 620);

  // Left and top stay fixed while right and bottom move. For (-50, -50, 2000, 0) the width 2050
  // becomes 1500 and the height 50 becomes 360, giving right 1450 and bottom 310. For (100, 100,
  // 0, 0) both extents are -100 and rise to the minimum, giving right 540 and bottom 460.
  const struct {
    int32 left, top, right, bottom;
    int32 width, height;
  } cases[] = {
      {0, 0, 200, 2000, 440, 1000},   {10, 20, 910, 640, 900, 620},  {-50, -50, 2000, 0, 1500, 360},
      {0, 0, 440, 360, 440, 360},     {0, 0, 1500, 1000, 1500, 1000}, {0, 0, 439, 1001, 440, 1000},
      {100, 100, 0, 0, 440, 360},
  };
  for (const auto& c : cases) {
    ViewRect r(c.left, c.top, c.right, c.bottom);
    EXPECT_EQ(view->checkSizeConstraint(&r), kResultTrue);
    EXPECT_EQ(r.left, c.left);
    EXPECT_EQ(r.top, c.top);
    EXPECT_EQ(r.right, c.left + c.width) << c.right;
    EXPECT_EQ(r.bottom, c.top + c.height) << c.bottom;
    // onSize corrects the caller's rectangle by the same rule as checkSizeConstraint, so both must
    // end at the same edges.
    ViewRect s(c.left, c.top, c.right, c.bottom);
    EXPECT_EQ(view->onSize(&s), kResultTrue);
    EXPECT_EQ(s.right, r.right);
    EXPECT_EQ(s.bottom, r.bottom);
  }
  EXPECT_EQ(view->checkSizeConstraint(nullptr), kInvalidArgument);
  EXPECT_EQ(view->onSize(nullptr), kResultFalse);

  // The size the host settled on is the web view's first size, and later
  // sizes follow it.
  ViewRect r(0, 0, 1200, 700);
  // Called while nothing is attached: the size has to be remembered by the view, as there is no
  // web view yet to pass it to.
  view->onSize(&r);
  ASSERT_EQ(view->attached(kParent, kEditorPlatformType), kResultTrue);
  EXPECT_EQ(backend.pages[0]->setup.width, 1200);
  EXPECT_EQ(backend.pages[0]->setup.height, 700);
  ViewRect big(0, 0, 5000, 5000);
  view->onSize(&big);
  EXPECT_EQ(backend.pages[0]->width, 1500);
  EXPECT_EQ(backend.pages[0]->height, 1000);
  view->release();
}

TEST_F(WebViewEditor, RemovingAndThenDestroyingClosesOnce) {
  IPlugView* view = makeView();
  ASSERT_NE(view, nullptr);
  ASSERT_EQ(view->attached(kParent, kEditorPlatformType), kResultTrue);
  const PageLog& page = *backend.pages[0];
  page.post("{\"type\":\"norve.ready\"}");
  // The subscription gives the controller state that belongs to the page, so the checks after
  // removal can show that it was cleared.
  page.post("{\"type\":\"norve.diag.subscribe\",\"feeds\":[\"lifecycle\"],\"hz\":10}");
  EXPECT_EQ(ctl->subscribedFeeds() != 0u, true);

  EXPECT_EQ(view->removed(), kResultOk);
  EXPECT_TRUE(page.destroyed);
  EXPECT_FALSE(page.inParent);
  EXPECT_EQ(page.removedHandler, "norve");
  EXPECT_EQ(countOf("editorClosed"), 1);
  // With the last page gone the controller is back where it was before a page connected: no feeds,
  // and a later page gets its own greeting.
  EXPECT_EQ(ctl->subscribedFeeds(), 0u);
  EXPECT_FALSE(ctl->helloSent());

  // Destroying a view that was already removed must not report a second closing.
  view->release();
  EXPECT_EQ(countOf("editorClosed"), 1);
}

TEST_F(WebViewEditor, ALostWebViewIsOneEditorErrorWhicheverRunLoopCallFindsIt) {
  backend.runLoop = true;
  for (const bool byTimer : {true, false}) {
    SCOPED_TRACE(byTimer ? "found on the timer" : "found on its descriptor");
    RunLoopFrame frame;
    IPlugView* view = makeView();
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(view->setFrame(&frame), kResultOk);
    ASSERT_EQ(view->attached(kParent, kEditorPlatformType), kResultTrue);
    ASSERT_EQ(frame.timers.size(), 1u);
    ASSERT_EQ(frame.handlers.size(), 3u);  // the web view's and the two cadence clocks'
    // Taken anew in each pass because both passes share one controller and its log. The page is
    // likewise the newest one: each pass attaches twice, so the second pass starts at pages[2].
    const int errorsBefore = countOf("editorError");
    PageLog& page = *backend.pages.back();
    // Setting the reason changes nothing by itself; the editor learns of the loss when a run-loop
    // call makes it ask lost().
    page.lostReason = "the editor helper did not show its window within 15 s";
    // The host may still hold the handlers and call them once more.
    IPtr<Linux::ITimerHandler> timer = frame.timers[0];
    // Relies on the order of registration: the web view's handler comes first, before those of the
    // clocks. The smart pointers keep both objects valid after they are unregistered.
    IPtr<Linux::IEventHandler> handler = frame.handlers[0];
    if (byTimer) {
      timer->onTimer();
    } else {
      handler->onFDIsSet(0);
    }
    EXPECT_EQ(countOf("editorError"), errorsBefore + 1);
    EXPECT_EQ(lastError(), page.lostReason);
    EXPECT_TRUE(frame.handlers.empty());
    EXPECT_TRUE(frame.timers.empty());
    EXPECT_TRUE(page.destroyed);
    // Late calls after the teardown must find nothing to do; a second error would show up in the
    // count below.
    timer->onTimer();
    handler->onFDIsSet(0);
    EXPECT_EQ(countOf("editorError"), errorsBefore + 1);
    // Attachable again.
    ASSERT_EQ(view->attached(kParent, kEditorPlatformType), kResultTrue);
    EXPECT_EQ(frame.handlers.size(), 3u);
    // The view must let go of the frame before the pass ends, since the frame is destroyed there
    // whatever references remain.
    view->removed();
    view->release();
  }
}

TEST_F(WebViewEditor, ClosingAViewLeavesNewerSinksInPlace) {
  // Two views at once: each page hears the controller, and closing one
  // keeps the other's page, its sender and its subscription.
  IPlugView* first = makeView();
  IPlugView* second = makeView();
  ASSERT_EQ(first->attached(kParent, kEditorPlatformType), kResultTrue);
  ASSERT_EQ(second->attached(kParent, kEditorPlatformType), kResultTrue);
  const PageLog& a = *backend.pages[0];
  const PageLog& b = *backend.pages[1];
  b.post("{\"type\":\"norve.ready\"}");
  b.post("{\"type\":\"norve.diag.subscribe\",\"feeds\":[\"lifecycle\"]}");
  ctl->setParamNormalized(3, 0.1);
  EXPECT_TRUE(a.heard("norve.paramChanged"));
  EXPECT_TRUE(b.heard("norve.paramChanged"));

  first->removed();
  // Read after the first view closed, so that the single extra delivery expected below can come
  // from the next change alone. A sender lost with the first view would give none, a duplicated
  // one two.
  const size_t heardBefore = b.delivered().size();
  ctl->setParamNormalized(3, 0.2);
  EXPECT_EQ(b.delivered().size(), heardBefore + 1);
  EXPECT_NE(ctl->subscribedFeeds(), 0u);
  EXPECT_TRUE(ctl->helloSent());
  first->release();
  EXPECT_EQ(countOf("editorClosed"), 1);

  // A sink a diagnostics tool installed after the view stays when the view
  // closes.
  std::vector<std::string> tool;
  ctl->setBridgeSink([&tool](const std::string& t) { tool.push_back(t); });
  // The view is still attached, so its last release has to close it, and it may take away its own
  // sender but not the newer sink.
  second->release();
  EXPECT_EQ(countOf("editorClosed"), 2);
  ctl->setParamNormalized(3, 0.3);
  EXPECT_FALSE(tool.empty());
  // The sink captures a local vector by reference while the controller lives on into TearDown, so
  // it must be removed before the vector goes out of scope.
  ctl->setBridgeSink({});
}

TEST_F(WebViewEditor, AnEditInOneViewMovesTheOthersAndIsNotEchoedToItself) {
  IPlugView* first = makeView();
  IPlugView* second = makeView();
  IPlugView* third = makeView();
  for (IPlugView* v : {first, second, third}) ASSERT_EQ(v->attached(kParent, kEditorPlatformType), kResultTrue);
  const PageLog& a = *backend.pages[0];
  const PageLog& b = *backend.pages[1];
  const PageLog& c = *backend.pages[2];
  // Matches type and path as neighbours in the raw text, so it depends on the order in which the
  // controller writes the keys.
  auto tiltChanges = [](const PageLog& page) {
    std::vector<std::string> out;
    for (const std::string& t : page.delivered())
      if (t.find("\"type\":\"norve.paramChanged\",\"path\":\"plimb.tilt\"") != std::string::npos) out.push_back(t);
    return out;
  };

  // A drag on the first page: one gesture to the host, every step to the
  // other pages, nothing back to the page that dragged.
  handler.calls.clear();
  // The begin and end messages bracket the two values, and the host must see exactly that order,
  // with no extra gesture around each value.
  a.post("{\"type\":\"norve.beginEdit\",\"path\":\"plimb.tilt\"}");
  a.post("{\"type\":\"norve.setParam\",\"path\":\"plimb.tilt\",\"value\":0.6}");
  a.post("{\"type\":\"norve.setParam\",\"path\":\"plimb.tilt\",\"value\":0.75}");
  a.post("{\"type\":\"norve.endEdit\",\"path\":\"plimb.tilt\"}");
  EXPECT_EQ(handler.calls, (std::vector<std::string>{"begin 1", "perform 1 0.6", "perform 1 0.75", "end 1"}));
  EXPECT_TRUE(tiltChanges(a).empty());
  for (const PageLog* other : {&b, &c}) {
    const std::vector<std::string> heard = tiltChanges(*other);
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_NE(heard[1].find("\"value\":0.75,\"normalized\":0.75"), std::string::npos) << heard[1];
  }

  // The same from the second page, after the first one closed.
  first->removed();
  // The second page keeps the two changes it heard from the drag and gains none from its own edit,
  // while the third goes from two to three, the new one at index 2. The closed first page stays at
  // zero.
  b.post("{\"type\":\"norve.setParam\",\"path\":\"plimb.tilt\",\"value\":0.1}");
  EXPECT_EQ(tiltChanges(b).size(), 2u);
  ASSERT_EQ(tiltChanges(c).size(), 3u);
  EXPECT_NE(tiltChanges(c)[2].find("\"normalized\":0.1"), std::string::npos);
  EXPECT_TRUE(tiltChanges(a).empty());

  // A host change afterwards reaches every open page, the editing one too.
  ctl->setParamNormalized(1, 0.3);
  EXPECT_EQ(tiltChanges(b).size(), 3u);
  EXPECT_EQ(tiltChanges(c).size(), 4u);
  // Works for both states: the first view was removed before, the other two are still attached and
  // close on release.
  for (IPlugView* v : {first, second, third}) v->release();
}

TEST_F(WebViewEditor, AttachingAgainMakesAFreshPage) {
  IPlugView* view = makeView();
  ASSERT_EQ(view->attached(kParent, kEditorPlatformType), kResultTrue);
  view->removed();
  ASSERT_EQ(view->attached(kParent, kEditorPlatformType), kResultTrue);
  // A host that attaches twice without removing leaves no stale page behind.
  ASSERT_EQ(view->attached(kParent, kEditorPlatformType), kResultTrue);
  // Three attaches make three pages. The first was closed by removed() and the second by the third
  // attach, hence three openings and two closings at this point.
  ASSERT_EQ(backend.pages.size(), 3u);
  EXPECT_TRUE(backend.pages[0]->destroyed);
  EXPECT_TRUE(backend.pages[1]->destroyed);
  EXPECT_FALSE(backend.pages[2]->destroyed);
  EXPECT_EQ(countOf("editorOpened"), 3);
  EXPECT_EQ(countOf("editorClosed"), 2);
  ctl->setParamNormalized(4, 0.9);
  EXPECT_TRUE(backend.pages[1]->delivered().empty());
  EXPECT_TRUE(backend.pages[2]->heard("norve.paramChanged"));
  view->release();
  EXPECT_EQ(countOf("editorClosed"), 3);
}

TEST_F(WebViewEditor, TheViewKeepsItsControllerAlive) {
  IPlugView* view = makeView();
  ASSERT_NE(view, nullptr);
  // The host lets go of the controller first; the view's reference keeps it.
  const uint32 withView = ctl->addRef() - 1;
  ctl->release();
  ASSERT_EQ(view->attached(kParent, kEditorPlatformType), kResultTrue);
  ctl->disconnect(&peer);
  ctl->terminate();
  // Gives up the fixture's own reference. What remains is one less than withView, which still
  // includes the one held by the view.
  EXPECT_EQ(ctl->release(), withView - 1);
  ctl = nullptr;
  // The page still gets its answer although the controller has been terminated and the host's
  // reference is gone.
  backend.pages[0]->post("{\"type\":\"norve.ready\"}");
  EXPECT_TRUE(backend.pages[0]->heard("norve.hello"));
  view->release();  // the last reference: view and controller go
}

TEST_F(WebViewEditor, TheAttachedViewTicksTheCadence) {
  // The controller's own clock runs from initialize; an attached view adds
  // one and takes it away when removed.
  IPlugView* view = makeView();
  auto ticksAfterAWhile = [] {
    // The pause is there to let the clocks fall due. A clock that is due counts once per call, so
    // the result tells how many clocks are running.
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    return norveRunDueCadenceTicks();
  };
  // Result ignored: it uses up whatever became due during setup, so the next call starts from a
  // known point.
  ticksAfterAWhile();
  EXPECT_EQ(ticksAfterAWhile(), 1);
  ASSERT_EQ(view->attached(kParent, kEditorPlatformType), kResultTrue);
  // Drops the messages of earlier ticks, so the list below holds just the two ticks of the next
  // call, each sending a poll followed by a drain.
  peer.messages.clear();
  EXPECT_EQ(ticksAfterAWhile(), 2);
  EXPECT_EQ(peer.ids(), (std::vector<std::string>{"norve.diag.transportPoll", "norve.diag.feedDrain",
                                                  "norve.diag.transportPoll", "norve.diag.feedDrain"}));
  view->removed();
  EXPECT_EQ(ticksAfterAWhile(), 1);
  view->release();
}

TEST_F(WebViewEditor, WithoutAFolderThereIsNoEditor) {
  // An empty folder and a missing controller are each enough to fail. A null folder means the
  // plug-in's own one, which the createView call further down covers.
  const struct {
    bool controller;
    const char* folder;
  } cases[] = {{true, ""}, {false, nullptr}, {false, "/tmp"}};
  for (const auto& c : cases) {
    const uint32_t errorsBefore = static_cast<uint32_t>(countOf("editorError"));
    ::testing::internal::CaptureStderr();
    IPlugView* view = createWebViewEditor(c.controller ? ctl : nullptr, c.folder);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "norve-plugin-shell: no UI bundle found; editor disabled\n");
    EXPECT_EQ(view, nullptr);
    // The error goes to the controller's log, so the cases without a controller must leave the
    // count as it was.
    EXPECT_EQ(countOf("editorError"), static_cast<int>(errorsBefore) + (c.controller ? 1 : 0));
    if (c.controller) {
      EXPECT_EQ(lastError(), "no ui bundle in plugin");
    }
  }

  // The test program has no Resources/ui beside it, so the controller's own
  // editor reports the same; other view names are simply not made.
  ASSERT_TRUE(norveUiRootForImageAddress(reinterpret_cast<const void*>(&norvePluginUiRootForDiagnostics)).empty());
  EXPECT_STREQ(norvePluginUiRootForDiagnostics(), "");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ctl->createView(ViewType::kEditor), nullptr);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("no UI bundle found"), std::string::npos);
  // Unknown and null view names must return null quietly, so the count is taken after the real
  // editor error and must not move.
  const int errors = countOf("editorError");
  EXPECT_EQ(ctl->createView("inspector"), nullptr);
  EXPECT_EQ(ctl->createView(nullptr), nullptr);
  EXPECT_EQ(countOf("editorError"), errors);
  EXPECT_TRUE(norveUiRootForImageAddress(nullptr).empty());
}

TEST_F(WebViewEditor, TheBridgedWebViewNeedsAHostAndAFolder) {
  // Without a host there is nobody to report to, so null is the whole result; the next call has a
  // host and leaves an error there.
  EXPECT_EQ(norveCreateBridgedWebView(nullptr, folder.string(), 900, 620), nullptr);
  EXPECT_EQ(norveCreateBridgedWebView(ctl, "", 900, 620), nullptr);
  EXPECT_EQ(lastError(), "no ui root");
  // Both calls gave up before asking the backend for a web view.
  EXPECT_TRUE(backend.pages.empty());
  norveDetachBridgedWebView(nullptr, nullptr);  // nothing to undo
}

}  // namespace
}  // namespace norve
