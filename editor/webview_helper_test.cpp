// The web-view helper program on its own, as the plug-in drives it: a private
// X server (Xvfb), a parent window standing in for the host's, and the framed
// socket. The page is served by the test through resource answers.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "linux_web_view.h"
#include "webview_frames.h"
#include "webview_helper_children.h"
#include "webview_helper_process.h"
#include "x_test_display.h"

// Xlib defines macros (None, Status, ...) that collide with the test framework.
#include <X11/Xlib.h>

// Checks the web-view helper against a real X server at three levels: raw frames on a socket pair,
// then the plug-in's process class, then the whole Linux view in a parent window. The two later
// fixtures derive from the first and so share its display connection, parent window and
// page-serving state. A test starts a helper, hands it the parent window and an address, and
// answers the requests that follow from strings held in the fixture. The page posts a hello as it
// loads, and most tests wait for it before they go on. Each level has its own loop with a
// deadline, so a helper that hangs fails the test instead of blocking it.
extern char** environ;

namespace norve {
namespace {

using Clock = std::chrono::steady_clock;

// Drives the helper with no plug-in code between: start comes first, then open, then the frame
// readers. A pid or fd above -1 is still owned by the fixture, so a test that reaps the process or
// closes the socket itself must put -1 back.
class WebViewHelper : public ::testing::Test {
 protected:
  // One display serves the whole suite, since starting a private Xvfb may take seconds. The
  // derived suites inherit these two functions, so each makes and deletes its own.
  static void SetUpTestSuite() { server = new TestDisplay(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  void SetUp() override {
    // The skip leaves SetUp at once, but TearDown still runs. That is why x, pid and fd have idle
    // values that TearDown tests for.
    if (server->display().empty()) GTEST_SKIP() << "no X display and no Xvfb to start one";
    x = TestDisplay::open(server->display());
    ASSERT_NE(x, nullptr) << server->display();
    // Beside the screen, not on it: the editor's window tests read the
    // screen's top left corner and point at it.
    parent = XCreateSimpleWindow(x, DefaultRootWindow(x), DisplayWidth(x, DefaultScreen(x)), 0, 900, 620, 0, 0, 0);
    XMapWindow(x, parent);
    // The helper reaches this window through a connection of its own, so the server must have
    // handled the creation before the window's id is passed on.
    XSync(x, False);
  }

  void TearDown() override {
    // waitExit sets pid to -1 once it has collected the process. Without this test, the kill could
    // hit an unrelated process that was given the same number.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (fd >= 0) ::close(fd);
    if (x != nullptr) XCloseDisplay(x);
  }

  // Both ends are close-on-exec, and duplicating one onto descriptor 3 drops that flag, so the
  // helper keeps just the end named on its command line. The parent then closes its copy of that
  // end; otherwise the socket would stay open after the helper's death and a read would never see
  // the end of the stream.
  void start() {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, sv[1], 3);
    const char* argv[] = {PLIMB_WEBVIEW_HELPER, "--fd", "3", nullptr};
    ASSERT_EQ(posix_spawn(&pid, PLIMB_WEBVIEW_HELPER, &actions, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(sv[1]);
    fd = sv[0];
  }

  // The socket is blocking, so a single write is expected to take the whole frame. A failed
  // assertion leaves only this function, not the test that called it.
  void sendFrame(WebViewFrameKind kind, const std::string& payload) {
    std::string out;
    ASSERT_TRUE(appendWebViewFrame(out, kind, payload));
    ASSERT_EQ(::write(fd, out.data(), out.size()), static_cast<ssize_t>(out.size()));
  }

  // The next frame from the helper, answering resource requests from `page`
  // on the way; false on time-out or end of stream.
  bool nextFrame(WebViewFrameKind& kind, std::string& payload, int seconds = 30) {
    // The deadline is set once for the whole call, so answering a run of requests does not extend
    // it.
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      // Buffered frames are taken before polling. One read may bring several frames, and poll says
      // nothing about bytes that have already left the socket.
      auto r = reader.next(kind, payload);
      if (r == WebViewFrameReader::Result::kFrame) {
        if (kind != WebViewFrameKind::kRequest) return true;
        WebViewRequest request;
        if (!decodeWebViewRequest(payload, request)) return false;
        requested += request.uri + "\n";
        // The second field says whether the resource exists: true for the index page, false for
        // anything else the page asks for.
        WebViewResource answer{request.id, request.uri.find("/index.html") != std::string::npos, "text/html", page};
        sendFrame(WebViewFrameKind::kResource, encodeWebViewResource(answer));
        continue;
      }
      if (r == WebViewFrameReader::Result::kMalformed) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      // Anything but 1 is a time-out (0) or an error (-1). A closed socket still counts as 1, and
      // the read below then returns 0.
      if (::poll(&p, 1, static_cast<int>(left)) != 1) return false;
      char buf[65536];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      reader.feed(buf, static_cast<size_t>(n));
    }
  }

  // Waits for a page message, skipping the helper's other reports.
  bool nextPageMessage(std::string& text) {
    // Each nextFrame call gets a fresh 30 seconds, so a helper that keeps sending other reports
    // can hold this loop for longer than that.
    WebViewFrameKind kind{};
    while (nextFrame(kind, text)) {
      if (kind == WebViewFrameKind::kPageMessage) return true;
    }
    return false;
  }

  // Returns the exit status, or 128 plus the signal number for a killed process (SIGKILL, 9, gives
  // 137). On time-out it returns -1 and leaves pid set, so TearDown still ends the process.
  int waitExit(int seconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      ::usleep(20000);
    }
    return -1;
  }

  void open() {
    // The size matches the parent window made in SetUp. The script gives the page a host object
    // that turns each message into JSON text before posting it, so the tests compare plain
    // strings.
    WebViewOpen o{static_cast<uint64_t>(parent), 900, 620, "norve-ui://bundle-0123456789abcdef/index.html",
                  "window.norveHost = { postMessage: function (m) {"
                  " window.webkit.messageHandlers.norve.postMessage(JSON.stringify(m)); } };"};
    sendFrame(WebViewFrameKind::kOpen, encodeWebViewOpen(o));
  }

  static TestDisplay* server;
  Display* x = nullptr;
  Window parent = 0;
  pid_t pid = -1;
  int fd = -1;
  // Kept between nextFrame calls because a read may end in the middle of a frame or hold the start
  // of the next one.
  WebViewFrameReader reader;
  // Posts the hello through the JSON wrapper, then a bare number straight to the handler, which
  // the helper must drop. The echo function gives a later script something to call with a visible
  // result.
  std::string page =
      "<!doctype html><script>window.norveHost.postMessage({type: 'norve.hello'});"
      "window.webkit.messageHandlers.norve.postMessage(42);"
      "window.echo = function (t) { window.norveHost.postMessage({type: 'echo', text: t}); };</script>";
  // The requested addresses, one per line, printed when a page fails to load.
  std::string requested;
};

TestDisplay* WebViewHelper::server = nullptr;

// The second message must be the echo. Had the helper passed on the number 42, it would have come
// first and failed that comparison.
TEST_F(WebViewHelper, EmbedsTheServedPageAndCarriesMessagesBothWays) {
  start();
  open();
  std::string text;
  ASSERT_TRUE(nextPageMessage(text)) << "requests seen:\n" << requested;
  EXPECT_EQ(text, "{\"type\":\"norve.hello\"}");
  EXPECT_NE(requested.find("norve-ui://bundle-0123456789abcdef/index.html"), std::string::npos);

  // A script from the plug-in runs in the page. The number the page posted
  // before is not a message and never arrives.
  sendFrame(WebViewFrameKind::kEvaluate, "window.echo('back');");
  ASSERT_TRUE(nextPageMessage(text));
  EXPECT_EQ(text, "{\"type\":\"echo\",\"text\":\"back\"}");

  // Nothing is reported back for the resize. The clean exit after the quit shows that it was
  // accepted, as a frame taken for malformed would end the helper with status 2.
  sendFrame(WebViewFrameKind::kResize, encodeWebViewSize({1200, 800}));
  sendFrame(WebViewFrameKind::kQuit, "");
  EXPECT_EQ(waitExit(20), 0);
}

TEST_F(WebViewHelper, EndsWhenThePlugInClosesTheSocket) {
  start();
  open();
  std::string text;
  ASSERT_TRUE(nextPageMessage(text));
  ::close(fd);
  // Stops TearDown from closing the same number again, which might by then belong to another
  // descriptor.
  fd = -1;
  EXPECT_EQ(waitExit(20), 0);
}

TEST_F(WebViewHelper, AMalformedFrameEndsTheHelper) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // A frame is a kind byte, a four-byte length with the lowest byte first, then the payload. FF FF
  // FF 7F is therefore 2147483647, and 3 0 0 0 announces the three bytes that follow. The braces
  // build each string from a list of characters, so the zero bytes do not cut it short.
  const Case cases[] = {
      {"length over the limit", std::string{'J', '\xFF', '\xFF', '\xFF', '\x7F'}},
      {"unknown kind", std::string{'?', 0, 0, 0, 0}},
      {"kind only the helper sends", std::string{'M', 0, 0, 0, 0}},
      {"short open payload", std::string{'O', 3, 0, 0, 0, 'a', 'b', 'c'}},
  };
  for (const Case& c : cases) {
    start();
    ASSERT_EQ(::write(fd, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    // Status 2 sets a protocol error apart from the 0 of a requested quit or a closed socket.
    // waitExit also clears pid, which lets the next case start a new helper.
    EXPECT_EQ(waitExit(20), 2) << c.name;
    ::close(fd);
    fd = -1;
  }
}

// The plug-in's end of the channel, as the editor view drives it from the
// host's run loop.
class WebViewHelperChannel : public WebViewHelper {
 protected:
  // Runs the "run loop" until `done` or the time runs out.
  bool pump(WebViewHelperProcess& helper, const std::function<bool()>& done, int seconds = 30) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      // A failed channel stays readable, so going on would only spin. The condition is asked once
      // more because the failure callback may just have made it true.
      if (!helper.running()) return done();
      pollfd p{helper.fd(), POLLIN, 0};
      // The wait is at most 50 ms, so queued output is flushed regularly even when the helper
      // sends nothing.
      if (::poll(&p, 1, 50) == 1) helper.onReadable();
      helper.flush();
    }
    return true;
  }

