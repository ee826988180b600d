/*
 * Plays the host's part for a plug-in editor on Linux: a frame with a poll-based run loop, and an
 * X11 window to embed the view in. Handlers and timers registered through the frame run only while
 * the test is inside runUntil or runFor, on the calling thread. The window keeps its own display
 * connection, and its queries do nothing useful unless ok() holds. For strict embedding,
 * watchChildren must precede the view's attachment and embedStrictly must follow it, as the second
 * reads the creation event that the first asked for. Pixel checks and screenshots both work from
 * one capture of the window.
 */
#include "test_host_editor.h"

#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

// Xlib's macros (None, Status, ...) collide with other headers: include last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace Steinberg {
// These define the interface ids that queryInterface below compares against; the interface headers
// only declare them.
DEF_CLASS_IID(IPlugFrame)
namespace Linux {
DEF_CLASS_IID(IRunLoop)
DEF_CLASS_IID(IEventHandler)
DEF_CLASS_IID(ITimerHandler)
}  // namespace Linux
}  // namespace Steinberg

namespace plimb::testhost {

using Clock = std::chrono::steady_clock;

// The class inherits FUnknown twice, through IPlugFrame and IRunLoop, so a query for FUnknown
// always goes by way of IPlugFrame and yields the same pointer each time.
tresult PLUGIN_API RunLoopFrame::queryInterface(const TUID iid, void** obj) {
  if (FUnknownPrivate::iidEqual(iid, IPlugFrame::iid) || FUnknownPrivate::iidEqual(iid, FUnknown::iid)) {
    *obj = static_cast<IPlugFrame*>(this);
    return kResultOk;
  }
  if (withRunLoop_ && FUnknownPrivate::iidEqual(iid, Linux::IRunLoop::iid)) {
    *obj = static_cast<Linux::IRunLoop*>(this);
    return kResultOk;
  }
  *obj = nullptr;
  return kNoInterface;
}

tresult PLUGIN_API RunLoopFrame::resizeView(IPlugView* view, ViewRect* newSize) {
  if (view == nullptr || newSize == nullptr) return kInvalidArgument;
  // Every request is noted and then granted at once through onSize; the X11 window itself isn't
  // resized here.
  resizes_.push_back(*newSize);
  return view->onSize(newSize);
}

tresult PLUGIN_API RunLoopFrame::registerEventHandler(Linux::IEventHandler* handler, Linux::FileDescriptor fd) {
  if (handler == nullptr || fd < 0) return kInvalidArgument;
  handlers_.push_back({handler, fd});
  return kResultOk;
}

tresult PLUGIN_API RunLoopFrame::unregisterEventHandler(Linux::IEventHandler* handler) {
  // Drops every entry of this handler, whichever descriptors it was registered for.
  auto it = std::remove_if(handlers_.begin(), handlers_.end(), [&](const Handler& h) { return h.handler == handler; });
  if (it == handlers_.end()) return kInvalidArgument;
  handlers_.erase(it, handlers_.end());
  return kResultOk;
}

tresult PLUGIN_API RunLoopFrame::registerTimer(Linux::ITimerHandler* handler, Linux::TimerInterval milliseconds) {
  // A zero interval is refused, as such a timer would be due on every pass and keep the loop from
  // ever waiting.
  if (handler == nullptr || milliseconds == 0) return kInvalidArgument;
  auto interval = std::chrono::milliseconds(milliseconds);
  timers_.push_back({handler, interval, Clock::now() + interval});
  return kResultOk;
}

tresult PLUGIN_API RunLoopFrame::unregisterTimer(Linux::ITimerHandler* handler) {
  auto it = std::remove_if(timers_.begin(), timers_.end(), [&](const Timer& t) { return t.handler == handler; });
  if (it == timers_.end()) return kInvalidArgument;
  timers_.erase(it, timers_.end());
  return kResultOk;
}

// One pass: wait until a descriptor is ready or the nearest timer is due, call the ready handlers,
// then the due timers.
void RunLoopFrame::runOnce(std::chrono::milliseconds wait) {
  auto now = Clock::now();
  for (const Timer& t : timers_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t.due - now);
    // Shortens the wait to the nearest timer and never below zero: with a wait of 20 ms, a timer 7
    // ms away gives 7, and one already 3 ms late gives 0. A negative timeout would make poll block
    // without limit.
    wait = std::max(std::chrono::milliseconds(0), std::min(wait, left));
  }
  std::vector<pollfd> fds;
  for (const Handler& h : handlers_) fds.push_back({h.fd, POLLIN, 0});
  if (fds.empty()) {
    std::this_thread::sleep_for(wait);
  } else {
    ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
  }
  // Handlers and timers may unregister themselves (or others) while called,
  // so each is looked up again before it runs.
  for (const pollfd& p : fds) {
    // poll reports POLLHUP and POLLERR even though only POLLIN was asked for; passing them on lets
    // a handler notice a closed descriptor.
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    for (const Handler& h : handlers_) {
      if (h.fd == p.fd) {
        h.handler->onFDIsSet(p.fd);
        // Leaves the loop straight after the call, because the handler may have changed handlers_
        // and invalidated the iteration.
        break;
      }
    }
  }
  now = Clock::now();
  // The due handlers are gathered before any is called, since onTimer may add or remove timers and
  // so invalidate a loop over timers_.
  std::vector<Linux::ITimerHandler*> due;
  for (Timer& t : timers_) {
    if (t.due <= now) {
      due.push_back(t.handler);
      // Counted from now rather than from the missed due time, so a late pass gives one call, not
      // a burst: a 10 ms timer due at 100 but reached at 135 fires once and is next due at 145.
      t.due = now + t.interval;
    }
  }
  for (Linux::ITimerHandler* handler : due) {
    bool still = std::any_of(timers_.begin(), timers_.end(), [&](const Timer& t) { return t.handler == handler; });
    if (still) handler->onTimer();
  }
}

