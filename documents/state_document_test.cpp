/*
 * Checks the state document both ways: parseStateJson turns text into a StateChunk, writeStateJson
 * turns separate values into text. The read tests flatten a chunk into one line with describe and
 * compare it with an expected line, so a field that is wrongly kept, lost or flagged shows as a
 * text difference. The write test compares whole JSON strings, which fixes member order and what
 * is left out. The round trip feeds random written documents back to the parser and compares field
 * by field. The rest covers name lookups, bank resolving and reading an object that sits inside a
 * longer text.
 */
#include "state_document.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "json_read.h"
#include "json_test_util.h"
#include "json_write.h"

namespace {

using norve::StateChunk;
using norve::testing::ExactBuffer;

// Nine values are spelled out by hand. With a larger NORVE_PARAM_COUNT the extra elements would be
// 0, not 0.5, so the list has to grow along with the count.
const double kHalf[NORVE_PARAM_COUNT] = {0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5};

// Goes through the writer's own number formatter, so expected lines use the same spelling as
// written JSON, for example 0.25 or -7.
std::string num(double v) {
  std::string s;
  norve::jsonAppendNumber(s, v);
  return s;
}

// A compact description of everything a chunk carries, for table checks.
std::string describe(const StateChunk& c) {
  std::string s;
  for (uint32_t i = 0; i < NORVE_PARAM_COUNT; ++i) {
    // Parameters come out in index order whatever their order in the text: "plimb.output" before
    // "plimb.headBump" still gives p6 and then p8. An absent one prints nothing, which keeps it
    // apart from one that was read as 0.
    if (c.paramPresent[i]) s += "p" + std::to_string(i) + "=" + num(c.params[i]) + " ";
  }
  // Printed without a condition, because the variation has no presence flag here. A document
  // without one shows the default, v=-1.
  s += "v=" + std::to_string(c.variation);
  // Bindings that were stored without the flag being set are printed too, marked "(unflagged)", so
  // a half-read map cannot pass for no map.
  if (c.ccMapPresent || c.ccMap.count != 0) {
    s += " cc=" + std::string(c.ccMapPresent ? "" : "(unflagged)");
    norve::writeCcMapJson(s, c.ccMap);
  }
  if (c.assetFaultPresent) s += " fault=" + std::string(norve::samplerAssetDiagnosticName(c.assetFault));
  if (c.zoneProgramPresent) s += " program=" + std::string(norve::samplerZoneProgramName(c.zoneProgram));
  if (c.padOverridesPresent) {
    s += " pads=";
    norve::writeSamplerPadOverridesJson(s, c.padOverrides);
  }
  if (c.authoredStatePresent) {
    // The decoded bytes are appended as plain text after the version: base64 "YWJj" with "v" 3
    // becomes 3:abc. Rows therefore use payloads that decode to printable letters.
    s += " authored=" + std::to_string(c.authoredStateVersion) + ":" +
         std::string(c.authoredState.begin(), c.authoredState.end());
  }
  const norve::BankStateRef& b = c.bank;
  // An id left behind in a bank that is not flagged present is shown as "(absent)". The fields are
  // id, version, hash, source, locator, preset and instrument, so a bank with only the id x prints
  // x and six bars. The L: and P: marks show the two presence flags apart from the strings they
  // belong to.
  if (b.present || b.id[0]) {
    s += std::string(" bank=") + (b.present ? "" : "(absent)") + b.id + "|" + b.bankVersion + "|" + b.sha256 +
         "|" + b.source + "|" + (b.locatorPresent ? "L:" : "") + b.locator + "|" +
         (b.presetIdPresent ? "P:" : "") + b.presetId + "|" + b.instrument;
  }
  return s;
}

// Cannot be mistaken for a described chunk, since describe puts "v=" in every result.
const char* kFail = "FAIL";

// Parses from an ExactBuffer rather than from the string itself, so the parser gets a pointer and
// a length and must not count on a NUL after the text.
std::string parsed(const std::string& text) {
  ExactBuffer b(text);
  StateChunk chunk;
  if (!norve::parseStateJson(b.data(), b.size(), chunk)) return kFail;
  return describe(chunk);
}

// Builds n arrays inside each other: nested(2) is [[]]. As the value of an unknown member, 32
// levels are accepted and 33 fail the parse.
std::string nested(int n) { return std::string(n, '[') + std::string(n, ']'); }

// Sixteen digits four times over, 64 characters in all. The table cuts it to 63, or to 62 plus
// "/.", to get one pin of the wrong length and one of the right length with wrong characters.
const std::string kSha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Each row pairs a text with its described chunk or kFail. Wrong types are treated member by
// member: a string as "variation" fails the whole parse, while a string as "ccMap" or a number as
// a bank id is only ignored. Broken syntax fails even inside a value that would be ignored. A
// repeated key normally takes the later value, but a later NaN leaves the earlier parameter, and a
// later unknown zone program leaves the earlier program, whereas a later unknown asset fault
// clears the earlier one.
TEST(StateDocumentRead, Table) {
  // Several rows sit on a limit. A variation is cut towards zero and clamped to 32 bits: 16.9
  // gives 16, 1e300 gives 2147483647, and NaN gives 0. Bank strings that are too long are dropped,
  // not shortened: 31 characters of version are kept and 32 are not, with 1023 and 1024 for the
  // locator and 63 and 64 for preset and instrument. An id of 127 is kept; one of 200 drops the
  // whole bank, just as a missing id does.
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"{}", "v=-1"},
      {" \r\n\t{ } \n", "v=-1"},
      {"{\"params\":{\"plimb.tilt\":true,\"plimb.bias\":false,\"plimb.shape\":\"x\",\"other\":3}}",
       "p1=1 p5=0 v=-1"},
      {"{\"params\":{\"plimb.input\":0.25,\"plimb.output\":-7,\"plimb.headBump\":0x1p-1}}",
       "p0=0.25 p6=0.5 p8=-7 v=-1"},
      {"{\"params\":{\"plimb.tilt\":0.1,\"plimb.tilt\":0.2}}", "p1=0.2 v=-1"},
      // A value the kernel would refuse for ever is no value.
      {"{\"params\":{\"plimb.tilt\":nan,\"plimb.bias\":inf,\"plimb.shape\":-Infinity,\"plimb.input\":1e999}}",
       "v=-1"},
      {"{\"params\":{\"plimb.tilt\":0.3,\"plimb.tilt\":nan}}", "p1=0.3 v=-1"},
      {"{\"params\":{\"plimb.tilt\":null,\"plimb.bias\":[1],\"plimb.shape\":{\"a\":1}}}", "v=-1"},
      {"{\"params\":{\"plimb.tilt\":tru}}", kFail},
      {"{\"params\":{\"plimb.tilt\":fals}}", kFail},
      {"{\"params\":{\"plimb.tilt\":-}}", kFail},
      {"{\"params\":[]}", kFail},
      {"{\"params\":null}", kFail},
      {"{\"variation\":\"16\"}", kFail},
      {"{\"variation\":16.9}", "v=16"},
      {"{\"variation\":-3}", "v=-3"},
      {"{\"variation\":1e300}", "v=2147483647"},
      {"{\"variation\":-inf}", "v=-2147483648"},
      {"{\"variation\":nan}", "v=0"},
      {"{\"samplerAssetFault\":1}", kFail},
      {"{\"samplerAssetFault\":\"moved-in-memory-asset\"}", "v=-1 fault=moved-in-memory-asset"},
      {"{\"samplerAssetFault\":\"moved-in-memory-asset\",\"samplerAssetFault\":\"x\"}", "v=-1"},
      {"{\"samplerZoneProgram\":\"choke-and-sustain\",\"samplerZoneAbi\":{},\"samplerZoneVersion\":[]}",
       "v=-1 program=choke-and-sustain"},
      {"{\"samplerZoneProgram\":\"one-shot-drum\",\"samplerZoneProgram\":\"nope\"}", "v=-1 program=one-shot-drum"},
      {"{\"samplerZoneProgram\":3}", kFail},
      {"{\"ccMap\":null}", "v=-1"},
      {"{\"ccMap\":\"x\"}", "v=-1"},
      {"{\"ccMap\":[]}", "v=-1 cc={\"version\":1,\"bindings\":[]}"},
      {"{\"ccMap\":{\"version\":1}}", "v=-1"},
      {"{\"ccMap\":{\"version\":1,\"bindings\":[{\"cc\":7,\"path\":\"plimb.output\"}]}}",
       "v=-1 cc={\"version\":1,\"bindings\":[{\"cc\":7,\"path\":\"plimb.output\"}]}"},
      {"{\"ccMap\":[{\"cc\":7,\"path\":7}]}", kFail},
      {"{\"sampler\":{\"v\":2,\"pads\":{\"a\":{\"gain\":2}}}}", "v=-1"},
      {"{\"sampler\":{\"v\":1,\"pads\":{\"a\":{\"gain\":2}}}}", "v=-1 pads={\"a\":{\"gain\":2}}"},
      {"{\"sampler\":{\"pads\":{\"a\":{\"gain\":2}},\"v\":1,\"x\":[]}}", "v=-1 pads={\"a\":{\"gain\":2}}"},
      {"{\"sampler\":{\"v\":1,\"pads\":{\"a\":{\"gain\":2}},\"v\":3}}", "v=-1"},
      {"{\"sampler\":{\"v\":1}}", "v=-1"},
      {"{\"sampler\":{\"v\":1,\"pads\":[]}}", "v=-1"},
      {"{\"sampler\":{\"v\":1,\"pads\":{}}}", "v=-1 pads={}"},
      {"{\"sampler\":{\"v\":\"1\",\"pads\":{}}}", kFail},
      {"{\"sampler\":{\"v\":1,\"pads\":{\"a\":{\"gain\":2x}}}}", kFail},
      {"{\"sampler\":[1]}", "v=-1"},
      {"{\"authoredState\":{\"v\":3,\"bytes\":\"YWJj\"}}", "v=-1 authored=3:abc"},
      {"{\"authoredState\":{\"bytes\":\"YQ==\"}}", "v=-1 authored=0:a"},
      {"{\"authoredState\":{\"v\":3,\"bytes\":\"YQ=\"}}", "v=-1"},
      {"{\"authoredState\":{\"v\":3,\"bytes\":\"\"}}", "v=-1"},
      {"{\"authoredState\":{\"v\":3,\"bytes\":7}}", "v=-1"},
      {"{\"authoredState\":{\"v\":\"3\",\"bytes\":\"YWJj\"}}", kFail},
      {"{\"bank\":{\"id\":\"x\",\"source\":\"somewhere\"}}", "v=-1 bank=x||||||"},
      {"{\"bank\":{\"id\":\"x\",\"source\":\"hosted\",\"sha256\":\"" + kSha +
           "\",\"bankVersion\":\"1.2\",\"locator\":\"/banks/x\",\"presetId\":\"p\",\"instrument\":\"kit\","
           "\"version\":9}}",
       "v=-1 bank=x|1.2|" + kSha + "|hosted|L:/banks/x|P:p|kit"},
      {"{\"bank\":{\"id\":\"" + std::string(200, 'i') + "\",\"source\":\"hosted\"}}", "v=-1"},
      {"{\"bank\":{\"id\":\"" + std::string(127, 'i') + "\"}}", "v=-1 bank=" + std::string(127, 'i') + "||||||"},
      {"{\"bank\":{\"source\":\"hosted\"}}", "v=-1"},
      {"{\"bank\":{\"id\":7,\"source\":\"hosted\"}}", "v=-1"},
      // A pin is exactly 64 lowercase hexadecimal digits, or none: it becomes a path.
      {"{\"bank\":{\"id\":\"x\",\"sha256\":\"../../../etc\"}}", "v=-1 bank=x||||||"},
      {"{\"bank\":{\"id\":\"x\",\"sha256\":\"" + kSha.substr(0, 63) + "\"}}", "v=-1 bank=x||||||"},
      {"{\"bank\":{\"id\":\"x\",\"sha256\":\"" + std::string(64, 'A') + "\"}}", "v=-1 bank=x||||||"},
      {"{\"bank\":{\"id\":\"x\",\"sha256\":\"" + kSha.substr(0, 62) + "/.\"}}", "v=-1 bank=x||||||"},
      {"{\"bank\":{\"id\":\"x\",\"bankVersion\":\"" + std::string(32, 'v') + "\",\"locator\":\"" +
           std::string(1024, 'l') + "\",\"presetId\":\"" + std::string(64, 'p') + "\",\"instrument\":\"" +
           std::string(64, 'n') + "\"}}",
       "v=-1 bank=x||||||"},
      {"{\"bank\":{\"id\":\"x\",\"bankVersion\":\"" + std::string(31, 'v') + "\",\"locator\":\"" +
           std::string(1023, 'l') + "\",\"presetId\":\"" + std::string(63, 'p') + "\",\"instrument\":\"" +
           std::string(63, 'n') + "\"}}",
       "v=-1 bank=x|" + std::string(31, 'v') + "|||L:" + std::string(1023, 'l') + "|P:" + std::string(63, 'p') +
           "|" + std::string(63, 'n')},
      {"{\"bank\":{\"id\":\"caf\\u00e9\"}}", "v=-1 bank=caf?||||||"},
      {"{\"bank\":{\"id\":\"x\",\"id\":\"y\"}}", "v=-1 bank=y||||||"},
      {"{\"bank\":{\"id\":\"x\"}", kFail},
      {"{\"bank\":[\"x\"]}", "v=-1"},
      {"{\"unknown\":" + nested(32) + "}", "v=-1"},
      {"{\"unknown\":" + nested(33) + "}", kFail},
      {"{\"unknown\":{\"a\":[{\"b\":\"\\\"}\"}]}}", "v=-1"},
      {"{}{}", kFail},
      {"{} x", kFail},
      {"{}\v", kFail},
      {"{},", kFail},
      {"{\"variation\":1,}", kFail},
      {"[]", kFail},
      {"\"x\"", kFail},
      {"", kFail},
      {" ", kFail},
      {"{", kFail},
  };
  // EXPECT lets the remaining rows run after a mismatch. The text shown is cut to 200 characters
  // because some rows hold strings of over a thousand.
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.want) << c.text.substr(0, 200);
}

