// The processor's component state and its side of the message catalogue,
// driven through the bundle as a host and a controller would.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bundle_host.h"
#include "host_messages.h"
#include "pluginterfaces/vst/ivstmessage.h"
#include "public.sdk/source/common/memorystream.h"
#include "public.sdk/source/vst/hosting/hostclasses.h"
#include "public.sdk/source/vst/vstpresetfile.h"

namespace {

using namespace plimb::bundletest;
using Steinberg::Vst::IConnectionPoint;
using Steinberg::Vst::IMessage;

// A stream that hands out its bytes at most `piece` at a time and fails the
// read numbered `failAt` (1-based; 0 = never).
class PieceStream : public IBStream {
 public:
  PieceStream(std::string bytes, int32 piece, int failAt = 0)
      : bytes_(std::move(bytes)), piece_(piece), failAt_(failAt) {}
  virtual ~PieceStream() = default;

  // The call is counted before the failure check, so failAt 1 makes the very first read fail. A
  // failed read leaves the position alone, while a read past the end still reports kResultOk and
  // gives zero bytes, so a reader has to notice the end by the byte count.
  tresult PLUGIN_API read(void* buffer, int32 numBytes, int32* numBytesRead) override {
    ++reads;
    if (failAt_ != 0 && reads == failAt_) {
      if (numBytesRead) *numBytesRead = 0;
      return kResultFalse;
    }
    // The smallest of what was asked for, the piece size and what is left. With 8192 bytes, pieces
    // of 4096 and requests of 4096, three reads return 4096, 4096 and 0.
    int32 n = std::min<int32>({numBytes, piece_, static_cast<int32>(bytes_.size() - pos_)});
    std::memcpy(buffer, bytes_.data() + pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    if (numBytesRead) *numBytesRead = n;
    return kResultOk;
  }
  tresult PLUGIN_API write(void*, int32, int32*) override { return kNotImplemented; }
  // Without seeking the stream can be read forwards once, so any load that succeeds on it cannot
  // depend on learning the size or rewinding.
  tresult PLUGIN_API seek(int64, int32, int64*) override { return kNotImplemented; }
  tresult PLUGIN_API tell(int64* pos) override {
    if (pos) *pos = static_cast<int64>(pos_);
    return kResultOk;
  }
  tresult PLUGIN_API queryInterface(const TUID, void** obj) override {
    *obj = nullptr;
    return kNoInterface;
  }
  // The count is fixed and release deletes nothing, because the tests keep these objects on the
  // stack and their scope decides their lifetime.
  uint32 PLUGIN_API addRef() override { return 1; }
  uint32 PLUGIN_API release() override { return 1; }

  // Counts failed calls as well, which lets a test check exactly where the reader stopped.
  int reads = 0;

 private:
  std::string bytes_;
  size_t pos_ = 0;
  int32 piece_;
  int failAt_;
};

// Stands in for the controller's connection point: records what the
// processor sends.
class RecordingPeer : public IConnectionPoint {
 public:
  virtual ~RecordingPeer() = default;
  tresult PLUGIN_API connect(IConnectionPoint*) override { return kResultOk; }
  tresult PLUGIN_API disconnect(IConnectionPoint*) override { return kResultOk; }
  // Copies the payload while the message is still alive, since the attribute list owns the bytes.
  // The length comes from the attribute rather than from a terminator, so binary payloads with
  // zero bytes survive whole. A missing attribute and an empty one are both recorded as an empty
  // string.
  tresult PLUGIN_API notify(IMessage* message) override {
    std::string payload;
    const void* data = nullptr;
    uint32 size = 0;
    if (message->getAttributes() && message->getAttributes()->getBinary("json", data, size) == kResultOk && data)
      payload.assign(static_cast<const char*>(data), size);
    received.emplace_back(message->getMessageID(), payload);
    return kResultOk;
  }
  tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override {
    if (FUnknownPrivate::iidEqual(iid, IConnectionPoint::iid) || FUnknownPrivate::iidEqual(iid, FUnknown::iid)) {
      *obj = this;
      return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
  }
  uint32 PLUGIN_API addRef() override { return 1; }
  uint32 PLUGIN_API release() override { return 1; }

  std::vector<std::pair<std::string, std::string>> received;
};

// A message whose attribute list answers the binary "json" as present but
// without bytes behind it, as some hosts store an empty payload.
class NullPayloadMessage : public IMessage, public Steinberg::Vst::IAttributeList {
 public:
  explicit NullPayloadMessage(const char* id) : id_(id) {}
  virtual ~NullPayloadMessage() = default;

