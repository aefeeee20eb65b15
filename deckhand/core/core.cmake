# Deckhand's plain C++ core: the settings file, the trace log with its debug
# channel, and the request sound. No GUI dependencies.
add_library(deckhand_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/debuglog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/request_sound.cpp
  ${CMAKE_CURRENT_LIST_DIR}/textfile.cpp)
target_include_directories(deckhand_core PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(deckhand_core PUBLIC quill_sockets quill_support platform_sound Threads::Threads)
