// The editor's own window inside a Linux host's parent window: made in the
// plug-in's process on a display connection of its own (xcb, so that no
// process-wide Xlib error handler of the host's is touched), before the view's
// `attached` returns. It carries _XEMBED_INFO, so a host that embeds by the
// XEmbed rules finds a proper client the moment it looks, and the helper
// program's window is embedded into it later, whenever that is ready.
//
// Hosts differ in what they do next: an XEmbed embedder maps it; a host that
// only hands over its window never does. `show()` covers both: it sets the
// XEMBED_MAPPED flag (asking the embedder) and maps the window itself.
//
// Main thread only. Every request is non-blocking except `open` (one round
// trip, so the window exists on the server when it returns) and the child
// lookup of `resize`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct xcb_connection_t;

namespace norve {

class XEmbedWindow {
 public:
  XEmbedWindow() = default;
  ~XEmbedWindow() { close(); }
  XEmbedWindow(const XEmbedWindow&) = delete;
  XEmbedWindow& operator=(const XEmbedWindow&) = delete;

  // Makes the (unmapped) window as a child of `parent`, `width` x `height`
  // at its top left corner, on the display of $DISPLAY. False with `error`
  // set when the display or the parent cannot be had.
  bool open(uint32_t parent, int width, int height, std::string& error);
  // Destroys the window (and what is embedded in it) and closes the connection.
  void close();
  bool isOpen() const { return connection_ != nullptr; }

  uint32_t window() const { return window_; }
  // The connection's descriptor, to be watched for input (-1 when closed).
  int fd() const;
  // The connection to the display broke (the server went away).
  bool broken() const;

  // Sizes the window and every window embedded in it.
  void resize(int width, int height);
  // Asks the embedder to map the window and maps it for hosts that never will.
  void show();

  // Handles up to `limit` events that have arrived: the window follows its
  // parent's size when the host changes that, and windows embedded into it
  // are sized to it. True when the window's size changed (then `width` and
  // `height` are the new size). `more` tells whether events were left over.
  bool handleEvents(size_t limit, int& width, int& height, bool& more);

  int width() const { return width_; }
  int height() const { return height_; }

 private:
  void sizeChildren();
  // From now on the size of `parent` is the one followed.
  void followParent(uint32_t parent);

  xcb_connection_t* connection_ = nullptr;
  uint32_t parent_ = 0;
  uint32_t window_ = 0;
  uint32_t xembedInfo_ = 0;  // the atom
  int width_ = 0;
  int height_ = 0;
  int parentWidth_ = 0;
  int parentHeight_ = 0;
};

}  // namespace norve