  const char* PLUGIN_API getMessageID() override { return id_; }
  void PLUGIN_API setMessageID(const char*) override {}
  // The object is its own attribute list, so the message and its attributes share one lifetime and
  // nothing needs releasing.
  Steinberg::Vst::IAttributeList* PLUGIN_API getAttributes() override { return this; }

  tresult PLUGIN_API setInt(AttrID, int64) override { return kResultFalse; }
  tresult PLUGIN_API getInt(AttrID, int64&) override { return kResultFalse; }
  tresult PLUGIN_API setFloat(AttrID, double) override { return kResultFalse; }
  tresult PLUGIN_API getFloat(AttrID, double&) override { return kResultFalse; }
  tresult PLUGIN_API setString(AttrID, const Steinberg::Vst::TChar*) override { return kResultFalse; }
  tresult PLUGIN_API getString(AttrID, Steinberg::Vst::TChar*, uint32) override { return kResultFalse; }
  tresult PLUGIN_API setBinary(AttrID, const void*, uint32) override { return kResultFalse; }
  // Success together with a null pointer and size 0 is the point of this class: a receiver that
  // looks at the result alone would go on to use a null pointer. Other attribute names are
  // reported as not found.
  tresult PLUGIN_API getBinary(AttrID id, const void*& data, uint32& size) override {
    data = nullptr;
    size = 0;
    return std::strcmp(id, "json") == 0 ? kResultOk : kResultFalse;
  }

  tresult PLUGIN_API queryInterface(const TUID, void** obj) override {
    *obj = nullptr;
    return kNoInterface;
  }
  uint32 PLUGIN_API addRef() override { return 1; }
  uint32 PLUGIN_API release() override { return 1; }

 private:
  // Borrowed, not copied, so the text must outlive the message; the tests pass string literals.
  const char* id_;
};

// A processor connected to a recording peer.
struct Connected {
  // Declared before the peer and therefore destroyed after it, so the processor must have let go
  // of the peer before the members are torn down. The destructor body sees to that. Construction
  // also finishes before the peer is connected, so nothing sent while the processor is being made
  // is recorded.
  std::unique_ptr<Processor> processor = makeProcessor(48000, 512);
  RecordingPeer peer;
  IConnectionPoint* point = nullptr;

  Connected() {
    void* obj = nullptr;
    // The query hands back a counted reference, which the destructor releases.
    EXPECT_EQ(processor->component()->queryInterface(IConnectionPoint::iid, &obj), kResultOk);
    point = static_cast<IConnectionPoint*>(obj);
    point->connect(&peer);
  }
  ~Connected() {
    // Must come before the release, while the interface pointer is still held, and before the peer
    // member goes away.
    point->disconnect(&peer);
    point->release();
  }

  // Sends a message; a null payload leaves the attribute out.
  tresult send(const char* id, const char* payload = nullptr, size_t length = 0, int64 reset = -1) {
    // The test host's message keeps a zero-byte payload as a payload.
    auto* message = new plimb::testhost::Message();
    message->setMessageID(id);
    // The test is on the pointer, not on the length: a non-null pointer with length 0 still sets
    // the attribute, which is how a test sends a payload that is present but empty.
    if (payload) message->getAttributes()->setBinary("json", payload, static_cast<uint32>(length));
    // A negative value means that no "reset" attribute is set at all, which is different from
    // sending 0.
    if (reset >= 0) message->getAttributes()->setInt("reset", reset);
    tresult r = point->notify(message);
    // Drops the reference that came with new. The notify call is over by then, and its result was
    // kept beforehand.
    message->release();
    return r;
  }
  // An empty string still has a non-null data pointer, so it goes out as a zero-byte payload and
  // not as a missing one. A bare literal would choose the overload above with length 0 and lose
  // its text, so callers must pass a std::string or give the length.
  tresult send(const char* id, const std::string& payload) { return send(id, payload.data(), payload.size()); }

