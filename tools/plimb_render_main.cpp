// plimb-render: runs a WAV file (or, without one, a built-in sample) through
// the built bundle as a host would, writes the result as a WAV file and
// prints one summary line.
//
//   plimb-render [options] [input.wav]
//     -o, --output FILE     output file (default <input>-plimb.wav, or plimb-sample.wav)
//     --param NAME=VALUE    a parameter's normalised value 0..1, by path ("plimb.flutter")
//                           or short name ("flutter"); may be repeated
//     --block N             frames per block, 1..16384 (default 512)
//     --rate HZ             processing rate (default: the file's; 48000 for the sample)
//     --seconds S           length of the built-in sample (default 2)
//     --bundle DIR          the Plimb.vst3 bundle to load (default: the one the build made)
//
// The output is latency-compensated: the processor's reported latency is
// rendered past the end of the input and cut from the front, so input and
// output line up sample for sample.
#include <sndfile.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "test_host.h"

namespace {

using namespace Steinberg;
using plimb::testhost::Module;
using plimb::testhost::ParameterChanges;
using plimb::testhost::Processor;

// The processor's parameter ids are their positions in this list.
constexpr const char* kParamPaths[] = {
    "plimb.input", "plimb.tilt",    "plimb.shape",         "plimb.flutter", "plimb.flutterSpeed",
    "plimb.bias",  "plimb.headBump", "plimb.headFrequency", "plimb.output"};
// Must equal the number of entries above: paramIndex walks exactly this many, and each position
// doubles as the id sent to the processor.
constexpr int kParamCount = 9;

constexpr double kPi = 3.14159265358979323846;

// An empty string or a rate of 0 means the option was not given; main and outputName then fill in
// the default.
struct Options {
  std::string input;
  std::string output;
  std::string bundle;
  int block = 512;
  double rate = 0.0;  // 0: the file's rate
  double seconds = 2.0;
  // Position in kParamPaths and normalised value, in command-line order. A parameter named twice
  // keeps both entries.
  std::vector<std::pair<int, double>> params;
};

// Requested help goes to stdout with status 0; a bad option prints the same text to stderr with
// status 2, distinct from the 1 that fail gives.
[[noreturn]] void usage(int status) {
  std::fputs(
      "usage: plimb-render [-o OUT.wav] [--param NAME=VALUE]... [--block N] [--rate HZ]\n"
      "                    [--seconds S] [--bundle DIR] [input.wav]\n",
      status == 0 ? stdout : stderr);
  std::exit(status);
}

// std::exit does not unwind the stack, so destructors of the callers' locals do not run. Whatever
// must be closed, such as a sound file handle, has to be closed before calling this.
[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "plimb-render: %s\n", message.c_str());
  std::exit(1);
}

// Locale-independent number reading: the whole text must be a number.
bool parseNumber(std::string_view text, double& out) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  // from_chars stops at the first character it cannot use, so the ptr == end test is what rejects
  // "0.5x", and isfinite rejects "inf" and "nan", which it would accept. out may already be
  // overwritten when the answer is false.
  auto r = std::from_chars(text.data(), end, out);
  return r.ec == std::errc() && r.ptr == end && std::isfinite(out);
}

// precision counts significant digits, not decimals: with 6, 0.12345678 becomes 0.123457 while
// 48000 stays 48000. The buffer is ample for the 17 digits used at most here.
std::string numberText(double v, int precision = 6) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, precision);
  return std::string(buf, r.ptr);
}

// Folds only the ASCII letters A to Z, so the result does not depend on the locale.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

int paramIndex(std::string_view name) {
  for (int i = 0; i < kParamCount; ++i) {
    std::string_view path = kParamPaths[i];
    // substr(6) drops the leading "plimb.", so "plimb.headBump", "headBump" and "headbump" all
    // give 6. A path without that six-character prefix would get a wrong short name.
    if (sameName(name, path) || sameName(name, path.substr(6))) return i;
  }
  return -1;
}

