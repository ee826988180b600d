/*
 * Wraps std::function callbacks in the reference-counted handler objects that a VST 3 host's run
 * loop calls on Linux. bind asks the plug frame for the loop and must succeed before watch and
 * every, which refuse without one. Those two register a handler with the host and keep a reference
 * to it in a list, which stop walks to silence and unregister what was added.
 */
#include "editor_run_loop.h"

#include <atomic>

namespace Steinberg {
DEF_CLASS_IID(IPlugFrame)
namespace Linux {
DEF_CLASS_IID(IRunLoop)
DEF_CLASS_IID(IEventHandler)
DEF_CLASS_IID(ITimerHandler)
}  // namespace Linux
}  // namespace Steinberg

namespace norve {

namespace {

using namespace Steinberg;

// The host holds these for as long as they are registered, and may hold
// them a little longer: they are reference counted and call nothing once
// cleared.
template <class Interface>
class RunLoopCallback : public Interface {
 public:
  explicit RunLoopCallback(std::function<void()> f) : f_(std::move(f)) {}
  virtual ~RunLoopCallback() = default;
  void clear() { f_ = nullptr; }

  tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override {
    if (FUnknownPrivate::iidEqual(iid, Interface::iid) || FUnknownPrivate::iidEqual(iid, FUnknown::iid)) {
      addRef();
      *obj = static_cast<Interface*>(this);
      return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
  }
  // The count starts at one for the creator, and owned() takes that reference over without adding
  // another.
  uint32 PLUGIN_API addRef() override { return ++refs_; }
  uint32 PLUGIN_API release() override {
    // The new count is kept in a local because no member may be read after delete this.
    uint32 left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  void call() {
    if (!f_) return;
    try {
      // Clearing f_ while its own closure runs would destroy the captures in use; the copy keeps
      // them alive until f returns.
      auto f = f_;  // the call may clear this callback
      f();
    } catch (...) {
      // Nothing throws into the host's run loop.
    }
  }

 private:
  std::function<void()> f_;
  std::atomic<uint32> refs_{1};
};

class FdHandler : public RunLoopCallback<Linux::IEventHandler> {
 public:
  using RunLoopCallback::RunLoopCallback;
  void PLUGIN_API onFDIsSet(Linux::FileDescriptor) override { call(); }
};

class TimerHandler : public RunLoopCallback<Linux::ITimerHandler> {
 public:
  using RunLoopCallback::RunLoopCallback;
  void PLUGIN_API onTimer() override { call(); }
};

}  // namespace

bool EditorRunLoop::bind(IPlugFrame* frame) {
  stop();
  loop_ = nullptr;
  if (frame == nullptr) return false;
  Linux::IRunLoop* loop = nullptr;
  if (frame->queryInterface(Linux::IRunLoop::iid, reinterpret_cast<void**>(&loop)) != kResultOk || loop == nullptr) {
    return false;
  }
  loop_ = owned(loop);  // queryInterface handed us a reference
  return true;
}

bool EditorRunLoop::watch(int fd, std::function<void()> onReadable) {
  if (!loop_ || fd < 0) return false;
  // If the host refuses the registration, this pointer drops the last reference on return and the
  // handler goes with it.
  IPtr<Linux::IEventHandler> handler = owned(static_cast<Linux::IEventHandler*>(new FdHandler(std::move(onReadable))));
  if (loop_->registerEventHandler(handler, fd) != kResultOk) return false;
  handlers_.push_back(handler);
  return true;
}

bool EditorRunLoop::every(unsigned milliseconds, std::function<void()> onTick) {
  if (!loop_ || milliseconds == 0) return false;
  IPtr<Linux::ITimerHandler> timer = owned(static_cast<Linux::ITimerHandler*>(new TimerHandler(std::move(onTick))));
  if (loop_->registerTimer(timer, milliseconds) != kResultOk) return false;
  timers_.push_back(timer);
  return true;
}

// Each callback is cleared before it is unregistered, so a handler the host still holds afterwards
// does nothing when called. The downcasts hold because watch and every are what fill these lists,
// with one concrete type each. A second call finds no loop and empty lists.
void EditorRunLoop::stop() {
  if (loop_) {
    for (auto& h : handlers_) {
      static_cast<FdHandler*>(h.get())->clear();
      loop_->unregisterEventHandler(h);
    }
    for (auto& t : timers_) {
      static_cast<TimerHandler*>(t.get())->clear();
      loop_->unregisterTimer(t);
    }
  }
  handlers_.clear();
  timers_.clear();
  loop_ = nullptr;
}

}  // namespace norve
