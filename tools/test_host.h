// The project's own VST 3 test host: loads a bundle through its exported
// entry points and drives its classes through the VST 3 interfaces only, as a
// host would. Tests of the shell and the sample runner are built on it.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pluginterfaces/base/ibstream.h"
#include "pluginterfaces/base/ipluginbase.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivstevents.h"
#include "pluginterfaces/vst/ivstparameterchanges.h"

namespace plimb::testhost {

using namespace Steinberg;

// Where the build put the bundle (Plimb.vst3); PLIMB_BUNDLE overrides it.
std::string defaultBundlePath();

// A loaded VST 3 module: dlopen, ModuleEntry, GetPluginFactory; undone in
// reverse order on destruction.
class Module {
 public:
  static std::unique_ptr<Module> load(const std::string& bundlePath, std::string* error);
  // The plug-in's code linked into the calling program in place of a loaded
  // bundle: the factory `getFactory` answers, no library (symbol() answers
  // null).
  static std::unique_ptr<Module> linked(IPluginFactory* (*getFactory)(), std::string* error);
  ~Module();

  IPluginFactory* factory() const { return factory_; }
  void* handle() const { return handle_; }
  const std::string& libraryPath() const { return libraryPath_; }
  // An exported symbol of the module, or null.
  void* symbol(const char* name) const;

  // The first class of the given category, or false.
  bool findClass(const char* category, PClassInfo* info) const;
  // The extended class info of class `index` through IPluginFactory2.
  tresult classInfo2(int32 index, PClassInfo2* info) const;
  // The same through IPluginFactory3 (UTF-16 texts).
  tresult classInfoUnicode(int32 index, PClassInfoW* info) const;

 private:
  Module() = default;
  void* handle_ = nullptr;
  bool entered_ = false;
  IPluginFactory* factory_ = nullptr;
  std::string libraryPath_;
};

// A growable byte stream for component state, as a host keeps one per save.
class ByteStream : public IBStream {
 public:
  ByteStream() = default;
  explicit ByteStream(std::string bytes) : bytes_(std::move(bytes)) {}
  virtual ~ByteStream() = default;

  const std::string& bytes() const { return bytes_; }
  void rewind() { pos_ = 0; }

  tresult PLUGIN_API read(void* buffer, int32 numBytes, int32* numBytesRead) override;
  tresult PLUGIN_API write(void* buffer, int32 numBytes, int32* numBytesWritten) override;
  tresult PLUGIN_API seek(int64 pos, int32 mode, int64* result) override;
  tresult PLUGIN_API tell(int64* pos) override;

  tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override;
  uint32 PLUGIN_API addRef() override { return 1; }
  uint32 PLUGIN_API release() override { return 1; }

 private:
  std::string bytes_;
  int64 pos_ = 0;
};

// One parameter's points for a block.
class ParamValueQueue : public Vst::IParamValueQueue {
 public:
  explicit ParamValueQueue(Vst::ParamID id) : id_(id) {}
  virtual ~ParamValueQueue() = default;

  Vst::ParamID PLUGIN_API getParameterId() override { return id_; }
  int32 PLUGIN_API getPointCount() override { return static_cast<int32>(points_.size()); }
  tresult PLUGIN_API getPoint(int32 index, int32& sampleOffset,
                              Vst::ParamValue& value) override;
  tresult PLUGIN_API addPoint(int32 sampleOffset, Vst::ParamValue value, int32& index) override;

  tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override;
  uint32 PLUGIN_API addRef() override { return 1; }
  uint32 PLUGIN_API release() override { return 1; }

 private:
  Vst::ParamID id_;
  std::vector<std::pair<int32, Vst::ParamValue>> points_;
};

// The block's input parameter changes. Owned by the host; not reference
// counted (the plug-in only borrows it for the call).
class ParameterChanges : public Vst::IParameterChanges {
 public:
  virtual ~ParameterChanges() = default;
  // Adds a point to the queue of `id` (made on first use).
  void add(Vst::ParamID id, int32 sampleOffset, Vst::ParamValue value);
  void clear() { queues_.clear(); }

  int32 PLUGIN_API getParameterCount() override { return static_cast<int32>(queues_.size()); }
  Vst::IParamValueQueue* PLUGIN_API getParameterData(int32 index) override;
  Vst::IParamValueQueue* PLUGIN_API addParameterData(const Vst::ParamID& id,
                                                      int32& index) override;

  tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override;
  uint32 PLUGIN_API addRef() override { return 1; }
  uint32 PLUGIN_API release() override { return 1; }

 private:
  std::vector<std::unique_ptr<ParamValueQueue>> queues_;
};

class EventList : public Vst::IEventList {
 public:
  virtual ~EventList() = default;
  void clear() { events_.clear(); }

  int32 PLUGIN_API getEventCount() override { return static_cast<int32>(events_.size()); }
  tresult PLUGIN_API getEvent(int32 index, Vst::Event& e) override;
  tresult PLUGIN_API addEvent(Vst::Event& e) override;

  tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override;
  uint32 PLUGIN_API addRef() override { return 1; }
  uint32 PLUGIN_API release() override { return 1; }

 private:
  std::vector<Vst::Event> events_;
};

// A processor instance made through the factory, with planar stereo buffers
// and the block plumbing a host keeps.
class Processor {
 public:
  static std::unique_ptr<Processor> create(Module& module, std::string* error);
  ~Processor();

  Vst::IComponent* component() const { return component_; }
  Vst::IAudioProcessor* audio() const { return audio_; }

  // initialize with the host context.
  tresult initialize();
  // setupProcessing; 32-bit realtime samples unless told otherwise.
  tresult setup(double sampleRate, int32 maxBlock, int32 sampleSize = Vst::kSample32,
                int32 processMode = Vst::kRealtime);
  tresult setActive(bool on);
  tresult setProcessing(bool on);

  // Queries a host makes.
  tresult controllerClassId(TUID cid) const;
  int32 busCount(Vst::MediaType type, Vst::BusDirection dir) const;
  tresult busInfo(Vst::MediaType type, Vst::BusDirection dir, int32 index, Vst::BusInfo& info) const;
  tresult setBusArrangements(std::vector<Vst::SpeakerArrangement> ins,
                             std::vector<Vst::SpeakerArrangement> outs);
  tresult busArrangement(Vst::BusDirection dir, int32 index, Vst::SpeakerArrangement& arr) const;
  tresult canProcessSampleSize(int32 sampleSize) const;
  uint32 latency() const { return audio_->getLatencySamples(); }
  uint32 tail() const { return audio_->getTailSamples(); }

  // Component state through a stream: getState appends to `out`.
  tresult getState(std::string& out);
  tresult setState(const std::string& bytes);

  // The host's block as given, for blocks the helper below cannot express.
  tresult process(Vst::ProcessData& data) { return audio_->process(data); }

  // Runs one block of `frames` frames through process() with the given planar
  // input (channels x frames) and collects the output. Parameter changes and
  // events given are passed as the block's inputs.
  tresult processBlock(const std::vector<std::vector<float>>& in,
                       std::vector<std::vector<float>>& out, int32 frames,
                       ParameterChanges* changes = nullptr, EventList* events = nullptr,
                       uint64* silenceFlags = nullptr);

  void terminate();

 private:
  Processor() = default;
  Vst::IComponent* component_ = nullptr;
  Vst::IAudioProcessor* audio_ = nullptr;
  bool initialized_ = false;
  bool active_ = false;
  bool processing_ = false;
};

// The host application object handed to initialize().
FUnknown* hostContext();

}  // namespace plimb::testhost
