# Deckhand's reconnect after a bot restart, measured against the real
# simulator on loopback; needs no display.
if(TARGET deckhand_net AND TARGET stagehand-sim)
  add_executable(reconnect_bench ${CMAKE_CURRENT_LIST_DIR}/reconnect_bench.cpp)
  target_link_libraries(reconnect_bench PRIVATE deckhand_net Threads::Threads)
  target_compile_definitions(reconnect_bench PRIVATE STAGEHAND_SIM_PATH="$<TARGET_FILE:stagehand-sim>")
  add_dependencies(reconnect_bench stagehand-sim)
endif()
