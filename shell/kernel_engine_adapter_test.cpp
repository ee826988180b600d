/*
 * Measures KernelEngine at several sample rates and prints the figures for a person to read; the
 * one thing asserted is that setup succeeds. One loop counts the zero samples that lead the output
 * for a constant input. The other compares the level of a sine run at the given rate with the same
 * frequency run at 48000 Hz.
 */
#include "kernel_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

namespace {
using norve::KernelEngine;

struct Tone { double freq, amp; };

std::vector<float> tones(double rate, int n, const std::vector<Tone>& ts) {
  std::vector<float> v(n);
  for (int i = 0; i < n; ++i) {
    double s = 0;
    for (auto& t : ts) s += t.amp * std::sin(2 * M_PI * t.freq * i / rate);
    v[i] = (float)s;
  }
  return v;
}

// Each call uses a new engine, so no state carries over between runs. Both inputs get the same
// samples and only the left output is returned.
std::vector<float> run(double rate, const std::vector<float>& in, int block, bool transparent) {
  KernelEngine e;
  EXPECT_TRUE(e.setup(rate, 512));
  if (transparent) { e.setParamValue(3, 0.0); e.setParamValue(6, 0.0); }
  std::vector<float> l(in.size()), r(in.size());
  for (size_t s = 0; s < in.size(); s += block) {
    // The last block may be short: 600 samples in blocks of 512 give 512 and then 88.
    int n = std::min<int>(block, in.size() - s);
    const float* ins[2] = {in.data() + s, in.data() + s};
    float* outs[2] = {l.data() + s, r.data() + s};
    e.processBlock(ins, 2, outs, 2, n);
  }
  return l;
}

// Correlates a windowed stretch with a cosine and a sine at f, so the phase does not matter.
// Doubling and dividing by the window's sum gives the amplitude: a sine of 0.01 reads about 0.01.
// The stretch must lie inside x, and n must be at least 2.
double level(const std::vector<float>& x, size_t from, size_t n, double f, double rate) {
  double re = 0, im = 0, wsum = 0;
  for (size_t i = 0; i < n; ++i) {
    double a = 2 * M_PI * i / (n - 1);
    double w = 0.35875 - 0.48829 * cos(a) + 0.14128 * cos(2 * a) - 0.01168 * cos(3 * a);
    re += w * x[from + i] * cos(2 * M_PI * f * i / rate);
    im += w * x[from + i] * sin(2 * M_PI * f * i / rate);
    wsum += w;
  }
  return 2 * std::sqrt(re * re + im * im) / wsum;
}
}  // namespace

TEST(Explore, All) {
  for (double rate : {44100.0, 88200.0, 96000.0, 192000.0, 22050.0, 48000.0}) {
    std::vector<float> dc(600, 0.01f);
    auto out = run(rate, dc, 512, false);
    int z = 0; while (z < 600 && out[z] == 0.0f) ++z;
    printf("rate %g zeros %d out[z]=%g\n", rate, z, out[z]);
  }
  const double amp = 0.01;
  for (double rate : {44100.0, 96000.0}) {
    // The highest tone stays below 22050 Hz, half the lower rate.
    for (double f : {100.0, 1000.0, 5000.0, 10000.0, 15000.0, 18000.0, 19000.0, 20000.0, 21000.0}) {
      int n = 48000;
      auto a = run(rate, tones(rate, n, {{f, amp}}), 512, true);
      auto d = run(48000, tones(48000, n, {{f, amp}}), 512, true);
      // Skipping 8000 samples keeps the start-up out of the measurement; the stretch ends at
      // 40768, within the 48000 available.
      double la = level(a, 8000, 32768, f, rate), ld = level(d, 8000, 32768, f, 48000);
      // Equal levels print 0 dB, and half the reference level prints about -6.02.
      printf("rate %g f %g adapter %g direct %g ratio dB %.4f\n", rate, f, la, ld, 20 * log10(la / ld));
    }
  }
}
