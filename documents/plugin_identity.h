// The plug-in's identity, written once: everything that names the product,
// its maker or its version reads it from here.
#pragma once

namespace norve {

inline constexpr const char* kPluginName = "Plimb";
inline constexpr const char* kPluginVendor = "Norve";
inline constexpr const char* kPluginVersion = "0.1.0";
// The bundle identifier: the module id in diagnostics reports and the hello.
inline constexpr const char* kBundleIdentifier = "com.norve.plimb";

}  // namespace norve
