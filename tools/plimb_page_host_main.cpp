// plimb-page-host: the plug-in's editor as a host shows it, with the web view
// played by a program on the other end of standard input and output (the
// browser test drives a real browser with it).
//
// It loads the built bundle through the project's test host, opens a
// processor and controller joined as hosts join them, installs a web-view
// backend through the bundle's exported functions and asks the controller
// for its "editor" view. Whatever the plug-in asks of the web view comes out
// on standard output as one JSON object a line ("make", "load", "eval",
// "size", ...); commands come in on standard input, one a line:
//
//   open W H              create the editor view at W x H and attach it
//   open2 W H             a second editor view of the same controller; what
//                         its web view is asked comes out with "view":2
//   post TEXT             the page posts the string TEXT (rest of the line)
//   post2 TEXT            the second view's page posts TEXT
//   postother             the page posts a body that is not a string
//   request ID URL        a request of the page's custom scheme
//   automate ID VALUE     host automation: setParamNormalized on the controller
//   handler / clearhandler   the edits the controller reported to the host
//   mapping BUS CHANNEL CC   the controller's MIDI-mapping answer
//   rate HZ               a new processing setup at HZ, reactivated
//   failsetup             a processing setup the processor must refuse
//   resize W H            the host resizes the view (checkSizeConstraint, onSize)
//   close / close2        the host removes and releases the view
//   sync N                answers {"op":"sync","n":N} once all before it is done
//   quit
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "pluginterfaces/gui/iplugview.h"
#include "pluginterfaces/vst/ivstmidicontrollers.h"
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

// The backend table's types: plain C declarations, the same a program that
// supplies the bundle's web view compiles against; the functions themselves
// are found in the loaded module by name.
using SchemeAnswer = NorveSchemeAnswer;
using WebViewPage = NorveWebViewPage;
using WebViewBackendFunctions = NorveWebViewBackendFunctions;
using InstallBackend = int (*)(const WebViewBackendFunctions*);

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char b[8];
          std::snprintf(b, sizeof b, "\\u%04x", c);
          out += b;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string base64(const char* data, size_t n) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    const uint32_t b0 = static_cast<unsigned char>(data[i]);
    const uint32_t b1 = i + 1 < n ? static_cast<unsigned char>(data[i + 1]) : 0;
    const uint32_t b2 = i + 2 < n ? static_cast<unsigned char>(data[i + 2]) : 0;
    const uint32_t v = (b0 << 16) | (b1 << 8) | b2;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += i + 1 < n ? abc[(v >> 6) & 63] : '=';
    out += i + 2 < n ? abc[v & 63] : '=';
  }
  return out;
}