TEST(StateDocumentRead, FailureLeavesTheCallersChunkAlone) {
  StateChunk chunk;
  const std::string good = "{\"params\":{\"plimb.tilt\":0.75},\"variation\":4}";
  ASSERT_TRUE(norve::parseStateJson(good.data(), good.size(), chunk));
  // The valid parameter comes before the member that fails. If the parser wrote straight into the
  // caller's chunk, 0.1 would already have replaced 0.75 by then.
  const std::string bad = "{\"params\":{\"plimb.tilt\":0.1},\"variation\":\"x\"}";
  EXPECT_FALSE(norve::parseStateJson(bad.data(), bad.size(), chunk));
  EXPECT_EQ(describe(chunk), "p1=0.75 v=4");
  // A success replaces the chunk whole.
  const std::string other = "{\"params\":{\"plimb.bias\":0.5}}";
  // Neither p1 nor the variation 4 may survive from the first document; the variation returns to
  // its default of -1.
  ASSERT_TRUE(norve::parseStateJson(other.data(), other.size(), chunk));
  EXPECT_EQ(describe(chunk), "p5=0.5 v=-1");
}

// In a German locale the C library's number functions take a comma as the decimal sign, so a
// parser built on them would stop at the point in 0.25 and read 0.
TEST(StateDocumentRead, NumbersIgnoreADecimalCommaLocale) {
  if (setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no de_DE.UTF-8 locale";
  EXPECT_EQ(parsed("{\"params\":{\"plimb.tilt\":0.25},\"variation\":16.5}"), "p1=0.25 v=16");
  // The comma has to end the number 0, after which 25 stands where a quoted key is required, so
  // the parse fails.
  EXPECT_EQ(parsed("{\"params\":{\"plimb.tilt\":0,25}}"), kFail);
  // The locale belongs to the whole process, so it is put back for the tests that follow. The
  // checks above are EXPECTs, which means a failed one still reaches this line.
  setlocale(LC_ALL, "C");
}

TEST(StateDocumentWrite, OnlyWhatIsGiven) {
  const std::string onlyParams =
      "{\"params\":{\"plimb.input\":0.5,\"plimb.tilt\":0.5,\"plimb.shape\":0.5,\"plimb.flutter\":0.5,"
            "\"plimb.flutterSpeed\":0.5,\"plimb.bias\":0.5,\"plimb.headBump\":0.5,\"plimb.headFrequency\":0.5,"
      "\"plimb.output\":0.5}}";
  // Null pointers, variation -1, no fault and the legacy program together leave nothing but
  // "params" in the text.
  EXPECT_EQ(norve::writeStateJson(kHalf, -1, nullptr, norve::SamplerAssetDiagnostic::kNone,
                                  norve::SamplerZoneProgram::kLegacySingleZone, nullptr, nullptr, nullptr),
            onlyParams);
  // Lets a later check drop the parameter part and start comparing at the comma before
  // "variation".
  const size_t paramsEnd = onlyParams.size() - 1;  // everything but the closing brace

  // Covers the awkward numbers: NaN and infinity have no JSON form and become null, negative zero
  // keeps its sign as -0, and 1e-7 is written 1e-07.
  const double odd[NORVE_PARAM_COUNT] = {0, 1, 0.1, 1e-7, std::nan(""), INFINITY, -0.0, 0.25, 0.75};
  norve::CcMap map;
  map.count = 1;
  map.bindings[0].cc = 7;
  map.bindings[0].paramIndex = 8;
  // The pad has an id but none of its values is marked as set, so the pad itself is left out. The
  // list is not empty, though, so "sampler" is still written, with empty "pads".
  norve::SamplerPadOverrides unsetPads(1);
  unsetPads[0].padId = "a";
  // An empty version is left out just like a null one, while a null source is written as
  // "embedded".
  const norve::BankStateRefOut bank{"drums", "", nullptr, nullptr, nullptr, "kit", nullptr};
  // Neither cast value has a name of its own. They are written under the fallback names "none" and
  // "legacy-single-zone", and are not left out as the real defaults were above.
  EXPECT_EQ(norve::writeStateJson(odd, 16, &map, static_cast<norve::SamplerAssetDiagnostic>(7),
                                  static_cast<norve::SamplerZoneProgram>(9), &bank, &unsetPads, nullptr),
            "{\"params\":{\"plimb.input\":0,\"plimb.tilt\":1,\"plimb.shape\":0.1,\"plimb.flutter\":1e-07,"
            "\"plimb.flutterSpeed\":null,\"plimb.bias\":null,\"plimb.headBump\":-0,\"plimb.headFrequency\":0.25,"
            "\"plimb.output\":0.75},\"variation\":16,\"ccMap\":{\"version\":1,\"bindings\":[{\"cc\":7,\"path\":"
            "\"plimb.output\"}]},\"samplerAssetFault\":\"none\",\"samplerZoneAbi\":\"norve-dual-stack-sampler/"
            "zone-layer/v1\",\"samplerZoneVersion\":1,\"samplerZoneProgram\":\"legacy-single-zone\",\"sampler\":"
            "{\"v\":1,\"pads\":{}},\"bank\":{\"version\":1,\"id\":\"drums\",\"source\":\"embedded\","
            "\"instrument\":\"kit\"}}");

  norve::SamplerPadOverrides pads(1);
  pads[0].padId = "a";
  // The mask decides which pad values are written; gain is the only bit set here, so gain is the
  // only member of pad "a".
  pads[0].mask = norve::kPadGain;
  pads[0].gain = 0.8;
  const norve::BankStateRefOut full{"id", "2", "ff", "hosted", "pre", "ins", "/l"};
  const uint8_t bytes[] = {'a', 'b'};
  const norve::AuthoredStateOut authored{bytes, 2, 5};
  // A size of 2 without data counts as no authored state, so the writer must not go by the size
  // alone.
  const norve::AuthoredStateOut noBytes{nullptr, 2, 5};
  // Without an id the whole bank is left out, however many other fields are filled.
  const norve::BankStateRefOut noId{"", "2", "ff", "hosted", "pre", "ins", "/l"};
  const norve::SamplerPadOverrides none;
  // Variation 0 is a real value and is written; -1 is the one that stands for none. The two bytes
  // "ab" become YWI= in base64.
  EXPECT_EQ(norve::writeStateJson(kHalf, 0, nullptr, norve::SamplerAssetDiagnostic::kCorruptInMemoryAsset,
                                  norve::SamplerZoneProgram::kVoiceLimitSteal, &full, &pads, &authored)
                .substr(paramsEnd),
            ",\"variation\":0,\"samplerAssetFault\":\"corrupt-in-memory-asset\",\"samplerZoneAbi\":"
            "\"norve-dual-stack-sampler/zone-layer/v1\",\"samplerZoneVersion\":1,\"samplerZoneProgram\":"
            "\"voice-limit-steal\",\"sampler\":{\"v\":1,\"pads\":{\"a\":{\"gain\":0.8}}},\"bank\":{\"version\":1,"
            "\"id\":\"id\",\"bankVersion\":\"2\",\"sha256\":\"ff\",\"locator\":\"/l\",\"source\":\"hosted\","
            "\"instrument\":\"ins\",\"presetId\":\"pre\"},\"authoredState\":{\"v\":5,\"bytes\":\"YWI=\"}}");
  // Empty or unusable arguments must give the same text as the null pointers in the first call.
  EXPECT_EQ(norve::writeStateJson(kHalf, -1, nullptr, norve::SamplerAssetDiagnostic::kNone,
                                  norve::SamplerZoneProgram::kLegacySingleZone, &noId, &none, &noBytes),
            onlyParams);
}

TEST(StateDocumentRoundTrip, RandomChunksReadBackExactly) {
  // The fixed seed makes every run produce the same documents, so a failing round can be repeated.
  std::mt19937_64 rng(17);
  for (int round = 0; round < 300; ++round) {
    double params[NORVE_PARAM_COUNT];
    for (double& p : params) {
      // Random bit patterns reach tiny, huge and negative doubles. NaN and infinity are drawn
      // again, because they are written as null and would come back as absent.
      do {
        const uint64_t bits = rng();
        std::memcpy(&p, &bits, sizeof p);
      } while (!std::isfinite(p));
      if (rng() % 3 == 0) p = static_cast<double>(rng() % 1000) / 1000.0;
    }
    // One round in four has no variation; the others draw from 0 to 2147483647, the whole
    // non-negative range of int32_t.
    const int32_t variation = rng() % 4 == 0 ? -1 : static_cast<int32_t>(rng() % 2147483648u);
    norve::CcMap map;
    map.count = static_cast<uint32_t>(rng() % 65);
    for (uint32_t i = 0; i < map.count; ++i) {
      map.bindings[i].paramIndex = static_cast<uint32_t>(rng() % 9);
      map.bindings[i].cc = static_cast<uint8_t>(rng() % 128);
      map.bindings[i].channel = static_cast<uint8_t>(rng() % 17);
    }
    norve::SamplerPadOverrides pads(rng() % 5);
    for (size_t i = 0; i < pads.size(); ++i) {
      // Each pad repeats its own letter, from 'a' to 'd', so no two ids are equal and the pad
      // count can be compared afterwards.
      pads[i].padId = std::string(1 + rng() % 160, static_cast<char>('a' + i));
      pads[i].mask = norve::kPadFilterHz;
      pads[i].filterHz = 20 + static_cast<double>(rng() % 19981);
    }
    // The upper lengths are the longest ones the reader keeps: 127, 31, 63, 63 and 1023. The id
    // has at least one character, since an empty id would write no bank; the others may be empty.
    const std::string id(1 + rng() % 127, 'i'), version(rng() % 32, 'v'), preset(rng() % 64, 'p'),
        instrument(rng() % 64, 'n'), locator(rng() % 1024, 'l');
    const char* sources[] = {"embedded", "module-relative", "user-folder", "hosted"};
    // Holds bare pointers into the strings above, which must stay alive and unchanged until the
    // text has been written.
    const norve::BankStateRefOut bank{id.c_str(),     version.c_str(),    kSha.c_str(),    sources[rng() % 4],
                                      preset.c_str(), instrument.c_str(), locator.c_str()};
    // At least one byte, because an empty payload reads back as no authored state. Lengths up to
    // 300 cover all three base64 endings.
    std::vector<uint8_t> bytes(1 + rng() % 300);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    const norve::AuthoredStateOut authored{bytes.data(), bytes.size(), static_cast<int32_t>(rng() % 100)};
    const auto fault = static_cast<norve::SamplerAssetDiagnostic>(rng() % 2 ? 0 : 0x53410001 + rng() % 5);
    const auto program = static_cast<norve::SamplerZoneProgram>(rng() % 8);

    const std::string s = norve::writeStateJson(params, variation, &map, fault, program, &bank, &pads, &authored);
    StateChunk c;
    ExactBuffer buf(s);
    ASSERT_TRUE(norve::parseStateJson(buf.data(), buf.size(), c)) << s;
    for (uint32_t i = 0; i < NORVE_PARAM_COUNT; ++i) {
      EXPECT_TRUE(c.paramPresent[i]);
      // Comparing bytes demands that every bit survives and tells -0.0 from 0.0, which == would
      // treat as equal.
      EXPECT_EQ(std::memcmp(&c.params[i], &params[i], sizeof(double)), 0) << s;
    }
    EXPECT_EQ(c.variation, variation);
    EXPECT_TRUE(c.ccMapPresent);
    EXPECT_EQ(c.ccMap.count, map.count);
    EXPECT_EQ(c.assetFaultPresent, fault != norve::SamplerAssetDiagnostic::kNone);
    EXPECT_EQ(c.assetFault, fault);
    // The presence flag is not compared, because the legacy program can be left out of the text
    // and its value then comes from the chunk's default.
    EXPECT_EQ(c.zoneProgram, program);
    EXPECT_EQ(c.padOverridesPresent, !pads.empty());
    EXPECT_EQ(c.padOverrides.size(), pads.size());
    EXPECT_TRUE(c.bank.present);
    EXPECT_EQ(std::string(c.bank.id), id);
    EXPECT_EQ(std::string(c.bank.bankVersion), version);
    EXPECT_EQ(std::string(c.bank.sha256), kSha);
    EXPECT_STREQ(c.bank.source, bank.source);
    EXPECT_EQ(std::string(c.bank.presetId), preset);
    EXPECT_EQ(c.bank.presetIdPresent, !preset.empty());
    EXPECT_EQ(std::string(c.bank.instrument), instrument);
    EXPECT_EQ(std::string(c.bank.locator), locator);
    EXPECT_EQ(c.bank.locatorPresent, !locator.empty());
    EXPECT_EQ(c.authoredState, bytes);
    EXPECT_EQ(c.authoredStateVersion, authored.version);
    // 77 is a marker: when the bank is not found, the resolver must leave the caller's index as it
    // was.
    uint32_t index = 77;
    EXPECT_EQ(norve::resolveBankStateRef(c, index), norve::BankRecallOutcome::kBankNotContained);
    EXPECT_EQ(index, 77u);
  }
}

TEST(StateDocumentNames, SourcesAndZonePrograms) {
  for (const char* s : {"embedded", "module-relative", "user-folder", "hosted"}) {
    EXPECT_TRUE(norve::bankSourceNameKnown(s)) << s;
  }
  // Names match exactly, so a capital letter or a trailing space makes a name unknown.
  for (const char* s : {"", "Hosted", "hosted ", "url"}) EXPECT_FALSE(norve::bankSourceNameKnown(s)) << s;
  EXPECT_FALSE(norve::bankSourceNameKnown(nullptr));

  const char* programs[] = {"legacy-single-zone", "one-shot-drum",   "looped-pad-release", "velocity-round-robin",
                            "key-zones-pitch",    "stereo-multi-mic", "choke-and-sustain",  "voice-limit-steal"};
  // The position in the list is the numeric enum value, so the order of the names matters as much
  // as their spelling.
  for (uint32_t i = 0; i < 8; ++i) {
    EXPECT_TRUE(norve::samplerZoneProgramNameKnown(programs[i]));
    EXPECT_EQ(static_cast<uint32_t>(norve::samplerZoneProgramFromName(programs[i])), i);
    EXPECT_STREQ(norve::samplerZoneProgramName(static_cast<norve::SamplerZoneProgram>(i)), programs[i]);
  }
  EXPECT_FALSE(norve::samplerZoneProgramNameKnown("drum"));
  EXPECT_FALSE(norve::samplerZoneProgramNameKnown(nullptr));
  // An unknown or null name gives 0, the same value as "legacy-single-zone". Only
  // samplerZoneProgramNameKnown tells the two cases apart.
  EXPECT_EQ(static_cast<uint32_t>(norve::samplerZoneProgramFromName("drum")), 0u);
  EXPECT_EQ(static_cast<uint32_t>(norve::samplerZoneProgramFromName(nullptr)), 0u);

  StateChunk empty;
  uint32_t index = 5;
  EXPECT_EQ(norve::resolveBankStateRef(empty, index), norve::BankRecallOutcome::kNothing);
}

}  // namespace

namespace {

// The text is the tail of a larger object, which parseStateJson would refuse for what follows the
// closing brace. readStateObject has to stop right after its own object, with the cursor on the
// comma, so that an outer reader can go on from there.
TEST(StateDocumentRead, EmbeddedObjectStopsAtItsEnd) {
  const std::string text = "{\"params\":{\"plimb.tilt\":0.25}},\"next\":1}";
  norve::JsonCursor cur(text.data(), text.size());
  norve::StateChunk chunk;
  ASSERT_TRUE(norve::readStateObject(cur, chunk));
  EXPECT_EQ(describe(chunk), "p1=0.25 v=-1");
  EXPECT_EQ(cur.peek(), ',');
  const std::string bad = "{\"params\":3}";
  norve::JsonCursor cur2(bad.data(), bad.size());
  norve::StateChunk other;
  EXPECT_FALSE(norve::readStateObject(cur2, other));
}

}  // namespace
