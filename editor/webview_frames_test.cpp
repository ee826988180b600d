/*
 * Exercises the frame layer and the payload codecs purely in memory, with no socket or helper
 * process. The framing tests build bytes with appendWebViewFrame and feed them to a
 * WebViewFrameReader, in pieces or as bare bad headers. The payload tests encode structs, then
 * decode them intact, cut short, padded or with one byte altered. The altered-byte cases index
 * straight into the encoded layout, so moving a field means moving those offsets.
 */
#include "webview_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norve {
namespace {

std::string frame(WebViewFrameKind kind, const std::string& payload) {
  std::string out;
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
  // used in a function that returns a string.
  EXPECT_TRUE(appendWebViewFrame(out, kind, payload));
  return out;
}

TEST(WebViewFrames, FramesArriveWholeHoweverTheBytesAreSplit) {
  std::string stream = frame(WebViewFrameKind::kPageMessage, "{\"type\":\"norve.hello\"}") +
                       frame(WebViewFrameKind::kQuit, "") +
                       frame(WebViewFrameKind::kEvaluate, std::string(70000, 'x'));
  // The stream is 27 + 5 + 70005 = 70037 bytes. Steps of 1 and 3 split the headers themselves,
  // 4096 spreads the last frame over 18 feeds, and the full size delivers three frames in one
  // feed.
  for (size_t step : {size_t{1}, size_t{3}, size_t{4096}, stream.size()}) {
    WebViewFrameReader reader;
    std::vector<std::pair<WebViewFrameKind, std::string>> got;
    for (size_t at = 0; at < stream.size(); at += step) {
      reader.feed(stream.data() + at, std::min(step, stream.size() - at));
      WebViewFrameKind kind{};
      std::string payload;
      while (reader.next(kind, payload) == WebViewFrameReader::Result::kFrame) got.emplace_back(kind, payload);
    }
    // Fatal, since the lines below index got.
    ASSERT_EQ(got.size(), 3u) << "step " << step;
    EXPECT_EQ(got[0].first, WebViewFrameKind::kPageMessage);
    EXPECT_EQ(got[0].second, "{\"type\":\"norve.hello\"}");
    EXPECT_EQ(got[1].first, WebViewFrameKind::kQuit);
    EXPECT_EQ(got[1].second, "");
    EXPECT_EQ(got[2].second.size(), 70000u);
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

// The headers come without payload bytes, so a reader that waited for the payload first would
// answer kNeedMore to the oversized ones.
TEST(WebViewFrames, AHeaderOverTheLimitOrOfUnknownKindIsRefusedAtOnceAndForGood) {
  struct Case {
    const char* name;
    std::string header;
  };
  // 16777217, or 0x01000001: its little-endian bytes are 01 00 00 01.
  const uint32_t over = kWebViewFrameMaxPayload + 1;
  const Case cases[] = {
      {"length over the limit",
       std::string{'M', char(over & 0xFF), char((over >> 8) & 0xFF), char((over >> 16) & 0xFF), char(over >> 24)}},
      {"largest length", std::string{'R', '\xFF', '\xFF', '\xFF', '\xFF'}},
      {"unknown kind", std::string{'z', 0, 0, 0, 0}},
      {"zero kind", std::string(5, '\0')},
  };
  for (const Case& c : cases) {
    WebViewFrameReader reader;
    reader.feed(c.header.data(), c.header.size());
    WebViewFrameKind kind{};
    std::string payload;
    EXPECT_EQ(reader.next(kind, payload), WebViewFrameReader::Result::kMalformed) << c.name;
    // Nothing the peer sends afterwards revives the channel.
    std::string good = frame(WebViewFrameKind::kQuit, "");
    // This frame is valid by itself, so a second kMalformed can only come from the reader
    // remembering the first.
    reader.feed(good.data(), good.size());
    EXPECT_EQ(reader.next(kind, payload), WebViewFrameReader::Result::kMalformed) << c.name;
  }
}

TEST(WebViewFrames, APayloadOverTheLimitIsNotWritten) {
  std::string out = "keep";
  EXPECT_FALSE(appendWebViewFrame(out, WebViewFrameKind::kResource, std::string(kWebViewFrameMaxPayload + 1, 'a')));
  EXPECT_EQ(out, "keep");
  EXPECT_TRUE(appendWebViewFrame(out, WebViewFrameKind::kResource, std::string(kWebViewFrameMaxPayload, 'a')));
  // The 4 is the "keep" already in out: 4 + 5 + 16777216 bytes. A payload of exactly the limit is
  // accepted.
  EXPECT_EQ(out.size(), 4 + kWebViewFrameHeader + kWebViewFrameMaxPayload);
}

TEST(WebViewFrames, PayloadsRoundTrip) {
  // The two halves of the window value differ, so swapping or losing one would show. The script's
  // explicit length carries it past the embedded NUL: 22 bytes, the NUL, "tail" and the literal's
  // own terminator make 28.
  WebViewOpen open{0x1234567890ABCDEFull, 900, 620, "norve-ui://bundle-0123456789abcdef/index.html",
                   std::string("window.norveHost = {};\0tail", 28)};
  WebViewOpen openBack;
  ASSERT_TRUE(decodeWebViewOpen(encodeWebViewOpen(open), openBack));
  EXPECT_EQ(openBack.parentWindow, open.parentWindow);
  EXPECT_EQ(openBack.width, 900u);
  EXPECT_EQ(openBack.height, 620u);
  EXPECT_EQ(openBack.url, open.url);
  EXPECT_EQ(openBack.pageScript, open.pageScript);

  WebViewSize sizeBack;
  ASSERT_TRUE(decodeWebViewSize(encodeWebViewSize({1500, 1000}), sizeBack));
  EXPECT_EQ(sizeBack.width, 1500u);
  EXPECT_EQ(sizeBack.height, 1000u);

  WebViewRequest requestBack;
  ASSERT_TRUE(decodeWebViewRequest(encodeWebViewRequest({7, "norve-ui://bundle-x/app.js?v=1"}), requestBack));
  EXPECT_EQ(requestBack.id, 7u);
  EXPECT_EQ(requestBack.uri, "norve-ui://bundle-x/app.js?v=1");

  WebViewResource resource{9, true, "text/javascript", std::string("a\0b", 3)};
  WebViewResource resourceBack;
  ASSERT_TRUE(decodeWebViewResource(encodeWebViewResource(resource), resourceBack));
  EXPECT_EQ(resourceBack.id, 9u);
  EXPECT_TRUE(resourceBack.found);
  EXPECT_EQ(resourceBack.mimeType, "text/javascript");
  EXPECT_EQ(resourceBack.body, resource.body);
}

TEST(WebViewFrames, TruncatedOrPaddedPayloadsAreRefusedAndLeaveTheTargetAlone) {
  // Encodes to 8 + 4 + 4 + (4 + 3) + (4 + 6) = 33 bytes, so the loop tries cuts from 0 to 32,
  // inside numbers, lengths and texts alike.
  const std::string open = encodeWebViewOpen({1, 2, 3, "url", "script"});
  WebViewOpen target;
  target.url = "previous";
  for (size_t cut = 0; cut < open.size(); ++cut) {
    EXPECT_FALSE(decodeWebViewOpen(open.substr(0, cut), target)) << cut;
  }
  EXPECT_FALSE(decodeWebViewOpen(open + "x", target));
  EXPECT_EQ(target.url, "previous");

  WebViewSize size{4, 5};
  // A size payload is exactly 8 bytes; these are one short and one over.
  EXPECT_FALSE(decodeWebViewSize("1234567", size));
  EXPECT_FALSE(decodeWebViewSize("123456789", size));
  EXPECT_EQ(size.width, 4u);

  // A text length that claims more bytes than the payload holds.
  WebViewRequest request;
  std::string lying = encodeWebViewRequest({1, "abc"});
  // Bytes 0 to 3 hold the id, so byte 4 is the low byte of the URI length: 3 becomes 100 with 3
  // bytes left.
  lying[4] = 100;
  EXPECT_FALSE(decodeWebViewRequest(lying, request));

  // "found" is a flag, nothing else.
  std::string badFlag = encodeWebViewResource({1, true, "text/plain", "x"});
  // Byte 4 is the low byte of the flag here. The rest still parses, so only the range check on
  // found can refuse it.
  badFlag[4] = 2;
  WebViewResource resource;
  EXPECT_FALSE(decodeWebViewResource(badFlag, resource));
}

}  // namespace
}  // namespace norve
