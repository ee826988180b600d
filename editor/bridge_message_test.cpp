/*
 * Feeds message texts to norve::parseBridgeMessage and checks which are refused and what the
 * others leave in a BridgeMessage. Table tests pass rows through runTable to summary, which parses
 * a text and flattens the result into one line, so a member set by mistake shows up as extra text.
 * Tests that need exact contents or indices read the BridgeMessage directly. Nesting limits are
 * pinned from both sides, by the deepest text accepted and the first one refused. The last test
 * checks the feed bits whose sums appear in the "feeds" rows.
 */
#include "bridge_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_test_util.h"
#include "json_write.h"

namespace {

using norve::BridgeMessage;
using norve::DiagnosticCommand;
using norve::testing::ExactBuffer;

// Cannot collide with an accepted message: for those, summary gives "-" or text made of name=value
// pairs.
const char* const kFail = "FAIL";

// Every text is parsed from a heap block of exactly its size, so that
// AddressSanitizer catches a read past the range.
bool parse(const std::string& text, BridgeMessage& m) {
  // The buffer is destroyed when parse returns, yet callers go on reading m, so the message must
  // not keep pointers into its text.
  ExactBuffer b(text);
  return norve::parseBridgeMessage(b.data(), b.size(), m);
}

void put(std::string& s, const char* name, const std::string& v) {
  // An empty string counts as absent, so a row cannot tell "path":"" from a message with no path.
  if (v.empty()) return;
  if (!s.empty()) s += ' ';
  s += name;
  s += '=';
  s += v;
}

// Zero is taken for the default and dropped unless always is set. Members with a has-flag pass
// true, so {"value":0} gives "value=0" while {} gives "-".
void putNumber(std::string& s, const char* name, double v, bool always = false) {
  if (v == 0.0 && !always) return;
  std::string t;
  norve::jsonAppendNumber(t, v);
  put(s, name, t);
}

// The members a handler would read, in one line; defaults are left out.
std::string summary(const std::string& text) {
  BridgeMessage m;
  if (!parse(text, m)) return kFail;
  std::string s;
  put(s, "type", m.type);
  put(s, "path", m.path);
  put(s, "id", m.id);
  put(s, "source", m.source);
  put(s, "bankPath", m.bankPath);
  put(s, "url", m.url);
  put(s, "sha256", m.sha256);
  put(s, "instrument", m.instrument);
  // A nonzero number stored without its flag prints under a name that no row expects, so a parser
  // that forgets to set hasValue fails the table.
  if (m.hasValue)
    putNumber(s, "value", m.value, true);
  else
    putNumber(s, "value(unset!)", m.value);
  putNumber(s, "note", m.note);
  putNumber(s, "velocity", m.velocity);
  putNumber(s, "hz", m.hz);
  putNumber(s, "cmd", static_cast<double>(m.command));
  putNumber(s, "feeds", m.feeds);
  put(s, "kind", m.stimulusKind);
  if (m.hasState) put(s, "state", "1");
  // The count is printed even when it is 0, because an empty map and an absent one differ only in
  // the flag: "map":[] gives "map=0", {} gives "-".
  if (m.hasMap) putNumber(s, "map", m.map.count, true);
  if (m.hasPads) putNumber(s, "pads", static_cast<double>(m.pads.size()), true);
  return s.empty() ? "-" : s;
}

struct Case {
  // A std::string can hold a NUL byte when built with an explicit length, which some rows depend
  // on.
  std::string text;
  std::string expected;  // summary, or kFail
};

void runTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(summary(c.text), c.expected) << "text: " << c.text;
}

