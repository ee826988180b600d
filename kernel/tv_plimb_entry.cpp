// The entry module: the exported tvpr_plimb_ functions, the process-wide
// table of 32 instance slots behind them, the per-slot queue of parameter
// events, and the cutting of a block at event frames. The processor module
// does the computing; this module validates, stores and dispatches.
#include "tv_plimb_entry.h"

#include <cmath>
#include <cstring>

#include "tv_noise.h"
#include "tv_plimb_node.h"
#include "tv_plimb_processor.h"
#include "tvpr_plimb.h"
#include "tvr_error.h"
#include "tvr_exc.h"
#include "tvr_lib.h"
#include "tvr_math.h"

extern "C" {
// All module state lives here and is shared by every instance. It starts zeroed, so the blocks
// pointer is null and no handle resolves until an initialisation has run.
TvEntryModule tv_entry = {};
}

namespace {

// The largest 32-bit unsigned value, used as the ceiling for handles and for the generation counts
// stored in 32-bit cells.
constexpr double kMaxHandle = 4294967295.0;

// These casts check nothing: the helper must match the element kind that allocate_arrays gave the
// array.
inline uint8_t* u8(tvr_bytes* a) { return static_cast<uint8_t*>(a->data); }
inline uint32_t* u32(tvr_bytes* a) { return static_cast<uint32_t*>(a->data); }
inline float* f32(tvr_bytes* a) { return static_cast<float*>(a->data); }

// The table exists once an initialisation has got through its allocations;
// entry points called before that see no valid handle.
inline bool table_ready() { return tv_entry.blocks != nullptr; }

// Slot indexes and queue positions are small non-negative integers whenever
// they reach these helpers.
inline uint64_t idx(double x) { return static_cast<uint64_t>(x); }

// Leaves the released pointers in tv_entry, so zero_globals has to follow before anything reads
// the table again.
void release_table() {
  tv_plimb_processor_unload();
  tvr_bytes* arrays[] = {tv_entry.emptyView,         tv_entry.input,       tv_entry.output,
                         tv_entry.active,            tv_entry.generations, tv_entry.maximumBlockSizes,
                         tv_entry.eventFrames,       tv_entry.eventParameters,
                         tv_entry.eventValues,       tv_entry.eventCounts};
  for (tvr_bytes* a : arrays) tvr_bytes_release(a);
  tvr_arr_release(tv_entry.states);
  tvr_arr_release(tv_entry.blocks);
}

// Every kernel global back to zero, so that every module loads again.
void zero_globals() {
  // This clears the loaded flag as well as the pointers; without that, load_entry_module would
  // return early and leave the limits at zero.
  std::memset(&tv_entry, 0, sizeof(tv_entry));
  tv_noise_loaded = 0;
  tv_TWO_PI = 0;
  tv_GOLDEN = 0;
  tv_PLIMB_DELAY_LENGTH = 0;
  tv_PLIMB_SLEW_LENGTH = 0;
  tv_PLIMB_CLIP_HISTORY = 0;
  tv_plimb_node_loaded = 0;
  tv_PLIMB_MAX_FRAMES = 0;
  tv_PLIMB_SAMPLE_RATE = 0;
  tv_PLIMB_PARAMETER_PATHS = nullptr;
  tv_plimb_processor_loaded = 0;
}

// Sets the limits that allocate_arrays multiplies into array lengths, so it has to run first. The
// flag makes a second call do nothing until zero_globals clears it.
void load_entry_module() {
  if (tv_entry.loaded) return;
  tv_entry.loaded = 1;
  tv_plimb_processor_load();
  tv_entry.MAX_INSTANCES = 32;
  tv_entry.MAX_FRAMES = 128;
  tv_entry.IN_CHANNELS = 2;
  tv_entry.OUT_CHANNELS = 2;
  tv_entry.MAX_EVENTS = 64;
  tv_entry.PARAMETER_COUNT = 9;
  tv_entry.EVENT_PARAMETER = 1;
}

// Allocates the ten typed arrays in table order; false (with the exception
// still pending) at the first one that could not be made.
bool allocate_arrays() {
  // The sample pools hold 32 * 2 * 128 = 8192 floats each, and each event array holds 32 * 64 =
  // 2048 entries.
  const double slots = tv_entry.MAX_INSTANCES;
  const double pool = slots * tv_entry.IN_CHANNELS * tv_entry.MAX_FRAMES;
  const double outPool = slots * tv_entry.OUT_CHANNELS * tv_entry.MAX_FRAMES;
  const double queue = slots * tv_entry.MAX_EVENTS;
  struct Row {
    tvr_bytes** slot;
    tvr_bytes_kind kind;
    double length;
  };
  const Row rows[] = {
      {&tv_entry.emptyView, TVR_BYTES_F32, 0},
      {&tv_entry.input, TVR_BYTES_F32, pool},
      {&tv_entry.output, TVR_BYTES_F32, outPool},
      {&tv_entry.active, TVR_BYTES_U8, slots},
      {&tv_entry.generations, TVR_BYTES_U32, slots},
      {&tv_entry.maximumBlockSizes, TVR_BYTES_U32, slots},
      {&tv_entry.eventFrames, TVR_BYTES_U32, queue},
      {&tv_entry.eventParameters, TVR_BYTES_U32, queue},
      {&tv_entry.eventValues, TVR_BYTES_F32, queue},
      {&tv_entry.eventCounts, TVR_BYTES_U32, slots},
  };
  // Each array is stored in tv_entry as soon as it is made, so after a failure partway the next
  // release_table still finds the earlier ones.
  for (const Row& r : rows) {
    tvr_bytes* a = tvr_bytes_new(r.kind, r.length);
    if (tvr_exc_pending()) {
      tvr_bytes_release(a);
      return false;
    }
    *r.slot = a;
  }
  return true;
}

// A slot's window is 2 * 128 = 256 floats in each pool, so slot 3 covers floats 768 to 1023. The
// slot index isn't checked here.
void zero_windows(uint64_t s) {
  const uint64_t in = static_cast<uint64_t>(tv_entry.IN_CHANNELS * tv_entry.MAX_FRAMES);
  const uint64_t out = static_cast<uint64_t>(tv_entry.OUT_CHANNELS * tv_entry.MAX_FRAMES);
  std::memset(f32(tv_entry.input) + s * in, 0, in * sizeof(float));
  std::memset(f32(tv_entry.output) + s * out, 0, out * sizeof(float));
}

// The slot's records, retained (one reference for the caller).
KernelState* state_of(uint64_t s) {
  return static_cast<KernelState*>(tvr_arr_get_ref(tv_entry.states, static_cast<double>(s)));
}
BlockView* block_of(uint64_t s) {
  return static_cast<BlockView*>(tvr_arr_get_ref(tv_entry.blocks, static_cast<double>(s)));
}

// Renders [from, to) of the slot's windows.
bool render_run(KernelState* state, BlockView* block, double from, double to) {
  // The slot's one block view is reused for every run, so the range must be set before each call.
  // The extra references go to tv_process, and the caller keeps its own for the next run.
  block->frameOffset = from;
  block->frameCount = to - from;
  return tv_process(tv_kernel_state_retain(state), tv_block_view_retain(block)) != 0;
}

void hand_out(tvr_bytes* view, float** data, uint64_t* length) {
  // A host that passes no place for a result gets nothing written there.
  float* dummy_data = nullptr;
  uint64_t dummy_length = 0;
  if (data == nullptr) data = &dummy_data;
  if (length == nullptr) length = &dummy_length;
  if (view == nullptr) {
    *data = nullptr;
    *length = 0;
    return;
  }
  tvr_library_f32_out(view, data, length);
}

// An invalid handle yields the empty view rather than an error. For a valid one the window is cut
// by slot: slot 2 gets elements 512 up to, but not including, 768.
void view_entry(const char* name, uint32_t handle, bool input, float** data, uint64_t* length) {
  tvr_library_entry(1, name);
  const double s = tv_slotFor(static_cast<double>(handle));
  tvr_bytes* view;
  if (s == -1) {
    view = tvr_bytes_retain(tv_entry.emptyView);
  } else {
    const double channels = input ? tv_entry.IN_CHANNELS : tv_entry.OUT_CHANNELS;
    const double width = channels * tv_entry.MAX_FRAMES;
    view = tvr_bytes_subarray(input ? tv_entry.input : tv_entry.output, s * width, s * width + width);
  }
  tvr_library_check_exc();
  hand_out(view, data, length);
}

}  // namespace

