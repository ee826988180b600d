/*
 * Turns the bytes of a RIFF/WAVE file into mono float samples and a sample rate. decodeWav first
 * walks the chunks to collect the format and the place of the data, then checks them, and only
 * then reads frames, averaging the channels through sampleAt. On failure it returns false with a
 * reason in error; the samples are untouched by then, though the rate may already be set.
 */
#include "wav_decode.h"

#include <cmath>
#include <cstring>

namespace norve {

namespace {

// WAV numbers are little-endian; building them byte by byte works on any host and at any
// alignment.
uint16_t readU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t readU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

enum class Encoding { kPcm16, kPcm24, kFloat32, kNone };

double sampleAt(const uint8_t* p, Encoding encoding) {
  switch (encoding) {
    case Encoding::kPcm16:
      return static_cast<int16_t>(readU16(p)) / 32768.0;
    case Encoding::kPcm24: {
      int32_t v = static_cast<int32_t>(p[0] | (p[1] << 8) | (p[2] << 16));
      // Extends the sign of a 24-bit value: 0xFFFFFF is 16777215, less 16777216 gives -1.
      if (v & 0x800000) v -= 0x1000000;
      return v / 8388608.0;
    }
    case Encoding::kFloat32: {
      const uint32_t bits = readU32(p);
      float f;
      // Copying the bits avoids reading an integer through a float pointer, which C++ does not
      // allow.
      std::memcpy(&f, &bits, sizeof f);
      return f;
    }
    case Encoding::kNone:
      break;
  }
  return 0.0;
}

}  // namespace

bool decodeWav(const std::vector<uint8_t>& bytes, WavAudio& audio, std::string& error) {
  const uint8_t* file = bytes.data();
  const uint64_t size = bytes.size();
  // 44 bytes is the 12-byte RIFF header, a 24-byte fmt chunk and an 8-byte data header.
  if (size < 44 || std::memcmp(file, "RIFF", 4) != 0 || std::memcmp(file + 8, "WAVE", 4) != 0) {
    error = "not a RIFF/WAVE file";
    return false;
  }

  uint32_t tag = 0, channels = 0, rate = 0, bits = 0;
  bool haveData = false;
  uint64_t dataOffset = 0, dataSize = 0;
  uint64_t pos = 12;
  while (pos + 8 <= size) {
    const uint8_t* header = file + pos;
    const uint64_t chunkSize = readU32(header + 4);
    const uint64_t payload = pos + 8;
    // Compared by subtraction; the loop condition keeps payload within size, so it cannot wrap.
    if (chunkSize > size - payload) {
      // A data chunk cut short by the end of the file still yields what is
      // there.
      if (std::memcmp(header, "data", 4) == 0 && payload < size) {
        haveData = true;
        dataOffset = payload;
        dataSize = size - payload;
      }
      break;
    }
    if (std::memcmp(header, "fmt ", 4) == 0 && chunkSize >= 16) {
      const uint8_t* fmt = file + payload;
      tag = readU16(fmt);
      channels = readU16(fmt + 2);
      rate = readU32(fmt + 4);
      bits = readU16(fmt + 14);
      // 0xFFFE marks the extensible format, whose real tag opens the sub-format field at byte 24.
      if (chunkSize >= 40 && tag == 0xFFFE) tag = readU16(fmt + 24);
    } else if (std::memcmp(header, "data", 4) == 0) {
      // Only the position is noted, so data may come before fmt. A later data chunk replaces an
      // earlier one.
      haveData = true;
      dataOffset = payload;
      dataSize = chunkSize;
    }
    // Chunks are padded to even length: a 5-byte payload at 20 puts the next header at 26.
    pos = payload + chunkSize + (chunkSize & 1);
  }

  if (!haveData || dataSize == 0) {
    error = "no data chunk";
    return false;
  }
  // A file without a usable fmt chunk ends here too, with a channel count of 0.
  if (channels != 1 && channels != 2) {
    error = "unsupported channel count " + std::to_string(channels);
    return false;
  }
  audio.rate = rate == 0 ? 48000.0 : static_cast<double>(rate);
  // Fewer than 8 bits would give a frame size of 0 and a division by zero below.
  if (bits < 8) {
    error = "empty or unreadable data chunk";
    return false;
  }
  const uint64_t sampleBytes = bits / 8;
  const uint64_t frameBytes = channels * sampleBytes;
  if (dataSize < frameBytes) {
    error = "empty or unreadable data chunk";
    return false;
  }
  Encoding encoding = Encoding::kNone;
  if (tag == 1 && bits == 16) encoding = Encoding::kPcm16;
  if (tag == 1 && bits == 24) encoding = Encoding::kPcm24;
  if (tag == 3 && bits == 32) encoding = Encoding::kFloat32;
  if (encoding == Encoding::kNone) {
    error = "unsupported WAV format tag " + std::to_string(tag) + " / " + std::to_string(bits) + "-bit";
    return false;
  }

  // A partial last frame is dropped: 10 bytes of 4-byte frames give 2 frames.
  const uint64_t frames = dataSize / frameBytes;
  audio.samples.assign(frames, 0.0f);
  const uint8_t* frame = file + dataOffset;
  for (uint64_t i = 0; i < frames; ++i, frame += frameBytes) {
    double sum = 0.0;
    for (uint32_t ch = 0; ch < channels; ++ch) sum += sampleAt(frame + ch * sampleBytes, encoding);
    const double mono = sum / channels;
    // In at 32767 steps, out at 32768: full scale lands one step short, and
    // NaN passes the clamps unchanged.
    double q = std::round(mono * 32767.0);
    // Matters for float input beyond full scale: 1.5 becomes 49151 and is held at 32767.
    if (q < -32768.0) q = -32768.0;
    if (q > 32767.0) q = 32767.0;
    audio.samples[i] = static_cast<float>(q / 32768.0);
  }
  return true;
}

}  // namespace norve
