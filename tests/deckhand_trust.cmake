# Certificate pins, the reconnect delays, the extra options file and the
# client certificate; the pinning and certificate tests run the real
# stagehand-sim on loopback ports.
foreach(trust_test deckhand_trust_files_test deckhand_trust_pinning_test deckhand_clientcert_test
    deckhand_disk_test)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/${trust_test}.cpp)
    add_executable(${trust_test} ${CMAKE_CURRENT_LIST_DIR}/${trust_test}.cpp)
    target_link_libraries(${trust_test} PRIVATE deckhand_trust GTest::gtest GTest::gtest_main Threads::Threads)
    target_include_directories(${trust_test} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
    target_compile_definitions(${trust_test} PRIVATE STAGEHAND_SIM_PATH="$<TARGET_FILE:stagehand-sim>")
    add_dependencies(${trust_test} stagehand-sim)
    gtest_discover_tests(${trust_test} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 300)
  endif()
endforeach()

# Deckhand's files on the tests' share that fails on demand.
if(TARGET deckhand_disk_test)
  lumacast_use_testshare(deckhand_disk_test)
endif()
