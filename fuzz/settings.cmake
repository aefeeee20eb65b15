# Deckhand's settings loader takes any file of any size.
luma_fuzz_target(settings_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_fuzz.cpp
  LIBS deckhand_core)
