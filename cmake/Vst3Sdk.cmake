# The VST 3 SDK as Debian's juce-modules-source-data installs it: interfaces,
# base and the public SDK classes, used in place, never copied into the tree.
# That copy lacks the AudioEffect class, the plug-in factory class and the
# module entry; plugin/processor has small equivalents of its own.
set(PLIMB_VST3_SDK_DIR
    /usr/share/juce/modules/juce_audio_processors/format_types/VST3_SDK
    CACHE PATH "Root of the installed VST 3 SDK (base, pluginterfaces, public.sdk)")

if(NOT EXISTS ${PLIMB_VST3_SDK_DIR}/pluginterfaces/base/funknown.h)
  message(FATAL_ERROR "VST 3 SDK not found at ${PLIMB_VST3_SDK_DIR}: install juce-modules-source-data")
endif()

set(_sdk ${PLIMB_VST3_SDK_DIR})
add_library(vst3sdk STATIC
  ${_sdk}/pluginterfaces/base/conststringtable.cpp
  ${_sdk}/pluginterfaces/base/coreiids.cpp
  ${_sdk}/pluginterfaces/base/funknown.cpp
  ${_sdk}/pluginterfaces/base/ustring.cpp
  ${_sdk}/base/source/baseiids.cpp
  ${_sdk}/base/source/fbuffer.cpp
  ${_sdk}/base/source/fdebug.cpp
  ${_sdk}/base/source/fobject.cpp
  ${_sdk}/base/source/fstreamer.cpp
  ${_sdk}/base/source/fstring.cpp
  ${_sdk}/base/source/updatehandler.cpp
  ${_sdk}/base/thread/source/flock.cpp
  ${_sdk}/public.sdk/source/common/memorystream.cpp
  ${_sdk}/public.sdk/source/common/pluginview.cpp
  ${_sdk}/public.sdk/source/vst/vstbus.cpp
  ${_sdk}/public.sdk/source/vst/vstcomponent.cpp
  ${_sdk}/public.sdk/source/vst/vstcomponentbase.cpp
  ${_sdk}/public.sdk/source/vst/vsteditcontroller.cpp
  ${_sdk}/public.sdk/source/vst/vstinitiids.cpp
  ${_sdk}/public.sdk/source/vst/vstparameters.cpp
  ${_sdk}/public.sdk/source/vst/vstpresetfile.cpp
)
# The SDK's own code is not ours to keep warning-free.
target_compile_options(vst3sdk PRIVATE -w -Wno-error)
target_include_directories(vst3sdk SYSTEM PUBLIC ${_sdk})
# RELEASE selects the SDK debug header's release branch.
target_compile_definitions(vst3sdk PUBLIC RELEASE=1)
set_target_properties(vst3sdk PROPERTIES POSITION_INDEPENDENT_CODE ON)

# The host side, for the project's own test host.
add_library(vst3sdk_hosting STATIC
  ${_sdk}/public.sdk/source/vst/hosting/hostclasses.cpp
  ${_sdk}/public.sdk/source/vst/hosting/pluginterfacesupport.cpp
)
target_compile_options(vst3sdk_hosting PRIVATE -w -Wno-error)
target_link_libraries(vst3sdk_hosting PUBLIC vst3sdk)
