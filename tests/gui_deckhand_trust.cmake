# Deckhand's guarded link (pins, reconnect) through its real dialogs under X
# against the real bot simulator.
if(TARGET deckhand_ui AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/gui_deckhand_trust_test.cpp)
  pkg_check_modules(GUI_DECKHAND_TRUST_GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
  add_executable(gui_deckhand_trust_test ${CMAKE_CURRENT_LIST_DIR}/gui_deckhand_trust_test.cpp)
  target_link_libraries(gui_deckhand_trust_test PRIVATE deckhand_ui PkgConfig::GUI_DECKHAND_TRUST_GTK3 GTest::gtest
                        Threads::Threads)
  target_include_directories(gui_deckhand_trust_test PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR})
  target_compile_definitions(gui_deckhand_trust_test PRIVATE STAGEHAND_SIM_PATH="$<TARGET_FILE:stagehand-sim>")
  add_dependencies(gui_deckhand_trust_test stagehand-sim)
  gtest_discover_tests(gui_deckhand_trust_test DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES TIMEOUT 300
    ENVIRONMENT "NO_AT_BRIDGE=1;GTK_A11Y=none;GSETTINGS_BACKEND=memory;GDK_BACKEND=x11")
endif()
