# What screen readers get. gui_access_test: the naming and contrast helpers
# on real toolkit widgets (under X). gui_a11y_*: the three programs read
# through the real accessibility bus with its Python client; each run starts
# its own session bus and accessibility bus and turns the bridge on for the
# programs it starts (the suite turns it off everywhere else).
if(TARGET deckhand_ui)
  pkg_check_modules(GUI_ACCESS_GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
  add_executable(gui_access_test ${CMAKE_CURRENT_LIST_DIR}/gui_access_test.cpp)
  target_link_libraries(gui_access_test PRIVATE deckhand_ui platform_access PkgConfig::GUI_ACCESS_GTK3 GTest::gtest)
  target_include_directories(gui_access_test PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR})
  # The toolkit's accessible objects exist without a bridge; only the bus
  # is kept out.
  gtest_discover_tests(gui_access_test DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ENVIRONMENT "NO_AT_BRIDGE=1;GSETTINGS_BACKEND=memory;GDK_BACKEND=x11")
endif()

set(a11y_driver ${CMAKE_CURRENT_LIST_DIR}/gui_a11y_test.py)
if(TARGET deckhand AND TARGET deckhand-practice-setup AND TARGET stagehand-sim)
  add_test(NAME gui_a11y_deckhand
    COMMAND /usr/bin/python3 ${a11y_driver} deckhand $<TARGET_FILE:deckhand>
            $<TARGET_FILE:deckhand-practice-setup> $<TARGET_FILE:stagehand-sim>)
  add_test(NAME gui_a11y_deckhand_trust
    COMMAND /usr/bin/python3 ${a11y_driver} deckhand-trust $<TARGET_FILE:deckhand>
            $<TARGET_FILE:deckhand-practice-setup> $<TARGET_FILE:stagehand-sim>)
endif()
if(TARGET songsweep)
  add_test(NAME gui_a11y_songsweep COMMAND /usr/bin/python3 ${a11y_driver} songsweep $<TARGET_FILE:songsweep>)
endif()
if(TARGET songsweep2)
  add_test(NAME gui_a11y_songsweep2 COMMAND /usr/bin/python3 ${a11y_driver} songsweep2 $<TARGET_FILE:songsweep2>)
endif()
foreach(t gui_a11y_deckhand gui_a11y_deckhand_trust gui_a11y_songsweep gui_a11y_songsweep2)
  if(TEST ${t})
    # Alone on the display: they give a window the keyboard focus and press
    # keys, which another test's window there could take.
    set_tests_properties(${t} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600 RUN_SERIAL TRUE)
  endif()
endforeach()
