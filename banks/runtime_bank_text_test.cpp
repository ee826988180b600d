/*
 * Checks the request and reply texts from both sides: the exact bytes the writer gives, and what
 * the reader makes of good, forged and malformed ones. The round-trip tests feed the writer's text
 * straight to the reader, so a change of framing on one side alone fails here. Other tests hand
 * the reader literal texts that the writer would not produce. splitFields, on which the reader's
 * cuts rest, has its own table of cases.
 */
#include "runtime_bank_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using norve::readRuntimeBankReply;
using norve::RuntimeBankReply;
using norve::splitFields;
using norve::StagedBank;
using norve::writeRuntimeBankReply;

using Fields = std::vector<std::string>;

// The first positioning repeats the instrument line's three fields, so the two lines are identical
// in the reply and only their place tells them apart.
StagedBank pianoBank() {
  StagedBank bank;
  bank.instrumentId = "piano";
  bank.instrumentName = "Piano";
  bank.instrumentList = "instruments";
  bank.positionings = {{"piano", "Piano", "instruments"}, {"drums", "Drums", "kits"}};
  bank.presets = {{"soft", "Soft", "piano", {{"plimb.input", 0.5}, {"plimb.tilt", 0.25}}}};
  return bank;
}

TEST(RuntimeBankRequest, IsFourLinesWithoutATrailingLineFeed) {
  std::string text;
  ASSERT_TRUE(norve::encodeRuntimeBankRequest("hosted", "/cache/F", "D", "keys", text));
  EXPECT_EQ(text, "hosted\n/cache/F\nD\nkeys");
  ASSERT_TRUE(norve::encodeRuntimeBankRequest("user-folder", "/b", "", "", text));
  // The empty pin and instrument keep their line feeds, so the receiver still finds four lines.
  EXPECT_EQ(text, "user-folder\n/b\n\n");
  // Bytes above 0x7F are a path's own (UTF-8 names), not framing.
  ASSERT_TRUE(norve::encodeRuntimeBankRequest("user-folder", "/Bänke/été", "", "", text));
  EXPECT_EQ(text, "user-folder\n/Bänke/été\n\n");
}

TEST(RuntimeBankRequest, AFieldWithAControlByteIsNeverSent) {
  // Each of these would add a line, a field or cut the path short on the
  // processor's side; every field is checked.
  const std::string hostile[] = {"a\nb", "a\tb", "a\rb", std::string("a\0b", 3), "a\x01" "b", "a\x1f" "b",
                                 "a\x7f" "b"};
  for (const std::string& h : hostile) {
    for (int field = 0; field < 4; ++field) {
      // The other three fields are valid, so only the planted one can cause the refusal: seven
      // texts in four places, 28 cases.
      std::string f[4] = {"user-folder", "/bank", "", "keys"};
      f[field] = h;
      // Text left from an earlier call must not survive a refusal, where it could be sent by
      // mistake.
      std::string text = "stale";
      EXPECT_FALSE(norve::encodeRuntimeBankRequest(f[0], f[1], f[2], f[3], text)) << field;
      EXPECT_TRUE(text.empty());
    }
  }
}

TEST(RuntimeBankReply, WithoutABankIsTheOutcomeAndTheMessage) {
  EXPECT_EQ(writeRuntimeBankReply("bank-malformed", "bank.json declares no id", nullptr),
            "bank-malformed\nbank.json declares no id");
  // A null outcome becomes "missing", and the line feed is written even when the message after it
  // is empty.
  EXPECT_EQ(writeRuntimeBankReply(nullptr, "", nullptr), "missing\n");
}