  // Signal 0 only tests whether the process exists, and it succeeds for one that has exited but is
  // not yet collected. ESRCH therefore means ended and reaped. The wait is up to 300 times 10 ms,
  // about 3 seconds.
  static bool processGone(pid_t pid) {
    for (int i = 0; i < 300; ++i) {
      if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
      ::usleep(10000);
    }
    return false;
  }

  // The callbacks refer to the fixture and to the helper object, so both must outlive their use. A
  // request is answered from inside its callback, which means send runs while onReadable is still
  // at work.
  WebViewHelperProcess::Events events(WebViewHelperProcess& helper) {
    WebViewHelperProcess::Events e;
    e.ready = [this] { ++readies; };
    e.pageMessage = [this](const std::string& text) { messages.push_back(text); };
    e.request = [this, &helper](uint32_t id, const std::string& uri) {
      requested += uri + "\n";
      helper.send(WebViewFrameKind::kResource,
                  encodeWebViewResource({id, uri.find("/index.html") != std::string::npos, "text/html", page}));
    };
    e.failed = [this](const std::string& reason) { failures.push_back(reason); };
    return e;
  }

  void openIn(WebViewHelperProcess& helper) {
    WebViewOpen o{static_cast<uint64_t>(parent), 900, 620, "norve-ui://bundle-0123456789abcdef/index.html",
                  "window.norveHost = { postMessage: function (m) {"
                  " window.webkit.messageHandlers.norve.postMessage(JSON.stringify(m)); } };"};
    ASSERT_TRUE(helper.send(WebViewFrameKind::kOpen, encodeWebViewOpen(o)));
  }

