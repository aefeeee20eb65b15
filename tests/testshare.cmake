# The test share itself: what the share tests of the scanner rely on.
add_executable(testshare_test ${CMAKE_CURRENT_LIST_DIR}/testshare_test.cpp)
target_link_libraries(testshare_test PRIVATE GTest::gtest GTest::gtest_main)
lumacast_use_testshare(testshare_test)
gtest_discover_tests(testshare_test DISCOVERY_TIMEOUT 60
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
