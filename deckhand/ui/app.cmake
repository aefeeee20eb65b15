# Deckhand, the DJ client: its dialogs are a library (deckhand_ui) so that
# the program and its window tests run the same code.
find_package(wxWidgets REQUIRED COMPONENTS xrc html adv core base)
include(GNUInstallDirs)

set(deckhand_xrc_cpp ${CMAKE_CURRENT_BINARY_DIR}/client_wdr_xrc.cpp)
add_custom_command(
  OUTPUT ${deckhand_xrc_cpp}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${CMAKE_CURRENT_LIST_DIR}/client_wdr.xrc
          -DOUTPUT=${deckhand_xrc_cpp} -DSYMBOL=client_wdr_xrc
          -P ${PROJECT_SOURCE_DIR}/songsweep/embed_file.cmake
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/client_wdr.xrc ${PROJECT_SOURCE_DIR}/songsweep/embed_file.cmake
  COMMENT "Embedding client_wdr.xrc")

# The network thread and its queue to the GUI need no toolkit: they are
# tested without a display.
add_library(deckhand_net STATIC
  ${CMAKE_CURRENT_LIST_DIR}/netthread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui_queue.cpp)
target_include_directories(deckhand_net PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(deckhand_net PUBLIC deckhand_core studio quill_support Threads::Threads)

add_library(deckhand_ui STATIC
  ${CMAKE_CURRENT_LIST_DIR}/app.cpp
  ${CMAKE_CURRENT_LIST_DIR}/maindlg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connmgr.cpp
  ${CMAKE_CURRENT_LIST_DIR}/options.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pictures.cpp
  ${deckhand_xrc_cpp})
target_include_directories(deckhand_ui PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_include_directories(deckhand_ui SYSTEM PUBLIC ${wxWidgets_INCLUDE_DIRS})
target_compile_definitions(deckhand_ui PUBLIC ${wxWidgets_DEFINITIONS})
separate_arguments(deckhand_wx_flags UNIX_COMMAND "${wxWidgets_CXX_FLAGS}")
target_compile_options(deckhand_ui PUBLIC ${deckhand_wx_flags})
target_link_libraries(deckhand_ui PUBLIC deckhand_net deckhand_core studio quill_support ${wxWidgets_LIBRARIES})

add_executable(deckhand ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(deckhand PRIVATE deckhand_ui)

install(TARGETS deckhand RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/deckhand.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/deckhand.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# A helper for practising and for the screenshots: one saved connection
# written straight into the settings file.
add_executable(deckhand-practice-setup ${CMAKE_CURRENT_LIST_DIR}/practice_setup.cpp)
target_link_libraries(deckhand-practice-setup PRIVATE deckhand_core)
