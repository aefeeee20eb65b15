# Platform layer: lock files, exclusive temporary files and in-place
# rewrites for the scanner engine (POSIX).
add_library(platform_file STATIC ${CMAKE_CURRENT_LIST_DIR}/sysfile.cpp)
target_include_directories(platform_file PUBLIC ${CMAKE_CURRENT_LIST_DIR})
set_target_properties(platform_file PROPERTIES POSITION_INDEPENDENT_CODE ON)
