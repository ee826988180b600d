#include "xembed_window.h"

#include <time.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace norve {

namespace {

// _XEMBED_INFO: protocol version and flags.
constexpr uint32_t kXEmbedVersion = 0;
constexpr uint32_t kXEmbedMapped = 1u << 0;
constexpr int kConnectTries = 3;

uint16_t dimension(int v) { return static_cast<uint16_t>(std::clamp(v, 1, 32767)); }

}  // namespace

bool XEmbedWindow::open(uint32_t parent, int width, int height, std::string& error) {
  close();
  error.clear();
  if (parent == 0) {
    error = "no host window for the editor";
    return false;
  }
  // A busy server may refuse a connection it cannot take at once; a few
  // short tries, so the host's thread waits a moment at most.
  xcb_connection_t* c = nullptr;
  for (int tries = 0; tries < kConnectTries; ++tries) {
    if (tries > 0) {
      timespec pause{0, 20 * 1000 * 1000};
      ::nanosleep(&pause, nullptr);
    }
    c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c) == 0) break;
    xcb_disconnect(c);
    c = nullptr;
  }
  if (c == nullptr) {
    const char* name = std::getenv("DISPLAY");
    error = std::string("cannot open the display ") + (name != nullptr ? name : "(no DISPLAY)") +
            " for the editor window";
    return false;
  }
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_intern_atom_cookie_t atomCookie = xcb_intern_atom(c, 0, 12, "_XEMBED_INFO");

  const uint32_t id = xcb_generate_id(c);
  width_ = std::max(1, width);
  height_ = std::max(1, height);
  // Black until the page draws, rather than whatever was on screen. Our own
  // structure (the host sizing us) and the windows embedded into us are
  // reported to us.
  const uint32_t values[] = {screen != nullptr ? screen->black_pixel : 0u,
                             XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY};
  xcb_void_cookie_t created = xcb_create_window_checked(
      c, XCB_COPY_FROM_PARENT, id, parent, 0, 0, dimension(width_), dimension(height_), 0,
      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);

  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(c, atomCookie, nullptr);
  xcb_generic_error_t* failed = xcb_request_check(c, created);
  if (atom == nullptr || failed != nullptr) {
    error = failed != nullptr ? "the host's editor window does not exist" : "the display refused the editor window";
    std::free(atom);
    std::free(failed);
    xcb_disconnect(c);
    return false;
  }
  connection_ = c;
  window_ = id;
  xembedInfo_ = atom->atom;
  std::free(atom);

  // Not mapped: the embedder maps us once it has taken us in.
  const uint32_t info[] = {kXEmbedVersion, 0};
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window_, xembedInfo_, xembedInfo_, 32, 2, info);
  // The parent's size changes reach us too, for hosts that resize their
  // window without telling the view. Its geometry is one round trip more,
  // after which the server has the window with its property, whoever asks
  // for it next.
  followParent(parent);
  return true;
}

void XEmbedWindow::close() {
  if (connection_ == nullptr) return;
  // What is embedded leaves first, as the embedding rules have it (unmapped
  // and handed to the root window), so that its program, asked to quit,
  // never works on a window destroyed under it. The host's window may be
  // gone already (and ours with it): the errors that answer are never read.
  if (xcb_query_tree_reply_t* tree =
          xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window_), nullptr)) {
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
      xcb_unmap_window(connection_, children[i]);
      xcb_reparent_window(connection_, children[i], tree->root, 0, 0);
    }
    std::free(tree);
  }
  xcb_destroy_window(connection_, window_);
  xcb_flush(connection_);
  xcb_disconnect(connection_);
  connection_ = nullptr;
  parent_ = window_ = 0;
  width_ = height_ = parentWidth_ = parentHeight_ = 0;
}

int XEmbedWindow::fd() const { return connection_ != nullptr ? xcb_get_file_descriptor(connection_) : -1; }

bool XEmbedWindow::broken() const { return connection_ != nullptr && xcb_connection_has_error(connection_) != 0; }

void XEmbedWindow::resize(int width, int height) {
  if (connection_ == nullptr || width <= 0 || height <= 0) return;
  width_ = width;
  height_ = height;
  const uint32_t size[] = {dimension(width), dimension(height)};
  xcb_configure_window(connection_, window_, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
  sizeChildren();
  xcb_flush(connection_);
}

void XEmbedWindow::sizeChildren() {
  xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window_), nullptr);
  if (tree == nullptr) return;
  const xcb_window_t* children = xcb_query_tree_children(tree);
  const int count = xcb_query_tree_children_length(tree);
  const uint32_t box[] = {0, 0, dimension(width_), dimension(height_)};
  for (int i = 0; i < count; ++i) {
    xcb_configure_window(connection_, children[i],
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                             XCB_CONFIG_WINDOW_HEIGHT,
                         box);
  }
  std::free(tree);
}

void XEmbedWindow::followParent(uint32_t parent) {
  // Our own event selection on it; other clients' are theirs.
  parent_ = parent;
  const uint32_t parentEvents[] = {XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_change_window_attributes(connection_, parent_, XCB_CW_EVENT_MASK, parentEvents);
  xcb_get_geometry_cookie_t cookie = xcb_get_geometry(connection_, parent_);
  if (xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(connection_, cookie, nullptr)) {
    parentWidth_ = g->width;
    parentHeight_ = g->height;
    std::free(g);
  }
}

void XEmbedWindow::show() {
  if (connection_ == nullptr) return;
  const uint32_t info[] = {kXEmbedVersion, kXEmbedMapped};
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, xembedInfo_, xembedInfo_, 32, 2, info);
  xcb_map_window(connection_, window_);
  xcb_flush(connection_);
}

bool XEmbedWindow::handleEvents(size_t limit, int& width, int& height, bool& more) {
  more = false;
  if (connection_ == nullptr) return false;
  bool changed = false;
  bool newChild = false;
  size_t handled = 0;
  while (handled < limit) {
    xcb_generic_event_t* event = xcb_poll_for_event(connection_);
    if (event == nullptr) break;
    ++handled;
    switch (event->response_type & 0x7f) {
      case XCB_CONFIGURE_NOTIFY: {
        const auto* e = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
        if (e->window == parent_ && (e->width != parentWidth_ || e->height != parentHeight_)) {
          // The host changed its window's size: the view fills it again.
          parentWidth_ = e->width;
          parentHeight_ = e->height;
          resize(parentWidth_, parentHeight_);
          changed = true;
        } else if (e->window == window_ && (e->width != width_ || e->height != height_)) {
          // The embedder sized us itself.
          width_ = e->width;
          height_ = e->height;
          newChild = true;
          changed = true;
        }
        break;
      }
      case XCB_CREATE_NOTIFY: {
        const auto* e = reinterpret_cast<const xcb_create_notify_event_t*>(event);
        if (e->parent == window_) newChild = true;
        break;
      }
      case XCB_REPARENT_NOTIFY: {
        const auto* e = reinterpret_cast<const xcb_reparent_notify_event_t*>(event);
        if (e->window == window_ && e->parent != parent_) {
          followParent(e->parent);  // the host moved us into a window of its own
        } else if (e->parent == window_) {
          newChild = true;
        }
        break;
      }
      default:
        break;  // errors (a window the host destroyed) and everything else
    }
    std::free(event);
  }
  more = handled == limit;
  if (newChild) {
    sizeChildren();
    xcb_flush(connection_);
  }
  width = width_;
  height = height_;
  return changed;
}

}  // namespace norve
