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
