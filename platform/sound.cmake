# The sound layer: asynchronous WAV playback through the desktop's event-sound
# library (libcanberra), silent where there is no sound server.
pkg_check_modules(CANBERRA IMPORTED_TARGET libcanberra)
add_library(platform_sound STATIC ${CMAKE_CURRENT_LIST_DIR}/sound.cpp)
target_include_directories(platform_sound PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR})
target_link_libraries(platform_sound PUBLIC Threads::Threads)
if(CANBERRA_FOUND)
  target_link_libraries(platform_sound PRIVATE PkgConfig::CANBERRA)
  target_compile_definitions(platform_sound PRIVATE LUMA_HAVE_CANBERRA=1)
endif()
set_target_properties(platform_sound PROPERTIES POSITION_INDEPENDENT_CODE ON)
