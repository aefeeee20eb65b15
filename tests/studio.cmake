# Remote-control session and bot simulator tests. They run the real
# stagehand-sim binary on loopback ports it picks itself, so they are safe to
# run in parallel.
foreach(studio_test studio_session_test studio_sim_test)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/${studio_test}.cpp)
    add_executable(${studio_test} ${CMAKE_CURRENT_LIST_DIR}/${studio_test}.cpp)
    target_link_libraries(${studio_test} PRIVATE studio GTest::gtest GTest::gtest_main Threads::Threads)
    target_include_directories(${studio_test} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
    target_compile_definitions(${studio_test} PRIVATE STAGEHAND_SIM_PATH="$<TARGET_FILE:stagehand-sim>")
    add_dependencies(${studio_test} stagehand-sim)
    gtest_discover_tests(${studio_test} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 300)
  endif()
endforeach()
