# One folder is one library target. Its sources are every .cpp/.c file in the
# folder (recursively) except the unit tests; every `name_test.cpp` beside them
# becomes its own test executable linked against the library and GoogleTest,
# so one unfinished test never holds back the others.
#
#   plimb_module(<target> [RECURSE] [DEPS <targets...>] [EXCLUDE <regex>])
function(plimb_module target)
  cmake_parse_arguments(M "RECURSE" "EXCLUDE" "DEPS" ${ARGN})
  if(M_RECURSE)
    set(globber GLOB_RECURSE)
  else()
    set(globber GLOB)
  endif()
  file(${globber} all CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  set(srcs "")
  set(tests "")
  foreach(f IN LISTS all)
    if(M_EXCLUDE AND f MATCHES "${M_EXCLUDE}")
      continue()
    endif()
    if(f MATCHES "_test\\.cpp$")
      list(APPEND tests ${f})
    else()
      list(APPEND srcs ${f})
    endif()
  endforeach()

  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    if(M_DEPS)
      target_link_libraries(${target} PUBLIC ${M_DEPS})
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
    if(M_DEPS)
      target_link_libraries(${target} INTERFACE ${M_DEPS})
    endif()
  endif()

  foreach(t IN LISTS tests)
    get_filename_component(name ${t} NAME_WE)
    set(exe ${target}_${name})
    add_executable(${exe} ${t})
    target_link_libraries(${exe} PRIVATE ${target} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${exe} PRIVATE
      PLIMB_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      PLIMB_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1")
  endforeach()
endfunction()
