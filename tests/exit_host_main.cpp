// plimb-exit-host: a host that leaves the plug-in's teardown to the process's
// exit, as hosts do that keep their plug-in in a global object. It loads the
// built bundle with dlopen, opens processor and controller, attaches the
// controller's editor view, lets both cadence clocks tick, and returns from
// main with everything still open. The teardown then runs from
//
//   global   a global object's destructor (constructed before main, so it
//            runs after every static the bundle made while main ran)
//   atexit   an atexit handler registered before the bundle was loaded
//
// and saves both states, reads every parameter's text and the UI folder,
// shows the view once more, removes and releases it, terminates and releases
// the controller and the processor, and unloads the module.
//
// Those two modes attach the view through a web-view backend of the host's
// own, so no X server is needed. The modes "window-global", "window-atexit"
// and "window-unremoved" keep the bundle's own web view: the view is attached
// to an X11 window of the host's on $DISPLAY with a plug frame that offers a
// run loop, and main returns once the page shows the controller's hello. At
// exit the host runs its loop a little longer, then removes the view, opens
// it again and waits for the page once more, and removes it. Torn down from
// the global destructor, "window-unremoved" never calls removed() and leaves
// the page's end to the view's release, and "window-stuck-helper" stops the
// helper (SIGSTOP, as a helper that hangs) before it removes the view and
// exits at once. Each helper process the view starts is printed as
// "helper <pid>" on standard output, so the caller can see it end.
//
// The exit status is 0 when all of it went well; a crash in the plug-in is a
// signal, a sanitizer's report a non-zero status.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pluginterfaces/gui/iplugview.h"
#include "test_host.h"
#include "test_host_controller.h"
#include "test_host_editor.h"
#include "web_view_backend_exports.h"
#include "webview_helper_children.h"

// The installed SDK copy declares the editor view's interface id but
// defines it nowhere.
namespace Steinberg {
DEF_CLASS_IID(IPlugView)
}  // namespace Steinberg

