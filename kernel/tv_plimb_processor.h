// The processor module: one instance's state record, its nine parameter
// slots, the recomputation of every derived coefficient (recook), the check of
// the processing configuration (prepare), and the rendering of a run of frames
// through the tape node.
//
// Reference arguments are consumed by the callee, as in the rest of the
// kernel's own functions: a caller that keeps using an object retains it
// first.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tv_plimb_cooked.h"
#include "tv_plimb_node.h"
#include "tvr_bytes.h"
#include "tvr_str.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TV_PLIMB_PARAMETER_COUNT 9

// The nine parameter paths in parameter-index order, each an immortal string.
typedef struct PlimbParameterPaths {
  int64_t rc;
  tvr_str* paths[TV_PLIMB_PARAMETER_COUNT];
} PlimbParameterPaths;

// Module constants, set when the module loads.
extern double tv_PLIMB_MAX_FRAMES;    // 128
extern double tv_PLIMB_SAMPLE_RATE;   // 48000
extern PlimbParameterPaths* tv_PLIMB_PARAMETER_PATHS;
extern uint8_t tv_plimb_processor_loaded;
void tv_plimb_processor_load(void);  // loads the tape-node module first
// Releases the path record (the entry module's re-initialisation).
void tv_plimb_processor_unload(void);

typedef struct KernelState {
  int64_t rc;
  // The parameters, normalised 0..1, in alphabetical order.
  double bias, flutter, flutterSpeed, headBump, headFrequency, input, output, shape, tilt;
  CookedCoefficients* cooked;
  uint8_t prepared;
  double sampleRate;  // the prepared rate through a 32-bit float; not used by the DSP
  PlimbNode* node;
} KernelState;

typedef struct PrepareInfo {
  int64_t rc;
  double inputChannels, maxFrames, outputChannels, sampleRate;
} PrepareInfo;

typedef struct BlockView {
  int64_t rc;
  double channelStride;  // frames per channel in the windows; channel 1 starts here
  double frameCount;
  double frameOffset;
  tvr_bytes* input;  // Float32 window, planar
  double inputChannels;
  tvr_bytes* output;
  double outputChannels;
} BlockView;

KernelState* tv_createState(void);
uint8_t tv_prepare(KernelState* state, PrepareInfo* info);
uint8_t tv_setParameter(KernelState* state, tvr_str* path, double value);
uint8_t tv_process(KernelState* state, BlockView* block);
void tv_reset(KernelState* state);
void tv_recook(KernelState* state);
void tv_restoreDefaults(KernelState* state);

// Records and their lifetime. New records have count 1.
CookedCoefficients* tv_cooked_new(void);
void tv_cooked_release(CookedCoefficients* c);
PrepareInfo* tv_prepare_info_new(double inputChannels, double maxFrames, double outputChannels,
                                 double sampleRate);
void tv_prepare_info_release(PrepareInfo* info);
// Takes over the two window references.
BlockView* tv_block_view_new(double channelStride, double frameCount, double frameOffset,
                             tvr_bytes* input, double inputChannels, tvr_bytes* output,
                             double outputChannels);
KernelState* tv_kernel_state_retain(KernelState* s);
void tv_kernel_state_release(KernelState* s);
BlockView* tv_block_view_retain(BlockView* b);
void tv_block_view_release(BlockView* b);
// Adapters of the uniform container shape.
void* tv_kernel_state_retain_v(void* s);
void* tv_kernel_state_release_v(void* s);
void* tv_block_view_retain_v(void* b);
void* tv_block_view_release_v(void* b);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(PlimbParameterPaths) == 80, "PlimbParameterPaths layout");
static_assert(sizeof(KernelState) == 112, "KernelState layout");
static_assert(offsetof(KernelState, bias) == 8, "KernelState layout");
static_assert(offsetof(KernelState, tilt) == 72, "KernelState layout");
static_assert(offsetof(KernelState, cooked) == 80, "KernelState layout");
static_assert(offsetof(KernelState, prepared) == 88, "KernelState layout");
static_assert(offsetof(KernelState, sampleRate) == 96, "KernelState layout");
static_assert(offsetof(KernelState, node) == 104, "KernelState layout");
static_assert(sizeof(PrepareInfo) == 40, "PrepareInfo layout");
static_assert(offsetof(PrepareInfo, sampleRate) == 32, "PrepareInfo layout");
static_assert(sizeof(BlockView) == 64, "BlockView layout");
static_assert(offsetof(BlockView, input) == 32, "BlockView layout");
static_assert(offsetof(BlockView, output) == 48, "BlockView layout");
static_assert(offsetof(BlockView, outputChannels) == 56, "BlockView layout");
#endif
