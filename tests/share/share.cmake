# The project's own network share for tests and benchmarks (a FUSE file
# system with a delay per operation and failures on demand). Tests that use
# it get its path as TESTSHARE_PATH through lumacast_use_testshare().
pkg_check_modules(FUSE3 IMPORTED_TARGET fuse3)
if(FUSE3_FOUND)
  add_executable(testshare ${CMAKE_CURRENT_LIST_DIR}/testshare.c)
  target_link_libraries(testshare PRIVATE PkgConfig::FUSE3)
  # A file system daemon that is killed or unmounted by the tests: the
  # sanitizers would only report the library's own allocations at its exit.
  target_compile_options(testshare PRIVATE -fno-sanitize=all)
  target_link_options(testshare PRIVATE -fno-sanitize=all)
endif()

function(lumacast_use_testshare target)
  if(TARGET testshare)
    add_dependencies(${target} testshare)
    target_compile_definitions(${target} PRIVATE TESTSHARE_PATH="$<TARGET_FILE:testshare>")
  endif()
endfunction()
