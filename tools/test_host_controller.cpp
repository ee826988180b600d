/*
 * Drives a plug-in's edit controller the way a host would and records what comes back. A Session
 * makes and initialises the processor, makes the controller, connects the two and passes the state
 * across; the processor has to come first because it supplies both the controller's class id and
 * the state. Calls from the controller to the host collect in the ComponentHandler as a list that
 * can be turned into text. Separately, BridgeFunctions resolves exported functions by name, and
 * PageRecorder uses them to collect the texts sent to a sink.
 */
#include "test_host_controller.h"

#include <charconv>

namespace plimb::testhost {

namespace {

// A query for FUnknown matches as well, since every COM-style object must answer for its base
// interface.
bool isIid(const TUID iid, const TUID want) {
  return FUnknownPrivate::iidEqual(iid, want) || FUnknownPrivate::iidEqual(iid, FUnknown::iid);
}

// Given no precision, to_chars writes the shortest text that reads back as the same double,
// whatever the locale: 0.5 gives "0.5" and 1.0 gives "1". Such text is at most 24 characters, so
// the buffer is large enough; it isn't null-terminated, hence the end pointer.
std::string number(double v) {
  char b[32];
  const std::to_chars_result r = std::to_chars(b, b + sizeof b, v);
  return std::string(b, r.ptr);
}

}  // namespace

std::vector<std::string> ComponentHandler::describe() const {
  std::vector<std::string> out;
  for (const Call& c : calls) {
    switch (c.kind) {
      case Kind::kBegin:
        out.push_back("begin " + std::to_string(c.id));
        break;
      case Kind::kPerform:
        out.push_back("perform " + std::to_string(c.id) + " " + number(c.value));
        break;
      case Kind::kEnd:
        out.push_back("end " + std::to_string(c.id));
        break;
      case Kind::kRestart:
        out.push_back("restart " + std::to_string(c.flags));
        break;
    }
  }
  return out;
}

tresult PLUGIN_API ComponentHandler::beginEdit(Vst::ParamID id) {
  // Fields that don't apply to a kind are stored as zero; describe() prints only those that belong
  // to it.
  calls.push_back({Kind::kBegin, id, 0.0, 0});
  return kResultOk;
}

tresult PLUGIN_API ComponentHandler::performEdit(Vst::ParamID id, Vst::ParamValue v) {
  calls.push_back({Kind::kPerform, id, v, 0});
  return kResultOk;
}

tresult PLUGIN_API ComponentHandler::endEdit(Vst::ParamID id) {
  calls.push_back({Kind::kEnd, id, 0.0, 0});
  return kResultOk;
}

tresult PLUGIN_API ComponentHandler::restartComponent(int32 flags) {
  calls.push_back({Kind::kRestart, 0, 0.0, flags});
  return kResultOk;
}

// No reference is added on success, because addRef and release are constant here: the handler's
// owner decides its lifetime, not its callers.
tresult PLUGIN_API ComponentHandler::queryInterface(const TUID iid, void** obj) {
  if (isIid(iid, Vst::IComponentHandler::iid)) {
    *obj = static_cast<Vst::IComponentHandler*>(this);
    return kResultOk;
  }
  *obj = nullptr;
  return kNoInterface;
}

std::unique_ptr<Controller> Controller::createFor(Module& module, Processor& processor, std::string* error) {
  TUID cid = {};
  if (processor.controllerClassId(cid) != kResultOk) {
    if (error) *error = "the processor names no controller class";
    return nullptr;
  }
  // The empty wrapper exists before the instance does. If creation fails, its destructor runs with
  // a null edit_ and initialized_ false, and so touches no interface.
  std::unique_ptr<Controller> c(new Controller());
  void* obj = nullptr;
  if (module.factory()->createInstance(cid, Vst::IEditController::iid, &obj) != kResultOk || obj == nullptr) {
    if (error) *error = "createInstance(IEditController) failed";
    return nullptr;
  }
  // The reference that createInstance hands over now belongs to the wrapper, and the destructor
  // releases it.
  c->edit_ = static_cast<Vst::IEditController*>(obj);
  return c;
}

std::unique_ptr<Controller> Controller::create(Module& module, std::string* error) {
  PClassInfo info;
  if (!module.findClass(kVstComponentControllerClass, &info)) {
    if (error) *error = "no controller class";
    return nullptr;
  }
  std::unique_ptr<Controller> c(new Controller());
  void* obj = nullptr;
  if (module.factory()->createInstance(info.cid, Vst::IEditController::iid, &obj) != kResultOk || obj == nullptr) {
    if (error) *error = "createInstance(IEditController) failed";
    return nullptr;
  }
  c->edit_ = static_cast<Vst::IEditController*>(obj);
  return c;
}

Controller::~Controller() {
  // Must come before the release, since terminate() still calls through edit_.
  terminate();
  if (edit_ != nullptr) edit_->release();
}

tresult Controller::initialize(FUnknown* context) {
  const tresult r = edit_->initialize(context);
  // Once true, this stays true even if a later initialize fails, so the terminate owed for the
  // first success is still made.
  initialized_ = initialized_ || r == kResultOk;
  return r;
}

tresult Controller::connect(Processor& processor) {
  // Connecting again first undoes the old link; otherwise the references held in the two point
  // fields would be overwritten and leak.
  disconnect();
  void* obj = nullptr;
  if (processor.component()->queryInterface(Vst::IConnectionPoint::iid, &obj) != kResultOk || obj == nullptr)
    return kNoInterface;
  processorPoint_ = static_cast<Vst::IConnectionPoint*>(obj);
  // Cleared so that the null test below can't be satisfied by the processor's pointer left over
  // from the first query.
  obj = nullptr;
  if (edit_->queryInterface(Vst::IConnectionPoint::iid, &obj) != kResultOk || obj == nullptr) {
    // Gives back the processor's half, so that after a failed query both fields are null and
    // disconnect() has nothing to do.
    processorPoint_->release();
    processorPoint_ = nullptr;
    return kNoInterface;
  }
  controllerPoint_ = static_cast<Vst::IConnectionPoint*>(obj);
  const tresult a = processorPoint_->connect(controllerPoint_);
  const tresult b = controllerPoint_->connect(processorPoint_);
  // When either side refuses, both points are kept all the same; the next disconnect() tells both
  // sides and releases them.
  return a == kResultOk && b == kResultOk ? kResultOk : kResultFalse;
}

void Controller::disconnect() {
  // The points must be told to part while both references are still held, because each call passes
  // the other's pointer.
  if (processorPoint_ != nullptr && controllerPoint_ != nullptr) {
    processorPoint_->disconnect(controllerPoint_);
    controllerPoint_->disconnect(processorPoint_);
  }
  if (processorPoint_ != nullptr) processorPoint_->release();
  if (controllerPoint_ != nullptr) controllerPoint_->release();
  processorPoint_ = nullptr;
  controllerPoint_ = nullptr;
}

tresult Controller::setComponentHandler(ComponentHandler* handler) { return edit_->setComponentHandler(handler); }

tresult Controller::setComponentStateFrom(Processor& processor) {
  std::string bytes;
  const tresult r = processor.getState(bytes);
  if (r != kResultOk) return r;
  return setComponentState(bytes);
}

tresult Controller::setComponentState(const std::string& bytes) {
  ByteStream stream(bytes);
  return edit_->setComponentState(&stream);
}

tresult Controller::getState(std::string& out) {
  ByteStream stream;
  const tresult r = edit_->getState(&stream);
  // Appends to whatever `out` already holds, and does so even when getState fails, so a caller
  // wanting only this state must pass an empty string.
  out += stream.bytes();
  return r;
}

tresult Controller::setState(const std::string& bytes) {
  ByteStream stream(bytes);
  return edit_->setState(&stream);
}

std::vector<double> Controller::values(int32 count) const {
  std::vector<double> v;
  for (int32 i = 0; i < count; ++i) v.push_back(edit_->getParamNormalized(static_cast<Vst::ParamID>(i)));
  return v;
}

void Controller::terminate() {
  // The link is cut before the controller is terminated, so neither side can message a controller
  // that has shut down.
  disconnect();
  // The flag makes a second call harmless: the destructor calls terminate() again after an
  // explicit one.
  if (initialized_) {
    edit_->setComponentHandler(nullptr);
    edit_->terminate();
    initialized_ = false;
  }
}

BridgeFunctions BridgeFunctions::from(const Module& module) {
  BridgeFunctions f;
  // Each cast takes its type from the member, so the declared signature must match the exported
  // function; a lookup by name can't check that.
  f.abiVersion = reinterpret_cast<decltype(f.abiVersion)>(module.symbol("norveDiagnosticBridgeAbiVersion"));
  f.installSink = reinterpret_cast<decltype(f.installSink)>(module.symbol("norveInstallDiagnosticBridgeSink"));
  f.deliver = reinterpret_cast<decltype(f.deliver)>(module.symbol("norveDeliverDiagnosticBridgeMessage"));
  f.tick = reinterpret_cast<decltype(f.tick)>(module.symbol("norveTickDiagnosticCadence"));
  f.startClock = reinterpret_cast<decltype(f.startClock)>(module.symbol("norveStartCadenceClock"));
  f.stopClock = reinterpret_cast<decltype(f.stopClock)>(module.symbol("norveStopCadenceClock"));
  f.runDueTicks = reinterpret_cast<decltype(f.runDueTicks)>(module.symbol("norveRunDueCadenceTicks"));
  f.clockFd = reinterpret_cast<decltype(f.clockFd)>(module.symbol("norveCadenceClockFd"));
  return f;
}

bool BridgeFunctions::complete() const {
  return abiVersion && installSink && deliver && tick && startClock && stopClock && runDueTicks && clockFd;
}

int PageRecorder::attach(const BridgeFunctions& bridge, FUnknown* controller) {
  // The recorder's own address goes along as the context, so it must stay at that address until
  // detach() removes the sink.
  return bridge.installSink(controller, &PageRecorder::receive, this);
}

int PageRecorder::detach(const BridgeFunctions& bridge, FUnknown* controller) {
  return bridge.installSink(controller, nullptr, nullptr);
}

int PageRecorder::send(const BridgeFunctions& bridge, FUnknown* controller, const std::string& text) {
  return bridge.deliver(controller, text.data(), text.size());
}

std::vector<std::string> PageRecorder::ofType(const std::string& type) const {
  // The match is on text, not parsed JSON: "type" has to be the first key, with no spaces. For
  // type "a" the head is {"type":"a" and the next character must be a comma or closing brace, so
  // {"type":"a","n":1} matches and {"type":"ab"} doesn't.
  const std::string head = "{\"type\":\"" + type + "\"";
  std::vector<std::string> out;
  for (const std::string& t : texts)
    if (t.compare(0, head.size(), head) == 0 && t.size() > head.size() &&
        (t[head.size()] == ',' || t[head.size()] == '}'))
      out.push_back(t);
  return out;
}

void PageRecorder::receive(void* context, const char* data, size_t length) {
  // Copies by length, so the text may contain null bytes and needn't outlive the call.
  static_cast<PageRecorder*>(context)->texts.emplace_back(data, length);
}

std::unique_ptr<Session> Session::open(Module& module, std::string* error, const SavedState* saved,
                                       FUnknown* controllerContext) {
  // Each early return below destroys this half-built session, whose destructor takes down whatever
  // exists so far.
  std::unique_ptr<Session> s(new Session());
  s->processor = Processor::create(module, error);
  if (!s->processor) return nullptr;
  if (s->processor->initialize() != kResultOk) {
    if (error) *error = "processor initialize failed";
    return nullptr;
  }
  // Restored before the controller is made, so the state read from the processor further down is
  // already the saved one.
  if (saved != nullptr && s->processor->setState(saved->processor) != kResultOk) {
    if (error) *error = "the processor refused its saved state";
    return nullptr;
  }
  s->controller = Controller::createFor(module, *s->processor, error);
  if (!s->controller) return nullptr;
  if (s->controller->initialize(controllerContext) != kResultOk) {
    if (error) *error = "controller initialize failed";
    return nullptr;
  }
  if (s->controller->connect(*s->processor) != kResultOk) {
    if (error) *error = "connect failed";
    return nullptr;
  }
  // Set ahead of both state calls, so anything the controller asks of the host while loading them
  // is recorded too.
  s->controller->setComponentHandler(&s->handler);
  if (s->controller->setComponentStateFrom(*s->processor) != kResultOk) {
    if (error) *error = "the controller refused the processor's state";
    return nullptr;
  }
  if (saved != nullptr && s->controller->setState(saved->controller) != kResultOk) {
    if (error) *error = "the controller refused its saved state";
    return nullptr;
  }
  return s;
}

tresult Session::save(SavedState& out) {
  // Emptied first because Controller::getState appends; saving twice into one object would
  // otherwise join the two states.
  out = SavedState{};
  const tresult a = processor->getState(out.processor);
  const tresult b = controller->getState(out.controller);
  // Both states are fetched even if the first fails, and the processor's error takes precedence.
  return a != kResultOk ? a : b;
}

// Members die in reverse order of declaration, which would take the handler before the controller,
// so the order is forced here.
Session::~Session() {
  // The controller goes first: it holds the handler and the processor's
  // connection point.
  controller.reset();
  processor.reset();
}

}  // namespace plimb::testhost
