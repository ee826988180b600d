// The host and transport facts the processor sends, as the controller takes
// them: its own copy of the host facts with the host identity it captured,
// the lifecycle event for the first field that changed, "norve.hostChanged"
// to an introduced page, and the transport view with its tempo and time
// signature events and its throttled "norve.transport".
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "controller_test_support.h"
#include "norve_controller.h"

namespace norve {
namespace {

using namespace Steinberg;
using namespace Steinberg::Vst;
using namespace norve::testing;

// The controller's clock: moved by the test only.
int64_t gClockNs = 5'000'000'000;
bool testClock(int64_t& ns) {
  ns = gClockNs;
  return true;
}
void advanceMs(double ms) { gClockNs += static_cast<int64_t>(ms * 1e6); }

class DiagnosticFacts : public ::testing::Test {
 protected:
  void SetUp() override {
    host = std::make_unique<NamedHost>("Test Host");
    ctl = new NorveController(&testClock);
    ASSERT_EQ(ctl->initialize(static_cast<IHostApplication*>(host.get())), kResultOk);
    ASSERT_EQ(ctl->connect(&peer), kResultOk);
    ctl->setBridgeSink([this](const std::string& t) { page.push_back(t); });
  }

  void TearDown() override {
    ctl->setBridgeSink({});
    ctl->disconnect(&peer);
    ctl->terminate();
    ctl->release();
  }

  void send(const std::string& text) { ctl->handleBridgeMessage(text.data(), text.size()); }

  tresult deliverRaw(const char* id, const void* data, size_t size) {
    Message* m = new Message;
    m->setMessageID(id);
    m->getAttributes()->setBinary("json", data, static_cast<uint32>(size));
    const tresult r = ctl->notify(m);
    m->release();
    return r;
  }
  tresult deliver(const HostFacts& f) { return deliverRaw("norve.diag.hostFacts", &f, sizeof f); }
  tresult deliver(const TransportFact& f) { return deliverRaw("norve.diag.transport", &f, sizeof f); }

  std::vector<std::string> pageOf(const std::string& type) const {
    const std::string head = "{\"type\":\"" + type + "\"";
    std::vector<std::string> out;
    for (const std::string& t : page)
      if (t.compare(0, head.size(), head) == 0 && (t[head.size()] == ',' || t[head.size()] == '}')) out.push_back(t);
    return out;
  }

  const DiagnosticLifecycleEvent& lastEvent() const {
    const DiagnosticLifecycleLog& log = ctl->lifecycleLog();
    return log.at(log.count() - 1);
  }
  uint32_t events() const { return ctl->lifecycleLog().count(); }

  // The event's details as "name=value" texts, in order.
  static std::vector<std::string> details(const DiagnosticLifecycleEvent& e) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < e.detailCount; ++i) {
      const DiagnosticLifecycleDetail& d = e.details[i];
      std::string v;
      switch (d.type) {
        case kLifecycleDetailNumber:
          v = RecordingHandler::number(d.number);
          break;
        case kLifecycleDetailString:
          v = std::string("'") + d.string + "'";
          break;
        case kLifecycleDetailBool:
          v = d.boolValue ? "true" : "false";
          break;
        default:
          v = "null";
      }
      out.push_back(std::string(d.name) + "=" + v);
    }
    return out;
  }

  std::unique_ptr<NamedHost> host;
  NorveController* ctl = nullptr;
  RecordingPeer peer;
  std::vector<std::string> page;
};

// Host facts as the processor fills them after a setup at 48 kHz.
HostFacts processorFacts() {
  HostFacts f;
  f.sampleRate = 48000.0;
  f.maxBlockFrames = 512;
  f.latencySamples = 0;
  f.addBus("in0", true, 2, true, "stereo");
  f.addBus("out0", false, 2, true, "stereo");
  return f;
}

