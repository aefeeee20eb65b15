# Platform layer: stop signals and folder watches (Linux inotify) for the
# command-line scanner's watch mode.
add_library(platform_watch STATIC ${CMAKE_CURRENT_LIST_DIR}/syswatch.cpp)
target_include_directories(platform_watch PUBLIC ${CMAKE_CURRENT_LIST_DIR})