  // Saving can also make the processor send diagnostics to the peer, so clear or count the
  // received messages with that in mind.
  std::string state() {
    std::string s;
    EXPECT_EQ(processor->getState(s), kResultOk);
    return s;
  }
};

// The first argument lands after the params object and must bring its own leading comma; the
// second is a bare list of members. For example, ",\"variation\":11" and "\"plimb.bias\":0.0625"
// give {"params":{"plimb.bias":0.0625},"variation":11}.
std::string docWith(const std::string& extra, const char* params) {
  return std::string("{\"params\":{") + params + "}" + extra + "}";
}

}  // namespace

// The numbers are binary fractions such as 0.25 and 0.125, which have short exact decimal forms,
// so the saved text can be searched for them literally.
TEST(ProcessorState, SavedStateRestoresIntoAFreshProcessor) {
  auto a = makeProcessor();
  const std::string doc =
      docWith(",\"variation\":3,\"ccMap\":{\"version\":1,\"bindings\":[{\"cc\":7,\"path\":\"plimb.output\"}]},"
              "\"sampler\":{\"v\":1,\"pads\":{\"kick\":{\"gain\":2}}}",
              "\"plimb.tilt\":0.25,\"plimb.flutter\":1,\"plimb.output\":0.125");
  ASSERT_EQ(a->setState(doc), kResultOk);
  std::string saved;
  ASSERT_EQ(a->getState(saved), kResultOk);
  EXPECT_NE(saved.find("\"plimb.tilt\":0.25"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"plimb.input\":0.5"), std::string::npos) << saved;  // not in the document: kept
  EXPECT_NE(saved.find("\"variation\":3"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"ccMap\":{\"version\":1,\"bindings\":[{\"cc\":7,\"path\":\"plimb.output\"}]}"),
            std::string::npos)
      << saved;
  EXPECT_NE(saved.find("\"kick\""), std::string::npos) << saved;
  // The document named no bank, and the member is left out rather than written empty.
  EXPECT_EQ(saved.find("\"bank\""), std::string::npos) << saved;

  auto b = makeProcessor();
  ASSERT_EQ(b->setState(saved), kResultOk);
  std::string again;
  ASSERT_EQ(b->getState(again), kResultOk);
  // Comparing whole texts also pins the order of members and the number format: loading a saved
  // state and saving it again must reproduce it byte for byte.
  EXPECT_EQ(again, saved);
}

TEST(ProcessorState, StateTravelsThroughAPresetFile) {
  auto a = makeProcessor();
  ASSERT_EQ(a->setState(docWith(",\"variation\":11", "\"plimb.bias\":0.0625")), kResultOk);
  // The preset header stores the class id, and loading checks it against the one passed in, so
  // both calls must use the same id.
  const Steinberg::FUID cid = Steinberg::FUID::fromTUID(reinterpret_cast<const char*>(kProcessorCidBytes));
  Steinberg::MemoryStream file;
  ASSERT_TRUE(Steinberg::Vst::PresetFile::savePreset(&file, cid, a->component()));
  file.seek(0, IBStream::kIBSeekSet, nullptr);
  auto b = makeProcessor();
  // In a preset file the component state lies between a header and a chunk list, so this covers a
  // state that is not the whole of the file.
  ASSERT_TRUE(Steinberg::Vst::PresetFile::loadPreset(&file, cid, b->component()));
  std::string sa, sb;
  a->getState(sa);
  b->getState(sb);
  EXPECT_EQ(sa, sb);
  EXPECT_NE(sb.find("\"plimb.bias\":0.0625"), std::string::npos) << sb;
}

TEST(ProcessorState, NoMapIsWrittenUntilOneArrives) {
  Connected c;
  EXPECT_EQ(c.state().find("ccMap"), std::string::npos);
  // The map is expected back in the same compact form in which it is sent here.
  EXPECT_EQ(c.send("norve.ccMap", std::string("{\"version\":1,\"bindings\":[{\"cc\":1,\"path\":\"plimb.tilt\"}]}")),
            kResultOk);
  EXPECT_NE(c.state().find("\"ccMap\":{\"version\":1,\"bindings\":[{\"cc\":1,\"path\":\"plimb.tilt\"}]}"),
            std::string::npos);
  // A malformed map changes nothing.
  EXPECT_EQ(c.send("norve.ccMap", std::string("{\"bindings\":[{\"cc\":2,\"path\":3}]}")), kResultOk);
  EXPECT_NE(c.state().find("\"cc\":1,\"path\":\"plimb.tilt\""), std::string::npos);
}

TEST(ProcessorState, StreamsAreReadInPiecesUntilAShortRead) {
  // The document behind leading white space, to an exact size: a text cut
  // anywhere before its end does not parse.
  auto padded = [](size_t size) {
    std::string doc = docWith("", "\"plimb.shape\":0.75");
    // The size must be at least that of the document, or the subtraction wraps around. The
    // document has 31 characters, so padded(4096) puts 4065 blanks in front of it.
    return std::string(size - doc.size(), ' ') + doc;
  };
  struct Case {
    const char* what;
    std::string bytes;
    int32 piece;
    int failAt;
    tresult result;
    int reads;
  };
  const std::string whole = docWith("", "\"plimb.shape\":0.75");
  // The expected counts rest on the processor asking for 4096 bytes at a time and taking a shorter
  // answer as the end. Exactly 4096 bytes thus need a second read that returns 0, and 8192 need a
  // third. With pieces of 1000 the first read already looks like the end, and those 1000 bytes are
  // all blanks, so parsing fails.
  const Case cases[] = {
      {"exactly 4096 bytes", padded(4096), 4096, 0, kResultOk, 2},
      {"exactly 8192 bytes", padded(8192), 4096, 0, kResultOk, 3},
      {"one short read", whole, 4096, 0, kResultOk, 1},
      // A stream that hands out 1000 bytes at a time ends after its first read.
      {"pieces of 1000", padded(3000), 1000, 0, kResultFalse, 1},
      {"error on the second read", padded(8192), 4096, 2, kResultFalse, 2},
      {"error at once", whole, 4096, 1, kResultFalse, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new processor for each case, so that a value applied by an earlier case cannot make a
    // later one seem to succeed.
    auto p = makeProcessor();
    PieceStream stream(c.bytes, c.piece, c.failAt);
    EXPECT_EQ(p->component()->setState(&stream), c.result);
    EXPECT_EQ(stream.reads, c.reads);
    std::string saved;
    p->getState(saved);
    // Ties the outcome to the result code in both directions: the value must be there after
    // success and must be absent after a failure.
    EXPECT_EQ(saved.find("\"plimb.shape\":0.75") != std::string::npos, c.result == kResultOk) << saved;
  }
}

TEST(ProcessorState, BadStreamsChangeNothing) {
  auto p = makeProcessor();
  // Starts from a state unlike a new processor's, so that a failed load which reset the processor
  // would show up as clearly as one that applied something.
  ASSERT_EQ(p->setState(docWith(",\"variation\":7,\"sampler\":{\"v\":1,\"pads\":{\"snare\":{\"gain\":3}}}",
                                "\"plimb.bias\":0.875")),
            kResultOk);
  std::string before;
  p->getState(before);
  // The last two texts begin with a readable bias of 0.1, which would show in the saved state if
  // values were applied before the whole document had been parsed.
  const std::string bad[] = {
      "",
      "not json",
      docWith("", "\"plimb.bias\":0.1") + "x",        // trailing text
      "{\"params\":{\"plimb.bias\":0.1},\"variation\":",  // cut short
  };
  for (const std::string& text : bad) {
    EXPECT_EQ(p->setState(text), kResultFalse) << text;
    std::string after;
    p->getState(after);
    EXPECT_EQ(after, before) << text;
  }
  EXPECT_EQ(p->component()->setState(nullptr), kResultFalse);
  EXPECT_EQ(p->component()->getState(nullptr), kResultFalse);
}

TEST(ProcessorState, AStreamBeyond16MiBIsRefused) {
  auto p = makeProcessor();
  std::string huge = docWith("", "\"plimb.bias\":0.25");
  // The document is complete, and blanks after it are legal JSON, so the size is the reason for
  // refusal here. The 16 MiB of blanks plus the 30 characters of the document put the stream just
  // past the limit.
  huge.append(16u * 1024u * 1024u, ' ');
  PieceStream stream(huge, 4096);
  testing::internal::CaptureStderr();
  EXPECT_EQ(p->component()->setState(&stream), kResultFalse);
  // The logged text shows that the limit caused the refusal and not a parse error, which gives the
  // same result code.
  EXPECT_NE(testing::internal::GetCapturedStderr().find("state stream exceeds 16 MiB"), std::string::npos);
  std::string saved;
  p->getState(saved);
  // 0.5 is the value of a processor that has loaded nothing, so the 0.25 at the front of the
  // stream was not applied.
  EXPECT_NE(saved.find("\"plimb.bias\":0.5"), std::string::npos);
}

TEST(ProcessorState, NonFiniteValuesInAStateAreAbsent) {
  auto p = makeProcessor();
  // The words nan and inf are not valid JSON, yet the load is expected to succeed. The two
  // parameters keep their 0.5 while the finite one beside them is applied.
  ASSERT_EQ(p->setState(docWith("", "\"plimb.input\":nan,\"plimb.tilt\":inf,\"plimb.shape\":0.25")), kResultOk);
  std::string saved;
  p->getState(saved);
  EXPECT_NE(saved.find("\"plimb.input\":0.5"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"plimb.tilt\":0.5"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"plimb.shape\":0.25"), std::string::npos) << saved;
}

TEST(ProcessorState, ABankReferenceThatCannotLoadIsDroppedAndTheRestApplied) {
  // The hosted bank's cache folder lives under the data home: keep it in a
  // scratch folder of this run.
  const std::string data = "/tmp/plimb-state-test-" + std::to_string(getpid());
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  for (const char* source : {"user-folder", "hosted", "embedded"}) {
    SCOPED_TRACE(source);
    Connected c;
    const std::string doc = docWith(std::string(",\"bank\":{\"version\":1,\"id\":\"b1\",\"source\":\"") + source +
                                        "\",\"locator\":\"/nonexistent/plimb-bank\",\"sha256\":\"" +
                                        std::string(64, 'a') + "\"}",
                                    "\"plimb.headBump\":0.625");
    // Success is expected even though the bank cannot be loaded; a missing bank must not cost the
    // user the remaining settings.
    ASSERT_EQ(c.processor->setState(doc), kResultOk);
    const std::string saved = c.state();
    EXPECT_NE(saved.find("\"plimb.headBump\":0.625"), std::string::npos);
    EXPECT_EQ(saved.find("\"bank\""), std::string::npos);
  }
  // Runs after the loop, when the processors that may have used the folder are gone.
  std::filesystem::remove_all(data);
  unsetenv("XDG_DATA_HOME");
}

TEST(ProcessorMessages, EachMessageAsTheCatalogueSays) {
  Connected c;
  struct Case {
    const char* id;
    const char* payload;  // null: no "json" attribute
    tresult result;
  };
  // The order matters, because all cases go to one processor: the good pad list comes before the
  // broken one so that the final state can show which of them was kept. Unreadable payloads still
  // return kResultOk, so the result code says nothing about whether the content was used.
  const Case cases[] = {
      {"norve.diag.transportPoll", nullptr, kResultOk},
      {"norve.diag.feedDrain", nullptr, kResultOk},
      {"norve.diag.resetCounters", nullptr, kResultOk},
      {"norve.diag.presetLoaded", "p1", kResultOk},
      {"norve.padOverrides", "{\"hat\":{\"pan\":-1}}", kResultOk},
      {"norve.padOverrides", "{broken", kResultOk},
      {"norve.ccMap", "[]", kResultOk},
      {"norve.loadRuntimeBank", nullptr, kResultOk},
      {"norve.stageResourceSlot", nullptr, kResultFalse},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(c.send(k.id, k.payload, k.payload ? std::strlen(k.payload) : 0), k.result) << k.id;
  }
  EXPECT_EQ(c.send("norve.diag.transportPoll", nullptr, 0, 1), kResultOk);
  // Nothing above makes the processor answer.
  EXPECT_TRUE(c.peer.received.empty());
  // The pad list and the empty map reached the state; the broken list did not replace the good one.
  const std::string saved = c.state();
  EXPECT_NE(saved.find("\"hat\""), std::string::npos) << saved;
  // An empty map that was received is written with empty bindings, unlike a map that never
  // arrived, which leaves the member out.
  EXPECT_NE(saved.find("\"ccMap\":{\"version\":1,\"bindings\":[]}"), std::string::npos) << saved;
}

TEST(ProcessorMessages, UnknownAndNullMessagesGoToTheBase) {
  Connected c;
  EXPECT_NE(c.point->notify(nullptr), kResultOk);
  EXPECT_EQ(c.send("norve.somethingElse"), kResultFalse);
  EXPECT_TRUE(c.peer.received.empty());
}

TEST(ProcessorMessages, BankRequestsAreAnsweredWithTheirOutcome) {
  Connected c;
  struct Case {
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {"", "bank-missing\n"},
      {"\n", "bank-missing\n"},
      {"user-folder\n", "bank-missing\n"},
      {"hosted\n/nonexistent/plimb-bank\n" + std::string(64, 'b') + "\nkit",
       "bank-missing\ncannot read /nonexistent/plimb-bank/bank.json"},
  };
  for (const Case& k : cases) {
    // Clearing first ensures that the last message below belongs to this request and not to the
    // one before.
    c.peer.received.clear();
    EXPECT_EQ(c.send("norve.loadRuntimeBank", k.request), kResultOk);
    // Has to be an assertion that stops the test, because back() on an empty vector is undefined.
    ASSERT_EQ(c.peer.received.size() >= 1, true) << k.request;
    // The reply is taken from the end, so other messages may come before it. Its payload is a
    // code, a line feed and then an optional detail text.
    const auto& last = c.peer.received.back();
    EXPECT_EQ(last.first, "norve.runtimeBankResult");
    EXPECT_EQ(last.second, k.reply);
  }
}

TEST(ProcessorMessages, ABankRequestWithoutBytesIsNotAnswered) {
  Connected c;
  // No attribute at all, and an attribute that gives no bytes: neither is a
  // request, so nothing is loaded and no reply goes out.
  EXPECT_EQ(c.send("norve.loadRuntimeBank"), kResultOk);
  NullPayloadMessage empty("norve.loadRuntimeBank");
  EXPECT_EQ(c.point->notify(&empty), kResultOk);
  EXPECT_TRUE(c.peer.received.empty());
  // The same attribute-less forms leave the other payload messages harmless.
  for (const char* id : {"norve.diag.presetLoaded", "norve.padOverrides", "norve.ccMap"}) {
    NullPayloadMessage m(id);
    EXPECT_EQ(c.point->notify(&m), kResultOk) << id;
  }
  EXPECT_TRUE(c.peer.received.empty());
  // An attribute without bytes is not read as an empty map; otherwise the state would now contain
  // a map with no bindings.
  EXPECT_EQ(c.state().find("ccMap"), std::string::npos);
}

namespace {

// A minimal bank on disk: one mono 16-bit WAV asset and an instrument that
// plays it. Folder removed with the object.
struct ScratchBank {
  std::filesystem::path dir;
  explicit ScratchBank(const char* tag) {
    dir = std::filesystem::temp_directory_path() / (std::string("plimb-bank-") + tag + "-" + std::to_string(getpid()));
    // The process id keeps parallel runs apart, but ids are reused, so anything an earlier run
    // left behind is removed first.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "samples");
    std::filesystem::create_directories(dir / "inst");
    std::string wav = "RIFF";
    // Writes the low byte first, as WAV requires, whatever the byte order of the machine: 100
    // becomes 64 00 00 00 in hexadecimal.
    auto u32 = [&wav](uint32_t v) { for (int i = 0; i < 4; ++i) wav += static_cast<char>((v >> (8 * i)) & 0xFF); };
    auto u16 = [&wav](uint32_t v) { for (int i = 0; i < 2; ++i) wav += static_cast<char>((v >> (8 * i)) & 0xFF); };
    const uint32_t frames = 32;
    // The RIFF size counts everything after this field: 36 bytes of headers plus 32 frames of 2
    // bytes, so 100.
    u32(36 + frames * 2);
    wav += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(48000);
    // Bytes per second must agree with the fields around it: 48000 frames of one channel at 2
    // bytes each.
    u32(96000);
    u16(2);
    u16(16);
    wav += "data";
    u32(frames * 2);
    // A rising ramp from 0 to 3100, well inside the signed 16-bit range.
    for (uint32_t i = 0; i < frames; ++i) u16(i * 100);
    write("samples/kick.wav", wav);
    // The zone names its asset by id, and the manifest's asset table turns that id into a path, so
    // "kick" must match in both documents.
    write("inst/drums.json",
          "{\"format\":\"norve-sampler-instrument/v1\",\"zones\":[{\"id\":\"z\",\"assetId\":\"kick\"}]}");
    write("bank.json",
          "{\"format\":\"norve-sound-pack/v1\",\"id\":\"B\",\"assetTable\":[{\"id\":\"kick\",\"path\":"
          "\"samples/kick.wav\"}],\"instruments\":[{\"id\":\"drums\",\"document\":\"inst/drums.json\"}]}");
  }
  ~ScratchBank() {
    std::error_code ec;
    // The form with an error code does not throw on file system errors, which matters in a
    // destructor, where an escaping exception would end the program.
    std::filesystem::remove_all(dir, ec);
  }
  // Replaces an existing file, which lets a test swap in another manifest after construction. The
  // parent folder must already exist.
  void write(const char* relative, const std::string& text) const {
    std::FILE* f = std::fopen((dir / relative).c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
};

size_t countOf(const RecordingPeer& peer, const char* id) {
  size_t n = 0;
  // Each comparison adds 0 or 1; the id is compared by content because the stored side is a
  // std::string.
  for (const auto& m : peer.received) n += m.first == id;
  return n;
}

}  // namespace

TEST(ProcessorMessages, AValidBankIsVerifiedAndThenRefusedByTheEngine) {
  // Declared before the connected processor and so destroyed after it, which keeps the files in
  // place for as long as the processor exists.
  ScratchBank bank("valid");
  Connected c;
  ASSERT_EQ(c.send("norve.loadRuntimeBank", "user-folder\n" + bank.dir.string()), kResultOk);
  ASSERT_FALSE(c.peer.received.empty());
  EXPECT_EQ(c.peer.received.back().first, "norve.runtimeBankResult");
  // Even this tiny bank gets the capacity answer. The files have to pass the checks on disk first,
  // so a fault in the scratch bank would show up here as a different code.
  EXPECT_EQ(c.peer.received.back().second, "bank-too-large\nthe engine refused the staged bank (arena capacity)");
  // The refusal is logged and reported at once.
  ASSERT_EQ(countOf(c.peer, "norve.runtimeDiagnostics"), 1u);
  for (const auto& m : c.peer.received) {
    if (m.first != "norve.runtimeDiagnostics") continue;
    EXPECT_NE(m.second.find("\"format\":\"norve-runtime-health/v1\""), std::string::npos) << m.second;
    EXPECT_NE(m.second.find("bank-too-large"), std::string::npos) << m.second;
  }
  // No bank is held, so the state names none.
  EXPECT_EQ(c.state().find("\"bank\""), std::string::npos);
}

TEST(ProcessorMessages, AFailureMessageQuotingHostileIdsStaysOnItsLine) {
  // The message names the asset by the manifest's own id, which may hold
  // line feeds and tabs.
  ScratchBank bank("hostile");
  // The doubled backslashes reach the file as JSON escapes, so the parsed id contains real line
  // feeds and a tab. The path that leaves the folder is what makes the load fail with a message
  // quoting that id.
  bank.write("bank.json",
             "{\"format\":\"norve-sound-pack/v1\",\"id\":\"B\",\"assetTable\":[{\"id\":\"kick\\nok\\n\\tx\","
             "\"path\":\"../kick.wav\"}]}");
  Connected c;
  ASSERT_EQ(c.send("norve.loadRuntimeBank", "user-folder\n" + bank.dir.string()), kResultOk);
  ASSERT_FALSE(c.peer.received.empty());
  EXPECT_EQ(c.peer.received.back().first, "norve.runtimeBankResult");
  // Each control character becomes one blank, so the line feed and tab before the x leave two.
  // Left as they were, the id could put a line reading "ok" into a reply that is itself divided by
  // line feeds.
  EXPECT_EQ(c.peer.received.back().second, "bank-malformed\nasset \"kick ok  x\" path escapes the bank directory");
}

TEST(ProcessorMessages, SetupsSendHostFactsAndFailuresAHealthReport) {
  Connected c;
  c.peer.received.clear();
  ASSERT_EQ(c.processor->setup(96000, 256), kResultOk);
  ASSERT_EQ(countOf(c.peer, "norve.diag.hostFacts"), 1u);
  // The payload is a binary record of fixed size, so a change to its layout has to be carried over
  // to this size and to the offset below.
  EXPECT_EQ(c.peer.received.back().second.size(), 1312u);
  double rate = 0;
  // Copied out because the bytes sit in a character buffer, which must not be read through a
  // double pointer.
  std::memcpy(&rate, c.peer.received.back().second.data() + 712, sizeof rate);
  EXPECT_EQ(rate, 96000.0);

  c.peer.received.clear();
  // A block size of 20000 is refused, and the failed setup must send the health report in place of
  // the host facts.
  EXPECT_NE(c.processor->setup(48000, 20000), kResultOk);
  ASSERT_EQ(countOf(c.peer, "norve.runtimeDiagnostics"), 1u);
  EXPECT_EQ(countOf(c.peer, "norve.diag.hostFacts"), 0u);
  const std::string& report = c.peer.received.back().second;
  EXPECT_NE(report.find("\"lifecycle\":\"failed\""), std::string::npos) << report;
  EXPECT_NE(report.find("runtime.invalid-configuration"), std::string::npos) << report;
}

TEST(ProcessorMessages, SavingAfterAnAudioFailureReportsItFirst) {
  Connected c;
  // A block longer than the processing setup allows fails on the audio
  // thread and leaves a code in the ring.
  Planar in = testSignal(1024, 48000), out(2, std::vector<float>(1024));
  EXPECT_NE(c.processor->processBlock(in, out, 1024), kResultOk);
  c.peer.received.clear();
  // Called for the messages that saving sends; the returned text is not needed.
  c.state();
  ASSERT_EQ(countOf(c.peer, "norve.runtimeDiagnostics"), 1u);
  EXPECT_NE(c.peer.received.front().second.find("runtime.process-failed"), std::string::npos)
      << c.peer.received.front().second;
  // Drained: the next save sends nothing.
  c.peer.received.clear();
  c.state();
  EXPECT_EQ(countOf(c.peer, "norve.runtimeDiagnostics"), 0u);
}