TEST(BridgeMessageParse, ScalarMembers) {
  runTable({
      {R"({"type":"norve.setParam","path":"plimb.bias","value":0.7})", "type=norve.setParam path=plimb.bias value=0.7"},
      {R"({"type":"norve.setParam","value":"0.7"})", kFail},
      {R"({"value":0})", "value=0"},
      {R"({"value":-1e-7,"note":60,"velocity":0.5,"hz":30})", "value=-1e-07 note=60 velocity=0.5 hz=30"},
      {R"({"value":0x1p-2})", "value=0.25"},  // the shared number rule takes hexadecimal forms
      {R"({"value":true})", kFail},
      {R"({"value":null})", kFail},
      {R"({"note":[1]})", kFail},
      {R"({"hz":"10"})", kFail},
      {R"({"value":1x})", kFail},
      {R"({"id":"p1","source":"hosted","bankPath":"a/b","url":"https://x/y","sha256":"ab","instrument":"kit"})",
       "id=p1 source=hosted bankPath=a/b url=https://x/y sha256=ab instrument=kit"},
      {R"({"type":1})", kFail},
      {R"({"path":null})", kFail},
      {R"({"id":{}})", kFail},
      {R"({"type":"a\"b\\c\/d\u00e9\n"})", "type=a\"b\\c/d?\n"},
      // Keys compare exactly: these are unknown members and are skipped.
      {R"({"Type":"x","value ":"y","PATH":3})", "-"},
      // A repeated key is read again; the last value wins.
      {R"({"type":"a","type":"b","value":1,"value":2})", "type=b value=2"},
  });
}

// One object must fill the text, with only white space around it. The NUL row passes length 3
// because the literal alone would end after "{}" and be accepted.
TEST(BridgeMessageParse, FramingAndTrailingText) {
  runTable({
      {"{}", "-"},
      {" \t\r\n{ \n } \r\n\t", "-"},
      {" {\"type\" : \"x\" , \"path\":\"p\" } ", "type=x path=p"},
      {"", kFail},
      {"   ", kFail},
      {"[]", kFail},
      {"\"x\"", kFail},
      {"{", kFail},
      {"{\"type\"", kFail},
      {"{\"type\":", kFail},
      {"{\"type\":\"x\"", kFail},
      {"{\"type\":\"x\",", kFail},
      {"{\"type\":\"x\",}", kFail},
      {"{,}", kFail},
      {"{\"type\" \"x\"}", kFail},
      {"{\"type\":\"x\" \"path\":\"p\"}", kFail},
      {"{\"type\":\"x\";}", kFail},
      {"{type:\"x\"}", kFail},
      {"{} x", kFail},
      {"{}}", kFail},
      {"{}{}", kFail},
      {"{\"type\":\"a\"} {\"type\":\"b\"}", kFail},
      {"{}\f", kFail},  // form feed is not white space
      {"\v{}", kFail},
      {std::string("{}\0", 3), kFail},
      {"{\"type\":\"unterminated}", kFail},
      {"{\"type\":\"ends in a backslash\\", kFail},
  });
}

TEST(BridgeMessageParse, UnknownMembersAreSkippedButMustBeWellFormed) {
  runTable({
      {R"({"x":[[1,{"a":[true,false,null,"s"]}],{}],"type":"t"})", "type=t"},
      {R"({"x":-0.5e3,"y":"z","w":null})", "-"},
      {R"({"x":[1,]})", kFail},
      {R"({"x":{"a"}})", kFail},
      {R"({"x":tru})", kFail},
      {R"({"x":nul})", kFail},
      {R"({"x":})", kFail},
      {R"({"x":[})", kFail},
      {R"({"x":'s'})", kFail},
  });
  // The message object is depth 0 and a skipped value may nest to depth 32.
  auto nested = [](int levels) {
    // The "type" member comes after the nest, so an accepted text also shows that parsing resumed
    // at the right place behind the skipped value.
    return "{\"x\":" + std::string(levels, '[') + std::string(levels, ']') + ",\"type\":\"t\"}";
  };
  // The arrays take depths 1 to levels: 32 is the last count that fits and 33 the first that does
  // not.
  EXPECT_EQ(summary(nested(32)), "type=t");
  EXPECT_EQ(summary(nested(33)), kFail);
  EXPECT_EQ(summary(nested(5000)), kFail);  // deep input never recurses without bound
}

