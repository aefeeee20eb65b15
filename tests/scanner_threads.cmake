# The scan with several tag-reading threads against the one-thread scan.
if(TARGET scanner_engine AND TARGET test_audio_fixture)
  find_package(SQLite3 REQUIRED)
  add_executable(scanner_threads_test ${CMAKE_CURRENT_LIST_DIR}/scanner_threads_test.cpp)
  target_link_libraries(scanner_threads_test PRIVATE scanner_engine test_audio_fixture
    PkgConfig::EXPAT SQLite::SQLite3 GTest::gtest GTest::gtest_main)
  gtest_discover_tests(scanner_threads_test DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  # The walk through a share that answers late.
  lumacast_use_testshare(scanner_threads_test)
endif()
