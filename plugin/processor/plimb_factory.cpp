// The module's exported factory: the vendor and the plug-in's classes, the
// processor always first so that class index 0 is the processor.
#include <new>

#include "norve_controller.h"
#include "norve_processor.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "plimb_ids.h"
#include "plugin_factory.h"

#ifndef PLIMB_VENDOR_URL
#define PLIMB_VENDOR_URL ""
#endif
#ifndef PLIMB_VENDOR_EMAIL
#define PLIMB_VENDOR_EMAIL ""
#endif

using namespace Steinberg;

namespace {

constexpr int32 kAnyNumberOfInstances = 0x7FFFFFFF;

const TUID kProcessorCid = PLIMB_INLINE_UID(PLIMB_PROCESSOR_CID);
const TUID kControllerCid = PLIMB_INLINE_UID(PLIMB_CONTROLLER_CID);

const PClassInfo2& processorClassInfo() {
  static const PClassInfo2 info(kProcessorCid, kAnyNumberOfInstances,
                                kVstAudioEffectClass, norve::kProductName,
                                Vst::kDistributable, Vst::PlugType::kFx, nullptr,
                                norve::kProductVersion, norve::kClassSdkVersion);
  return info;
}

// The controller's class record, registered second, right after the
// processor.
const PClassInfo2& controllerClassInfo() {
  static const PClassInfo2 info(kControllerCid, kAnyNumberOfInstances,
                                kVstComponentControllerClass, norve::kControllerName, 0, "",
                                nullptr, norve::kProductVersion, norve::kClassSdkVersion);
  return info;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) IPluginFactory* PLUGIN_API GetPluginFactory() {
  if (gPluginFactory != nullptr) {
    gPluginFactory->addRef();
    return gPluginFactory;
  }
  static const PFactoryInfo factoryInfo(norve::kVendorName, PLIMB_VENDOR_URL, PLIMB_VENDOR_EMAIL,
                                        PFactoryInfo::kUnicode);
  // Nothing may escape into the host: a factory that cannot be built is
  // answered with null.
  CPluginFactory* factory = nullptr;
  try {
    factory = new CPluginFactory(factoryInfo);
    if (!factory->registerClass(&processorClassInfo(), &norve::NorveProcessor::createInstance)) {
      factory->release();
      return nullptr;
    }
    if (!factory->registerClass(&controllerClassInfo(), &norve::NorveController::createInstance)) {
      factory->release();
      return nullptr;
    }
  } catch (...) {
    if (factory != nullptr) factory->release();
    return nullptr;
  }
  gPluginFactory = factory;
  return gPluginFactory;
}
