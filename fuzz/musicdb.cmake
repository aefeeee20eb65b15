# The music database writer takes any song texts the tags may hold.
find_package(ZLIB REQUIRED)
find_library(MUSICDB_FUZZ_TINYXML tinyxml REQUIRED)
luma_fuzz_target(musicdb_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/musicdb_fuzz.cpp
  LIBS scanner_engine ${MUSICDB_FUZZ_TINYXML} ZLIB::ZLIB)
