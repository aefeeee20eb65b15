# Deckhand's plain C++ core: the settings file, the trace log with its debug
# channel, the request sound, its own folder and the request record with its
# history. No GUI dependencies.
add_library(deckhand_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/debuglog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/request_sound.cpp
  ${CMAKE_CURRENT_LIST_DIR}/request_notice.cpp
  ${CMAKE_CURRENT_LIST_DIR}/textfile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/data_folder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/request_record.cpp
  ${CMAKE_CURRENT_LIST_DIR}/request_history.cpp)
target_include_directories(deckhand_core PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(deckhand_core PUBLIC quill_sockets quill_support platform_sound Threads::Threads
  platform_append PRIVATE platform_file)

# The network thread, its queue to the GUI and the link guard (certificate
# pins and the reconnect wired into the thread) need no toolkit either: they
# are tested without a display.
add_library(deckhand_net STATIC
  ${CMAKE_CURRENT_LIST_DIR}/netthread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/link_guard.cpp)
target_include_directories(deckhand_net PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(deckhand_net PUBLIC deckhand_core deckhand_trust studio quill_support Threads::Threads)

# A helper for practising and for the screenshots: one saved connection
# written straight into the settings file.
add_executable(deckhand-practice-setup ${CMAKE_CURRENT_LIST_DIR}/practice_setup.cpp)
target_link_libraries(deckhand-practice-setup PRIVATE deckhand_core luma_version)