TEST_F(DiagnosticFacts, HostFactsKeepTheControllersIdentityAndNameTheirChange) {
  // The processor's record may carry any identity; the controller keeps
  // the one it asked the host for.
  HostFacts f = processorFacts();
  std::strcpy(f.hostName, "Somebody Else");
  std::strcpy(f.hostVersion, "9");
  std::strcpy(f.hostPath, "/elsewhere");
  f.validatorHost = 3;
  ASSERT_EQ(deliver(f), kResultOk);
  EXPECT_STREQ(ctl->hostFacts().hostName, "Test Host");
  EXPECT_STREQ(ctl->hostFacts().hostVersion, "");
  EXPECT_STREQ(ctl->hostFacts().hostPath, "");
  EXPECT_EQ(ctl->hostFacts().validatorHost, 0);
  EXPECT_EQ(ctl->hostFacts().sampleRate, 48000.0);
  EXPECT_EQ(ctl->hostFacts().busCount, 2u);
  EXPECT_EQ(lastEvent().kind, DiagnosticLifecycleKind::kSampleRateChanged);
  EXPECT_EQ(lastEvent().atFrame, -1);
  EXPECT_EQ(details(lastEvent()), (std::vector<std::string>{"sampleRate=48000", "previous=0"}));
  // No page has said "norve.ready" yet.
  EXPECT_TRUE(page.empty());
  EXPECT_EQ(ctl->hostChangeSequence(), 0u);

  // The hello shows the whole host object once the rate is known.
  send("{\"type\":\"norve.ready\"}");
  ASSERT_EQ(page.size(), 1u);
  std::string hostJson;
  writeDiagnosticHostJson(hostJson, ctl->hostFacts());
  EXPECT_NE(page[0].find(",\"host\":" + hostJson + ",\"diagnostics\":"), std::string::npos) << page[0];
  EXPECT_NE(hostJson.find("\"hostName\":\"Test Host\""), std::string::npos) << hostJson;
  EXPECT_EQ(hostJson.find("validatorHost"), std::string::npos) << hostJson;

  // Latency and process mode change together: latency is named, both are in
  // the delta, and the page hears of it with the first sequence number.
  page.clear();
  const HostFacts before = ctl->hostFacts();
  f = processorFacts();
  f.latencySamples = 37;
  f.processMode = HostFacts::kProcessOffline;
  ASSERT_EQ(deliver(f), kResultOk);
  EXPECT_EQ(lastEvent().kind, DiagnosticLifecycleKind::kLatencyChanged);
  EXPECT_EQ(details(lastEvent()), (std::vector<std::string>{"latencySamples=37", "previous=0", "reported=true"}));
  std::string expected;
  ASSERT_TRUE(writeDiagnosticHostChangedJson(expected, before, ctl->hostFacts(), 1, 0.0));
  EXPECT_EQ(page, (std::vector<std::string>{expected}));
  EXPECT_NE(expected.find("\"host\":{\"processMode\":\"offline\",\"latencySamples\":37}"), std::string::npos)
      << expected;
  EXPECT_NE(expected.find("\"event\":{\"seq\":1,\"timeMs\":0,\"kind\":\"latencyChanged\"}"), std::string::npos)
      << expected;

  // The same record again changes nothing and tells nobody.
  page.clear();
  uint32_t n = events();
  ASSERT_EQ(deliver(f), kResultOk);
  EXPECT_EQ(events(), n);
  EXPECT_TRUE(page.empty());

  // A last block size going away is a block-size event, but no reported
  // member changed: no message, and the sequence is not used up.
  f.lastBlockFrames = 128;
  ASSERT_EQ(deliver(f), kResultOk);
  page.clear();
  f.lastBlockFrames = -1;
  ASSERT_EQ(deliver(f), kResultOk);
  EXPECT_EQ(lastEvent().kind, DiagnosticLifecycleKind::kBlockSizeChanged);
  EXPECT_TRUE(page.empty());
  const uint32_t seq = ctl->hostChangeSequence();
  f.latencySamples = 12;
  ASSERT_EQ(deliver(f), kResultOk);
  ASSERT_EQ(pageOf("norve.hostChanged").size(), 1u);
  EXPECT_NE(page.back().find("\"seq\":" + std::to_string(seq + 1) + ","), std::string::npos) << page.back();

  // A closed editor forgets the hello: changes are kept but not sent.
  page.clear();
  ctl->onEditorClosed();
  page.clear();
  f.latencySamples = 99;
  n = events();
  ASSERT_EQ(deliver(f), kResultOk);
  EXPECT_EQ(events(), n + 1);
  EXPECT_EQ(ctl->hostFacts().latencySamples, 99);
  EXPECT_TRUE(page.empty());
}

