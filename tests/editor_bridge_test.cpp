// The editor protocol driven from inside the host process through the
// bundle's exported bridge functions, found by name as a diagnostics tool in
// the host would find them, with processor and controller made and joined
// by the test host.
#include <poll.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bundle_host.h"
#include "host_messages.h"
#include "pluginterfaces/gui/iplugview.h"
#include "public.sdk/source/vst/vsteditcontroller.h"
#include "test_host_controller.h"

// The SDK's plain edit controller stands in for another maker's controller
// below; the installed SDK copy refers to the editor view's interface id
// without defining it, so this program, its only user here, does.
namespace Steinberg {
DEF_CLASS_IID(IPlugView)
}  // namespace Steinberg

namespace plimb::bundletest {
namespace {

using testhost::BridgeFunctions;
using testhost::PageRecorder;
using testhost::Session;

const BridgeFunctions& bridge() {
  static const BridgeFunctions f = BridgeFunctions::from(module());
  return f;
}

std::unique_ptr<Session> openSession() {
  std::string error;
  auto s = Session::open(module(), &error);
  if (!s) ADD_FAILURE() << error;
  return s;
}

// Keeps the id and "reset" of every message sent to it, as a processor's
// connection point would receive them.
class RecordingPoint : public Vst::IConnectionPoint {
 public:
  std::vector<std::string> ids;
  std::vector<int64> resets;

