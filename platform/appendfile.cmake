# Platform layer: append-only record files (POSIX).
add_library(platform_append STATIC ${CMAKE_CURRENT_LIST_DIR}/appendfile.cpp)
target_include_directories(platform_append PUBLIC ${CMAKE_CURRENT_LIST_DIR})
set_target_properties(platform_append PROPERTIES POSITION_INDEPENDENT_CODE ON)
