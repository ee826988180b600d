// The web-view helper: a small program the plug-in starts when a Linux host
// opens the editor. It shows the page in a WebKitGTK view embedded (XEmbed)
// into the window the plug-in made in the host's window (the window it is
// given to open in) and carries everything else over the framed socket
// it is given: page messages go to the plug-in, resource requests are
// answered by the plug-in (which alone decides what may be served), scripts
// and size changes come back. It keeps no state of the plug-in's own.
//
//   plimb-webview --fd N
//
// Exit status: 0 after a quit or the plug-in closing the socket, 2 on a
// malformed frame, 3 when the display or the window cannot be had.
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <gdk/gdkx.h>
#include <webkit2/webkit2.h>
#include <X11/Xlib.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "webview_frames.h"

namespace {

using norve::WebViewFrameKind;

struct Helper {
  int fd = -1;
  norve::WebViewFrameReader reader;
  GtkWidget* plug = nullptr;
  WebKitWebView* view = nullptr;
  uint32_t nextRequestId = 1;
  std::map<uint32_t, WebKitURISchemeRequest*> pending;  // each holds a reference
  int exitStatus = 0;
};

Helper g;

void quit(int status) {
  if (g.exitStatus == 0) g.exitStatus = status;
  gtk_main_quit();
}

// Blocking write of one frame; the plug-in always reads, so this never waits long.
void send(WebViewFrameKind kind, const std::string& payload) {
  std::string out;
  if (!norve::appendWebViewFrame(out, kind, payload)) return;
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::write(g.fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      quit(0);  // the plug-in is gone
      return;
    }
    done += static_cast<size_t>(n);
  }
}

void onSchemeRequest(WebKitURISchemeRequest* request, gpointer) {
  const uint32_t id = g.nextRequestId++;
  g.pending[id] = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  send(WebViewFrameKind::kRequest, norve::encodeWebViewRequest({id, webkit_uri_scheme_request_get_uri(request)}));
}

void answerRequest(const norve::WebViewResource& resource) {
  auto it = g.pending.find(resource.id);
  if (it == g.pending.end()) return;
  WebKitURISchemeRequest* request = it->second;
  g.pending.erase(it);
  if (resource.found) {
    GBytes* bytes = g_bytes_new(resource.body.data(), resource.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(resource.body.size()));
    webkit_uri_scheme_response_set_content_type(response, resource.mimeType.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  } else {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not in the editor's folder");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }
  g_object_unref(request);
}

void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // Only string bodies are messages; anything else the page posts is ignored.
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  if (text != nullptr) {
    send(WebViewFrameKind::kPageMessage, std::string(text, std::strlen(text)));
    g_free(text);
  }
}

gboolean onPlugDelete(GtkWidget*, GdkEvent*, gpointer) {
  quit(0);
  return TRUE;
}

void open(const norve::WebViewOpen& o) {
  if (g.plug != nullptr) return;  // one window per helper
  g.plug = gtk_plug_new(static_cast<Window>(o.parentWindow));
  if (g.plug == nullptr) {
    send(WebViewFrameKind::kFailure, "cannot embed into the host window");
    quit(3);
    return;
  }
  g_signal_connect(g.plug, "delete-event", G_CALLBACK(onPlugDelete), nullptr);

  // Nothing of the page is kept on disk: no cache, no cookies, no storage.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(context, "norve-ui", onSchemeRequest, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        "norve-ui");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::norve", G_CALLBACK(onScriptMessage), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "norve");
  WebKitUserScript* script =
      webkit_user_script_new(o.pageScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  g.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                        content, nullptr));
  // The page is a light control surface; drawing it without the GPU works in
  // every host and display (a foreign parent window, no compositor, Xvfb),
  // where accelerated compositing can leave the view blank.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(g.view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_object_unref(context);
  g_object_unref(content);
  gtk_widget_set_size_request(GTK_WIDGET(g.view), static_cast<gint>(o.width), static_cast<gint>(o.height));
  gtk_container_add(GTK_CONTAINER(g.plug), GTK_WIDGET(g.view));
  gtk_widget_show_all(g.plug);
  // An XEmbed socket would map the plug; the plug-in's plain window never
  // does, so the helper maps its own window inside it (the plug-in sizes it
  // and shows its own window once told we are ready).
  if (GdkWindow* own = gtk_widget_get_window(g.plug)) {
    Display* x = gdk_x11_display_get_xdisplay(gdk_window_get_display(own));
    XMapWindow(x, gdk_x11_window_get_xid(own));
    XFlush(x);
  }
  // The plug's window is made as a child of the window it was given, so once
  // it is shown it stands embedded (that window is no XEmbed socket and never
  // sends the embedding notice).
  send(WebViewFrameKind::kReady, {});
  webkit_web_view_load_uri(g.view, o.url.c_str());
}

