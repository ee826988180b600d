/* The heap of one loaded kernel image. Every malloc, realloc and free of the
   kernel and its run-time in the image is routed here at link time (--wrap),
   so each block carries a header on a list of the image's own. Unloading an
   image would otherwise lose everything its run-time still holds: the
   instance table, the states of destroyed instances, the out-arena. The list
   is a plain global like the rest of the run-time's state: one thread at a
   time, which the kernel host's domain lock guarantees. */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

void* __real_malloc(size_t size);
void* __real_realloc(void* block, size_t size);
void __real_free(void* block);

typedef struct image_block {
  struct image_block* prev;
  struct image_block* next;
  _Alignas(max_align_t) unsigned char data[];
} image_block;

static image_block* g_blocks = NULL;
static uint64_t g_count = 0;
static uint64_t g_requests = 0;

static void link_block(image_block* b) {
  b->prev = NULL;
  b->next = g_blocks;
  if (g_blocks != NULL) g_blocks->prev = b;
  g_blocks = b;
  ++g_count;
}

static void unlink_block(image_block* b) {
  if (b->prev != NULL) b->prev->next = b->next; else g_blocks = b->next;
  if (b->next != NULL) b->next->prev = b->prev;
  --g_count;
}

static image_block* block_of(void* data) {
  return (image_block*)((unsigned char*)data - offsetof(image_block, data));
}

void* __wrap_malloc(size_t size) {
  ++g_requests;
  if (size > SIZE_MAX - sizeof(image_block)) return NULL;
  image_block* b = (image_block*)__real_malloc(sizeof(image_block) + size);
  if (b == NULL) return NULL;
  link_block(b);
  return b->data;
}

void* __wrap_realloc(void* block, size_t size) {
  if (block == NULL) return __wrap_malloc(size);
  ++g_requests;
  if (size > SIZE_MAX - sizeof(image_block)) return NULL;
  image_block* old = block_of(block);
  unlink_block(old);
  image_block* b = (image_block*)__real_realloc(old, sizeof(image_block) + size);
  if (b == NULL) {
    link_block(old);  /* realloc failed: the old block is still ours */
    return NULL;
  }
  link_block(b);
  return b->data;
}

void __wrap_free(void* block) {
  if (block == NULL) return;
  image_block* b = block_of(block);
  unlink_block(b);
  __real_free(b);
}

/* Frees every block the image still holds. Only for an image about to be
   unloaded: nothing of its run-time may be used afterwards. */
void tvpr_image_release_heap(void) {
  while (g_blocks != NULL) {
    image_block* b = g_blocks;
    g_blocks = b->next;
    __real_free(b);
  }
  g_count = 0;
}

/* Blocks the image holds now, and allocation requests since it was loaded. */
uint64_t tvpr_image_heap_blocks(void) { return g_count; }
uint64_t tvpr_image_heap_requests(void) { return g_requests; }