namespace {

using namespace Steinberg;
using namespace plimb::testhost;

using InstallBackend = int (*)(const NorveWebViewBackendFunctions*);

// A web view that shows nothing: enough for the editor to attach.
int fakeView;
void* makeView(void*, int, int, const char*, const char*, const char*, const NorveWebViewPage*) { return &fakeView; }
void loadUrl(void*, const char*) {}
void evaluateScript(void*, const char*, size_t) {}
int addToParent(void*, void*) { return 1; }
void removeFromParent(void*) {}
void setFrameSize(void*, int, int) {}
void removeHandler(void*, const char*) {}
void destroyView(void*) {}

const NorveWebViewBackendFunctions kBackend = {
    NORVE_WEB_VIEW_BACKEND_VERSION, nullptr, &makeView, &loadUrl, &evaluateScript, &addToParent,
    &removeFromParent, &setFrameSize, &removeHandler, &destroyView};

void fail(const std::string& why) {
  std::fprintf(stderr, "plimb-exit-host: %s\n", why.c_str());
  std::_Exit(2);
}

// The page's connection badge, once the controller's hello has reached it.
constexpr uint32_t kConnectedBadge = 0x2f5d33;
constexpr auto kPageLimit = std::chrono::seconds(30);

// How the exit handler takes the view down.
enum class Teardown {
  kShowAgain,    // removed(), attached() again (the page shown once more), removed(), release
  kReleaseOnly,  // release, never removed()
  kStuckHelper,  // the helper stops answering (SIGSTOP), then removed() and release
};

struct Mode {
  const char* name;
  bool window;  // the bundle's own web view in an X11 window
  bool atexit;  // torn down from an atexit handler, else the global's destructor
  Teardown teardown;
};

constexpr Mode kModes[] = {
    {"global", false, false, Teardown::kShowAgain},
    {"atexit", false, true, Teardown::kShowAgain},
    {"window-global", true, false, Teardown::kShowAgain},
    {"window-atexit", true, true, Teardown::kShowAgain},
    {"window-unremoved", true, false, Teardown::kReleaseOnly},
    {"window-stuck-helper", true, false, Teardown::kStuckHelper},
};

// The plug-in as the host holds it, open until the process ends.
class HeldPlugin {
 public:
  void open(const Mode& mode) {
    mode_ = mode;
    std::string error;
    module_ = Module::load(defaultBundlePath(), &error);
    if (!module_) fail(error);
    if (!mode_.window) {
      auto install = reinterpret_cast<InstallBackend>(module_->symbol("norveInstallWebViewBackend"));
      if (install == nullptr || install(&kBackend) != 1) fail("the bundle takes no web-view backend");
    }
    const BridgeFunctions bridge = BridgeFunctions::from(*module_);
    if (!bridge.complete()) fail("the bundle lacks a bridge function");
    session_ = Session::open(*module_, &error);
    if (!session_) fail(error);
    view_ = session_->controller->edit()->createView(Vst::ViewType::kEditor);
    if (view_ == nullptr) fail("no editor view");
    using UiRoot = const char* (*)();
    auto root = reinterpret_cast<UiRoot>(module_->symbol("norvePluginUiRootForDiagnostics"));
    if (root == nullptr || std::strlen(root()) == 0) fail("no UI folder");
    if (mode_.window) {
      window_ = std::make_unique<HostWindow>(900, 620);
      if (!window_->ok()) fail("no host window on the display");
      if (view_->setFrame(&frame_) != kResultOk) fail("the editor view took no frame");
      showPage("at start");
      return;
    }
    if (view_->attached(reinterpret_cast<void*>(0x1), kPlatformTypeX11EmbedWindowID) != kResultOk)
      fail("the editor view did not attach");
    // Both clocks (the controller's and the view's) tick at least once.
    for (int i = 0; i < 20; ++i) {
      bridge.runDueTicks();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // What the host's exit handler does: it saves the project (both states,
  // every parameter's text), the view goes, then the controller and the
  // processor, then the module.
  void close() {
    // A host's loop may still run while it winds up: the page's messages,
    // the helper's channel and both clocks are served from exit handlers.
    if (mode_.window) frame_.runFor(std::chrono::milliseconds(300));
    if (session_) {
      SavedState saved;
      if (session_->save(saved) != kResultOk) fail("the states could not be saved at exit");
      Vst::IEditController* edit = session_->controller->edit();
      for (int32 i = 0; i < edit->getParameterCount(); ++i) {
        Vst::ParameterInfo info{};
        Vst::String128 text{};
        Vst::ParamValue back = 0;
        if (edit->getParameterInfo(i, info) != kResultOk ||
            edit->getParamStringByValue(info.id, edit->getParamNormalized(info.id), text) != kResultOk)
          fail("a parameter's text could not be read at exit");
        edit->getParamValueByString(info.id, text, back);
      }
    }
    // A diagnostics tool in the host asks where the page lives; asked once
    // during the run, so its answer's storage is already there.
    using UiRoot = const char* (*)();
    if (auto root = reinterpret_cast<UiRoot>(module_ ? module_->symbol("norvePluginUiRootForDiagnostics") : nullptr)) {
      if (std::strlen(root()) == 0) fail("no UI folder at exit");
    }
    if (view_ != nullptr && mode_.teardown == Teardown::kStuckHelper) {
      // A helper that hangs as the host goes: the host is gone long before
      // the grace a stopped helper is given runs out.
      for (pid_t helper : helpers_) ::kill(helper, SIGSTOP);
      view_->removed();
    }
    if (view_ != nullptr && mode_.teardown == Teardown::kShowAgain) {
      // Some hosts close and show the editor once more while they wind up.
      view_->removed();
      if (mode_.window) {
        expectNothingLeft("after removed");
        showPage("at exit");
      } else if (view_->attached(reinterpret_cast<void*>(0x1), kPlatformTypeX11EmbedWindowID) != kResultOk) {
        fail("the editor view did not attach again at exit");
      }
      view_->removed();
    }
    if (view_ != nullptr) {
      view_->release();
      view_ = nullptr;
      if (mode_.window) expectNothingLeft("after the view's release");
    }
    session_.reset();
    if (module_ && !mode_.window) {
      if (auto install = reinterpret_cast<InstallBackend>(module_->symbol("norveInstallWebViewBackend")))
        install(nullptr);
    }
    module_.reset();
    if (mode_.window) expectNothingLeft("after the module's unload");
    window_.reset();
  }

  ~HeldPlugin() { close(); }

 private:
  // Attaches the view to the host's window and runs the loop until the page
  // shows the controller's hello; prints the helper that shows it.
  void showPage(const char* when) {
    if (view_->attached(window_->parentHandle(), kPlatformTypeX11EmbedWindowID) != kResultTrue)
      fail(std::string("the editor view did not attach ") + when);
    if (!frame_.runUntil([&] { return window_->shows(kConnectedBadge, 10); }, kPageLimit))
      fail(std::string("the page never showed the controller's hello ") + when);
    // The helper of an earlier page may still be on its way out.
    std::vector<pid_t> started;
    for (pid_t helper : norve::liveHelperChildren())
      if (std::find(helpers_.begin(), helpers_.end(), helper) == helpers_.end()) started.push_back(helper);
    if (started.size() != 1) fail(std::string("not one new editor helper ") + when);
    helpers_.push_back(started[0]);
    std::printf("helper %d\n", static_cast<int>(started[0]));
    std::fflush(stdout);
  }

  // No handler of the editor's on the host's run loop, and (once the
  // server has seen it go) no window of its in the host's.
  void expectNothingLeft(const char* when) {
    if (frame_.eventHandlerCount() != 0 || frame_.timerCount() != 0)
      fail(std::string("the editor left handlers on the host's run loop ") + when);
    if (!frame_.runUntil([&] { return window_->childCount() == 0; }, std::chrono::seconds(5)))
      fail(std::string("the editor left its window in the host's ") + when);
  }

  Mode mode_{};
  std::unique_ptr<Module> module_;
  std::unique_ptr<Session> session_;
  IPlugView* view_ = nullptr;
  // The frame and the window outlive the view: the view unregisters from the
  // frame's loop and its window stands in the host's.
  RunLoopFrame frame_;
  std::unique_ptr<HostWindow> window_;
  std::vector<pid_t> helpers_;  // every helper shown so far
};

// Constructed before main: destroyed after every static the bundle
// constructs later.
HeldPlugin global;
HeldPlugin* fromAtexit = nullptr;

}  // namespace

int main(int argc, char** argv) {
  const std::string name = argc > 1 ? argv[1] : "";
  const Mode* mode = nullptr;
  for (const Mode& m : kModes)
    if (name == m.name) mode = &m;
  if (mode == nullptr) {
    std::string names;
    for (const Mode& m : kModes) names += std::string(names.empty() ? "" : "|") + m.name;
    fail("usage: plimb-exit-host " + names);
  }
  if (mode->atexit) {
    // Registered before the bundle is loaded: it runs after the bundle's
    // statics are destroyed, as a host's handler registered early does.
    fromAtexit = new HeldPlugin;
    std::atexit([] {
      delete fromAtexit;
      fromAtexit = nullptr;
    });
    fromAtexit->open(*mode);
  } else {
    global.open(*mode);
  }
  return 0;
}
