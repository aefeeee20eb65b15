# Platform layer: a read-only stream the tag library reads songs through
# (POSIX descriptors), for the scanner engine.
pkg_check_modules(TAGSTREAM_TAGLIB REQUIRED IMPORTED_TARGET taglib)
add_library(platform_tagstream STATIC ${CMAKE_CURRENT_LIST_DIR}/tagstream.cpp)
target_include_directories(platform_tagstream PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(platform_tagstream PUBLIC PkgConfig::TAGSTREAM_TAGLIB)
set_target_properties(platform_tagstream PROPERTIES POSITION_INDEPENDENT_CODE ON)
