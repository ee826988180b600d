/*
 * Turns nine normalised parameters into the coefficients the tape node works with, and runs blocks
 * of planar stereo frames through that node. A parameter change stores one field and then recooks,
 * which rewrites the cooked record and also the slew limits and band-pass coefficients held inside
 * the node. A replaced or cleared node therefore has to be recooked before it ticks. Loading must
 * come before creating a state, because the sample rate is zero and the path table null until
 * then. The operations release the state they are given, so calls between them pass a freshly
 * retained reference.
 */
#include "tv_plimb_processor.h"

#include <cmath>
#include <cstring>
#include <type_traits>

#include "tvr_alloc.h"
#include "tvr_exc.h"
#include "tvr_math.h"

namespace {

// Immortal string images of the parameter paths, laid out exactly as tvr_str
// (count -1, length = capacity, NUL-terminated) and never written.
struct PathImage {
  int64_t rc;
  uint64_t len;
  uint64_t cap;
  // The longest path, plimb.headFrequency, takes 19 characters plus the NUL, so 24 bytes hold each
  // one; a longer literal would not compile.
  char data[24];
};
// The images are read through a tvr_str pointer after a cast, so a layout change on either side
// has to stop the build here.
static_assert(std::is_standard_layout_v<PathImage>);
static_assert(offsetof(PathImage, len) == offsetof(tvr_str, len));
static_assert(offsetof(PathImage, cap) == offsetof(tvr_str, cap));
static_assert(offsetof(PathImage, data) == offsetof(tvr_str, data));

#define TV_PATH(text) {TVR_IMMORTAL, sizeof(text) - 1, sizeof(text) - 1, text}
// The order must match the switch in parameter_field: tv_setParameter finds an index here and uses
// it there. For example plimb.bias is entry 5, which selects the bias field.
const PathImage kPathImages[TV_PLIMB_PARAMETER_COUNT] = {
    TV_PATH("plimb.input"),   TV_PATH("plimb.tilt"),         TV_PATH("plimb.shape"),
    TV_PATH("plimb.flutter"), TV_PATH("plimb.flutterSpeed"), TV_PATH("plimb.bias"),
    TV_PATH("plimb.headBump"), TV_PATH("plimb.headFrequency"), TV_PATH("plimb.output"),
};
#undef TV_PATH

constexpr double kPi = 3.141592653589793;

// NaN fails both comparisons and comes back as NaN, so callers have to keep it out of the
// parameters.
inline double clamp01(double x) { return x > 1 ? 1 : (x < 0 ? 0 : x); }

// The parameter field of index i (the path order).
double* parameter_field(KernelState* s, int i) {
  switch (i) {
    case 0: return &s->input;
    case 1: return &s->tilt;
    case 2: return &s->shape;
    case 3: return &s->flutter;
    case 4: return &s->flutterSpeed;
    case 5: return &s->bias;
    case 6: return &s->headBump;
    case 7: return &s->headFrequency;
    default: return &s->output;
  }
}

// One head-bump band-pass for the normalised centre frequency f0.
void band_pass_coefficients(double f0, double* b0, double* b2, double* a1, double* a2) {
  // K is the tangent of pi times f0, the usual bilinear pre-warp that puts the peak exactly on the
  // requested frequency. The numerator has no middle term, so only b0 and its negation b2 are
  // stored. For 68.75 Hz at 48000, K is about 0.0045, Kq about 0.00728 and b0 about 0.00723.
  const double w = f0 * kPi;
  const double K = tvr_math_sin(w) / tvr_math_cos(w);
  const double Kq = K / 0.618033988749895;
  const double norm = 1 / (K * K + (Kq + 1));
  *b0 = Kq * norm;
  *b2 = -*b0;
  *a1 = (K * K - 1) * 2 * norm;
  *a2 = (K * K + (1 - Kq)) * norm;
}

inline bool is_integer(double x) { return tvr_num_is_integer(x) != 0; }

}  // namespace

