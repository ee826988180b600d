// The messages a host carries between processor and controller, and the host
// application objects that make them. The SDK's sample host classes are not
// used for messages: their attribute list loses the storage of a zero-byte
// binary value, which the controller sends ("norve.diag.presetLoaded").
#pragma once

#include <map>
#include <memory>
#include <string>

#include "pluginterfaces/vst/ivsthostapplication.h"
#include "pluginterfaces/vst/ivstmessage.h"
#include "public.sdk/source/vst/hosting/hostclasses.h"

namespace plimb::testhost {

using namespace Steinberg;

// An attribute list that keeps integer, float, string and binary values.
class AttributeList : public Vst::IAttributeList {
 public:
  AttributeList() = default;
  virtual ~AttributeList() = default;

  tresult PLUGIN_API setInt(AttrID id, int64 value) override;
  tresult PLUGIN_API getInt(AttrID id, int64& value) override;
  tresult PLUGIN_API setFloat(AttrID id, double value) override;
  tresult PLUGIN_API getFloat(AttrID id, double& value) override;
  tresult PLUGIN_API setString(AttrID id, const Vst::TChar* string) override;
  tresult PLUGIN_API getString(AttrID id, Vst::TChar* string, uint32 sizeInBytes) override;
  tresult PLUGIN_API setBinary(AttrID id, const void* data, uint32 sizeInBytes) override;
  tresult PLUGIN_API getBinary(AttrID id, const void*& data, uint32& sizeInBytes) override;

  tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override;
  uint32 PLUGIN_API addRef() override { return ++refs_; }
  uint32 PLUGIN_API release() override;

 private:
  uint32 refs_ = 1;
  std::map<std::string, int64> ints_;
  std::map<std::string, double> floats_;
  std::map<std::string, std::u16string> strings_;
  std::map<std::string, std::string> binaries_;
};

class Message : public Vst::IMessage {
 public:
  Message();
  virtual ~Message();

  const char* PLUGIN_API getMessageID() override { return id_.c_str(); }
  void PLUGIN_API setMessageID(const char* id) override { id_ = id != nullptr ? id : ""; }
  Vst::IAttributeList* PLUGIN_API getAttributes() override { return attributes_; }

  tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override;
  uint32 PLUGIN_API addRef() override { return ++refs_; }
  uint32 PLUGIN_API release() override;

 private:
  uint32 refs_ = 1;
  std::string id_;
  AttributeList* attributes_;
};

// A host application with the given name that makes the messages above.
// Owned by whoever made it; its reference counting is the SDK sample's
// (none), so it must outlive every plug-in object given it.
class HostContext : public Vst::HostApplication {
 public:
  explicit HostContext(std::string name) : name_(std::move(name)) {}

  tresult PLUGIN_API getName(Vst::String128 name) override;
  tresult PLUGIN_API createInstance(TUID cid, TUID iid, void** obj) override;

 private:
  std::string name_;
};

std::unique_ptr<HostContext> makeHostContext(const std::string& name);

}  // namespace plimb::testhost
