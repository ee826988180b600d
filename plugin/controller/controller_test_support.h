// The host side the controller's tests stand on: a host application with a
// name of the test's choosing, a component handler and a processor-side
// connection point that record what the controller tells them, and streams.
#pragma once

#include <charconv>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "host_text.h"
#include "pluginterfaces/base/ibstream.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivstmessage.h"
#include "public.sdk/source/common/memorystream.h"
#include "public.sdk/source/vst/hosting/hostclasses.h"

namespace norve::testing {

using namespace Steinberg;
using namespace Steinberg::Vst;

// Reference counting and the one interface of a host-side object.
template <class Interface>
class RefCounted : public Interface {
 public:
  virtual ~RefCounted() = default;
  uint32 PLUGIN_API addRef() override { return ++refs_; }
  uint32 PLUGIN_API release() override {
    if (--refs_ == 0) {
      delete this;
      return 0;
    }
    return refs_;
  }
  tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override {
    if (FUnknownPrivate::iidEqual(iid, Interface::iid) || FUnknownPrivate::iidEqual(iid, FUnknown::iid)) {
      addRef();
      *obj = static_cast<Interface*>(this);
      return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
  }

 private:
  uint32 refs_ = 1;
};

// An attribute list that keeps binary, integer, float and string values.
// (The SDK's sample host list loses a zero-byte binary value's storage.)
class AttributeList : public RefCounted<IAttributeList> {
 public:
  tresult PLUGIN_API setInt(AttrID id, int64 value) override {
    ints_[id] = value;
    return kResultOk;
  }
  tresult PLUGIN_API getInt(AttrID id, int64& value) override {
    auto it = ints_.find(id);
    if (it == ints_.end()) return kResultFalse;
    value = it->second;
    return kResultOk;
  }
  tresult PLUGIN_API setFloat(AttrID id, double value) override {
    floats_[id] = value;
    return kResultOk;
  }
  tresult PLUGIN_API getFloat(AttrID id, double& value) override {
    auto it = floats_.find(id);
    if (it == floats_.end()) return kResultFalse;
    value = it->second;
    return kResultOk;
  }
  tresult PLUGIN_API setString(AttrID id, const TChar* string) override {
    std::u16string& v = strings_[id];
    v.clear();
    for (const TChar* p = string; p != nullptr && *p != 0; ++p) v.push_back(static_cast<char16_t>(*p));
    return kResultOk;
  }
  tresult PLUGIN_API getString(AttrID id, TChar* string, uint32 sizeInBytes) override {
    auto it = strings_.find(id);
    if (it == strings_.end() || string == nullptr || sizeInBytes < sizeof(TChar)) return kResultFalse;
    const size_t units = sizeInBytes / sizeof(TChar);
    size_t n = it->second.size() < units - 1 ? it->second.size() : units - 1;
    for (size_t i = 0; i < n; ++i) string[i] = static_cast<TChar>(it->second[i]);
    string[n] = 0;
    return kResultOk;
  }
  tresult PLUGIN_API setBinary(AttrID id, const void* data, uint32 sizeInBytes) override {
    const char* p = static_cast<const char*>(data);
    binaries_[id] = sizeInBytes > 0 && p != nullptr ? std::string(p, sizeInBytes) : std::string();
    return kResultOk;
  }
  tresult PLUGIN_API getBinary(AttrID id, const void*& data, uint32& sizeInBytes) override {
    auto it = binaries_.find(id);
    if (it == binaries_.end()) {
      sizeInBytes = 0;
      return kResultFalse;
    }
    data = it->second.data();
    sizeInBytes = static_cast<uint32>(it->second.size());
    return kResultOk;
  }

 private:
  std::map<std::string, int64> ints_;
  std::map<std::string, double> floats_;
  std::map<std::string, std::u16string> strings_;
  std::map<std::string, std::string> binaries_;
};

class Message : public RefCounted<IMessage> {
 public:
  Message() : attributes_(new AttributeList) {}
  ~Message() override { attributes_->release(); }
  const char* PLUGIN_API getMessageID() override { return id_.c_str(); }
  void PLUGIN_API setMessageID(const char* id) override { id_ = id != nullptr ? id : ""; }
  IAttributeList* PLUGIN_API getAttributes() override { return attributes_; }

 private:
  std::string id_;
  AttributeList* attributes_;
};

// The SDK's host application, answering with the given name and making
// messages of the kind above. Not reference counted: the test owns it.
class NamedHost : public HostApplication {
 public:
  explicit NamedHost(std::string name, bool hasName = true) : name_(std::move(name)), hasName_(hasName) {}
  tresult PLUGIN_API getName(String128 name) override {
    if (!hasName_) return kResultFalse;
    utf8ToUtf16(name_.c_str(), name, 128);
    return kResultOk;
  }
  tresult PLUGIN_API createInstance(TUID cid, TUID iid, void** obj) override {
    if (FUnknownPrivate::iidEqual(cid, IMessage::iid) && FUnknownPrivate::iidEqual(iid, IMessage::iid)) {
      *obj = static_cast<IMessage*>(new Message);
      return kResultTrue;
    }
    if (FUnknownPrivate::iidEqual(cid, IAttributeList::iid) && FUnknownPrivate::iidEqual(iid, IAttributeList::iid)) {
      *obj = static_cast<IAttributeList*>(new AttributeList);
      return kResultTrue;
    }
    return HostApplication::createInstance(cid, iid, obj);
  }

 private:
  std::string name_;
  bool hasName_;
};

// Records every edit and restart request, in order, as text:
// "begin 3", "perform 3 0.5", "end 3", "restart 1".
class RecordingHandler : public IComponentHandler {
 public:
  std::vector<std::string> calls;

