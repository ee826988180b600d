#include "tv_noise.h"

#include "tvr_num.h"

extern "C" {

uint8_t tv_noise_loaded = 0;

void tv_noise_load(void) { tv_noise_loaded = 1; }

double tv_xorshift32NextU32(double x) {
  // The generator states are always integers in [0, 2^32), where the plain
  // cast is exactly ToUint32; anything else takes the run-time's conversion.
  uint32_t v = (x >= 0.0 && x < 4294967296.0) ? static_cast<uint32_t>(x) : tvr_to_uint32(x);
  v ^= v << 13;
  v ^= v >> 17;
  v ^= v << 5;
  return static_cast<double>(v);
}

}  // extern "C"