TEST(RuntimeBankReply, ABankIsWrittenAsInstrumentPositioningAndPresetLinesAndReadBack) {
  const StagedBank bank = pianoBank();
  // The empty message gives the two line feeds in a row after "ok". The values 0.5 and 0.25 are
  // exact in binary, so they print short even at seventeen digits.
  const std::string text = writeRuntimeBankReply("ok", "", &bank);
  EXPECT_EQ(text,
            "ok\n\n"
            "piano\tPiano\tinstruments\n"
            "piano\tPiano\tinstruments\n"
            "drums\tDrums\tkits\n"
            "\x01soft\tSoft\tpiano\tplimb.input=0.5\x1fplimb.tilt=0.25");

  const RuntimeBankReply r = readRuntimeBankReply(text);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.instrumentId, "piano");
  EXPECT_EQ(r.instrumentName, "Piano");
  EXPECT_EQ(r.instrumentList, "instruments");
  // Positionings come back as whole lines with their tabs; the reader leaves them uncut.
  EXPECT_EQ(r.positionings, (Fields{"piano\tPiano\tinstruments", "drums\tDrums\tkits"}));
  ASSERT_EQ(r.presets.size(), 1u);
  EXPECT_EQ(r.presets[0].id, "soft");
  EXPECT_EQ(r.presets[0].name, "Soft");
  EXPECT_EQ(r.presets[0].instrument, "piano");
  EXPECT_EQ(r.presets[0].params, (std::vector<std::pair<std::string, double>>{{"plimb.input", 0.5},
                                                                               {"plimb.tilt", 0.25}}));
}

TEST(RuntimeBankReply, ParamValuesAreWrittenToSeventeenDigits) {
  StagedBank bank;
  // 0.1 has no exact binary form, so its seventeenth digit shows, while 1e-300 loses its trailing
  // zeros and stays short.
  bank.presets = {{"p", "P", "", {{"plimb.tilt", 0.1}, {"plimb.bias", 1e-300}}}};
  const std::string text = writeRuntimeBankReply("ok", "", &bank);
  EXPECT_NE(text.find("plimb.tilt=0.10000000000000001\x1fplimb.bias=1e-300"), std::string::npos)
      << text;
  ASSERT_EQ(readRuntimeBankReply(text).presets.size(), 1u);
  // Compared for exact equality on purpose: the seventeen digits must bring back the very same
  // double.
  EXPECT_EQ(readRuntimeBankReply(text).presets[0].params[0].second, 0.1);
}

TEST(RuntimeBankReply, HostileNamesCannotAddALineOrAField) {
  StagedBank bank;
  bank.instrumentId = "keys";
  // The name holds a complete forged preset line: a line feed, the preset mark, tabs and a param.
  // Blanked, it stays one field, each control byte having become one space.
  bank.instrumentName = "Grand\n\x01" "fake\tFake\t\tplimb.tilt=1";
  bank.instrumentList = "instruments";
  bank.positionings = {{"keys", "Grand\nx", "instruments"}, {"pad\tone", "Pad\x1f", "kits"}};
  // A path holding "=" would read back as plimb.tilt = 0.9.
  bank.presets = {{"so\nft", "Soft\x01", "keys", {{"plimb.tilt=0.9", 0.1}, {"plimb.in\x1fput", 0.5},
                                                   {"plimb.bias", 0.25}}}};
  const std::string message = "line\none";
  const std::string text = writeRuntimeBankReply("ok", message, &bank);

  // Exactly: outcome, message, instrument, two positionings, one preset.
  size_t lines = 1;
  for (char c : text) lines += c == '\n' ? 1 : 0;
  EXPECT_EQ(lines, 6u) << text;

  const RuntimeBankReply r = readRuntimeBankReply(text);
  EXPECT_EQ(r.instrumentId, "keys");
  EXPECT_EQ(r.instrumentName, "Grand  fake Fake  plimb.tilt=1");
  EXPECT_EQ(r.instrumentList, "instruments");
  EXPECT_EQ(r.positionings, (Fields{"keys\tGrand x\tinstruments", "pad one\tPad \tkits"}));
  ASSERT_EQ(r.presets.size(), 1u);
  EXPECT_EQ(r.presets[0].id, "so ft");
  EXPECT_EQ(r.presets[0].name, "Soft ");
  // Of the three params the first is dropped for its "=", the second keeps its value with 0x1F
  // turned into a space, and the third is unchanged.
  EXPECT_EQ(r.presets[0].params,
            (std::vector<std::pair<std::string, double>>{{"plimb.in put", 0.5}, {"plimb.bias", 0.25}}));
}