  int readies = 0;
  std::vector<std::string> messages;
  std::vector<std::string> failures;
};

TEST_F(WebViewHelperChannel, StopEndsTheHelperWithoutWaitingAndReportsNothing) {
  WebViewHelperProcess helper;
  std::string error;
  ASSERT_TRUE(helper.start(PLIMB_WEBVIEW_HELPER, events(helper), error)) << error;
  openIn(helper);
  ASSERT_TRUE(pump(helper, [&] { return !messages.empty(); })) << requested;
  EXPECT_EQ(messages[0], "{\"type\":\"norve.hello\"}");
  EXPECT_EQ(readies, 1);
  // Read before the stop, so the check below does not rest on what pid() gives afterwards.
  const pid_t pid = helper.pid();
  helper.stop();
  EXPECT_FALSE(helper.running());
  EXPECT_TRUE(processGone(pid));
  // A stop that was asked for is not a failure, so the callback must stay silent.
  EXPECT_TRUE(failures.empty());
}

TEST_F(WebViewHelperChannel, AHelperThatDiesIsReportedOnceAndCanBeStartedAgain) {
  WebViewHelperProcess helper;
  std::string error;
  ASSERT_TRUE(helper.start(PLIMB_WEBVIEW_HELPER, events(helper), error)) << error;
  openIn(helper);
  ASSERT_TRUE(pump(helper, [&] { return !messages.empty(); }));
  const pid_t pid = helper.pid();
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(pump(helper, [&] { return !failures.empty(); }));
  EXPECT_FALSE(helper.running());
  EXPECT_EQ(failures, std::vector<std::string>{"the editor helper ended"});
  // The dead process is collected although stop has not been called: the failure alone is enough.
  EXPECT_TRUE(processGone(pid));

  // The first page's hello is still in the list and would end the next wait at once, before the
  // new helper had loaded anything.
  messages.clear();
  ASSERT_TRUE(helper.start(PLIMB_WEBVIEW_HELPER, events(helper), error)) << error;
  openIn(helper);
  ASSERT_TRUE(pump(helper, [&] { return !messages.empty(); }));
  // Still the one failure from the first helper; starting again on the same object adds none.
  EXPECT_EQ(failures.size(), 1u);
}

TEST_F(WebViewHelperChannel, AFrameOverTheLimitIsRefusedOnBothSides) {
  WebViewHelperProcess helper;
  std::string error;
  ASSERT_TRUE(helper.start(PLIMB_WEBVIEW_HELPER, events(helper), error)) << error;
  // The plug-in never sends one...
  EXPECT_FALSE(helper.send(WebViewFrameKind::kEvaluate, std::string(kWebViewFrameMaxPayload + 1, ' ')));
  // The refusal concerns that one frame only and leaves the channel usable.
  EXPECT_TRUE(helper.running());
  helper.stop();

  // ...and a helper that does is dropped as broken, without reading on, and
  // ended even though it would not quit by itself.
  char script[] = "/tmp/plimb-fake-helper-XXXXXX";
  int sfd = ::mkstemp(script);
  ASSERT_GE(sfd, 0);
  // The octal escapes write a message frame whose length is 2147483647, with no payload. The
  // script then sleeps for 30 seconds without reading its socket, so its disappearance within
  // about 3 seconds shows that it was ended from outside.
  const std::string body = "#!/bin/sh\nprintf 'M\\377\\377\\377\\177' >&3\nexec sleep 30\n";
  ASSERT_EQ(::write(sfd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  ::fchmod(sfd, 0700);
  ::close(sfd);
  ASSERT_TRUE(helper.start(script, events(helper), error)) << error;
  const pid_t pid = helper.pid();
  ASSERT_TRUE(pump(helper, [&] { return !failures.empty(); }));
  EXPECT_EQ(failures, std::vector<std::string>{"the editor helper sent a malformed frame"});
  EXPECT_TRUE(processGone(pid));
  ::unlink(script);
}

// The whole Linux web view as the editor drives it: the plug-in's window in
// the parent, the helper embedded in it, the host's run loop played here.
class LinuxWebViewInParent : public WebViewHelper {
 protected:
  void SetUp() override {
    WebViewHelper::SetUp();
    // A skip in the base SetUp returns only from that function, so control comes back here with no
    // display open.
    if (x == nullptr) return;
    XResizeWindow(x, parent, 1500, 1000);
    XSync(x, False);
  }

  void TearDown() override {
    // The view goes first, while its parent window still exists; closing the display connection in
    // the base TearDown destroys that window.
    view.reset();
    for (const std::string& f : files) ::unlink(f.c_str());
    WebViewHelper::TearDown();
  }

  std::unique_ptr<WebView> make(const std::string& helperPath,
                                std::chrono::milliseconds readyLimit = LinuxWebViewBackend::kReadyLimit) {
    // The backend lives only for this call, so the view it makes has to work without it.
    LinuxWebViewBackend backend(helperPath, readyLimit);
    WebViewSetup setup;
    setup.width = 900;
    setup.height = 620;
    setup.messageHandlerName = "norve";
    setup.scheme = "norve-ui";
    setup.userScript =
        "window.norveHost = { postMessage: function (m) {"
        " window.webkit.messageHandlers.norve.postMessage(JSON.stringify(m)); } };";
    setup.onScriptMessage = [this](const ScriptMessage& m) { messages.push_back(m.text); };
    setup.onSchemeRequest = [this](const std::string& url) {
      // Counted before the address is looked at, so misses count too. The burst test asks only for
      // missing files and relies on this.
      ++served;
      SchemeResponse r;
      if (url.find("/index.html") == std::string::npos) {
        r.errorCode = -1100;
        return r;
      }
      r.mimeType = "text/html";
      r.body = sizedPage;
      return r;
    };
    std::unique_ptr<WebView> v = backend.makeWebView(std::move(setup));
    v->loadUrl("norve-ui://bundle-0123456789abcdef/index.html");
    return v;
  }

  // The host's run loop: the view's descriptors and its 33 ms timer, until
  // `done` or the time is up. Records the longest onEvent and the most
  // requests one answered.
  bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = Clock::now() + limit;
    auto idle = Clock::now();
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      std::vector<pollfd> fds;
      // The descriptors are asked for anew on each round, so a change in the set is picked up.
      for (int fd : view->eventFds()) fds.push_back({fd, POLLIN, 0});
      // The short wait keeps the idle timer close to its 33 ms when no input comes.
      if (::poll(fds.data(), fds.size(), 10) > 0) {
        const int before = served;
        const auto start = Clock::now();
        view->onEvent();
        longest = std::max(longest, Clock::now() - start);
        mostServed = std::max(mostServed, served - before);
      }
      if (Clock::now() - idle >= std::chrono::milliseconds(33)) {
        view->onIdle();
        idle = Clock::now();
      }
    }
    return true;
  }

  // Sizes of the plug-in's window in the parent and of the helper's in it.
  std::string windowSizes(Window top = 0) {
    // Goes down two levels by the first child and joins the sizes, as in "900x620 900x620". A
    // level that does not exist yet is left out, so a comparison with both sizes fails until the
    // helper's window is embedded.
    std::string out;
    Window w = top != 0 ? top : parent;
    for (int level = 0; level < 2; ++level) {
      Window root = 0, up = 0, *children = nullptr;
      unsigned count = 0;
      if (XQueryTree(x, w, &root, &up, &children, &count) == 0 || count == 0) break;
      w = children[0];
      XFree(children);
      XWindowAttributes a{};
      XGetWindowAttributes(x, w, &a);
      out += (level > 0 ? " " : "") + std::to_string(a.width) + "x" + std::to_string(a.height);
    }
    return out;
  }

  // A stand-in helper: a shell script whose body follows the shebang. (One
  // that lingers must leave the test's output, which ctest waits on.)
  std::string fakeHelper(const std::string& body) {
    char path[] = "/tmp/plimb-fake-helper-XXXXXX";
    // Linux refuses to run a file that is still open for writing, so the descriptor is closed
    // before the path is handed out. The checks are EXPECT ones because ASSERT cannot be used in a
    // function that returns a value.
    int sfd = ::mkstemp(path);
    EXPECT_GE(sfd, 0);
    const std::string text = "#!/bin/sh\n" + body;
    EXPECT_EQ(::write(sfd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::fchmod(sfd, 0700);
    ::close(sfd);
    files.push_back(path);
    return path;
  }

  // Polls with no wait: true only if a run loop would wake right now.
  bool anyReadable() {
    std::vector<pollfd> fds;
    for (int fd : view->eventFds()) fds.push_back({fd, POLLIN, 0});
    return !fds.empty() && ::poll(fds.data(), fds.size(), 0) > 0;
  }

  std::unique_ptr<WebView> view;
  std::vector<std::string> messages;
  std::vector<std::string> files;
  int served = 0;
  int mostServed = 0;
  Clock::duration longest{};
  std::string sizedPage =
      "<!doctype html><style>html,body{margin:0}</style><script>"
      "window.norveHost.postMessage({type: 'norve.hello'});"
      "window.size = function () { window.norveHost.postMessage("
      "{type: 'size', text: innerWidth + 'x' + innerHeight}); };</script>";
};

TEST_F(LinuxWebViewInParent, EverySizeReachesTheWindowsAndThePageBothWays) {
  view = make(PLIMB_WEBVIEW_HELPER);
  ASSERT_TRUE(view->addToParent(reinterpret_cast<void*>(parent)));
  ASSERT_TRUE(pump([&] { return !messages.empty(); })) << "the page never loaded";
  struct Step {
    int width, height;
    bool byTheParent;  // the host resizes its window and does not tell the view
  };
  // The first three sizes go through the view and the last two through the parent alone. Both
  // directions shrink at least once, so a window that could only grow would fail.
  const Step steps[] = {{1200, 900, false}, {500, 400, false}, {900, 620, false}, {1300, 850, true}, {640, 480, true}};
  for (const Step& step : steps) {
    const std::string want = std::to_string(step.width) + "x" + std::to_string(step.height);
    SCOPED_TRACE(want + (step.byTheParent ? " by the parent" : " by setFrameSize"));
    if (step.byTheParent) {
      XResizeWindow(x, parent, static_cast<unsigned>(step.width), static_cast<unsigned>(step.height));
      XSync(x, False);
    } else {
      view->setFrameSize(step.width, step.height);
    }
    std::string sizes;
    EXPECT_TRUE(pump([&] { return (sizes = windowSizes()) == want + " " + want; }, std::chrono::seconds(10)))
        << sizes;
    // The page's viewport follows once the helper has laid it out again.
    std::string seen;
    EXPECT_TRUE(pump(
        [&] {
          // Old answers are dropped and the size is asked for again on each try, since an early
          // answer may still give the former layout. The inner loop waits up to half a second for
          // a reply.
          messages.clear();
          view->evaluateScript("window.size();");
          pump([&] { return !messages.empty(); }, std::chrono::milliseconds(500));
          if (!messages.empty()) seen = messages.back();
          return seen == "{\"type\":\"size\",\"text\":\"" + want + "\"}";
        },
        std::chrono::seconds(10)))
        << seen;
  }

  // A host that moves the view's window into a window of its own: that
  // window's size is followed from then on.
  Window root = 0, up = 0, *children = nullptr;
  unsigned count = 0;
  ASSERT_NE(XQueryTree(x, parent, &root, &up, &children, &count), 0);
  // The view's window must be the parent's only child here. The holder is created afterwards so
  // that it cannot be mistaken for it.
  ASSERT_EQ(count, 1u);
  const Window ours = children[0];
  XFree(children);
  // The holder starts at 640x480, the size of the last step, so the move itself changes nothing.
  // Only following the holder can later give 720x540.
  const Window holder = XCreateSimpleWindow(x, parent, 0, 0, 640, 480, 0, 0, 0);
  XMapWindow(x, holder);
  XReparentWindow(x, ours, holder, 0, 0);
  XSync(x, False);
  // Gives the view 200 ms of run loop to notice its new parent before that parent is resized.
  pump([] { return false; }, std::chrono::milliseconds(200));
  XResizeWindow(x, holder, 720, 540);
  XSync(x, False);
  std::string sizes;
  EXPECT_TRUE(pump([&] { return (sizes = windowSizes(holder)) == "720x540 720x540"; }, std::chrono::seconds(10)))
      << sizes;
}

TEST_F(LinuxWebViewInParent, ALostHelperIsReportedOnceAndKeepsTheRunLoopWaking) {
  struct Case {
    const char* name;
    std::function<std::string()> helper;  // the program
    std::chrono::milliseconds readyLimit;
    std::function<void()> loseIt;  // what the plug-in does next
    const char* reason;
  };
  // The cases lose the helper in three ways: by a send after its death, by time (600 ms of run
  // loop against a limit of 300 ms), and by a queue that grows too long. Each must give its own
  // reason.
  const Case cases[] = {
      {"killed, then a script is sent", [] { return std::string(PLIMB_WEBVIEW_HELPER); },
       LinuxWebViewBackend::kReadyLimit,
       [&] {
         ASSERT_TRUE(pump([&] { return !messages.empty(); }));
         const std::vector<pid_t> helpers = liveHelperChildren();
         ASSERT_EQ(helpers.size(), 1u);
         ::kill(helpers[0], SIGKILL);
         // Until every thread of it has gone and its end of the socket with
         // them (left for the view to reap).
         siginfo_t info{};
         // WNOWAIT waits for the exit without collecting it, so the view can still reap its own
         // child.
         ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(helpers[0]), &info, WEXITED | WNOWAIT), 0);
         // No run loop turns between the death and this call, so the loss is met while sending.
         // The reason differs from "the editor helper ended", which the channel test gets by
         // reading.
         view->evaluateScript("window.size();");
       },
       "the editor helper closed its channel"},
      {"never says it is ready", [&] { return fakeHelper("exec cat <&3 >/dev/null 2>&1\n"); },
       std::chrono::milliseconds(300),
       [&] { pump([] { return false; }, std::chrono::milliseconds(600)); },
       "the editor helper did not show its window within 300 ms"},
      {"stops reading", [&] { return fakeHelper("exec >/dev/null 2>&1\nwhile kill -0 $PPID; do sleep 0.2; done\n"); },
       LinuxWebViewBackend::kReadyLimit,
       [&] {
         // 80 scripts of 1 MiB exceed the 64 MiB that may wait for a helper, while each one alone
         // is small enough to be queued.
         const std::string script(1024 * 1024, ' ');
         for (int i = 0; i < 80; ++i) view->evaluateScript(script);
       },
       "the editor helper stopped reading"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    messages.clear();
    view = make(c.helper(), c.readyLimit);
    ASSERT_TRUE(view->addToParent(reinterpret_cast<void*>(parent)));
    c.loseIt();
    std::string reason;
    ASSERT_TRUE(view->lost(reason));
    EXPECT_EQ(reason, c.reason);
    // The run loop is woken to hear of it, and nothing later changes it.
    EXPECT_TRUE(anyReadable());
    // Each of these calls touches the lost helper again and could replace the first reason if it
    // were not kept.
    view->evaluateScript("window.size();");
    view->onEvent();
    view->onIdle();
    ASSERT_TRUE(view->lost(reason));
    EXPECT_EQ(reason, c.reason);
    view.reset();
  }
}

TEST_F(LinuxWebViewInParent, ABurstOfRequestsIsAnsweredAFewFramesPerCall) {
  // A helper that says it is ready and then asks for 10 000 resources at
  // once, as a page can.
  std::string burst;
  // The ready frame comes first so that the view counts the helper as started and its ready limit
  // does not end the test.
  ASSERT_TRUE(appendWebViewFrame(burst, WebViewFrameKind::kReady, ""));
  constexpr int kRequests = 10000;
  for (int i = 1; i <= kRequests; ++i) {
    const std::string uri = "norve-ui://bundle-0123456789abcdef/missing-" + std::to_string(i) + ".png";
    ASSERT_TRUE(appendWebViewFrame(burst, WebViewFrameKind::kRequest,
                                   encodeWebViewRequest({static_cast<uint32_t>(i), uri})));
  }
  char path[] = "/tmp/plimb-burst-XXXXXX";
  const int bfd = ::mkstemp(path);
  ASSERT_GE(bfd, 0);
  ASSERT_EQ(::write(bfd, burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
  ::close(bfd);
  files.push_back(path);
  // The script writes the prepared frames to its socket, then keeps reading and discarding the
  // answers. Without that reader they would pile up in the queue. It ends by itself when the
  // socket closes.
  view = make(fakeHelper("cat '" + std::string(path) + "' >&3\nexec cat <&3 >/dev/null 2>&1\n"));
  ASSERT_TRUE(view->addToParent(reinterpret_cast<void*>(parent)));
  ASSERT_TRUE(pump([&] { return served == kRequests; })) << served << " answered";
  // The total alone would also be reached by one long call; this bound shows that the work was
  // spread over many.
  EXPECT_LE(mostServed, static_cast<int>(LinuxWebViewBackend::kFramesPerEvent));
  const double ms = std::chrono::duration<double, std::milli>(longest).count();
  std::printf("longest run-loop call for a burst of %d requests: %.2f ms (at most %d answered per call)\n",
              kRequests, ms, mostServed);
  RecordProperty("longest_call_ms", std::to_string(ms));
  std::string reason;
  EXPECT_FALSE(view->lost(reason)) << reason;
}

TEST(WebViewHelperPath, IsTheProgramBesideTheLibraryThatHoldsTheAddress) {
  EXPECT_EQ(webViewHelperPathForImageAddress(nullptr), "");
  const std::string helper = PLIMB_WEBVIEW_HELPER;
  // Swaps the last part of the helper's path for the library's name, so both are taken from the
  // same directory.
  const std::string library = helper.substr(0, helper.rfind('/')) + "/Plimb.so";
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  // The function is never called; it only supplies an address that lies inside the loaded library.
  void* entry = ::dlsym(handle, "GetPluginFactory");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(webViewHelperPathForImageAddress(entry), helper);
}

}  // namespace
}  // namespace norve
