#include "bridge_exports.h"

#include "base/source/fobject.h"
#include "norve_controller.h"

namespace {

using namespace Steinberg;
using norve::NorveController;

// This product's controller behind the object, or null. The class name
// answered through the SDK's object cast identifies it without relying on
// run-time type information, which another maker's object may lack.
NorveController* controllerOf(FUnknown* object) {
  if (object == nullptr) return nullptr;
  void* edit = nullptr;
  if (object->queryInterface(Vst::IEditController::iid, &edit) != kResultOk || edit == nullptr) return nullptr;
  auto* asEdit = static_cast<Vst::IEditController*>(edit);
  asEdit->release();
  return FCast<NorveController>(asEdit);
}

}  // namespace

extern "C" int norveDiagnosticBridgeAbiVersion(void) { return 2; }

extern "C" int norveInstallDiagnosticBridgeSink(FUnknown* controller, NorveBridgeSinkCallback callback,
                                                void* context) {
  NorveController* c = controllerOf(controller);
  if (c == nullptr) return 0;
  try {
    if (callback == nullptr) {
      c->setBridgeSink({});
    } else {
      c->setBridgeSink([callback, context](const std::string& text) { callback(context, text.data(), text.size()); });
    }
  } catch (...) {
    return 0;
  }
  return 1;
}

extern "C" int norveDeliverDiagnosticBridgeMessage(FUnknown* controller, const char* data, size_t length) {
  NorveController* c = controllerOf(controller);
  if (c == nullptr || data == nullptr) return 0;
  c->handleBridgeMessage(data, length);  // reports its own failures, never throws
  return 1;
}

extern "C" int norveTickDiagnosticCadence(FUnknown* controller) {
  NorveController* c = controllerOf(controller);
  if (c == nullptr) return 0;
  try {
    c->tickCadence();
  } catch (...) {
    return 0;
  }
  return 1;
}
