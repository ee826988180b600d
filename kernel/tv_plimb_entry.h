// The entry module's own view of the instance table: the process-wide
// globals behind the exported tvpr_plimb_ functions (tvpr_plimb.h), and the
// two internal operations. Only the kernel and its tests include this.
#pragma once

#include <stdint.h>

#include "tv_plimb_processor.h"
#include "tvr_arr.h"
#include "tvr_bytes.h"

#ifdef __cplusplus
extern "C" {
#endif

// Every field is zero until tvpr_plimb_runtime_init builds the table, and set
// back to zero at the start of every later initialisation.
typedef struct TvEntryModule {
  // Constants (doubles, like all of the kernel's numbers).
  double MAX_INSTANCES;    // 32 slots
  double MAX_FRAMES;       // 128 frames per channel window; also the channel stride
  double IN_CHANNELS;      // 2
  double OUT_CHANNELS;     // 2
  double MAX_EVENTS;       // 64 queued events per slot
  double PARAMETER_COUNT;  // 9
  double EVENT_PARAMETER;  // 1, the only event kind
  // The table.
  tvr_bytes* emptyView;          // Float32[0]
  tvr_bytes* input;              // Float32[8192]: slot s owns 256 s .. 256 s + 255
  tvr_bytes* output;             // Float32[8192]
  tvr_bytes* active;             // Uint8[32]
  tvr_bytes* generations;        // Uint32[32]
  tvr_bytes* maximumBlockSizes;  // Uint32[32]
  tvr_bytes* eventFrames;        // Uint32[2048]: slot s uses 64 s .. 64 s + 63
  tvr_bytes* eventParameters;    // Uint32[2048]
  tvr_bytes* eventValues;        // Float32[2048]
  tvr_bytes* eventCounts;        // Uint32[32]
  tvr_arr* states;               // KernelState references, element n for slot n
  tvr_arr* blocks;               // BlockView references
  uint8_t loaded;
} TvEntryModule;

extern TvEntryModule tv_entry;

// The slot of a valid handle, or -1.
double tv_slotFor(double handle);
// Sets parameter index 0..8 through the processor; false for any other
// index. Consumes the state reference.
uint8_t tv_applyParameter(KernelState* state, double index, double value);

#ifdef __cplusplus
}
#endif
