// The editor view of the built bundle as a host asks for it: the UI folder
// the bundle finds beside its library, the view's platform type and first
// size, and what a host sees while no web-view backend is installed.
#include <filesystem>
#include <string>
#include <vector>

#include "bundle_host.h"
#include "pluginterfaces/gui/iplugview.h"
#include "test_host_controller.h"
#include "web_view_backend_exports.h"

// The installed SDK copy declares the editor view's interface id but
// defines it nowhere.
namespace Steinberg {
DEF_CLASS_IID(IPlugView)
}  // namespace Steinberg

namespace plimb::bundletest {
namespace {

namespace fs = std::filesystem;
using testhost::BridgeFunctions;
using testhost::PageRecorder;
using testhost::Session;

TEST(EditorView, TheBundleFindsItsUiFolderBesideItsLibrary) {
  auto root = reinterpret_cast<const char* (*)()>(module().symbol("norvePluginUiRootForDiagnostics"));
  ASSERT_NE(root, nullptr);
  const fs::path expected = fs::canonical(fs::path(module().libraryPath()).parent_path().parent_path() / "Resources/ui");
  EXPECT_EQ(std::string(root()), expected.string());
  for (const char* file : {"index.html", "app.js", "style.css", "manifest.json"})
    EXPECT_TRUE(fs::is_regular_file(expected / file)) << file;
}

TEST(EditorView, AFrameWithoutARunLoopGetsAnEditorErrorAndNoWebView) {
  std::string error;
  auto s = Session::open(module(), &error);
  ASSERT_TRUE(s) << error;
  const BridgeFunctions bridge = BridgeFunctions::from(module());
  PageRecorder page;
  ASSERT_EQ(page.attach(bridge, s->controller->edit()), 1);
  PageRecorder::send(bridge, s->controller->edit(), "{\"type\":\"norve.diag.subscribe\",\"feeds\":[\"lifecycle\"]}");

  EXPECT_EQ(s->controller->edit()->createView("inspector"), nullptr);
  IPlugView* view = s->controller->edit()->createView(Vst::ViewType::kEditor);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->isPlatformTypeSupported(kPlatformTypeX11EmbedWindowID), kResultTrue);
  EXPECT_EQ(view->isPlatformTypeSupported(kPlatformTypeNSView), kResultFalse);
  ViewRect size;
  ASSERT_EQ(view->getSize(&size), kResultOk);
  EXPECT_EQ(size.getWidth(), 900);
  EXPECT_EQ(size.getHeight(), 620);

  page.clear();
  EXPECT_EQ(view->attached(reinterpret_cast<void*>(0x1), kPlatformTypeX11EmbedWindowID), kResultFalse);
  const std::vector<std::string> events = page.ofType("norve.lifecycle");
  ASSERT_EQ(events.size(), 1u);
  // No frame at all offers no run loop, which the helper-process web view needs.
  EXPECT_NE(events[0].find("\"kind\":\"editorError\",\"detail\":{\"reason\":\"host offers no run loop for the editor\"}"),
            std::string::npos)
      << events[0];
  EXPECT_EQ(view->removed(), kResultOk);
  view->release();
  EXPECT_EQ(page.ofType("norve.lifecycle").size(), 1u) << "a view never opened is never closed";
  PageRecorder::detach(bridge, s->controller->edit());
}

TEST(EditorView, OnlyACompleteBackendTableOfThisVersionIsTaken) {
  auto install = reinterpret_cast<int (*)(const NorveWebViewBackendFunctions*)>(
      module().symbol("norveInstallWebViewBackend"));
  ASSERT_NE(install, nullptr);
  NorveWebViewBackendFunctions table{};
  table.version = NORVE_WEB_VIEW_BACKEND_VERSION;
  EXPECT_EQ(install(&table), 0) << "no functions";
  table.version = NORVE_WEB_VIEW_BACKEND_VERSION + 1;
  EXPECT_EQ(install(&table), 0);
  EXPECT_EQ(install(nullptr), 1);
}

}  // namespace
}  // namespace plimb::bundletest
