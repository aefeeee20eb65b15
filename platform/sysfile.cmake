# Platform layer: lock files, exclusive temporary files, in-place rewrites
# and the atomic file writer (POSIX).
add_library(platform_file STATIC ${CMAKE_CURRENT_LIST_DIR}/sysfile.cpp ${CMAKE_CURRENT_LIST_DIR}/replacefile.cpp)
target_include_directories(platform_file PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(platform_file PUBLIC platform_sys)
set_target_properties(platform_file PROPERTIES POSITION_INDEPENDENT_CODE ON)
