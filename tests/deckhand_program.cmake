# The deckhand program itself, as a DJ starts it: under X (the test is
# skipped without a display), from an empty folder and with no client
# certificate anywhere, it logs in to the real bot simulator over SSL.
if(TARGET deckhand AND TARGET deckhand-practice-setup AND TARGET stagehand-sim)
  add_test(NAME deckhand_program_ssl_login
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/deckhand_ssl_login.sh full $<TARGET_FILE:deckhand>
            $<TARGET_FILE:deckhand-practice-setup> $<TARGET_FILE:stagehand-sim>)
  # Alone on the display: it clicks at a place in Deckhand's window, which
  # another test's window there could cover.
  set_tests_properties(deckhand_program_ssl_login PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 RUN_SERIAL TRUE)
endif()

# Two deckhand programs of one user, driven with real key events on an X
# server of the test's own; the settings file is read back with the
# program's own reader.
if(TARGET deckhand AND TARGET deckhand_core)
  pkg_check_modules(DECKHAND_PROGRAM_X11 REQUIRED IMPORTED_TARGET x11 xtst)
  add_executable(deckhand_two_programs_test ${CMAKE_CURRENT_LIST_DIR}/deckhand_two_programs_test.cpp)
  target_link_libraries(deckhand_two_programs_test PRIVATE deckhand_core PkgConfig::DECKHAND_PROGRAM_X11
    GTest::gtest Threads::Threads)
  target_include_directories(deckhand_two_programs_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_compile_definitions(deckhand_two_programs_test PRIVATE DECKHAND_PATH="$<TARGET_FILE:deckhand>"
    NOTIFICATION_SERVER_PATH="${CMAKE_CURRENT_LIST_DIR}/notification_server.py")
  add_dependencies(deckhand_two_programs_test deckhand)
  gtest_discover_tests(deckhand_two_programs_test DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 300)
endif()
