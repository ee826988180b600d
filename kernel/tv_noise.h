// The noise module: the 32-bit xorshift generator that drives the flutter's
// choice of speed and the denormal guard's noise floor. It has no state of its
// own; each caller keeps its generator state as a double holding an unsigned
// 32-bit integer.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The next state after x (x taken modulo 2^32 first), shifts 13, 17 and 5.
double tv_xorshift32NextU32(double x);

// Module loading: nothing to set, but the flag keeps the loading order of the
// kernel's modules uniform (each loads its imports first).
extern uint8_t tv_noise_loaded;
void tv_noise_load(void);

#ifdef __cplusplus
}
#endif