void emit(const std::string& json) {
  std::fwrite(json.data(), 1, json.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Web views by number: 1 is the browser page, 2 a second view whose web
// view is only this log.
struct FakeView {
  int number = 1;
  const WebViewPage* page = nullptr;
  bool handlerRemoved = false;
};
FakeView* views[3] = {};
int makingView = 1;  // the number of the view the next "make" is for

// One op of a web view: the second view's carry its number.
void emitFor(void* view, std::string json) {
  const int number = static_cast<FakeView*>(view)->number;
  if (number != 1) json.insert(json.size() - 1, ",\"view\":" + std::to_string(number));
  emit(json);
}

void* makeView(void*, int width, int height, const char* userScript, const char* handlerName, const char* scheme,
               const WebViewPage* page) {
  auto* v = new FakeView;
  v->number = makingView;
  v->page = page;
  views[v->number] = v;
  emitFor(v, "{\"op\":\"make\",\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) +
                 ",\"script\":" + quoted(userScript) + ",\"handler\":" + quoted(handlerName) +
                 ",\"scheme\":" + quoted(scheme) + "}");
  return v;
}
void loadUrl(void* view, const char* url) { emitFor(view, "{\"op\":\"load\",\"url\":" + quoted(url) + "}"); }
void evaluateScript(void* view, const char* script, size_t length) {
  emitFor(view, "{\"op\":\"eval\",\"script\":" + quoted(std::string(script, length)) + "}");
}
int addToParent(void* view, void*) {
  emitFor(view, "{\"op\":\"parent\"}");
  return 1;
}
void removeFromParent(void* view) { emitFor(view, "{\"op\":\"unparent\"}"); }
void setFrameSize(void* view, int width, int height) {
  emitFor(view,
          "{\"op\":\"size\",\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) + "}");
}
void removeHandler(void* view, const char* name) {
  static_cast<FakeView*>(view)->handlerRemoved = true;
  emitFor(view, "{\"op\":\"unhandler\",\"name\":" + quoted(name) + "}");
}
void destroyView(void* view) {
  auto* v = static_cast<FakeView*>(view);
  if (views[v->number] == v) views[v->number] = nullptr;
  emitFor(v, "{\"op\":\"destroy\"}");
  delete v;
}

void answer(void* context, int error, const char* mimeType, const char* textEncoding, const char* body,
            size_t length) {
  const std::string& id = *static_cast<const std::string*>(context);
  emit("{\"op\":\"response\",\"id\":" + id + ",\"error\":" + std::to_string(error) +
       ",\"mime\":" + quoted(mimeType ? mimeType : "") + ",\"encoding\":" + quoted(textEncoding ? textEncoding : "") +
       ",\"body\":" + quoted(base64(body, body ? length : 0)) + "}");
}

class PageHost {
 public:
  bool start(std::string& error) {
    module_ = Module::load(defaultBundlePath(), &error);
    if (!module_) return false;
    auto install = reinterpret_cast<InstallBackend>(module_->symbol("norveInstallWebViewBackend"));
    if (install == nullptr) {
      error = "the bundle exports no norveInstallWebViewBackend";
      return false;
    }
    static const WebViewBackendFunctions table = {
        NORVE_WEB_VIEW_BACKEND_VERSION, nullptr, &makeView, &loadUrl, &evaluateScript, &addToParent,
        &removeFromParent, &setFrameSize, &removeHandler, &destroyView};
    if (install(&table) != 1) {
      error = "the bundle refused the web-view backend";
      return false;
    }
    bridge_ = BridgeFunctions::from(*module_);
    session_ = Session::open(*module_, &error);
    if (!session_) return false;
    Processor& p = *session_->processor;
    if (p.setup(48000.0, 512) != kResultOk || p.setActive(true) != kResultOk) {
      error = "the processor refused 48000 Hz";
      return false;
    }
    p.setProcessing(true);
    return true;
  }

  void stop() {
    closeView(2);
    closeView(1);
    session_.reset();
    if (module_) {
      if (auto install = reinterpret_cast<InstallBackend>(module_->symbol("norveInstallWebViewBackend"))) {
        install(nullptr);
      }
    }
    module_.reset();
  }

  void pump() {
    if (bridge_.runDueTicks) bridge_.runDueTicks();
  }

  // One command; false for quit.
  bool run(const std::string& line) {
    std::istringstream in(line);
    std::string op;
    in >> op;
    Vst::IEditController* edit = session_->controller->edit();
    if (op == "open" || op == "open2") {
      int w = 0, h = 0;
      in >> w >> h;
      const int number = op == "open" ? 1 : 2;
      closeView(number);
      IPlugView*& view = views_[number];
      view = edit->createView(Vst::ViewType::kEditor);
      tresult attached = kResultFalse;
      ViewRect r(0, 0, w, h);
      if (view != nullptr) {
        view->checkSizeConstraint(&r);
        view->onSize(&r);
        makingView = number;
        attached = view->attached(reinterpret_cast<void*>(0x1), kPlatformTypeX11EmbedWindowID);
        makingView = 1;
      }
      emit("{\"op\":\"opened\",\"view\":" + std::string(view ? "true" : "false") +
           ",\"attached\":" + std::to_string(attached) + ",\"width\":" + std::to_string(r.getWidth()) +
           ",\"height\":" + std::to_string(r.getHeight()) + "}");
    } else if (op == "post" || op == "post2" || op == "postother") {
      const FakeView* v = views[op == "post2" ? 2 : 1];
      if (v != nullptr && !v->handlerRemoved) {
        const WebViewPage* page = v->page;
        if (op != "postother") {
          const size_t start = op.size() + 1;
          std::string text = line.size() > start ? line.substr(start) : std::string();
          page->scriptMessage(page->context, 1, text.data(), text.size());
        } else {
          page->scriptMessage(page->context, 0, nullptr, 0);
        }
      }
    } else if (op == "request") {
      std::string id, url;
      in >> id >> url;
      if (views[1] != nullptr) {
        const WebViewPage* page = views[1]->page;
        page->schemeRequest(page->context, url.c_str(), &answer, &id);
      } else {
        answer(&id, -1100, nullptr, nullptr, nullptr, 0);
      }
    } else if (op == "automate") {
      unsigned id = 0;
      double value = 0;
      in >> id >> value;
      edit->setParamNormalized(id, value);
    } else if (op == "handler") {
      std::string calls;
      for (const std::string& c : session_->handler.describe()) {
        if (!calls.empty()) calls += ',';
        calls += quoted(c);
      }
      emit("{\"op\":\"handler\",\"calls\":[" + calls + "]}");
    } else if (op == "clearhandler") {
      session_->handler.clear();
    } else if (op == "mapping") {
      int bus = 0, channel = 0, cc = 0;
      in >> bus >> channel >> cc;
      Vst::ParamID id = 0xFFFFFFFFu;
      tresult result = kResultFalse;
      if (auto* mapping = session_->controller->query<Vst::IMidiMapping>()) {
        result = mapping->getMidiControllerAssignment(bus, static_cast<int16>(channel),
                                                      static_cast<Vst::CtrlNumber>(cc), id);
        mapping->release();
      }
      emit("{\"op\":\"mapping\",\"result\":" + std::to_string(result) + ",\"id\":" + std::to_string(id) + "}");
    } else if (op == "rate") {
      double rate = 0;
      in >> rate;
      Processor& p = *session_->processor;
      p.setProcessing(false);
      p.setActive(false);
      const tresult setup = p.setup(rate, 512);
      const tresult active = p.setActive(true);
      p.setProcessing(true);
      emit("{\"op\":\"rate\",\"setup\":" + std::to_string(setup) + ",\"active\":" + std::to_string(active) + "}");
    } else if (op == "failsetup") {
      const tresult r = session_->processor->setup(5.0e6, 512);
      emit("{\"op\":\"failsetup\",\"result\":" + std::to_string(r) + "}");
    } else if (op == "resize") {
      int w = 0, h = 0;
      in >> w >> h;
      ViewRect r(0, 0, w, h);
      if (views_[1] != nullptr) {
        views_[1]->checkSizeConstraint(&r);
        views_[1]->onSize(&r);
      }
      emit("{\"op\":\"resized\",\"width\":" + std::to_string(r.getWidth()) +
           ",\"height\":" + std::to_string(r.getHeight()) + "}");
    } else if (op == "close" || op == "close2") {
      closeView(op == "close" ? 1 : 2);
      emit("{\"op\":\"closed\"}");
    } else if (op == "sync") {
      std::string n;
      in >> n;
      emit("{\"op\":\"sync\",\"n\":" + quoted(n) + "}");
    } else if (op == "quit") {
      return false;
    } else if (!op.empty()) {
      std::fprintf(stderr, "plimb-page-host: unknown command %s\n", op.c_str());
    }
    return true;
  }

 private:
  void closeView(int number) {
    IPlugView*& view = views_[number];
    if (view == nullptr) return;
    view->removed();
    view->release();
    view = nullptr;
  }

  std::unique_ptr<Module> module_;
  BridgeFunctions bridge_;
  std::unique_ptr<Session> session_;
  IPlugView* views_[3] = {};  // by number, as the web views
};

}  // namespace

int main() {
  PageHost host;
  std::string error;
  if (!host.start(error)) {
    std::fprintf(stderr, "plimb-page-host: %s\n", error.c_str());
    return 1;
  }
  emit("{\"op\":\"ready\"}");
  std::string pending;
  bool running = true;
  while (running) {
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&fd, 1, 10);
    host.pump();
    if (ready <= 0) continue;
    char buffer[65536];
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got <= 0) break;
    pending.append(buffer, static_cast<size_t>(got));
    size_t nl;
    while (running && (nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      running = host.run(line);
    }
  }
  host.stop();
  return 0;
}
