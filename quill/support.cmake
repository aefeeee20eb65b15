# Support library: memory tracker, helpers and locks, thread starter,
# configuration file.
add_library(quill_support STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/memleak.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/GenLib.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/threads.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/config.cpp)
target_include_directories(quill_support PUBLIC ${CMAKE_CURRENT_LIST_DIR}/src)
target_link_libraries(quill_support PUBLIC platform_sys Threads::Threads)
set_target_properties(quill_support PROPERTIES POSITION_INDEPENDENT_CODE ON)
# Tracker reports name source files relative to the source root, not by the
# full path of the build machine; this also applies to everything that links
# the library and uses the allocation macros.
target_compile_options(quill_support PUBLIC
  -fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)
