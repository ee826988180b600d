# Run at build time: lays out <bundle>/Contents/Resources and mirrors the
# repository's ui/ folder into Resources/ui when it holds any files. An empty
# ui/ leaves no Resources/ui, so the editor reports that it has no page.
#   cmake -DBUNDLE=<dir>/Plimb.vst3 -DUI=<source>/ui -P bundle_resources.cmake
set(res "${BUNDLE}/Contents/Resources")
file(MAKE_DIRECTORY "${res}")
file(GLOB_RECURSE ui_files LIST_DIRECTORIES false "${UI}/*")
file(REMOVE_RECURSE "${res}/ui")
if(ui_files)
  file(COPY "${UI}/" DESTINATION "${res}/ui")
endif()

# The page's manifest.json, stamped here: when the page was built, from which
# source revision, and a digest over its files (relative path and SHA-256 of
# each, in name order), which the plug-in reports in its identity.
if(ui_files)
  list(SORT ui_files)
  set(digest_input "")
  foreach(f IN LISTS ui_files)
    file(RELATIVE_PATH rel "${UI}" "${f}")
    if(rel STREQUAL "manifest.json")
      continue()
    endif()
    file(SHA256 "${f}" h)
    string(APPEND digest_input "${rel}\n${h}\n")
  endforeach()
  string(SHA256 ui_sha256 "${digest_input}")
  string(TIMESTAMP build_time "%Y-%m-%dT%H:%M:%SZ" UTC)
  set(revision "")
  if(DEFINED SOURCE_DIR)
    execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse HEAD
                    OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE git_result ERROR_QUIET)
    if(NOT git_result EQUAL 0 OR NOT revision MATCHES "^[0-9a-f]+$")
      set(revision "")
    endif()
  endif()
  set(manifest "{\"name\":\"Plimb\",\"buildTime\":\"${build_time}\"")
  if(revision)
    string(APPEND manifest ",\"sourceRevision\":\"${revision}\"")
  endif()
  string(APPEND manifest ",\"sha256\":\"${ui_sha256}\"}\n")
  file(WRITE "${res}/ui/manifest.json" "${manifest}")
endif()