// The feeds are or-ed bits: transport 2 and lifecycle 64 give 66, host 1 and clock 1024 give 1025,
// and the eleven names together give 2047. An unknown name adds nothing, but an element that is
// not a string refuses the message. The command follows the last "type", so a subscribe overridden
// by norve.ready leaves no cmd.
TEST(BridgeMessageParse, FeedsAndCommands) {
  runTable({
      {R"({"type":"norve.diag.subscribe","feeds":["lifecycle","transport"],"hz":10})",
       "type=norve.diag.subscribe hz=10 cmd=1 feeds=66"},
      {R"({"type":"norve.diag.subscribe","feeds":["lifecycle","transport","nope"]})",
       "type=norve.diag.subscribe cmd=1 feeds=66"},
      {R"({"feeds":["host","transport","midiIn","midiOut","meters","scope","lifecycle","counters","params",)"
       R"("presets","clock"]})",
       "feeds=2047"},
      {R"({"feeds":[ "host" , "clock" ]})", "feeds=1025"},
      {R"({"feeds":["Host","lifeCycle",""]})", "-"},
      {R"({"feeds":[]})", "-"},
      {R"({"feeds":[ ]})", "-"},
      {R"({"feeds":[1]})", kFail},
      {R"({"feeds":["host",null]})", kFail},
      {R"({"feeds":["host",]})", kFail},
      {R"({"feeds":["host")", kFail},
      {R"({"feeds":["host" "clock"]})", kFail},
      {R"({"feeds":[,"host"]})", kFail},
      {R"({"feeds":"transport"})", "-"},
      {R"({"feeds":{"transport":1}})", "-"},
      {R"({"feeds":{"transport"}})", kFail},  // skipped, and a skipped value must be well formed
      // Bits accumulate over a repeated key.
      {R"({"feeds":["host"],"feeds":["clock"]})", "feeds=1025"},
      {std::string("{\"feeds\":[\"host\0\"]}", 19), "-"},  // a NUL inside the name is part of it
      {R"({"type":"norve.diag.unsubscribe","feeds":["transport"]})", "type=norve.diag.unsubscribe cmd=2 feeds=2"},
      {R"({"type":"norve.diag.Subscribe"})", "type=norve.diag.Subscribe"},
      {R"({"type":"norve.diag.subscribe","type":"norve.ready"})", "type=norve.ready"},
  });
}

// Only "kind" is taken from the object; the "note" inside it must not reach the message's own
// note, which is why the first row shows none. A stimulus that is not an object is skipped like an
// unknown member.
TEST(BridgeMessageParse, Stimulus) {
  runTable({
      {R"({"type":"norve.diag.stimulus","stimulus":{"note":60,"kind":"noteOn","x":[1,{"y":[]}]}})",
       "type=norve.diag.stimulus cmd=3 kind=noteOn"},
      {R"({"type":"norve.diag.stimulus","stimulus":{"kind":5}})", kFail},
      {R"({"stimulus":{"kind":"a","kind":"b"}})", "kind=b"},
      {R"({"stimulus":{}})", "-"},
      {R"({"stimulus":"noteOn"})", "-"},
      {R"({"stimulus":[{"kind":"a"}]})", "-"},
      {R"({"stimulus":{"kind":"a",}})", kFail},
      {R"({"stimulus":{"kind"}})", kFail},
      {R"({"stimulus":{"kind":"a")", kFail},
      {R"({"stimulus":{"x":[}})", kFail},
      // "kind" outside the stimulus object means nothing.
      {R"({"kind":"noteOn"})", "-"},
  });
  // Members of the stimulus object sit at depth 2.
  auto nested = [](int levels) {
    return "{\"stimulus\":{\"x\":" + std::string(levels, '[') + std::string(levels, ']') + ",\"kind\":\"k\"}}";
  };
  // The stimulus object itself uses up one level, so 31 arrays fill depths 2 to 32 and a 32nd
  // would sit at 33.
  EXPECT_EQ(summary(nested(31)), "kind=k");
  EXPECT_EQ(summary(nested(32)), kFail);
}

