# Deckhand's windows: the application object, the four dialogs, the trust
# prompt and the pictures. They are a library (deckhand_ui) so that the
# program and its window tests run the same code.
find_package(wxWidgets REQUIRED COMPONENTS xrc html adv core base)

set(deckhand_xrc ${CMAKE_CURRENT_LIST_DIR}/../client_wdr.xrc)
set(deckhand_xrc_cpp ${CMAKE_CURRENT_BINARY_DIR}/client_wdr_xrc.cpp)
add_custom_command(
  OUTPUT ${deckhand_xrc_cpp}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${deckhand_xrc}
          -DOUTPUT=${deckhand_xrc_cpp} -DSYMBOL=client_wdr_xrc
          -P ${PROJECT_SOURCE_DIR}/songsweep/embed_file.cmake
  DEPENDS ${deckhand_xrc} ${PROJECT_SOURCE_DIR}/songsweep/embed_file.cmake
  COMMENT "Embedding client_wdr.xrc")

# The program's icon, drawn from its scalable picture at every size asked.
set(deckhand_svg_cpp ${CMAKE_CURRENT_BINARY_DIR}/deckhand_svg.cpp)
add_custom_command(
  OUTPUT ${deckhand_svg_cpp}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${CMAKE_CURRENT_LIST_DIR}/../deckhand.svg
          -DOUTPUT=${deckhand_svg_cpp} -DSYMBOL=deckhand_svg
          -P ${PROJECT_SOURCE_DIR}/songsweep/embed_file.cmake
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/../deckhand.svg ${PROJECT_SOURCE_DIR}/songsweep/embed_file.cmake
  COMMENT "Embedding deckhand.svg")

add_library(deckhand_ui STATIC
  ${CMAKE_CURRENT_LIST_DIR}/app.cpp
  ${CMAKE_CURRENT_LIST_DIR}/maindlg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connmgr.cpp
  ${CMAKE_CURRENT_LIST_DIR}/options.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resources.cpp
  ${CMAKE_CURRENT_LIST_DIR}/link_guard_ui.cpp
  ${CMAKE_CURRENT_LIST_DIR}/request_alert.cpp
  ${CMAKE_CURRENT_LIST_DIR}/request_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/history.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pictures.cpp
  ${CMAKE_CURRENT_LIST_DIR}/screen_reader.cpp
  ${deckhand_xrc_cpp} ${deckhand_svg_cpp})
target_include_directories(deckhand_ui PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_include_directories(deckhand_ui SYSTEM PUBLIC ${wxWidgets_INCLUDE_DIRS})
target_compile_definitions(deckhand_ui PUBLIC ${wxWidgets_DEFINITIONS})
separate_arguments(deckhand_wx_flags UNIX_COMMAND "${wxWidgets_CXX_FLAGS}")
target_compile_options(deckhand_ui PUBLIC ${deckhand_wx_flags})
target_link_libraries(deckhand_ui PUBLIC deckhand_net deckhand_core studio quill_support platform_notify platform_wxaccess ${wxWidgets_LIBRARIES})
