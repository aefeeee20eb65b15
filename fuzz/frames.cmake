# The receiving side of the socket library's compressed stream framing.
luma_fuzz_target(frames_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/frames_fuzz.cpp
  LIBS quill_sockets)