bool RunLoopFrame::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Asks one last time, so a condition met during the final pass still counts as success.
    if (left.count() <= 0) return done();
    // Passes last at most 20 ms of waiting, so `done` is asked again regularly even when no
    // descriptor or timer wakes the loop.
    runOnce(std::min(left, std::chrono::milliseconds(20)));
  }
  return true;
}

void RunLoopFrame::runFor(std::chrono::milliseconds span) {
  runUntil([] { return false; }, span);
}

HostWindow::HostWindow(int width, int height) {
  Display* d = XOpenDisplay(nullptr);
  // Without a display the fields keep their zero defaults, and ok() answers false.
  if (d == nullptr) return;
  display_ = d;
  window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, static_cast<unsigned>(width),
                                static_cast<unsigned>(height), 0, 0, WhitePixel(d, DefaultScreen(d)));
  XStoreName(d, window_, "Plimb test host");
  XMapWindow(d, window_);
  // Waits until the server has handled the requests, so the window exists before its id is given
  // to code using another connection.
  XSync(d, False);
}

HostWindow::~HostWindow() {
  if (display_ != nullptr) {
    Display* d = static_cast<Display*>(display_);
    if (window_ != 0) XDestroyWindow(d, window_);
    XCloseDisplay(d);
  }
}

namespace {

// The first child window of `window`, or 0.
Window firstChild(Display* d, Window window) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(d, window, &root, &parent, &children, &count) == 0) return 0;
  // XQueryTree lists children from the bottom of the stack upwards, so with several children this
  // is the lowest one, not necessarily the oldest.
  Window first = count > 0 ? children[0] : 0;
  if (children != nullptr) XFree(children);
  return first;
}

}  // namespace

int HostWindow::childCount() const {
  if (!ok()) return 0;
  Display* d = static_cast<Display*>(display_);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(d, window_, &root, &parent, &children, &count) == 0) return 0;
  if (children != nullptr) XFree(children);
  return static_cast<int>(count);
}

void HostWindow::childSize(int& width, int& height) const {
  width = height = 0;
  if (!ok()) return;
  Display* d = static_cast<Display*>(display_);
  Window child = firstChild(d, window_);
  XWindowAttributes a{};
  if (child != 0 && XGetWindowAttributes(d, child, &a) != 0) {
    width = a.width;
    height = a.height;
  }
}

std::string HostWindow::descendantSizes(int levels) const {
  std::string out;
  if (!ok()) return out;
  Display* d = static_cast<Display*>(display_);
  // Follows one branch downwards, from first child to first child. With `levels` 2, a 400x300
  // child holding a 380x280 one gives "400x300 380x280", however much deeper the tree goes.
  for (Window w = firstChild(d, window_); w != 0 && levels-- > 0; w = firstChild(d, w)) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(d, w, &a) == 0) break;
    if (!out.empty()) out += ' ';
    out += std::to_string(a.width) + "x" + std::to_string(a.height);
  }
  return out;
}

