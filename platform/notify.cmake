# Getting the user's attention: desktop notifications through the
# freedesktop notification service on the session bus (GDBus from GLib's gio,
# which the toolkit runs already) and a window's urgency hint (GTK).
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
pkg_check_modules(NOTIFY_GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
add_library(platform_notify STATIC ${CMAKE_CURRENT_LIST_DIR}/notify.cpp ${CMAKE_CURRENT_LIST_DIR}/urgency.cpp)
target_include_directories(platform_notify PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR})
target_link_libraries(platform_notify PRIVATE PkgConfig::GIO PkgConfig::NOTIFY_GTK3)
