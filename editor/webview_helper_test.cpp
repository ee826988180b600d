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

#include <chrono>
#include <functional>
#include <vector>
#include <cstdlib>
#include <string>

#include "webview_frames.h"
#include "webview_helper_process.h"
#include "x_test_display.h"

// Xlib defines macros (None, Status, ...) that collide with the test framework.
#include <X11/Xlib.h>

extern char** environ;

namespace norve {
namespace {

using Clock = std::chrono::steady_clock;

class WebViewHelper : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new TestDisplay(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  void SetUp() override {
    if (server->display().empty()) GTEST_SKIP() << "no X display and no Xvfb to start one";
    x = TestDisplay::open(server->display());
    ASSERT_NE(x, nullptr) << server->display();
    parent = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 900, 620, 0, 0, 0);
    XMapWindow(x, parent);
    XSync(x, False);
  }

  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (fd >= 0) ::close(fd);
    if (x != nullptr) XCloseDisplay(x);
  }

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

  void sendFrame(WebViewFrameKind kind, const std::string& payload) {
    std::string out;
    ASSERT_TRUE(appendWebViewFrame(out, kind, payload));
    ASSERT_EQ(::write(fd, out.data(), out.size()), static_cast<ssize_t>(out.size()));
  }

  // The next frame from the helper, answering resource requests from `page`
  // on the way; false on time-out or end of stream.
  bool nextFrame(WebViewFrameKind& kind, std::string& payload, int seconds = 30) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      auto r = reader.next(kind, payload);
      if (r == WebViewFrameReader::Result::kFrame) {
        if (kind != WebViewFrameKind::kRequest) return true;
        WebViewRequest request;
        if (!decodeWebViewRequest(payload, request)) return false;
        requested += request.uri + "\n";
        WebViewResource answer{request.id, request.uri.find("/index.html") != std::string::npos, "text/html", page};
        sendFrame(WebViewFrameKind::kResource, encodeWebViewResource(answer));
        continue;
      }
      if (r == WebViewFrameReader::Result::kMalformed) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) != 1) return false;
      char buf[65536];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      reader.feed(buf, static_cast<size_t>(n));
    }
  }

  // Waits for a page message, skipping the helper's other reports.
  bool nextPageMessage(std::string& text) {
    WebViewFrameKind kind{};
    while (nextFrame(kind, text)) {
      if (kind == WebViewFrameKind::kPageMessage) return true;
    }
    return false;
  }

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
  WebViewFrameReader reader;
  std::string page =
      "<!doctype html><script>window.norveHost.postMessage({type: 'norve.hello'});"
      "window.webkit.messageHandlers.norve.postMessage(42);"
      "window.echo = function (t) { window.norveHost.postMessage({type: 'echo', text: t}); };</script>";
  std::string requested;
};

TestDisplay* WebViewHelper::server = nullptr;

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
  fd = -1;
  EXPECT_EQ(waitExit(20), 0);
}

TEST_F(WebViewHelper, AMalformedFrameEndsTheHelper) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"length over the limit", std::string{'J', '\xFF', '\xFF', '\xFF', '\x7F'}},
      {"unknown kind", std::string{'?', 0, 0, 0, 0}},
      {"kind only the helper sends", std::string{'M', 0, 0, 0, 0}},
      {"short open payload", std::string{'O', 3, 0, 0, 0, 'a', 'b', 'c'}},
  };
  for (const Case& c : cases) {
    start();
    ASSERT_EQ(::write(fd, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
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
      if (!helper.running()) return done();
      pollfd p{helper.fd(), POLLIN, 0};
      if (::poll(&p, 1, 50) == 1) helper.onReadable();
      helper.flush();
    }
    return true;
  }

  static bool processGone(pid_t pid) {
    for (int i = 0; i < 300; ++i) {
      if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
      ::usleep(10000);
    }
    return false;
  }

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
  const pid_t pid = helper.pid();
  helper.stop();
  EXPECT_FALSE(helper.running());
  EXPECT_TRUE(processGone(pid));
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
  EXPECT_TRUE(processGone(pid));

  messages.clear();
  ASSERT_TRUE(helper.start(PLIMB_WEBVIEW_HELPER, events(helper), error)) << error;
  openIn(helper);
  ASSERT_TRUE(pump(helper, [&] { return !messages.empty(); }));
  EXPECT_EQ(failures.size(), 1u);
}

TEST_F(WebViewHelperChannel, AFrameOverTheLimitIsRefusedOnBothSides) {
  WebViewHelperProcess helper;
  std::string error;
  ASSERT_TRUE(helper.start(PLIMB_WEBVIEW_HELPER, events(helper), error)) << error;
  // The plug-in never sends one...
  EXPECT_FALSE(helper.send(WebViewFrameKind::kEvaluate, std::string(kWebViewFrameMaxPayload + 1, ' ')));
  EXPECT_TRUE(helper.running());
  helper.stop();

  // ...and a helper that does is dropped as broken, without reading on, and
  // ended even though it would not quit by itself.
  char script[] = "/tmp/plimb-fake-helper-XXXXXX";
  int sfd = ::mkstemp(script);
  ASSERT_GE(sfd, 0);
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

TEST(WebViewHelperPath, IsTheProgramBesideTheLibraryThatHoldsTheAddress) {
  EXPECT_EQ(webViewHelperPathForImageAddress(nullptr), "");
  const std::string helper = PLIMB_WEBVIEW_HELPER;
  const std::string library = helper.substr(0, helper.rfind('/')) + "/Plimb.so";
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  void* entry = ::dlsym(handle, "GetPluginFactory");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(webViewHelperPathForImageAddress(entry), helper);
}

}  // namespace
}  // namespace norve
