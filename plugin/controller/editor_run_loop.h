// On Linux the host's run loop (offered through the plug frame) is the only
// place the editor may do main-thread work between the host's calls: the web
// view's descriptors (its helper channel, its window's display connection),
// the controller's cadence clock and the view's own 1/30 s clock are all
// descriptors it watches, and the helper channel's queued output is written
// on its timer.
#pragma once

#include <functional>
#include <vector>

#include "base/source/fobject.h"
#include "pluginterfaces/base/smartpointer.h"
#include "pluginterfaces/gui/iplugview.h"

namespace norve {

class EditorRunLoop {
 public:
  EditorRunLoop() = default;
  ~EditorRunLoop() { stop(); }
  EditorRunLoop(const EditorRunLoop&) = delete;
  EditorRunLoop& operator=(const EditorRunLoop&) = delete;

  // The run loop of the frame; false when it offers none.
  bool bind(Steinberg::IPlugFrame* frame);
  bool bound() const { return loop_ != nullptr; }

  // Calls `onReadable` whenever `fd` is readable (a negative fd is ignored).
  bool watch(int fd, std::function<void()> onReadable);
  // Calls `onTick` every `milliseconds`.
  bool every(unsigned milliseconds, std::function<void()> onTick);
  // Unregisters everything and lets the run loop go.
  void stop();

 private:
  Steinberg::IPtr<Steinberg::Linux::IRunLoop> loop_;
  std::vector<Steinberg::IPtr<Steinberg::Linux::IEventHandler>> handlers_;
  std::vector<Steinberg::IPtr<Steinberg::Linux::ITimerHandler>> timers_;
};

}  // namespace norve