void HostWindow::resize(int width, int height) {
  if (!ok()) return;
  Display* d = static_cast<Display*>(display_);
  XResizeWindow(d, window_, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XSync(d, False);
}

void HostWindow::watchChildren() {
  if (!ok()) return;
  Display* d = static_cast<Display*>(display_);
  // Substructure events on the parent include the CreateNotify that embedStrictly looks for.
  XSelectInput(d, window_, SubstructureNotifyMask);
  XSync(d, True);  // nothing from before counts
}

bool HostWindow::embedStrictly(int width, int height, std::string& why) {
  if (!ok()) {
    why = "no host window";
    return false;
  }
  Display* d = static_cast<Display*>(display_);
  // The round trip brings in events the server has already sent, and False keeps them queued; the
  // check below doesn't wait for more.
  XSync(d, False);
  XEvent created{};
  if (!XCheckTypedWindowEvent(d, window_, CreateNotify, &created)) {
    why = "no child window was created by the time attached returned";
    return false;
  }
  const Window child = created.xcreatewindow.window;
  const Atom info = XInternAtom(d, "_XEMBED_INFO", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Asks for two 32-bit items, the protocol version and the flags, without deleting the property.
  const int got = XGetWindowProperty(d, child, info, 0, 2, False, info, &type, &format, &count, &after, &data);
  if (got != Success || type != info || format != 32 || count < 2 || data == nullptr) {
    if (data != nullptr) XFree(data);
    why = "the child window has no _XEMBED_INFO";
    return false;
  }
  // Xlib returns format 32 data as an array of long, even where long has 64 bits, so the flags are
  // at index 1 of a long array.
  const long flags = reinterpret_cast<long*>(data)[1];
  XFree(data);
  if ((flags & 1) != 0) {
    why = "the child window's _XEMBED_INFO already says XEMBED_MAPPED";
    return false;
  }
  XEvent notify{};
  // The event was zero-initialised, so data.l[2], the detail field, which isn't set below, goes
  // out as 0.
  notify.xclient.type = ClientMessage;
  notify.xclient.window = child;
  notify.xclient.message_type = XInternAtom(d, "_XEMBED", False);
  notify.xclient.format = 32;
  notify.xclient.data.l[0] = CurrentTime;
  notify.xclient.data.l[1] = 0;  // XEMBED_EMBEDDED_NOTIFY
  notify.xclient.data.l[3] = static_cast<long>(window_);
  notify.xclient.data.l[4] = 0;  // protocol version
  XSendEvent(d, child, False, NoEventMask, &notify);
  XMapWindow(d, child);
  XResizeWindow(d, child, static_cast<unsigned>(width), static_cast<unsigned>(height));
  // Ends the watch, and the sync below throws away the events still queued, so another strict
  // embedding needs watchChildren again.
  XSelectInput(d, window_, NoEventMask);
  XSync(d, True);
  return true;
}

HostWindow::Pixels HostWindow::capture() const {
  Pixels p;
  if (!ok()) return p;
  Display* d = static_cast<Display*>(display_);
  XWindowAttributes a{};
  if (XGetWindowAttributes(d, window_, &a) == 0) return p;
  // X requires the window to be viewable and its area to lie within the screen for this request.
  XImage* image = XGetImage(d, window_, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height),
                            AllPlanes, ZPixmap);
  if (image == nullptr) return p;
  p.width = a.width;
  p.height = a.height;
  p.rgb.resize(static_cast<size_t>(p.width) * static_cast<size_t>(p.height));
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      // Rows follow one another without padding: in an image 4 wide, x 1 and y 2 land at index 9.
      // The mask keeps the low 24 bits, so that colours compare equal to plain 0xRRGGBB values.
      p.rgb[static_cast<size_t>(y) * static_cast<size_t>(p.width) + static_cast<size_t>(x)] =
          static_cast<uint32_t>(XGetPixel(image, x, y) & 0xFFFFFF);
    }
  }
  XDestroyImage(image);
  return p;
}

bool HostWindow::shows(uint32_t color, int run) const {
  const Pixels p = capture();
  for (int y = 0; y < p.height; ++y) {
    // The count starts afresh on each row, so a run can't wrap round the edge. For `run` 3, a row
    // that matches twice, misses once and then matches three times counts 1, 2, 0, 1, 2, 3 and
    // succeeds.
    int n = 0;
    for (int x = 0; x < p.width; ++x) {
      n = p.at(x, y) == color ? n + 1 : 0;
      if (n >= run) return true;
    }
  }
  return false;
}

bool HostWindow::screenshot(const std::string& pngPath) const {
  Pixels p = capture();
  if (p.rgb.empty()) return false;
  const std::string ppm = pngPath + ".ppm";
  FILE* f = std::fopen(ppm.c_str(), "wb");
  if (f == nullptr) return false;
  std::fprintf(f, "P6\n%d %d\n255\n", p.width, p.height);
  for (uint32_t v : p.rgb) {
    // Splits the value into bytes in the red, green, blue order that P6 expects: 0x1A2B3C is
    // written as 1A, 2B, 3C.
    const unsigned char rgb[3] = {static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 8),
                                  static_cast<unsigned char>(v)};
    std::fwrite(rgb, 1, 3, f);
  }
  std::fclose(f);
  std::string command = "convert '" + ppm + "' '" + pngPath + "' >/dev/null 2>&1";
  const bool converted = std::system(command.c_str()) == 0;
  // The intermediate PPM is removed only once the conversion has succeeded; otherwise it stays
  // beside the intended PNG.
  if (converted) std::remove(ppm.c_str());
  return converted;
}

}  // namespace plimb::testhost
