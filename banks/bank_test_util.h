// Helpers for the bank tests: WAV bytes built in memory, scratch bank
// folders under the temporary directory, file texts and pins.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sha256.h"

namespace banktest {

inline void putU16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

inline void putU32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline void putChunk(std::vector<uint8_t>& b, const char* id, const std::vector<uint8_t>& payload,
                     uint32_t declaredSize) {
  b.insert(b.end(), id, id + 4);
  putU32(b, declaredSize);
  b.insert(b.end(), payload.begin(), payload.end());
  if (payload.size() % 2 == 1 && declaredSize == payload.size()) b.push_back(0);
}

inline std::vector<uint8_t> fmtPayload(uint32_t tag, uint32_t channels, uint32_t rate, uint32_t bits) {
  std::vector<uint8_t> f;
  putU16(f, tag);
  putU16(f, channels);
  putU32(f, rate);
  putU32(f, rate * channels * (bits / 8));
  putU16(f, channels * (bits / 8));
  putU16(f, bits);
  return f;
}

// RIFF/WAVE bytes from chunks already laid out.
inline std::vector<uint8_t> riff(const std::vector<uint8_t>& chunks) {
  std::vector<uint8_t> b = {'R', 'I', 'F', 'F'};
  putU32(b, static_cast<uint32_t>(4 + chunks.size()));
  b.insert(b.end(), {'W', 'A', 'V', 'E'});
  b.insert(b.end(), chunks.begin(), chunks.end());
  return b;
}

inline std::vector<uint8_t> wavFromData(uint32_t tag, uint32_t channels, uint32_t rate, uint32_t bits,
                                        const std::vector<uint8_t>& data) {
  std::vector<uint8_t> chunks;
  putChunk(chunks, "fmt ", fmtPayload(tag, channels, rate, bits), 16);
  putChunk(chunks, "data", data, static_cast<uint32_t>(data.size()));
  return riff(chunks);
}

// Interleaved 16-bit PCM.
inline std::vector<uint8_t> wav16(const std::vector<int16_t>& samples, uint32_t channels = 1, uint32_t rate = 48000) {
  std::vector<uint8_t> data;
  for (int16_t s : samples) putU16(data, static_cast<uint16_t>(s));
  return wavFromData(1, channels, rate, 16, data);
}

// A mono 16-bit ramp whose frame i holds the value i, so arena contents show
// which frames of which asset landed where.
inline std::vector<uint8_t> rampWav(uint32_t frames, int16_t first = 0, uint32_t rate = 48000) {
  std::vector<int16_t> s(frames);
  for (uint32_t i = 0; i < frames; ++i) s[i] = static_cast<int16_t>(first + i);
  return wav16(s, 1, rate);
}

// A fresh scratch folder, removed with the object.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& tag) {
    static int counter = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("plimb-" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string str() const { return path_.string(); }

  void write(const std::string& relative, const std::vector<uint8_t>& bytes) const {
    const auto file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  void write(const std::string& relative, const std::string& text) const {
    write(relative, std::vector<uint8_t>(text.begin(), text.end()));
  }

 private:
  std::filesystem::path path_;
};

// A whole file as text; "" when it cannot be read.
inline std::string readText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The SHA-256 pin of some bytes, as a hosted bank is pinned.
inline std::string pinOf(const std::string& bytes) {
  return norve::sha256Hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Sets an environment variable for the life of the object, then puts back
// what was there (or nothing).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace banktest
