# What screen readers learn about the windows (ATK through GTK), and the same
# for wx windows, whose native handles are GTK widgets.
pkg_check_modules(ACCESS_GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
add_library(platform_access STATIC ${CMAKE_CURRENT_LIST_DIR}/access.cpp)
target_include_directories(platform_access PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR})
target_link_libraries(platform_access PRIVATE PkgConfig::ACCESS_GTK3)

find_package(wxWidgets COMPONENTS core base)
if(wxWidgets_FOUND)
  add_library(platform_wxaccess STATIC ${CMAKE_CURRENT_LIST_DIR}/wxaccess.cpp)
  target_include_directories(platform_wxaccess SYSTEM PUBLIC ${wxWidgets_INCLUDE_DIRS})
  target_compile_definitions(platform_wxaccess PUBLIC ${wxWidgets_DEFINITIONS})
  separate_arguments(wxaccess_wx_flags UNIX_COMMAND "${wxWidgets_CXX_FLAGS}")
  target_compile_options(platform_wxaccess PUBLIC ${wxaccess_wx_flags})
  target_link_libraries(platform_wxaccess PUBLIC platform_access ${wxWidgets_LIBRARIES} PRIVATE PkgConfig::ACCESS_GTK3)
endif()