Options parseArgs(int argc, char** argv) {
  Options o;
  // Takes i by reference: reading a value also moves the argument loop past it. The next argument
  // is used as it stands, even if it starts with a dash.
  auto value = [&](int& i) -> std::string {
    if (i + 1 >= argc) fail(std::string(argv[i]) + " needs a value");
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      usage(0);
    } else if (a == "-o" || a == "--output") {
      o.output = value(i);
    } else if (a == "--bundle") {
      o.bundle = value(i);
    } else if (a == "--param") {
      std::string p = value(i);
      size_t eq = p.find('=');
      if (eq == std::string::npos) fail("--param wants NAME=VALUE, got \"" + p + "\"");
      // The first '=' splits name from value, so "flutter=0.25" is stored as index 3 and 0.25.
      int index = paramIndex(std::string_view(p).substr(0, eq));
      if (index < 0) fail("unknown parameter \"" + p.substr(0, eq) + "\"");
      double v = 0;
      if (!parseNumber(std::string_view(p).substr(eq + 1), v) || v < 0.0 || v > 1.0)
        fail("parameter value must be a number from 0 to 1, got \"" + p.substr(eq + 1) + "\"");
      o.params.emplace_back(index, v);
    } else if (a == "--block") {
      double v = 0;
      // Parsed as a double, so "1e3" is accepted as 1000 while the floor test turns down 512.5.
      // The range check keeps the cast to int exact.
      if (!parseNumber(value(i), v) || v < 1 || v > 16384 || v != std::floor(v))
        fail("--block wants a whole number of frames from 1 to 16384");
      o.block = static_cast<int>(v);
    } else if (a == "--rate") {
      if (!parseNumber(value(i), o.rate) || o.rate <= 0) fail("--rate wants a positive number");
    } else if (a == "--seconds") {
      if (!parseNumber(value(i), o.seconds) || o.seconds <= 0 || o.seconds > 3600)
        fail("--seconds wants a number above 0 and at most 3600");
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "plimb-render: unknown option %s\n", a.c_str());
      usage(2);
    } else if (o.input.empty()) {
      o.input = a;
    } else {
      fail("only one input file");
    }
  }
  return o;
}

// Two planar channels.
using Planar = std::vector<std::vector<float>>;

// The built-in sample: a plucked low chord with a slightly detuned right
// channel and a click every half second, peaking below -6 dBFS. The same
// every time.
Planar makeSample(double rate, double seconds) {
  size_t frames = static_cast<size_t>(std::llround(rate * seconds));
  Planar s(2, std::vector<float>(frames, 0.0f));
  const double partials[] = {110.0, 164.81, 220.0, 329.63, 440.0};
  const double gains[] = {0.20, 0.12, 0.09, 0.06, 0.04};
  for (size_t n = 0; n < frames; ++n) {
    double t = static_cast<double>(n) / rate;
    double local = std::fmod(t, 1.0);
    // The envelope restarts every whole second: a linear rise over the first 10 ms multiplied by
    // an exponential decay, which is down to about 0.29 after half a second and 0.08 at the end.
    double env = std::min(1.0, local / 0.01) * std::exp(-2.5 * local);
    for (int c = 0; c < 2; ++c) {
      double detune = c == 0 ? 1.0 : 1.003;
      double v = 0;
      for (int k = 0; k < 5; ++k) v += gains[k] * std::sin(2.0 * kPi * partials[k] * detune * t);
      double clickTime = std::fmod(t, 0.5);
      // 3000 Hz over 2 ms is six full cycles, so the click starts and ends at zero. The envelope
      // scales it too: at half a second its peak is about 0.15 * 0.29 = 0.043.
      if (clickTime < 0.002) v += 0.15 * std::sin(2.0 * kPi * 3000.0 * clickTime);
      s[c][n] = static_cast<float>(v * env);
    }
  }
  return s;
}

