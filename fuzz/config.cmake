# The configuration reader takes any bytes.
luma_fuzz_target(config_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_fuzz.cpp
  LIBS quill_support)
