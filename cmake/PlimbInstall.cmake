# `cmake --install <build tree>` puts the bundle where VST 3 hosts look for
# it: the user's ~/.vst3 when no prefix was chosen, otherwise <prefix>/lib/vst3
# (`cmake --install build/release --prefix /usr` gives /usr/lib/vst3, the
# system-wide folder). Decided when installing, so the home is the installing
# user's, and DESTDIR is honoured for packaging.
#
# CMake says whether the prefix is its own default only at the first
# configure, so that answer is kept; a tree configured before this rule
# existed counts the platform default /usr/local as not chosen.
if(NOT DEFINED CACHE{PLIMB_UNCHOSEN_INSTALL_PREFIX})
  if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT OR CMAKE_INSTALL_PREFIX STREQUAL "/usr/local")
    set(PLIMB_UNCHOSEN_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}" CACHE INTERNAL "CMake's own install prefix")
  else()
    set(PLIMB_UNCHOSEN_INSTALL_PREFIX "" CACHE INTERNAL "CMake's own install prefix")
  endif()
endif()
install(CODE "
  if(\"${PLIMB_UNCHOSEN_INSTALL_PREFIX}\" STREQUAL \"\${CMAKE_INSTALL_PREFIX}\" AND DEFINED ENV{HOME})
    set(plimb_vst3_dir \"\$ENV{HOME}/.vst3\")
  else()
    set(plimb_vst3_dir \"\${CMAKE_INSTALL_PREFIX}/lib/vst3\")
  endif()
  file(INSTALL DESTINATION \"\${plimb_vst3_dir}\" TYPE DIRECTORY FILES \"${PLIMB_BUNDLE_DIR}\"
       USE_SOURCE_PERMISSIONS)
")
