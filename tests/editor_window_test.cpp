// The editor as a Linux host shows it: the host's X11 window, a plug frame
// with a run loop, the view attached with "X11EmbedWindowID", the page shown
// by the bundle's helper program, and real pointer input (xdotool) on it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bundle_host.h"
#include "pluginterfaces/gui/iplugview.h"
#include "test_host_controller.h"
#include "test_host_editor.h"
#include "webview_helper_children.h"
#include "x_test_display.h"

namespace plimb::bundletest {
namespace {

using namespace std::chrono_literals;
using testhost::BridgeFunctions;
using testhost::ComponentHandler;
using testhost::HostWindow;
using testhost::PageRecorder;
using testhost::RunLoopFrame;
using testhost::Session;

// The page's slider track (its unfilled part), and its connection badge once
// the controller's hello has reached it.
constexpr uint32_t kSliderTrack = 0x141210;
constexpr uint32_t kConnectedBadge = 0x2f5d33;
constexpr int kWindowsOfTheView = 2;

// The helper processes this test program started.
std::vector<pid_t> helperProcesses() { return norve::liveHelperChildren(); }

bool xdotool(const std::string& args) {
  return std::system(("xdotool " + args + " >/dev/null 2>&1").c_str()) == 0;
}

// Whether the windows from the host's down to the helper's (at least two:
// the plug-in's own and the helper's inside it) all have the size `want`.
bool allOf(const std::string& sizes, const std::string& want) {
  int count = 0;
  for (size_t at = 0; at < sizes.size(); at += want.size() + 1, ++count) {
    if (sizes.compare(at, want.size(), want) != 0) return false;
    if (at + want.size() < sizes.size() && sizes[at + want.size()] != ' ') return false;
  }
  return count >= kWindowsOfTheView;
}

std::string artifactPath(const std::string& name) {
  return std::string(PLIMB_BUNDLE_DIR) + "/../editor-" + name + ".png";
}

class EditorWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { display = new norve::TestDisplay(); }
  static void TearDownTestSuite() {
    delete display;
    display = nullptr;
  }

  void SetUp() override {
    if (display->display().empty()) GTEST_SKIP() << "no X display and no Xvfb to start one";
    // Helpers of an earlier test in this program are still being ended.
    ASSERT_TRUE(frame.runUntil([] { return helperProcesses().empty(); }, 5s));
    std::string error;
    session = Session::open(module(), &error);
    ASSERT_NE(session, nullptr) << error;
    bridge = BridgeFunctions::from(module());
    ASSERT_TRUE(bridge.complete());
    window = std::make_unique<HostWindow>(900, 620);
    ASSERT_TRUE(window->ok());
  }

  void TearDown() override {
    if (view != nullptr) {
      view->removed();
      view->release();
      view = nullptr;
    }
    window.reset();
    session.reset();
  }

  // Creates the view, attaches it and waits for the page to show that the
  // controller's hello reached it.
  void open(RunLoopFrame& frame) {
    view = session->controller->edit()->createView("editor");
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(view->isPlatformTypeSupported("X11EmbedWindowID"), kResultTrue);
    ASSERT_EQ(view->setFrame(&frame), kResultOk);
    ASSERT_EQ(view->attached(window->parentHandle(), "X11EmbedWindowID"), kResultTrue);
    if (!waitForHello(frame)) {
      window->screenshot(artifactPath("without-hello"));
      FAIL() << "the page never showed the hello (see " << artifactPath("without-hello") << ")";
    }
  }

  bool waitForHello(RunLoopFrame& frame) {
    return frame.runUntil([&] { return shows(kConnectedBadge, 10); }, 30s);
  }

  // A run of `run` pixels of `color` somewhere in the window.
  bool shows(uint32_t color, int run) { return window->shows(color, run); }

