// The controller's editor-facing side: what a web view, or code in the same
// process driving the editor protocol without one, calls on the controller.
// Not a VST 3 interface; it never crosses the module boundary.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace norve {

// Delivers one JSON text to the page.
using BridgeSink = std::function<void(const std::string&)>;

class BridgeHost {
 public:
  virtual ~BridgeHost() = default;

  // One message text from the page: `length` bytes, not NUL-terminated.
  virtual void handleBridgeMessage(const char* data, size_t length) = 0;
  // One message text from the page of an attached view (the key its sender
  // was added under): handled as handleBridgeMessage, except that a
  // parameter the page sets reaches the other views' pages and is held back
  // from this one only.
  virtual void handleViewMessage(const void* view, const char* data, size_t length) = 0;
  // Installs the callable that delivers texts to the page; an empty one
  // removes it.
  virtual void setBridgeSink(BridgeSink sink) = 0;
  // A web view's sender, kept under the view's key beside the senders of
  // other attached views, so that every attached page hears the controller.
  // It takes the place of a sink installed with setBridgeSink.
  virtual void addViewSink(const void* view, BridgeSink sink) = 0;
  // Removes that view's sender only: a sink installed after it (by a newer
  // view or with setBridgeSink) stays. True when the sender was installed.
  virtual bool removeViewSink(const void* view) = 0;
  virtual void onEditorOpened() = 0;
  virtual void onEditorClosed() = 0;
  virtual void onEditorError(const char* reason) = 0;
};

}  // namespace norve
