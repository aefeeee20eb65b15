# Deckhand in a live show: command latency and the window thread's stalls,
# through the real main dialog against the real bot simulator. Needs a display
# when it runs. It borrows the window tests' helpers (and so their gtest).
if(TARGET deckhand_ui AND TARGET stagehand-sim)
  pkg_check_modules(BENCH_DECKHAND_GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
  add_executable(deckhand_live_bench ${CMAKE_CURRENT_LIST_DIR}/deckhand_live_bench.cpp)
  target_link_libraries(deckhand_live_bench PRIVATE deckhand_ui PkgConfig::BENCH_DECKHAND_GTK3 GTest::gtest Threads::Threads)
  target_include_directories(deckhand_live_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR})
  target_compile_definitions(deckhand_live_bench PRIVATE STAGEHAND_SIM_PATH="$<TARGET_FILE:stagehand-sim>")
  add_dependencies(deckhand_live_bench stagehand-sim)
endif()

# The request record and history window (100,000 requests), and the main
# dialog's request list fed 100,000 requests. Needs a display when it runs.
if(TARGET deckhand_ui)
  add_executable(deckhand_history_bench ${CMAKE_CURRENT_LIST_DIR}/deckhand_history_bench.cpp)
  target_link_libraries(deckhand_history_bench PRIVATE deckhand_ui PkgConfig::BENCH_DECKHAND_GTK3 GTest::gtest Threads::Threads)
  target_include_directories(deckhand_history_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR})
  target_compile_definitions(deckhand_history_bench PRIVATE STAGEHAND_SIM_PATH="$<TARGET_FILE:stagehand-sim>")
endif()
