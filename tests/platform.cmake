# Tests of the platform layer's file services on real files.
add_executable(platform_replacefile_test ${CMAKE_CURRENT_LIST_DIR}/platform_replacefile_test.cpp)
target_link_libraries(platform_replacefile_test PRIVATE platform_file Threads::Threads GTest::gtest GTest::gtest_main)
target_include_directories(platform_replacefile_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
gtest_discover_tests(platform_replacefile_test DISCOVERY_TIMEOUT 60
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