  // The controller's lifecycle log as a page subscribing now receives it.
  // (A page recorder takes the place of every view's sender, so only once no
  // view is attached.)
  std::string lifecycleLog() {
    page.clear();
    if (page.attach(bridge, session->controller->edit()) != 1) return {};
    PageRecorder::send(bridge, session->controller->edit(),
                       "{\"type\":\"norve.diag.subscribe\",\"feeds\":[\"lifecycle\"]}");
    std::string all;
    for (const std::string& t : page.texts) all += t + "\n";
    PageRecorder::detach(bridge, session->controller->edit());
    return all;
  }

  // The first slider track on screen: its column and top row.
  bool findSlider(int& x, int& top) {
    HostWindow::Pixels p = window->capture();
    for (int y = 0; y < p.height; ++y) {
      int run = 0;
      for (int cx = 0; cx < p.width; ++cx) {
        run = p.at(cx, y) == kSliderTrack ? run + 1 : 0;
        if (run == 24) {
          x = cx - 12;
          top = y;
          return true;
        }
      }
    }
    return false;
  }

  bool waitForPixel(RunLoopFrame& frame, int x, int y, bool track) {
    return frame.runUntil([&] { return (window->capture().at(x, y) == kSliderTrack) == track; }, 10s);
  }

  std::vector<std::string> editsOf(Vst::ParamID id) const {
    std::vector<std::string> out;
    for (const ComponentHandler::Call& c : session->handler.calls) {
      if (c.id != id || c.kind == ComponentHandler::Kind::kRestart) continue;
      out.push_back(c.kind == ComponentHandler::Kind::kBegin     ? "begin"
                    : c.kind == ComponentHandler::Kind::kPerform ? "perform"
                                                                  : "end");
    }
    return out;
  }

