# Tests of the scanner engine and songsweep-cli, one executable per module,
# on real audio files, a real SQLite file and a strict XML parser.
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)
find_package(ZLIB REQUIRED)
find_package(SQLite3 REQUIRED)

# Real audio files made by the system's encoders; shared with other tests.
add_library(test_audio_fixture STATIC ${CMAKE_CURRENT_LIST_DIR}/audio_fixture.cpp)
target_include_directories(test_audio_fixture PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(test_audio_fixture PRIVATE
  AUDIO_FIXTURE_DEFAULT_CACHE="${CMAKE_CURRENT_BINARY_DIR}/audio-fixture-cache")

# Holds a data folder's scan lock, standing in for another scanner program.
add_executable(lockholder ${CMAKE_CURRENT_LIST_DIR}/scanner_lockholder.cpp)
target_link_libraries(lockholder PRIVATE scanner_engine)

find_library(SCANNER_TEST_TINYXML tinyxml REQUIRED)
foreach(t walk cache musicdb job cli watch disk keep report)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/scanner_${t}_test.cpp)
    add_executable(scanner_${t}_test ${CMAKE_CURRENT_LIST_DIR}/scanner_${t}_test.cpp)
    target_link_libraries(scanner_${t}_test PRIVATE scanner_engine test_audio_fixture
      PkgConfig::EXPAT SQLite::SQLite3 ZLIB::ZLIB ${SCANNER_TEST_TINYXML}
      GTest::gtest GTest::gtest_main)
    target_compile_definitions(scanner_${t}_test PRIVATE
      SONGSWEEP_CLI="$<TARGET_FILE:songsweep-cli>" LOCKHOLDER="$<TARGET_FILE:lockholder>")
    add_dependencies(scanner_${t}_test songsweep-cli lockholder)
    gtest_discover_tests(scanner_${t}_test DISCOVERY_TIMEOUT 60
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
endforeach()

# The two scanner windows refusing a scan while another program (a real
# process) holds the data folder. They need a display, like the window tests.
if(TARGET songsweep_ui AND TARGET songsweep2_ui)
  pkg_check_modules(SCANNER_LOCK_GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
  foreach(w songsweep songsweep2)
    set(t scanner_window_lock_${w}_test)
    add_executable(${t} ${CMAKE_CURRENT_LIST_DIR}/${t}.cpp)
    target_link_libraries(${t} PRIVATE ${w}_ui test_audio_fixture PkgConfig::EXPAT
      PkgConfig::SCANNER_LOCK_GTK3 SQLite::SQLite3 GTest::gtest)
    target_compile_definitions(${t} PRIVATE LOCKHOLDER="$<TARGET_FILE:lockholder>")
    add_dependencies(${t} lockholder)
    gtest_discover_tests(${t} DISCOVERY_TIMEOUT 60
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      PROPERTIES ENVIRONMENT "NO_AT_BRIDGE=1;GTK_A11Y=none;GSETTINGS_BACKEND=memory;GDK_BACKEND=x11")
  endforeach()
endif()

# The disk tests put files on the tests' own share that fails on demand.
if(TARGET scanner_disk_test)
  lumacast_use_testshare(scanner_disk_test)
endif()

# The keeping of songs on a share that goes away runs on the project's own
# test share (skipped where FUSE is missing).
if(TARGET scanner_keep_test)
  lumacast_use_testshare(scanner_keep_test)
endif()
