# Deckhand's request record: any requests written and read back, and any
# bytes read as a recorded day.
luma_fuzz_target(request_record_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/request_record_fuzz.cpp
  LIBS deckhand_core)
