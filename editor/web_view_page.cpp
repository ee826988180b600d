/*
 * Carries messages across the page bridge in both directions. Outgoing JSON passes validUtf8, is
 * wrapped by pageDeliveryScript into a call of the _deliver function that pageScript defines, and
 * is evaluated in the view by deliverToPage. Incoming messages go through pageMessageText, which
 * exposes the text without copying it.
 */
#include "web_view_page.h"

#include <cstring>

namespace norve {

namespace {

// Strict UTF-8: no overlong forms, no surrogate halves, nothing above
// U+10FFFF.
bool validUtf8(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const unsigned c = p[i];
    size_t extra = 0;
    // The smallest code point that needs this length; a lower result is an overlong form. C0 AF
    // decodes to 0x2F, below 0x80, and is refused.
    unsigned min = 0;
    unsigned cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + extra >= n) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const unsigned cc = p[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

const std::string& pageScript() {
  // Never destroyed: a host may still open an editor from its exit handlers.
  static const std::string& script = *new std::string(
      "(function(){"
      "if(window.norveHost)return;"
      "var handlers=[];"
      "window.norveHost={"
      "postMessage:function(message){"
      "window.webkit.messageHandlers.norve.postMessage(JSON.stringify(message));},"
      "onMessage:function(handler){handlers.push(handler);},"
      "_deliver:function(message){"
      // A copy, so that a handler registered during a delivery first hears
      // the next message.
      "var list=handlers.slice();"
      "for(var i=0;i<list.length;i++){"
      "try{list[i](message);}catch(e){console.error(e);}}}"
      "};"
      "})();");
  return script;
}

bool pageDeliveryScript(const std::string& json, std::string& script) {
  script.clear();
  if (!validUtf8(json)) return false;
  static constexpr char kHead[] = "window.norveHost && window.norveHost._deliver(";
  script.reserve(sizeof kHead + json.size() + 2);
  script.append(kHead);
  // The JSON goes in unquoted, as a script expression, so handlers receive a value rather than a
  // text they must parse.
  script.append(json);
  script.append(");");
  return true;
}

void deliverToPage(WebView& view, const std::string& json) {
  std::string script;
  if (pageDeliveryScript(json, script)) view.evaluateScript(script);
}

// On success data points into message.text, so it is valid only while the message lives unchanged.
// An empty string body still succeeds, with length 0.
bool pageMessageText(const ScriptMessage& message, const char*& data, size_t& length) {
  data = nullptr;
  length = 0;
  if (!message.isString) return false;
  data = message.text.c_str();
  length = std::strlen(data);
  return true;
}

}  // namespace norve
