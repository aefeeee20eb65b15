pkg_check_modules(BENCH_TAGLIB REQUIRED IMPORTED_TARGET taglib)
if(TARGET songsweep-cli AND TARGET test_audio_fixture)
  add_executable(scanner_bench ${CMAKE_CURRENT_LIST_DIR}/scanner_bench.cpp)
  # The engine itself for the database write figure.
  target_link_libraries(scanner_bench PRIVATE scanner_engine test_audio_fixture PkgConfig::BENCH_TAGLIB)
  target_compile_definitions(scanner_bench PRIVATE SONGSWEEP_CLI="$<TARGET_FILE:songsweep-cli>")
  add_dependencies(scanner_bench songsweep-cli)
  # Share mode mounts the project's test share (tests/share).
  if(COMMAND lumacast_use_testshare)
    lumacast_use_testshare(scanner_bench)
  endif()
endif()
