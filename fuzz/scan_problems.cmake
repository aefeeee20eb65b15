# The scan's problem report: any problems of any paths collected, written
# and read back.
find_package(ZLIB REQUIRED)
find_library(SCAN_PROBLEMS_FUZZ_TINYXML tinyxml REQUIRED)
luma_fuzz_target(scan_problems_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/scan_problems_fuzz.cpp
  LIBS scanner_engine ${SCAN_PROBLEMS_FUZZ_TINYXML} ZLIB::ZLIB)
