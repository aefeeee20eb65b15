# The desktop notification against a session bus of the test's own (stopped
# and resumed) and against a socket that never answers; no display needed.
if(TARGET platform_notify)
  pkg_check_modules(NOTIFY_TEST_GIO REQUIRED IMPORTED_TARGET gio-2.0)
  add_executable(platform_notify_test ${CMAKE_CURRENT_LIST_DIR}/platform_notify_test.cpp)
  target_link_libraries(platform_notify_test PRIVATE platform_notify PkgConfig::NOTIFY_TEST_GIO Threads::Threads
    GTest::gtest GTest::gtest_main)
  target_include_directories(platform_notify_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_compile_definitions(platform_notify_test PRIVATE
    NOTIFICATION_SERVER_PATH="${CMAKE_CURRENT_LIST_DIR}/notification_server.py")
  gtest_discover_tests(platform_notify_test DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 300)
endif()
