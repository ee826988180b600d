/*
 * Tests pin the record's exact memory image, the JSON written from it, the change kind with its
 * delta, and the reader that takes the raw image back. Small helpers turn a record into JSON text
 * or into bytes, and most tests build on one stereo setup or on a fresh record. Larger groups of
 * cases are tables of small edits, each applied to its own copy so that no case sees another's
 * changes. The last tests feed damaged bytes: the reader must refuse them and leave its target
 * alone, while the writers must stay within the record.
 */
#include "host_facts.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "json_read.h"

namespace {

using norve::HostFacts;

// The writer appends, so starting from an empty string makes the result the host object alone and
// lets the tests compare it whole.
std::string hostJson(const HostFacts& facts) {
  std::string out;
  norve::writeDiagnosticHostJson(out, facts);
  return out;
}

// True only when a value can be skipped and nothing follows it, so cut-off JSON and trailing text
// both fail.
bool isOneJsonValue(const std::string& text) {
  norve::JsonCursor cursor(text.data(), text.size());
  return cursor.skipValue(0) && cursor.atEnd();
}

// Copies the whole object representation, padding included, so a comparison also catches stray
// bytes that no JSON member would show. The byte copy is valid because HostFacts is trivially
// copyable.
std::vector<unsigned char> image(const HostFacts& facts) {
  std::vector<unsigned char> bytes(sizeof facts);
  std::memcpy(bytes.data(), &facts, sizeof facts);
  return bytes;
}

// Common starting point with one stereo input and one stereo output. The last block stays at -1
// and the bypass state stays unknown, and the delta strings expected further down spell out these
// two buses, so a change here changes those expectations too.
HostFacts stereoSetup() {
  HostFacts f;
  f.sampleRate = 44100.0;
  f.maxBlockFrames = 512;
  f.addBus("in0", true, 2, true, "stereo");
  f.addBus("out0", false, 2, true, "stereo");
  return f;
}

TEST(HostFacts, FreshRecordImageAndHostObject) {
  const HostFacts fresh;
  // The memory image is what crosses to the controller: every byte zero but
  // the two non-zero defaults, padding included.
  std::vector<unsigned char> expected(1312, 0);
  // The two defaults go in as native int32 bytes at the offsets of lastBlockFrames (724) and
  // sampleSize (732), so the expected image follows the machine's own byte order.
  const int32_t lastBlock = -1;
  const int32_t sampleSize = 32;
  std::memcpy(&expected[724], &lastBlock, 4);
  std::memcpy(&expected[732], &sampleSize, 4);
  EXPECT_EQ(image(fresh), expected);

  // A fresh record leaves out empty identity texts, a last block of -1, an internal rate of 0 and
  // an unknown bypass state. A sample rate of 0 and an empty bus list are still written.
  EXPECT_EQ(hostJson(fresh),
            "{\"sampleRate\":0,\"maxBlockFrames\":0,\"processMode\":\"realtime\",\"sampleSize\":32,"
            "\"latencySamples\":0,\"tailSamples\":\"unreported\",\"buses\":[]}");
}

TEST(HostFacts, AddBusCutsTextsAndStopsAtEight) {
  HostFacts f;
  // Both texts are longer than their fields can hold: 40 characters against 31 plus the NUL, and
  // 30 against 23 plus the NUL.
  const std::string longId(40, 'i');
  const std::string longLayout(30, 'l');
  f.addBus(longId.c_str(), true, 2, true, longLayout.c_str());
  // Null texts do not make the bus invalid: it still takes a slot, with both texts empty.
  f.addBus(nullptr, false, 1, false, nullptr);
  EXPECT_EQ(std::string(f.buses[0].id), longId.substr(0, 31));
  EXPECT_EQ(std::string(f.buses[0].layout), longLayout.substr(0, 23));
  EXPECT_EQ(f.buses[0].direction, 1);
  EXPECT_EQ(f.buses[1].direction, 0);
  EXPECT_EQ(f.buses[1].id[0], '\0');
  EXPECT_EQ(f.buses[1].layout[0], '\0');
  // Two slots are taken already, so i = 2 to 7 fill the rest and each channel count equals its
  // slot index. The calls with 8 and 9 must change nothing; a last slot holding 7 channels shows
  // it was not overwritten.
  for (int i = 2; i < 10; ++i) f.addBus("x", true, i, true, "mono");
  EXPECT_EQ(f.busCount, 8u);
  EXPECT_EQ(f.buses[7].channels, 7);
  // Bus padding stays zero, so equal buses give equal images.
  const unsigned char* bus = reinterpret_cast<const unsigned char*>(&f.buses[1]);
  // Offsets 33 to 35 follow the direction byte at 32, and 65 to 67 follow the layout, which ends
  // at 41 + 24 = 65.
  for (size_t k : {33u, 34u, 35u, 65u, 66u, 67u}) EXPECT_EQ(bus[k], 0) << k;
}

TEST(HostFacts, HostObjectWritesEveryReportedMember) {
  HostFacts f = stereoSetup();
  std::snprintf(f.hostName, sizeof f.hostName, "%s", "Studio \"One\"");
  std::snprintf(f.hostVersion, sizeof f.hostVersion, "%s", "6.5");
  std::snprintf(f.hostPath, sizeof f.hostPath, "%s", "/Applications/Studio.app");
  f.validatorHost = static_cast<uint8_t>(norve::ValidatorHost::kSteinbergValidator);
  // Zero is a reported block size; only negative values count as none, so this member must appear.
  f.lastBlockFrames = 0;
  f.processMode = HostFacts::kProcessOffline;
  f.sampleSize = 64;
  f.latencySamples = 36;
  f.tailKind = HostFacts::kTailSamples;
  f.tailSamples = 4800;
  f.internalSampleRate = 48000.0;
  f.bypassKnown = 1;
  f.bypassed = 1;
  // The null layout must drop the "layout" member of this bus altogether instead of writing an
  // empty string.
  f.addBus("aux", true, 1, false, nullptr);
  EXPECT_EQ(hostJson(f),
            "{\"hostName\":\"Studio \\\"One\\\"\",\"hostVersion\":\"6.5\",\"hostPath\":\"/Applications/Studio.app\","
            "\"validatorHost\":\"steinberg-validator\",\"sampleRate\":44100,\"maxBlockFrames\":512,"
            "\"lastBlockFrames\":0,\"processMode\":\"offline\",\"sampleSize\":64,\"latencySamples\":36,"
            "\"tailSamples\":4800,\"internalSampleRate\":48000,\"buses\":["
            "{\"id\":\"in0\",\"direction\":\"input\",\"channels\":2,\"active\":true,\"layout\":\"stereo\"},"
            "{\"id\":\"out0\",\"direction\":\"output\",\"channels\":2,\"active\":true,\"layout\":\"stereo\"},"
            "{\"id\":\"aux\",\"direction\":\"input\",\"channels\":1,\"active\":false}],\"bypassed\":true}");
}

TEST(HostFacts, HostObjectNamesAndOptionalMembers) {
  // Each edit works on a fresh record. Values outside the known sets must fall back: an unknown
  // mode reads as realtime, an unknown tail as unreported, an unknown validator is left out. The
  // two rates differ on NaN: the sample rate is always written, so NaN becomes null, while the
  // internal rate appears only when above zero, which NaN is not but infinity is. Bypass counts as
  // known only for exactly 1, not for any non-zero byte.
  struct Case {
    const char* name;
    std::function<void(HostFacts&)> edit;
    const char* present;  // a fragment that must appear
    const char* absent;   // a fragment that must not
  } cases[] = {
      {"validator 1", [](HostFacts& f) { f.validatorHost = 1; }, "\"validatorHost\":\"pluginval\"", nullptr},
      {"validator 2", [](HostFacts& f) { f.validatorHost = 2; }, "\"validatorHost\":\"clap-validator\"", nullptr},
      {"validator 3", [](HostFacts& f) { f.validatorHost = 3; }, "\"validatorHost\":\"auval\"", nullptr},
      {"validator 5", [](HostFacts& f) { f.validatorHost = 5; }, "\"validatorHost\":\"norve-probe\"", nullptr},
      {"validator 6", [](HostFacts& f) { f.validatorHost = 6; }, nullptr, "validatorHost"},
      {"prefetch", [](HostFacts& f) { f.processMode = 2; }, "\"processMode\":\"prefetch\"", nullptr},
      {"unknown mode", [](HostFacts& f) { f.processMode = 9; }, "\"processMode\":\"realtime\"", nullptr},
      {"infinite tail", [](HostFacts& f) { f.tailKind = 2; f.tailSamples = 5; }, "\"tailSamples\":\"infinite\"",
       nullptr},
      {"unknown tail", [](HostFacts& f) { f.tailKind = 3; f.tailSamples = 5; }, "\"tailSamples\":\"unreported\"",
       nullptr},
      {"NaN rate", [](HostFacts& f) { f.sampleRate = std::numeric_limits<double>::quiet_NaN(); },
       "\"sampleRate\":null", nullptr},
      {"infinite internal rate",
       [](HostFacts& f) { f.internalSampleRate = std::numeric_limits<double>::infinity(); },
       "\"internalSampleRate\":null", nullptr},
      {"NaN internal rate", [](HostFacts& f) { f.internalSampleRate = std::numeric_limits<double>::quiet_NaN(); },
       nullptr, "internalSampleRate"},
      {"negative internal rate", [](HostFacts& f) { f.internalSampleRate = -1; }, nullptr, "internalSampleRate"},
      {"no last block", [](HostFacts& f) { f.lastBlockFrames = -5; }, nullptr, "lastBlockFrames"},
      {"bypass byte without known", [](HostFacts& f) { f.bypassed = 1; f.bypassKnown = 2; }, nullptr, "bypassed"},
      {"known, not bypassed", [](HostFacts& f) { f.bypassKnown = 1; }, ",\"bypassed\":false}", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostFacts f;
    c.edit(f);
    const std::string json = hostJson(f);
    // A fragment can be found in broken JSON too, so the whole text is parsed as well.
    EXPECT_TRUE(isOneJsonValue(json)) << json;
    if (c.present) {
      EXPECT_NE(json.find(c.present), std::string::npos) << json;
    }
    if (c.absent) {
      EXPECT_EQ(json.find(c.absent), std::string::npos) << json;
    }
  }
}

TEST(HostFacts, ChangeKindAndDelta) {
  // Kind and delta are expected separately because they can disagree. Clearing the internal rate,
  // or a last block going from 128 to -1, has a kind but an empty delta, since the new value is
  // one the host object leaves out. NaN never equals itself, so a NaN sample rate on both sides
  // still counts as a change.
  struct Case {
    const char* name;
    std::function<void(HostFacts&)> before;  // applied to both records first
    std::function<void(HostFacts&)> change;  // applied to the current record only
    const char* kind;                        // null: none
    const char* delta;                       // null: empty
  } cases[] = {
      {"identical", nullptr, nullptr, nullptr, nullptr},
      {"sample rate only", nullptr, [](HostFacts& f) { f.sampleRate = 48000; }, "sampleRateChanged",
       "{\"sampleRate\":48000}"},
      {"latency and process mode", nullptr,
       [](HostFacts& f) {
         // Latency decides the kind, yet the delta lists the process mode first: the order of
         // judging and the order of writing are independent.
         f.latencySamples = 36;
         f.processMode = HostFacts::kProcessOffline;
       },
       "latencyChanged", "{\"processMode\":\"offline\",\"latencySamples\":36}"},
      {"last block to none", [](HostFacts& f) { f.lastBlockFrames = 128; },
       [](HostFacts& f) { f.lastBlockFrames = -1; }, "blockSizeChanged", nullptr},
      {"last block reported", nullptr, [](HostFacts& f) { f.lastBlockFrames = 64; }, "blockSizeChanged",
       "{\"lastBlockFrames\":64}"},
      {"bypass known to unknown", [](HostFacts& f) { f.bypassKnown = 1; f.bypassed = 1; },
       [](HostFacts& f) { f.bypassKnown = 0; }, nullptr, nullptr},
      {"bypass becomes known", nullptr, [](HostFacts& f) { f.bypassKnown = 1; }, "bypassChanged",
       "{\"bypassed\":false}"},
      {"bypass flips", [](HostFacts& f) { f.bypassKnown = 1; }, [](HostFacts& f) { f.bypassed = 1; },
       "bypassChanged", "{\"bypassed\":true}"},
      {"bus layout beats latency", nullptr,
       [](HostFacts& f) {
         // One changed layout sends the whole bus array again, and the bus change names the event
         // although latency changed too.
         std::snprintf(f.buses[1].layout, sizeof f.buses[1].layout, "%s", "mono");
         f.latencySamples = 1;
       },
       "busLayoutChanged",
       "{\"latencySamples\":1,\"buses\":[{\"id\":\"in0\",\"direction\":\"input\",\"channels\":2,"
       "\"active\":true,\"layout\":\"stereo\"},{\"id\":\"out0\",\"direction\":\"output\",\"channels\":2,"
       "\"active\":true,\"layout\":\"mono\"}]}"},
      {"bus count", nullptr, [](HostFacts& f) { f.busCount = 1; }, "busLayoutChanged",
       "{\"buses\":[{\"id\":\"in0\",\"direction\":\"input\",\"channels\":2,\"active\":true,"
       "\"layout\":\"stereo\"}]}"},
      {"bus active", nullptr, [](HostFacts& f) { f.buses[0].active = 0; }, "busLayoutChanged",
       "{\"buses\":[{\"id\":\"in0\",\"direction\":\"input\",\"channels\":2,\"active\":false,"
       "\"layout\":\"stereo\"},{\"id\":\"out0\",\"direction\":\"output\",\"channels\":2,"
       "\"active\":true,\"layout\":\"stereo\"}]}"},
      {"bytes past an id's NUL do not count", nullptr, [](HostFacts& f) { f.buses[0].id[20] = 'z'; }, nullptr,
       nullptr},
      {"max block beats rate-unrelated changes", nullptr,
       [](HostFacts& f) {
         // The kind names only the block size, but the delta must still carry the tail change.
         f.maxBlockFrames = 1024;
         f.tailKind = 2;
       },
       "blockSizeChanged", "{\"maxBlockFrames\":1024,\"tailSamples\":\"infinite\"}"},
      {"tail samples", [](HostFacts& f) { f.tailKind = 1; }, [](HostFacts& f) { f.tailSamples = 10; },
       "tailChanged", "{\"tailSamples\":10}"},
      {"process mode alone", nullptr, [](HostFacts& f) { f.processMode = 2; }, "processModeChanged",
       "{\"processMode\":\"prefetch\"}"},
      {"sample size", nullptr, [](HostFacts& f) { f.sampleSize = 64; }, "configured", "{\"sampleSize\":64}"},
      {"internal rate set", nullptr, [](HostFacts& f) { f.internalSampleRate = 48000; }, "sampleRateChanged",
       "{\"internalSampleRate\":48000}"},
      {"internal rate cleared", [](HostFacts& f) { f.internalSampleRate = 48000; },
       [](HostFacts& f) { f.internalSampleRate = 0; }, "sampleRateChanged", nullptr},
      {"NaN rate on both sides", [](HostFacts& f) { f.sampleRate = std::numeric_limits<double>::quiet_NaN(); },
       nullptr, "sampleRateChanged", "{\"sampleRate\":null}"},
      {"host identity is not a change", nullptr,
       [](HostFacts& f) {
         std::snprintf(f.hostName, sizeof f.hostName, "%s", "Other");
         std::snprintf(f.hostPath, sizeof f.hostPath, "%s", "/x");
         f.validatorHost = 1;
       },
       nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostFacts previous = stereoSetup();
    // Runs before the copy, so both records share this state and only `change` makes them differ.
    // A null entry gives an empty std::function, which tests false and is skipped.
    if (c.before) c.before(previous);
    HostFacts current = previous;
    if (c.change) c.change(current);

    const char* kind = norve::diagnosticHostChangeKind(previous, current);
    // EXPECT_STREQ takes null on both sides as equal, which covers the cases without a kind.
    EXPECT_STREQ(kind, c.kind);

    // The leading "<" shows that the writer appends to what is there, and that it adds nothing
    // when it answers false.
    std::string delta = "<";
    const bool wrote = norve::writeDiagnosticHostDeltaJson(delta, previous, current);
    EXPECT_EQ(wrote, c.delta != nullptr);
    EXPECT_EQ(delta, std::string("<") + (c.delta ? c.delta : ""));

    std::string message = "<";
    const bool sent = norve::writeDiagnosticHostChangedJson(message, previous, current, 7, 0.0);
    EXPECT_EQ(sent, c.delta != nullptr);
    // The delta alone decides whether a message goes out; a change that has only a kind sends
    // nothing.
    if (c.delta == nullptr) {
      EXPECT_EQ(message, "<");
    } else {
      std::string expected = std::string("<{\"type\":\"norve.hostChanged\",\"host\":") + c.delta;
      if (c.kind) expected += std::string(",\"event\":{\"seq\":7,\"timeMs\":0,\"kind\":\"") + c.kind + "\"}";
      EXPECT_EQ(message, expected + "}");
    }
  }
}

TEST(HostFacts, HostChangedWritesANonFiniteTimeAsNull) {
  const HostFacts previous;
  HostFacts current;
  current.sampleRate = 96000;
  std::string out;
  // The largest uint32 sequence must keep all its digits, and a NaN time must become null, since
  // JSON has no NaN.
  ASSERT_TRUE(norve::writeDiagnosticHostChangedJson(out, previous, current, 4294967295u,
                                                     std::numeric_limits<double>::quiet_NaN()));
  EXPECT_EQ(out,
            "{\"type\":\"norve.hostChanged\",\"host\":{\"sampleRate\":96000},"
            "\"event\":{\"seq\":4294967295,\"timeMs\":null,\"kind\":\"sampleRateChanged\"}}");
}

TEST(HostFacts, RawRecordIsAcceptedOnlyWhole) {
  HostFacts sent = stereoSetup();
  std::snprintf(sent.hostName, sizeof sent.hostName, "%s", "Host");
  sent.latencySamples = 36;
  const std::vector<unsigned char> bytes = image(sent);

  HostFacts received;
  ASSERT_TRUE(norve::readHostFactsRecord(bytes.data(), bytes.size(), received));
  // Comparing images rather than JSON proves that every byte came across, padding included.
  EXPECT_EQ(image(received), bytes);
  EXPECT_EQ(hostJson(received), hostJson(sent));

  // Differs from the sent record in host name and latency, so a refused record that was partly
  // copied would show in the image.
  const HostFacts kept = stereoSetup();
  // The offsets follow the pinned layout: 1308 is the bus count, 764 + 68 = 832 the id of the
  // second bus, and 764 + 41 = 805 the layout of the first. Both buses lie within the count of 2,
  // so their texts are checked.
  struct Bad {
    const char* name;
    std::function<void(std::vector<unsigned char>&)> damage;
  } bad[] = {
      {"empty", [](std::vector<unsigned char>& b) { b.clear(); }},
      {"one byte short", [](std::vector<unsigned char>& b) { b.pop_back(); }},
      {"one byte long", [](std::vector<unsigned char>& b) { b.push_back(0); }},
      {"nine buses", [](std::vector<unsigned char>& b) { b[1308] = 9; }},
      {"host name without NUL", [](std::vector<unsigned char>& b) { std::memset(&b[0], 'a', 128); }},
      {"host path without NUL", [](std::vector<unsigned char>& b) { std::memset(&b[192], 'a', 512); }},
      {"bus id without NUL", [](std::vector<unsigned char>& b) { std::memset(&b[764 + 68], 'a', 32); }},
      {"bus layout without NUL", [](std::vector<unsigned char>& b) { std::memset(&b[764 + 41], 'a', 24); }},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> damaged = bytes;
    c.damage(damaged);
    HostFacts out = kept;
    EXPECT_FALSE(norve::readHostFactsRecord(damaged.empty() ? nullptr : damaged.data(), damaged.size(), out));
    EXPECT_EQ(image(out), image(kept));
  }
  // The size is right here, so only the null pointer can cause the refusal.
  HostFacts out = kept;
  EXPECT_FALSE(norve::readHostFactsRecord(nullptr, sizeof(HostFacts), out));
  EXPECT_EQ(image(out), image(kept));

  // Texts of buses beyond the count are never read, so they need no NUL.
  std::vector<unsigned char> spare = bytes;
  // Overwrites all 68 bytes of the bus at index 5, at offset 1104, while the count stays 2.
  std::memset(&spare[764 + 5 * 68], 'a', 68);
  EXPECT_TRUE(norve::readHostFactsRecord(spare.data(), spare.size(), out));
}

TEST(HostFacts, WritersStayInsideADamagedRecord) {
  // A record copied in without the reader's checks: no NUL anywhere and a
  // bus count far beyond the array. The writers still read only the record
  // and give one JSON value with the eight buses there are.
  HostFacts damaged;
  std::memset(static_cast<void*>(&damaged), 'a', sizeof damaged);
  damaged.busCount = 200;
  // Plain values replace the rates that the fill would otherwise leave as huge doubles.
  damaged.sampleRate = 48000;
  damaged.internalSampleRate = 0;
  const std::string json = hostJson(damaged);
  EXPECT_TRUE(isOneJsonValue(json)) << json;
  // The version field after the name is also full of 'a', so exactly 128 letters before the
  // closing quote prove that reading stopped at the end of the name field.
  EXPECT_NE(json.find("\"hostName\":\"" + std::string(128, 'a') + "\""), std::string::npos);
  size_t buses = 0;
  // Every text holds only 'a', so this fragment can match nothing but the start of a bus object.
  for (size_t at = json.find("{\"id\":"); at != std::string::npos; at = json.find("{\"id\":", at + 1)) ++buses;
  EXPECT_EQ(buses, 8u);

  // Both counts lead to the same eight buses being written, but the counts themselves are
  // compared, so 200 against 8 is a bus change and gives a non-empty delta.
  HostFacts other = damaged;
  other.busCount = 8;
  EXPECT_EQ(norve::diagnosticHostChangeKind(damaged, other), std::string("busLayoutChanged"));
  // Texts without a NUL must still compare equal to themselves, with the comparison ending at the
  // field's size.
  EXPECT_STREQ(norve::diagnosticHostChangeKind(damaged, damaged), nullptr);
  std::string message;
  ASSERT_TRUE(norve::writeDiagnosticHostChangedJson(message, damaged, other, 1, 0));
  EXPECT_TRUE(isOneJsonValue(message)) << message;
}

}  // namespace
