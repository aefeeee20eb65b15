# Tests of the support library, one executable per module.
foreach(t memleak genlib config)
  add_executable(support_${t}_test ${CMAKE_CURRENT_LIST_DIR}/support_${t}_test.cpp)
  target_link_libraries(support_${t}_test PRIVATE quill_support GTest::gtest GTest::gtest_main)
  gtest_discover_tests(support_${t}_test DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endforeach()
