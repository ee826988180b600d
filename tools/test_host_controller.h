// The controller side of the project's test host: an edit controller made
// through the factory, joined to its processor through both connection
// points as hosts do, handed the processor's state, and given a component
// handler that records every edit and restart request.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivstmessage.h"
#include "host_messages.h"
#include "test_host.h"

namespace plimb::testhost {

// Records what the controller asks of the host, in order.
class ComponentHandler : public Vst::IComponentHandler {
 public:
  enum class Kind { kBegin, kPerform, kEnd, kRestart };
  struct Call {
    Kind kind;
    Vst::ParamID id = 0;            // edits
    Vst::ParamValue value = 0.0;    // performEdit
    int32 flags = 0;                // restartComponent
  };
  std::vector<Call> calls;

  // "begin 3", "perform 3 0.5", "end 3", "restart 4".
  std::vector<std::string> describe() const;
  void clear() { calls.clear(); }

  tresult PLUGIN_API beginEdit(Vst::ParamID id) override;
  tresult PLUGIN_API performEdit(Vst::ParamID id, Vst::ParamValue valueNormalized) override;
  tresult PLUGIN_API endEdit(Vst::ParamID id) override;
  tresult PLUGIN_API restartComponent(int32 flags) override;

  tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override;
  uint32 PLUGIN_API addRef() override { return 1; }
  uint32 PLUGIN_API release() override { return 1; }
};

// An edit controller instance made through the factory.
class Controller {
 public:
  // The class the processor names as its controller.
  static std::unique_ptr<Controller> createFor(Module& module, Processor& processor, std::string* error);
  // The module's first "Component Controller Class".
  static std::unique_ptr<Controller> create(Module& module, std::string* error);
  ~Controller();

  Vst::IEditController* edit() const { return edit_; }

  tresult initialize(FUnknown* context = hostContext());
  // Joins both connection points (processor to controller and back).
  tresult connect(Processor& processor);
  void disconnect();
  tresult setComponentHandler(ComponentHandler* handler);

  // The processor's state handed to the controller, as a host does after
  // creating both or after loading a project.
  tresult setComponentStateFrom(Processor& processor);
  tresult setComponentState(const std::string& bytes);
  tresult getState(std::string& out);
  tresult setState(const std::string& bytes);

  // One interface of the controller, with a reference the caller releases;
  // null when it has none.
  template <class I>
  I* query() const {
    void* obj = nullptr;
    if (edit_->queryInterface(I::iid, &obj) != kResultOk) return nullptr;
    return static_cast<I*>(obj);
  }

  // Normalised values of parameters 0..count-1.
  std::vector<double> values(int32 count = 9) const;

  void terminate();

 private:
  Controller() = default;
  Vst::IEditController* edit_ = nullptr;
  Vst::IConnectionPoint* controllerPoint_ = nullptr;
  Vst::IConnectionPoint* processorPoint_ = nullptr;
  bool initialized_ = false;
};

// The bundle's exported bridge functions, looked up by name as code in the
// host process would find them. Any that the module lacks stay null.
struct BridgeFunctions {
  using SinkCallback = void (*)(void* context, const char* data, size_t length);
  using CadenceCallback = void (*)(void* userData);

  int (*abiVersion)() = nullptr;
  int (*installSink)(FUnknown* controller, SinkCallback callback, void* context) = nullptr;
  int (*deliver)(FUnknown* controller, const char* data, size_t length) = nullptr;
  int (*tick)(FUnknown* controller) = nullptr;
  void* (*startClock)(CadenceCallback callback, void* userData, double intervalSeconds) = nullptr;
  void (*stopClock)(void* handle) = nullptr;
  int (*runDueTicks)() = nullptr;
  int (*clockFd)(void* handle) = nullptr;

  static BridgeFunctions from(const Module& module);
  // True when every function above was found.
  bool complete() const;
};

// A page stand-in: installed as a controller's sink through the exported
// function, it keeps every text the controller sends, in order.
class PageRecorder {
 public:
  std::vector<std::string> texts;

  // Installs this recorder as the sink of `controller`; the answer of the
  // exported function.
  int attach(const BridgeFunctions& bridge, FUnknown* controller);
  // Removes the controller's sink (a null callback).
  static int detach(const BridgeFunctions& bridge, FUnknown* controller);
  // Delivers one page message; the answer of the exported function.
  static int send(const BridgeFunctions& bridge, FUnknown* controller, const std::string& text);

  // The texts whose "type" is exactly this one.
  std::vector<std::string> ofType(const std::string& type) const;
  void clear() { texts.clear(); }

 private:
  static void receive(void* context, const char* data, size_t length);
};

// What a host keeps of one plug-in in a project.
struct SavedState {
  std::string processor;   // component state
  std::string controller;  // controller state
};

// Processor and controller as a host runs them: the processor made and
// initialised (and given its saved state when there is one), the controller
// made from the class the processor names and initialised, the two
// connected, the handler set, the processor's state handed to the
// controller, then the controller's own saved state.
struct Session {
  std::unique_ptr<Processor> processor;
  std::unique_ptr<Controller> controller;
  ComponentHandler handler;

  static std::unique_ptr<Session> open(Module& module, std::string* error, const SavedState* saved = nullptr,
                                       FUnknown* controllerContext = hostContext());
  // Both states, as a host saves a project.
  tresult save(SavedState& out);
  ~Session();
};

}  // namespace plimb::testhost
