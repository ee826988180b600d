// The framed channel between the plug-in and its web-view helper process.
//
// The web view runs in a helper program of its own (hosts bring their own
// toolkit, and two toolkit versions in one process do not mix), joined to the
// plug-in by one socket pair. Every message is a frame: one kind byte, a
// 32-bit little-endian payload length, then the payload. Lengths are bounded,
// so a broken or hostile peer can never make the other side allocate without
// limit; a malformed frame ends the channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace norve {

enum class WebViewFrameKind : uint8_t {
  // plug-in -> helper
  kOpen = 'O',      // parent window, size, page URL and page script
  kEvaluate = 'J',  // a script to run in the page
  kResource = 'A',  // the answer to a resource request
  kResize = 'S',    // new view size
  kQuit = 'Q',      // close the window and exit
  // helper -> plug-in
  kReady = 'H',       // the page's window is embedded
  kPageMessage = 'M', // a text the page posted
  kRequest = 'R',     // a "norve-ui" resource the page asks for
  kFailure = 'E',     // the helper could not do what it was asked
};

// The largest payload either side accepts. Resources (page scripts, images)
// are the largest frames.
inline constexpr uint32_t kWebViewFrameMaxPayload = 16u * 1024u * 1024u;
inline constexpr size_t kWebViewFrameHeader = 5;

bool isWebViewFrameKind(uint8_t kind);

// Appends one frame to `out`; false (nothing appended) when the payload is
// larger than the limit.
bool appendWebViewFrame(std::string& out, WebViewFrameKind kind, std::string_view payload);

// Collects bytes as they arrive and hands out whole frames.
class WebViewFrameReader {
 public:
  enum class Result { kFrame, kNeedMore, kMalformed };

  void feed(const char* data, size_t length) { buffer_.append(data, length); }
  // The next whole frame, if one is there. kMalformed (an unknown kind or a
  // length over the limit) is final: the channel must be closed.
  Result next(WebViewFrameKind& kind, std::string& payload);
  size_t buffered() const { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  size_t start_ = 0;
  bool broken_ = false;
};

// Payload layouts. Integers are little-endian; texts are a 32-bit length
// followed by the bytes.
struct WebViewOpen {
  uint64_t parentWindow = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  std::string url;
  std::string pageScript;
};
std::string encodeWebViewOpen(const WebViewOpen& open);
bool decodeWebViewOpen(std::string_view payload, WebViewOpen& open);

struct WebViewSize {
  uint32_t width = 0;
  uint32_t height = 0;
};
std::string encodeWebViewSize(const WebViewSize& size);
bool decodeWebViewSize(std::string_view payload, WebViewSize& size);

// A resource request (helper -> plug-in): the request's id and its URI.
struct WebViewRequest {
  uint32_t id = 0;
  std::string uri;
};
std::string encodeWebViewRequest(const WebViewRequest& request);
bool decodeWebViewRequest(std::string_view payload, WebViewRequest& request);

// A resource answer (plug-in -> helper): found or not, its MIME type and bytes.
struct WebViewResource {
  uint32_t id = 0;
  bool found = false;
  std::string mimeType;
  std::string body;
};
std::string encodeWebViewResource(const WebViewResource& resource);
bool decodeWebViewResource(std::string_view payload, WebViewResource& resource);

}  // namespace norve
