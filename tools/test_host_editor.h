// The test host's editor window on Linux: an X11 window for the plug-in's
// view, the plug frame it is attached with, and the run loop a Linux host
// hands to plug-ins through that frame (file-descriptor handlers and timers,
// run on the test's own thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pluginterfaces/gui/iplugview.h"

namespace plimb::testhost {

using namespace Steinberg;

class RunLoopFrame : public IPlugFrame, public Linux::IRunLoop {
 public:
  // `withRunLoop` false: a frame that offers no run loop, as some hosts do.
  explicit RunLoopFrame(bool withRunLoop = true) : withRunLoop_(withRunLoop) {}
  virtual ~RunLoopFrame() = default;

  // Runs due timers and ready handlers until `done` answers true or the time
  // is up; answers `done()`.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
  void runFor(std::chrono::milliseconds span);

  size_t eventHandlerCount() const { return handlers_.size(); }
  size_t timerCount() const { return timers_.size(); }
  // The sizes the view asked for through resizeView.
  const std::vector<ViewRect>& resizeRequests() const { return resizes_; }

  // IPlugFrame
  tresult PLUGIN_API resizeView(IPlugView* view, ViewRect* newSize) override;
  // IRunLoop
  tresult PLUGIN_API registerEventHandler(Linux::IEventHandler* handler, Linux::FileDescriptor fd) override;
  tresult PLUGIN_API unregisterEventHandler(Linux::IEventHandler* handler) override;
  tresult PLUGIN_API registerTimer(Linux::ITimerHandler* handler, Linux::TimerInterval milliseconds) override;
  tresult PLUGIN_API unregisterTimer(Linux::ITimerHandler* handler) override;

  tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override;
  uint32 PLUGIN_API addRef() override { return 1; }
  uint32 PLUGIN_API release() override { return 1; }

 private:
  struct Handler {
    Linux::IEventHandler* handler;
    int fd;
  };
  struct Timer {
    Linux::ITimerHandler* handler;
    std::chrono::milliseconds interval;
    std::chrono::steady_clock::time_point due;
  };
  void runOnce(std::chrono::milliseconds wait);

  bool withRunLoop_;
  std::vector<Handler> handlers_;
  std::vector<Timer> timers_;
  std::vector<ViewRect> resizes_;
};

// A top-level X11 window on the display of $DISPLAY, standing in for the
// host's editor window.
class HostWindow {
 public:
  HostWindow(int width, int height);
  ~HostWindow();
  bool ok() const { return display_ != nullptr && window_ != 0; }
  // The window id as the plug-in receives it for "X11EmbedWindowID".
  void* parentHandle() const { return reinterpret_cast<void*>(window_); }
  unsigned long window() const { return window_; }
  // How many child windows the plug-in has put into it, and the size of the
  // first (0 x 0 when there is none).
  int childCount() const;
  void childSize(int& width, int& height) const;
  // The sizes of the first child, its first child and so on, `levels` deep
  // at most, as "WxH WxH ..." (the plug-in's window and what it embeds).
  std::string descendantSizes(int levels) const;
  void resize(int width, int height);

  // Embedding as a strict XEmbed host does it, in two steps. Before the
  // view's `attached`: watch for children. Right after `attached` returns:
  // take the child whose creation was reported, read its _XEMBED_INFO at
  // once, and give up (false, with `why`) when there is none or it already
  // asks to be mapped; otherwise send XEMBED_EMBEDDED_NOTIFY, map the child
  // and size it to `width` x `height`.
  void watchChildren();
  bool embedStrictly(int width, int height, std::string& why);

  // The window's pixels as shown (children included), 0xRRGGBB row by row.
  struct Pixels {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> rgb;
    uint32_t at(int x, int y) const { return rgb[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)]; }
  };
  Pixels capture() const;
  // Whether a row of `run` pixels of `color` (0xRRGGBB) stands somewhere in
  // the window.
  bool shows(uint32_t color, int run) const;
  // Saves what capture() gives as a PNG (a PPM converted by ImageMagick).
  bool screenshot(const std::string& pngPath) const;

 private:
  void* display_ = nullptr;
  unsigned long window_ = 0;
};

}  // namespace plimb::testhost