Planar readWav(const std::string& path, double& rate) {
  // libsndfile wants the format field zero when opening for reading, hence the braces.
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  // A failed open leaves no handle to ask, so the null handle fetches the error of the last open.
  if (f == nullptr) fail("cannot read " + path + ": " + sf_strerror(nullptr));
  if (info.channels < 1 || info.frames < 0) {
    sf_close(f);
    fail(path + ": no audio channels");
  }
  std::vector<float> interleaved(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
  sf_count_t got = sf_readf_float(f, interleaved.data(), info.frames);
  sf_close(f);
  if (got < 0) got = 0;
  rate = info.samplerate;
  // Sized by the frames actually read, so a file shorter than its header claims yields a shorter
  // signal, not trailing silence.
  Planar s(2, std::vector<float>(static_cast<size_t>(got)));
  // A mono file feeds both channels; channels beyond two are left out.
  for (sf_count_t n = 0; n < got; ++n) {
    const float* frame = &interleaved[static_cast<size_t>(n) * static_cast<size_t>(info.channels)];
    s[0][static_cast<size_t>(n)] = frame[0];
    s[1][static_cast<size_t>(n)] = info.channels > 1 ? frame[1] : frame[0];
  }
  if (info.channels > 2)
    std::fprintf(stderr, "plimb-render: %s has %d channels; using the first two\n", path.c_str(),
                 info.channels);
  return s;
}

void writeWav(const std::string& path, const Planar& s, double rate) {
  SF_INFO info{};
  // The header holds a whole number, so 44100.4 is written as 44100 although processing ran at the
  // exact rate.
  info.samplerate = static_cast<int>(std::lround(rate));
  info.channels = 2;
  // Float samples keep values beyond -1 to 1, so a loud result is stored unclipped.
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (f == nullptr) fail("cannot write " + path + ": " + sf_strerror(nullptr));
  size_t frames = s[0].size();
  std::vector<float> interleaved(frames * 2);
  for (size_t n = 0; n < frames; ++n) {
    interleaved[2 * n] = s[0][n];
    interleaved[2 * n + 1] = s[1][n];
  }
  sf_count_t put = sf_writef_float(f, interleaved.data(), static_cast<sf_count_t>(frames));
  sf_close(f);
  if (put != static_cast<sf_count_t>(frames)) fail("short write to " + path);
}

struct Level {
  double peak = 0;
  double rms = 0;
};

// Both channels are pooled into one figure, on a linear scale and not in dB. A full-scale sine on
// one side with silence on the other gives a peak of 1 and an rms of 0.5. No samples give zeros.
Level measure(const Planar& s) {
  Level l;
  double sum = 0;
  size_t count = 0;
  for (const auto& ch : s) {
    for (float v : ch) {
      double a = std::fabs(static_cast<double>(v));
      if (a > l.peak) l.peak = a;
      sum += static_cast<double>(v) * static_cast<double>(v);
    }
    count += ch.size();
  }
  l.rms = count > 0 ? std::sqrt(sum / static_cast<double>(count)) : 0.0;
  return l;
}

std::string outputName(const Options& o) {
  if (!o.output.empty()) return o.output;
  if (o.input.empty()) return "plimb-sample.wav";
  std::string stem = o.input;
  // The suffix matches in any case and the directory stays: "a/take.WAV" gives "a/take-plimb.wav",
  // but "take.aiff" gives "take.aiff-plimb.wav".
  if (stem.size() > 4 && sameName(std::string_view(stem).substr(stem.size() - 4), ".wav"))
    stem.resize(stem.size() - 4);
  return stem + "-plimb.wav";
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parseArgs(argc, argv);

  double fileRate = 48000.0;
  Planar in = o.input.empty() ? Planar() : readWav(o.input, fileRate);
  // A rate given for a file does not resample it: the same samples are processed, and the output
  // labelled, at the new rate.
  double rate = o.rate > 0 ? o.rate : fileRate;
  if (o.input.empty()) in = makeSample(rate, o.seconds);

  std::string error;
  std::string bundle = o.bundle.empty() ? plimb::testhost::defaultBundlePath() : o.bundle;
  // Declared before proc so that it is destroyed after it; the processor's code lives in the
  // library that Module unloads.
  std::unique_ptr<Module> module = Module::load(bundle, &error);
  if (!module) fail("cannot load " + bundle + ": " + error);
  std::unique_ptr<Processor> proc = Processor::create(*module, &error);
  if (!proc) fail(error);
  if (proc->initialize() != kResultOk) fail("initialize failed");
  if (proc->setup(rate, o.block) != kResultOk) fail("the processor refused " + numberText(rate, 17) + " Hz");
  if (proc->setActive(true) != kResultOk) fail("activation failed");
  proc->setProcessing(true);

  const size_t frames = in[0].size();
  // Asked for only after setup and activation, since a processor's latency can depend on the
  // sample rate.
  const size_t latency = proc->latency();
  const size_t total = frames + latency;
  Planar out(2, std::vector<float>(total, 0.0f));

  ParameterChanges changes;
  // Every change sits at offset 0 of the first block, so the settings are in the queue before any
  // audio is processed.
  for (const auto& [index, value] : o.params) changes.add(static_cast<Vst::ParamID>(index), 0, value);

  Planar inBlock(2, std::vector<float>(static_cast<size_t>(o.block)));
  Planar outBlock(2, std::vector<float>(static_cast<size_t>(o.block)));
  size_t failedBlocks = 0;
  // The last block may be short. With 96000 frames, a latency of 100 and blocks of 512, total is
  // 96100: 188 blocks, the last with 356 frames, of which 256 are input and 100 are zeros.
  for (size_t pos = 0; pos < total; pos += static_cast<size_t>(o.block)) {
    int32 n = static_cast<int32>(std::min(total - pos, static_cast<size_t>(o.block)));
    for (int c = 0; c < 2; ++c) {
      for (int32 i = 0; i < n; ++i) {
        size_t at = pos + static_cast<size_t>(i);
        inBlock[c][static_cast<size_t>(i)] = at < frames ? in[c][at] : 0.0f;
      }
    }
    // A failed block does not stop the render: its buffer is still copied, and the count shows up
    // in the summary and in the exit status.
    if (proc->processBlock(inBlock, outBlock, n, pos == 0 ? &changes : nullptr) != kResultOk)
      ++failedBlocks;
    for (int c = 0; c < 2; ++c) std::copy_n(outBlock[c].begin(), n, out[c].begin() + static_cast<ptrdiff_t>(pos));
  }
  proc->terminate();

  // Leaves exactly as many frames as the input had, because total was frames plus latency.
  for (auto& ch : out) ch.erase(ch.begin(), ch.begin() + static_cast<ptrdiff_t>(latency));
  std::string outPath = outputName(o);
  writeWav(outPath, out, rate);

  Level li = measure(in);
  Level lo = measure(out);
  // The c_str() pointers belong to temporaries that live until this statement ends, so the texts
  // have to be built inside the call.
  std::printf(
      "plimb-render: %s -> %s: rate=%s Hz block=%d frames=%zu latency=%zu in.peak=%s in.rms=%s "
      "out.peak=%s out.rms=%s%s\n",
      o.input.empty() ? "built-in sample" : o.input.c_str(), outPath.c_str(), numberText(rate, 10).c_str(),
      o.block, frames, latency, numberText(li.peak).c_str(), numberText(li.rms).c_str(),
      numberText(lo.peak).c_str(), numberText(lo.rms).c_str(),
      failedBlocks ? (" failed-blocks=" + std::to_string(failedBlocks)).c_str() : "");
  return failedBlocks ? 1 : 0;
}
