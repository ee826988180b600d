/*
 * Loads a plug-in module, or takes a linked-in factory, and drives its audio processor through the
 * VST 3 interfaces. A Module yields the factory, Processor::create makes an instance from it, and
 * the caller then goes through initialize, setup, setActive and setProcessing before sending
 * blocks. Streams, parameter queues and event lists are host-owned objects lent to the plug-in for
 * a call; their reference counts are constant, so they live as long as their C++ owner. Flags
 * record which steps were taken so that teardown undoes just those, and a Processor must be gone
 * before its Module.
 */
#include "test_host.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "host_messages.h"

namespace plimb::testhost {

namespace {

using GetFactoryProc = IPluginFactory* (*)();
using ModuleEntryProc = bool (*)(void*);
using ModuleExitProc = bool (*)();

// Answers for the one interface wanted and for FUnknown. No reference is added, as the classes
// using this do not count them. self is stored without a cast to the interface, which suits
// classes with a single interface base; a second base would need its own cast. On a mismatch *obj
// is left for the caller to null.
template <class T>
bool queryAs(const TUID iid, T* self, const TUID want, void** obj) {
  if (FUnknownPrivate::iidEqual(iid, want) || FUnknownPrivate::iidEqual(iid, FUnknown::iid)) {
    *obj = self;
    return true;
  }
  return false;
}

}  // namespace

std::string defaultBundlePath() {
  // A variable that is set but empty counts as unset.
  if (const char* env = std::getenv("PLIMB_BUNDLE"); env != nullptr && *env != 0) return env;
#ifdef PLIMB_BUNDLE_DIR
  return PLIMB_BUNDLE_DIR;
#else
  return "Plimb.vst3";
#endif
}

FUnknown* hostContext() {
  // Lives as long as the process: plug-in objects may hold it until the end.
  static HostContext* app = new HostContext("Plimb Test Host");
  // Going through IHostApplication settles which base's FUnknown is returned, should HostContext
  // have several.
  return static_cast<Vst::IHostApplication*>(app);
}

// bundlePath must not end in a slash, since the library name is what follows the last one:
// "/tmp/Plimb.vst3" gives "/tmp/Plimb.vst3/Contents/x86_64-linux/Plimb.so". On an early return the
// destructor undoes whatever had been done by then.
std::unique_ptr<Module> Module::load(const std::string& bundlePath, std::string* error) {
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<Module> m(new Module());
  std::string name = bundlePath;
  size_t slash = name.find_last_of('/');
  std::string stem = name.substr(slash == std::string::npos ? 0 : slash + 1);
  if (stem.size() > 5 && stem.compare(stem.size() - 5, 5, ".vst3") == 0) stem.resize(stem.size() - 5);
  m->libraryPath_ = bundlePath + "/Contents/x86_64-linux/" + stem + ".so";
  // RTLD_NOW makes unresolved symbols fail here and not at some later call; RTLD_LOCAL keeps the
  // plug-in's symbols from resolving those of libraries loaded later.
  m->handle_ = dlopen(m->libraryPath_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (m->handle_ == nullptr) {
    if (error) *error = std::string("dlopen failed: ") + dlerror();
    return nullptr;
  }
  auto entry = reinterpret_cast<ModuleEntryProc>(dlsym(m->handle_, "ModuleEntry"));
  if (entry == nullptr || !entry(m->handle_)) {
    if (error) *error = "ModuleEntry missing or failed";
    return nullptr;
  }
  // Set only after ModuleEntry succeeded, so that ModuleExit is called only as its counterpart.
  m->entered_ = true;
  auto getFactory = reinterpret_cast<GetFactoryProc>(dlsym(m->handle_, "GetPluginFactory"));
  if (getFactory == nullptr) {
    if (error) *error = "GetPluginFactory missing";
    return nullptr;
  }
  m->factory_ = getFactory();
  if (m->factory_ == nullptr) {
    if (error) *error = "GetPluginFactory returned null";
    return nullptr;
  }
  return m;
}

// handle_ and entered_ keep their defaults, so destruction only releases the factory and calls no
// ModuleExit.
std::unique_ptr<Module> Module::linked(IPluginFactory* (*getFactory)(), std::string* error) {
  std::unique_ptr<Module> m(new Module());
  m->factory_ = getFactory != nullptr ? getFactory() : nullptr;
  if (m->factory_ == nullptr) {
    if (error) *error = "GetPluginFactory returned null";
    return nullptr;
  }
  return m;
}

Module::~Module() {
  // The factory goes first because its code is in the library; after dlclose the release call
  // would jump into unmapped memory.
  if (factory_ != nullptr) factory_->release();
  if (handle_ != nullptr) {
    if (entered_) {
      if (auto exitProc = reinterpret_cast<ModuleExitProc>(dlsym(handle_, "ModuleExit"))) exitProc();
    }
    dlclose(handle_);
  }
}

// The null test matters: on Linux dlsym with a null handle searches the whole program and could
// find an unrelated symbol.
void* Module::symbol(const char* name) const { return handle_ != nullptr ? dlsym(handle_, name) : nullptr; }

tresult Module::classInfo2(int32 index, PClassInfo2* info) const {
  void* obj = nullptr;
  // A successful query hands over a reference, which is released below once the info is filled in.
  // Older factories without this interface give kNoInterface.
  if (factory_->queryInterface(IPluginFactory2::iid, &obj) != kResultOk || obj == nullptr)
    return kNoInterface;
  auto* f2 = static_cast<IPluginFactory2*>(obj);
  tresult r = f2->getClassInfo2(index, info);
  f2->release();
  return r;
}

tresult Module::classInfoUnicode(int32 index, PClassInfoW* info) const {
  void* obj = nullptr;
  if (factory_->queryInterface(IPluginFactory3::iid, &obj) != kResultOk || obj == nullptr)
    return kNoInterface;
  auto* f3 = static_cast<IPluginFactory3*>(obj);
  tresult r = f3->getClassInfoUnicode(index, info);
  f3->release();
  return r;
}

// A short read is still kResultOk, so callers must look at numBytesRead. With 10 bytes and the
// position at 8, asking for 4 gives 2, and asking again gives 0.
tresult PLUGIN_API ByteStream::read(void* buffer, int32 numBytes, int32* numBytesRead) {
  if (numBytesRead != nullptr) *numBytesRead = 0;
  if (numBytes < 0 || (numBytes > 0 && buffer == nullptr)) return kInvalidArgument;
  int64 avail = static_cast<int64>(bytes_.size()) - pos_;
  // avail is negative after a seek past the end; the clamp to 0 turns that into an empty read.
  int32 n = static_cast<int32>(std::max<int64>(0, std::min<int64>(avail, numBytes)));
  if (n > 0) std::memcpy(buffer, bytes_.data() + pos_, static_cast<size_t>(n));
  pos_ += n;
  if (numBytesRead != nullptr) *numBytesRead = n;
  return kResultOk;
}

tresult PLUGIN_API ByteStream::write(void* buffer, int32 numBytes, int32* numBytesWritten) {
  if (numBytesWritten != nullptr) *numBytesWritten = 0;
  if (numBytes < 0 || (numBytes > 0 && buffer == nullptr)) return kInvalidArgument;
  // Writing overwrites in place and grows the data only where needed. After a seek past the end
  // the gap is filled with zeros: 4 bytes, position 6 and a write of 2 give 8 bytes.
  size_t end = static_cast<size_t>(pos_) + static_cast<size_t>(numBytes);
  if (bytes_.size() < end) bytes_.resize(end);
  if (numBytes > 0) std::memcpy(bytes_.data() + pos_, buffer, static_cast<size_t>(numBytes));
  pos_ = static_cast<int64>(end);
  if (numBytesWritten != nullptr) *numBytesWritten = numBytes;
  return kResultOk;
}

tresult PLUGIN_API ByteStream::seek(int64 pos, int32 mode, int64* result) {
  int64 base = mode == kIBSeekSet ? 0
               : mode == kIBSeekCur ? pos_
               : mode == kIBSeekEnd ? static_cast<int64>(bytes_.size())
                                    : -1;
  // An unknown mode arrives here as -1 and is refused like a target before the start; the position
  // then stays put. Positions past the end are allowed. With 10 bytes, -4 from the end gives 6.
  if (base < 0 || base + pos < 0) return kInvalidArgument;
  pos_ = base + pos;
  if (result != nullptr) *result = pos_;
  return kResultOk;
}

tresult PLUGIN_API ByteStream::tell(int64* pos) {
  if (pos == nullptr) return kInvalidArgument;
  *pos = pos_;
  return kResultOk;
}

tresult PLUGIN_API ByteStream::queryInterface(const TUID iid, void** obj) {
  if (queryAs(iid, this, IBStream::iid, obj)) return kResultOk;
  *obj = nullptr;
  return kNoInterface;
}

// Entries whose info cannot be read are skipped, and *info is written only on a match.
bool Module::findClass(const char* category, PClassInfo* info) const {
  int32 n = factory_->countClasses();
  for (int32 i = 0; i < n; ++i) {
    PClassInfo ci;
    if (factory_->getClassInfo(i, &ci) != kResultOk) continue;
    if (std::strcmp(ci.category, category) == 0) {
      *info = ci;
      return true;
    }
  }
  return false;
}

tresult PLUGIN_API ParamValueQueue::getPoint(int32 index, int32& sampleOffset,
                                             Vst::ParamValue& value) {
  if (index < 0 || index >= getPointCount()) return kResultFalse;
  sampleOffset = points_[index].first;
  value = points_[index].second;
  return kResultOk;
}

// Points are kept in the order of the calls, not sorted by offset, so callers should add them in
// time order. A second point at the same offset is kept as well.
tresult PLUGIN_API ParamValueQueue::addPoint(int32 sampleOffset, Vst::ParamValue value,
                                             int32& index) {
  index = getPointCount();
  points_.emplace_back(sampleOffset, value);
  return kResultOk;
}

tresult PLUGIN_API ParamValueQueue::queryInterface(const TUID iid, void** obj) {
  if (queryAs(iid, this, Vst::IParamValueQueue::iid, obj)) return kResultOk;
  *obj = nullptr;
  return kNoInterface;
}

// Both index results are required by the interface but not needed here. The queue pointer is never
// null, as a missing queue is made.
void ParameterChanges::add(Vst::ParamID id, int32 sampleOffset, Vst::ParamValue value) {
  int32 qi = 0;
  Vst::IParamValueQueue* q = addParameterData(id, qi);
  int32 pi = 0;
  q->addPoint(sampleOffset, value, pi);
}

Vst::IParamValueQueue* PLUGIN_API ParameterChanges::getParameterData(int32 index) {
  if (index < 0 || index >= getParameterCount()) return nullptr;
  return queues_[index].get();
}

// Keeps one queue per id by searching before adding. The queues are held by pointer, so those
// already handed out stay valid while the list grows, until clear().
Vst::IParamValueQueue* PLUGIN_API ParameterChanges::addParameterData(const Vst::ParamID& id,
                                                                     int32& index) {
  for (size_t i = 0; i < queues_.size(); ++i) {
    if (queues_[i]->getParameterId() == id) {
      index = static_cast<int32>(i);
      return queues_[i].get();
    }
  }
  index = static_cast<int32>(queues_.size());
  queues_.push_back(std::make_unique<ParamValueQueue>(id));
  return queues_.back().get();
}

tresult PLUGIN_API ParameterChanges::queryInterface(const TUID iid, void** obj) {
  if (queryAs(iid, this, Vst::IParameterChanges::iid, obj)) return kResultOk;
  *obj = nullptr;
  return kNoInterface;
}

tresult PLUGIN_API EventList::getEvent(int32 index, Vst::Event& e) {
  if (index < 0 || index >= getEventCount()) return kResultFalse;
  e = events_[index];
  return kResultOk;
}

// Copies the event structure only; memory that an event points to, such as a data event's bytes,
// stays the caller's and must outlive the list's use.
tresult PLUGIN_API EventList::addEvent(Vst::Event& e) {
  events_.push_back(e);
  return kResultOk;
}

tresult PLUGIN_API EventList::queryInterface(const TUID iid, void** obj) {
  if (queryAs(iid, this, Vst::IEventList::iid, obj)) return kResultOk;
  *obj = nullptr;
  return kNoInterface;
}

// Makes the instance but does not initialize it. If a later step fails, the destructor of p
// releases what was already obtained.
std::unique_ptr<Processor> Processor::create(Module& module, std::string* error) {
  PClassInfo info;
  if (!module.findClass(kVstAudioEffectClass, &info)) {
    if (error) *error = "no audio effect class";
    return nullptr;
  }
  std::unique_ptr<Processor> p(new Processor());
  void* obj = nullptr;
  if (module.factory()->createInstance(info.cid, Vst::IComponent::iid, &obj) != kResultOk ||
      obj == nullptr) {
    if (error) *error = "createInstance(IComponent) failed";
    return nullptr;
  }
  p->component_ = static_cast<Vst::IComponent*>(obj);
  obj = nullptr;
  // A second reference to the plug-in through its other interface; the destructor releases each
  // one separately.
  if (p->component_->queryInterface(Vst::IAudioProcessor::iid, &obj) != kResultOk) {
    if (error) *error = "no IAudioProcessor";
    return nullptr;
  }
  p->audio_ = static_cast<Vst::IAudioProcessor*>(obj);
  return p;
}

Processor::~Processor() {
  // Has to come before the releases, as it still calls through both interfaces. It does nothing
  // for a half-made object, whose flags are all false.
  terminate();
  if (audio_ != nullptr) audio_->release();
  if (component_ != nullptr) component_->release();
}

tresult Processor::initialize() {
  tresult r = component_->initialize(hostContext());
  // Remembered so that terminate() calls the component's terminate only after a successful
  // initialize.
  initialized_ = r == kResultOk;
  return r;
}

// Belongs before setActive(true), as VST 3 does not allow it on an active processor. maxBlock is
// the upper limit for the frames of each later block.
tresult Processor::setup(double sampleRate, int32 maxBlock, int32 sampleSize, int32 processMode) {
  Vst::ProcessSetup s{};
  s.processMode = processMode;
  s.symbolicSampleSize = sampleSize;
  s.maxSamplesPerBlock = maxBlock;
  s.sampleRate = sampleRate;
  return audio_->setupProcessing(s);
}

tresult Processor::controllerClassId(TUID cid) const { return component_->getControllerClassId(cid); }

int32 Processor::busCount(Vst::MediaType type, Vst::BusDirection dir) const {
  return component_->getBusCount(type, dir);
}

tresult Processor::busInfo(Vst::MediaType type, Vst::BusDirection dir, int32 index,
                           Vst::BusInfo& info) const {
  return component_->getBusInfo(type, dir, index, info);
}

tresult Processor::setBusArrangements(std::vector<Vst::SpeakerArrangement> ins,
                                      std::vector<Vst::SpeakerArrangement> outs) {
  // The interface takes non-const arrays, hence vectors passed by value; an empty list becomes
  // null with a count of 0.
  return audio_->setBusArrangements(ins.empty() ? nullptr : ins.data(), static_cast<int32>(ins.size()),
                                    outs.empty() ? nullptr : outs.data(),
                                    static_cast<int32>(outs.size()));
}

tresult Processor::busArrangement(Vst::BusDirection dir, int32 index,
                                  Vst::SpeakerArrangement& arr) const {
  return audio_->getBusArrangement(dir, index, arr);
}

tresult Processor::canProcessSampleSize(int32 sampleSize) const {
  return audio_->canProcessSampleSize(sampleSize);
}

tresult Processor::getState(std::string& out) {
  ByteStream stream;
  tresult r = component_->getState(&stream);
  // Appended even when the call failed, so callers should check the result and start with an empty
  // string.
  out += stream.bytes();
  return r;
}

tresult Processor::setState(const std::string& bytes) {
  // The stream starts at position 0 on a copy of the bytes and dies on return, so the component
  // must not hold on to it.
  ByteStream stream(bytes);
  return component_->setState(&stream);
}

tresult Processor::setActive(bool on) {
  tresult r = component_->setActive(on);
  // A refused change leaves the flag as it was, so a failed activation is not followed by a
  // deactivation.
  if (r == kResultOk) active_ = on;
  return r;
}

tresult Processor::setProcessing(bool on) {
  tresult r = audio_->setProcessing(on);
  // Follows the request and not the result: processors commonly answer kNotImplemented here, and
  // terminate() should still send the matching call to stop.
  processing_ = on;
  return r;
}

tresult Processor::processBlock(const std::vector<std::vector<float>>& in,
                                std::vector<std::vector<float>>& out, int32 frames,
                                ParameterChanges* changes, EventList* events,
                                uint64* silenceFlags) {
  std::vector<float*> inPtrs;
  // The VST 3 bus structure has no const variant for inputs. Input channels are not grown, so each
  // must already hold at least `frames` samples.
  for (const auto& ch : in) inPtrs.push_back(const_cast<float*>(ch.data()));
  std::vector<float*> outPtrs;
  for (auto& ch : out) {
    // Resizing may move the samples, so it comes before the pointer is taken. Longer channels keep
    // their size, and only their first `frames` samples belong to the block.
    if (static_cast<int32>(ch.size()) < frames) ch.resize(frames > 0 ? frames : 0);
    outPtrs.push_back(ch.data());
  }
  Vst::AudioBusBuffers inBus{};
  inBus.numChannels = static_cast<int32>(inPtrs.size());
  // Taken only after the loop is done, since push_back can move the pointer table.
  inBus.channelBuffers32 = inPtrs.empty() ? nullptr : inPtrs.data();
  Vst::AudioBusBuffers outBus{};
  outBus.numChannels = static_cast<int32>(outPtrs.size());
  outBus.channelBuffers32 = outPtrs.empty() ? nullptr : outPtrs.data();

  // What is not set below, such as output parameter changes, output events and the process
  // context, stays null.
  Vst::ProcessData data{};
  // Mode and sample size are fixed here, so a processor set up for offline or 64-bit work has to
  // be driven through process().
  data.processMode = Vst::kRealtime;
  data.symbolicSampleSize = Vst::kSample32;
  data.numSamples = frames;
  data.numInputs = in.empty() ? 0 : 1;
  data.numOutputs = 1;
  data.inputs = in.empty() ? nullptr : &inBus;
  data.outputs = &outBus;
  data.inputParameterChanges = changes;
  data.inputEvents = events;
  tresult r = audio_->process(data);
  // One bit per output channel, as the processor set it; it starts at 0 and is handed on even if
  // the call failed.
  if (silenceFlags != nullptr) *silenceFlags = outBus.silenceFlags;
  return r;
}

// Undoes the start-up steps in reverse order, each only if its flag says it was done. That makes
// an explicit call followed by the destructor's call harmless.
void Processor::terminate() {
  if (processing_) setProcessing(false);
  if (active_) setActive(false);
  if (initialized_) {
    component_->terminate();
    initialized_ = false;
  }
}

}  // namespace plimb::testhost
