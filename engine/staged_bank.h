// A runtime bank loaded and verified, ready for a sampler kernel: identity,
// the chosen instrument or kit, its zones over one mono sample arena, and the
// bank's presets. This product's kernel host refuses every staged bank.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace norve {

struct StagedPositioning {
  std::string id;
  std::string name;
  std::string list;  // "instruments" or "kits"
};

struct StagedPreset {
  std::string id;
  std::string name;
  std::string instrument;
  std::vector<std::pair<std::string, double>> params;  // parameter path, finite value
};

// One zone, addressing the bank's arena. Loop members not taken hold all bits
// set.
struct StagedZone {
  std::string id;
  uint32_t assetOffset = 0;
  uint32_t assetFrames = 0;
  uint32_t loopStartFrame = 0xFFFFFFFFu;
  uint32_t loopEndFrame = 0xFFFFFFFFu;
  uint32_t loopCrossfadeFrames = 0xFFFFFFFFu;
  uint32_t start = 0;
  uint32_t frames = 0;
  double sourceRate = 48000.0;
  uint32_t lowKey = 0;
  uint32_t highKey = 127;
  uint32_t rootKey = 60;
  bool keyTracking = true;
  uint32_t lowVelocity = 0;
  uint32_t highVelocity = 127;
  double gain = 1.0;
  double pan = 0.0;
  double fineTuneCents = 0.0;
  uint32_t roundRobinGroup = 0;
  uint32_t chokeGroup = 0;
  uint32_t trigger = 0;   // 0 attack, 1 release, 2 legato
  uint32_t loopMode = 0;  // 0 none, 1 forward
  uint32_t loopStart = 0;
  uint32_t loopEnd = 0;
  uint32_t loopCrossfade = 0;
  double attackSeconds = 0.001;
  double releaseSeconds = 0.05;
  bool reverse = false;
  double filterCutoffHz = 0.0;
  double filterResonance = 0.0;
};

struct StagedBank {
  std::string id;
  std::string version;
  std::string instrumentId;
  std::string instrumentName;
  std::string instrumentList;
  std::vector<StagedPositioning> positionings;
  std::vector<StagedPreset> presets;
  std::string manifestSha256;
  std::string name;
  std::vector<float> arena;
  std::vector<StagedZone> zones;
  double sampleRate = 48000.0;
};

}  // namespace norve
