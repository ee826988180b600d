/*
 * Implements the plug-in factory as a reference-counted object over a list of entries, each
 * holding class info in two text forms and a create function. registerClass fills the list first;
 * the count, the info getters and createInstance then read it by position or by class id.
 * Registration takes no lock, so it has to be finished before the factory is shared. The object
 * deletes itself when its last reference goes, which also clears the module-wide pointer.
 */
#include "plugin_factory.h"

#include <cstring>
#include <new>


namespace Steinberg {

// Holds no reference of its own: the first caller of GetPluginFactory gets the one from
// construction, later callers add theirs.
IPluginFactory* gPluginFactory = nullptr;

CPluginFactory::CPluginFactory(const PFactoryInfo& info) : factoryInfo(info) {}

CPluginFactory::~CPluginFactory() {
  // The test matters because a factory dropped after a failed registration was never published
  // here.
  if (gPluginFactory == this) gPluginFactory = nullptr;
  if (hostContext != nullptr) hostContext->release();
}

bool CPluginFactory::registerClass(const PClassInfo2* info, CreateFunc createFunc, void* context) {
  if (info == nullptr || createFunc == nullptr) return false;
  // The info is copied, so the caller's struct may go away; context is kept only as a pointer.
  Entry e{*info, PClassInfoW(), createFunc, context};
  e.infoW.fromAscii(*info);
  try {
    classes.push_back(e);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool CPluginFactory::isClassRegistered(const FUID& cid) const {
  for (const Entry& e : classes) {
    if (FUnknownPrivate::iidEqual(e.info.cid, cid.toTUID())) return true;
  }
  return false;
}

tresult PLUGIN_API CPluginFactory::queryInterface(const TUID iid, void** obj) {
  if (obj == nullptr) return kInvalidArgument;
  if (FUnknownPrivate::iidEqual(iid, IPluginFactory3::iid) ||
      FUnknownPrivate::iidEqual(iid, IPluginFactory2::iid) ||
      FUnknownPrivate::iidEqual(iid, IPluginFactory::iid) ||
      FUnknownPrivate::iidEqual(iid, FUnknown::iid)) {
    addRef();
    *obj = static_cast<IPluginFactory3*>(this);
    return kResultOk;
  }
  *obj = nullptr;
  return kNoInterface;
}

uint32 PLUGIN_API CPluginFactory::addRef() { return refs.fetch_add(1, std::memory_order_relaxed) + 1; }

uint32 PLUGIN_API CPluginFactory::release() {
  // acquire-release ordering makes other threads' last writes visible before the delete. The count
  // is kept in a local because the object may be gone by the return.
  uint32 left = refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

tresult PLUGIN_API CPluginFactory::getFactoryInfo(PFactoryInfo* info) {
  if (info == nullptr) return kInvalidArgument;
  std::memcpy(info, &factoryInfo, sizeof(PFactoryInfo));
  return kResultOk;
}

int32 PLUGIN_API CPluginFactory::countClasses() { return static_cast<int32>(classes.size()); }

tresult PLUGIN_API CPluginFactory::getClassInfo(int32 index, PClassInfo* info) {
  if (info == nullptr) return kInvalidArgument;
  if (index < 0 || index >= countClasses()) return kInvalidArgument;
  const PClassInfo2& c = classes[index].info;
  *info = PClassInfo(c.cid, c.cardinality, c.category, c.name);
  return kResultOk;
}

tresult PLUGIN_API CPluginFactory::getClassInfo2(int32 index, PClassInfo2* info) {
  if (info == nullptr) return kInvalidArgument;
  if (index < 0 || index >= countClasses()) return kInvalidArgument;
  std::memcpy(info, &classes[index].info, sizeof(PClassInfo2));
  return kResultOk;
}

tresult PLUGIN_API CPluginFactory::getClassInfoUnicode(int32 index, PClassInfoW* info) {
  if (info == nullptr) return kInvalidArgument;
  if (index < 0 || index >= countClasses()) return kInvalidArgument;
  std::memcpy(info, &classes[index].infoW, sizeof(PClassInfoW));
  return kResultOk;
}

// Takes the first entry whose class id matches, in registration order. Unless kResultOk is
// returned, *obj ends up null whenever obj itself is valid.
tresult PLUGIN_API CPluginFactory::createInstance(FIDString cid, FIDString iid, void** obj) {
  if (obj == nullptr) return kInvalidArgument;
  *obj = nullptr;
  if (cid == nullptr || iid == nullptr) return kInvalidArgument;
  for (const Entry& e : classes) {
    if (!FUnknownPrivate::iidEqual(e.info.cid, cid)) continue;
    // A create function may throw (allocation); the host must only ever see
    // a result.
    FUnknown* instance = nullptr;
    try {
      instance = e.create(e.context);
    } catch (...) {
      return kOutOfMemory;
    }
    if (instance == nullptr) return kOutOfMemory;
    // The create function's reference is dropped once the asked-for
    // interface holds its own.
    tresult r = instance->queryInterface(iid, obj);
    instance->release();
    if (r != kResultOk) *obj = nullptr;
    // Every refusal by the instance is reported as kNoInterface, whatever code it gave.
    return r == kResultOk ? kResultOk : kNoInterface;
  }
  return kNoInterface;
}

tresult PLUGIN_API CPluginFactory::setHostContext(FUnknown* context) {
  if (hostContext != nullptr) hostContext->release();
  hostContext = context;
  if (hostContext != nullptr) hostContext->addRef();
  return kResultOk;
}

}  // namespace Steinberg