// A document of the wrong outer shape, such as a state given as a number, is skipped and leaves
// its flag unset. Once the shape fits, bad content refuses the whole message, even if it is valid
// JSON, as with "params":3.
TEST(BridgeMessageParse, EmbeddedDocuments) {
  runTable({
      {R"({"type":"norve.setState","state":42})", "type=norve.setState"},
      {R"({"type":"norve.setState","state":"{}"})", "type=norve.setState"},
      {R"({"type":"norve.setState","state":{"params":{"plimb.bias":0.25}}})", "type=norve.setState state=1"},
      {R"({"state":{}})", "state=1"},
      {R"({"state":{"params":3}})", kFail},
      {R"({"state":{"params":{}})", kFail},
      {R"({"state":[1,2]})", "-"},
      {R"({"state":[1,2})", kFail},
      {R"({"map":{"version":1,"bindings":[{"cc":7,"path":"plimb.output"}]}})", "map=1"},
      {R"({"map":[{"cc":7,"path":"plimb.output"},{"cc":1,"path":"plimb.tilt"}]})", "map=2"},
      {R"({"map":[]})", "map=0"},
      {R"({"map":{}})", "-"},
      {R"({"map":{"version":1}})", "-"},
      {R"({"map":"x"})", "-"},
      {R"({"map":7})", "-"},
      {R"({"map":[{"cc":1,"path":3}]})", kFail},
      {R"({"map":[{"cc":1})", kFail},
      {R"({"pads":{"a":{"gain":0.5},"b":{"muted":1}}})", "pads=2"},
      {R"({"pads":{}})", "pads=0"},
      {R"({"pads":[]})", "-"},
      {R"({"pads":"a"})", "-"},
      {R"({"pads":{"a":{"gain":}}})", kFail},
      {R"({"pads":{"a":1)", kFail},
      // A has-flag once set stays set.
      {R"({"map":[{"cc":7,"path":"plimb.output"}],"map":{}})", "map=0"},
      {R"({"pads":{"a":{"gain":0.5}},"pads":3})", "pads=1"},
  });
}

TEST(BridgeMessageParse, EmbeddedDocumentsCarryTheirContent) {
  BridgeMessage m;
  ASSERT_TRUE(parse(R"({"type":"norve.setState","state":{"params":{"plimb.tilt":0.25,"plimb.output":0.75},)"
                    R"("variation":3,"ccMap":[{"cc":9,"path":"plimb.bias"}]},"map":[{"cc":7,"path":"plimb.output"}],)"
                    R"("pads":{"kick":{"transpose":-2}}})",
                    m));
  // The embedded documents are checked only after their flags, since without the flag the fields
  // hold nothing from the text.
  ASSERT_TRUE(m.hasState);
  EXPECT_TRUE(m.state.paramPresent[1]);
  // 0.25 and 0.75 are exact in binary, so comparing with EXPECT_EQ needs no tolerance.
  EXPECT_EQ(m.state.params[1], 0.25);
  EXPECT_EQ(m.state.params[8], 0.75);
  EXPECT_FALSE(m.state.paramPresent[0]);
  EXPECT_EQ(m.state.variation, 3);
  EXPECT_TRUE(m.state.ccMapPresent);
  // The count is asserted before an element is read, so a failed parse cannot send the test into
  // an unfilled binding.
  ASSERT_EQ(m.state.ccMap.count, 1u);
  EXPECT_EQ(m.state.ccMap.bindings[0].cc, 9);
  ASSERT_TRUE(m.hasMap);
  ASSERT_EQ(m.map.count, 1u);
  // The state's own ccMap uses controller 9 and the message's map controller 7, so the two would
  // be seen if they were mixed up.
  EXPECT_EQ(m.map.bindings[0].cc, 7);
  // The path resolves to a parameter index, the same 8 under which plimb.output was found in the
  // state's params above.
  EXPECT_EQ(m.map.bindings[0].paramIndex, 8u);
  ASSERT_TRUE(m.hasPads);
  ASSERT_EQ(m.pads.size(), 1u);
  EXPECT_EQ(m.pads[0].padId, "kick");
  EXPECT_EQ(m.pads[0].transpose, -2);

  // A second "state" replaces the first whole; nothing of the first leaks in.
  BridgeMessage r;
  ASSERT_TRUE(
      parse(R"({"state":{"params":{"plimb.tilt":0.25},"variation":3},"state":{"params":{"plimb.bias":1}}})", r));
  EXPECT_FALSE(r.state.paramPresent[1]);
  EXPECT_TRUE(r.state.paramPresent[5]);
  // -1 is what variation holds when the state does not give one; a 3 here would have leaked from
  // the first state.
  EXPECT_EQ(r.state.variation, -1);

  // A second map empties the first, even when it has no bindings.
  BridgeMessage e;
  ASSERT_TRUE(parse(R"({"map":[{"cc":7,"path":"plimb.output"}],"map":{"version":1}})", e));
  EXPECT_EQ(e.map.count, 0u);

  // The embedded state counts its depth from its own object, as the whole
  // state document does.
  auto nestedState = [](int levels) {
    return "{\"state\":{\"x\":" + std::string(levels, '[') + std::string(levels, ']') + "}}";
  };
  // Counted from the message, 32 arrays would reach depth 33 and be refused, as they are inside a
  // stimulus. They pass here because the count restarts at the state object.
  EXPECT_EQ(summary(nestedState(32)), "state=1");
  EXPECT_EQ(summary(nestedState(33)), kFail);
}

