# Deckhand's tests. The network thread and its queue run without a display
# against the real bot simulator; the window tests drive the real dialogs
# under X against it. Every test process gets its own HOME, data folder and
# simulator port.
if(TARGET deckhand_net)
  add_executable(deckhand_net_test ${CMAKE_CURRENT_LIST_DIR}/deckhand_net_test.cpp)
  target_link_libraries(deckhand_net_test PRIVATE deckhand_net GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(deckhand_net_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_compile_definitions(deckhand_net_test PRIVATE STAGEHAND_SIM_PATH="$<TARGET_FILE:stagehand-sim>")
  add_dependencies(deckhand_net_test stagehand-sim)
  gtest_discover_tests(deckhand_net_test DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 300)
endif()

if(TARGET deckhand_ui)
  pkg_check_modules(GUI_DECKHAND_GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(GUI_DECKHAND_X11 REQUIRED IMPORTED_TARGET x11 xtst)
  foreach(t gui_deckhand_test gui_deckhand_dialogs_test gui_deckhand_live_test gui_deckhand_notify_test
          gui_deckhand_history_test)
    if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/${t}.cpp)
      add_executable(${t} ${CMAKE_CURRENT_LIST_DIR}/${t}.cpp)
      target_link_libraries(${t} PRIVATE deckhand_ui PkgConfig::GUI_DECKHAND_GTK3 PkgConfig::GUI_DECKHAND_X11
        GTest::gtest Threads::Threads)
      target_include_directories(${t} PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR})
      target_compile_definitions(${t} PRIVATE STAGEHAND_SIM_PATH="$<TARGET_FILE:stagehand-sim>"
        NOTIFICATION_SERVER_PATH="${CMAKE_CURRENT_LIST_DIR}/notification_server.py")
      add_dependencies(${t} stagehand-sim)
      # Keep the accessibility bus and the desktop settings daemon out of the
      # test processes; they are not part of what is tested.
      gtest_discover_tests(${t} DISCOVERY_TIMEOUT 60
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
        PROPERTIES TIMEOUT 300
        ENVIRONMENT "NO_AT_BRIDGE=1;GTK_A11Y=none;GSETTINGS_BACKEND=memory;GDK_BACKEND=x11")
    endif()
  endforeach()
endif()
