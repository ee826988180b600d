/*
 * Builds WAV files in memory and checks what the decoder returns for them: exact sample values,
 * the rate, or the exact error text. The local builders turn numbers into raw sample bytes or a
 * format chunk, and the shared helpers wrap those in chunks and a RIFF header. The bytes then go
 * through decode(), which gathers the verdict, audio and error into one value. Tests on malformed
 * input rely on declared sizes that differ from the bytes supplied, so the size passed to putChunk
 * is part of the case.
 */
#include "wav_decode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "bank_test_util.h"

namespace {

using namespace banktest;
using norve::WavAudio;

// Copies each float's bit pattern instead of converting its value, so infinity and NaN reach the
// decoder unchanged.
std::vector<uint8_t> floatData(const std::vector<float>& samples) {
  std::vector<uint8_t> data;
  for (float f : samples) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    putU32(data, bits);
  }
  return data;
}

// Packs the low three bytes of each value, lowest first; the top byte is only sign extension for
// values in 24-bit range. For example -8388608 is 0xFF800000 and becomes 00 00 80.
std::vector<uint8_t> pcm24Data(const std::vector<int32_t>& samples) {
  std::vector<uint8_t> data;
  for (int32_t s : samples) {
    const uint32_t u = static_cast<uint32_t>(s);
    data.insert(data.end(), {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16)});
  }
  return data;
}

// An extensible "fmt " chunk: the real tag sits at the start of the
// sub-format identifier.
std::vector<uint8_t> extensibleFmt(uint32_t subTag, uint32_t bits, uint32_t declaredSize) {
  // The 16 basic bytes plus the 24 appended below make the full 40-byte chunk.
  std::vector<uint8_t> f = fmtPayload(0xFFFE, 1, 48000, bits);
  putU16(f, 22);     // extension size
  putU16(f, bits);   // valid bits
  putU32(f, 0x4);    // channel mask
  putU16(f, subTag);
  f.insert(f.end(), 14, 0);  // rest of the sub-format identifier
  // Cutting to 16 drops the sub-format and leaves the 0xFFFE tag alone; 40 keeps everything.
  f.resize(declaredSize);
  return f;
}

struct Decoded {
  bool ok = false;
  WavAudio audio;
  std::string error;
};

// Starts from a fresh result on every call, so no samples or error text carry over from an earlier
// decode.
Decoded decode(const std::vector<uint8_t>& bytes) {
  Decoded d;
  d.ok = norve::decodeWav(bytes, d.audio, d.error);
  return d;
}

}  // namespace

// Integer input is not expected back code for code: 16-bit 32767 lands on step 32766 and -32768 on
// -32767, while the largest 24-bit value reaches 32767. Floats beyond full scale clamp to 32767
// steps above and to -1.0 below. The stereo pair 16384 and 0 averages to 8192 steps, which is
// 0.25.
TEST(WavDecode, SamplesLandOnSixteenBitStepsOfTheOutputScale) {
  struct Case {
    const char* what;
    std::vector<uint8_t> wav;
    std::vector<float> samples;
  };
  // A power of two, so whole multiples of it are exact floats and the samples can be compared
  // without a tolerance.
  const float step = 1.0f / 32768.0f;
  const Case cases[] = {
      {"16-bit", wav16({16384, 32767, -32768, 1, 0}), {0.5f, 32766 * step, -32767 * step, 1 * step, 0.0f}},
      {"stereo average", wav16({16384, 0, -32768, -32768}, 2), {0.25f, -32767 * step}},
      {"24-bit", wavFromData(1, 1, 48000, 24, pcm24Data({-8388608, 4194304, 0x7FFFFF})),
       {-32767 * step, 0.5f, 32767 * step}},
      {"float", wavFromData(3, 1, 48000, 32, floatData({2.0f, -2.0f, 0.25f, INFINITY})),
       {32767 * step, -1.0f, 0.25f, 32767 * step}},
  };
  for (const Case& c : cases) {
    const Decoded d = decode(c.wav);
    ASSERT_TRUE(d.ok) << c.what << ": " << d.error;
    // Must stop the test on a mismatch, because the loop below indexes both vectors by the
    // expected count.
    ASSERT_EQ(d.audio.samples.size(), c.samples.size()) << c.what;
    for (size_t i = 0; i < c.samples.size(); ++i) EXPECT_EQ(d.audio.samples[i], c.samples[i]) << c.what << " " << i;
  }
}

