# The headless scanner: the scan job from the command line, for scheduled
# rescans, and a watch mode that rescans after changes.
add_executable(songsweep-cli
  ${CMAKE_CURRENT_LIST_DIR}/songsweep-cli/main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/songsweep-cli/musicwatch.cpp)
target_link_libraries(songsweep-cli PRIVATE scanner_engine platform_watch luma_version)

include(GNUInstallDirs)
install(TARGETS songsweep-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
