# Watch mode of songsweep-cli: latency from a new file to the database, idle
# cost and the memory of the folder watches.
if(TARGET songsweep-cli AND TARGET test_audio_fixture)
  add_executable(watch_bench ${CMAKE_CURRENT_LIST_DIR}/watch_bench.cpp
    ${PROJECT_SOURCE_DIR}/tools/songsweep-cli/musicwatch.cpp)
  target_include_directories(watch_bench PRIVATE ${PROJECT_SOURCE_DIR}/tools/songsweep-cli)
  target_link_libraries(watch_bench PRIVATE test_audio_fixture scanner_engine platform_watch)
  target_compile_definitions(watch_bench PRIVATE SONGSWEEP_CLI="$<TARGET_FILE:songsweep-cli>")
  add_dependencies(watch_bench songsweep-cli)
endif()

# The watch-mode soak (a compressed week of changes; scripts/watch-soak.sh).
if(TARGET songsweep-cli AND TARGET test_audio_fixture)
  add_executable(watch_soak ${CMAKE_CURRENT_LIST_DIR}/watch_soak.cpp)
  target_link_libraries(watch_soak PRIVATE test_audio_fixture)
  target_compile_definitions(watch_soak PRIVATE SONGSWEEP_CLI="$<TARGET_FILE:songsweep-cli>")
  add_dependencies(watch_soak songsweep-cli)
endif()
