// The editor the controller hands to the host: a VST 3 view that shows the
// page of the bundle's Resources/ui folder in a web view, with the custom
// URL scheme "norve-ui" serving that folder, the page script defining
// window.norveHost, the script-message handler "norve" feeding the
// controller's bridge and a sender installed on the controller.
//
// Everything here runs on the host's main thread. The web view itself comes
// from the installed backend (web_view_backend.h).
#pragma once

#include <memory>
#include <string>

#include "bridge_host.h"
#include "pluginterfaces/gui/iplugview.h"
#include "web_view_backend.h"

namespace norve {

class NorveController;

// The platform type the editor view embeds into.
#if defined(__APPLE__)
inline constexpr const char* kEditorPlatformType = "NSView";
#else
inline constexpr const char* kEditorPlatformType = "X11EmbedWindowID";
#endif

// The view's size limits and its first size.
inline constexpr int kEditorMinWidth = 440;
inline constexpr int kEditorMaxWidth = 1500;
inline constexpr int kEditorMinHeight = 360;
inline constexpr int kEditorMaxHeight = 1000;
inline constexpr int kEditorInitialWidth = 900;
inline constexpr int kEditorInitialHeight = 620;

// A new editor view for the controller, showing the page of `folder`, or of
// the plug-in's own UI folder when `folder` is null. Without a controller or
// a folder: the standard-error line "no UI bundle found", the editor error
// "no ui bundle in plugin" to the controller, and null. The view holds a
// reference to the controller for as long as it exists; the caller owns the
// one reference of the view.
Steinberg::IPlugView* createWebViewEditor(NorveController* controller, const char* folder);

}  // namespace norve

// The UI folder of the image that holds `address`: Resources/ui two levels
// above the image's file, as a real path; empty when there is none or it is
// not a folder.
std::string norveUiRootForImageAddress(const void* address);

// Makes the web view of an editor: page script, message handler and scheme
// handler for `folder`, the sender installed on the host, the bundle URL
// loaded and "editorOpened" reported. Without a host or folder: the editor
// error "no ui root" (to the host there is) and null; a web view the backend
// cannot make: "webview allocation failed" and null.
std::unique_ptr<norve::WebView> norveCreateBridgedWebView(norve::BridgeHost* host, const std::string& folder,
                                                          int width, int height);

// Undoes norveCreateBridgedWebView: the view's sender comes off the host
// (a sink installed after it stays), "editorClosed" is reported, the message
// handler is removed and the view leaves its parent and is destroyed. Either
// argument may be null.
void norveDetachBridgedWebView(std::unique_ptr<norve::WebView> webView, norve::BridgeHost* host);

extern "C" {
// The plug-in's own UI folder as NUL-terminated UTF-8, empty when there is
// none. The text stays valid until the same thread calls again.
const char* norvePluginUiRootForDiagnostics(void);
}
