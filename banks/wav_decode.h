// Decoding a bank's WAV assets into one mono channel of 32-bit floats on
// 16-bit steps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace norve {

struct WavAudio {
  std::vector<float> samples;  // one per frame, mono
  double rate = 48000.0;       // Hz
};

// Decodes RIFF/WAVE bytes: PCM 16 or 24 bits, or 32-bit float, in one or two
// channels (two are averaged). Every sample is quantised to a 16-bit step.
// A truncated data chunk decodes the bytes present. On failure error holds
// the reason and audio is not to be used.
bool decodeWav(const std::vector<uint8_t>& bytes, WavAudio& audio, std::string& error);

}  // namespace norve
