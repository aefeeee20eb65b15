# The system side of the socket library.
add_library(platform_net STATIC ${CMAKE_CURRENT_LIST_DIR}/net.cpp ${CMAKE_CURRENT_LIST_DIR}/wake.cpp)
target_include_directories(platform_net PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(platform_net PUBLIC Threads::Threads)
set_target_properties(platform_net PROPERTIES POSITION_INDEPENDENT_CODE ON)