TEST(RuntimeBankReply, OnlyExactlyOkCarriesBankFacts) {
  for (const char* outcome : {"bank-too-large", "OK", "ok ", "", "missing"}) {
    // A well-formed instrument line follows each outcome, so the empty fields below are due to the
    // outcome alone and not to missing text.
    const RuntimeBankReply r = readRuntimeBankReply(std::string(outcome) + "\n\npiano\tPiano\tinstruments");
    EXPECT_FALSE(r.ok) << outcome;
    EXPECT_EQ(r.outcome, outcome);
    EXPECT_TRUE(r.instrumentId.empty());
    EXPECT_TRUE(r.positionings.empty());
  }
  // Neither text has a line feed, so the whole text must be taken as the outcome.
  EXPECT_TRUE(readRuntimeBankReply("ok").ok);
  EXPECT_EQ(readRuntimeBankReply("bank-missing").outcome, "bank-missing");
}

TEST(RuntimeBankReply, TheThirdLineIsTheInstrumentOnlyWhenItIsNoPresetAndNotEmpty) {
  struct Case {
    std::string text;
    std::string instrumentId;
    Fields positionings;
    size_t presets;
  };
  const Case cases[] = {
      {"ok\n\n\npiano\tPiano\tinstruments", "", {"piano\tPiano\tinstruments"}, 0},
      {"ok\n\n\x01p\tP\t\tplimb.tilt=0.5\npiano\tPiano\tinstruments", "", {"piano\tPiano\tinstruments"}, 1},
      {"ok\nmessage\nkeys\nkeys\n\ndrums", "keys", {"keys", "drums"}, 0},
  };
  for (const Case& c : cases) {
    const RuntimeBankReply r = readRuntimeBankReply(c.text);
    EXPECT_EQ(r.instrumentId, c.instrumentId) << c.text;
    EXPECT_EQ(r.positionings, c.positionings) << c.text;
    EXPECT_EQ(r.presets.size(), c.presets) << c.text;
  }
}

TEST(RuntimeBankReply, PresetParamsKeepOnlyFiniteNumbersAfterAPath) {
  // Four pieces, of which one survives: 1e999 is beyond a double, "=2" has no path, "y" has no
  // "=", and z keeps 0.5 with "abc" ignored.
  RuntimeBankReply r = readRuntimeBankReply("ok\n\n\n\x01p\tP\t\tx=1e999\x1f=2\x1fy\x1fz=0.5abc");
  ASSERT_EQ(r.presets.size(), 1u);
  EXPECT_EQ(r.presets[0].params, (std::vector<std::pair<std::string, double>>{{"z", 0.5}}));

  // Without an id, or without one param taken, a preset is dropped.
  r = readRuntimeBankReply("ok\n\n\n\x01\tNo id\t\tplimb.tilt=0.5\n\x01q\tQ\t\tplimb.tilt=x\x1fnan=nan");
  EXPECT_TRUE(r.presets.empty());
}

TEST(SplitFields, GivesExactlyCountFields) {
  struct Case {
    std::string text;
    unsigned long count;
    Fields fields;
  };
  // Too few separators are made up with empty fields, and surplus ones stay in the last field. A
  // count of 0 gives no field, not even the text itself.
  const Case cases[] = {
      {"a\tb", 3, {"a", "b", ""}},
      {"a\tb\tc\td", 3, {"a", "b", "c\td"}},
      {"a\tb\t", 3, {"a", "b", ""}},
      {"", 3, {"", "", ""}},
      {"\t\t", 3, {"", "", ""}},
      {"abc", 1, {"abc"}},
      {"a\tb", 0, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(splitFields(c.text, '\t', c.count), c.fields) << c.text << " " << c.count;
}

}  // namespace
