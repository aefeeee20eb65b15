# The headless scanner: the scan job from the command line, for scheduled
# rescans.
add_executable(songsweep-cli ${CMAKE_CURRENT_LIST_DIR}/songsweep-cli/main.cpp)
target_link_libraries(songsweep-cli PRIVATE scanner_engine)

include(GNUInstallDirs)
install(TARGETS songsweep-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