void resize(const norve::WebViewSize& s) {
  if (g.view == nullptr) return;
  const gint width = static_cast<gint>(s.width), height = static_cast<gint>(s.height);
  // The plug-in has sized our window already (it embeds us); the page takes
  // exactly that size, smaller as well as larger.
  gtk_widget_set_size_request(GTK_WIDGET(g.view), width, height);
  gtk_window_resize(GTK_WINDOW(g.plug), width, height);
  GtkRequisition minimum{}, natural{};
  gtk_widget_get_preferred_size(g.plug, &minimum, &natural);
  GtkAllocation box{0, 0, width, height};
  gtk_widget_size_allocate(g.plug, &box);
}

// False when the frame is not what its kind promises.
bool handle(WebViewFrameKind kind, const std::string& payload) {
  switch (kind) {
    case WebViewFrameKind::kOpen: {
      norve::WebViewOpen o;
      if (!norve::decodeWebViewOpen(payload, o)) return false;
      open(o);
      return true;
    }
    case WebViewFrameKind::kEvaluate:
      if (g.view != nullptr) {
        webkit_web_view_evaluate_javascript(g.view, payload.data(), static_cast<gssize>(payload.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
      }
      return true;
    case WebViewFrameKind::kResource: {
      norve::WebViewResource r;
      if (!norve::decodeWebViewResource(payload, r)) return false;
      answerRequest(r);
      return true;
    }
    case WebViewFrameKind::kResize: {
      norve::WebViewSize s;
      if (!norve::decodeWebViewSize(payload, s)) return false;
      resize(s);
      return true;
    }
    case WebViewFrameKind::kQuit:
      quit(0);
      return true;
    default:
      return false;  // a kind only the helper sends
  }
}

gboolean onSocket(GIOChannel*, GIOCondition condition, gpointer) {
  char buffer[65536];
  ssize_t n = ::read(g.fd, buffer, sizeof buffer);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return TRUE;
  if (n <= 0 || (condition & (G_IO_HUP | G_IO_ERR)) != 0) {
    if (n > 0) g.reader.feed(buffer, static_cast<size_t>(n));
    quit(0);
    return FALSE;
  }
  g.reader.feed(buffer, static_cast<size_t>(n));
  WebViewFrameKind kind{};
  std::string payload;
  for (;;) {
    auto result = g.reader.next(kind, payload);
    if (result == norve::WebViewFrameReader::Result::kNeedMore) break;
    if (result == norve::WebViewFrameReader::Result::kMalformed || !handle(kind, payload)) {
      std::fprintf(stderr, "plimb-webview: malformed frame from the plug-in; closing\n");
      quit(2);
      return FALSE;
    }
  }
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  int fd = -1;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--fd") == 0) fd = std::atoi(argv[i + 1]);
  }
  if (fd < 0) {
    std::fprintf(stderr, "usage: plimb-webview --fd N\n");
    return 64;
  }
  g.fd = fd;
  // We end with the plug-in's host. The plug-in asks us to quit and ends us
  // itself when we do not go, but from a thread that ends with the host: a
  // host that exits right after closing the editor would otherwise leave a
  // helper that hangs running for good. (The signal follows the thread that
  // started us: the host's UI thread, which opens editors.)
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The channel is ours alone: the web engine's own processes must not
  // inherit it (they would keep it open after we are gone).
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  // Shared-buffer rendering needs a GPU the embedding display may not have.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  // A plug-in that goes away must not kill us with SIGPIPE mid-write; the
  // failed write ends the helper cleanly instead.
  signal(SIGPIPE, SIG_IGN);
  // A busy X server refuses connections it cannot accept in time; try the
  // display for a moment before giving up on it.
  bool reachable = false;
  for (int tries = 0; tries < 40 && !reachable; ++tries) {
    if (Display* d = XOpenDisplay(nullptr)) {
      XCloseDisplay(d);
      reachable = true;
    } else {
      g_usleep(50000);
    }
  }
  if (!reachable || !gtk_init_check(&argc, &argv)) {
    std::string msg = "no display for the editor window";
    send(WebViewFrameKind::kFailure, msg);
    return 3;
  }
  GIOChannel* channel = g_io_channel_unix_new(fd);
  g_io_add_watch(channel, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), onSocket, nullptr);
  g_io_channel_unref(channel);
  gtk_main();
  for (auto& [id, request] : g.pending) g_object_unref(request);
  g.pending.clear();
  if (g.plug != nullptr) gtk_widget_destroy(g.plug);
  return g.exitStatus;
}
