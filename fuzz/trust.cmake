# Deckhand's pin and options files take any bytes.
luma_fuzz_target(trust_files_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/trust_files_fuzz.cpp
  LIBS deckhand_trust)
