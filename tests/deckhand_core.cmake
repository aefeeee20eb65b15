# Tests of Deckhand's plain C++ core: settings file, trace log, request sound,
# when requests are notified.
# They need no display and talk only to loopback.
foreach(t settings debuglog sound notice record)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/deckhand_${t}_test.cpp)
    add_executable(deckhand_${t}_test ${CMAKE_CURRENT_LIST_DIR}/deckhand_${t}_test.cpp)
    target_link_libraries(deckhand_${t}_test PRIVATE deckhand_core GTest::gtest GTest::gtest_main)
    target_include_directories(deckhand_${t}_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
    gtest_discover_tests(deckhand_${t}_test DISCOVERY_TIMEOUT 60
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
endforeach()
