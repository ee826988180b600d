// The two class identities of the plug-in. Hosts store them in their projects
// to find the plug-in again, so their values are fixed build settings (see
// plugin/processor/CMakeLists.txt) that must never change between versions.
// Each is four 32-bit words, stored most significant byte first.
#pragma once

#include "pluginterfaces/base/funknown.h"

#if !defined(PLIMB_PROCESSOR_CID) || !defined(PLIMB_CONTROLLER_CID)
#error "PLIMB_PROCESSOR_CID and PLIMB_CONTROLLER_CID come from the build settings"
#endif

// Expands the four-word build setting before INLINE_UID sees it.
#define PLIMB_INLINE_UID(...) INLINE_UID(__VA_ARGS__)

namespace norve {

// Product identity.
inline constexpr const char* kProductName = "Plimb";
inline constexpr const char* kControllerName = "Plimb Controller";
inline constexpr const char* kVendorName = "Norve";
inline constexpr const char* kProductVersion = "0.1.0";
inline constexpr const char* kClassSdkVersion = "VST 3.8.1";

}  // namespace norve