extern "C" {

double tv_PLIMB_MAX_FRAMES = 0;
double tv_PLIMB_SAMPLE_RATE = 0;
PlimbParameterPaths* tv_PLIMB_PARAMETER_PATHS = nullptr;
// Load returns at once while this is nonzero. Unload does not touch it, so a reload needs it set
// back to zero first.
uint8_t tv_plimb_processor_loaded = 0;

void tv_plimb_processor_load(void) {
  if (tv_plimb_processor_loaded) return;
  tv_plimb_processor_loaded = 1;
  tv_plimb_node_load();
  tv_PLIMB_MAX_FRAMES = 128;
  tv_PLIMB_SAMPLE_RATE = 48000;
  auto* paths = static_cast<PlimbParameterPaths*>(tvr_mem_alloc(sizeof(PlimbParameterPaths)));
  if (paths == nullptr) tvr_oom();
  paths->rc = 1;
  for (int i = 0; i < TV_PLIMB_PARAMETER_COUNT; ++i) {
    paths->paths[i] = reinterpret_cast<tvr_str*>(const_cast<PathImage*>(&kPathImages[i]));
  }
  tv_PLIMB_PARAMETER_PATHS = paths;
}

void tv_plimb_processor_unload(void) {
  PlimbParameterPaths* paths = tv_PLIMB_PARAMETER_PATHS;
  // The global is cleared before the count drops, so it cannot point at a freed record, and a
  // second unload finds null and returns.
  tv_PLIMB_PARAMETER_PATHS = nullptr;
  if (paths == nullptr || paths->rc == TVR_IMMORTAL || --paths->rc > 0) return;
  for (tvr_str* p : paths->paths) tvr_str_release(p);  // immortal: nothing happens
  tvr_mem_free(paths);
}

// ---- records ---------------------------------------------------------------

CookedCoefficients* tv_cooked_new(void) {
  auto* c = static_cast<CookedCoefficients*>(tvr_mem_alloc(sizeof(CookedCoefficients)));
  if (c == nullptr) tvr_oom();
  std::memset(c, 0, sizeof(CookedCoefficients));
  c->rc = 1;
  // Recook keeps the spacing within 1 to 16, and a new record already satisfies that; the zeroed
  // coefficients are filled by the first recook.
  c->clipSpacing = 1;
  return c;
}

void tv_cooked_release(CookedCoefficients* c) {
  // The order of the tests matters: null is ruled out before the count is read, and an immortal
  // count is never decremented. The other release functions follow the same pattern.
  if (c == nullptr || c->rc == TVR_IMMORTAL || --c->rc > 0) return;
  tvr_mem_free(c);
}

PrepareInfo* tv_prepare_info_new(double inputChannels, double maxFrames, double outputChannels,
                                 double sampleRate) {
  auto* p = static_cast<PrepareInfo*>(tvr_mem_alloc(sizeof(PrepareInfo)));
  if (p == nullptr) tvr_oom();
  p->rc = 1;
  p->inputChannels = inputChannels;
  p->maxFrames = maxFrames;
  p->outputChannels = outputChannels;
  p->sampleRate = sampleRate;
  return p;
}

void tv_prepare_info_release(PrepareInfo* info) {
  if (info == nullptr || info->rc == TVR_IMMORTAL || --info->rc > 0) return;
  tvr_mem_free(info);
}

// Stores the numbers unchecked, since tv_process validates them, and does not retain the windows.
// A caller that still needs a window afterwards passes an extra reference.
BlockView* tv_block_view_new(double channelStride, double frameCount, double frameOffset,
                             tvr_bytes* input, double inputChannels, tvr_bytes* output,
                             double outputChannels) {
  auto* b = static_cast<BlockView*>(tvr_mem_alloc(sizeof(BlockView)));
  if (b == nullptr) tvr_oom();
  b->rc = 1;
  b->channelStride = channelStride;
  b->frameCount = frameCount;
  b->frameOffset = frameOffset;
  b->input = input;
  b->inputChannels = inputChannels;
  b->output = output;
  b->outputChannels = outputChannels;
  return b;
}

KernelState* tv_kernel_state_retain(KernelState* s) {
  if (s != nullptr && s->rc != TVR_IMMORTAL) s->rc++;
  return s;
}

void tv_kernel_state_release(KernelState* s) {
  if (s == nullptr || s->rc == TVR_IMMORTAL || --s->rc > 0) return;
  // After a failed creation the cooked pointer is still null here, which tv_cooked_release
  // accepts.
  tv_cooked_release(s->cooked);
  tv_plimb_node_release(s->node);
  tvr_mem_free(s);
}

BlockView* tv_block_view_retain(BlockView* b) {
  if (b != nullptr && b->rc != TVR_IMMORTAL) b->rc++;
  return b;
}

void tv_block_view_release(BlockView* b) {
  if (b == nullptr || b->rc == TVR_IMMORTAL || --b->rc > 0) return;
  tvr_bytes_release(b->input);
  tvr_bytes_release(b->output);
  tvr_mem_free(b);
}

void* tv_kernel_state_retain_v(void* s) { return tv_kernel_state_retain(static_cast<KernelState*>(s)); }
void* tv_kernel_state_release_v(void* s) {
  tv_kernel_state_release(static_cast<KernelState*>(s));
  return nullptr;
}
void* tv_block_view_retain_v(void* b) { return tv_block_view_retain(static_cast<BlockView*>(b)); }
void* tv_block_view_release_v(void* b) {
  tv_block_view_release(static_cast<BlockView*>(b));
  return nullptr;
}

// ---- operations ------------------------------------------------------------

void tv_restoreDefaults(KernelState* s) {
  // Changes only the parameters, so the coefficients stay stale until the caller recooks. The
  // value 0.5 gives unit input and output gain and switches the bias stages off.
  s->input = 0.5;
  s->tilt = 0.5;
  s->shape = 0.5;
  s->flutter = 0.5;
  s->flutterSpeed = 0.5;
  s->bias = 0.5;
  s->headBump = 0.5;
  s->headFrequency = 0.5;
  s->output = 0.5;
  tv_kernel_state_release(s);
}

// Recomputes everything on each call and needs both the node and the cooked record in place.
// Parameters are clamped into locals and the stored fields stay as they are.
void tv_recook(KernelState* s) {
  const double bias = clamp01(s->bias);
  const double flutter = clamp01(s->flutter);
  const double flutterSpeed = clamp01(s->flutterSpeed);
  const double headBump = clamp01(s->headBump);
  const double headFrequency = clamp01(s->headFrequency);
  const double input = clamp01(s->input);
  const double output = clamp01(s->output);
  const double shape = clamp01(s->shape);
  const double tilt = clamp01(s->tilt);

  PlimbNode* node = s->node;
  CookedCoefficients* c = s->cooked;
  const double sr = node->sampleRate;
  // O is the rate relative to 44100, about 1.088 at 48000. Dividing per-sample coefficients by it
  // keeps their speed in real time roughly the same at other rates.
  const double O = sr / 44100;
  const double L = 2 * bias - 1;

  // L runs from -1 to 1 with a small dead zone around the middle: bias 0.501 gives 0.002 and is
  // active, 0.5004 gives 0.0008 and is not.
  c->biasActive = std::fabs(L) > 0.001 ? 1 : 0;
  // Tilt below 0.5 stays held at -1, while the pre-emphasis amount keeps falling; tilt 0.75 gives
  // -0.5.
  c->deEmphasisAmount = tvr_math_max(-1, (1 - tilt) * -2);
  c->deEmphasisCoef = shape / O;
  c->preEmphasisAmount = 2 * tilt;
  c->preEmphasisCoef = (1 - shape) / O;
  // The sixth power keeps low settings subtle: flutter 0.5 gives 0.85, flutter 1 gives 54.42. The
  // cap of 498 only matters once O exceeds 9.96.
  c->flutterDepth = tvr_math_min(498, (O * tvr_math_pow(flutter, 6)) * 50);
  c->flutterRate = (tvr_math_pow(flutterSpeed, 3) * 0.02) / O;
  c->bumpDrive = (headBump * 0.1) / O;
  c->bumpMix = headBump * 0.5;
  c->inputGain = (2 * input) * (2 * input);
  c->shapeCoef = (shape * 0.618 + 0.382) / O;
  c->outputGain = 2 * output;
  double spacing = std::floor(O);
  if (spacing < 1) spacing = 1;
  if (spacing > 16) spacing = 16;
  c->clipSpacing = spacing;
  c->lowCutCoef = (tvr_math_sin(headBump * kPi) * 0.008) / O;
  c->underbias = L > 0 ? 0 : (tvr_math_pow(L, 4) * 0.25) / O;

  // Bias slew limits, widest at the first stage: stage k gets
  // M / O * GOLDEN^(8 - k), built up from the last stage.
  float* slew = static_cast<float*>(node->slew->data);
  // Each stage occupies three floats, two memories and then its limit, so the limits sit at 3k + 2
  // and the memories must not be touched. Bias 0.75 gives M = 0.125, and bias 1 gives 0, which
  // makes every limit zero.
  const double M = L < 0 ? 1 : tvr_math_pow(1 - L, 3);
  double v = M / O;
  slew[26] = static_cast<float>(v);
  // At the default bias the limits grow from 0.91875 at index 26 to 1.4866 at 23 and about 43.16
  // at 2. The running product stays in double, so float rounding does not build up.
  for (int index = 23; index >= 2; index -= 3) {
    v = v * tv_GOLDEN;
    slew[index] = static_cast<float>(v);
  }

  const double f0 = (headFrequency * headFrequency * 175 + 25) / sr;
  band_pass_coefficients(f0, &node->bumpB0, &node->bumpB2, &node->bumpA1, &node->bumpA2);
  band_pass_coefficients(f0 * 0.9375, &node->bump2B0, &node->bump2B2, &node->bump2A1,
                         &node->bump2A2);
  tv_kernel_state_release(s);
}

KernelState* tv_createState(void) {
  auto* s = static_cast<KernelState*>(tvr_mem_alloc(sizeof(KernelState)));
  if (s == nullptr) tvr_oom();
  // Zeroing first lets the failure path below release a half-built state.
  std::memset(s, 0, sizeof(KernelState));
  s->rc = 1;
  s->node = tv_initPlimbNode(tv_PLIMB_SAMPLE_RATE);
  if (tvr_exc_pending()) {
    tv_kernel_state_release(s);  // releases the node too, when there is one
    return nullptr;
  }
  s->cooked = tv_cooked_new();
  s->bias = s->flutter = s->flutterSpeed = s->headBump = s->headFrequency = 0.5;
  s->input = s->output = s->shape = s->tilt = 0.5;
  s->sampleRate = tv_PLIMB_SAMPLE_RATE;
  s->prepared = 0;
  // Without the extra reference the callee would drop the count from 1 to 0 and free the state.
  tv_restoreDefaults(tv_kernel_state_retain(s));
  tv_recook(tv_kernel_state_retain(s));
  return s;
}

uint8_t tv_prepare(KernelState* s, PrepareInfo* info) {
  uint8_t ok = 0;
  if (!(tvr_num_is_finite(info->sampleRate) && info->sampleRate == tv_PLIMB_SAMPLE_RATE) ||
      info->maxFrames != tv_PLIMB_MAX_FRAMES || info->inputChannels != 2 ||
      info->outputChannels != 2) {
    // A refusal leaves the node, parameters and coefficients alone but stops rendering until a
    // later prepare succeeds.
    s->prepared = 0;
  } else {
    s->prepared = 0;
    // The old node is released only after the new one exists, so a failed allocation leaves the
    // state with a usable node, though unprepared. Success also resets the parameters, so values
    // set before preparing are lost.
    PlimbNode* fresh = tv_initPlimbNode(tv_PLIMB_SAMPLE_RATE);
    if (!tvr_exc_pending()) {
      tv_plimb_node_release(s->node);
      s->node = fresh;
      s->sampleRate = static_cast<double>(static_cast<float>(info->sampleRate));
      tv_restoreDefaults(tv_kernel_state_retain(s));
      tv_recook(tv_kernel_state_retain(s));
      s->prepared = 1;
      ok = 1;
    }
  }
  tv_prepare_info_release(info);
  tv_kernel_state_release(s);
  return ok;
}

uint8_t tv_setParameter(KernelState* s, tvr_str* path, double value) {
  const double c = value > 1 ? 1 : (value < 0 ? 0 : value);
  int selected = -1;
  for (int i = 0; i < TV_PLIMB_PARAMETER_COUNT; ++i) {
    if (tvr_str_eq(path, tv_PLIMB_PARAMETER_PATHS->paths[i])) {
      selected = i;
      break;
    }
  }
  uint8_t ok = 0;
  if (selected >= 0) {
    ok = 1;
    // The test looks at the raw value: infinity would clamp to 1 but is ignored. A known path
    // still reports success.
    if (tvr_num_is_finite(value)) {
      *parameter_field(s, selected) = c;
      tv_recook(tv_kernel_state_retain(s));
    }
  }
  tvr_str_release(path);
  tv_kernel_state_release(s);
  return ok;
}

uint8_t tv_process(KernelState* s, BlockView* b) {
  uint8_t ok = 0;
  const double stride = b->channelStride;
  const double offset = b->frameOffset;
  const double count = b->frameCount;
  // These checks must precede the casts and reads below. With stride 128 and offset 100, a count
  // of 28 fits and 29 is refused; the null tests come before the lengths are read.
  if (s->prepared && b->inputChannels == 2 && b->outputChannels == 2 && is_integer(stride) &&
      stride >= 1 && is_integer(offset) && offset >= 0 && is_integer(count) && count >= 0 &&
      count <= tv_PLIMB_MAX_FRAMES && offset + count <= stride && b->input != nullptr &&
      b->output != nullptr && static_cast<double>(b->input->len) >= 2 * stride &&
      static_cast<double>(b->output->len) >= 2 * stride) {
    // Every index below is under 2 * stride, which both windows hold.
    const float* in = static_cast<const float*>(b->input->data);
    float* out = static_cast<float*>(b->output->data);
    const uint64_t ch1 = static_cast<uint64_t>(stride);
    const uint64_t first = static_cast<uint64_t>(offset);
    const uint64_t end = first + static_cast<uint64_t>(count);
    PlimbNode* node = s->node;
    const CookedCoefficients* cooked = s->cooked;
    for (uint64_t f = first; f < end; ++f) {
      // Both inputs of a frame are read before its outputs are written, so a frame may be rendered
      // over its own input.
      tv_plimbNodeTick(node, cooked, static_cast<double>(in[f]), static_cast<double>(in[ch1 + f]));
      out[f] = static_cast<float>(node->outL);
      out[ch1 + f] = static_cast<float>(node->outR);
    }
    ok = 1;
  }
  tv_block_view_release(b);
  tv_kernel_state_release(s);
  return ok;
}

void tv_reset(KernelState* s) {
  if (s->prepared) {
    // Unlike prepare, this keeps the node object and the parameters; the recook follows so that
    // its limits and filters are the last values written.
    tv_plimb_node_clear(s->node);
    tv_recook(tv_kernel_state_retain(s));
  }
  tv_kernel_state_release(s);
}

}  // extern "C"
