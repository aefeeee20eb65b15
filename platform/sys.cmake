# Platform layer of the support library (POSIX).
add_library(platform_sys STATIC ${CMAKE_CURRENT_LIST_DIR}/sys.cpp)
target_include_directories(platform_sys PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR})
target_link_libraries(platform_sys PUBLIC Threads::Threads)
set_target_properties(platform_sys PROPERTIES POSITION_INDEPENDENT_CODE ON)
