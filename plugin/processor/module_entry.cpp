// Module entry and exit. Linux hosts call ModuleEntry/ModuleExit with the
// library handle; bundleEntry/bundleExit are the macOS-style names, kept so
// the same module answers both. Entries nest: only the last exit counts.
#include <cstdint>

extern "C" {

void* moduleHandle = nullptr;
static int32_t gModuleCounter = 0;

__attribute__((visibility("default"))) bool ModuleEntry(void* sharedLibraryHandle) {
  if (++gModuleCounter == 1) moduleHandle = sharedLibraryHandle;
  return true;
}

__attribute__((visibility("default"))) bool ModuleExit() {
  if (gModuleCounter <= 0) return false;
  if (--gModuleCounter == 0) moduleHandle = nullptr;
  return true;
}

__attribute__((visibility("default"))) bool bundleEntry(void* bundleRef) {
  return ModuleEntry(bundleRef);
}

__attribute__((visibility("default"))) bool bundleExit() { return ModuleExit(); }

}  // extern "C"
