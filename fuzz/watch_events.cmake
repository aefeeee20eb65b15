# Watch mode's decision maker fed with any sequence of folder events, real
# file system changes and times.
find_package(ZLIB REQUIRED)
find_library(WATCH_EVENTS_FUZZ_TINYXML tinyxml REQUIRED)
luma_fuzz_target(watch_events_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/watch_events_fuzz.cpp
          ${PROJECT_SOURCE_DIR}/tools/songsweep-cli/musicwatch.cpp
  LIBS scanner_engine platform_watch ${WATCH_EVENTS_FUZZ_TINYXML} ZLIB::ZLIB)
target_include_directories(watch_events_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/tools/songsweep-cli)
