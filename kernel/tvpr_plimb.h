// The tape kernel's whole public interface: eleven plain C functions.
//
// Calling order the kernel expects: tvpr_plimb_set_panic_sink, then
// tvpr_plimb_runtime_init, once per process and before anything else; then
// tvpr_plimb_create, the two view calls once per instance (keep the pointers),
// and per block of at most 128 frames any number of tvpr_plimb_push_event
// calls, the input samples written into the input window, tvpr_plimb_process
// and the output samples read back from the output window.
//
// The kernel and its run-time are single-threaded and keep their state in
// process-wide globals shared by every instance: at most one thread may be
// inside any of these functions at a time. Nothing here throws; refusals come
// back as results, and unrecoverable faults are traps delivered to the panic
// sink, after which the process aborts.
#pragma once

#include <stdint.h>

#include "tvr_trap.h"  // tvr_panic_sink_fn

#ifdef __cplusplus
extern "C" {
#endif

// Interface version returned by tvpr_plimb_abi_version.
#define TVPR_PLIMB_ABI_VERSION 2

// Fixed shape of an instance: the only accepted create arguments are
// maxFrames 1..128 (and in practice exactly 128), two inputs, two outputs and
// 48000 Hz. Each window holds two planar channels of TVPR_PLIMB_MAX_FRAMES
// floats: channel 1 starts at float TVPR_PLIMB_MAX_FRAMES.
#define TVPR_PLIMB_MAX_INSTANCES 32
#define TVPR_PLIMB_MAX_FRAMES 128
#define TVPR_PLIMB_CHANNELS 2
#define TVPR_PLIMB_MAX_EVENTS 64
#define TVPR_PLIMB_PARAMETER_COUNT 9
#define TVPR_PLIMB_EVENT_PARAMETER 1

// Results of tvpr_plimb_push_event (as doubles), checked in this order.
#define TVPR_PLIMB_PUSH_OK 0
#define TVPR_PLIMB_PUSH_BAD_HANDLE_OR_FRAME 1
#define TVPR_PLIMB_PUSH_BAD_KIND_OR_PARAMETER 2
#define TVPR_PLIMB_PUSH_BAD_VALUE_OR_FULL 3
#define TVPR_PLIMB_PUSH_OUT_OF_ORDER 4

// Results of tvpr_plimb_process, tvpr_plimb_reset and tvpr_plimb_destroy.
#define TVPR_PLIMB_STATUS_OK 0
#define TVPR_PLIMB_STATUS_BAD_HANDLE 1  // process: also frames over the block size
#define TVPR_PLIMB_STATUS_REFUSED 2     // process and reset only

// Installs the trap callback. May be called before tvpr_plimb_runtime_init.
void tvpr_plimb_set_panic_sink(tvr_panic_sink_fn sink, void* ctx);

// (Re)initialises the kernel and its run-time: every slot free, every
// generation 0. A second call discards every instance and the audio pools, so
// window pointers fetched before it dangle.
void tvpr_plimb_runtime_init(void);

// Releases values handed out by the view calls and collects cycles.
void tvpr_plimb_collect(void);

// Always 2.
double tvpr_plimb_abi_version(void);

// A new instance's handle (a positive integer below 2^32), or 0 on refusal.
double tvpr_plimb_create(uint32_t maxFrames, uint32_t inputChannels, uint32_t outputChannels,
                         double sampleRate);

// The instance's input / output window: 256 floats, or an empty view (length
// 0) for a handle that is not valid. The floats stay at the same address for
// every instance of the slot until the next tvpr_plimb_runtime_init. Null
// out-parameters are allowed; before the first initialisation both results
// are null and 0.
void tvpr_plimb_input_view(uint32_t handle, float** data, uint64_t* length);
void tvpr_plimb_output_view(uint32_t handle, float** data, uint64_t* length);

// Queues a parameter change (kind 1, parameter 0..8) at a frame of the next
// block; frames must not decrease. Returns a TVPR_PLIMB_PUSH_ status.
double tvpr_plimb_push_event(uint32_t handle, uint32_t kind, uint32_t frame, uint32_t parameter,
                             double value);

// Renders frames 0..frames-1 of the input window into the output window,
// applying the queued events at their frames. Status 0 empties the queue.
double tvpr_plimb_process(uint32_t handle, uint32_t frames);

// Clears the instance's DSP state, sets every parameter back to 0.5, empties
// the queue and zeroes both windows. The handle stays valid.
double tvpr_plimb_reset(uint32_t handle);

// Frees the slot; the handle stops working.
double tvpr_plimb_destroy(uint32_t handle);

#ifdef __cplusplus
}
#endif