  static norve::TestDisplay* display;
  // Frames outlive the view: TearDown removes it, and removing unregisters
  // its handlers from the frame's run loop.
  RunLoopFrame frame;
  RunLoopFrame frameWithoutRunLoop{false};
  std::unique_ptr<Session> session;
  BridgeFunctions bridge;
  PageRecorder page;
  std::unique_ptr<HostWindow> window;
  IPlugView* view = nullptr;
};

norve::TestDisplay* EditorWindow::display = nullptr;

TEST_F(EditorWindow, ShowsThePageAndCarriesPointerEditsAndHostAutomation) {
  open(frame);
  EXPECT_GE(window->childCount(), 1);
  ASSERT_EQ(helperProcesses().size(), 1u);

  int x = 0, top = 0;
  ASSERT_TRUE(frame.runUntil([&] { return findSlider(x, top); }, 20s)) << "no slider on screen";
  EXPECT_TRUE(window->screenshot(artifactPath("window-900x620")));

  // A drag on the first control (Input) is one gesture for the host.
  session->handler.clear();
  ASSERT_TRUE(xdotool("mousemove --window " + std::to_string(window->window()) + " " + std::to_string(x) + " " +
                      std::to_string(top + 20) + " mousedown 1 mousemove --window " +
                      std::to_string(window->window()) + " " + std::to_string(x) + " " +
                      std::to_string(top + 50) + " mouseup 1"))
      << "xdotool failed";
  ASSERT_TRUE(frame.runUntil(
      [&] {
        auto e = editsOf(0);
        return !e.empty() && e.back() == "end";
      },
      10s));
  std::vector<std::string> edits = editsOf(0);
  ASSERT_GE(edits.size(), 3u);
  EXPECT_EQ(edits.front(), "begin");
  EXPECT_EQ(edits[1], "perform");
  EXPECT_EQ(edits.back(), "end");

  // Host automation moves the control on screen: all the way up fills the
  // track's top, all the way down empties its bottom.
  session->handler.clear();
  ASSERT_EQ(session->controller->edit()->setParamNormalized(0, 1.0), kResultOk);
  EXPECT_TRUE(waitForPixel(frame, x, top + 3, false));
  ASSERT_EQ(session->controller->edit()->setParamNormalized(0, 0.0), kResultOk);
  EXPECT_TRUE(waitForPixel(frame, x, top + 80, true));
  EXPECT_TRUE(session->handler.calls.empty()) << "automation was echoed back as an edit";
}

TEST_F(EditorWindow, ResizesWithTheHostAndRemovingEndsTheHelper) {
  open(frame);
  ASSERT_EQ(helperProcesses().size(), 1u);

  window->resize(1200, 800);
  ViewRect bigger(0, 0, 1200, 800);
  ASSERT_EQ(frame.resizeView(view, &bigger), kResultOk);
  int w = 0, h = 0;
  EXPECT_TRUE(frame.runUntil(
      [&] {
        window->childSize(w, h);
        return w == 1200 && h == 800;
      },
      10s))
      << w << " x " << h;
  EXPECT_TRUE(window->screenshot(artifactPath("window-1200x800")));

  EXPECT_EQ(view->removed(), kResultOk);
  EXPECT_EQ(frame.eventHandlerCount(), 0u);
  EXPECT_EQ(frame.timerCount(), 0u);
  EXPECT_TRUE(frame.runUntil([] { return helperProcesses().empty(); }, 5s)) << "a helper was left running";
  view->release();
  view = nullptr;
}

TEST_F(EditorWindow, AHelperThatDiesIsAnEditorErrorAndTheViewOpensAgain) {
  open(frame);
  std::vector<pid_t> helpers = helperProcesses();
  ASSERT_EQ(helpers.size(), 1u);
  ::kill(helpers[0], SIGKILL);
  ASSERT_TRUE(frame.runUntil([&] { return frame.eventHandlerCount() == 0; }, 10s)) << "the view never noticed";
  EXPECT_TRUE(frame.runUntil([] { return helperProcesses().empty(); }, 5s));
  const std::string log = lifecycleLog();
  EXPECT_NE(log.find("editorError"), std::string::npos) << log;
  EXPECT_NE(log.find("the editor helper ended"), std::string::npos) << log;

  // The host keeps going and may open the editor again.
  EXPECT_EQ(view->removed(), kResultOk);
  ASSERT_EQ(view->attached(window->parentHandle(), "X11EmbedWindowID"), kResultTrue);
  EXPECT_TRUE(frame.runUntil([] { return helperProcesses().size() == 1; }, 5s));
}

TEST_F(EditorWindow, AStrictXEmbedHostFindsTheWindowWhenAttachedReturnsEveryTime) {
  view = session->controller->edit()->createView("editor");
  ASSERT_NE(view, nullptr);
  ASSERT_EQ(view->setFrame(&frame), kResultOk);
  for (int attach = 1; attach <= 20; ++attach) {
    SCOPED_TRACE("attach " + std::to_string(attach));
    window->watchChildren();
    ASSERT_EQ(view->attached(window->parentHandle(), "X11EmbedWindowID"), kResultTrue);
    std::string why;
    ASSERT_TRUE(window->embedStrictly(900, 620, why)) << why;
    if (!waitForHello(frame)) {
      window->screenshot(artifactPath("strict-without-hello"));
      FAIL() << "the page never showed (see " << artifactPath("strict-without-hello") << ")";
    }
    ASSERT_EQ(view->removed(), kResultOk);
    EXPECT_EQ(frame.eventHandlerCount(), 0u);
    ASSERT_TRUE(frame.runUntil([&] { return window->childCount() == 0; }, 5s)) << "the window was left behind";
  }
}

TEST_F(EditorWindow, ShrinksAndGrowsWithTheHostAndFollowsItsWindow) {
  window->resize(1500, 1000);
  open(frame);
  struct Step {
    int width, height;
    bool throughOnSize;  // false: the host resizes its window and does not tell the view
  };
  const Step steps[] = {{1200, 900, true}, {500, 400, true}, {900, 620, true}, {1300, 850, false}, {700, 500, false}};
  for (const Step& step : steps) {
    const std::string want = std::to_string(step.width) + "x" + std::to_string(step.height);
    SCOPED_TRACE(want + (step.throughOnSize ? " by onSize" : " by the host's window"));
    window->resize(step.width, step.height);
    if (step.throughOnSize) {
      ViewRect r(0, 0, step.width, step.height);
      ASSERT_EQ(frame.resizeView(view, &r), kResultOk);
    }
    std::string sizes;
    EXPECT_TRUE(frame.runUntil([&] { return allOf(sizes = window->descendantSizes(kWindowsOfTheView), want); }, 10s))
        << sizes;
  }
}

// The real window at the smallest, the first and the largest size, for
// looking at.
TEST_F(EditorWindow, ScreenshotsAtTheLimitsAndTheFirstSize) {
  window->resize(1500, 1000);
  open(frame);
  const int sizes[][2] = {{440, 360}, {900, 620}, {1500, 1000}};
  for (const auto& s : sizes) {
    const std::string want = std::to_string(s[0]) + "x" + std::to_string(s[1]);
    window->resize(s[0], s[1]);
    ViewRect r(0, 0, s[0], s[1]);
    ASSERT_EQ(frame.resizeView(view, &r), kResultOk);
    ASSERT_TRUE(frame.runUntil([&] { return allOf(window->descendantSizes(kWindowsOfTheView), want); }, 10s))
        << window->descendantSizes(kWindowsOfTheView);
    // The page lays itself out again at the new size before it is shot.
    frame.runFor(700ms);
    EXPECT_TRUE(shows(kConnectedBadge, 10)) << want;
    EXPECT_TRUE(window->screenshot(artifactPath("window-" + want)));
  }
}

TEST_F(EditorWindow, AHelperLostToASendIsOneEditorErrorAndNoHandlerIsLeft) {
  open(frame);
  std::vector<pid_t> helpers = helperProcesses();
  ASSERT_EQ(helpers.size(), 1u);
  ::kill(helpers[0], SIGKILL);
  // Gone, every thread of it and its end of the socket with them, before the
  // run loop runs again (left for the view to reap): the next thing the view
  // does is send to it, for host automation.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(helpers[0]), &info, WEXITED | WNOWAIT), 0);
  ASSERT_EQ(session->controller->edit()->setParamNormalized(0, 0.7), kResultOk);
  ASSERT_EQ(session->controller->edit()->setParamNormalized(1, 0.3), kResultOk);
  EXPECT_TRUE(frame.runUntil([&] { return frame.eventHandlerCount() == 0 && frame.timerCount() == 0; }, 5s))
      << frame.eventHandlerCount() << " handlers, " << frame.timerCount() << " timers left";
  frame.runFor(100ms);
  const std::string log = lifecycleLog();
  size_t errors = 0;
  for (size_t at = log.find("editorError"); at != std::string::npos; at = log.find("editorError", at + 1)) ++errors;
  EXPECT_EQ(errors, 1u) << log;
  EXPECT_NE(log.find("the editor helper closed its channel"), std::string::npos) << log;

  EXPECT_EQ(view->removed(), kResultOk);
  ASSERT_EQ(view->attached(window->parentHandle(), "X11EmbedWindowID"), kResultTrue);
  EXPECT_TRUE(waitForHello(frame));
}

TEST_F(EditorWindow, AHostWithoutARunLoopGetsAnEditorErrorAndNoWindow) {
  RunLoopFrame& frame = frameWithoutRunLoop;
  view = session->controller->edit()->createView("editor");
  ASSERT_NE(view, nullptr);
  ASSERT_EQ(view->setFrame(&frame), kResultOk);
  EXPECT_EQ(view->attached(window->parentHandle(), "X11EmbedWindowID"), kResultFalse);
  const std::string log = lifecycleLog();
  EXPECT_NE(log.find("editorError"), std::string::npos) << log;
  EXPECT_NE(log.find("run loop"), std::string::npos) << log;
  EXPECT_EQ(window->childCount(), 0);
  EXPECT_TRUE(helperProcesses().empty());
}

}  // namespace
}  // namespace plimb::bundletest
