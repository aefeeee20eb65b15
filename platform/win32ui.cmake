# The dialog layer of the dialog front end, drawn with GTK 3.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)

add_library(platform_win32ui STATIC ${CMAKE_CURRENT_LIST_DIR}/win32ui/win32ui.cpp)
target_include_directories(platform_win32ui PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(platform_win32ui PRIVATE PkgConfig::GTK3 platform_access PUBLIC Threads::Threads)