TEST_F(DiagnosticFacts, EachFieldThatChangesFirstNamesTheEvent) {
  const struct {
    const char* what;
    void (*change)(HostFacts&);
    DiagnosticLifecycleKind kind;
    std::vector<std::string> details;
  } cases[] = {
      {"rate", [](HostFacts& f) { f.sampleRate = 96000; }, DiagnosticLifecycleKind::kSampleRateChanged,
       {"sampleRate=96000", "previous=48000"}},
      {"rate before block size",
       [](HostFacts& f) {
         f.sampleRate = 44100;
         f.maxBlockFrames = 64;
       },
       DiagnosticLifecycleKind::kSampleRateChanged, {"sampleRate=44100", "previous=48000"}},
      {"block size", [](HostFacts& f) { f.maxBlockFrames = 64; }, DiagnosticLifecycleKind::kBlockSizeChanged,
       {"maxBlockFrames=64", "previous=512"}},
      {"bus layout", [](HostFacts& f) { std::strcpy(f.buses[0].layout, "mono"); },
       DiagnosticLifecycleKind::kBusLayoutChanged, {"buses=2", "layout='mono'"}},
      {"no buses", [](HostFacts& f) { f.busCount = 0; }, DiagnosticLifecycleKind::kBusLayoutChanged,
       {"buses=0", "layout=''"}},
      {"tail", [](HostFacts& f) { f.tailKind = HostFacts::kTailInfinite; }, DiagnosticLifecycleKind::kTailChanged,
       {}},
      {"process mode", [](HostFacts& f) { f.processMode = HostFacts::kProcessPrefetch; },
       DiagnosticLifecycleKind::kProcessModeChanged, {"processMode='prefetch'"}},
      {"bypass",
       [](HostFacts& f) {
         f.bypassKnown = 1;
         f.bypassed = 1;
       },
       DiagnosticLifecycleKind::kBypassChanged, {"bypassed=true"}},
      {"sample size", [](HostFacts& f) { f.sampleSize = 64; }, DiagnosticLifecycleKind::kConfigured, {}},
      {"internal rate", [](HostFacts& f) { f.internalSampleRate = 48000; },
       DiagnosticLifecycleKind::kSampleRateChanged, {"sampleRate=48000", "previous=48000"}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(deliver(processorFacts()), kResultOk);
    HostFacts f = processorFacts();
    c.change(f);
    const uint32_t n = events();
    ASSERT_EQ(deliver(f), kResultOk) << c.what;
    ASSERT_EQ(events(), n + 1) << c.what;
    EXPECT_EQ(lastEvent().kind, c.kind) << c.what;
    EXPECT_EQ(details(lastEvent()), c.details) << c.what;
  }

  // Bypass becoming unknown is no change at all.
  HostFacts known = processorFacts();
  known.bypassKnown = 1;
  ASSERT_EQ(deliver(known), kResultOk);
  const uint32_t n = events();
  ASSERT_EQ(deliver(processorFacts()), kResultOk);
  EXPECT_EQ(events(), n);
}

TEST_F(DiagnosticFacts, RecordsThatAreNotHostFactsAreIgnored) {
  send("{\"type\":\"norve.ready\"}");
  page.clear();
  const HostFacts good = processorFacts();
  std::string bytes(reinterpret_cast<const char*>(&good), sizeof good);
  HostFacts tooManyBuses = good;
  tooManyBuses.busCount = 9;
  HostFacts unterminated = good;
  std::memset(unterminated.buses[0].id, 'x', sizeof unterminated.buses[0].id);
  const struct {
    const char* what;
    std::string payload;
  } cases[] = {
      {"one byte short", bytes.substr(0, bytes.size() - 1)},
      {"one byte long", bytes + '\0'},
      {"empty", ""},
      {"nine buses", std::string(reinterpret_cast<const char*>(&tooManyBuses), sizeof tooManyBuses)},
      {"bus id without its end", std::string(reinterpret_cast<const char*>(&unterminated), sizeof unterminated)},
  };
  const uint32_t n = events();
  for (const auto& c : cases) {
    EXPECT_EQ(deliverRaw("norve.diag.hostFacts", c.payload.data(), c.payload.size()), kResultOk) << c.what;
    EXPECT_EQ(ctl->hostFacts().sampleRate, 0.0) << c.what;
  }
  EXPECT_EQ(events(), n);
  EXPECT_TRUE(page.empty());
  // Transport records are taken only at their exact size.
  const TransportFact fact;
  EXPECT_EQ(deliverRaw("norve.diag.transport", &fact, sizeof fact - 1), kResultOk);
  EXPECT_FALSE(ctl->transportFactHeld());
  EXPECT_EQ(deliver(fact), kResultOk);
  EXPECT_TRUE(ctl->transportFactHeld());
}

TransportFact withTempo(double tempo, uint64_t frame = 0) {
  TransportFact f;
  f.source = TransportFact::kSourceHost;
  f.hasTempo = 1;
  f.tempo = tempo;
  f.atFrame = frame;
  return f;
}

TEST_F(DiagnosticFacts, TempoAndTimeSignatureChangesAreLogged) {
  // The first fact only sets what later ones are compared with.
  uint32_t n = events();
  deliver(withTempo(120));
  EXPECT_EQ(events(), n);
  deliver(withTempo(90, 4800));
  ASSERT_EQ(events(), n + 1);
  EXPECT_EQ(lastEvent().kind, DiagnosticLifecycleKind::kTempoChanged);
  EXPECT_EQ(lastEvent().atFrame, 4800);
  EXPECT_EQ(details(lastEvent()), (std::vector<std::string>{"tempo=90", "previous=120"}));

  // A fact without a tempo changes nothing; the next one with a tempo after
  // it is not compared, but is remembered.
  TransportFact none = withTempo(60);
  none.hasTempo = 0;
  n = events();
  deliver(none);
  deliver(withTempo(100));
  EXPECT_EQ(events(), n);
  deliver(withTempo(100));
  EXPECT_EQ(events(), n);
  deliver(withTempo(110));
  ASSERT_EQ(events(), n + 1);
  EXPECT_EQ(details(lastEvent()), (std::vector<std::string>{"tempo=110", "previous=100"}));

  // Time signatures, numerator or denominator.
  TransportFact sig = withTempo(110);
  sig.hasTimeSignature = 1;
  deliver(sig);
  n = events();
  sig.numerator = 3;
  deliver(sig);
  ASSERT_EQ(events(), n + 1);
  EXPECT_EQ(lastEvent().kind, DiagnosticLifecycleKind::kTimeSignatureChanged);
  EXPECT_EQ(details(lastEvent()), (std::vector<std::string>{"numerator=3", "denominator=4", "previousNumerator=4",
                                                           "previousDenominator=4"}));
  sig.denominator = 8;
  deliver(sig);
  ASSERT_EQ(events(), n + 2);
  EXPECT_EQ(details(lastEvent()), (std::vector<std::string>{"numerator=3", "denominator=8", "previousNumerator=3",
                                                           "previousDenominator=4"}));
  // Frames past what the log holds are no frame.
  deliver(withTempo(140, ~uint64_t{0}));
  EXPECT_EQ(lastEvent().kind, DiagnosticLifecycleKind::kTempoChanged);
  EXPECT_EQ(lastEvent().atFrame, -1);
}

TEST_F(DiagnosticFacts, SubscribedPageGetsTheHeldFactThenChangesAndAThrottledRunningTransport) {
  auto transportJson = [](const TransportFact& f) {
    std::string s;
    writeDiagnosticTransportJson(s, f);
    return s;
  };
  // Nothing goes to an unsubscribed page, but the fact is held.
  TransportFact stopped = withTempo(120);
  deliver(stopped);
  EXPECT_TRUE(page.empty());
  ASSERT_TRUE(ctl->transportFactHeld());

  // Subscribing shows the held fact at once, then forgets it and asks the
  // processor to start afresh.
  send("{\"type\":\"norve.diag.subscribe\",\"feeds\":[\"transport\"]}");
  EXPECT_EQ(page, (std::vector<std::string>{transportJson(stopped)}));
  EXPECT_FALSE(ctl->transportFactHeld());
  ASSERT_FALSE(peer.messages.empty());
  EXPECT_EQ(peer.messages.back().id, "norve.diag.transportPoll");
  EXPECT_EQ(peer.messages.back().reset, 1);

  // Forgotten, so the same fact counts as changed and goes out at once,
  // however soon.
  page.clear();
  deliver(stopped);
  EXPECT_EQ(page.size(), 1u);
  // Unchanged and stopped: never again.
  advanceMs(1000);
  deliver(stopped);
  EXPECT_EQ(page.size(), 1u);

  // Starting to play is a change; playing on is sent at most every 1/30 s.
  TransportFact playing = stopped;
  playing.playing = 1;
  page.clear();
  deliver(playing);
  ASSERT_EQ(page.size(), 1u);
  const struct {
    double afterMs;
    bool sent;
  } steps[] = {{10, false}, {20, false}, {3.4, true}, {33.3, false}, {0.1, true}};
  for (const auto& s : steps) {
    advanceMs(s.afterMs);
    playing.atFrame += 480;
    playing.ppqPosition += 0.25;
    const size_t before = page.size();
    deliver(playing);
    EXPECT_EQ(page.size(), before + (s.sent ? 1 : 0)) << s.afterMs;
  }
  EXPECT_EQ(page.back(), transportJson(playing));

  // A change is never held back.
  TransportFact faster = playing;
  faster.tempo = 150;
  const size_t before = page.size();
  deliver(faster);
  EXPECT_EQ(page.size(), before + 1);

  // At 10 Hz the interval is 100 ms; a subscription without the transport
  // feed gets none.
  send("{\"type\":\"norve.diag.subscribe\",\"feeds\":[\"transport\"],\"hz\":10}");
  page.clear();
  deliver(faster);
  advanceMs(99);
  deliver(faster);
  advanceMs(1);
  deliver(faster);
  EXPECT_EQ(page.size(), 2u);
  send("{\"type\":\"norve.diag.subscribe\",\"feeds\":[\"lifecycle\"]}");
  page.clear();
  deliver(faster);
  faster.tempo = 151;
  deliver(faster);
  EXPECT_EQ(pageOf("norve.transport").size(), 0u);
}

TEST_F(DiagnosticFacts, HelloShowsThePresetState) {
  auto presetStateOf = [](const std::string& hello) {
    const size_t at = hello.find(",\"presetState\":");
    return at == std::string::npos ? std::string() : hello.substr(at + 15, hello.size() - at - 16);
  };
  send("{\"type\":\"norve.getState\"}");
  const int64_t bytes = ctl->presetState().lastStateBytes;
  ASSERT_GT(bytes, 0);
  ctl->applyFactoryPreset(0);
  ctl->setParamNormalized(3, 0.75);
  page.clear();
  send("{\"type\":\"norve.ready\"}");
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(presetStateOf(page[0]), "{\"factoryCount\":1,\"currentId\":\"default\",\"currentName\":\"Default\","
                                    "\"dirty\":true,\"userPresetsSupported\":false,\"lastStateBytes\":" +
                                        std::to_string(bytes) + "}");
}

}  // namespace
}  // namespace norve
