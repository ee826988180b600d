// The two ends of the page bridge inside the web view: the script that
// defines window.norveHost before the page's own scripts run, the sender
// that hands the controller's JSON texts to the page, and the reading of a
// message the page posted.
#pragma once

#include <cstddef>
#include <string>

#include "web_view_backend.h"

namespace norve {

// The name the page posts under: window.webkit.messageHandlers.norve.
inline constexpr const char* kPageMessageHandlerName = "norve";

// Defines window.norveHost (postMessage, onMessage, _deliver) unless the page
// already has one. A handler that throws is reported with console.error and
// does not keep the others from the message.
const std::string& pageScript();

// The script that delivers one JSON text: "window.norveHost &&
// window.norveHost._deliver(<json>);". False, with no script, for a text
// that is not valid UTF-8 (a web view cannot take it as script source).
bool pageDeliveryScript(const std::string& json, std::string& script);

// The sender: evaluates the delivery script of `json` in the view; a text
// that is not valid UTF-8 is dropped.
void deliverToPage(WebView& view, const std::string& json);

// The text of a posted message for the controller: a string body's UTF-8
// bytes up to the first NUL. False for any other body.
bool pageMessageText(const ScriptMessage& message, const char*& data, size_t& length);

}  // namespace norve