  tresult PLUGIN_API beginEdit(ParamID id) override {
    calls.push_back("begin " + std::to_string(id));
    return kResultOk;
  }
  tresult PLUGIN_API performEdit(ParamID id, ParamValue v) override {
    calls.push_back("perform " + std::to_string(id) + " " + number(v));
    return kResultOk;
  }
  tresult PLUGIN_API endEdit(ParamID id) override {
    calls.push_back("end " + std::to_string(id));
    return kResultOk;
  }
  tresult PLUGIN_API restartComponent(int32 flags) override {
    calls.push_back("restart " + std::to_string(flags));
    return kResultOk;
  }
  tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override {
    if (FUnknownPrivate::iidEqual(iid, IComponentHandler::iid) || FUnknownPrivate::iidEqual(iid, FUnknown::iid)) {
      *obj = static_cast<IComponentHandler*>(this);
      return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
  }
  // Owned by the test, which outlives the controller's use of it.
  uint32 PLUGIN_API addRef() override { return 1; }
  uint32 PLUGIN_API release() override { return 1; }

  static std::string number(double v) {
    char b[32];
    const std::to_chars_result r = std::to_chars(b, b + sizeof b, v);
    return std::string(b, r.ptr);
  }
};

// Stands in for the processor's connection point: keeps each message's id,
// its binary "json" attribute and its integer "reset" attribute. With
// `refuse` set it still records but answers kResultFalse, as a processor
// that did not take the message.
class RecordingPeer : public IConnectionPoint {
 public:
  struct Received {
    std::string id;
    std::string json;
    bool hasJson = false;
    int64 reset = -1;  // -1: no "reset" attribute
  };
  std::vector<Received> messages;
  bool refuse = false;

  tresult PLUGIN_API connect(IConnectionPoint*) override { return kResultOk; }
  tresult PLUGIN_API disconnect(IConnectionPoint*) override { return kResultOk; }
  tresult PLUGIN_API notify(IMessage* message) override {
    Received r;
    r.id = message->getMessageID() != nullptr ? message->getMessageID() : "";
    const void* data = nullptr;
    uint32 size = 0;
    if (IAttributeList* a = message->getAttributes(); a != nullptr && a->getBinary("json", data, size) == kResultOk) {
      r.hasJson = true;
      if (size > 0) r.json.assign(static_cast<const char*>(data), size);
    }
    if (IAttributeList* a = message->getAttributes(); a != nullptr) {
      int64 reset = 0;
      if (a->getInt("reset", reset) == kResultOk) r.reset = reset;
    }
    messages.push_back(r);
    return refuse ? kResultFalse : kResultOk;
  }
  tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override {
    if (FUnknownPrivate::iidEqual(iid, IConnectionPoint::iid) || FUnknownPrivate::iidEqual(iid, FUnknown::iid)) {
      *obj = static_cast<IConnectionPoint*>(this);
      return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
  }
  uint32 PLUGIN_API addRef() override { return 1; }
  uint32 PLUGIN_API release() override { return 1; }

  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const Received& r : messages) out.push_back(r.id);
    return out;
  }
};

// A read-only stream over a text that hands out at most `maxRead` bytes per
// read, as some hosts' streams do.
class ChunkedStream : public IBStream {
 public:
  ChunkedStream(std::string text, int32 maxRead) : text_(std::move(text)), maxRead_(maxRead) {}
  tresult PLUGIN_API read(void* buffer, int32 numBytes, int32* numBytesRead) override {
    int32 n = numBytes < maxRead_ ? numBytes : maxRead_;
    const size_t left = text_.size() - pos_;
    if (static_cast<size_t>(n) > left) n = static_cast<int32>(left);
    std::memcpy(buffer, text_.data() + pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    if (numBytesRead != nullptr) *numBytesRead = n;
    ++reads;
    return kResultOk;
  }
  tresult PLUGIN_API write(void*, int32, int32*) override { return kResultFalse; }
  tresult PLUGIN_API seek(int64, int32, int64*) override { return kResultFalse; }
  tresult PLUGIN_API tell(int64* pos) override {
    if (pos != nullptr) *pos = static_cast<int64>(pos_);
    return kResultOk;
  }
  tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override {
    if (FUnknownPrivate::iidEqual(iid, IBStream::iid) || FUnknownPrivate::iidEqual(iid, FUnknown::iid)) {
      *obj = static_cast<IBStream*>(this);
      return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
  }
  uint32 PLUGIN_API addRef() override { return 1; }
  uint32 PLUGIN_API release() override { return 1; }

  int reads = 0;

 private:
  std::string text_;
  int32 maxRead_;
  size_t pos_ = 0;
};

// A stream whose every read and write fails by throwing, as an allocation
// deep inside a host's stream would.
class ThrowingStream : public IBStream {
 public:
  tresult PLUGIN_API read(void*, int32, int32*) override { throw std::bad_alloc(); }
  tresult PLUGIN_API write(void*, int32, int32*) override { throw std::bad_alloc(); }
  tresult PLUGIN_API seek(int64, int32, int64*) override { return kResultFalse; }
  tresult PLUGIN_API tell(int64*) override { return kResultFalse; }
  tresult PLUGIN_API queryInterface(const TUID, void** obj) override {
    *obj = nullptr;
    return kNoInterface;
  }
  uint32 PLUGIN_API addRef() override { return 1; }
  uint32 PLUGIN_API release() override { return 1; }
};

// The whole content of a memory stream as text.
inline std::string streamText(MemoryStream& s) {
  return std::string(s.getData(), static_cast<size_t>(s.getSize()));
}

inline std::string toUtf8(const char16* s) {
  char b[512];
  utf16ToUtf8(s, b, sizeof b);
  return b;
}

}  // namespace norve::testing
