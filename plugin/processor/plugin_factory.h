// The module's plug-in factory: a list of registered classes, each a class
// info and a create function, answered through IPluginFactory3. The installed
// VST 3 SDK copy lacks this class, so the shell keeps its own.
#pragma once

#include <atomic>
#include <vector>

#include "pluginterfaces/base/ipluginbase.h"

namespace Steinberg {

class CPluginFactory : public IPluginFactory3 {
 public:
  using CreateFunc = FUnknown* (*)(void* context);

  explicit CPluginFactory(const PFactoryInfo& info);
  virtual ~CPluginFactory();

  bool registerClass(const PClassInfo2* info, CreateFunc createFunc, void* context = nullptr);
  bool isClassRegistered(const FUID& cid) const;

  // FUnknown
  tresult PLUGIN_API queryInterface(const TUID iid, void** obj) SMTG_OVERRIDE;
  uint32 PLUGIN_API addRef() SMTG_OVERRIDE;
  uint32 PLUGIN_API release() SMTG_OVERRIDE;

  // IPluginFactory
  tresult PLUGIN_API getFactoryInfo(PFactoryInfo* info) SMTG_OVERRIDE;
  int32 PLUGIN_API countClasses() SMTG_OVERRIDE;
  tresult PLUGIN_API getClassInfo(int32 index, PClassInfo* info) SMTG_OVERRIDE;
  tresult PLUGIN_API createInstance(FIDString cid, FIDString iid, void** obj) SMTG_OVERRIDE;
  // IPluginFactory2
  tresult PLUGIN_API getClassInfo2(int32 index, PClassInfo2* info) SMTG_OVERRIDE;
  // IPluginFactory3
  tresult PLUGIN_API getClassInfoUnicode(int32 index, PClassInfoW* info) SMTG_OVERRIDE;
  tresult PLUGIN_API setHostContext(FUnknown* context) SMTG_OVERRIDE;

  uint32 refCount() const { return refs.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    PClassInfo2 info;
    PClassInfoW infoW;
    CreateFunc create;
    void* context;
  };

  std::atomic<uint32> refs{1};
  PFactoryInfo factoryInfo;
  std::vector<Entry> classes;
  FUnknown* hostContext = nullptr;
};

// The module's one factory; set by GetPluginFactory, cleared when its last
// reference goes.
extern IPluginFactory* gPluginFactory;

}  // namespace Steinberg
