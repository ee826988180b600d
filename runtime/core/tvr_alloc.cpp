/*
 * Wraps malloc, realloc and free behind an optional gate that can refuse a request.
 */
#include "tvr_alloc.h"

#include <cstdlib>

namespace {
tvr_mem_gate_fn g_gate = nullptr;
}

extern "C" {

void* tvr_mem_alloc(size_t size) {
  if (g_gate != nullptr && g_gate(size) == 0) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

void* tvr_mem_realloc(void* block, size_t size) {
  if (g_gate != nullptr && g_gate(size) == 0) return nullptr;
  // Asking for 1 byte instead of 0 keeps realloc from freeing the block.
  return std::realloc(block, size == 0 ? 1 : size);
}

void tvr_mem_free(void* block) { std::free(block); }

void tvr_mem_set_gate(tvr_mem_gate_fn gate) { g_gate = gate; }

}  // extern "C"