TEST(BridgeMessageParse, TextIsReadOnlyWithinItsLength) {
  BridgeMessage m;
  EXPECT_FALSE(norve::parseBridgeMessage(nullptr, 0, m));
  // A null pointer is refused even with a nonzero length, so the length alone must not lead to a
  // read.
  EXPECT_FALSE(norve::parseBridgeMessage(nullptr, 12, m));

  // The length ends the text even where the bytes go on.
  const std::string text = R"({"type":"a"}garbage)";
  // {"type":"a"} is exactly 12 bytes; reading one more would meet the 'g' and fail as trailing
  // text.
  ASSERT_TRUE(norve::parseBridgeMessage(text.data(), 12, m));
  EXPECT_EQ(m.type, "a");

  // Strings have no length limit.
  const std::string big(200000, 'p');
  BridgeMessage b;
  ASSERT_TRUE(parse("{\"path\":\"" + big + "\"}", b));
  EXPECT_EQ(b.path, big);

  // Every cut of a well-formed message fails, wherever it falls (inside a
  // string, a number, a word, an escape or an embedded document), and none
  // reads past its end.
  const std::string full =
      R"({"type":"norve.diag.subscribe","value":-12.5e-1,"feeds":["host","lifecycle"],"x":[true,null,{"a":"\u00e9"}],)"
      R"("state":{"params":{"plimb.tilt":0.25}},"map":[{"cc":7,"path":"plimb.output"}],"pads":{"k":{"gain":0.5}},)"
      R"("stimulus":{"kind":"k"}})";
  // Without this check the loop below would prove nothing, as a text that is refused whole would
  // also be refused at each cut.
  ASSERT_NE(summary(full), kFail);
  // Stops one short of the full size. The outer brace closes only on the last byte, so each
  // shorter prefix, the empty one included, is incomplete.
  for (size_t n = 0; n < full.size(); ++n) {
    EXPECT_EQ(summary(full.substr(0, n)), kFail) << "cut at " << n << ": " << full.substr(0, n);
  }
}

// Names match exactly: a different case, a trailing space, an empty name or a null pointer all
// give 0.
TEST(DiagnosticFeedBit, NamesAndOthers) {
  const struct {
    const char* name;
    uint32_t bit;
  } cases[] = {
      {"host", 1},       {"transport", 2},  {"midiIn", 4},   {"midiOut", 8},   {"meters", 16},  {"scope", 32},
      {"lifecycle", 64}, {"counters", 128}, {"params", 256}, {"presets", 512}, {"clock", 1024}, {"", 0},
      {"Host", 0},       {"host ", 0},      {"midiin", 0},   {nullptr, 0},
  };
  // A null name is replaced in the failure text because streaming a null char pointer is
  // undefined.
  for (const auto& c : cases) EXPECT_EQ(norve::diagnosticFeedBit(c.name), c.bit) << (c.name ? c.name : "(null)");
  // The explicit length keeps the NUL in the view; built from the literal alone it would end at
  // "host" and give 1.
  EXPECT_EQ(norve::diagnosticFeedBit(std::string_view("host\0", 5)), 0u);
}

}  // namespace
