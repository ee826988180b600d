/*
 * Turns web-view messages into length-prefixed byte frames and back, in two layers. The outer
 * layer puts a payload behind a five-byte header and, on receipt, cuts a byte stream split at any
 * point back into frames. The inner layer packs structs into payloads with the put helpers and
 * unpacks them through PayloadCursor in the same field order, so an encoder and its decoder must
 * change together. Decoders fill a local struct and assign it to the caller's once the entire
 * payload has been accepted.
 */
#include "webview_frames.h"

#include <cstring>

namespace norve {

namespace {

void putU32(std::string& out, uint32_t v) {
  // Shifting fixes the wire order whatever the machine's own: 0x01020304 goes out as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void putU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void putText(std::string& out, std::string_view text) {
  putU32(out, static_cast<uint32_t>(text.size()));
  out.append(text.data(), text.size());
}

uint32_t readU32At(const char* p) {
  uint32_t v = 0;
  // The step through unsigned char matters where char is signed: a byte 0xFF would otherwise widen
  // to 0xFFFFFFFF and set the higher bytes too.
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

// Reads fields front to back; any read past the end marks the whole payload bad.
class PayloadCursor {
 public:
  explicit PayloadCursor(std::string_view payload) : rest_(payload) {}

  uint32_t u32() {
    if (rest_.size() < 4) return fail();
    uint32_t v = readU32At(rest_.data());
    rest_.remove_prefix(4);
    return v;
  }
  uint64_t u64() {
    // Two statements, because the low half comes first and the operands of a single expression
    // have no fixed order.
    uint64_t lo = u32();
    uint64_t hi = u32();
    return lo | (hi << 32);
  }
  std::string text() {
    uint32_t n = u32();
    // The claimed length is held against what is left before anything is copied, so 100 claimed
    // over 3 bytes allocates nothing.
    if (!ok_ || rest_.size() < n) {
      fail();
      return {};
    }
    std::string s(rest_.substr(0, n));
    rest_.remove_prefix(n);
    return s;
  }
  std::string remainder() {
    std::string s(rest_);
    rest_ = {};
    return s;
  }
  // Every field was there and nothing is left over.
  bool done() const { return ok_ && rest_.empty(); }

 private:
  // Emptying rest_ makes later u32() and text() calls fail or come back empty, so decoders read
  // straight through and ask done() once. The 0 is a filler value.
  uint32_t fail() {
    ok_ = false;
    rest_ = {};
    return 0;
  }
  std::string_view rest_;
  bool ok_ = true;
};

}  // namespace

bool isWebViewFrameKind(uint8_t kind) {
  // The enum has a fixed underlying type, so the cast is defined even for a byte that matches no
  // enumerator. A new kind must be listed here or the reader refuses it.
  switch (static_cast<WebViewFrameKind>(kind)) {
    case WebViewFrameKind::kOpen:
    case WebViewFrameKind::kEvaluate:
    case WebViewFrameKind::kResource:
    case WebViewFrameKind::kResize:
    case WebViewFrameKind::kQuit:
    case WebViewFrameKind::kReady:
    case WebViewFrameKind::kPageMessage:
    case WebViewFrameKind::kRequest:
    case WebViewFrameKind::kFailure:
      return true;
  }
  return false;
}

bool appendWebViewFrame(std::string& out, WebViewFrameKind kind, std::string_view payload) {
  if (payload.size() > kWebViewFrameMaxPayload) return false;
  out.push_back(static_cast<char>(kind));
  putU32(out, static_cast<uint32_t>(payload.size()));
  out.append(payload.data(), payload.size());
  return true;
}

// Writes kind and payload only when it returns kFrame, at most one frame a call, so callers loop
// until another result comes back.
WebViewFrameReader::Result WebViewFrameReader::next(WebViewFrameKind& kind, std::string& payload) {
  if (broken_) return Result::kMalformed;
  const size_t avail = buffer_.size() - start_;
  if (avail < kWebViewFrameHeader) return Result::kNeedMore;
  const char* head = buffer_.data() + start_;
  const uint8_t k = static_cast<unsigned char>(head[0]);
  const uint32_t length = readU32At(head + 1);
  // Judge the header before waiting for the payload, so an oversized length
  // is refused at once instead of being buffered towards.
  if (!isWebViewFrameKind(k) || length > kWebViewFrameMaxPayload) {
    broken_ = true;
    buffer_.clear();
    start_ = 0;
    return Result::kMalformed;
  }
  // avail is at least 5 here, so the subtraction cannot wrap. start_ has not moved, and the next
  // call parses the same header again.
  if (avail - kWebViewFrameHeader < length) return Result::kNeedMore;
  kind = static_cast<WebViewFrameKind>(k);
  // Copied out before the trimming below, since head points into buffer_.
  payload.assign(head + kWebViewFrameHeader, length);
  start_ += kWebViewFrameHeader + length;
  // Drop consumed bytes once they are the larger part of the buffer, so a
  // long session does not grow it.
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > buffer_.size() / 2) {
    // With 100 bytes buffered, 60 consumed moves the other 40 down, while 40 consumed moves
    // nothing. Fewer bytes are moved than dropped, which keeps the copying in proportion to the
    // traffic.
    buffer_.erase(0, start_);
    start_ = 0;
  }
  return Result::kFrame;
}

std::string encodeWebViewOpen(const WebViewOpen& open) {
  std::string out;
  putU64(out, open.parentWindow);
  putU32(out, open.width);
  putU32(out, open.height);
  putText(out, open.url);
  putText(out, open.pageScript);
  return out;
}

bool decodeWebViewOpen(std::string_view payload, WebViewOpen& open) {
  PayloadCursor c(payload);
  WebViewOpen o;
  o.parentWindow = c.u64();
  o.width = c.u32();
  o.height = c.u32();
  o.url = c.text();
  o.pageScript = c.text();
  if (!c.done()) return false;
  open = std::move(o);
  return true;
}

std::string encodeWebViewSize(const WebViewSize& size) {
  std::string out;
  putU32(out, size.width);
  putU32(out, size.height);
  return out;
}

bool decodeWebViewSize(std::string_view payload, WebViewSize& size) {
  PayloadCursor c(payload);
  WebViewSize s;
  s.width = c.u32();
  s.height = c.u32();
  if (!c.done()) return false;
  size = s;
  return true;
}

std::string encodeWebViewRequest(const WebViewRequest& request) {
  std::string out;
  putU32(out, request.id);
  putText(out, request.uri);
  return out;
}

bool decodeWebViewRequest(std::string_view payload, WebViewRequest& request) {
  PayloadCursor c(payload);
  WebViewRequest r;
  r.id = c.u32();
  r.uri = c.text();
  if (!c.done()) return false;
  request = std::move(r);
  return true;
}

std::string encodeWebViewResource(const WebViewResource& resource) {
  std::string out;
  putU32(out, resource.id);
  putU32(out, resource.found ? 1u : 0u);
  putText(out, resource.mimeType);
  // The body has no length of its own: it runs to the end of the payload and must therefore stay
  // the last field.
  out.append(resource.body);
  return out;
}

bool decodeWebViewResource(std::string_view payload, WebViewResource& resource) {
  PayloadCursor c(payload);
  WebViewResource r;
  r.id = c.u32();
  const uint32_t found = c.u32();
  r.mimeType = c.text();
  r.body = c.remainder();
  // remainder() leaves nothing over, so done() fails here only when the id, flag or MIME type was
  // cut short.
  if (!c.done() || found > 1) return false;
  r.found = found == 1;
  resource = std::move(r);
  return true;
}

}  // namespace norve
