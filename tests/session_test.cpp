// A whole session as a host runs one: create and connect processor and
// controller, set up at 44.1 kHz, play automation, save the project, close
// it, open it again and get back the same parameter values and the same
// sound.
#include <cmath>
#include <string>
#include <vector>

#include "bundle_host.h"
#include "test_host_controller.h"

namespace plimb::bundletest {
namespace {

using testhost::SavedState;
using testhost::Session;

constexpr double kRate = 44100.0;
constexpr int32 kMaxBlock = 512;

std::unique_ptr<Session> openSession(const SavedState* saved = nullptr) {
  std::string error;
  auto s = Session::open(module(), &error, saved);
  if (!s) ADD_FAILURE() << error;
  return s;
}

void start(Processor& p) {
  ASSERT_EQ(p.setup(kRate, kMaxBlock), kResultOk);
  ASSERT_EQ(p.setActive(true), kResultOk);
  p.setProcessing(true);
}

void stop(Processor& p) {
  p.setProcessing(false);
  ASSERT_EQ(p.setActive(false), kResultOk);
}

// Automation as a host plays it: ramps on three parameters, one point every
// 64 frames; the controller is shown the last point of each block.
struct Automation {
  Vst::IEditController* edit;
  size_t total;
  void operator()(size_t start, int32 frames, ParameterChanges& pc) const {
    for (int32 f = 0; f < frames; f += 64) {
      const double t = static_cast<double>(start + static_cast<size_t>(f)) / static_cast<double>(total);
      const double v[3] = {0.5 + 0.4 * t, 0.8 * t, 1.0 - 0.7 * t};
      for (int i = 0; i < 3; ++i) {
        pc.add(kIds[i], f, v[i]);
        if (f + 64 >= frames) edit->setParamNormalized(kIds[i], v[i]);
      }
    }
  }
  static constexpr Vst::ParamID kIds[3] = {1, 3, 6};
};

TEST(Session, SavedAndReopenedSoundsAndReadsTheSame) {
  const Planar music = testSignal(static_cast<size_t>(kRate), kRate);
  const Planar probe = testSignal(8192, kRate, 330.0, 0.3);
  const std::vector<int32> blocks = {512, 300, 77, 512, 0, 129};

  SavedState saved;
  std::vector<double> valuesAtSave;
  std::string processorStateAtSave;
  Planar first;
  {
    auto s = openSession();
    ASSERT_TRUE(s);
    start(*s->processor);
    // The page or the user moves one knob by hand.
    ASSERT_EQ(s->controller->edit()->setParamNormalized(8, 0.625), kResultOk);
    ParameterChanges knob;
    knob.add(8, 0, 0.625);
    Planar in(2, std::vector<float>(16, 0.0f)), out(2);
    ASSERT_EQ(s->processor->processBlock(in, out, 16, &knob), kResultOk);

    const RenderResult played =
        render(*s->processor, music, blocks, Automation{s->controller->edit(), music[0].size()});
    EXPECT_EQ(played.failed, 0);
    EXPECT_TRUE(played.finite);
    EXPECT_GT(played.peak, 0.01);
    EXPECT_EQ(s->processor->latency(), 35u);  // 44.1 kHz runs behind the rate adapter
    stop(*s->processor);

    valuesAtSave = s->controller->values();
    ASSERT_EQ(s->save(saved), kResultOk);
    processorStateAtSave = saved.processor;
    EXPECT_NE(saved.processor.find("\"plimb.output\":0.625"), std::string::npos) << saved.processor;

    // What this instance sounds like from a fresh start with these values.
    start(*s->processor);
    const RenderResult r = render(*s->processor, probe, {256});
    EXPECT_EQ(r.failed, 0);
    first = r.out;
    stop(*s->processor);
  }

  // The automation's end values, as both sides saw them.
  EXPECT_NEAR(valuesAtSave[1], 0.9, 0.01);
  EXPECT_NEAR(valuesAtSave[3], 0.8, 0.01);
  EXPECT_NEAR(valuesAtSave[6], 0.3, 0.01);
  EXPECT_EQ(valuesAtSave[8], 0.625);

  auto s = openSession(&saved);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->controller->values(), valuesAtSave);
  SavedState again;
  ASSERT_EQ(s->save(again), kResultOk);
  EXPECT_EQ(again.processor, processorStateAtSave);
  EXPECT_EQ(again.controller, saved.controller);

  start(*s->processor);
  const RenderResult r = render(*s->processor, probe, {256});
  EXPECT_EQ(r.failed, 0);
  EXPECT_EQ(firstDifference(first, r.out), -1);
  // And the values changed the sound at all: the defaults sound otherwise.
  auto plain = openSession();
  ASSERT_TRUE(plain);
  start(*plain->processor);
  const RenderResult d = render(*plain->processor, probe, {256});
  EXPECT_NE(firstDifference(first, d.out), -1);
}

TEST(Session, AFactoryPresetReachesTheProcessorThroughTheHost) {
  auto s = openSession();
  ASSERT_TRUE(s);
  start(*s->processor);
  ASSERT_EQ(s->processor->setState("{\"params\":{\"plimb.input\":0.9,\"plimb.shape\":0.1,\"plimb.output\":0.2}}"),
            kResultOk);
  ASSERT_EQ(s->controller->setComponentStateFrom(*s->processor), kResultOk);
  EXPECT_EQ(s->controller->edit()->getParamNormalized(2), 0.1);
  s->handler.clear();
  ASSERT_EQ(s->controller->edit()->setParamNormalized(0x3F010001, 0.0), kResultOk);

  // The host plays the performed edits into the next block.
  ParameterChanges pc;
  for (const auto& call : s->handler.calls)
    if (call.kind == testhost::ComponentHandler::Kind::kPerform) pc.add(call.id, 0, call.value);
  EXPECT_EQ(pc.getParameterCount(), 9);
  Planar in(2, std::vector<float>(64, 0.1f)), out(2);
  ASSERT_EQ(s->processor->processBlock(in, out, 64, &pc), kResultOk);
  std::string state;
  ASSERT_EQ(s->processor->getState(state), kResultOk);
  for (const char* path : {"plimb.input", "plimb.shape", "plimb.output"})
    EXPECT_NE(state.find(std::string("\"") + path + "\":0.5"), std::string::npos) << state;
}

}  // namespace
}  // namespace plimb::bundletest
