// Every run-time allocation goes through these three wrappers, so a test can
// make allocation fail and see the out-of-memory trap, and so no module calls
// malloc directly.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Same contracts as malloc/realloc/free. They return null on failure; callers
// turn that into the out-of-memory trap.
void* tvr_mem_alloc(size_t size);
void* tvr_mem_realloc(void* block, size_t size);
void tvr_mem_free(void* block);

// Test hook: when set, the allocator asks it before every allocation or
// reallocation; a zero answer makes that request fail. Null (the default)
// lets every request through.
typedef int (*tvr_mem_gate_fn)(size_t size);
void tvr_mem_set_gate(tvr_mem_gate_fn gate);

#ifdef __cplusplus
}
#endif
