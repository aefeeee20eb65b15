# Tests of the platform layer's file services on real files.
add_executable(platform_replacefile_test ${CMAKE_CURRENT_LIST_DIR}/platform_replacefile_test.cpp)
target_link_libraries(platform_replacefile_test PRIVATE platform_file Threads::Threads GTest::gtest GTest::gtest_main ${CMAKE_DL_LIBS})
target_include_directories(platform_replacefile_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
gtest_discover_tests(platform_replacefile_test DISCOVERY_TIMEOUT 60
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})

# The scanner's song stream against the tag library's own, on real files.
pkg_check_modules(TAGSTREAM_TEST_TAGLIB REQUIRED IMPORTED_TARGET taglib)
add_executable(platform_tagstream_test ${CMAKE_CURRENT_LIST_DIR}/platform_tagstream_test.cpp)
target_link_libraries(platform_tagstream_test PRIVATE platform_tagstream test_audio_fixture PkgConfig::TAGSTREAM_TEST_TAGLIB
  GTest::gtest GTest::gtest_main)
gtest_discover_tests(platform_tagstream_test DISCOVERY_TIMEOUT 60
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