extern "C" {

// Undoes the handle formula of tvpr_plimb_create. Handle 70 gives 69, whose remainder by 32 is
// slot 5 and whose quotient 2 means generation 3. The negated range test also turns away NaN. The
// table test must come before the division and the array reads, since the limits are zero and the
// arrays null before initialisation. The active test is needed because a destroyed slot keeps its
// generation until the next create.
double tv_slotFor(double h) {
  if (!(h >= 1 && h <= kMaxHandle) || h != std::trunc(h)) return -1;
  if (!table_ready()) return -1;
  const double s = std::fmod(h - 1, tv_entry.MAX_INSTANCES);
  if (u8(tv_entry.active)[idx(s)] == 0) return -1;
  if (std::floor((h - 1) / tv_entry.MAX_INSTANCES) + 1 ==
      static_cast<double>(u32(tv_entry.generations)[idx(s)])) {
    return s;
  }
  return -1;
}

// Uses up the caller's state reference on both paths, by releasing it or passing it on, so callers
// retain first. The index test keeps the path lookup in bounds.
uint8_t tv_applyParameter(KernelState* state, double index, double value) {
  if (!(index >= 0 && index < tv_entry.PARAMETER_COUNT) || index != std::trunc(index)) {
    tv_kernel_state_release(state);
    return 0;
  }
  return tv_setParameter(state, tvr_str_retain(tv_PLIMB_PARAMETER_PATHS->paths[idx(index)]), value);
}

void tvpr_plimb_set_panic_sink(tvr_panic_sink_fn sink, void* ctx) {
  tvr_library_callback_entry_guard("tvpr_plimb_set_panic_sink");
  tvr_library_set_sink(sink, ctx);
}

// The order matters: old objects are released while their pointers are still known, then the
// globals are cleared, then the modules load and the arrays are sized from the loaded limits.
// Calling it again discards every existing instance.
void tvpr_plimb_runtime_init(void) {
  tvr_library_entry(1, "tvpr_plimb_runtime_init");
  release_table();
  zero_globals();
  tvr_library_reset();

  // Each row is a first and last class id. Kind 0 spans 0 to 4 and so takes in the others, while
  // kinds 1 to 4 span only themselves.
  const uint64_t ranges[TVR_ERR_KINDS][2] = {{0, 4}, {1, 1}, {2, 2}, {3, 3}, {4, 4}};
  for (int k = 0; k < TVR_ERR_KINDS; ++k) {
    tvr_error_vts[k].class_id = ranges[k][0];
    tvr_error_vts[k].last_id = ranges[k][1];
  }

  load_entry_module();
  // If an array can't be made, blocks stays null, so later calls find no valid handle and create
  // returns 0.
  if (allocate_arrays()) {
    tvr_arr* states = tvr_arr_new_ref(tv_kernel_state_retain_v, tv_kernel_state_release_v, 0, 0);
    tvr_arr* blocks = tvr_arr_new_ref(tv_block_view_retain_v, tv_block_view_release_v, 0, 0);
    tv_entry.states = states;
    tv_entry.blocks = blocks;  // last: the table is ready from here on
  }
  tvr_library_check_exc();
}

void tvpr_plimb_collect(void) {
  tvr_library_entry(0, "tvpr_plimb_collect");
  tvr_library_collect();
}

double tvpr_plimb_abi_version(void) {
  tvr_library_entry(1, "tvpr_plimb_abi_version");
  tvr_library_check_exc();
  return TVPR_PLIMB_ABI_VERSION;
}

// Takes the lowest free slot, builds and prepares a state in it, and marks it active only after
// every step has succeeded. A refusal returns 0, which can't be mistaken for a handle because
// handles start at 1.
double tvpr_plimb_create(uint32_t maxFrames, uint32_t inputChannels, uint32_t outputChannels,
                         double sampleRate) {
  tvr_library_entry(1, "tvpr_plimb_create");
  double result = 0;
  const double frames = maxFrames;
  if (table_ready() && sampleRate > 0 && tvr_num_is_finite(sampleRate) && frames >= 1 &&
      frames <= tv_entry.MAX_FRAMES && inputChannels == tv_entry.IN_CHANNELS &&
      outputChannels == tv_entry.OUT_CHANNELS) {
    const uint64_t slots = idx(tv_entry.MAX_INSTANCES);
    uint64_t s = slots;
    for (uint64_t i = 0; i < slots; ++i) {
      if (u8(tv_entry.active)[i] == 0) {
        s = i;
        break;
      }
    }
    if (s < slots) {
      const double slot = static_cast<double>(s);
      // The generation moves on before anything can refuse, so a refused
      // create still retires the slot's previous handles.
      double g = static_cast<double>(u32(tv_entry.generations)[s]) + 1;
      // Generation 0 is skipped, because a handle decodes to generation 1 or higher.
      if (g > kMaxHandle) g = 0;
      if (g == 0) g = 1;
      // Handles are 32-bit: a generation whose handle would not fit starts the
      // slot's count again rather than hand out a number no caller can hold.
      if (slot + tv_entry.MAX_INSTANCES * (g - 1) + 1 > kMaxHandle) g = 1;
      // For slot 0 the last generation that fits is 134217728, giving handle 4294967265; slot 31
      // would reach 4294967296 there, so it starts again one generation sooner.
      u32(tv_entry.generations)[s] = static_cast<uint32_t>(g);

      KernelState* state = tv_createState();
      if (state != nullptr && !tvr_exc_pending()) {
        // The rate is rounded to single precision first: 48000 is unchanged, while 44100.1 becomes
        // 44100.1015625.
        PrepareInfo* info = tv_prepare_info_new(tv_entry.IN_CHANNELS, frames, tv_entry.OUT_CHANNELS,
                                                static_cast<double>(static_cast<float>(sampleRate)));
        const bool prepared = tv_prepare(tv_kernel_state_retain(state), info) != 0;
        if (prepared && !tvr_exc_pending()) {
          // This replaces the record left by the slot's previous instance. The table gets its own
          // reference, because the local one is released at the end on success and failure alike.
          tvr_arr_set_ref(tv_entry.states, slot, tv_kernel_state_retain(state));
          u32(tv_entry.maximumBlockSizes)[s] = maxFrames;
          u32(tv_entry.eventCounts)[s] = 0;
          const double inWidth = tv_entry.IN_CHANNELS * tv_entry.MAX_FRAMES;
          const double outWidth = tv_entry.OUT_CHANNELS * tv_entry.MAX_FRAMES;
          tvr_bytes* inView = tvr_bytes_subarray(tv_entry.input, slot * inWidth, slot * inWidth + inWidth);
          tvr_bytes* outView =
              tvr_bytes_subarray(tv_entry.output, slot * outWidth, slot * outWidth + outWidth);
          // The view spans the full 128-frame window even when maxFrames is smaller; render_run
          // sets the range actually rendered.
          tvr_arr_set_ref(tv_entry.blocks, slot,
                          tv_block_view_new(tv_entry.MAX_FRAMES, 0, 0, inView, tv_entry.IN_CHANNELS,
                                            outView, tv_entry.OUT_CHANNELS));
          bool applied = true;
          for (int i = 0; i < TV_PLIMB_PARAMETER_COUNT && applied; ++i) {
            applied = tv_applyParameter(tv_kernel_state_retain(state), i, 0.5) != 0;
          }
          if (!applied) {
            // The slot was never marked active, so the next create can take it again, under a new
            // generation.
            u32(tv_entry.maximumBlockSizes)[s] = 0;
          } else {
            // From here tv_slotFor accepts the handle. Clearing the windows keeps the previous
            // instance's samples from reaching this one.
            u8(tv_entry.active)[s] = 1;
            zero_windows(s);
            // Slot 5 in generation 3 gives 5 + 32 * 2 + 1 = 70.
            result = slot + tv_entry.MAX_INSTANCES * (g - 1) + 1;
          }
        }
      }
      tv_kernel_state_release(state);
    }
  }
  tvr_library_check_exc();
  return result;
}

void tvpr_plimb_input_view(uint32_t handle, float** data, uint64_t* length) {
  view_entry("tvpr_plimb_input_view", handle, true, data, length);
}

void tvpr_plimb_output_view(uint32_t handle, float** data, uint64_t* length) {
  view_entry("tvpr_plimb_output_view", handle, false, data, length);
}

// Only queues the change; tvpr_plimb_process applies it. The checks run in a fixed order and the
// first to fail decides the status, so a bad frame is reported even if the parameter is bad too.
double tvpr_plimb_push_event(uint32_t handle, uint32_t kind, uint32_t frame, uint32_t parameter,
                             double value) {
  tvr_library_entry(1, "tvpr_plimb_push_event");
  double status;
  const double s = tv_slotFor(static_cast<double>(handle));
  // The -1 test must come first, since idx can't convert a negative slot. The frame must lie below
  // the size given at creation: with 128, frames 0 to 127 pass.
  if (s == -1 || u32(tv_entry.maximumBlockSizes)[idx(s)] <= frame) {
    status = TVPR_PLIMB_PUSH_BAD_HANDLE_OR_FRAME;
  } else if (kind != tv_entry.EVENT_PARAMETER || parameter >= tv_entry.PARAMETER_COUNT) {
    status = TVPR_PLIMB_PUSH_BAD_KIND_OR_PARAMETER;
  } else {
    const uint64_t slot = idx(s);
    const uint32_t n = u32(tv_entry.eventCounts)[slot];
    const uint64_t base = slot * idx(tv_entry.MAX_EVENTS);
    if (!tvr_num_is_finite(value) || n >= tv_entry.MAX_EVENTS) {
      status = TVPR_PLIMB_PUSH_BAD_VALUE_OR_FULL;
    } else if (n > 0 && u32(tv_entry.eventFrames)[base + n - 1] > frame) {
      // Equal frames are accepted and keep their push order. After an event at frame 12, another
      // at 12 is queued but one at 11 is refused.
      status = TVPR_PLIMB_PUSH_OUT_OF_ORDER;
    } else {
      // Each slot owns 64 consecutive entries, so the sixth event of slot 2 lands at 2 * 64 + 5 =
      // 133.
      u32(tv_entry.eventFrames)[base + n] = frame;
      u32(tv_entry.eventParameters)[base + n] = parameter;
      f32(tv_entry.eventValues)[base + n] = static_cast<float>(value);
      u32(tv_entry.eventCounts)[slot] = n + 1;
      status = TVPR_PLIMB_PUSH_OK;
    }
  }
  tvr_library_check_exc();
  return status;
}

// Renders up to each event's frame, applies the event, and goes on from there. With 128 frames and
// events at 5 and 40, the runs are [0, 5), [5, 40) and [40, 128). A call with zero frames renders
// nothing and empties the queue.
double tvpr_plimb_process(uint32_t handle, uint32_t frames) {
  tvr_library_entry(1, "tvpr_plimb_process");
  double status;
  const double s = tv_slotFor(static_cast<double>(handle));
  if (s == -1 || u32(tv_entry.maximumBlockSizes)[idx(s)] < frames) {
    status = TVPR_PLIMB_STATUS_BAD_HANDLE;
  } else {
    const uint64_t slot = idx(s);
    const uint32_t n = u32(tv_entry.eventCounts)[slot];
    const uint64_t base = slot * idx(tv_entry.MAX_EVENTS);
    KernelState* state = state_of(slot);
    BlockView* block = block_of(slot);
    const double total = frames;
    double cursor = 0;
    bool ok = true;
    for (uint32_t i = 0; ok && i < n && i < tv_entry.MAX_EVENTS; ++i) {
      const double f = u32(tv_entry.eventFrames)[base + i];
      // Stopping at the first such event is enough, because pushes keep the queue in frame order.
      if (f >= total) break;  // this event and the rest are dropped
      // Events at frame 0, or at the same frame as the one before, skip the render, so no empty
      // run reaches the processor.
      if (cursor < f) {
        ok = render_run(state, block, cursor, f);
        if (!ok) break;
        cursor = f;
      }
      ok = tv_applyParameter(tv_kernel_state_retain(state),
                             static_cast<double>(u32(tv_entry.eventParameters)[base + i]),
                             static_cast<double>(f32(tv_entry.eventValues)[base + i])) != 0;
    }
    // Renders what follows the last applied event, or the whole block when there was none.
    if (ok && cursor < total) ok = render_run(state, block, cursor, total);
    if (ok) {
      u32(tv_entry.eventCounts)[slot] = 0;
      status = TVPR_PLIMB_STATUS_OK;
    } else {
      // The event count is left as it was, so the queue remains for the next call, which walks it
      // from the start.
      status = TVPR_PLIMB_STATUS_REFUSED;
    }
    tv_block_view_release(block);
    tv_kernel_state_release(state);
  }
  tvr_library_check_exc();
  return status;
}

// Returns the instance to the parameter values that create gives it, while the slot, generation
// and handle stay valid.
double tvpr_plimb_reset(uint32_t handle) {
  tvr_library_entry(1, "tvpr_plimb_reset");
  double status;
  const double s = tv_slotFor(static_cast<double>(handle));
  if (s == -1) {
    status = TVPR_PLIMB_STATUS_BAD_HANDLE;
  } else {
    const uint64_t slot = idx(s);
    KernelState* state = state_of(slot);
    tv_reset(tv_kernel_state_retain(state));
    bool ok = true;
    // The loop bounds the index itself, so it calls tv_setParameter without the range check in
    // tv_applyParameter.
    for (int i = 0; i < TV_PLIMB_PARAMETER_COUNT && ok; ++i) {
      ok = tv_setParameter(tv_kernel_state_retain(state),
                           tvr_str_retain(tv_PLIMB_PARAMETER_PATHS->paths[i]), 0.5) != 0;
    }
    if (ok) {
      // Queued events and window samples are cleared only once every parameter has been accepted;
      // a refusal leaves both in place.
      u32(tv_entry.eventCounts)[slot] = 0;
      zero_windows(slot);
      status = TVPR_PLIMB_STATUS_OK;
    } else {
      status = TVPR_PLIMB_STATUS_REFUSED;
    }
    tv_kernel_state_release(state);
  }
  tvr_library_check_exc();
  return status;
}

// Frees the slot for reuse without releasing its state or block view, which stay in the table
// until a later create replaces them or the runtime is initialised again.
double tvpr_plimb_destroy(uint32_t handle) {
  tvr_library_entry(1, "tvpr_plimb_destroy");
  double status;
  const double s = tv_slotFor(static_cast<double>(handle));
  if (s == -1) {
    status = TVPR_PLIMB_STATUS_BAD_HANDLE;
  } else {
    const uint64_t slot = idx(s);
    // This alone invalidates the handle, so destroying it twice reports a bad handle. The
    // generation is kept so that the next create moves past it: handle 6 is slot 5 in generation
    // 1, and that slot's next handle is 38.
    u8(tv_entry.active)[slot] = 0;
    u32(tv_entry.maximumBlockSizes)[slot] = 0;
    u32(tv_entry.eventCounts)[slot] = 0;
    status = TVPR_PLIMB_STATUS_OK;
  }
  tvr_library_check_exc();
  return status;
}

}  // extern "C"
