# The sound layer: asynchronous WAV playback through the desktop's event-sound
# library (libcanberra), silent where there is no sound server.
pkg_check_modules(CANBERRA REQUIRED IMPORTED_TARGET libcanberra)
add_library(platform_sound STATIC ${CMAKE_CURRENT_LIST_DIR}/sound.cpp)
target_include_directories(platform_sound PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR})
target_link_libraries(platform_sound PUBLIC platform_sys Threads::Threads PRIVATE PkgConfig::CANBERRA ${CMAKE_DL_LIBS})
set_target_properties(platform_sound PROPERTIES POSITION_INDEPENDENT_CODE ON)
