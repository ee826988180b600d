// The kernel image that loaded kernel domains are made from, built beside the
// kernel library and carried inside this module's own read-only data, so a
// domain needs no file beside the bundle.
#include "kernel_domains.h"

extern "C" {
extern const unsigned char plimb_kernel_image_begin[];
extern const unsigned char plimb_kernel_image_end[];
}

asm(".pushsection .rodata.plimb_kernel_image,\"a\",@progbits\n"
    ".balign 64\n"
    ".globl plimb_kernel_image_begin\n"
    ".hidden plimb_kernel_image_begin\n"
    "plimb_kernel_image_begin:\n"
    ".incbin \"" PLIMB_KERNEL_IMAGE_FILE "\"\n"
    ".globl plimb_kernel_image_end\n"
    ".hidden plimb_kernel_image_end\n"
    "plimb_kernel_image_end:\n"
    ".popsection\n");

namespace norve {

KernelImageBytes embeddedKernelImage() {
  const auto begin = reinterpret_cast<uintptr_t>(plimb_kernel_image_begin);
  const auto end = reinterpret_cast<uintptr_t>(plimb_kernel_image_end);
  return {plimb_kernel_image_begin, static_cast<uint64_t>(end - begin)};
}

}  // namespace norve