TEST(WavDecode, NanPassesThroughAndRateZeroMeansTheDefault) {
  const Decoded d = decode(wavFromData(3, 1, 0, 32, floatData({NAN, 0.5f})));
  ASSERT_TRUE(d.ok) << d.error;
  // NaN never compares equal to itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(d.audio.samples.at(0)));
  EXPECT_EQ(d.audio.rate, 48000.0);

  // A nonzero rate is reported as stored, which shows that the default replaces only the missing
  // one.
  const Decoded r = decode(wav16({1}, 1, 44100));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.audio.rate, 44100.0);
}

TEST(WavDecode, ExtensibleFormatTakesTheSubFormatTag) {
  std::vector<uint8_t> chunks;
  putChunk(chunks, "fmt ", extensibleFmt(3, 32, 40), 40);
  putChunk(chunks, "data", floatData({0.5f}), 4);
  const Decoded d = decode(riff(chunks));
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.audio.samples, std::vector<float>{0.5f});

  // A 16-byte chunk has no sub-format to read.
  std::vector<uint8_t> shortChunks;
  putChunk(shortChunks, "fmt ", extensibleFmt(3, 32, 16), 16);
  putChunk(shortChunks, "data", floatData({0.5f, 0.5f, 0.5f}), 12);
  const Decoded s = decode(riff(shortChunks));
  EXPECT_FALSE(s.ok);
  // 65534 is 0xFFFE in decimal: the outer tag is reported when no sub-format replaces it.
  EXPECT_EQ(s.error, "unsupported WAV format tag 65534 / 32-bit");
}

TEST(WavDecode, ChunkWalkSkipsPaddedChunksAndKeepsTruncatedData) {
  // An odd "LIST" chunk and its pad byte come before the audio.
  std::vector<uint8_t> chunks;
  putChunk(chunks, "fmt ", fmtPayload(1, 1, 48000, 16), 16);
  putChunk(chunks, "LIST", {'a', 'b', 'c', 'd', 'e'}, 5);
  // Little-endian 0x4000 and 0xC000, that is 16384 and -16384. Were the pad byte not skipped, the
  // walk would look for this chunk's header one byte early.
  putChunk(chunks, "data", {0x00, 0x40, 0x00, 0xC0}, 4);
  Decoded d = decode(riff(chunks));
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.audio.samples, (std::vector<float>{0.5f, -0.5f}));

  // A data chunk declaring more than the file holds keeps what is there; the
  // half frame at the end is dropped.
  std::vector<uint8_t> cut;
  putChunk(cut, "fmt ", fmtPayload(1, 1, 48000, 16), 16);
  // Seven bytes are present out of 1000 declared: three 2-byte frames and one byte left over.
  putChunk(cut, "data", {0x00, 0x40, 0x00, 0x40, 0x00, 0x40, 0x01}, 1000);
  d = decode(riff(cut));
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.audio.samples.size(), 3u);

  // A later "fmt " chunk replaces an earlier one; a short one is skipped.
  std::vector<uint8_t> twice;
  // Had this first format been kept, the four data bytes would still make one frame, but of about
  // 0.244 at 48000 Hz, so both the rate and the value tell which chunk was used.
  putChunk(twice, "fmt ", fmtPayload(1, 2, 48000, 16), 16);
  putChunk(twice, "fmt ", fmtPayload(3, 1, 22050, 32), 16);
  putChunk(twice, "fmt ", {1, 0, 1, 0}, 4);
  putChunk(twice, "data", floatData({0.25f}), 4);
  d = decode(riff(twice));
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.audio.rate, 22050.0);
  EXPECT_EQ(d.audio.samples, std::vector<float>{0.25f});
}

