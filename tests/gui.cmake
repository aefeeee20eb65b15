# Window tests of the two scanner front ends and their dialog layer. They
# drive the real windows, so they need a display (test.sh starts Xvfb);
# every test process gets its own HOME and data folder.
if(TARGET songsweep_ui AND TARGET songsweep2_ui)
  pkg_check_modules(GUI_TEST_GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
  find_package(SQLite3 REQUIRED)

  add_executable(gui_win32ui_test ${CMAKE_CURRENT_LIST_DIR}/gui_win32ui_test.cpp)
  target_link_libraries(gui_win32ui_test PRIVATE platform_win32ui PkgConfig::GUI_TEST_GTK3 GTest::gtest)

  add_executable(gui_songsweep2_test ${CMAKE_CURRENT_LIST_DIR}/gui_songsweep2_test.cpp)
  target_link_libraries(gui_songsweep2_test PRIVATE songsweep2_ui test_audio_fixture
    PkgConfig::GUI_TEST_GTK3 SQLite::SQLite3 GTest::gtest)

  add_executable(gui_songsweep_test ${CMAKE_CURRENT_LIST_DIR}/gui_songsweep_test.cpp)
  target_link_libraries(gui_songsweep_test PRIVATE songsweep_ui test_audio_fixture
    PkgConfig::GUI_TEST_GTK3 SQLite::SQLite3 GTest::gtest)

  foreach(t gui_win32ui_test gui_songsweep2_test gui_songsweep_test)
    # Keep the accessibility bus and the desktop settings daemon out of the
    # test processes; they are not part of what is tested.
    gtest_discover_tests(${t} DISCOVERY_TIMEOUT 60
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      PROPERTIES ENVIRONMENT "NO_AT_BRIDGE=1;GTK_A11Y=none;GSETTINGS_BACKEND=memory;GDK_BACKEND=x11")
  endforeach()
endif()
