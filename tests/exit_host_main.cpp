// plimb-exit-host: a host that leaves the plug-in's teardown to the process's
// exit, as hosts do that keep their plug-in in a global object. It loads the
// built bundle with dlopen, opens processor and controller, attaches the
// controller's editor view (through a web-view backend of its own, so no X
// server is needed), lets both cadence clocks tick, and returns from main
// with everything still open. The teardown then runs from
//
//   global   a global object's destructor (constructed before main, so it
//            runs after every static the bundle made while main ran)
//   atexit   an atexit handler registered before the bundle was loaded
//
// and saves both states, reads every parameter's text and the UI folder,
// shows the view once more, removes and releases it, terminates and releases
// the controller and the processor, and unloads the module. The exit status
// is 0 when all of it went well; a crash in the plug-in is a signal, a
// sanitizer's report a non-zero status.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "pluginterfaces/gui/iplugview.h"
#include "test_host.h"
#include "test_host_controller.h"
#include "web_view_backend_exports.h"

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

// The plug-in as the host holds it, open until the process ends.
class HeldPlugin {
 public:
  void open() {
    std::string error;
    module_ = Module::load(defaultBundlePath(), &error);
    if (!module_) fail(error);
    auto install = reinterpret_cast<InstallBackend>(module_->symbol("norveInstallWebViewBackend"));
    if (install == nullptr || install(&kBackend) != 1) fail("the bundle takes no web-view backend");
    const BridgeFunctions bridge = BridgeFunctions::from(*module_);
    if (!bridge.complete()) fail("the bundle lacks a bridge function");
    session_ = Session::open(*module_, &error);
    if (!session_) fail(error);
    view_ = session_->controller->edit()->createView(Vst::ViewType::kEditor);
    if (view_ == nullptr) fail("no editor view");
    if (view_->attached(reinterpret_cast<void*>(0x1), kPlatformTypeX11EmbedWindowID) != kResultOk)
      fail("the editor view did not attach");
    using UiRoot = const char* (*)();
    auto root = reinterpret_cast<UiRoot>(module_->symbol("norvePluginUiRootForDiagnostics"));
    if (root == nullptr || std::strlen(root()) == 0) fail("no UI folder");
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
    if (view_ != nullptr) {
      // Some hosts close and show the editor once more while they wind up.
      view_->removed();
      if (view_->attached(reinterpret_cast<void*>(0x1), kPlatformTypeX11EmbedWindowID) != kResultOk)
        fail("the editor view did not attach again at exit");
      view_->removed();
      view_->release();
      view_ = nullptr;
    }
    session_.reset();
    if (module_) {
      if (auto install = reinterpret_cast<InstallBackend>(module_->symbol("norveInstallWebViewBackend")))
        install(nullptr);
    }
    module_.reset();
  }

  ~HeldPlugin() { close(); }

 private:
  std::unique_ptr<Module> module_;
  std::unique_ptr<Session> session_;
  IPlugView* view_ = nullptr;
};

// Constructed before main: destroyed after every static the bundle
// constructs later.
HeldPlugin global;
HeldPlugin* fromAtexit = nullptr;

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "global") {
    global.open();
  } else if (mode == "atexit") {
    // Registered before the bundle is loaded: it runs after the bundle's
    // statics are destroyed, as a host's handler registered early does.
    fromAtexit = new HeldPlugin;
    std::atexit([] {
      delete fromAtexit;
      fromAtexit = nullptr;
    });
    fromAtexit->open();
  } else {
    fail("usage: plimb-exit-host global|atexit");
  }
  return 0;
}
