# libstudio: the remote-control session with the bot (no GUI dependencies).
add_library(studio STATIC
  ${CMAKE_CURRENT_LIST_DIR}/libstudio.cpp)
target_include_directories(studio PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(studio PUBLIC quill_sockets quill_support Threads::Threads)
