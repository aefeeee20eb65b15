# stagehand-sim: a bot simulator serving the remote-control protocol on
# loopback, for tests, demos and DJ practice.
add_executable(stagehand-sim
  ${CMAKE_CURRENT_LIST_DIR}/stagehand-sim/main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stagehand-sim/sim_server.cpp)
target_include_directories(stagehand-sim PRIVATE ${CMAKE_CURRENT_LIST_DIR}/stagehand-sim ${PROJECT_SOURCE_DIR}/deckhand/studio)
target_link_libraries(stagehand-sim PRIVATE quill_sockets quill_support luma_version Threads::Threads)

include(GNUInstallDirs)
install(TARGETS stagehand-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
