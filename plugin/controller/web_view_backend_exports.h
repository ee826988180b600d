// A web-view backend supplied from outside the module, through plain C
// functions exported with unmangled names: a host-side program (a test
// harness driving a browser, a process that runs the platform web view)
// installs a table of functions, and the editor makes its web views through
// it. Everything is called on the host's main thread.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Answers one scheme request: error 0 with the MIME type, text encoding and
// body bytes, or a URL-loading error code (-1100) with null texts and no
// body. The texts and bytes are valid only during the call.
typedef void (*NorveSchemeAnswer)(void* answerContext, int error, const char* mimeType, const char* textEncoding,
                                  const char* body, size_t length);

// What the plug-in gives the backend with each view; valid until the view is
// destroyed. Pass `context` back unchanged.
typedef struct NorveWebViewPage {
  void* context;
  // A message the page posted under the handler's name: a string body as
  // `length` UTF-8 bytes with isString 1, any other body with isString 0.
  void (*scriptMessage)(void* context, int isString, const char* text, size_t length);
  // One request of the view's custom scheme, by its full URL; `answer` is
  // called exactly once before this returns.
  void (*schemeRequest)(void* context, const char* url, NorveSchemeAnswer answer, void* answerContext);
} NorveWebViewPage;

#define NORVE_WEB_VIEW_BACKEND_VERSION 1u

typedef struct NorveWebViewBackendFunctions {
  uint32_t version;  // NORVE_WEB_VIEW_BACKEND_VERSION
  void* context;
  // A new view of the given size with the user script (run at document
  // start, main frame only), the message handler's name and the custom
  // scheme; null when none can be made.
  void* (*make)(void* context, int width, int height, const char* userScript, const char* handlerName,
                const char* scheme, const NorveWebViewPage* page);
  void (*loadUrl)(void* view, const char* url);
  void (*evaluateScript)(void* view, const char* script, size_t length);
  // 1 when the view now shows inside the parent window.
  int (*addToParent)(void* view, void* parent);
  void (*removeFromParent)(void* view);
  void (*setFrameSize)(void* view, int width, int height);
  void (*removeScriptMessageHandler)(void* view, const char* name);
  void (*destroy)(void* view);
} NorveWebViewBackendFunctions;

// Makes the editor's web views through the table from now on (copied; every
// function must be set); null goes back to no backend. 1 when done, 0 for a
// table of another version or with a function missing. Never throws.
int norveInstallWebViewBackend(const NorveWebViewBackendFunctions* functions);

}  // extern "C"
