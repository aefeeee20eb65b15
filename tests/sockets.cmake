# Tests of the socket library, against real peers on loopback.
foreach(t core data ssl)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/sockets_${t}_test.cpp)
    add_executable(sockets_${t}_test ${CMAKE_CURRENT_LIST_DIR}/sockets_${t}_test.cpp)
    target_link_libraries(sockets_${t}_test PRIVATE quill_sockets GTest::gtest GTest::gtest_main)
    target_include_directories(sockets_${t}_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
    gtest_discover_tests(sockets_${t}_test DISCOVERY_TIMEOUT 60
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      PROPERTIES TIMEOUT 120)
  endif()
endforeach()
