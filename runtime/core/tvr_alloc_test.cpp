/*
 * Checks that an installed gate refuses allocations and reallocations by size.
 */
#include "tvr_alloc.h"

#include <gtest/gtest.h>

namespace {
int refuse_large(size_t size) { return size < 1000 ? 1 : 0; }
}  // namespace

TEST(Allocator, GateRefusesWhatItIsToldToAndLetsTheRestThrough) {
  tvr_mem_set_gate(refuse_large);
  void* small = tvr_mem_alloc(16);
  EXPECT_NE(small, nullptr);
  EXPECT_EQ(tvr_mem_alloc(4096), nullptr);
  EXPECT_EQ(tvr_mem_realloc(small, 4096), nullptr);  // the old block stays valid
  // Clearing the global gate lets the same 4096-byte request succeed and spares later tests.
  tvr_mem_set_gate(nullptr);
  void* grown = tvr_mem_realloc(small, 4096);
  ASSERT_NE(grown, nullptr);
  tvr_mem_free(grown);
}
