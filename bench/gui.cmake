# The scanner windows' log benchmark; it drives the real windows, so it needs
# a display when it runs (not when it builds).
if(TARGET songsweep_ui AND TARGET songsweep2_ui)
  pkg_check_modules(BENCH_GUI REQUIRED IMPORTED_TARGET gtk+-3.0 x11 xtst)
  add_executable(gui_log_bench ${CMAKE_CURRENT_LIST_DIR}/gui_log_bench.cpp)
  target_link_libraries(gui_log_bench PRIVATE songsweep_ui songsweep2_ui PkgConfig::BENCH_GUI)
endif()
