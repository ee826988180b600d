// The page bridge's texts inside the web view: the delivery script the
// sender evaluates and the reading of posted messages.
#include "web_view_page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norve {
namespace {

// Stands in for a platform view and keeps each evaluated script in order, so a test can check both
// what was sent and that nothing was.
class ScriptRecorder : public WebView {
 public:
  std::vector<std::string> scripts;
  void loadUrl(const std::string&) override {}
  void evaluateScript(const std::string& script) override { scripts.push_back(script); }
  bool addToParent(void*) override { return true; }
  void removeFromParent() override {}
  void setFrameSize(int, int) override {}
  void removeScriptMessageHandler(const std::string&) override {}
};

TEST(WebViewPage, TheSenderDeliversValidUtf8AndDropsTheRest) {
  ScriptRecorder view;
  deliverToPage(view, "{\"type\":\"norve.hello\"}");
  // Covers a two-byte and a four-byte sequence, which must arrive unchanged.
  deliverToPage(view, "{\"name\":\"Caf\xc3\xa9 \xf0\x9f\x8e\xb8\"}");
  ASSERT_EQ(view.scripts.size(), 2u);
  EXPECT_EQ(view.scripts[0], "window.norveHost && window.norveHost._deliver({\"type\":\"norve.hello\"});");
  EXPECT_EQ(view.scripts[1],
            "window.norveHost && window.norveHost._deliver({\"name\":\"Caf\xc3\xa9 \xf0\x9f\x8e\xb8\"});");

  // In order: a byte that starts no sequence, a lead byte followed by a quote, an overlong '/',
  // the surrogate U+D800, U+110000 just above the limit, and a three-byte sequence with one byte
  // missing.
  for (const char* bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "ok\xe2\x82"}) {
    // Starts non-empty to show that a refusal also clears what the caller passed in.
    std::string script = "left over";
    EXPECT_FALSE(pageDeliveryScript(std::string("{\"s\":\"") + bad + "\"}", script)) << bad;
    EXPECT_TRUE(script.empty());
    deliverToPage(view, bad);
  }
  // Still the two scripts from above, so none of the bad texts reached the view.
  EXPECT_EQ(view.scripts.size(), 2u);
}

TEST(WebViewPage, OnlyStringBodiesReachTheController) {
  const char* data = nullptr;
  size_t length = 0;
  ScriptMessage text{true, "{\"type\":\"norve.ready\"}"};
  ASSERT_TRUE(pageMessageText(text, data, length));
  EXPECT_EQ(std::string(data, length), "{\"type\":\"norve.ready\"}");

  // The text ends at its first NUL, as a C string of the body would.
  ScriptMessage cut{true, std::string("{}\0tail", 7)};
  // The explicit size of 7 keeps the NUL and "tail" in the body; only the two bytes before the NUL
  // are reported.
  ASSERT_TRUE(pageMessageText(cut, data, length));
  EXPECT_EQ(length, 2u);

  ScriptMessage number{false, ""};
  // data and length still hold the previous result here, so the checks below prove that a refusal
  // resets them.
  EXPECT_FALSE(pageMessageText(number, data, length));
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(length, 0u);
}

// Looks only for fragments of the script's text; the script itself is not run.
TEST(WebViewPage, ThePageScriptGuardsAnExistingHostAndIsolatesHandlers) {
  const std::string& s = pageScript();
  EXPECT_NE(s.find("if(window.norveHost)return;"), std::string::npos);
  EXPECT_NE(s.find("window.webkit.messageHandlers.norve.postMessage(JSON.stringify(message))"), std::string::npos);
  EXPECT_NE(s.find("catch(e){console.error(e);}"), std::string::npos);
}

}  // namespace
}  // namespace norve