// The expected texts also pin which check answers first. A missing format chunk shows up as
// channel count 0, and 4-bit audio fails on its unusable frame size before its format is judged.
TEST(WavDecode, RefusesWhatItCannotDecodeWithItsReason) {
  auto withFmt = [](uint32_t tag, uint32_t channels, uint32_t bits, std::vector<uint8_t> data) {
    return wavFromData(tag, channels, 48000, bits, data);
  };
  const std::vector<uint8_t> whole = wav16({1, 2, 3, 4});
  std::vector<uint8_t> notWave = whole;
  // Offset 8 holds the form type, after the RIFF tag and the size; the rest of the file stays
  // valid.
  std::memcpy(notWave.data() + 8, "AVI ", 4);
  std::vector<uint8_t> noData;
  putChunk(noData, "fmt ", fmtPayload(1, 1, 48000, 16), 16);
  // The filler brings the file to 64 bytes. Without it the file would be shorter than the 43-byte
  // case below, which is refused as no WAVE file at all.
  putChunk(noData, "LIST", std::vector<uint8_t>(20, 0), 20);
  std::vector<uint8_t> noFmt;
  putChunk(noFmt, "data", std::vector<uint8_t>(24, 0), 24);
  // A chunk header that runs past the end (not data) ends the walk.
  std::vector<uint8_t> lostData;
  putChunk(lostData, "fmt ", fmtPayload(1, 1, 48000, 16), 16);
  // The declared 4000 bytes swallow the data chunk that follows, so it must not be found.
  putChunk(lostData, "LIST", std::vector<uint8_t>(4, 0), 4000);
  putChunk(lostData, "data", std::vector<uint8_t>(8, 0), 8);
  // A data header at the very end of the file, with no byte after it.
  std::vector<uint8_t> bareHeader;
  putChunk(bareHeader, "fmt ", fmtPayload(1, 1, 48000, 16), 16);
  putChunk(bareHeader, "JUNK", std::vector<uint8_t>(8, 0), 8);
  // Unlike a truncated chunk with some bytes present, this one counts as no data chunk.
  putChunk(bareHeader, "data", {}, 100);

  struct Case {
    const char* what;
    std::vector<uint8_t> wav;
    std::string error;
  };
  const Case cases[] = {
      {"empty", {}, "not a RIFF/WAVE file"},
      {"43 bytes", std::vector<uint8_t>(whole.begin(), whole.begin() + 43), "not a RIFF/WAVE file"},
      {"not WAVE", notWave, "not a RIFF/WAVE file"},
      {"no data", riff(noData), "no data chunk"},
      {"empty data", withFmt(1, 1, 16, {}), "no data chunk"},
      {"lost data", riff(lostData), "no data chunk"},
      {"bare data header", riff(bareHeader), "no data chunk"},
      {"no fmt", riff(noFmt), "unsupported channel count 0"},
      {"three channels", withFmt(1, 3, 16, std::vector<uint8_t>(12, 0)), "unsupported channel count 3"},
      {"4-bit", withFmt(1, 1, 4, std::vector<uint8_t>(8, 0)), "empty or unreadable data chunk"},
      {"short of a frame", withFmt(1, 2, 24, std::vector<uint8_t>(5, 0)), "empty or unreadable data chunk"},
      {"8-bit", withFmt(1, 1, 8, std::vector<uint8_t>(8, 0)), "unsupported WAV format tag 1 / 8-bit"},
      {"32-bit PCM", withFmt(1, 1, 32, std::vector<uint8_t>(8, 0)), "unsupported WAV format tag 1 / 32-bit"},
      {"64-bit float", withFmt(3, 1, 64, std::vector<uint8_t>(16, 0)), "unsupported WAV format tag 3 / 64-bit"},
      {"A-law", withFmt(6, 1, 16, std::vector<uint8_t>(8, 0)), "unsupported WAV format tag 6 / 16-bit"},
  };
  for (const Case& c : cases) {
    const Decoded d = decode(c.wav);
    EXPECT_FALSE(d.ok) << c.what;
    EXPECT_EQ(d.error, c.error) << c.what;
  }
}

TEST(WavDecode, HostileChunkSizesNeverReadPastTheFile) {
  // Every prefix of a valid file, and huge declared sizes at every chunk,
  // must decode or fail cleanly (the sanitizer tree checks the reads).
  std::vector<uint8_t> chunks;
  putChunk(chunks, "fmt ", fmtPayload(1, 2, 48000, 24), 16);
  putChunk(chunks, "LIST", {'x'}, 1);
  putChunk(chunks, "data", pcm24Data({1, 2, 3, 4}), 12);
  const std::vector<uint8_t> wav = riff(chunks);
  for (size_t n = 0; n <= wav.size(); ++n) {
    // Each prefix is copied into its own vector, so a read past its end leaves the allocation
    // instead of landing in the rest of the file.
    const Decoded d = decode(std::vector<uint8_t>(wav.begin(), wav.begin() + n));
    EXPECT_TRUE(d.ok || !d.error.empty()) << n;
  }
  // Offsets of the three size fields: 12 + 4 for "fmt ", 36 + 4 for "LIST", and 46 + 4 for "data"
  // after the one-byte payload and its pad.
  for (size_t at : {16u, 40u, 50u}) {
    std::vector<uint8_t> bad = wav;
    // At 0xFFFFFFFF, adding the size to an offset in 32 bits would wrap round to a small number.
    for (size_t i = 0; i < 4; ++i) bad[at + i] = 0xFF;
    const Decoded d = decode(bad);
    EXPECT_TRUE(d.ok || !d.error.empty()) << at;
  }
}
