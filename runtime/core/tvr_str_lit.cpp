// The immortal string images: count -1, length = capacity, NUL-terminated,
// constant-initialised so they land in read-only data. Retain and release
// never write to a count of -1, so nothing ever touches them.
#include <cstddef>
#include <type_traits>

#include "tvr_str.h"

static_assert(std::is_standard_layout_v<tvr_str_lit>);
static_assert(sizeof(tvr_str_lit) == 32);
static_assert(offsetof(tvr_str_lit, rc) == offsetof(tvr_str, rc));
static_assert(offsetof(tvr_str_lit, len) == offsetof(tvr_str, len));
static_assert(offsetof(tvr_str_lit, cap) == offsetof(tvr_str, cap));
static_assert(offsetof(tvr_str_lit, data) == offsetof(tvr_str, data));

#define TVR_A1(c) {TVR_IMMORTAL, 1, 1, {static_cast<char>(c), 0, 0, 0, 0, 0, 0, 0}}
#define TVR_A4(c) TVR_A1(c), TVR_A1((c) + 1), TVR_A1((c) + 2), TVR_A1((c) + 3)
#define TVR_A16(c) TVR_A4(c), TVR_A4((c) + 4), TVR_A4((c) + 8), TVR_A4((c) + 12)
#define TVR_A64(c) TVR_A16(c), TVR_A16((c) + 16), TVR_A16((c) + 32), TVR_A16((c) + 48)

extern "C" {

const tvr_str_lit tvr_ascii1[128] = {TVR_A64(0), TVR_A64(64)};
const tvr_str_lit tvr_lit_fffd = {TVR_IMMORTAL, 3, 3, {'\xEF', '\xBF', '\xBD', 0, 0, 0, 0, 0}};
const tvr_str_lit tvr_lit_true = {TVR_IMMORTAL, 4, 4, {'t', 'r', 'u', 'e', 0, 0, 0, 0}};
const tvr_str_lit tvr_lit_false = {TVR_IMMORTAL, 5, 5, {'f', 'a', 'l', 's', 'e', 0, 0, 0}};
const tvr_str_lit tvr_lit_empty = {TVR_IMMORTAL, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

}  // extern "C"