  tresult PLUGIN_API connect(Vst::IConnectionPoint*) override { return kResultOk; }
  tresult PLUGIN_API disconnect(Vst::IConnectionPoint*) override { return kResultOk; }
  tresult PLUGIN_API notify(Vst::IMessage* message) override {
    ids.emplace_back(message->getMessageID());
    int64 reset = -1;
    if (message->getAttributes() != nullptr) message->getAttributes()->getInt("reset", reset);
    resets.push_back(reset);
    return kResultOk;
  }
  tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override {
    if (FUnknownPrivate::iidEqual(iid, Vst::IConnectionPoint::iid) || FUnknownPrivate::iidEqual(iid, FUnknown::iid)) {
      *obj = static_cast<Vst::IConnectionPoint*>(this);
      return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
  }
  uint32 PLUGIN_API addRef() override { return 1; }
  uint32 PLUGIN_API release() override { return 1; }
};

TEST(EditorBridge, TheModuleExportsTheBridgeAtVersionTwo) {
  ASSERT_TRUE(bridge().complete());
  EXPECT_EQ(bridge().abiVersion(), 2);
}

TEST(EditorBridge, APageInTheProcessGetsTheHelloAndDrivesEdits) {
  auto s = openSession();
  ASSERT_TRUE(s);
  FUnknown* ctl = s->controller->edit();
  PageRecorder page;
  ASSERT_EQ(page.attach(bridge(), ctl), 1);

  ASSERT_EQ(PageRecorder::send(bridge(), ctl, "{\"type\":\"norve.ready\"}"), 1);
  ASSERT_EQ(page.texts.size(), 1u);
  EXPECT_EQ(page.ofType("norve.hello").size(), 1u);
  EXPECT_NE(page.texts[0].find("\"plugin\":{\"id\":"), std::string::npos);
  EXPECT_NE(page.texts[0].find("{\"path\":\"plimb.flutter\",\"value\":0.5,\"normalized\":0.5}"), std::string::npos);

  // An edit gesture from the page reaches the host without an echo; the
  // host's own change comes back to the page.
  page.clear();
  s->handler.clear();
  PageRecorder::send(bridge(), ctl, "{\"type\":\"norve.beginEdit\",\"path\":\"plimb.bias\"}");
  PageRecorder::send(bridge(), ctl, "{\"type\":\"norve.setParam\",\"path\":\"plimb.bias\",\"value\":0.125}");
  PageRecorder::send(bridge(), ctl, "{\"type\":\"norve.endEdit\",\"path\":\"plimb.bias\"}");
  EXPECT_EQ(s->handler.describe(), (std::vector<std::string>{"begin 5", "perform 5 0.125", "end 5"}));
  EXPECT_EQ(s->controller->values()[5], 0.125);
  EXPECT_TRUE(page.texts.empty());
  ASSERT_EQ(s->controller->edit()->setParamNormalized(5, 0.625), kResultOk);
  EXPECT_EQ(page.texts, (std::vector<std::string>{"{\"type\":\"norve.paramChanged\",\"path\":\"plimb.bias\","
                                                  "\"value\":0.625,\"normalized\":0.625}"}));

  // The state the page asks for is the one the processor would be given.
  page.clear();
  PageRecorder::send(bridge(), ctl, "{\"type\":\"norve.getState\"}");
  ASSERT_EQ(page.ofType("norve.state").size(), 1u);
  EXPECT_NE(page.texts[0].find("\"plimb.bias\":0.625"), std::string::npos);

  // Removing the sink drops later texts; the controller still does the work.
  ASSERT_EQ(PageRecorder::detach(bridge(), ctl), 1);
  page.clear();
  PageRecorder::send(bridge(), ctl, "{\"type\":\"norve.setParam\",\"path\":\"plimb.bias\",\"value\":0.25}");
  PageRecorder::send(bridge(), ctl, "{\"type\":\"norve.ready\"}");
  EXPECT_TRUE(page.texts.empty());
  EXPECT_EQ(s->controller->values()[5], 0.25);
}

TEST(EditorBridge, EachSinkGetsItsOwnContext) {
  auto a = openSession();
  auto b = openSession();
  ASSERT_TRUE(a && b);
  PageRecorder pageA;
  PageRecorder pageB;
  ASSERT_EQ(pageA.attach(bridge(), a->controller->edit()), 1);
  ASSERT_EQ(pageB.attach(bridge(), b->controller->edit()), 1);
  PageRecorder::send(bridge(), b->controller->edit(), "{\"type\":\"norve.ready\"}");
  EXPECT_TRUE(pageA.texts.empty());
  EXPECT_EQ(pageB.ofType("norve.hello").size(), 1u);

  // A second install replaces the first.
  PageRecorder again;
  ASSERT_EQ(again.attach(bridge(), b->controller->edit()), 1);
  PageRecorder::send(bridge(), b->controller->edit(), "{\"type\":\"norve.ready\"}");
  EXPECT_EQ(pageB.texts.size(), 1u);
  EXPECT_EQ(again.texts.size(), 1u);
}

TEST(EditorBridge, ObjectsThatAreNotThisControllerAreRefused) {
  auto s = openSession();
  ASSERT_TRUE(s);
  PageRecorder page;
  const char ready[] = "{\"type\":\"norve.ready\"}";

  // Null controller, null data.
  EXPECT_EQ(page.attach(bridge(), nullptr), 0);
  EXPECT_EQ(bridge().deliver(nullptr, ready, sizeof ready - 1), 0);
  EXPECT_EQ(bridge().tick(nullptr), 0);
  ASSERT_EQ(page.attach(bridge(), s->controller->edit()), 1);
  EXPECT_EQ(bridge().deliver(s->controller->edit(), nullptr, 5), 0);
  EXPECT_TRUE(page.texts.empty());

  // The processor has no IEditController; the SDK's plain edit controller
  // has one but is not this product's.
  FUnknown* processor = s->processor->component();
  EXPECT_EQ(page.attach(bridge(), processor), 0);
  EXPECT_EQ(bridge().deliver(processor, ready, sizeof ready - 1), 0);
  EXPECT_EQ(bridge().tick(processor), 0);
  auto* foreign = new Vst::EditController;
  FUnknown* foreignUnknown = static_cast<Vst::IEditController*>(foreign);
  EXPECT_EQ(page.attach(bridge(), foreignUnknown), 0);
  EXPECT_EQ(bridge().deliver(foreignUnknown, ready, sizeof ready - 1), 0);
  EXPECT_EQ(bridge().tick(foreignUnknown), 0);
  foreign->release();

  // Any interface of the controller will do: its connection point here.
  Vst::IConnectionPoint* point = s->controller->query<Vst::IConnectionPoint>();
  ASSERT_NE(point, nullptr);
  EXPECT_EQ(bridge().deliver(point, ready, sizeof ready - 1), 1);
  point->release();
  EXPECT_EQ(page.ofType("norve.hello").size(), 1u);

  // A malformed text is taken, reported and changes nothing.
  page.clear();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(bridge().deliver(s->controller->edit(), "{\"type\"", 7), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "norve-plugin-shell: malformed bridge message (7 bytes)\n");
  EXPECT_TRUE(page.texts.empty());
}

TEST(EditorBridge, CadenceTicksReachTheProcessorSide) {
  // A controller joined to a recording connection point in place of the
  // processor, so that the cadence's messages can be seen.
  std::string error;
  auto controller = testhost::Controller::create(module(), &error);
  ASSERT_TRUE(controller) << error;
  ASSERT_EQ(controller->initialize(), kResultOk);
  Vst::IConnectionPoint* point = controller->query<Vst::IConnectionPoint>();
  ASSERT_NE(point, nullptr);
  RecordingPoint processorSide;
  ASSERT_EQ(point->connect(&processorSide), kResultOk);

  ASSERT_EQ(bridge().tick(controller->edit()), 1);
  EXPECT_EQ(processorSide.ids, (std::vector<std::string>{"norve.diag.transportPoll", "norve.diag.feedDrain"}));
  EXPECT_EQ(processorSide.resets.front(), 0);

  // A subscription resets the transport view at once; the next tick does not.
  processorSide.ids.clear();
  processorSide.resets.clear();
  PageRecorder::send(bridge(), controller->edit(), "{\"type\":\"norve.diag.subscribe\",\"feeds\":[\"transport\"]}");
  bridge().tick(controller->edit());
  EXPECT_EQ(processorSide.ids, (std::vector<std::string>{"norve.diag.transportPoll", "norve.diag.transportPoll",
                                                         "norve.diag.feedDrain"}));
  EXPECT_EQ(processorSide.resets, (std::vector<int64>{1, 0, -1}));

  // The controller's own clock ticks when this, its thread, runs due ticks.
  processorSide.ids.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_TRUE(processorSide.ids.empty());
  EXPECT_GE(bridge().runDueTicks(), 1);
  EXPECT_EQ(processorSide.ids, (std::vector<std::string>{"norve.diag.transportPoll", "norve.diag.feedDrain"}));

  point->disconnect(&processorSide);
  point->release();
  controller->terminate();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  processorSide.ids.clear();
  EXPECT_EQ(bridge().runDueTicks(), 0);
  EXPECT_TRUE(processorSide.ids.empty());
}

void countTick(void* data) { ++*static_cast<int*>(data); }

TEST(EditorBridge, ExportedClockRunsItsCallbackOnThisThread) {
  int ticks = 0;
  EXPECT_EQ(bridge().startClock(nullptr, &ticks, 0.01), nullptr);
  void* clock = bridge().startClock(&countTick, &ticks, 0.005);
  ASSERT_NE(clock, nullptr);
  pollfd p{bridge().clockFd(clock), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 1000), 1);
  EXPECT_EQ(ticks, 0);
  EXPECT_EQ(bridge().runDueTicks(), 1);
  EXPECT_EQ(ticks, 1);
  bridge().stopClock(clock);
  bridge().stopClock(clock);
  bridge().stopClock(nullptr);
  EXPECT_EQ(bridge().clockFd(clock), -1);
}

}  // namespace
}  // namespace plimb::bundletest
